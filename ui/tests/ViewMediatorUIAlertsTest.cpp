// The page mediator's answers to the workflow's messages without a browser: golden tables of what
// the page, the workflow and analytics receive per screen message and per alert form, the saved
// alerts and the quit request, the location chooser with a scripted panel and file system.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ErrorAlertTables.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWPIMDBHelper.h"
#include "platform/FileSystemProbe.h"
#include "platform/FolderPanel.h"
#include "platform/Profile.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"

namespace {

using PageMessage = std::pair<std::string, std::string>;

// Text that does not parse comes back as a JSON string holding that text, so a comparison with an
// expected object fails and prints what was received instead of a null value. The text plain, for
// example, is not valid JSON and becomes the string value plain.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errors;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value(text);
  return v;
}

// The path is built from the source directory macro, so the table is found whatever folder the
// tests run in. A file that cannot be opened yields empty text, which ParseJson turns into an
// empty string value; runGolden then stops because that value is not an array.
Json::Value LoadGolden(const std::string& name) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/ui/tests/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return ParseJson(s.str());
}

// A panel that answers from a script: the folder chosen (or a cancel, or an answer it refused) and
// what it was asked.
class ScriptedPanel : public kivo::platform::FolderPanel {
 public:
  // The call is recorded before the outcome is chosen, so a cancelled or refused call also leaves
  // its start folder and title for the test to check. The refused flag wins over a scripted
  // answer, and the caller's string is written only when the result is Chosen.
  kivo::platform::FolderChoice chooseFolder(const std::string& start, const std::string& title,
                                            kivo::platform::DisplayWindow, std::string* chosen) override {
    starts.push_back(start);
    titles.push_back(title);
    if (refused) return kivo::platform::FolderChoice::Refused;
    if (answer.empty()) return kivo::platform::FolderChoice::Cancelled;
    *chosen = answer;
    return kivo::platform::FolderChoice::Chosen;
  }
  std::string answer;  // empty: cancel
  // Stays set until the test clears it and takes effect even when answer holds a folder.
  bool refused = false;
  std::vector<std::string> starts, titles;
};

// Fixture with two products, one configuration and one recording gateway, all shared by every
// mediator a test creates. Tests that loop over cases therefore build a new mediator per case but
// must reset by hand whatever an earlier case left in the products, such as errorState or
// currentProduct.
class ViewMediatorUIAlertsTest : public ::testing::Test {
 protected:
  // The metadata keeps the address of config_, which is why config_ is declared before it below.
  // Kivo Sketch is position 1 and the current product; Kivo Paint is position 2 and starts
  // unselected, so suite tests set its isSelected to true before they look for it among the
  // product details.
  ViewMediatorUIAlertsTest() : metaData_(&config_) {
    product_ = metaData_.addProduct();
    product_->sapCode = "KSKT";
    product_->productName = "Kivo Sketch";
    product_->codexVersion = "3.1.0";
    product_->platform = "osx10-64";
    product_->installSize = "1200";
    product_->position = 1;
    product_->moreInfoUrl = "https://help.test/third";
    product_->icons = {{"Size20x19", "/icons/s.png"}, {"Size44x42", "/icons/s2.png"}};
    ESDProductInfo* other = metaData_.addProduct();
    other->sapCode = "KPNT";
    other->productName = "Kivo Paint";
    other->codexVersion = "2.0.0";
    other->platform = "osx10-64";
    other->installSize = "800";
    other->position = 2;
    other->isSelected = "false";
    metaData_.currentProduct = product_;
    metaData_.supportedLanguages = {"en_US", "fr_FR"};
    config_.setProductInstallLanguage("fr_FR");
    config_.setProductInstallLocation("/Applications/Kivo");
  }

  // A mediator whose page has loaded; everything the page receives is recorded.
  std::unique_ptr<ViewMediatorUI> make(int32_t mode, wftest::RecordingAnalytics& analytics) {
    // The observer is installed before onUILoaded, so messages sent during loading are recorded
    // too and then thrown away with the gateway's. A test can thus count from zero: page_[0] is
    // the first message after loading. Clearing here also separates the cases of a loop, because
    // page_ and gateway_ outlive each mediator.
    auto m = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, mode, analytics.manager(), &metaData_);
    m->setViewMessageObserver([this](const std::string& name, const std::string& data) {
      page_.emplace_back(name, data);
    });
    m->onUILoaded();
    gateway_.clear();
    page_.clear();
    return m;
  }
  // Names in the order they were posted, without their data, so one comparison checks content,
  // order and the absence of further messages. The list runs from the last gateway_.clear(), not
  // from the last page_.clear().
  std::vector<std::string> workflowNames() {
    std::vector<std::string> out;
    for (const auto& p : gateway_.posted()) out.push_back(p.name);
    return out;
  }

  // Each entry of the table gives a mode, one gateway message with its data, and the three
  // expected results: page messages as pairs of name and data, names posted to the workflow, and
  // analytics lines. The message goes to a freshly loaded mediator, so entries do not depend on
  // their order.
  void runGolden(const std::string& file) {
    const Json::Value cases = LoadGolden(file);
    // An empty or unreadable table would otherwise run no case at all and pass.
    ASSERT_TRUE(cases.isArray() && cases.size() > 0) << file;
    for (const Json::Value& c : cases) {
      SCOPED_TRACE(c["case"].asString());
      // The product belongs to the fixture, so a version or error block changed by one entry would
      // still be there for the next. The mediator and the analytics recorder need no reset because
      // they are created anew in each round.
      product_->codexVersion = "3.1.0";
      product_->errorState = ViewErrorState{};
      wftest::RecordingAnalytics analytics;
      auto m = make(c["mode"].asInt(), analytics);
      m->handleGatewayMessage(c["message"].asString(), c["data"].asString());
      // This has to be an ASSERT: the loop below indexes page_ by the expected count and would
      // read past its end if fewer messages had arrived.
      ASSERT_EQ(page_.size(), c["page"].size());
      for (Json::ArrayIndex i = 0; i < c["page"].size(); ++i) {
        EXPECT_EQ(page_[i].first, c["page"][i][0].asString());
        const Json::Value& expected = c["page"][i][1];
        // An expected empty string is compared with the raw data, not with parsed data. Data made
        // of two quote characters would parse to an empty string as well and would pass for no
        // data.
        if (expected.isString() && expected.asString().empty()) {
          EXPECT_EQ(page_[i].second, "");
        } else {
          // Both sides are compared as parsed values, so key order and white space do not matter.
          // The raw text is printed on failure because the parsed form no longer shows how it was
          // written.
          EXPECT_EQ(ParseJson(page_[i].second), expected) << page_[i].second;
        }
      }
      std::vector<std::string> workflow, events;
      for (const auto& w : c["workflow"]) workflow.push_back(w.asString());
      for (const auto& a : c["analytics"]) events.push_back(a.asString());
      EXPECT_EQ(workflowNames(), workflow);
      EXPECT_EQ(analytics.lines(), events);
    }
  }

  // Members are constructed in this order and destroyed in reverse, so the sandbox is there before
  // the configuration and the metadata and goes after them. Mediators are locals of the tests and
  // are gone before any of these members, whose addresses they hold.
  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  ESDProductInfo* product_ = nullptr;
  uitest::RecordingGateway gateway_;
  std::vector<PageMessage> page_;
};

TEST_F(ViewMediatorUIAlertsTest, AlertFormsMatchTheGoldenTable) { runGolden("alerts.json"); }

TEST_F(ViewMediatorUIAlertsTest, ScreenMessagesMatchTheGoldenTable) { runGolden("screens.json"); }

// The same kind of failure is named after the run's mode: 102 in mode 0 is an installation error,
// 176 in mode 2 an update error and 145 in mode 1 an uninstall error, while 133 in mode 3 and 160
// in mode 6 have an empty category. The rows with 111 and 190 lie right next to 110 and 189 and
// check that those fall to GenericError.
TEST(ErrorAlertTables, CategoriesByCodeAndModeAndCodeLists) {
  using kivo::ui::ErrorCategory;
  struct Case {
    int code;
    int32_t mode;
    std::string category;
  } cases[] = {
      {102, 0, "InstallationError"}, {110, 4, "InstallationError"}, {189, 5, "InstallationError"},
      {176, 2, "UpdateError"},       {145, 1, "UninstallError"},    {133, 3, ""},
      {160, 6, ""},                  {113, 0, "DownloadError"},     {126, 1, "DownloadError"},
      {114, 2, "ExtractionError"},   {127, 0, "ExtractionError"},   {111, 0, "GenericError"},
      {0, 0, "GenericError"},        {190, 0, "GenericError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " mode " + std::to_string(c.mode));
    EXPECT_EQ(ErrorCategory(c.code, c.mode), c.category);
  }
  // Text without digits becomes 0, which the table above places under GenericError. A number too
  // large for an int stops at the largest 32-bit value instead of wrapping round to some other
  // code.
  EXPECT_EQ(kivo::ui::ErrorCodeNumber("abc"), 0);
  EXPECT_EQ(kivo::ui::ErrorCodeNumber("99999999999999999999"), 2147483647) << "no overflow";
  // A list mixes single codes and ranges. 47 is not written out but lies within 45-49; 44 falls
  // into the gap between 42 and 45 and must not match.
  EXPECT_TRUE(kivo::ui::CodeInList("41, 42, 45-49", 47));
  EXPECT_FALSE(kivo::ui::CodeInList("41, 42, 45-49", 44));
  // A number far above the codes used here still gets a row, so callers have a text to show.
  // Resolving it with 1 gives the uninstallation wording, in line with mode 1 being the uninstall
  // category above.
  EXPECT_EQ(kivo::ui::FindProductRow(99999).errorType.resolve(1), "ProductUninstallationInitializeFailed");
}

TEST_F(ViewMediatorUIAlertsTest, MessagesBeforeTheUIOrAfterQuitAreDroppedAndNeverReplayed) {
  wftest::RecordingAnalytics analytics;
  // Built by hand because make() would load the page at once, and the first half of this test
  // needs the time before onUILoaded.
  auto m = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics.manager(), &metaData_);
  m->setViewMessageObserver([this](const std::string& n, const std::string& d) { page_.emplace_back(n, d); });
  m->handleGatewayMessage("showMainScreen", "");
  EXPECT_TRUE(page_.empty());
  EXPECT_TRUE(sink_.has(40, "ViewMediatorUI",
                        "Failed to handle message from message gateway. UI not loaded. Message: 'showMainScreen' "
                        "MessageData: ''"));
  m->onUILoaded();
  EXPECT_TRUE(page_.empty()) << "not replayed once the page is there";
  // After quit the page may have been told something, so page_ is cleared before the next message;
  // whatever is found afterwards could only come from the late error. The error is one that puts
  // an alert on the page in other tests, so an empty page_ shows it was dropped.
  m->handleGatewayMessage("quit", "");
  page_.clear();
  m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>113</errorCode></errorData></messageData>");
  EXPECT_TRUE(page_.empty());
  EXPECT_TRUE(m->isQuitReceived());
  // The complete list is compared: the message before loading and the error after quitting left no
  // line, and quit itself accounts for the single one.
  EXPECT_EQ(analytics.lines(), std::vector<std::string>{"shutdown"}) << "no error event after quit";
}

TEST_F(ViewMediatorUIAlertsTest, ProxyPasswordIsMaskedInTheLog) {
  wftest::RecordingAnalytics analytics;
  auto m = make(0, analytics);
  m->handleGatewayMessage("setProxyCredentials",
                          "<messageData><proxyUserName>kim</proxyUserName><proxyPassword>pa55-Word</proxyPassword>"
                          "</messageData>");
  // The whole log is searched, not just the line checked next, so a second log line that repeats
  // the message data with the password would fail the test as well.
  EXPECT_EQ(sink_.all().find("pa55-Word"), std::string::npos) << sink_.all();
  // Everything around the password stays as received, including the user name and the closing
  // tags. Only the value between the password tags is replaced, by a fixed four stars that do not
  // give away its nine characters.
  EXPECT_TRUE(sink_.has(20, "ViewMediatorUI",
                        "Handle message from message gateway. Message: 'setProxyCredentials' MessageData: "
                        "'<messageData><proxyUserName>kim</proxyUserName><proxyPassword>****</proxyPassword>"
                        "</messageData>'"));
}

TEST_F(ViewMediatorUIAlertsTest, WithoutACurrentProductFieldsAreEmptyAndNothingCrashes) {
  wftest::RecordingAnalytics analytics;
  // Cleared before make(), so loading the page also has to cope with having no current product.
  metaData_.currentProduct = nullptr;
  auto m = make(2, analytics);
  m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>105</errorCode></errorData></messageData>");
  m->handleGatewayMessage("thirdPartyInstallError", "");
  m->handleGatewayMessage("showUpdateAvailableScreen", "<DriverInfo><ProductInfo><CodexVersion>9</CodexVersion></ProductInfo></DriverInfo>");
  m->handleGatewayMessage("showInstallOptionScreen", "");
  // A lower bound, since one gateway message may send more than one page message. It has to be an
  // ASSERT because the checks below index the first three entries.
  ASSERT_GE(page_.size(), 4u);
  EXPECT_EQ(ParseJson(page_[0].second)["errorParam"], "");
  EXPECT_EQ(ParseJson(page_[1].second)["moreInfoLink"], "");
  EXPECT_EQ(ParseJson(page_[2].second)["updatedCodexVersion"], "");
  // Kivo Sketch is still in the product list although it is not current. An error without a
  // current product must not be written to some product picked from that list.
  EXPECT_EQ(product_->errorState.active, false) << "no product block was written";
}

TEST_F(ViewMediatorUIAlertsTest, SuiteFinishScreenCarriesTheSkippedProductsErrorBlock) {
  wftest::RecordingAnalytics analytics;
  auto m = make(4, analytics);
  // In mode 4 a failure that cannot be retried is not left to the user: the mediator posts
  // skipClicked itself, without any click from the page. The error block written to the product at
  // this moment is what the finish screen reads later.
  m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>145</errorCode></errorData></messageData>");
  EXPECT_EQ(workflowNames(), std::vector<std::string>{"skipClicked"});
  // Relies on the order of addProduct in the fixture's constructor, where Kivo Paint comes second.
  // It must be selected here because it starts out unselected and its entry is expected under key
  // 2 below.
  ESDProductInfo* second = *(metaData_.getProductsBegin() + 1);
  second->isSelected = "true";
  metaData_.currentProduct = second;  // the workflow moved on
  page_.clear();
  m->handleGatewayMessage("showSuiteInstallFinishScreen", "");
  ASSERT_EQ(page_.size(), 1u);
  // Product details are keyed by 1, 2 and so on as text, and the flags in them are the strings
  // true and false rather than JSON booleans, so they are compared as strings.
  const Json::Value details = ParseJson(page_[0].second)["productDetails"];
  EXPECT_EQ(details["1"]["isError"], "true");
  EXPECT_EQ(details["1"]["errorType"], "ProductInstallationFileAlreadyExist");
  EXPECT_EQ(details["1"]["errorCode"], "145");
  EXPECT_EQ(details["1"]["showRetry"], "false");
  EXPECT_EQ(details["1"]["isRetryable"], "false");
  EXPECT_FALSE(details["1"].isMember("errorTitle"));
  EXPECT_FALSE(details["2"].isMember("isError")) << "a product without an error has no error keys";
  EXPECT_EQ(details["2"]["productName"], "Kivo Paint");
}

// What a quit request does depends on what is on screen: an alert that can be retried leads to a
// question first, an alert without a way on cancels at once, and the sign-in view gives way to the
// page before the question appears. Each block uses its own mediator and recorder.
TEST_F(ViewMediatorUIAlertsTest, QuitRequestConfirmsCancelsOrReturnsToSignIn) {
  const std::string nonRetryable = "<messageData><errorData><errorCode>145</errorCode></errorData></messageData>";
  const std::string retryable =
      "<messageData><errorData><errorCode>113</errorCode><isResumable>true</isResumable></errorData></messageData>";
  {
    SCOPED_TRACE("retry alert on screen: confirmation, then the same alert again without a second event");
    wftest::RecordingAnalytics analytics;
    auto m = make(0, analytics);
    // This value returns in the analytics line expected when the user finally confirms: the last
    // reported progress, 37, is the last field of progress 12 37.
    m->handleGatewayMessage("updateProgress", "<messageData><progress>37</progress></messageData>");
    m->handleGatewayMessage("fwInstallError", retryable);
    // A copy, not a reference, because page_ grows with the confirmation and may move its entries.
    // The copy is later compared by name and data with what appears after No.
    const PageMessage alert = page_.back();
    m->handleViewMessage("quitClicked", "");
    EXPECT_EQ(page_.back().first, "showQuitConfirmation");
    EXPECT_FALSE(m->isCloseEnabled());
    m->handleViewMessage("quitConfirmationNoClicked", "");
    EXPECT_EQ(page_.back(), alert);
    // Showing the alert again is not a new failure, so the count of error lines stays at one. The
    // reported flag is off again too, and the confirmed quit further down does send its progress
    // line, unlike the quit in the next block.
    EXPECT_EQ(analytics.linesStartingWith({"error"}).size(), 1u);
    EXPECT_FALSE(m->isErrorReported());
    m->handleViewMessage("quitClicked", "");
    m->handleViewMessage("quitConfirmationYesClicked", "");
    EXPECT_EQ(analytics.linesStartingWith({"progress"}), std::vector<std::string>{"progress 12 37"});
    // Covers the entire exchange since loading: the first quit click and the No that followed
    // posted nothing, and the workflow hears of the cancel once, after Yes.
    EXPECT_EQ(workflowNames(), std::vector<std::string>{"cancelClicked"});
  }
  {
    SCOPED_TRACE("alert without retry or continue: cancel at once, no cancel event after the error event");
    wftest::RecordingAnalytics analytics;
    auto m = make(0, analytics);
    m->handleGatewayMessage("fwInstallError", nonRetryable);
    page_.clear();
    // With neither Retry nor Continue there is nothing to return to, so no question is asked and
    // cancelClicked goes out directly. The error line already closes the run for analytics, hence
    // no progress line.
    m->handleViewMessage("quitClicked", "");
    EXPECT_TRUE(page_.empty()) << "no confirmation";
    EXPECT_EQ(workflowNames(), std::vector<std::string>{"cancelClicked"});
    EXPECT_TRUE(analytics.linesStartingWith({"progress"}).empty());
  }
  {
    SCOPED_TRACE("in-page sign-in view: back to the page with the confirmation; declining returns to sign-in");
    wftest::RecordingAnalytics analytics;
    auto m = make(0, analytics);
    m->showTyxView();
    m->handleQuitRequest();
    // The question is shown by the page, which cannot be seen while the sign-in view, number 1, is
    // in front. The mediator therefore switches to view 0, and must remember where it came from so
    // that No can switch back to 1.
    EXPECT_EQ(m->getVisibleView(), 0);
    EXPECT_EQ(page_.back().first, "showQuitConfirmation");
    m->handleViewMessage("quitConfirmationNoClicked", "");
    EXPECT_EQ(m->getVisibleView(), 1);
    EXPECT_TRUE(workflowNames().empty());
  }
}

// An error is kept in up to three places: the mediator's state for ordinary alerts, its separate
// state for path alerts, and the error block of the product. Retry must clear the first and the
// last, or the finish screen would list a failure that was retried; the retry with a location
// clears the path state.
TEST_F(ViewMediatorUIAlertsTest, RetryAndLocationRetryClearTheSavedAlerts) {
  wftest::RecordingAnalytics analytics;
  auto m = make(0, analytics);
  m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>113</errorCode></errorData></messageData>");
  EXPECT_TRUE(m->getViewErrorState().active);
  EXPECT_TRUE(product_->errorState.active);
  m->handleViewMessage("retryClicked", "");
  EXPECT_FALSE(m->getViewErrorState().active);
  EXPECT_FALSE(product_->errorState.active);
  m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>179</errorCode></errorData></messageData>");
  EXPECT_TRUE(m->getViewPathErrorState().active);
  m->handleViewMessage("locationRetryClicked", R"({"installLocation":"/Other"})");
  EXPECT_FALSE(m->getViewPathErrorState().active);
  page_.clear();
  // Closing a warning normally brings back the alert beneath it. Both saved alerts are cleared by
  // now, so the close must stay without effect rather than send an empty alert.
  m->handleViewMessage("warningCloseClicked", "");
  EXPECT_TRUE(page_.empty()) << "nothing saved, nothing shown again";
}

// A package download error offers Retry only where trying the same address and folder again can
// help: an address that is not valid (125) or a folder the user may not write to (121) gets only the
// button that closes the installer.
TEST_F(ViewMediatorUIAlertsTest, PackageDownloadErrorsOfferRetryOnlyWhereARetryCanHelp) {
  struct Case {
    const char* code;
    const char* errorType;
    bool retry;
  };
  const Case cases[] = {
      {"113", "PackageDownloadGenericHTTPError", true},
      {"116", "PackageDownloadInvalidFile", true},
      {"119", "PackageDownloadServerNotResponsingError", true},
      {"120", "PackageDownloadDiskSpaceError", true},
      {"121", "PackageDownloadWritePermissionError", false},
      {"125", "PackageDownloadInvalidURLError", false},
      {"131", "PackageDownloadGenericHTTPError", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    wftest::RecordingAnalytics analytics;
    auto m = make(6, analytics);
    // Every case claims to be resumable, so the flag cannot explain the difference: 121 and 125
    // lose Retry because of their code alone.
    m->handleGatewayMessage("downloadPackageError", std::string("<messageData><errorData><errorCode>") + c.code +
                                                        "</errorCode><isResumable>true</isResumable></errorData>"
                                                        "</messageData>");
    ASSERT_EQ(page_.size(), 1u);
    EXPECT_EQ(page_[0].first, "showErrorAlert");
    const Json::Value alert = ParseJson(page_[0].second);
    EXPECT_EQ(alert["errorType"].asString(), c.errorType);
    EXPECT_EQ(alert["showRetry"].asString(), c.retry ? "true" : "false");
    EXPECT_EQ(alert["showContinue"].asString(), "false");
    EXPECT_FALSE(alert.isMember("showSkipButton"));
    EXPECT_EQ(m->getViewErrorState().retryable, c.retry) << "the alert shown again keeps its buttons";
    EXPECT_TRUE(workflowNames().empty());
  }
}

// The options screen of a product already installed for its base version: the folder it is installed
// in is selected and locked, whether the offered version itself or another version of the same base
// version is the one installed. A version of another base version locks nothing.
TEST_F(ViewMediatorUIAlertsTest, InstallOptionsLockTheFolderOfTheVersionInstalledForTheBaseVersion) {
  struct Case {
    const char* name;
    const char* installed;  // version, base version and folder recorded as installed
    const char* base;
    const char* folder;  // below the sandbox, made for the case
    bool locked;
  };
  const Case cases[] = {
      {"the offered version", "3.1.0", "3.0", "Kivo Sketch 3.1", true},
      {"another version of the base version", "3.0.5", "3.0", "Kivo Sketch", true},
      {"a version of another base version", "2.4.0", "2.0", "Kivo Sketch 2", false},
  };
  // The lookup depends on this base version. The helper on the next line creates the database and
  // is destroyed at the end of its own block, so it has let go of the file before the test opens
  // it.
  product_->baseVersion = "3.0";
  { FWPIMDBHelper create(kDBOpenModeReadWrite, false); }
  std::string folder;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(3, folder));
  sqlite3* db = nullptr;
  // Opened without the create flag, so this fails if the helper has not made the file, instead of
  // quietly starting an empty database without the tables.
  ASSERT_EQ(sqlite3_open_v2((folder + "/Zubro/caps/fwpim.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = c.installed;
    const std::string installDir = sandbox_.base() + "/" + c.folder;
    // The folder has to exist on disk, and mkdir fails for one that is already there, so each case
    // needs a folder name of its own.
    ASSERT_EQ(::mkdir(installDir.c_str(), 0755), 0);
    // All rows are replaced for each case. The last row links a base version to the installed
    // version: in the second case 3.0 leads to 3.0.5, whose InstallDir row names the folder. In
    // the third case that link is stored under 2.0, so nothing is recorded for the product's own
    // 3.0 and the folder stays free.
    const std::string sql = "DELETE FROM product_installation_info; DELETE FROM product_installation_meta_info;"
                            "INSERT INTO product_installation_info VALUES ('KSKT', '" + v + "', '64Bit', 1);"
                            "INSERT INTO product_installation_meta_info VALUES "
                            "('KSKT', '" + v + "', '64Bit', 'BaseVersion', '" + c.base + "'),"
                            "('KSKT', '" + v + "', '64Bit', 'InstallDir', '" + installDir + "'),"
                            "('KSKT', '" + c.base + "', '64Bit', 'LatestInstalledVersion', '" + v + "');";
    // One call runs the whole string. Without an explicit transaction each statement is committed
    // by itself, so the rows are visible to other connections and no lock is held while the
    // mediator runs.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    wftest::RecordingAnalytics analytics;
    auto m = make(0, analytics);
    m->handleGatewayMessage("showInstallOptionScreen", "");
    // A locked folder adds a message in front: the page is first told the selected path and then
    // shown the options screen. The order matters to the checks below, which take the path from
    // the first entry and the options from the last.
    ASSERT_EQ(page_.size(), c.locked ? 2u : 1u);
    if (c.locked) {
      EXPECT_EQ(page_[0].first, "pathSelectedInFileBrowser");
      EXPECT_EQ(ParseJson(page_[0].second)["selectedPath"].asString(), installDir);
    }
    EXPECT_EQ(page_.back().first, "showInstallOptionScreen");
    const Json::Value options = ParseJson(page_.back().second);
    // When nothing is locked the key is absent altogether; it is not sent with the value false.
    EXPECT_EQ(options.isMember("locationDropdownDisabled"), c.locked);
    if (c.locked) {
      EXPECT_EQ(options["locationDropdownDisabled"].asString(), "true");
    }
  }
  sqlite3_close(db);
}

// ---- Install-location chooser ----

class LocationChooserTest : public ViewMediatorUIAlertsTest {
 protected:
  // The mediator receives the addresses of the fixture's own objects. A test may therefore change
  // panel_.answer, or assign a fresh probe to probe_, after the mediator exists, and the next
  // choice sees the change.
  std::unique_ptr<ViewMediatorUI> chooser(int32_t mode, wftest::RecordingAnalytics& analytics) {
    auto m = make(mode, analytics);
    m->setFolderPanel(&panel_);
    m->setFileSystemProbe(&probe_);
    return m;
  }
  ScriptedPanel panel_;
  kivo::platform::ScriptedFileSystemProbe probe_;
};

TEST_F(LocationChooserTest, RulesInOrderGiveTheirWarning) {
  using Facts = kivo::platform::ScriptedFileSystemProbe::Facts;
  const std::string home = sandbox_.home();
  // Starts from default facts and applies one change, so each row of the table shows just what
  // makes it special. The defaults describe a suitable folder, as the row below the root confirms;
  // the root itself fails with the same defaults because of its path.
  auto facts = [](auto change) {
    Facts f;
    change(f);
    return f;
  };
  // Rows come in pairs that differ in one respect. A removable or read-only place outside the home
  // folder gets the flash warning; inside it, a removable one is accepted and a read-only one
  // counts as locked. A folder equal to its mount point is the top of a volume and refused. When
  // the volume cannot be queried, its type is ignored, so even nfs passes.
  struct Case {
    std::string name, folder;
    Facts facts;
    std::string warning;  // empty: suitable
  } cases[] = {
      {"root of its volume", "/", facts([](Facts&) {}), "InstallLocationRootPathErr"},
      {"below the root", "/opt/kivo", facts([](Facts&) {}), ""},
      {"top of another volume", "/mnt/data", facts([](Facts& f) { f.mountPoint = "/mnt/data"; }),
       "InstallLocationRootPathErr"},
      {"not a folder", "/opt/file", facts([](Facts& f) { f.directory = false; }), "InstallLocationGenericErr"},
      {"a bundle", "/opt/Kivo.app", facts([](Facts& f) { f.package = true; }), "InstallLocationGenericErr"},
      {"network share", "/net/share", facts([](Facts& f) { f.type = "cifs"; }), "InstallLocationNetworkPathErr"},
      {"sshfs", "/net/ssh", facts([](Facts& f) { f.type = "fuse.sshfs"; }), "InstallLocationNetworkPathErr"},
      {"overlay is local", "/ovl", facts([](Facts& f) { f.type = "overlay"; f.mountPoint = "/"; }), ""},
      {"statfs fails: network check skipped", "/odd",
       facts([](Facts& f) { f.statable = false; f.type = "nfs"; }), ""},
      {"removable outside home", "/media/stick", facts([](Facts& f) { f.removable = true; }),
       "InstallLocationFlashPathErr"},
      {"removable inside home", home + "/stick", facts([](Facts& f) { f.removable = true; }), ""},
      {"read-only outside home", "/ro", facts([](Facts& f) { f.writable = false; f.readOnly = true; }),
       "InstallLocationFlashPathErr"},
      {"read-only inside home", home + "/ro", facts([](Facts& f) { f.writable = false; f.readOnly = true; }),
       "InstallLocationLockedPathErr"},
      {"immutable", "/locked", facts([](Facts& f) { f.immutable = true; }), "InstallLocationLockedPathErr"},
      {"attributes unreadable", "/attr", facts([](Facts& f) { f.attributesReadable = false; }),
       "InstallLocationGenericErr"},
      {"read-only flag unreadable", "/rof", facts([](Facts& f) { f.readOnlyReadable = false; }),
       "InstallLocationGenericErr"},
      {"case unknown", "/case", facts([](Facts& f) { f.caseKnown = false; }), "InstallLocationGenericErr"},
      {"case-sensitive allowed by default", "/cs", facts([](Facts&) {}), ""},
      {"no mount point found", "/nomount", facts([](Facts& f) { f.mountPoint = ""; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so facts from the previous row do not linger. The root and the default
    // folder are entered before the row's own folder, which lets the row with the root path
    // overwrite the entry made here.
    probe_ = kivo::platform::ScriptedFileSystemProbe();
    probe_.set("/", Facts{});
    probe_.set("/default", Facts{});
    probe_.set(c.folder, c.facts);
    panel_.answer = c.folder;
    wftest::RecordingAnalytics analytics;
    auto m = chooser(0, analytics);
    m->handleViewMessage("loadFileBrowser", R"({"defaultPath":"/default"})");
    ASSERT_FALSE(page_.empty());
    // The path message comes last in both outcomes and tells the page which folder holds: the
    // chosen one if it is suitable, otherwise the default the page sent in. A refused folder puts
    // the warning in front of it, which makes two messages.
    EXPECT_EQ(page_.back().first, "pathSelectedInFileBrowser");
    if (c.warning.empty()) {
      ASSERT_EQ(page_.size(), 1u);
      EXPECT_EQ(ParseJson(page_.back().second)["selectedPath"], c.folder);
    } else {
      ASSERT_EQ(page_.size(), 2u);
      EXPECT_EQ(page_[0].first, "showWarningAlert");
      EXPECT_EQ(ParseJson(page_[0].second)["errorType"], c.warning);
      EXPECT_EQ(ParseJson(page_[0].second)["errorTitle"], "ProductInstallationTitleInvalidPath");
      EXPECT_EQ(ParseJson(page_.back().second)["selectedPath"], "/default") << "the unsuitable folder never reaches the page";
    }
  }
  // Only with the profile's switch are case-sensitive volumes refused.
  kivo::platform::PlatformProfile profile = kivo::platform::GetPlatformProfile();
  // The table above accepted the same folder /cs under the normal profile, so the switch is what
  // brings the warning here.
  profile.requireCaseInsensitive = true;
  kivo::platform::SetPlatformProfile(profile);
  probe_ = kivo::platform::ScriptedFileSystemProbe();
  panel_.answer = "/cs";
  wftest::RecordingAnalytics analytics;
  auto m = chooser(0, analytics);
  m->handleViewMessage("loadFileBrowser", R"({"defaultPath":"/"})");
  // The profile applies to the whole process. It is restored before the first ASSERT, because a
  // failing ASSERT leaves the test at once and would pass the changed profile on to later tests.
  kivo::platform::ResetPlatformProfileFromEnvironment();
  ASSERT_EQ(page_.size(), 2u);
  EXPECT_EQ(ParseJson(page_[0].second)["errorType"], "InstallLocationCaseSensitivePathErr");
}

TEST_F(LocationChooserTest, CancelKeepsTheDefaultAndAMissingDefaultStartsInApplications) {
  wftest::RecordingAnalytics analytics;
  kivo::platform::ScriptedFileSystemProbe::Facts missing;
  missing.exists = false;
  probe_.set("/gone", missing);
  auto m = chooser(0, analytics);
  // The panel has no answer set, so it reports a cancel. The missing folder affects only where the
  // panel opens, in Applications below the sandbox root; the page gets back the path it sent,
  // /gone, unchanged.
  m->handleViewMessage("loadFileBrowser", R"({"defaultPath":"/gone"})");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0].first, "pathSelectedInFileBrowser");
  EXPECT_EQ(ParseJson(page_[0].second)["selectedPath"], "/gone");
  ASSERT_EQ(panel_.starts.size(), 1u);
  EXPECT_EQ(panel_.starts[0], sandbox_.root() + "/Applications");
}

TEST_F(LocationChooserTest, LocationChangeFromAPathAlertShowsItAgainWithTheNewFolder) {
  wftest::RecordingAnalytics analytics;
  auto m = chooser(0, analytics);
  m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>179</errorCode></errorData></messageData>");
  EXPECT_EQ(analytics.lines().size(), 1u);
  page_.clear();
  panel_.answer = "/opt/new place";
  // A suitable new folder does not send a path message here, as loadFileBrowser does. The saved
  // path alert is updated and sent again with the new folder, and this counts as a new report, so
  // the analytics lines go from one to two.
  m->handleViewMessage("locationChangeClicked", R"({"installLocation":"/Applications/Kivo"})");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0].first, "showErrorAlertForPath");
  EXPECT_EQ(ParseJson(page_[0].second)["installLocation"], "/opt/new place");
  EXPECT_EQ(analytics.lines().size(), 2u) << "reported again";
  // An unsuitable folder: only the warning; the saved alert keeps its folder.
  page_.clear();
  panel_.answer = "/";
  m->handleViewMessage("locationChangeClicked", R"({"installLocation":"/opt/new place"})");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0].first, "showWarningAlert");
  // The refused folder must not reach the saved alert, since that alert is what the page shows
  // again once the warning is closed.
  EXPECT_EQ(m->getViewPathErrorState().installLocation, "/opt/new place");
  // A cancel shows the same alert again with the unchanged folder.
  page_.clear();
  // An empty answer is a cancel, which sends the path alert once more without a warning. The
  // folder in it is still the one accepted in the first step.
  panel_.answer.clear();
  m->handleViewMessage("locationChangeClicked", R"({"installLocation":"/opt/new place"})");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(ParseJson(page_[0].second)["installLocation"], "/opt/new place");
}

// An answer of the panel that names no folder (a relative path, a control character, a second
// line) is not taken: the folder stays, and the user is told, as for an unsuitable folder.
TEST_F(LocationChooserTest, APanelAnswerThatNamesNoFolderIsToldAndTheFolderStays) {
  probe_.set("/default", kivo::platform::ScriptedFileSystemProbe::Facts{});
  // The flag alone decides the outcome, so no answer is needed. The warning has the title used for
  // unsuitable folders but an errorType of its own, which tells this case apart from the results
  // of the folder rules.
  panel_.refused = true;
  wftest::RecordingAnalytics analytics;
  auto m = chooser(0, analytics);
  m->handleViewMessage("loadFileBrowser", R"({"defaultPath":"/default"})");
  ASSERT_EQ(page_.size(), 2u);
  EXPECT_EQ(page_[0].first, "showWarningAlert");
  EXPECT_EQ(ParseJson(page_[0].second)["errorTitle"], "ProductInstallationTitleInvalidPath");
  EXPECT_EQ(ParseJson(page_[0].second)["errorType"], "InstallLocationPanelAnswerErr");
  EXPECT_EQ(page_[1].first, "pathSelectedInFileBrowser");
  EXPECT_EQ(ParseJson(page_[1].second)["selectedPath"], "/default");
  // From a path alert: only the warning; the saved alert keeps its folder.
  m->handleGatewayMessage("fwInstallError",
                          "<messageData><errorData><errorCode>179</errorCode></errorData></messageData>");
  // Read from the mediator and not written out, because the alert takes its folder from the
  // configuration. The message below names yet another folder, /opt/elsewhere, and that must not
  // replace the saved one either when the panel's answer is refused.
  const std::string saved = m->getViewPathErrorState().installLocation;
  page_.clear();
  m->handleViewMessage("locationChangeClicked", R"({"installLocation":"/opt/elsewhere"})");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0].first, "showWarningAlert");
  EXPECT_EQ(ParseJson(page_[0].second)["errorType"], "InstallLocationPanelAnswerErr");
  EXPECT_EQ(m->getViewPathErrorState().installLocation, saved);
  EXPECT_TRUE(m->getViewPathErrorState().active);
}

// ---- Suite runs: a skipped product's alert ----

// Three products (A, B, C) of a suite run; A is the current one until the workflow moves on.
class SuiteSkipTest : public LocationChooserTest {
 protected:
  // Runs after the base constructor, so two products are already in the list. second_ and product_
  // are pointers to products, not positions in the list, and rely on addProduct leaving earlier
  // products where they are. The root is entered in the probe so that a panel answer of / leads to
  // the root warning.
  SuiteSkipTest() {
    second_ = *(metaData_.getProductsBegin() + 1);
    second_->isSelected = "true";
    ESDProductInfo* third = metaData_.addProduct();
    third->sapCode = "KMOV";
    third->productName = "Kivo Motion";
    third->codexVersion = "1.4.0";
    third->platform = "osx10-64";
    third->position = 3;
    metaData_.currentProduct = product_;
    probe_.set("/", kivo::platform::ScriptedFileSystemProbe::Facts{});
  }
  // Builds the workflow's error message; without a detail or link element, so parameter and link
  // come from the mediator's own rules.
  static std::string failure(const std::string& code, bool resumable) {
    return "<messageData><errorData><errorCode>" + code + "</errorCode><isResumable>" +
           (resumable ? "true" : "false") + "</isResumable></errorData></messageData>";
  }
  // The workflow moves on to B and reports its progress.
  void moveToSecond(ViewMediatorUI& m, const std::string& progress) {
    metaData_.currentProduct = second_;
    m.handleGatewayMessage("updateProgress", "<messageData><progress>" + progress + "</progress></messageData>");
  }
  // Clears page_ first, so earlier messages must be checked before this call. If the screen does
  // not arrive as exactly one message, a null value is returned; reading its keys gives empty
  // strings, so the caller's checks fail without a crash.
  Json::Value finishDetails(ViewMediatorUI& m) {
    page_.clear();
    m.handleGatewayMessage("showSuiteInstallFinishScreen", "");
    if (page_.size() != 1u) return Json::Value();
    return ParseJson(page_[0].second)["productDetails"];
  }
  ESDProductInfo* second_ = nullptr;
};

// A product skipped from a path alert is listed on the finish screen with that alert's message,
// parameter, link and code.
TEST_F(SuiteSkipTest, PathAlertSkippedListsItsMessageAndCodeOnTheFinishScreen) {
  // The two rows show where the parameter comes from. Code 133 arrives with the detail 12 GB, and
  // that text is used; code 140 arrives with an empty detail, and the product's name, Kivo Sketch,
  // takes its place. The link is passed on as received, empty or not.
  struct Case {
    std::string code, detail, link, errorType, errorParam;
  } cases[] = {
      {"140", "", "", "ProductInstallationaccessPermissionErrNew", "Kivo Sketch"},
      {"133", "12 GB", "https://help.test/space", "ProductInstallationdiskSpaceErr3", "12 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The previous case ended with B as the current product and with an error block in A. Both are
    // reset, or the next error would be recorded for B.
    metaData_.currentProduct = product_;
    product_->errorState = ViewErrorState{};
    wftest::RecordingAnalytics analytics;
    auto m = chooser(4, analytics);
    m->handleGatewayMessage("fwInstallError", "<messageData><errorData><errorCode>" + c.code +
                                                  "</errorCode><errorDetail>" + c.detail +
                                                  "</errorDetail><moreInfoLink>" + c.link +
                                                  "</moreInfoLink></errorData></messageData>");
    ASSERT_FALSE(page_.empty());
    EXPECT_EQ(page_.back().first, "showErrorAlertForPath");
    m->handleViewMessage("skipClicked", "");
    moveToSecond(*m, "30");
    const Json::Value details = finishDetails(*m);
    EXPECT_EQ(details["1"]["isError"].asString(), "true");
    EXPECT_EQ(details["1"]["errorType"].asString(), c.errorType);
    EXPECT_EQ(details["1"]["errorCode"].asString(), c.code);
    EXPECT_EQ(details["1"]["errorParam"].asString(), c.errorParam);
    EXPECT_EQ(details["1"]["moreInfoLink"].asString(), c.link);
    // The message carries no isResumable element, so a path alert counts as retryable by its kind:
    // another folder may solve the problem.
    EXPECT_EQ(details["1"]["isRetryable"].asString(), "true");
    EXPECT_EQ(details["1"]["showRetry"].asString(), "true") << "the path alert offered Retry";
    EXPECT_FALSE(details["2"].isMember("isError"));
  }
}

// Once A is skipped (by the user or without asking), its alert is gone: a quit request while B
// installs asks first, declining shows nothing of A again, and the finish screen still lists A's
// failure.
TEST_F(SuiteSkipTest, SkippedAlertIsNeverShownAgainAndQuitStillAsks) {
  // Three ways to skip A: the mediator does it alone for 192, and the user clicks Skip on an
  // ordinary alert for 113 and on a path alert for 140. All three must end in the same state, with
  // one skipClicked posted and neither alert saved.
  struct Case {
    std::string name, code;
    bool resumable, userSkips;
    std::string errorType, errorParam;
    bool retryable;
  } cases[] = {
      {"not retryable, skipped without asking", "192", false, false,
       "ProductInstallationHigherVersionAlreadyInstalled", "", false},
      {"resumable download error, Skip clicked", "113", true, true, "ProductInstallationgenericHTTPError", "", true},
      {"path alert, Skip clicked", "140", false, true, "ProductInstallationaccessPermissionErrNew", "Kivo Sketch",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metaData_.currentProduct = product_;
    product_->errorState = ViewErrorState{};
    wftest::RecordingAnalytics analytics;
    auto m = chooser(4, analytics);
    m->handleGatewayMessage("fwInstallError", failure(c.code, c.resumable));
    if (c.userSkips) {
      m->handleViewMessage("skipClicked", "");
      EXPECT_TRUE(m->isCloseEnabled()) << "the next product installs: the window may be closed again";
    }
    EXPECT_EQ(workflowNames(), std::vector<std::string>{"skipClicked"});
    EXPECT_FALSE(m->getViewErrorState().active);
    EXPECT_FALSE(m->getViewPathErrorState().active);
    moveToSecond(*m, "40");
    // The skip has been checked by now. Clearing the gateway makes any later entry a reaction to
    // the quit request, which must ask first although A's failure alone would have allowed a
    // cancel at once.
    gateway_.clear();
    page_.clear();
    m->handleViewMessage("quitClicked", "");
    EXPECT_TRUE(workflowNames().empty()) << "no cancel without asking";
    EXPECT_EQ(page_.size(), 1u);
    // The size check above is an EXPECT and does not stop the test, so an empty page_ is handled
    // here before its first entry is read. The message two checks further down may use front()
    // freely, since it is evaluated only when page_ is not empty.
    EXPECT_EQ(page_.empty() ? "" : page_[0].first, "showQuitConfirmation");
    page_.clear();
    m->handleViewMessage("quitConfirmationNoClicked", "");
    EXPECT_TRUE(page_.empty()) << "A's alert is not shown over B's progress: " << page_.front().first;
    EXPECT_TRUE(workflowNames().empty());
    EXPECT_TRUE(m->isCloseEnabled());
    // The failure survives in A's product block although the mediator's saved alerts are gone.
    // These are two separate records, and clearing the alert on a skip must not clear the block.
    const Json::Value details = finishDetails(*m);
    EXPECT_EQ(details["1"]["isError"].asString(), "true");
    EXPECT_EQ(details["1"]["errorType"].asString(), c.errorType);
    EXPECT_EQ(details["1"]["errorCode"].asString(), c.code);
    EXPECT_EQ(details["1"]["errorParam"].asString(), c.errorParam);
    EXPECT_EQ(details["1"]["isRetryable"].asString(), c.retryable ? "true" : "false");
    EXPECT_FALSE(details["2"].isMember("isError"));
  }
}

// Cancel then No while A's alert is on screen shows the same alert again and changes nothing else:
// skipping it afterwards lists A as failed, with its message and code, on the finish screen.
TEST_F(SuiteSkipTest, AlertShownAgainAfterCancelThenNoKeepsTheProductsErrorBlock) {
  struct Case {
    std::string name, code;
    bool resumable;
    std::string alert, errorType, errorParam;
  } cases[] = {
      {"error alert", "113", true, "showErrorAlert", "ProductInstallationgenericHTTPError", ""},
      {"path alert", "140", false, "showErrorAlertForPath", "ProductInstallationaccessPermissionErrNew",
       "Kivo Sketch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metaData_.currentProduct = product_;
    product_->errorState = ViewErrorState{};
    wftest::RecordingAnalytics analytics;
    auto m = chooser(4, analytics);
    m->handleGatewayMessage("fwInstallError", failure(c.code, c.resumable));
    ASSERT_FALSE(page_.empty());
    const PageMessage alert = page_.back();
    EXPECT_EQ(alert.first, c.alert);
    m->handleViewMessage("quitClicked", "");
    page_.clear();
    m->handleViewMessage("quitConfirmationNoClicked", "");
    // The complete list is compared: after No the page receives one message, equal in name and
    // data to the original alert.
    EXPECT_EQ(page_, std::vector<PageMessage>{alert});
    EXPECT_TRUE(product_->errorState.active) << "showing the alert again keeps the product's failure";
    m->handleViewMessage("skipClicked", "");
    // The quit click and the No posted nothing to the workflow. The skip must still work on the
    // alert shown for the second time, as it did on the first.
    EXPECT_EQ(workflowNames(), std::vector<std::string>{"skipClicked"});
    moveToSecond(*m, "60");
    const Json::Value details = finishDetails(*m);
    EXPECT_EQ(details["1"]["isError"].asString(), "true");
    EXPECT_EQ(details["1"]["errorType"].asString(), c.errorType);
    EXPECT_EQ(details["1"]["errorCode"].asString(), c.code);
    EXPECT_EQ(details["1"]["errorParam"].asString(), c.errorParam);
    EXPECT_EQ(details["1"]["isRetryable"].asString(), "true");
    EXPECT_FALSE(details["2"].isMember("isError"));
  }
}

// A skipped without asking, then B's path alert: closing the warning about an unsuitable folder
// shows B's alert again and nothing else; the workflow gets no second skip.
TEST_F(SuiteSkipTest, WarningClosedOverALaterPathAlertNeverSkipsThatProduct) {
  wftest::RecordingAnalytics analytics;
  auto m = chooser(4, analytics);
  // The mediator skips A by itself. The danger is a leftover of this skip: closing a warning later
  // goes back to the saved alert, and if A's were still saved, its skip would be sent again while
  // B is the current product.
  m->handleGatewayMessage("fwInstallError", failure("145", false));
  EXPECT_EQ(workflowNames(), std::vector<std::string>{"skipClicked"});
  moveToSecond(*m, "50");
  gateway_.clear();
  m->handleGatewayMessage("fwInstallError", failure("179", false));
  ASSERT_FALSE(page_.empty());
  const PageMessage pathAlert = page_.back();
  EXPECT_EQ(pathAlert.first, "showErrorAlertForPath");
  // The root is unsuitable, so the location change puts a warning over B's path alert instead of
  // changing it. The page is cleared before the close, which leaves B's returning alert as the
  // only entry to compare.
  panel_.answer = "/";
  page_.clear();
  m->handleViewMessage("locationChangeClicked", R"({"installLocation":"/Applications/Kivo"})");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0].first, "showWarningAlert");
  page_.clear();
  m->handleViewMessage("warningCloseClicked", "");
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0], pathAlert);
  EXPECT_TRUE(workflowNames().empty()) << "B is not skipped while its alert is on screen";
  EXPECT_TRUE(m->getViewPathErrorState().active);
  EXPECT_TRUE(second_->errorState.active);
  // Each product keeps the code of its own failure: 179 was recorded after the move to B, and
  // handling B's alert has not touched the 145 stored for A.
  EXPECT_EQ(second_->errorState.errorCode, "179");
  EXPECT_EQ(product_->errorState.errorCode, "145") << "A keeps its own failure";
}

}  // namespace

namespace {

// The lookup returns an empty string for keys it does not know, which means the built-in title is
// kept. Keys are asked depth first: an entry, then the entries of its submenu, then the next
// entry. Quit is at index 2 although it is the second key asked in its submenu, because the
// separator before it takes a place but is never looked up.
TEST(ShellMenuTest, KeyRuleSkipsSeparatorsAndKeepsTitlesWithoutText) {
  auto menu = MakeShellMenu();
  std::vector<std::string> asked;
  LocalizeMenu(menu.get(), [&](const std::string& key) {
    asked.push_back(key);
    if (key == "MenuEdit") return std::string("Bearbeiten");
    if (key == "MenuQuit") return std::string("Beenden");
    return std::string();
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"MenuInstaller", "MenuAbout", "MenuQuit", "MenuEdit", "MenuCut",
                                             "MenuCopy", "MenuPaste", "MenuSelectAll", "MenuWindow", "MenuMinimize"}))
      << "separators are never looked up; submenus are localised also without a text of their own";
  EXPECT_EQ(menu->items[0].title, "Installer") << "no text: the title stays";
  EXPECT_EQ(menu->items[0].submenu->items[2].title, "Beenden");
  EXPECT_EQ(menu->items[1].title, "Bearbeiten");
  // A submenu has a title of its own besides that of the entry that opens it, and both must
  // receive the translated text.
  EXPECT_EQ(menu->items[1].submenu->title, "Bearbeiten");
  // A missing menu is accepted and nothing happens; the test passes if the call returns.
  LocalizeMenu(nullptr, [](const std::string&) { return std::string("x"); });
}

TEST_F(ViewMediatorUIAlertsTest, MainViewComesFirstExceptAfterAnUpdateAndProgressKeepsItsLastValue) {
  wftest::RecordingAnalytics analytics;
  auto m = make(2, analytics);
  std::vector<int> viewAtSend;
  ViewMediatorUI* raw = m.get();
  // Replaces the observer set by make() and also notes which view is visible at the very moment of
  // each send. Looking at the view afterwards could not tell whether the switch came before or
  // after the message.
  m->setViewMessageObserver([&](const std::string& n, const std::string& d) {
    page_.emplace_back(n, d);
    viewAtSend.push_back(raw->getVisibleView());
  });
  m->showTyxView();
  m->handleGatewayMessage("showCheckingUpdateScreen", "");
  EXPECT_EQ(viewAtSend, std::vector<int>{0});
  // The message before has switched to view 0, so the sign-in view must be brought up again to
  // observe the second kind of order. Here both messages go out while view 1 is still visible, and
  // the switch to 0 follows.
  m->showTyxView();
  viewAtSend.clear();
  m->handleGatewayMessage("showUpdateAvailableScreen", "<DriverInfo/>");
  EXPECT_EQ(viewAtSend, (std::vector<int>{1, 1})) << "both messages before the main view";
  EXPECT_EQ(m->getVisibleView(), 0);

  m->handleGatewayMessage("updateProgress", "<messageData><progress>64</progress></messageData>");
  // A progress message without a progress value leaves the stored text at 64 instead of emptying
  // it, and the page receives the message all the same.
  m->handleGatewayMessage("updateProgress", "<messageData><other>1</other></messageData>");
  EXPECT_EQ(m->getProgressText(), "64");
  EXPECT_EQ(page_.back().first, "updateProgress") << "still forwarded";
}

}  // namespace

namespace {

TEST_F(ViewMediatorUIAlertsTest, BrowserSignInOpensTheAddressOrReportsTheFailure) {
  std::vector<std::string> opened;
  // Stands in for the system's way of opening an address, so no browser starts. It keeps the last
  // argument of the command, which is the address, and its result of true counts as success. It
  // refers to the local list opened and is therefore removed again within the test.
  KivoUtils::ProcessUtils::SetOpener([&](const std::vector<std::string>& argv) {
    opened.push_back(argv.empty() ? "" : argv.back());
    return true;
  });
  wftest::RecordingAnalytics analytics;
  auto m = make(0, analytics);
  m->handleGatewayMessage("showBrowserTyxScreen",
                          "<messageData><tyxScreenURL>https://wait.test/</tyxScreenURL>"
                          "<tyxBrowserURL>https://signin.test/start</tyxBrowserURL></messageData>");
  // The message carries two addresses, and only the one meant for the browser is opened. The page
  // shows a spinner meanwhile, and the workflow hears nothing because opening succeeded.
  EXPECT_EQ(opened, std::vector<std::string>{"https://signin.test/start"});
  ASSERT_EQ(page_.size(), 1u);
  EXPECT_EQ(page_[0].first, "showSpinnerScreen");
  EXPECT_TRUE(workflowNames().empty());
  // No address: the browser cannot be asked.
  m->handleGatewayMessage("showBrowserTyxScreen", "<messageData></messageData>");
  KivoUtils::ProcessUtils::SetOpener(nullptr);
  // The first message posted nothing, so the single entry belongs to the second one, which had no
  // address.
  ASSERT_EQ(gateway_.posted().size(), 1u);
  EXPECT_EQ(gateway_.posted()[0].name, "browserSignInError");
  EXPECT_NE(gateway_.posted()[0].data.find("<errorType>browserSignInFail</errorType>"), std::string::npos);
  // The two spaces after url are intended: the address is printed between them, and here it is
  // empty.
  EXPECT_TRUE(sink_.has(50, "WebSSOUtils", "Failed to open external url  in the default browser"));
}

}  // namespace
