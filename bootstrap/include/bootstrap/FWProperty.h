#pragma once
// FWProperty: a product's property bag. A text dictionary whose keys can be made case-insensitive
// and whose texts can carry tokens ("[name]") that expand to the bag's values.
//
// The operations are virtual and call each other through the virtual table (token expansion looks
// names up with get, setAll stores with set), so a derived bag that overrides get or set changes
// them too. A bag has no lock: one thread at a time.
#include <map>
#include <string>

class FWProperty {
 public:
  // The value of a folder token that could not be resolved; expansion stops with false on it.
  static constexpr const char* kErrorMarker = "<<ERROR>>";
  // Upper limit of expansion passes of expandTokens.
  static constexpr int kMaxExpansionPasses = 32;

  FWProperty() = default;
  virtual ~FWProperty() = default;
  FWProperty(const FWProperty&) = default;
  FWProperty& operator=(const FWProperty&) = default;

  // True and `value` = the entry when found; false and `value` untouched otherwise.
  virtual bool get(const std::string& key, std::string& value);
  // The stored value, or one shared empty text.
  virtual const std::string& getRef(const std::string& key);
  virtual std::string getExpanded(const std::string& key);
  // Inserts or replaces; the key is lower-cased first while the bag is case-insensitive.
  virtual void set(const std::string& key, const std::string& value);
  virtual void merge(FWProperty& other);
  virtual void setAll(const std::map<std::string, std::string>& values);
  virtual std::map<std::string, std::string> getAll();
  virtual std::map<std::string, std::string>& getMap();
  // Replaces "[name]" tokens by the values of the bag, at most kMaxExpansionPasses times. False when
  // a name is unknown or its value is kErrorMarker (then the text stays as it was at that moment).
  virtual bool expandTokens(std::string& text);
  virtual std::string expandString(const std::string& text);
  // The first language of "InstallLang" ("en_US" without the key).
  virtual std::string getInstallLanguage();

  // The entry of the key itself, else (case-insensitive bag) of its lower-cased form.
  std::map<std::string, std::string>::iterator find(const std::string& key);
  // Turning it on lower-cases the stored keys (keys that collide keep the value of the one that
  // sorts last); turning it off leaves them as they are.
  void setCaseInsensitive(bool flag);
  bool isCaseInsensitive() const { return caseInsensitive; }

 private:
  std::map<std::string, std::string> values;
  bool caseInsensitive = false;
};
