// The settings store: defaults, the two lookup kinds, flag readers, UI configuration, service
// addresses per environment, and the deployment configuration behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "platform/Profile.h"
#include "support/BundleFixture.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

namespace {

// The deployment configuration is static and outlives a single test, so it is reset on both sides
// of each one. Without that, hosts loaded in one test would show up in the addresses another test
// expects.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { DeploymentConfig::Reset(); }
  void TearDown() override { DeploymentConfig::Reset(); }
  kivo::test::Sandbox sandbox_;
};

TEST_F(SettingsStoreTest, FreshStoreHasTheTwoDefaultsAndNothingElse) {
  ConfigXml config;
  EXPECT_EQ("PROD", config.getProperty("environment"));
  EXPECT_EQ("en_US", config.getProperty("appLocale"));
  EXPECT_EQ("", config.getProperty("productInstallLocation"));
  // A flag whose key was never set reads as false.
  EXPECT_FALSE(config.isHideVersion());
  EXPECT_FALSE(config.isSkipLaunch());
  EXPECT_FALSE(config.isSkipZnbLaunch());
  EXPECT_FALSE(config.isHidePIIScreen());
  EXPECT_FALSE(config.isShowInstallOptions());
  EXPECT_FALSE(config.isSkipUpdateInfo());
  EXPECT_FALSE(config.isHideProductLaunch());
  const auto args = config.getCommandLineArgs();
  // Until arguments are handed over, the pair is a count of 0 and a null pointer, so the count has
  // to be looked at first.
  EXPECT_EQ(0, args.first);
  EXPECT_EQ(nullptr, args.second);
}

TEST_F(SettingsStoreTest, TypedAccessorsReadAndWriteTheirKeysOfTheTable) {
  ConfigXml config;
  EXPECT_EQ("", config.getCarouselType());
  EXPECT_EQ("", config.getProductInstallLanguage());
  config.setProductInstallLanguage("fr_FR");
  config.setProductInstallLocation("/Applications/X");
  config.setProductDownloadLocation("/tmp/d");
  config.setAppLocale("de_DE");
  EXPECT_EQ("fr_FR", config.getProductInstallLanguage());
  EXPECT_EQ("/Applications/X", config.getProductInstallLocation());
  EXPECT_EQ("/tmp/d", config.getProductDownloadLocation());
  EXPECT_EQ("de_DE", config.getAppLocale());
  // The typed accessors and getProperty share one table, so the new locale is visible both ways
  // and has replaced the default en_US.
  EXPECT_EQ("de_DE", config.getProperty("appLocale"));
}

TEST_F(SettingsStoreTest, FlagReadersAcceptTrueInAnyCaseOnly) {
  const struct {
    const char* value;
    bool set;
  } cases[] = {{"true", true},  {"TRUE", true},  {"TrUe", true},   {"", false},
               {"1", false},    {"yes", false},  {"true ", false}, {" true", false},
               {"false", false}};
  for (const auto& c : cases) {
    ConfigXml config;
    config.setProperty("skipLaunch", c.value);
    config.setProperty("hideVersion", c.value);
    config.setProperty("skipUpdateInfo", c.value);
    EXPECT_EQ(c.set, config.isSkipLaunch()) << "'" << c.value << "'";
    EXPECT_EQ(c.set, config.isHideVersion()) << "'" << c.value << "'";
    EXPECT_EQ(c.set, config.isSkipUpdateInfo()) << "'" << c.value << "'";
  }
}

TEST_F(SettingsStoreTest, ParseUIConfigReadsTheEightKeys) {
  ConfigXml config;
  // The values mix "true", "True" and "TRUE", which the flag readers treat alike. The last element
  // holds nested XML and not plain text.
  ASSERT_TRUE(config.parseUIConfig(
      "<Config><UIConfig>"
      "<HideVersion>true</HideVersion><SkipLaunch>True</SkipLaunch><SkipZnbLaunch>false</SkipZnbLaunch>"
      "<HidePIIScreen>TRUE</HidePIIScreen><ShowInstallOptions>true</ShowInstallOptions>"
      "<CarouselType>video&amp;text</CarouselType><HideProductLaunch>true</HideProductLaunch>"
      "<LaunchProductDetail><ProductInfo><SAPCode>ABC</SAPCode></ProductInfo></LaunchProductDetail>"
      "</UIConfig></Config>"));
  EXPECT_TRUE(config.isHideVersion());
  EXPECT_TRUE(config.isSkipLaunch());
  EXPECT_FALSE(config.isSkipZnbLaunch());
  EXPECT_TRUE(config.isHidePIIScreen());
  EXPECT_TRUE(config.isShowInstallOptions());
  EXPECT_TRUE(config.isHideProductLaunch());
  // The element's first child as XML text: entities stay escaped.
  EXPECT_EQ("video&amp;text", config.getCarouselType());
  // The nested element is stored as XML text under one key. Looking for parts of it leaves the
  // exact layout of that text open.
  const std::string detail = config.getProperty("launchProductDetail");
  EXPECT_NE(std::string::npos, detail.find("<ProductInfo>")) << detail;
  EXPECT_NE(std::string::npos, detail.find("<SAPCode>ABC</SAPCode>")) << detail;
}

TEST_F(SettingsStoreTest, ParseUIConfigWithoutUIConfigEmptiesTheKeysAndNonXMLChangesNothing) {
  ConfigXml config;
  ASSERT_TRUE(config.parseUIConfig("<Config><UIConfig><SkipLaunch>true</SkipLaunch></UIConfig></Config>"));
  EXPECT_TRUE(config.isSkipLaunch());

  // Text that is not XML is refused before the table is touched, so the earlier skipLaunch
  // survives.
  EXPECT_FALSE(config.parseUIConfig("this is not xml"));
  EXPECT_TRUE(config.isSkipLaunch());

  // Valid XML without a UIConfig succeeds and empties the keys, the earlier "true" included.
  // Parsing replaces the UI settings; it does not merge into them.
  ASSERT_TRUE(config.parseUIConfig("<Config/>"));
  EXPECT_FALSE(config.isSkipLaunch());
  EXPECT_EQ("", config.getProperty("skipLaunch"));
  EXPECT_EQ("", config.getProperty("launchProductDetail"));
}

TEST_F(SettingsStoreTest, ParseUIConfigLogsTheTwoValuesButNoProxyPassword) {
  kivo::test::SinkRecorder log;
  ConfigXml config;
  // The password sits in the same table as the UI settings, so logging the whole table would
  // expose it.
  config.setProperty("proxyPassword", "s3cr3t-proxy");
  ASSERT_TRUE(config.parseUIConfig("<Config><UIConfig><HideVersion>true</HideVersion></UIConfig></Config>"));
  // This comes first because it proves that the recorder caught the parser's output; with an empty
  // log the password check below would pass for nothing.
  ASSERT_TRUE(log.contains("hideVersion = 'true'")) << log.all();
  EXPECT_EQ(std::string::npos, log.all().find("s3cr3t-proxy"));
}

TEST_F(SettingsStoreTest, EnvironmentSelectsTheServiceAndCDNHosts) {
  const struct {
    const char* environment;
    const char* service;
    const char* cdn;
  } cases[] = {
      {"PROD", "https://rez.zubro.com/zubro-rez-external", "https://cdn-rez.zubro.com"},
      {"", "https://rez.zubro.com/zubro-rez-external", "https://cdn-rez.zubro.com"},
      {"stage", "https://rez.zubro.com/zubro-rez-external", "https://cdn-rez.zubro.com"},
      {"STAGE", "https://rez-stage.zubro.com/zubro-rez-external", "https://cdn-rez-stage.zubro.com"},
      {"STG", "https://rez-stage.zubro.com/zubro-rez-external", "https://cdn-rez-stage.zubro.com"},
      {"QE", "https://rez-qe.zubro.com/zubro-rez-external", "https://cdn-rez-qe.zubro.com"},
      {"qe", "https://rez.zubro.com/zubro-rez-external", "https://cdn-rez.zubro.com"},
  };
  for (const auto& c : cases) {
    ConfigXml config;
    config.setProperty("environment", c.environment);
    EXPECT_EQ(c.service, config.getREZServiceURL()) << c.environment;
    EXPECT_EQ(c.cdn, config.getFFCCDNURL()) << c.environment;
    // The list addresses are built on the CDN host but the features address on the service host,
    // so a change of environment has to move both.
    EXPECT_EQ(std::string(c.cdn) + "/core/v1/applications", config.getApplicationsURL());
    EXPECT_EQ(std::string(c.cdn) + "/core/v5/products/all", config.getProductsURL());
    EXPECT_EQ(std::string(c.service) + "/core/v3/features", config.getFeaturesServiceURL());
  }
}

TEST_F(SettingsStoreTest, PackageServiceURLCarriesOSVersionAndPlatform) {
  ConfigXml config;
  kivo::platform::PlatformProfile profile;
  // A version that already has three parts is passed on unchanged.
  profile.osVersion = "10.15.7";
  kivo::platform::SetPlatformProfile(profile);
  EXPECT_EQ("https://cdn-rez.zubro.com/core/v1/applications?name=Nimbrel&name=VADER&osVersion=10.15.7&platform=osx10",
            config.getPackageServiceURL());
  // A translated process reports the Arm platform, and "11.2" is filled up to three parts as
  // 11.2.0. The same store gives the new address, so the profile is read on each call and not kept
  // from the first.
  profile.runningTranslated = true;
  profile.osVersion = "11.2";
  kivo::platform::SetPlatformProfile(profile);
  EXPECT_EQ("https://cdn-rez.zubro.com/core/v1/applications?name=Nimbrel&name=VADER&osVersion=11.2.0&platform=macarm64",
            config.getPackageServiceURL());
}

TEST_F(SettingsStoreTest, ConcurrentReadersAndWritersKeepTheTableIntact) {
  ConfigXml config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&config, t] {
      // Each thread writes 2000 times to 50 keys of its own, so the table grows to 200 such keys
      // and is then overwritten, while all four threads also read k0_1, which the first one
      // writes.
      for (int i = 0; i < 2000; ++i) {
        config.setProperty("k" + std::to_string(t) + "_" + std::to_string(i % 50), "v");
        config.isSkipLaunch();  // inserts while others read
        config.getCarouselType();
        config.getProperty("k0_1");
      }
    });
  }
  // All threads must have ended before the checks, which then see the final table: k3_49 is the
  // last key of the last thread.
  for (auto& th : threads) th.join();
  EXPECT_EQ("v", config.getProperty("k3_49"));
  EXPECT_EQ("PROD", config.getEnvironment());
}

// ---- Deployment configuration ----

TEST_F(SettingsStoreTest, DeploymentFilePointsTheServicesAtLoopback) {
  const std::string path = sandbox_.base() + "/deployment.json";
  // The file replaces hosts with their ports only. The scheme and the path are added by the store,
  // as the service address below shows. The last key is not one the store uses for its addresses,
  // yet it can be read by name.
  kivo::test::BundleFixture::Write(path, R"({
    "rezServiceHost.production": "127.0.0.1:43211",
    "rezCDNHost.production": "127.0.0.1:43212",
    "allowedAdminConsoleLocations": ["https://127.0.0.1:43213"],
    "someOtherPartsApiKey": "k-123"
  })");
  ASSERT_TRUE(DeploymentConfig::Load(path));
  ConfigXml config;
  EXPECT_EQ("https://127.0.0.1:43211/zubro-rez-external", config.getREZServiceURL());
  EXPECT_EQ("https://127.0.0.1:43212", config.getFFCCDNURL());
  EXPECT_EQ(std::vector<std::string>{"https://127.0.0.1:43213"},
            DeploymentConfig::GetList(DeploymentConfig::kAdminConsoleLocations));
  EXPECT_EQ("k-123", DeploymentConfig::Get("someOtherPartsApiKey"));
  // Keys the file does not name keep their built-in values.
  EXPECT_EQ("rez-stage.zubro.com", DeploymentConfig::Get(DeploymentConfig::kREZServiceHostStage));
  // The list of package storage locations is not in the file either, so its eight built-in entries
  // remain.
  EXPECT_EQ(8u, DeploymentConfig::GetList(DeploymentConfig::kPackageStorageLocations).size());
}

TEST_F(SettingsStoreTest, DeploymentFileIsReadAtFirstUseFromTheEnvironmentOrTheBundle) {
  const std::string envFile = sandbox_.base() + "/env.json";
  // Both files set the same key to different values, so the value read tells which file was used.
  kivo::test::BundleFixture::Write(envFile, R"({"reachabilityURL": "https://127.0.0.1:1/env"})");
  kivo::test::BundleFixture bundle(sandbox_);
  kivo::test::BundleFixture::Write(bundle.app() + "/Contents/Resources/deployment.json",
                                   R"({"reachabilityURL": "https://127.0.0.1:1/bundle"})");

  ::setenv("KIVO_DEPLOYMENT_CONFIG", envFile.c_str(), 1);
  // The file is read once, at the first lookup after a reset. Without this call a configuration
  // read earlier could still answer.
  DeploymentConfig::Reset();
  // The environment variable wins although the bundle has a file of its own.
  EXPECT_EQ("https://127.0.0.1:1/env", DeploymentConfig::Get(DeploymentConfig::kReachabilityURL));
  ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
  // The variable is gone, but the values read through it would stay without a second reset; after
  // it, the bundle's file is found.
  DeploymentConfig::Reset();
  EXPECT_EQ("https://127.0.0.1:1/bundle", DeploymentConfig::Get(DeploymentConfig::kReachabilityURL));
}

}  // namespace
