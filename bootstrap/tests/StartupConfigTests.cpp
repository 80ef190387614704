// Start-up configuration of the front process: identity per mode, the product's config.xml, the
// signed C3Config.xml, the page's locale and the default install language.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApplicationContextConfigInternal.h"
#include "KivoUtils/FileUtils.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "platform/SystemFacts.h"
#include "support/BundleFixture.h"
#include "support/MetadataSigner.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

namespace {

using kivo::test::BundleFixture;
using KivoUtils::CryptUtils;

// The name and the extra markup go in unescaped, so callers must pass valid XML text. The extra
// part lands inside ProductInfo after EsdDirectory, which is how a test adds elements such as
// SupportedLanguages.
std::string Driver(const std::string& name, const std::string& extra = "") {
  return "<DriverInfo><ProductInfo><Name>" + name + "</Name><SAPCode>KSKT</SAPCode><CodexVersion>3.1</CodexVersion>"
         "<Platform>osx10-64</Platform><EsdDirectory>./KSKT/</EsdDirectory>" + extra + "</ProductInfo></DriverInfo>";
}

// Shared ground for the tests below: a sandboxed bundle, a log recorder and an ApplicationContext
// wired to a configuration and its metadata. The context holds raw pointers only, so a test that
// replaces meta_ must also hand the new pointer to context_.
class StartupConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The deployment settings are static and outlive a test. They are reset here and again in
    // TearDown, so that a list or key set by one test cannot decide the result of another.
    DeploymentConfig::Reset();
    context_.configXml = config_.get();
    context_.esdMetaData = meta_.get();
  }
  void TearDown() override {
    // The unique_ptrs own both objects. The context is left with null pointers before its
    // destructor runs, so it has nothing of theirs to touch.
    context_.configXml = nullptr;
    context_.esdMetaData = nullptr;
    DeploymentConfig::Reset();
  }
  void parse(const std::vector<const char*>& options) {
    // The first entry stands for the program name, as in a real argv, so the options start at
    // index 1. The vector holds bare pointers, and callers therefore pass string literals.
    std::vector<const char*> argv = {"Install"};
    argv.insert(argv.end(), options.begin(), options.end());
    context_.commandLineParser.parseCommandLineArguments(static_cast<int32_t>(argv.size()), argv.data());
  }

  // The order of these members matters. The bundle is built inside the sandbox, and meta_ takes
  // the pointer from config_, so each must follow what it uses; destruction then runs the other
  // way round.
  kivo::test::Sandbox sandbox_;
  BundleFixture bundle_{sandbox_, "dist"};
  kivo::test::SinkRecorder sink_;
  std::unique_ptr<ConfigXml> config_ = std::make_unique<ConfigXml>();
  std::unique_ptr<ESDMetaData> meta_ = std::make_unique<ESDMetaData>(config_.get());
  ApplicationContext context_;
};

// ---- Identity per mode ----

TEST_F(StartupConfigTest, ProductModeReadsTheDriverBesideTheBundle) {
  // writeBeside returns the full path of the written file, which the log check below compares
  // letter for letter, including the capital D.
  const std::string driver = bundle_.writeBeside("products/Driver.xml", Driver("Kivo Sketch"));
  parse({"--proxyUserName=proxy-user", "--proxyPassword=secret"});
  context_.mode = ApplicationContext::kModeProduct;
  context_.readInstallConfiguration();
  EXPECT_EQ("Kivo Sketch", meta_->name);
  EXPECT_EQ("proxy-user", config_->getProperty(ConfigXml::kProxyUserName));
  EXPECT_EQ("secret", config_->getProperty(ConfigXml::kProxyPassword));
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_INFO, "ApplicationContext",
                                 "Reading configuration from driver XML for ESD mode installation"));
  // The lower-case name the installer asks for finds Driver.xml, as on a case-insensitive volume.
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_INFO, "ApplicationContext",
                                 "Install configuration read from driver xml at path: '" + driver + "'"));
  // The password was stored in the configuration, as checked above, but no recorded line may
  // repeat it. npos means the text was not found anywhere in the log.
  EXPECT_EQ(std::string::npos, sink_.all().find("secret"));
}

TEST_F(StartupConfigTest, MissingOrUnreadableDescriptionStopsTheRun) {
  struct Case {
    // As the expected log texts show, 0 looks for a driver beside the bundle, 4 for a suite
    // description beside it, and 5 for a driver inside the bundle.
    int32_t mode;
    const char* write;  // products/<file> written, or nothing
    std::string log;
  };
  const std::string products = bundle_.products();
  // The order of the rows matters because written files stay on disk. The rows that expect a
  // missing file come first; after the last two rows, products holds a Driver.xml and a
  // SuiteInfo.xml.
  const std::vector<Case> cases = {
      {0, nullptr, "Driver XML does not exist at: '" + products + "/driver.xml'"},
      {4, nullptr, "Suite XML does not exist at: '" + products + "/SuiteInfo.xml'"},
      {5, nullptr, "DAZ Driver XML does not exist at: '" + bundle_.app() + "/Contents/Resources/Driver.xml'"},
      {0, "Driver.xml", "Failed to read install configuration at: '" + products + "/Driver.xml'"},
      {4, "SuiteInfo.xml", "Failed to read install configuration at: '" + products + "/SuiteInfo.xml'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    if (c.write != nullptr) bundle_.writeBeside(std::string("products/") + c.write, "not xml");
    // A new recorder for each row, so that a message from an earlier row cannot satisfy the check
    // of a later one.
    kivo::test::SinkRecorder sink;
    context_.mode = c.mode;
    try {
      context_.readInstallConfiguration();
      ADD_FAILURE() << "must throw";
    } catch (const FWBSException&) {
      ADD_FAILURE() << "a plain standard exception is expected";
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(sink.contains(c.log)) << sink.all();
  }
}

TEST_F(StartupConfigTest, SuiteAndDesktopManagerModes) {
  bundle_.writeBeside("products/SuiteInfo.xml",
                      "<SuiteInfo><SuiteName>Kivo Studio</SuiteName><ProductInfos><ProductInfo><Name>A</Name>"
                      "<InstallerType>Pelt</InstallerType></ProductInfo></ProductInfos></SuiteInfo>");
  context_.mode = ApplicationContext::kModeSuite;
  context_.readInstallConfiguration();
  EXPECT_EQ("Kivo Studio", meta_->name);
  EXPECT_TRUE(sink_.contains("Install configuration read from suite xml at path: '"));

  // Mode 5 reads the driver inside the bundle even when a products folder lies beside it.
  meta_ = std::make_unique<ESDMetaData>(config_.get());
  // The assignment above destroyed the old metadata, so the context's pointer would dangle without
  // this line. The new object also starts without the suite's name, so the name checked below must
  // come from the next read.
  context_.esdMetaData = meta_.get();
  // A decoy: if mode 5 looked beside the bundle, the name would come out as Beside and not as
  // Desktop Manager.
  bundle_.writeBeside("products/Driver.xml", Driver("Beside"));
  const std::string inside = bundle_.app() + "/Contents/Resources/Driver.xml";
  BundleFixture::Write(inside, Driver("Desktop Manager"));
  context_.mode = ApplicationContext::kModeDesktopManagerOnly;
  context_.readInstallConfiguration();
  EXPECT_EQ("Desktop Manager", meta_->name);
  EXPECT_TRUE(sink_.contains("DAZ Install configuration read from driver xml at path: '" + inside + "'"));
}

TEST_F(StartupConfigTest, UninstallAndUpdateReadTheCommandLine) {
  struct Case {
    int32_t mode;
    std::vector<const char*> options;
    const char* key;
    const char* expected;  // null: not written
  };
  // The two modes treat an absent option differently. Uninstall without deleteUserPreferences
  // still overwrites the key, with an empty value, while update without skipUpdateInfo leaves the
  // key as it was.
  const std::vector<Case> cases = {
      {1, {"--sapCode=KSKT", "--codexVersion=3.1"}, ConfigXml::kDeleteUserPreferences, ""},
      {1, {"--sapCode=KSKT", "--deleteUserPreferences=true"}, ConfigXml::kDeleteUserPreferences, "true"},
      {2, {"--sapCode=KSKT", "--skipUpdateInfo=true"}, ConfigXml::kSkipUpdateInfo, "true"},
      {2, {"--sapCode=KSKT"}, ConfigXml::kSkipUpdateInfo, nullptr},
  };
  for (const Case& c : cases) {
    ConfigXml config;
    ESDMetaData meta(&config);
    // A marker value that tells an untouched key from one overwritten with an empty string. In the
    // last row it must survive the read.
    config.setProperty(c.key, "before");
    // Each row has its own configuration, metadata and context, so options parsed for one row
    // cannot carry over to the next.
    ApplicationContext context;
    context.configXml = &config;
    context.esdMetaData = &meta;
    context.mode = c.mode;
    std::vector<const char*> argv = {"Install"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    context.commandLineParser.parseCommandLineArguments(static_cast<int32_t>(argv.size()), argv.data());
    context.readInstallConfiguration();
    // On this path no description file is read, and the value of sapCode itself serves as the
    // product's name.
    EXPECT_EQ("KSKT", meta.name);
    EXPECT_EQ(c.expected != nullptr ? c.expected : "before", config.getProperty(c.key)) << c.mode;
    EXPECT_EQ("", config.getProperty(ConfigXml::kProxyPassword));
    // As in TearDown, the context gives up its pointers to the two locals before all three go out
    // of scope.
    context.configXml = nullptr;
    context.esdMetaData = nullptr;
  }
  EXPECT_TRUE(sink_.contains("Uninstall configuration read from command line."));
  EXPECT_TRUE(sink_.contains("Update configuration read from command line."));
}

TEST_F(StartupConfigTest, RefusedValidation) {
  // A product built for ARM on a processor that cannot run it: the metadata's own exception passes.
  bundle_.writeBeside("products/Driver.xml",
                      "<DriverInfo><ProductInfo><Name>N</Name><Platform>macarm64</Platform></ProductInfo></DriverInfo>");
  context_.mode = ApplicationContext::kModeProduct;
  try {
    context_.readInstallConfiguration();
    ADD_FAILURE() << "must throw";
  } catch (const FWBSException& e) {
    // The code tells this exception apart from the plain standard exceptions that a missing or
    // unreadable description raises.
    EXPECT_EQ(1, e.code);
  }

  // A package whose addresses lie outside the allowed locations.
  meta_ = std::make_unique<ESDMetaData>(config_.get());
  context_.esdMetaData = meta_.get();
  // The list holds one location, storage.example.test. Both addresses in the package below name
  // another host, so validation has to refuse them.
  DeploymentConfig::SetList(DeploymentConfig::kPackageStorageLocations, {"https://storage.example.test"});
  context_.mode = ApplicationContext::kModePackageDownload;
  context_.embeddedPackageData =
      R"({"packageName":"P","headUrl":"https://evil.example.test/h","downloadUrl":"https://evil.example.test/d"})";
  // The refusal arrives as a standard runtime_error, unlike the metadata's own exception above.
  // Both log lines checked next must be there although the call threw.
  EXPECT_THROW(context_.readInstallConfiguration(), std::runtime_error);
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_ERROR, "ApplicationContext", "Sanity failed on configuration files."));
  EXPECT_TRUE(sink_.contains("GANT package download configuration read from embedded JSON : '{\"packageName\""));
}

// ---- The product's config.xml ----

TEST_F(StartupConfigTest, ProductConfigXml) {
  // A product is read first because a later check dereferences meta_->currentProduct, where one of
  // the values from config.xml ends up.
  bundle_.writeBeside("products/Driver.xml", Driver("Kivo Sketch"));
  context_.mode = ApplicationContext::kModeProduct;
  context_.readInstallConfiguration();

  context_.readProductConfigXml();  // no file: nothing happens
  EXPECT_FALSE(sink_.contains("Failed to load file content")) << sink_.all();
  EXPECT_FALSE(sink_.contains("Failed to initialize with config xml")) << sink_.all();

  // The path is kept because every later step puts something else in the same place: valid XML,
  // then a folder, then a link.
  const std::string path = bundle_.writeBeside("resources/Config.xml", "not xml");
  context_.readProductConfigXml();
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_WARN, "ApplicationContext",
                                 "Failed to initialize with config xml at: '" + path + "'"));

  bundle_.writeBeside("resources/Config.xml",
                      "<Config><UIConfig><HideVersion>true</HideVersion><HideProductLaunch>true</HideProductLaunch>"
                      "</UIConfig></Config>");
  context_.readProductConfigXml();
  // The two flags go to different owners: HideVersion becomes a setting of the configuration,
  // while HideProductLaunch is kept as text on the current product.
  EXPECT_TRUE(config_->isHideVersion());
  EXPECT_EQ("true", meta_->currentProduct->hideProductLaunch);

  // Not readable as text: a folder in its place.
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0755);
  // The name exists but gives no text, so the warning is about loading. The earlier file could be
  // loaded but not parsed, and so gave the other warning.
  context_.readProductConfigXml();
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_WARN, "ApplicationContext", "Failed to load file content at: '" + path + "'"));

  // A link, here to an endless device, is not read.
  kivo::test::SinkRecorder sink;
  ::rmdir(path.c_str());
  // symlink fails if the name is taken, hence the rmdir before it. Reading through this link would
  // never reach an end, so a regression here would hang or exhaust memory.
  ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str()));
  context_.readProductConfigXml();
  // The folder case already left the same message in sink_. Only the recorder created after it can
  // show that the link was reported too.
  EXPECT_TRUE(sink.containsLine(kivo::LOG_WARN, "ApplicationContext", "Failed to load file content at: '" + path + "'"));
}

// ---- The signed C3Config.xml ----

class C3ConfigTest : public StartupConfigTest {
 protected:
  // The base SetUp has to run first, since it resets the deployment settings and would wipe out
  // the public key set at the end of this method.
  void SetUp() override {
    StartupConfigTest::SetUp();
    ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(37, folder_));
    settings_ = folder_ + "/C3Config.xml";
    signature_ = folder_ + "/C3Config.sig";
    DeploymentConfig::Set(DeploymentConfig::kC3ConfigPublicKey, signer_.publicKey());
  }
  // Wraps the given properties in the namespace that is read. The other namespace before it
  // carries otherKey, so a reader that took properties from every namespace would be caught.
  static std::string Settings(const std::string& properties) {
    return "<C3Config><config><namespace name='other'><property name='otherKey'>x</property></namespace>"
           "<namespace name='daz.bootstrapper'>" + properties + "</namespace></config></C3Config>";
  }
  // Writes the settings and a signature file for them (`size` replaces the real size's text).
  void writeSigned(const std::string& settings, const std::string& size = "") {
    // The settings go to disk first because signFile works on the file, not on the string. A
    // replaced size changes only the FileSize text; the checksum still belongs to the real
    // content.
    BundleFixture::Write(settings_, settings);
    const std::string checkSum = signer_.signFile(settings_, CryptUtils::OCE_MD5_FILE);
    BundleFixture::Write(signature_, "<Signature><FileSize>" + (size.empty() ? std::to_string(settings.size()) : size) +
                                         "</FileSize><CheckSum>" + checkSum + "</CheckSum></Signature>");
  }

  kivo::test::MetadataSigner signer_;
  std::string folder_, settings_, signature_;
};

TEST_F(C3ConfigTest, SignedPropertiesBecomeSettings) {
  const std::string settings =
      Settings("<property name='environment'>STAGE</property><property name='dup'>first</property>"
               "<property name='dup'>second</property><property>nameless</property>");
  writeSigned(settings);
  context_.readC3Config();
  EXPECT_EQ("STAGE", config_->getProperty("environment"));
  EXPECT_EQ("second", config_->getProperty("dup"));  // a later property replaces an earlier one
  // A property without a name attribute is not skipped: its value is stored under the empty key.
  EXPECT_EQ("nameless", config_->getProperty(""));
  EXPECT_EQ("", config_->getProperty("otherKey"));  // another namespace is not read
}

TEST_F(C3ConfigTest, FileSizeInCNotation) {
  const std::string settings = Settings("<property name='k'>v</property>");
  char hex[32], octal[32];
  // The settings here are 190 bytes long, so the three rounds write 0xbe, 0276 and 190 with a
  // leading space. All must be read as the same number, or the size check would refuse the file.
  snprintf(hex, sizeof hex, "0x%zx", settings.size());
  snprintf(octal, sizeof octal, "0%zo", settings.size());
  for (const std::string& size : {std::string(hex), std::string(octal), " " + std::to_string(settings.size())}) {
    SCOPED_TRACE(size);
    // Clears the value left by the round before, which would otherwise let a refused signature
    // pass unnoticed.
    config_->setProperty("k", "");
    writeSigned(settings, size);
    context_.readC3Config();
    EXPECT_EQ("v", config_->getProperty("k"));
  }
  // Text without a number and empty text both give 0 and no error. The prefix picks the base: 0x1F
  // is 16 + 15 = 31, and 017 is 8 + 7 = 15.
  EXPECT_EQ(0ull, config_internal::ParseFileSize("size"));
  EXPECT_EQ(0ull, config_internal::ParseFileSize(""));
  EXPECT_EQ(31ull, config_internal::ParseFileSize("0x1F"));
  EXPECT_EQ(15ull, config_internal::ParseFileSize("017"));
}

TEST_F(C3ConfigTest, NothingIsUsedUnlessTheSignatureVerifies) {
  const std::string settings = Settings("<property name='k'>v</property>");
  struct Case {
    const char* name;
    // Runs later, inside the loop, and captures by reference. It prepares the files and the key
    // for one row, usually by signing correctly and then spoiling one thing.
    std::function<void()> arrange;
    std::string log;  // "" when nothing is logged
  };
  const std::vector<Case> cases = {
      {"edited after signing, same size",
       [&] {
         writeSigned(settings);
         std::string edited = settings;
         // find gives the position of the closing bracket before the value, and + 1 moves to the
         // value itself. One letter replaces another, so the size still matches and only the
         // checksum can reveal the edit, with status 6.
         edited[edited.find(">v<") + 1] = 'w';
         BundleFixture::Write(settings_, edited);
       },
       "Signature validation failed for C3Config file! OCE Return status : 6"},
      {"edited after signing, other size",
       [&] {
         writeSigned(settings);
         // One more letter makes the file 191 bytes while the signature still says 190. The size
         // mismatch has its own status, 5, apart from the checksum's 6.
         BundleFixture::Write(settings_, Settings("<property name='k'>vv</property>"));
       },
       "Signature validation failed for C3Config file! OCE Return status : 5"},
      {"size that is not a number",
       [&] { writeSigned(settings, "many"); },
       "Signature validation failed for C3Config file! OCE Return status : 2"},
      {"no key in the deployment settings",
       [&] {
         writeSigned(settings);
         DeploymentConfig::Set(DeploymentConfig::kC3ConfigPublicKey, "");
       },
       "Signature validation failed for C3Config file! OCE Return status : 2"},
      {"signed with another key",
       [&] {
         writeSigned(settings);
         // The signature stays intact, but the configured key now comes from a different signer,
         // which gives status 3.
         DeploymentConfig::Set(DeploymentConfig::kC3ConfigPublicKey, kivo::test::MetadataSigner().publicKey());
       },
       "Signature validation failed for C3Config file! OCE Return status : 3"},
      {"signature file not XML",
       [&] {
         writeSigned(settings);
         BundleFixture::Write(signature_, "not xml");
       },
       "Could not initialize C3Config sig file as XML data"},
      {"signature file missing",
       [&] {
         writeSigned(settings);
         ::unlink(signature_.c_str());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows replace the key, so the right one is put back before each row is arranged. Without
    // this, later rows would fail for the wrong reason.
    DeploymentConfig::Set(DeploymentConfig::kC3ConfigPublicKey, signer_.publicKey());
    c.arrange();
    // Created after the arrangement, so it records only what readC3Config logs. The row with a
    // missing signature file relies on this, as it expects a completely empty log.
    kivo::test::SinkRecorder sink;
    context_.readC3Config();
    EXPECT_EQ("", config_->getProperty("k"));
    if (c.log.empty()) {
      EXPECT_EQ("", sink.all());
    } else {
      EXPECT_TRUE(sink.containsLine(kivo::LOG_WARN, "ApplicationContext", c.log)) << sink.all();
    }
  }
}

TEST_F(C3ConfigTest, SignedButUnusableSettings) {
  // The signature is valid for these bytes, so verification passes and the failure comes from
  // parsing the settings afterwards.
  writeSigned("not xml");
  context_.readC3Config();
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_WARN, "ApplicationContext", "Could not initialize C3Config xml"));

  // The attribute value begins with the wanted namespace and goes on with XPath syntax. It has to
  // be compared as one whole string, which is not equal to daz.bootstrapper, so no property node
  // is found.
  writeSigned("<C3Config><config><namespace name=\"daz.bootstrapper']/property | //*[@name='\">"
              "<property name='k'>v</property></namespace></config></C3Config>");
  context_.readC3Config();
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_WARN, "ApplicationContext", "No daz property node found in C3Config xml"));
  EXPECT_EQ("", config_->getProperty("k"));
}

// ---- Locale and install language ----

TEST(AppLocaleTest, SupportedLocalesAreMatchedAsSubstrings) {
  // A short form such as de occurs inside the list and is returned unchanged, not widened to
  // de_DE. A locale that does not occur in it, such as de_AT, falls back to en_US.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"de_DE", "de_DE"}, {"de_AT", "en_US"}, {"de", "de"}, {"en_us", "en_US"},
      {"zh_TW", "zh_TW"}, {"en_GB", "en_US"}, {"cs_CZ", "cs_CZ"}, {"fr_MA", "en_US"},
  };
  for (const auto& [system, expected] : cases) EXPECT_EQ(expected, config_internal::AppLocaleFor(system)) << system;
  // The list has 21 locales of five characters, each followed by a separator except the last: 21 *
  // 6 - 1 = 125. Adding or removing a locale means changing this count.
  EXPECT_EQ(21u * 6 - 1, std::string(config_internal::kSupportedAppLocales).size());
}

TEST_F(StartupConfigTest, LocaleAndDefaultInstallLanguage) {
  struct Case {
    const char* languageVariable;
    std::vector<std::string> supported;
    // The page's locale and the install language are chosen separately. In the last row the page
    // falls back to en_US while the product still installs in el_GR.
    const char* appLocale;
    const char* installLanguage;
  };
  const std::vector<Case> cases = {
      {"de", {"fr_FR", "de_DE"}, "de_DE", "de_DE"},          // moved to the front by preference
      {"ja", {"fr_FR", "de_DE"}, "ja_JP", "fr_FR"},          // no match, no en_US: the first entry
      {"ja", {"fr_FR", "en_US", "de_DE"}, "ja_JP", "en_US"},  // no match: en_US when listed
      {"ja", {}, "ja_JP", "en_US"},                          // empty list
      {"el", {"fr_FR", "el_GR"}, "en_US", "el_GR"},          // a locale the page has no texts for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languageVariable);
    kivo::platform::SystemFactsOverride facts;
    // A fixed environment keeps the language variables of the machine running the test out of the
    // result. LANG is C, so the language preference comes from LANGUAGE.
    facts.environment = kivo::platform::Environment{{"LANGUAGE", c.languageVariable}, {"LANG", "C"}};
    kivo::platform::ScopedSystemFactsOverride scoped(facts);
    ConfigXml config;
    ESDMetaData meta(&config);
    meta.supportedLanguages = c.supported;
    ApplicationContext context;
    context.configXml = &config;
    context.esdMetaData = &meta;
    context.readLocaleAndLanguage();
    EXPECT_EQ(c.appLocale, config.getAppLocale());
    EXPECT_EQ(c.installLanguage, config.getProductInstallLanguage());
    EXPECT_EQ(c.supported, meta.supportedLanguages);  // the metadata's list keeps its order

    // The first call filled in a default. The second must see that a language is already set and
    // leave it, even though it_IT is in none of the supported lists.
    config.setProductInstallLanguage("it_IT");  // given with installLanguage: kept
    context.readLocaleAndLanguage();
    EXPECT_EQ("it_IT", config.getProductInstallLanguage());
    context.configXml = nullptr;
    context.esdMetaData = nullptr;
  }
}

// Each check below depends on a different source: the name on the driver, SkipLaunch on
// config.xml, the page's locale on LANG without its .UTF-8 ending, and the install language on the
// driver's list combined with that locale.
TEST_F(StartupConfigTest, ReadConfigurationRunsEveryStep) {
  bundle_.writeBeside("products/Driver.xml",
                      Driver("Kivo Sketch", "<SupportedLanguages><Language locale='de_DE'/></SupportedLanguages>"));
  bundle_.writeBeside("resources/Config.xml", "<Config><UIConfig><SkipLaunch>true</SkipLaunch></UIConfig></Config>");
  kivo::platform::SystemFactsOverride facts;
  facts.environment = kivo::platform::Environment{{"LANG", "de_DE.UTF-8"}};
  kivo::platform::ScopedSystemFactsOverride scoped(facts);
  context_.mode = ApplicationContext::kModeProduct;
  context_.readConfiguration();
  EXPECT_EQ("Kivo Sketch", meta_->name);
  EXPECT_TRUE(config_->isSkipLaunch());
  EXPECT_EQ("de_DE", config_->getAppLocale());
  EXPECT_EQ("de_DE", config_->getProductInstallLanguage());
}

}  // namespace

// ---- The configuration read back from the shared icons folder ----

TEST(SharedConfiguration, OnlyFilesNobodyElseCouldPlaceOrChangeAreUsed) {
  // This test uses its own sandbox and no fixture, because IsTrustedSharedFile needs only a base
  // folder and a path.
  kivo::test::Sandbox sandbox;
  const std::string base = sandbox.base() + "/Shared";
  const std::string folder = base + "/Installer/Icons/KSKT_1.0";
  const std::string file = folder + "/config.xml";
  struct Case {
    const char* name;
    std::function<void()> change;  // applied to a fresh, trusted tree
    // The path that is asked about. The last three rows leave the tree alone and vary only this.
    // The one that climbs leads back to the same file, yet its .. part alone is enough for a
    // refusal.
    std::string path;
    bool trusted;
  } cases[] = {
      {"own tree", [] {}, file, true},
      {"file writable by others", [&] { ::chmod(file.c_str(), 0666); }, file, false},
      {"folder writable by the group", [&] { ::chmod(folder.c_str(), 0775); }, file, false},
      {"base writable by others", [&] { ::chmod(base.c_str(), 0777); }, file, false},
      {"file of another user", [&] { (void)::chown(file.c_str(), 65534, 65534); }, file, false},
      {"folder of another user", [&] { (void)::chown((base + "/Installer").c_str(), 65534, 65534); }, file, false},
      {"file is a link",
       [&] {
         ::rename(file.c_str(), (base + "/real.xml").c_str());
         (void)::symlink((base + "/real.xml").c_str(), file.c_str());
       },
       file, false},
      {"folder is a link",
       [&] {
         ::rename(folder.c_str(), (base + "/elsewhere").c_str());
         (void)::symlink((base + "/elsewhere").c_str(), folder.c_str());
       },
       file, false},
      {"outside the base", [] {}, sandbox.base() + "/config.xml", false},
      {"climbs out", [] {}, base + "/Installer/../Installer/Icons/KSKT_1.0/config.xml", false},
      {"a folder, not a file", [] {}, folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes everything the row before left behind, including changed modes, links and renamed
    // items under the base, so each row starts from the same tree.
    std::system(("rm -rf '" + base + "' '" + sandbox.base() + "/config.xml'").c_str());
    ASSERT_TRUE(KivoUtils::FileUtils::CreateDirectoryAtPathEx(folder));
    // The modes are set explicitly because those given at creation depend on the umask. A
    // group-writable folder left by it would make even the unchanged tree fail.
    for (const std::string& f : {base, base + "/Installer", base + "/Installer/Icons", folder}) ::chmod(f.c_str(), 0755);
    BundleFixture::Write(file, "<Config/>");
    ::chmod(file.c_str(), 0644);
    // This file really exists, so the row outside the base is refused for its location and not
    // because nothing is there.
    BundleFixture::Write(sandbox.base() + "/config.xml", "<Config/>");
    c.change();
    EXPECT_EQ(config_internal::IsTrustedSharedFile(base, c.path), c.trusted);
  }
}
