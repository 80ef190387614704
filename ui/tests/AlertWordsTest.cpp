// The words a failed silent run gives are the page's: for each error message the workflow can send,
// the dictionary keys and parameter of the alert (or screen) the page mediator shows, and the line
// the silent mediator leaves for standard error.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AlertWords.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/SilentFailureLine.h"
#include "platform/StandardFolders.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorSilent.h"
#include "ui/ViewMediatorUI.h"

namespace {

// Text that does not parse gives a null value. Reading a member of it then gives an empty string,
// so a bad payload shows up as a failed comparison with the expected key and not as an exception.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder b;
  // newCharReader hands over a reader the caller must delete, hence the unique_ptr.
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errors;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
  return v;
}

// `more` goes in as it stands, after isResumable and inside errorData. A caller that wants a
// document held as text must escape it beforehand. Error("113", true) gives errorCode 113 and
// isResumable true with nothing after them.
std::string Error(const std::string& code, bool resumable = false, const std::string& more = "") {
  return "<messageData><errorData><errorCode>" + code + "</errorCode><isResumable>" +
         (resumable ? "true" : "false") + "</isResumable>" + more + "</errorData></messageData>";
}

// GoogleTest makes a new fixture object for each test, but the cases looped over inside one test
// share its config, metadata and gateway. What differs between cases is therefore set again in the
// loops.
class AlertWordsTest : public ::testing::Test {
 protected:
  AlertWordsTest() : metaData_(&config_) {
    product_ = metaData_.addProduct();
    product_->sapCode = "KSKT";
    // Tests hand this same name to AlertWordsFor, so both sides start from one product name. It is
    // also the parameter expected where an alert names the product, as in the last rows of the
    // folder test.
    product_->productName = "Kivo Sketch";
    product_->codexVersion = "3.1.0";
    product_->baseVersion = "3.0";
    product_->platform = "osx10-64";
    product_->moreInfoUrl = "https://help.test/third";
    metaData_.currentProduct = product_;
    config_.setProductInstallLocation("/Applications/Kivo");
    // Makes the run believe it was started from a bundle in the sandbox. The dictionaries that
    // tests write under Contents/Resources/Dictionary belong to this same bundle, so the two paths
    // must change together.
    kivo::platform::SetExecutablePathOverride(sandbox_.base() + "/dist/Install.app/Contents/MacOS/Install");
  }
  // The path override and the silent_failure words are kept outside the fixture and would
  // otherwise reach the next test. The destructor also runs when an ASSERT leaves a test early.
  ~AlertWordsTest() override {
    kivo::platform::SetExecutablePathOverride("");
    silent_failure::reset();
  }

  // What the page receives for one workflow message, in the given mode.
  std::vector<std::pair<std::string, std::string>> pageFor(int32_t mode, const std::string& message,
                                                           const std::string& data) {
    wftest::RecordingAnalytics analytics;
    std::vector<std::pair<std::string, std::string>> page;
    // A new mediator for each call keeps an alert of one case from affecting the next. It is
    // declared after analytics and page, so it is destroyed before them; its observer holds a
    // reference to page.
    ViewMediatorUI mediator(&gateway_.gateway, &config_, mode, analytics.manager(), &metaData_);
    mediator.setViewMessageObserver(
        [&page](const std::string& name, const std::string& d) { page.emplace_back(name, d); });
    mediator.onUILoaded();
    // Drops whatever loading the page sent, so that the result holds just the answer to the one
    // message. That answer must be sent before handleGatewayMessage returns, because nothing here
    // waits for it.
    page.clear();
    mediator.handleGatewayMessage(message, data);
    return page;
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  // Must stay declared before metaData_, which takes its address in the constructor: members are
  // built in this order and destroyed in reverse.
  ConfigXml config_;
  ESDMetaData metaData_;
  ESDProductInfo* product_ = nullptr;
  uitest::RecordingGateway gateway_;
};

// The table has no column of expected words. The same message, data and mode go to the page
// mediator and to AlertWordsFor, and the page's answer is the expectation. A new row therefore
// needs just its input, unless it brings up a screen, whose keys are written out in the branches
// below.
TEST_F(AlertWordsTest, SilentWordsAreThoseOfThePagesAlertForEveryKindOfError) {
  // Here the drive is a real element inside errorDetail, unlike the two details below, whose inner
  // document is escaped text and has to be parsed a second time.
  const std::string drive = "<errorDetail><driveName>/Volumes/Full</driveName></errorDetail>";
  // Unescaped once, the text reads as an x element holding a conflictingProcess element with Kivo
  // Paint in it.
  const std::string conflict =
      "<errorDetail>&lt;x&gt;&lt;conflictingProcess&gt;Kivo Paint&lt;/conflictingProcess&gt;&lt;/x&gt;"
      "</errorDetail>";
  const std::string requirement =
      "<errorDetail>&lt;SystemRequirement&gt;&lt;FailingDescription&gt;A newer processor&lt;/FailingDescription&gt;"
      "&lt;/SystemRequirement&gt;</errorDetail>";
  // The mode goes to both sides because the words may depend on it: code 120 is tried as
  // fwInstallError in mode 0 and as downloadPackageError in mode 6.
  struct Case {
    int32_t mode;
    std::string message, data;
  } cases[] = {
      {0, "fwInstallError", Error("113", true)},
      {0, "fwInstallError", Error("114")},
      {2, "fwInstallError", Error("114", true)},
      {0, "fwInstallError", Error("119", true)},
      {0, "fwInstallError", Error("120", false, drive)},
      {0, "fwInstallError", Error("121")},
      {1, "fwUninstallError", Error("105")},
      {0, "fwInstallError", Error("131", false, conflict)},
      {0, "fwInstallError", Error("133", false, "<errorDetail>2 GB</errorDetail>")},
      {2, "fwInstallError", Error("140")},
      {0, "fwInstallError", Error("118")},
      {0, "fwInstallError", Error("124")},
      {0, "fwInstallError", Error("195", false, requirement)},
      {1, "fwUninstallError", Error("150")},
      {0, "fwInstallError", Error("501")},
      {0, "fwInstallError", Error("not a number")},
      {0, "znbInstallError", Error("23")},
      {2, "znbInstallError", Error("24", true)},
      {0, "znbInstallError", Error("206")},
      {0, "znbInstallError", Error("212", true)},
      {0, "znbInstallError", Error("212")},
      {6, "downloadPackageError", Error("119")},
      {6, "downloadPackageError", Error("120")},
      {6, "downloadPackageError", Error("118")},
      {0, "genericError", Error("1", true)},
      {0, "launchSelfError", Error("5", true)},
      {0, "thirdPartyInstallError", Error("77")},
      {2, "fwCheckForUpdateError", Error("7")},
      {0, "fwLaunchError", Error("3")},
      {1, "conflictingProcessRunning",
       "<messageData><errorData><conflictingProcesses><process>Kivo Paint</process><process>Kivo Cut</process>"
       "</conflictingProcesses></errorData></messageData>"},
      {0, "showNoNetworkScreen", ""},
      {0, "showProxyAlert", ""},
      {6, "showPackageExpiredScreen", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.data + " mode " + std::to_string(c.mode));
    const auto page = pageFor(c.mode, c.message, c.data);
    // Fatal, since page[0] is read below. A failure here ends the whole test, so later rows are
    // not tried.
    ASSERT_EQ(page.size(), 1u);
    kivo::ui::AlertWords words;
    ASSERT_TRUE(kivo::ui::AlertWordsFor(c.message, c.data, c.mode, product_->productName, words));
    // The branches for screens do not read this value, so a screen whose data is empty or not JSON
    // does no harm here.
    const Json::Value alert = ParseJson(page[0].second);
    if (page[0].first == "showErrorAlert") {
      EXPECT_EQ(words.messageKey, alert["errorType"].asString());
      EXPECT_EQ(words.titleKey, alert["errorTitle"].asString());
      EXPECT_EQ(words.param, alert["errorParam"].asString());
      // A flag sent as the text "true" and one sent as a JSON boolean both read as "true" here; a
      // missing one reads as an empty string and counts as false.
      EXPECT_EQ(words.appendParam, alert["appendParamsAtEnd"].asString() == "true");
    } else if (page[0].first == "showErrorAlertForPath") {
      // This alert carries its keys under other names, alertText and alertTitle, and its append
      // flag is not compared.
      EXPECT_EQ(words.messageKey, alert["alertText"].asString());
      EXPECT_EQ(words.titleKey, alert["alertTitle"].asString());
      EXPECT_EQ(words.param, alert["errorParam"].asString());
    } else if (page[0].first == "showNoNetworkScreen") {
      EXPECT_EQ(words.messageKey, "NoNetwork");
    } else if (page[0].first == "showProxyAlert") {
      EXPECT_EQ(words.messageKey, "ProxyAlert");
    } else if (page[0].first == "showPackageExpiredScreen") {
      // The screen's own title and text (main.html).
      EXPECT_EQ(words.titleKey, "PackageExpiredTitle");
      EXPECT_EQ(words.messageKey, "PackageExpired");
    } else {
      // A page message with no branch above must not pass unchecked. The failure is not fatal, so
      // the remaining rows still run.
      ADD_FAILURE() << "the page got " << page[0].first;
    }
    // Two empty strings would satisfy the comparisons above, for example when the payload lacks
    // the field and no key was found. This catches that.
    EXPECT_FALSE(words.messageKey.empty());
  }
  // Error 130 is a success: the page shows nothing, and there is nothing to say.
  EXPECT_TRUE(pageFor(0, "fwInstallError", Error("130")).empty());
  kivo::ui::AlertWords none;
  EXPECT_FALSE(kivo::ui::AlertWordsFor("fwInstallError", Error("130"), 0, "Kivo Sketch", none));
  // A finish screen is no failure either, so it has no words.
  EXPECT_FALSE(kivo::ui::AlertWordsFor("showInstallFinishScreen", "", 0, "Kivo Sketch", none));
}

// The silent mediator leaves the words of the failure it answered (in the run's dictionary, its
// locale first) for the line on standard error; a later failure replaces an earlier one, and a run
// that ends well has no line.
TEST_F(AlertWordsTest, TheSilentMediatorLeavesTheDictionaryWordsOfTheFailureForStandardError) {
  const std::string folder = sandbox_.base() + "/dist/Install.app/Contents/Resources/Dictionary";
  // An ofstream does not create folders, so this one must exist first. The quotes keep the path
  // one argument for the shell if it contains a space.
  ASSERT_EQ(::system(("mkdir -p '" + folder + "'").c_str()), 0);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a mediator reads it. Two gaps are used below: error 114 finds no entry of its own here and
  // gets InitErrorGeneric, and no de_DE file is written, so that row gets these English words. The
  // b tags must not reach the line.
  std::ofstream(folder + "/en_US.json")
      << R"({"InitErrorGeneric": {"message": "Something went wrong."},
             "InstallationFailedTitle": {"message": "Installation failed"},
             "ProductInstallationTitlediskSpaceErr": {"message": "Not enough space"},
             "ProductInstallationdiskSpaceErr": {"message": "There is not enough space on {0}."},
             "ProductInstallationnetworkUnavailableRetry": {"message": "The server <b>stopped</b> answering."},
             "ProductInstallationTitlegenericHTTPError": {"message": "Download failed"},
             "NoNetwork": {"message": "No internet connection."},
             "PackageExpiredTitle": {"message": "Package expired"},
             "PackageExpired": {"message": "This package has expired."}})";
  // Holds just the two keys its row needs, so that row shows the run's own locale winning over
  // en_US.
  std::ofstream(folder + "/fr_FR.json")
      << R"({"ProductInstallationTitlediskSpaceErr": {"message": "Espace insuffisant"},
             "ProductInstallationdiskSpaceErr": {"message": "Il n'y a pas assez d'espace sur {0}."}})";
  // Just text to be repeated at the end of the line; the test creates no such file.
  const std::string log = "/home/kskt/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log";
  // exitCode is what the test passes to lineFor; the mediator's own exit code is not compared. The
  // messages are sent in order, so the row with 119 followed by genericError expects the words of
  // the second.
  struct Case {
    std::string locale;
    std::vector<std::pair<std::string, std::string>> messages;
    int32_t exitCode;
    std::string line;
  } cases[] = {
      {"en_US",
       {{"fwInstallError", Error("120", false, "<errorDetail><driveName>/Volumes/Full</driveName></errorDetail>")}},
       120,
       "Not enough space: There is not enough space on /Volumes/Full. Installer log: " + log},
      {"fr_FR",
       {{"fwInstallError", Error("120", false, "<errorDetail><driveName>/mnt/x</driveName></errorDetail>")}},
       120,
       "Espace insuffisant: Il n'y a pas assez d'espace sur /mnt/x. Installer log: " + log},
      // What the install engine really sends: its parameters as a document held in the detail's text.
      {"en_US",
       {{"fwInstallError",
         Error("120", false,
               "<errorDetail>&lt;errorParam&gt;&lt;product&gt;KSKT&lt;/product&gt;&lt;driveName&gt;/srv/full"
               "&lt;/driveName&gt;&lt;/errorParam&gt;</errorDetail>")}},
       120,
       "Not enough space: There is not enough space on /srv/full. Installer log: " + log},
      {"de_DE", {{"fwInstallError", Error("119", true)}}, 119,
       "Download failed: The server stopped answering. Installer log: " + log},
      {"en_US", {{"showNoNetworkScreen", ""}}, 118, "No internet connection. Installer log: " + log},
      {"en_US", {{"showPackageExpiredScreen", ""}}, 113,
       "Package expired: This package has expired. Installer log: " + log},
      {"en_US", {{"fwInstallError", Error("119", true)}, {"genericError", Error("1")}}, 1,
       "Something went wrong. Installer log: " + log},
      // A key no dictionary holds: the generic words.
      {"en_US", {{"fwInstallError", Error("114")}}, 114, "Something went wrong. Installer log: " + log},
      {"en_US", {{"fwInstallError", Error("130")}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " " + std::to_string(c.exitCode));
    // Comes before the settings of this run, which are then made anew. Without it the last row,
    // which expects no line, could pick up the failure of the row before.
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    silent_failure::setInstallerLogPath(log);
    config_.setAppLocale(c.locale);
    wftest::RecordingAnalytics analytics;
    {
      uitest::StdoutCapture out;
      ViewMediatorSilent mediator(&gateway_.gateway, &config_, 0, analytics.manager(), &metaData_);
      for (const auto& [name, data] : c.messages) mediator.handleGatewayMessage(name, data);
      mediator.handleGatewayMessage("quit", "");
    }
    // Asked for after the mediator is gone, so the words must outlive it. The line is the title, a
    // colon, the message and the log path; without a title, as for NoNetwork, it begins with the
    // message.
    EXPECT_EQ(silent_failure::lineFor(c.exitCode), c.line);
  }
}

// The install engine's error 20 names the folder it could not use and why (or where the product is
// installed when that is another folder): the page's alert and the line give the words of that
// reason, the folder in the place of "{0}". Without a reason the table
// knows, or without the folder, they are the row's own words (the installation could not start).
TEST_F(AlertWordsTest, AnEngineFolderFailureNamesTheFolderAndWhy) {
  // An empty argument leaves its element out altogether instead of sending an empty one. With
  // "/Apps" and "unusable" the unescaped text holds product KSKT, path /Apps and reason unusable.
  // The parentheses are needed because ?: binds more loosely than +.
  const auto detail = [](const std::string& folder, const std::string& reason) {
    return "<errorDetail>&lt;errorParam&gt;&lt;product&gt;KSKT&lt;/product&gt;" +
           (folder.empty() ? "" : "&lt;path&gt;" + folder + "&lt;/path&gt;") +
           (reason.empty() ? "" : "&lt;reason&gt;" + reason + "&lt;/reason&gt;") + "&lt;/errorParam&gt;</errorDetail>";
  };
  struct Case {
    std::string folder, reason;
    std::string title, key, param;
  } cases[] = {
      {"rel", "notFullPath", "ProductInstallationTitleFolderUnusable", "ProductInstallationFolderNotFullPath", "rel"},
      {"/Apps/Kivo Sketch", "folderInTheWay", "ProductInstallationTitleFolderUnusable",
       "ProductInstallationFolderInTheWay", "/Apps/Kivo Sketch"},
      {"/Apps/Kivo Sketch", "fileInTheWay", "ProductInstallationTitleFolderUnusable", "ProductInstallationFileInTheWay",
       "/Apps/Kivo Sketch"},
      {"/Apps/Kivo Paint/Kivo Sketch", "nested", "ProductInstallationTitleFolderUnusable",
       "ProductInstallationFolderNested", "/Apps/Kivo Paint/Kivo Sketch"},
      {"/Apps", "unusable", "ProductInstallationTitleFolderUnusable", "ProductInstallationFolderUnusable", "/Apps"},
      // The product is installed in another folder: the alert names where.
      {"/Applications/Kivo Sketch", "installedElsewhere", "ProductInstallationTitleFolderUnusable",
       "ProductInstallationInstalledElsewhere", "/Applications/Kivo Sketch"},
      {"/Apps", "somethingElse", "", "ProductInstallationInitializeFailed", "Kivo Sketch"},
      {"", "notFullPath", "", "ProductInstallationInitializeFailed", "Kivo Sketch"},
      {"", "", "", "ProductInstallationInitializeFailed", "Kivo Sketch"},
  };
  // Unlike the first test, the page's alert and AlertWordsFor are both held against the keys
  // written in the table, so a change made to both alike still fails here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.reason);
    const std::string data = Error("20", false, detail(c.folder, c.reason));
    const auto page = pageFor(0, "fwInstallError", data);
    ASSERT_EQ(page.size(), 1u);
    // The fields read next belong to this kind of alert; showErrorAlertForPath names its keys
    // differently.
    ASSERT_EQ(page[0].first, "showErrorAlert");
    const Json::Value alert = ParseJson(page[0].second);
    EXPECT_EQ(alert["errorType"].asString(), c.key);
    EXPECT_EQ(alert["errorTitle"].asString(), c.title);
    EXPECT_EQ(alert["errorParam"].asString(), c.param);
    EXPECT_EQ(alert["errorCode"].asString(), "20");
    kivo::ui::AlertWords words;
    ASSERT_TRUE(kivo::ui::AlertWordsFor("fwInstallError", data, 0, product_->productName, words));
    EXPECT_EQ(words.messageKey, c.key);
    EXPECT_EQ(words.titleKey, c.title);
    EXPECT_EQ(words.param, c.param);
  }
}

// A full volume whose shortfall the engine knows gives the line a sentence of its own with it, in
// whole megabytes rounded up (what to free is then enough); the page's alert says the same sentence
// (PageLayersTest).
TEST_F(AlertWordsTest, AFullVolumesShortfallIsToldInWholeMegabytes) {
  // The amount is passed as text so that rows can hold what is no valid number. An empty one
  // leaves bytesShort out.
  const auto data = [](const std::string& bytes) {
    return Error("120", false,
                 "<errorDetail>&lt;errorParam&gt;&lt;driveName&gt;/srv/full&lt;/driveName&gt;" +
                     (bytes.empty() ? "" : "&lt;bytesShort&gt;" + bytes + "&lt;/bytesShort&gt;") +
                     "&lt;/errorParam&gt;</errorDetail>");
  };
  // A megabyte is 1048576 bytes here: exactly that many gives 1, one byte more gives 2, and
  // 5242880000 is exactly 5000. A missing, zero or negative amount, one with text after the
  // digits, and one too large for 64 bits give no sentence.
  const struct {
    std::string bytes;
    std::string megabytes;  // empty: no sentence
  } cases[] = {
      {"1", "1"},       {"1048576", "1"}, {"1048577", "2"}, {"5242880000", "5000"},
      {"", ""},         {"0", ""},        {"-5", ""},       {"12 MB", ""},
      {"99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    kivo::ui::AlertWords words;
    ASSERT_TRUE(kivo::ui::AlertWordsFor("fwInstallError", data(c.bytes), 0, product_->productName, words));
    // The shortfall is an addition: the alert's key and the folder stay the same whether or not
    // the amount can be read.
    EXPECT_EQ(words.messageKey, "ProductInstallationdiskSpaceErr");
    EXPECT_EQ(words.param, "/srv/full");
    if (c.megabytes.empty()) {
      EXPECT_EQ(words.causeKey, "");
    } else {
      EXPECT_EQ(words.causeKey, silent_failure::kCauseDiskShortfallKey);
      // The number is passed as text to fill "{0}" in the dictionary's sentence, while the
      // fallback below already has it in place.
      EXPECT_EQ(words.causeValues, std::vector<std::string>{c.megabytes});
      EXPECT_EQ(words.causeFallback, "Free at least " + c.megabytes + " MB more");
    }
  }
  // The silent mediator puts it on the line, in the run's language.
  const std::string folder = sandbox_.base() + "/dist/Install.app/Contents/Resources/Dictionary";
  ASSERT_EQ(::system(("mkdir -p '" + folder + "'").c_str()), 0);
  // The brackets mark a part of the message that depends on its parameter. With a folder given,
  // the expected line shows the part without its brackets.
  std::ofstream(folder + "/en_US.json")
      << R"({"ProductInstallationTitlediskSpaceErr": {"message": "Not enough space"},
             "ProductInstallationdiskSpaceErr": {"message": "There is not enough space[ on {0}]."},
             "DiskSpaceShortfall": {"message": "Free at least {0} MB more."}})";
  std::ofstream(folder + "/fr_FR.json")
      << R"({"ProductInstallationTitlediskSpaceErr": {"message": "Espace insuffisant"},
             "ProductInstallationdiskSpaceErr": {"message": "Il n'y a pas assez d'espace[ sur {0}]."},
             "DiskSpaceShortfall": {"message": "Libérez au moins {0} Mo de plus."}})";
  const std::string log = "/home/kskt/FWInstaller.log";
  // The list holds string literals; declaring locale as std::string makes the comparison with
  // "en_US" below one of text and not of pointers.
  for (const std::string locale : {"en_US", "fr_FR"}) {
    SCOPED_TRACE(locale);
    silent_failure::reset();
    silent_failure::setSilentRun(true);
    silent_failure::setInstallerLogPath(log);
    config_.setAppLocale(locale);
    wftest::RecordingAnalytics analytics;
    {
      uitest::StdoutCapture out;
      ViewMediatorSilent mediator(&gateway_.gateway, &config_, 0, analytics.manager(), &metaData_);
      // 3000000 / 1048576 is about 2.86, which rounds up to the 3 expected in both languages.
      mediator.handleGatewayMessage("fwInstallError", data("3000000"));
      mediator.handleGatewayMessage("quit", "");
    }
    // The shortfall comes after the alert's message and before the log path, with the number the
    // same and the unit in the run's language.
    EXPECT_EQ(silent_failure::lineFor(120),
              locale == "en_US"
                  ? "Not enough space: There is not enough space on /srv/full. Free at least 3 MB more. Installer log: " + log
                  : "Espace insuffisant: Il n'y a pas assez d'espace sur /srv/full. Libérez au moins 3 Mo de plus. "
                    "Installer log: " + log);
  }
}

}  // namespace
