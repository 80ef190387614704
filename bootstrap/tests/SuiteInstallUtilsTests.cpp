// Suite install utilities: folder tokens, product folders beside the driver file, the prefix test,
// the metadata key, feature flags and the package-download error codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWPIMHelperUtils.h"
#include "bootstrap/FWProperty.h"
#include "bootstrap/FWUtils.h"
#include "support/BundleFixture.h"
#include "support/Sandbox.h"

namespace {

using zubro::PackageDownloadManager::VEZErrorStruct;

// Runs the test in another current directory and returns to the first one after.
class ScopedWorkingDirectory {
 public:
  // Order matters: the old directory is read before the change, because afterwards it could no
  // longer be found. A failed change does not throw but only leaves ok() false, so each test
  // asserts ok() before it relies on relative paths.
  explicit ScopedWorkingDirectory(const std::string& folder) {
    char buffer[4096];
    // getcwd gives null when the path does not fit the buffer; previous_ then stays empty and the
    // destructor stays where it is.
    if (getcwd(buffer, sizeof buffer) != nullptr) previous_ = buffer;
    ok_ = chdir(folder.c_str()) == 0;
  }
  ~ScopedWorkingDirectory() {
    // The negation uses the result, since a plain cast to void does not silence GCC's
    // unused-result warning. A destructor has no good way to report a failed return, so it is
    // ignored.
    if (!previous_.empty()) (void)!chdir(previous_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// ---- Folder tokens ----

TEST(FolderTokensTest, KnownTokensResolveUnknownOnesCarryTheErrorMarker) {
  kivo::test::Sandbox sandbox;
  FWProperty bag;
  bag.set("Common", "/kept");
  // The result is true even though nine of the tokens checked below end up with the error marker,
  // so it does not mean that every token resolved.
  EXPECT_TRUE(FW::initializeFolderTokens(bag));
  EXPECT_EQ("/kept", bag.getRef("Common"));
  EXPECT_EQ("en_US", bag.getRef("installLanguage"));
  for (const char* token : {"StartMenu", "StartMenuSubFolder", "System32Folder", "UserRoamingAppData",
                            "UserLocalAppData", "UserFavorites", "UserPictures", "UserTemplates",
                            "SharedDesktop"}) {
    EXPECT_EQ(FWProperty::kErrorMarker, bag.getRef(token)) << token;
  }
  EXPECT_EQ(sandbox.home(), bag.getRef("UserHome"));
  EXPECT_EQ(sandbox.root() + "/Library/Preferences", bag.getRef("LibraryPreferences"));
  for (const char* token : {"ZubroCommon", "ZubroProgramFiles", "_KivoHome", "Utilities", "UserDesktop"}) {
    // Both checks are needed: an empty value would also differ from the marker.
    EXPECT_FALSE(bag.getRef(token).empty()) << token;
    EXPECT_NE(FWProperty::kErrorMarker, bag.getRef(token)) << token;
  }
  // An install folder naming an unresolvable token does not expand.
  std::string dir = "[StartMenu]/App";
  // StartMenu is present in the bag but holds the marker, and expansion has to report that as a
  // failure instead of putting the marker into a path.
  EXPECT_FALSE(bag.expandTokens(dir));
}

TEST(FolderTokensTest, InstallLanguageIsKeptWhenSet) {
  kivo::test::Sandbox sandbox;
  FWProperty bag;
  bag.set("installLanguage", "fr_FR");
  FW::initializeFolderTokens(bag, true);
  EXPECT_EQ("fr_FR", bag.getRef("installLanguage"));
}

// The order of the calls is the point: the failed call stores the marker, so the same name
// succeeds the second time. True therefore means the token is present, not that its value is
// usable.
TEST(FolderTokensTest, SingleTokenReportsWhetherItResolved) {
  kivo::test::Sandbox sandbox;
  FWProperty bag;
  EXPECT_TRUE(FW::resolveFolderToken(bag, "UserHome"));
  EXPECT_FALSE(FW::resolveFolderToken(bag, "NoSuchToken"));
  EXPECT_EQ(FWProperty::kErrorMarker, bag.getRef("NoSuchToken"));
  EXPECT_TRUE(FW::resolveFolderToken(bag, "NoSuchToken"));  // present now: left alone
}

// ---- Product folders beside the driver file ----

std::string ValueOf(const std::string& xml, const std::string& query) {
  // Text that does not parse yields an empty string and the query's own result is ignored, so
  // callers compare with non-empty text to tell a hit from a miss.
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

TEST(ResolveEsdDirectoriesTest, RelativeFoldersBecomeAbsoluteBesideTheDriver) {
  kivo::test::Sandbox sandbox;
  const std::string products = sandbox.base() + "/X/products";
  kivo::test::BundleFixture::Write(products + "/Driver.xml", "<DriverInfo/>");
  // The empty file is there only so that its folder exists.
  kivo::test::BundleFixture::Write(products + "/existing/marker", "");
  // Declared after the sandbox, so it is destroyed first and the process has left the sandbox's
  // folder before the sandbox itself goes.
  ScopedWorkingDirectory cwd(sandbox.base());  // no folder "payload" in the current directory
  ASSERT_TRUE(cwd.ok());
  std::string driver =
      "<DriverInfo><ProductInfo><EsdDirectory>payload</EsdDirectory><Name>P</Name>"
      "<Dependencies><Dependency><EsdDirectory>dep1</EsdDirectory><SAPCode>D1</SAPCode></Dependency>"
      "<Dependency><EsdDirectory>" + products + "/existing</EsdDirectory></Dependency>"
      "</Dependencies></ProductInfo></DriverInfo>";
  FW::resolveEsdDirectories(products + "/Driver.xml", driver, false);

  EXPECT_EQ(products + "/payload", ValueOf(driver, "/DriverInfo/ProductInfo/EsdDirectory"));
  // The product's folder is now the last child of ProductInfo; each dependency's of its Dependency.
  EXPECT_EQ(products + "/payload", ValueOf(driver, "/DriverInfo/ProductInfo/*[last()]"));
  // SAPCode was the last child of this Dependency in the input, so finding the folder last shows
  // that the element was moved and not edited in place.
  EXPECT_EQ(products + "/dep1", ValueOf(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency[1]/*[last()]"));
  EXPECT_EQ("D1", ValueOf(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency[1]/SAPCode"));
  EXPECT_EQ(products + "/existing", ValueOf(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency[2]/EsdDirectory"));
  // The input holds no line break, so an indented new line can only come from writing the document
  // back.
  EXPECT_NE(std::string::npos, driver.find("\n  ")) << "written back pretty-printed: " << driver;
}

TEST(ResolveEsdDirectoriesTest, ForceResolvesExistingFoldersAndNonXMLStaysUnchanged) {
  kivo::test::Sandbox sandbox;
  const std::string products = sandbox.base() + "/products";
  kivo::test::BundleFixture::Write(products + "/payload/marker", "");
  ScopedWorkingDirectory cwd(products);  // "payload" exists relative to the current directory
  ASSERT_TRUE(cwd.ok());
  std::string driver = "<DriverInfo><ProductInfo><EsdDirectory>payload</EsdDirectory></ProductInfo></DriverInfo>";
  std::string unforced = driver;
  // Neither the folder "other" nor its driver file is created here: the path only supplies the
  // folder to resolve against, and the XML comes from the string. Without force, "payload" stays
  // relative because it exists in the current directory.
  FW::resolveEsdDirectories(sandbox.base() + "/other/driver.xml", unforced, false);
  EXPECT_EQ("payload", ValueOf(unforced, "/DriverInfo/ProductInfo/EsdDirectory"));
  // The same input with force ignores that existing folder and becomes other/payload.
  FW::resolveEsdDirectories(sandbox.base() + "/other/driver.xml", driver, true);
  EXPECT_EQ(sandbox.base() + "/other/payload", ValueOf(driver, "/DriverInfo/ProductInfo/EsdDirectory"));

  std::string notXml = "not <xml";
  FW::resolveEsdDirectories(products + "/driver.xml", notXml, true);
  EXPECT_EQ("not <xml", notXml);
}

TEST(ResolveEsdDirectoriesTest, FoldersThatClimbOutOfTheDriversFolderAreLeftAsWritten) {
  kivo::test::Sandbox sandbox;
  ScopedWorkingDirectory cwd(sandbox.base());
  ASSERT_TRUE(cwd.ok());
  std::string driver =
      "<DriverInfo><ProductInfo><EsdDirectory>../../etc</EsdDirectory>"
      "<Dependencies><Dependency><EsdDirectory>a/../../b</EsdDirectory></Dependency></Dependencies>"
      "</ProductInfo></DriverInfo>";
  // From X/products, "../../etc" would land in the sandbox's base folder and "a/../../b" in X/b,
  // one level above products although it starts by going down. Force is on, so the climb alone
  // keeps them unchanged.
  FW::resolveEsdDirectories(sandbox.base() + "/X/products/driver.xml", driver, true);
  EXPECT_EQ("../../etc", ValueOf(driver, "/DriverInfo/ProductInfo/EsdDirectory"));
  EXPECT_EQ("a/../../b", ValueOf(driver, "//Dependency/EsdDirectory"));
}

// ---- Prefix test and metadata key ----

TEST(StartsWithAnyPrefixTest, Cases) {
  const struct {
    const char* name;
    std::vector<std::string> prefixes;
    bool result;
  } cases[] = {
      {"second prefix matches", {"xyz", "abc/"}, true},
      {"empty list", {}, false},
      {"empty prefix", {""}, true},
      {"only in the middle", {"def"}, false},
      {"longer than the text", {"abc/def/ghi"}, false},
      {"case differs", {"ABC"}, false},
  };
  // An empty prefix matches any text, while an empty list matches nothing.
  for (const auto& c : cases) EXPECT_EQ(c.result, FW::startsWithAnyPrefix("abc/def", c.prefixes)) << c.name;
}

TEST(MetadataKeyTest, IsA3072BitKeyAndFollowsTheDeploymentConfiguration) {
  // Settings left by an earlier test would replace the default key that the next checks measure.
  DeploymentConfig::Reset();
  std::string key;
  FW::getMetadataPublicKey(key);
  // 564 Base64 characters are 141 groups of four, so at most 423 bytes: the 384-byte modulus plus
  // the exponent and the DER framing.
  EXPECT_EQ(564u, key.size());
  EXPECT_EQ(std::string::npos, key.find('\n'));
  KivoUtils::CryptUtils::OCEKey parsed;
  ASSERT_EQ(0, KivoUtils::CryptUtils::GetRSAKeyFromString(parsed, key, false));
  // 384 bytes times 8 is 3072 bits; the exponent bytes 01 00 01 below are 65537.
  EXPECT_EQ(384u, parsed.modulusLength);
  ASSERT_EQ(3u, parsed.publicExponentLength);
  EXPECT_EQ(0x01, parsed.publicExponent[0]);
  EXPECT_EQ(0x00, parsed.publicExponent[1]);
  EXPECT_EQ(0x01, parsed.publicExponent[2]);
  // The parsed key's arrays belong to the caller; delete[] also accepts a null pointer.
  delete[] parsed.modulus;
  delete[] parsed.publicExponent;
  delete[] parsed.privateExponent;

  // The configured text is far too short for an RSA key, yet it comes back unchanged: the getter
  // does not validate it.
  DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, "QUJD");
  FW::getMetadataPublicKey(key);
  EXPECT_EQ("QUJD", key);
  // Only EXPECT checks follow the Set, and they do not leave the test, so this reset is reached
  // even when one fails.
  DeploymentConfig::Reset();
}

// ---- Feature flags ----

const char* const kFeatures =
    "<feature-response>"
    "<feature-entry id='onAll' state='ENABLED'><data>&lt;x&gt;&lt;platforms&gt;&lt;mac&gt;ALL&lt;/mac&gt;"
    "&lt;/platforms&gt;&lt;/x&gt;</data></feature-entry>"
    "<feature-entry id='onList' state='true'><data><![CDATA[<x><platforms><mac>AAA,BBB</mac></platforms></x>]]></data></feature-entry>"
    "<feature-entry id='blanks' state='true'><data><![CDATA[<x><platforms><mac>AAA, BBB</mac></platforms></x>]]></data></feature-entry>"
    "<feature-entry id='lower' state='enabled'><data>&lt;x/&gt;</data></feature-entry>"
    "<feature-entry id='nostate'><data>&lt;x/&gt;</data></feature-entry>"
    "<feature-entry id='nodata' state='ENABLED'/>"
    "<feature-entry id='baddata' state='ENABLED'><data>not xml</data></feature-entry>"
    "<feature-entry id=\"q'uote\" state='ENABLED'><data><![CDATA[<x><platforms><mac>QQQ</mac></platforms></x>]]></data></feature-entry>"
    "</feature-response>";

TEST(FeatureFlagTest, StateAndData) {
  const struct {
    const char* id;
    bool on;
    const char* data;  // data after the call, starting from "old"
  } cases[] = {
      {"onAll", true, "<x><platforms><mac>ALL</mac></platforms></x>"},
      {"lower", false, "old"},
      {"nostate", false, "old"},
      {"nodata", true, "old"},
      {"missing", false, "old"},
      {"q'uote", true, "<x><platforms><mac>QQQ</mac></platforms></x>"},
      // An id that would rewrite a query built from text finds nothing.
      {"x' or @state='ENABLED", false, "old"},
      {"']/../feature-entry[@id='onAll", false, "old"},
  };
  for (const auto& c : cases) {
    // Refilled for each row, so "old" afterwards proves the call left the output alone. That holds
    // for entries that are off even if they have data, and for "nodata", which is on but has none
    // to give.
    std::string data = "old";
    EXPECT_EQ(c.on, FWPIMHelperUtils::getFeatureFlagState(kFeatures, c.id, data)) << c.id;
    EXPECT_EQ(c.data, data) << c.id;
  }
  std::string data = "old";
  EXPECT_FALSE(FWPIMHelperUtils::getFeatureFlagState("not xml", "onAll", data));
}

// Being on is not enough here: "nodata" and "baddata" are enabled but offer no readable platform
// list, so the answer is false. ALL admits any code. The list is split at commas without trimming,
// so "AAA, BBB" matches AAA but not BBB, whose entry begins with a blank.
TEST(FeatureFlagTest, EnabledForSAPCode) {
  const struct {
    const char* id;
    const char* sapCode;
    bool enabled;
  } cases[] = {
      {"onAll", "ANY", true},       {"onList", "BBB", true},  {"onList", "AAA", true},
      {"onList", "CCC", false},     {"blanks", "BBB", false}, {"blanks", "AAA", true},
      {"lower", "AAA", false},      {"baddata", "AAA", false}, {"nodata", "AAA", false},
      {"q'uote", "QQQ", true},      {"missing", "AAA", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.enabled, FWPIMHelperUtils::isFeatureEnabledForSAPCode(kFeatures, c.sapCode, c.id))
        << c.id << " " << c.sapCode;
  }
}

// ---- Package-download error codes ----

TEST(VEZErrorCodeTest, EveryTypeMapsAndOnlyFourKeepTheResumableFlag) {
  const struct {
    int32_t type;
    int32_t code;
    bool resumableAfter;
  } cases[] = {
      {0, 0, true},      {-3, 126, false},   {-4, 125, false},   {-8, 124, true},
      {-10, 123, false}, {-15, 122, false},  {-20, 121, false},  {-30, 120, false},
      {-45, 119, true},  {-46, 113, false},  {-50, 118, true},   {-60, 117, false},
      {-190, 116, false}, {-201, 113, false}, {-210, 113, false}, {-220, 115, false},
      {-230, 114, false}, {7, 113, false},
  };
  for (const auto& c : cases) {
    // Each error starts out resumable, so a false flag after the call shows that the call cleared
    // it. Type 7 stands for types without a code of their own and gets 113, as do -46, -201 and
    // -210.
    VEZErrorStruct error(c.type, true, "P:" + std::to_string(c.type));
    // The call changes the error passed to it, so the flag is checked only afterwards.
    EXPECT_EQ(c.code, FWPIMHelperUtils::getErrorCodeForVEZError(error)) << c.type;
    EXPECT_EQ(c.resumableAfter, error.isResumable) << c.type;
    EXPECT_EQ(c.type, error.errorType);
  }
  VEZErrorStruct notResumable(-50, false, "");
  FWPIMHelperUtils::getErrorCodeForVEZError(notResumable);
  EXPECT_FALSE(notResumable.isResumable);  // kept means left as it was
}

}  // namespace
