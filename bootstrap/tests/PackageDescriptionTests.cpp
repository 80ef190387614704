// Package description of package-download mode, the product's config.xml per mode, the
// architecture check and the allowed locations of the package's addresses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/CommandLineParser.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/Profile.h"
#include "support/BundleFixture.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

namespace {

using kivo::test::BundleFixture;

// The third entry carries its own port and path, so the location cases can check that a port must
// match and that a path counts as a prefix by whole segments.
const std::vector<std::string> kStorage = {"https://storage.example.test", "https://fast.storage.example.test",
                                           "https://127.0.0.1:8443/packages"};
// The first entry is also the address that the unknown-console test expects as the replacement, so
// a change to its text must be made there too.
const std::vector<std::string> kConsoles = {"https://console.example.test", "https://console-stage.example.test"};

// DeploymentConfig is reached through static calls, so its lists outlive a single test. The
// fixture resets it on both sides of each test to keep these example locations from leaking into
// others.
class PackageDescriptionTest : public ::testing::Test {
 protected:
  // The reset comes before the two lists are set; in the other order it would discard them.
  void SetUp() override {
    DeploymentConfig::Reset();
    DeploymentConfig::SetList(DeploymentConfig::kPackageStorageLocations, kStorage);
    DeploymentConfig::SetList(DeploymentConfig::kAdminConsoleLocations, kConsoles);
  }
  void TearDown() override { DeploymentConfig::Reset(); }

  // The arguments are pasted into the JSON text without escaping, so a quote or backslash in one
  // of them would change or break the document instead of becoming part of the value.
  std::string Package(const std::string& head, const std::string& download, const std::string& console,
                      const std::string& fileName = "pkg.zip") {
    // orgId, expiryTimestamp and downloadFileSize are written as JSON numbers on purpose, so that
    // their conversion to text is tested. The nested "extra" object is an eleventh member, which
    // the reader has to tolerate.
    return R"({"packageName": "Design Pack", "packageId": "pkg-1", "orgName": "Org", "orgId": 42,)"
           R"( "expiryTimestamp": 1700000000000, "downloadFileSize": 1024.5, "downloadFileName": ")" + fileName +
           R"(", "headUrl": ")" + head + R"(", "downloadUrl": ")" + download + R"(", "adminConsoleUrl": ")" +
           console + R"(", "extra": {"nested": true}})";
  }

  // Members are built in this order and destroyed in reverse, so the sandbox is in place before
  // the objects under test and outlasts them.
  kivo::test::Sandbox sandbox_;
  ConfigXml config_;
  // Holds the address of config_, which therefore has to be declared above it.
  ESDMetaData meta_{&config_};
};

TEST_F(PackageDescriptionTest, TenMembersAreReadAsText) {
  ASSERT_TRUE(meta_.initWithGantPackageJson(Package("https://storage.example.test/h", "https://storage.example.test/d",
                                                    "https://console.example.test/x")));
  // An ASSERT and not an EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(nullptr, meta_.packageInfo);
  const GantPackageInfo& p = *meta_.packageInfo;
  EXPECT_EQ("Design Pack", p.packageName);
  EXPECT_EQ("pkg-1", p.packageId);
  EXPECT_EQ("42", p.orgId);
  // The timestamp does not fit in 32 bits and must come back digit for digit, with no exponent or
  // rounding.
  EXPECT_EQ("1700000000000", p.expiryTimestamp);
  // A fractional number is rendered with three decimals: 1024.5 becomes 1024.500, while the whole
  // number 42 above stays 42.
  EXPECT_EQ("1024.500", p.downloadFileSize);
  EXPECT_EQ("pkg.zip", p.downloadFileName);
  EXPECT_EQ("https://storage.example.test/h", p.headUrl);
  EXPECT_EQ(&config_, p.configXml);
  // The description also fills the general fields: packageName becomes the name and packageId
  // takes the place of the version. No product entry is created along the way.
  EXPECT_EQ("Design Pack", meta_.name);
  EXPECT_EQ("pkg-1", meta_.codexVersion);
  EXPECT_TRUE(meta_.products.empty());
}

TEST_F(PackageDescriptionTest, TextThatIsNotJSONLeavesAnEmptyDescription) {
  // The text breaks off after the colon, so parsing fails. The call reports false but still leaves
  // a packageInfo object with empty fields, which callers can read without a null check.
  EXPECT_FALSE(meta_.initWithGantPackageJson("{\"packageName\": "));
  ASSERT_NE(nullptr, meta_.packageInfo);
  EXPECT_EQ("", meta_.packageInfo->packageName);
  EXPECT_EQ("", meta_.name);
  // And a later description replaces the first one.
  EXPECT_TRUE(meta_.initWithGantPackageJson(R"({"packageName": "Second"})"));
  EXPECT_EQ("Second", meta_.packageInfo->packageName);
  // A member absent from the JSON is left empty and does not make the call fail.
  EXPECT_EQ("", meta_.packageInfo->headUrl);
}

TEST_F(PackageDescriptionTest, AllowedLocationsCompareTheParsedAddress) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://storage.example.test/p/pkg.zip", true},
      {"https://storage.example.test", true},
      {"HTTPS://Storage.Example.Test/p", true},
      {"https://storage.example.test:443/p", true},
      {"https://fast.storage.example.test/p?x=1", true},
      {"https://127.0.0.1:8443/packages/a.zip", true},
      {"https://127.0.0.1:8443/packages", true},
      {"http://storage.example.test/p", false},             // another scheme
      {"https://storage.example.test:8443/p", false},        // another port
      {"https://storage.example.test.evil.test/p", false},   // allowed host as a prefix
      {"https://storage.example.test@evil.test/p", false},   // allowed host as user information
      {"https://user:pw@storage.example.test/p", false},     // any user information
      {"https://evil.test/https://storage.example.test/", false},
      {"https://evil.test\\@storage.example.test/", false},
      {"https://evil.test#@storage.example.test/", false},
      {"https://storage.example.test\t.evil.test/", false},
      {"https://127.0.0.1:8443/packagesX/a.zip", false},     // path prefix without a segment break
      {"https://127.0.0.1:8443/other/a.zip", false},
      {"https://127.0.0.1:8443/packages/%2e%2e/other/a.zip", false},
      {"https://127.0.0.1:8443/packages/..%2fother/a.zip", false},
      {"https://127.0.0.1:8443/packages/../other/a.zip", false},
      {"storage.example.test/p", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.allowed, FWBSUtils::isURLUnderAnyLocation(c.url, kStorage)) << c.url;
  }
}

TEST_F(PackageDescriptionTest, ValidationRefusesAddressesOutsidePackageStorage) {
  // Each refused row departs from the first, accepted row in one respect, so the expected message
  // identifies the check that fired.
  const struct {
    const char* name;
    std::string head;
    std::string download;
    std::string fileName;
    bool valid;
    const char* message;
  } cases[] = {
      {"both allowed", "https://storage.example.test/h", "https://fast.storage.example.test/d", "pkg.zip", true, ""},
      {"head outside", "https://storage.example.test.evil.test/h", "https://storage.example.test/d", "pkg.zip",
       false, "Sanity check failed as head download url is not allowlisted"},
      {"download outside", "https://storage.example.test/h", "https://evil.test/d", "pkg.zip", false,
       "Sanity check failed as download url is not allowlisted"},
      {"download with another scheme", "https://storage.example.test/h", "ftp://storage.example.test/d", "pkg.zip",
       false, "Sanity check failed as download url is not allowlisted"},
      {"file name with a folder", "https://storage.example.test/h", "https://storage.example.test/d",
       "../../Library/LaunchAgents/x.plist", false, "download file name is not a plain file name"},
  };
  for (const auto& c : cases) {
    // Created inside the loop and before validation, so it captures this case's messages and an
    // earlier row cannot satisfy the search.
    kivo::test::SinkRecorder log;
    ESDMetaData meta(&config_);
    ASSERT_TRUE(meta.initWithGantPackageJson(Package(c.head, c.download, "https://console.example.test/a", c.fileName)));
    // Mode 6 is package-download mode, where the addresses and the file name of the description
    // are checked.
    EXPECT_EQ(c.valid, meta.validateConfiguration(6)) << c.name;
    if (!c.valid) {
      EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.all();
    }
  }
}

// Unlike a refused storage address, a refused console address does not fail validation: it is
// overwritten in packageInfo and a warning is logged.
TEST_F(PackageDescriptionTest, UnknownAdminConsoleIsReplacedByProduction) {
  const struct {
    const char* name;
    const char* console;
    const char* kept;  // the admin console address after the check
    bool warned;
  } cases[] = {
      {"allowed host as a prefix of another", "https://console.example.test.evil.test/login",
       "https://console.example.test", true},
      {"an allowed console", "https://console-stage.example.test/org/1", "https://console-stage.example.test/org/1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::test::SinkRecorder log;
    ESDMetaData meta(&config_);
    ASSERT_TRUE(meta.initWithGantPackageJson(
        Package("https://storage.example.test/h", "https://storage.example.test/d", c.console)));
    EXPECT_TRUE(meta.validateConfiguration(6));
    EXPECT_EQ(c.kept, meta.packageInfo->adminConsoleUrl);
    // Compares in both directions, so an allowed console that still caused the warning would fail
    // as well.
    EXPECT_EQ(c.warned, log.containsLine(kivo::LOG_WARN, "ESDProductData",
                                         "Sanity check failed as admin console url is not allowlisted"))
        << log.all();
  }
}

TEST_F(PackageDescriptionTest, ArchitectureCheck) {
  // Validation throws for an arm64 platform, in any letter case, in modes 0 to 2 when the process
  // is not translated. The same macarm64 product passes when translated or in mode 5, and osx10-64
  // and macuniversal pass untranslated.
  const struct {
    const char* platform;
    int mode;
    bool translated;
    bool throws;
  } cases[] = {
      {"macArm64", 1, false, true}, {"MACARM64", 0, false, true}, {"winarm64", 2, false, true},
      {"macarm64", 1, true, false}, {"osx10-64", 1, false, false}, {"macuniversal", 0, false, false},
      {"macarm64", 5, false, false},
  };
  for (const auto& c : cases) {
    kivo::platform::PlatformProfile profile;
    profile.runningTranslated = c.translated;
    // The profile has to be installed before validateConfiguration runs, since the outcome depends
    // on its translated flag.
    kivo::platform::SetPlatformProfile(profile);
    ESDMetaData meta(&config_);
    meta.addProduct()->platform = c.platform;
    if (c.throws) {
      kivo::test::SinkRecorder log;
      try {
        meta.validateConfiguration(c.mode);
        // Reached when nothing was thrown; without it a missing exception would go unnoticed.
        ADD_FAILURE() << c.platform << " mode " << c.mode << " passed";
      } catch (const FWBSException& e) {
        EXPECT_EQ(1, e.code);
        EXPECT_EQ("The installation failed as architecture of your OS is not compatible with the Application you "
                  "are trying to install.",
                  e.message);
      }
      EXPECT_TRUE(log.contains("product on intel based architecture")) << log.all();
    } else {
      EXPECT_TRUE(meta.validateConfiguration(c.mode)) << c.platform << " mode " << c.mode;
    }
  }
  // No product (package-download mode reads none): nothing to check.
  ESDMetaData none(&config_);
  EXPECT_TRUE(none.isArchitectureSupported(0));
}

// ---- config.xml per mode ----

TEST_F(PackageDescriptionTest, ConfigPathOfBundleModesLiesBesideOrInsideTheBundle) {
  // Paths start with "folder/" (the folder that holds the installer) or "app/" (the installer).
  const struct {
    const char* name;
    int mode;
    const char* existing;  // a config file already there, or none
    const char* path;      // empty: the mode has no config file in the bundle
  } cases[] = {
      {"product mode, none there yet: the lower-case name in the resources", 0, nullptr,
       "folder/resources/config.xml"},
      {"suite mode: the existing file in any case", 4, "folder/resources/Config.XML", "folder/resources/Config.XML"},
      {"update mode has none", 3, "folder/resources/Config.XML", ""},
      {"package-download mode has none", 6, "folder/resources/Config.XML", ""},
      {"desktop-manager mode, none there yet: the capitalised name inside the installer", 5, nullptr,
       "app/Contents/Resources/Config.xml"},
      {"desktop-manager mode: the existing file in any case", 5, "app/Contents/Resources/config.xml",
       "app/Contents/Resources/config.xml"},
  };
  // Gives each case its own folder, dist0, dist1 and so on, so a config file written for one row
  // is not found by the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture bundle(sandbox_, "dist" + std::to_string(n++));
    // Cuts the marker but keeps its slash: folder/resources/config.xml loses six characters and
    // /resources/config.xml is appended to the bundle folder. An empty path passes through
    // unchanged and so stays the expected "no config file" result.
    const auto resolve = [&bundle](const std::string& path) {
      if (path.rfind("folder/", 0) == 0) return bundle.bundleFolder() + path.substr(6);
      if (path.rfind("app/", 0) == 0) return bundle.app() + path.substr(3);
      return path;
    };
    // Must precede the lookup, which returns the name in the letter case found on disk.
    if (c.existing) BundleFixture::Write(resolve(c.existing), "<Config/>");
    ESDMetaData meta(&config_);
    EXPECT_EQ(resolve(c.path), meta.getConfigXmlPath(c.mode));
  }
}

TEST_F(PackageDescriptionTest, ConfigPathOfUninstallAndUpdatePicksTheFirstExistingFolder) {
  KivoUtils::CommandLineParser parser;
  const char* argv[] = {"Install", "--sapCode=KDRW", "--codexVersion=3.1", "--productPlatform=osx10-64",
                        "--baseVersion=3.0"};
  ASSERT_TRUE(parser.parseCommandLineArguments(5, argv));
  ASSERT_TRUE(meta_.initWithCommandLine(parser));
  const std::string icons = sandbox_.root() + "/Users/Shared/Zubro/Installer/Icons";

  // With no candidate folder present, the result falls back to the product code and version
  // without the platform.
  EXPECT_EQ(icons + "/KDRW_3.1/config.xml", meta_.getConfigXmlPath(1));  // none exists
  BundleFixture::Write(icons + "/KDRW_3.1_osx10-64/x", "");
  // The folder decides, not the file: it holds just x, yet the path to its config.xml is returned.
  EXPECT_EQ(icons + "/KDRW_3.1_osx10-64/config.xml", meta_.getConfigXmlPath(2));
  BundleFixture::Write(icons + "/KDRW_3.0_osx10-64/x", "");
  // The folder of the base version, 3.0, now wins although the 3.1 folder from the previous step
  // still exists.
  EXPECT_EQ(icons + "/KDRW_3.0_osx10-64/config.xml", meta_.getConfigXmlPath(1));
  BundleFixture::Write(icons + "/KDRW_3.0", "a file, not a folder");
  // A plain file bearing a candidate's name does not count as a folder, so the answer stays the
  // same.
  EXPECT_EQ(icons + "/KDRW_3.0_osx10-64/config.xml", meta_.getConfigXmlPath(1));
}

TEST_F(PackageDescriptionTest, ConfigPathRefusesIdentitiesThatNameAPath) {
  // Joined unchecked, the second row would give A_1/../../../../tmp, which climbs out of Icons up
  // to Users/Shared/tmp. The last row covers an empty identity.
  const struct {
    const char* sapCode;
    const char* codexVersion;
  } cases[] = {{"../../../../etc", "x"}, {"A", "1/../../../../tmp"}, {"", ""}};
  for (const auto& c : cases) {
    ESDMetaData meta(&config_);
    ESDProductInfo* product = meta.addProduct();
    product->sapCode = c.sapCode;
    product->codexVersion = c.codexVersion;
    const std::string path = meta.getConfigXmlPath(1);
    EXPECT_EQ(std::string::npos, path.find("..")) << path;
    // An empty path is an accepted refusal. Any other result must begin with the Icons folder,
    // hence the comparison with position 0.
    if (!path.empty()) {
      EXPECT_EQ(0u, path.find(sandbox_.root() + "/Users/Shared/Zubro/Installer/Icons/")) << path;
    }
  }
}

}  // namespace
