#pragma once
// ConfigXml: the installer's settings store, one flat table of named text values read by every part
// of the front and helper processes, the process's command-line arguments, and the addresses of the
// catalogue (REZ) services for the environment the table names.
//
// Keys are case-sensitive. The constructor stores environment = "PROD" and appLocale = "en_US".
// getProperty never inserts; the typed getters and flag readers insert an absent key with an empty
// value (as the table's insert-on-access lookup does). Flag readers compare the lower-cased value
// with "true". Every operation takes the store's lock, so threads may read and write concurrently.
//
// Service hosts come from the deployment configuration (DeploymentConfig).
#include <map>
#include <mutex>
#include <string>
#include <utility>

class ConfigXml {
 public:
  ConfigXml();
  ~ConfigXml() = default;
  ConfigXml(const ConfigXml&) = delete;
  ConfigXml& operator=(const ConfigXml&) = delete;

  void setProperty(const std::string& key, const std::string& value);
  std::string getProperty(const std::string& key) const;

  void setAppLocale(const std::string& value);
  std::string getAppLocale();
  std::string getEnvironment();
  void setProductInstallLocation(const std::string& value);
  std::string getProductInstallLocation();
  void setProductDownloadLocation(const std::string& value);
  std::string getProductDownloadLocation();
  // The download folder named on the command line: the download location, noted as the one the
  // process was started with.
  void setProductDownloadLocationFromCommandLine(const std::string& value);
  // Whether the download location is still the folder named on the command line (a folder set
  // since, by the page or anyone else, is not).
  bool isProductDownloadLocationFromCommandLine();
  void setProductInstallLanguage(const std::string& value);
  std::string getProductInstallLanguage();
  std::string getCarouselType();

  bool isHideVersion();
  bool isSkipLaunch();
  bool isSkipZnbLaunch();
  bool isHidePIIScreen();
  bool isShowInstallOptions();
  bool isSkipUpdateInfo();
  bool isHideProductLaunch();

  // Reads /Config/UIConfig of a product config.xml into the eight UI keys (absent elements store
  // ""). False, and nothing changed, when the text is not XML.
  bool parseUIConfig(const std::string& configXmlText);

  void setCommandLineArgs(int argc, char** argv);
  std::pair<int, char**> getCommandLineArgs() const;

  // "https://" + service host + "/zubro-rez-external", for the environment: "STG"/"STAGE" stage,
  // "QE" QE, anything else production (exact comparison).
  std::string getREZServiceURL();
  // "https://" + CDN host of the environment.
  std::string getFFCCDNURL();
  std::string getApplicationsURL();     // CDN + "/core/v1/applications"
  std::string getProductsURL();         // CDN + "/core/v5/products/all"
  std::string getFeaturesServiceURL();  // service + "/core/v3/features"
  // Applications URL + "?name=Nimbrel&name=VADER&osVersion=<os>&platform=<platform>" (values
  // percent-encoded).
  std::string getPackageServiceURL();

  // Keys of the table.
  static constexpr const char* kEnvironment = "environment";
  static constexpr const char* kAppLocale = "appLocale";
  static constexpr const char* kIsSilent = "isSilent";
  static constexpr const char* kEsdSourcePath = "esdSourcePath";
  static constexpr const char* kDeleteUserPreferences = "deleteUserPreferences";
  static constexpr const char* kSkipUpdateInfo = "skipUpdateInfo";
  static constexpr const char* kProxyUserName = "proxyUserName";
  static constexpr const char* kProxyPassword = "proxyPassword";
  static constexpr const char* kProductInstallLanguage = "productInstallLanguage";
  static constexpr const char* kProductInstallLocation = "productInstallLocation";
  static constexpr const char* kProductDownloadLocation = "productDownloadLocation";
  static constexpr const char* kCommandLineDownloadLocation = "commandLineDownloadLocation";
  static constexpr const char* kHideVersion = "hideVersion";
  static constexpr const char* kSkipLaunch = "skipLaunch";
  static constexpr const char* kSkipZnbLaunch = "skipZnbLaunch";
  static constexpr const char* kHidePIIScreen = "hidePIIScreen";
  static constexpr const char* kShowInstallOptions = "showInstallOptions";
  static constexpr const char* kCarouselType = "carouselType";
  static constexpr const char* kHideProductLaunch = "hideProductLaunch";
  static constexpr const char* kLaunchProductDetail = "launchProductDetail";

 private:
  enum class Environment { Production, Stage, QE };
  Environment selectEnvironment();
  // Insert-on-access read of one key.
  std::string readInserting(const std::string& key);
  bool readFlag(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> settings_;
  int argc_ = 0;
  char** argv_ = nullptr;
};
