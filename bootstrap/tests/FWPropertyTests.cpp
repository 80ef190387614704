// The product property bag: key case, token expansion and its limits, install language, and the
// virtual dispatch that derived bags rely on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bootstrap/FWProperty.h"

namespace {

TEST(FWPropertyTest, CaseInsensitiveBagStoresLowerCaseAndFindsEitherForm) {
  FWProperty bag;
  bag.setCaseInsensitive(true);
  bag.set("DriverXMLData", "<DriverInfo/>");
  EXPECT_EQ(1u, bag.getMap().count("driverxmldata"));
  std::string value;
  EXPECT_TRUE(bag.get("DRIVERXMLDATA", value));
  EXPECT_EQ("<DriverInfo/>", value);
  EXPECT_EQ("<DriverInfo/>", bag.getRef("driverXMLData"));
}

TEST(FWPropertyTest, SwitchingToCaseInsensitiveRekeysAndTheLastSortingKeyWins) {
  FWProperty bag;
  bag.set("Name", "upper");
  std::string value = "untouched";
  EXPECT_FALSE(bag.get("name", value));
  EXPECT_EQ("untouched", value);

  bag.set("name", "lower");  // "Name" < "name" in byte order: the lower-case key wins
  bag.setCaseInsensitive(true);
  EXPECT_EQ(1u, bag.getMap().size());
  EXPECT_EQ("lower", bag.getRef("Name"));
  EXPECT_EQ("lower", bag.getRef("NAME"));

  bag.setCaseInsensitive(false);  // keys stay lower-cased
  EXPECT_EQ("", bag.getRef("Name"));
  EXPECT_EQ("lower", bag.getRef("name"));
}

TEST(FWPropertyTest, GetRefOfAnAbsentKeyIsOneSharedEmptyText) {
  FWProperty a, b;
  EXPECT_EQ(&a.getRef("x"), &b.getRef("y"));
  EXPECT_TRUE(a.getRef("x").empty());
}

TEST(FWPropertyTest, ExpandTokens) {
  const struct {
    const char* name;
    const char* text;
    const char* expanded;
    bool result;
  } cases[] = {
      {"nested value", "[B]", "x/y", true},
      {"plain text", "no tokens", "no tokens", true},
      {"unknown name", "[unknown]", "[unknown]", false},
      {"known then unknown", "[A] and [unknown]", "x and [unknown]", false},
      {"no closing bracket", "abc[def", "abc[def", true},
      {"closing before opening", "a] [A", "a] x", true},
      {"closing before opening, unknown", "a] [b]", "a] [b]", false},
      {"error marker stops at once", "[A]/[E]/[B]", "x/[E]/[B]", false},
      {"self reference stops after the passes", "[S]", "[S]", true},
      {"empty name", "[]", "[]", false},
  };
  for (const auto& c : cases) {
    FWProperty bag;
    bag.set("A", "x");
    bag.set("B", "[A]/y");
    bag.set("E", FWProperty::kErrorMarker);
    bag.set("S", "[S]");
    std::string text = c.text;
    EXPECT_EQ(c.result, bag.expandTokens(text)) << c.name;
    EXPECT_EQ(c.expanded, text) << c.name;
    EXPECT_EQ(c.expanded, bag.expandString(c.text)) << c.name;
  }
}

TEST(FWPropertyTest, GrowingSelfReferenceIsBoundedByThePassLimit) {
  FWProperty bag;
  bag.set("G", "[G][G]");
  std::string text = "[G]";
  EXPECT_TRUE(bag.expandTokens(text));
  // Each pass replaces one token by two: 32 passes leave 33 tokens.
  EXPECT_EQ(33u * 3u, text.size());
}

TEST(FWPropertyTest, GetExpandedAndInstallLanguage) {
  FWProperty bag;
  bag.set("installDir", "[UserHome]/Apps");
  bag.set("UserHome", "/home/u");
  EXPECT_EQ("/home/u/Apps", bag.getExpanded("installDir"));

  EXPECT_EQ("en_US", bag.getInstallLanguage());
  const struct {
    const char* value;
    const char* language;
  } cases[] = {{"fr_FR,de_DE", "fr_FR"}, {"ja_JP", "ja_JP"}, {"", ""}, {",de_DE", ""}};
  for (const auto& c : cases) {
    bag.set("InstallLang", c.value);
    EXPECT_EQ(c.language, bag.getInstallLanguage()) << c.value;
  }
}

TEST(FWPropertyTest, MergeSetAllAndGetAllCopy) {
  FWProperty target;
  target.setCaseInsensitive(true);
  FWProperty source;
  source.set("UserHome", "/h");
  source.set("Library", "/L");
  target.merge(source);
  EXPECT_EQ((std::map<std::string, std::string>{{"library", "/L"}, {"userhome", "/h"}}), target.getAll());
  auto copy = target.getAll();
  copy["library"] = "changed";
  EXPECT_EQ("/L", target.getRef("Library"));
}

// A derived bag that answers lookups itself: expansion and setAll go through its overrides.
class DefaultingBag : public FWProperty {
 public:
  bool get(const std::string& key, std::string& value) override {
    if (FWProperty::get(key, value)) return true;
    value = "<" + key + ">";
    return true;
  }
  void set(const std::string& key, const std::string& value) override {
    FWProperty::set(key, value + "!");
  }
};

TEST(FWPropertyTest, ExpansionAndSetAllDispatchThroughDerivedOverrides) {
  DefaultingBag bag;
  std::string text = "[missing]";
  EXPECT_TRUE(bag.expandTokens(text));
  EXPECT_EQ("<missing>", text);
  bag.setAll({{"k", "v"}});
  EXPECT_EQ("v!", bag.getRef("k"));
}

}  // namespace
