// The words a start-up alert leaves for the line on standard error: the alert itself keeps its words,
// while the line names the option a run lacks and, in a silent run, tells nobody to quit an installer
// that has no window: it says to start the run again with the option.
#include <gtest/gtest.h>

#include <string>

#include "BootstrapSeams.h"
#include "StartupAlerts.h"
#include "bootstrap/SilentFailureLine.h"
#include "support/Sandbox.h"

namespace {

const std::string kShipped = std::string(KIVO_SOURCE_DIR) + "/resources/Dictionary";

class StartupAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap_seams::Alert() = [](const std::string&, const std::string&) {};
  }
  void TearDown() override {
    silent_failure::setSilentRun(false);
    silent_failure::setPageRun(false);
    silent_failure::reset();
  }

  // The line after the alert.
  static std::string Line(const StartupAlert& alert, bool silent, const std::string& locale,
                          const std::string& dictionaries = kShipped) {
    silent_failure::reset();
    silent_failure::setDictionaryFolder(dictionaries);
    silent_failure::setInstallerLogPath("/l.log");
    silent_failure::setSilentRun(silent);
    silent_failure::setPageRun(!silent);
    silent_failure::setLocale(locale);
    testing::internal::CaptureStdout();
    ShowStartupAlert(silent, alert);
    testing::internal::GetCapturedStdout();
    return silent_failure::lineFor(1);
  }

  kivo::test::Sandbox sandbox_;
};

TEST_F(StartupAlertsTest, TheLineNamesTheMissingOptionAndASilentRunIsNotToldToQuit) {
  struct Case {
    const char* name;
    const StartupAlert* alert;
    const char* option;  // the option the line names in both runs
  } cases[] = {
      {"no SAP code", &kAlertNoSapCode, "sapCode"},
      {"no version", &kAlertNoVersion, "codexVersion"},
      {"no platform", &kAlertNoPlatform, "--productPlatform"},
      {"not installed", &kAlertNotInstalled, ""},
      {"driver missing", &kAlertDriverMissing, ""},
  };
  const std::string log = " Installer log: /l.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string silent = Line(*c.alert, true, "en_US");
    EXPECT_EQ(silent, silent_failure::dictionaryMessage(c.alert->silentLineKey) + log);
    EXPECT_NE(silent.find(c.option), std::string::npos) << silent;
    EXPECT_EQ(silent.find("quit"), std::string::npos) << silent;
    const std::string french = Line(*c.alert, true, "fr_FR");
    EXPECT_EQ(french.find("Quittez"), std::string::npos) << french;
    EXPECT_NE(french.find(c.option), std::string::npos) << french;
    // With its page, the run's line keeps the window's advice.
    const std::string page = Line(*c.alert, false, "en_US");
    EXPECT_NE(page.find("Please quit the installer and start over."), std::string::npos) << page;
    EXPECT_NE(page.find(c.option), std::string::npos) << page;
    // A bundle without dictionaries: the same English words.
    EXPECT_EQ(Line(*c.alert, true, "en_US", sandbox_.base()), silent);
  }
}

}  // namespace
