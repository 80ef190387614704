// The page's dictionaries against everything that names a key: the page's markup and script, the
// alert and warning tables of the mediator, the window titles, the folder panel and the menu. Every
// dictionary holds every key with words in it, the dictionaries hold the same keys with the same
// placeholders, and the French one is French.
#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ErrorAlertTables.h"
#include "KivoUtils/FileUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/StandardFolders.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/UITestSupport.h"
#include "ui/ShellMenu.h"
#include "ui/ViewMediatorUI.h"

namespace {

// Keys in the page's files: data-text, data-alt and data-placeholder attributes of the markup, and
// every t("Key") or tf("Key", ...) of the script.
std::set<std::string> PageKeys() {
  std::set<std::string> keys;
  const std::string page = uitest::ReadFile(std::string(KIVO_PAGE_RESOURCES) + "/main.html");
  const std::regex attribute("data-(?:text|alt|placeholder)=\"([A-Za-z0-9]+)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), attribute), end; it != end; ++it) keys.insert((*it)[1]);
  const std::string script = uitest::ReadFile(std::string(KIVO_PAGE_RESOURCES) + "/scripts/installer.js");
  const std::regex lookup("\\btf?\\(\"([A-Za-z0-9]+)\"");
  for (std::sregex_iterator it(script.begin(), script.end(), lookup), end; it != end; ++it) keys.insert((*it)[1]);
  return keys;
}

// Keys the native side names: the alerts' titles, messages and buttons, the install-location
// warnings, the window titles, the sign-in window, the folder panel, the menu and the words of the
// line of a failed run.
std::set<std::string> NativeKeys() {
  std::set<std::string> keys;
  for (const std::string& key : kivo::ui::AlertLocalizationKeys()) keys.insert(key);
  for (const char* key : {"WindowTitle", "WindowTitleUninstaller", "WindowTitleUpdater", "WindowTitlePackageDownloader",
                          "Type3WindowTitle", "ConnectingTo", "Select", silent_failure::kCauseLockHolderKey,
                          silent_failure::kCauseEngineMissingKey, silent_failure::kCauseDiskShortfallKey}) {
    keys.insert(key);
  }
  for (const char* key : silent_failure::kLineKeys) keys.insert(key);
  auto menu = MakeShellMenu();
  LocalizeMenu(menu.get(), [&](const std::string& key) {
    keys.insert(key);
    return std::string();
  });
  return keys;
}

// The placeholders of a text ("{0}", "{1}") and whether it has an optional part.
std::string Shape(const std::string& text) {
  std::set<std::string> names;
  const std::regex placeholder("\\{[0-9]\\}");
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) names.insert(it->str());
  std::string shape;
  for (const std::string& n : names) shape += n;
  if (text.find('[') != std::string::npos) shape += " optional";
  return shape;
}

class PageDictionaryTest : public ::testing::Test {
 protected:
  PageDictionaryTest() : metaData_(&config_) {
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    metaData_.addProduct()->productName = "Kivo Sketch";
  }
  ~PageDictionaryTest() override { kivo::platform::SetExecutablePathOverride(""); }

  // The dictionary of a locale as the mediator loads it.
  std::map<std::string, std::string> dictionary(const std::string& locale) {
    config_.setAppLocale(locale);
    ViewMediatorUI m(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
    m.loadResources();
    m.loadLocaleDictionary();
    EXPECT_EQ(config_.getAppLocale(), locale) << "the dictionary of " << locale << " was found";
    const Json::Value map = m.buildInitializePayload()["localizationStringMap"];
    std::map<std::string, std::string> texts;
    for (const std::string& key : map.getMemberNames()) texts[key] = map[key]["message"].asString();
    return texts;
  }

  kivo::test::Sandbox sandbox_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
};

TEST_F(PageDictionaryTest, EveryKeyOfThePageAndTheMediatorIsInEveryDictionary) {
  const std::set<std::string> page = PageKeys();
  const std::set<std::string> native = NativeKeys();
  ASSERT_GT(page.size(), 80u) << "the page's keys were found";
  ASSERT_GT(native.size(), 100u) << "the tables' keys were found";
  EXPECT_TRUE(native.count("InstallLocationNetworkPathErr") && native.count("MenuSelectAll") &&
              native.count("RetryInstallationTitle") && native.count("Quit"));
  const auto english = dictionary("en_US");
  const auto french = dictionary("fr_FR");
  for (const auto* keys : {&page, &native}) {
    for (const std::string& key : *keys) {
      SCOPED_TRACE(key);
      for (const auto* texts : {&english, &french}) {
        const auto it = texts->find(key);
        ASSERT_NE(it, texts->end()) << "missing";
        EXPECT_FALSE(it->second.empty());
      }
    }
  }
}

TEST_F(PageDictionaryTest, DictionariesHoldTheSameKeysAndPlaceholdersAndTheFrenchIsFrench) {
  const auto english = dictionary("en_US");
  const auto french = dictionary("fr_FR");
  std::set<std::string> englishKeys, frenchKeys;
  for (const auto& [key, text] : english) englishKeys.insert(key);
  for (const auto& [key, text] : french) frenchKeys.insert(key);
  EXPECT_EQ(englishKeys, frenchKeys);
  // Words that are the same in both languages.
  const std::set<std::string> same = {"OK"};
  for (const auto& [key, text] : english) {
    SCOPED_TRACE(key);
    const auto it = french.find(key);
    if (it == french.end()) continue;
    EXPECT_EQ(Shape(it->second), Shape(text)) << "the same values in both languages";
    if (!same.count(key)) {
      EXPECT_NE(it->second, text) << "still English";
    }
  }
}

}  // namespace
