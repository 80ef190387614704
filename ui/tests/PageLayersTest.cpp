// The page mediator follows what the page shows without a browser: a screen or an alert that takes
// the quit question away gives the window's close button back, the window's close on a finish
// screen is that screen's Close, an error alert names the cause the run knows, and a page run that
// ends on a failure it showed says why on standard error. The layer table is the page's own.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "PageLayers.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/SilentFailureLine.h"
#include "support/RecordingAnalytics.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"

namespace {

using PageMessage = std::pair<std::string, std::string>;

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errors;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value(text);
  return v;
}

std::string ErrorData(int code, bool resumable = false, const std::string& detail = "") {
  std::string data;
  FWBSUtils::createErrorMessageData(data, code, resumable, "", detail);
  return data;
}

class PageLayersTest : public ::testing::Test {
 protected:
  PageLayersTest() : metaData_(&config_) {
    product_ = metaData_.addProduct();
    product_->sapCode = "KSKT";
    product_->productName = "Kivo Sketch";
    product_->codexVersion = "3.1.0";
    product_->platform = "osx10-64";
    product_->position = 1;
    metaData_.currentProduct = product_;
    config_.setAppLocale("en_US");
    silent_failure::reset();
    silent_failure::setDictionaryFolder(std::string(KIVO_PAGE_RESOURCES) + "/Dictionary");
  }
  ~PageLayersTest() override { silent_failure::reset(); }

  // A mediator whose page has loaded; everything the page receives is recorded.
  std::unique_ptr<ViewMediatorUI> make(int32_t mode) {
    auto m = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, mode, analytics_.manager(), &metaData_);
    m->setViewMessageObserver([this](const std::string& name, const std::string& data) {
      page_.emplace_back(name, data);
    });
    m->onUILoaded();
    gateway_.clear();
    page_.clear();
    return m;
  }
  std::vector<std::string> workflowNames() {
    std::vector<std::string> out;
    for (const auto& p : gateway_.posted()) out.push_back(p.name);
    return out;
  }
  std::string lastPage() const { return page_.empty() ? "" : page_.back().first; }

  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  ESDProductInfo* product_ = nullptr;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::vector<PageMessage> page_;
};

// Every screen, alert and dialog of the page's markup is on the layer the mediator counts it on,
// and the mediator knows no screen the page does not have.
TEST_F(PageLayersTest, TheMediatorsLayersAreThoseOfThePage) {
  const std::string html = uitest::ReadFile(std::string(KIVO_PAGE_RESOURCES) + "/main.html");
  const std::regex section("data-screen=\"([A-Za-z]+)\" data-layer=\"([a-z]+)\"");
  size_t sections = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), section), end; it != end; ++it) {
    const std::string name = (*it)[1], layer = (*it)[2];
    SCOPED_TRACE(name);
    ++sections;
    const kivo::ui::PageLayer expected = layer == "screen"  ? kivo::ui::PageLayer::Screen
                                         : layer == "alert" ? kivo::ui::PageLayer::Alert
                                                            : kivo::ui::PageLayer::Dialog;
    EXPECT_EQ(kivo::ui::PageLayerOf(name), expected) << layer;
  }
  EXPECT_GT(sections, 20u) << "the page's sections were found";
  for (const char* name : {"updateProgress", "pathSelectedInFileBrowser", "updateCodexVersion", "initialize"}) {
    EXPECT_EQ(kivo::ui::PageLayerOf(name), kivo::ui::PageLayer::None) << name;
  }
}

// The close button asks the quit question during the work; the person leaves it unanswered and the
// workflow's finish screen takes it away. The close button works again, and on the finish screen
// (in every mode, the uninstaller's too, whose close button stays off during its work) it ends the
// run as the screen's Close does, without asking.
TEST_F(PageLayersTest, AFinishScreenOverAnUnansweredQuitQuestionGivesBackAWindowCloseThatEndsTheRun) {
  struct Case {
    int32_t mode;
    std::string finish;
    bool asks;  // the close button can ask during the work
  } cases[] = {
      {0, "showInstallFinishScreen", true},      {2, "showUpdateFinishScreen", true},
      {4, "showSuiteInstallFinishScreen", true}, {6, "showDownloadFinishScreen", true},
      {2, "showNoUpdateAvailableScreen", true},  {1, "showUninstallFinishScreen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finish);
    auto m = make(c.mode);
    m->handleGatewayMessage("showMainScreen", "");
    m->handleGatewayMessage("updateProgress", "<messageData><progress>40</progress></messageData>");
    page_.clear();
    m->onWindowCloseRequested();
    if (c.asks) {
      EXPECT_EQ(lastPage(), "showQuitConfirmation");
      EXPECT_TRUE(m->isQuitConfirmationShown());
    } else {
      EXPECT_TRUE(page_.empty()) << "the close button is off while the uninstall works";
    }
    EXPECT_FALSE(m->isCloseEnabled());
    m->handleGatewayMessage(c.finish, "");
    EXPECT_FALSE(m->isQuitConfirmationShown()) << "the page no longer shows the question";
    EXPECT_TRUE(m->isCloseEnabled());
    page_.clear();
    gateway_.clear();
    m->onWindowCloseRequested();
    EXPECT_TRUE(page_.empty()) << "no question on a finish screen: " << lastPage();
    EXPECT_EQ(workflowNames(), std::vector<std::string>{"cancelClicked"});
  }
}

// An alert that takes the question away leaves the close button as the alert's own rule has it (an
// error alert turns it off, a path alert leaves it on), and the window's close asks again where the
// alert lets it; a spinner that takes it away lets the sign-in page show when it has loaded.
TEST_F(PageLayersTest, AnAlertOrAScreenThatTakesTheQuestionAwayLeavesNothingOfIt) {
  {
    SCOPED_TRACE("path alert");
    auto m = make(0);
    m->handleGatewayMessage("showMainScreen", "");
    m->onWindowCloseRequested();
    m->handleGatewayMessage("fwInstallError", ErrorData(179));
    EXPECT_EQ(lastPage(), "showErrorAlertForPath");
    EXPECT_FALSE(m->isQuitConfirmationShown());
    EXPECT_TRUE(m->isCloseEnabled());
    page_.clear();
    m->onWindowCloseRequested();
    EXPECT_EQ(lastPage(), "showQuitConfirmation") << "the window's close asks again";
  }
  {
    SCOPED_TRACE("retry alert, then Retry");
    auto m = make(0);
    m->handleGatewayMessage("showMainScreen", "");
    m->onWindowCloseRequested();
    m->handleGatewayMessage("fwInstallError", ErrorData(113, true));
    EXPECT_EQ(lastPage(), "showErrorAlert");
    EXPECT_FALSE(m->isQuitConfirmationShown());
    EXPECT_FALSE(m->isCloseEnabled()) << "an error alert's close button is off";
    m->handleViewMessage("retryClicked", "");
    EXPECT_TRUE(m->isCloseEnabled());
  }
  {
    SCOPED_TRACE("sign-in spinner");
    auto m = make(0);
    m->handleGatewayMessage("showMainScreen", "");
    m->onWindowCloseRequested();
    m->handleGatewayMessage("showTyxScreen", "<messageData><loginURL>https://signin.test/</loginURL></messageData>");
    m->handleLoadComplete("https://signin.test/page");
    EXPECT_EQ(m->getVisibleView(), 1) << "the sign-in page is shown, not kept for a question that is gone";
    EXPECT_TRUE(m->isCloseEnabled());
  }
}

// The run knows what caused an error the alert's words leave out: a missing install engine (before
// the words, which would only say to open the installer again) and the process that holds a lock
// (after them). The alert names it once; shown again after a declined quit, it names it again.
TEST_F(PageLayersTest, AnErrorAlertNamesTheCauseTheRunKnows) {
  const std::string library = "/Library/Application Support/Zubro/FWBox/FWIM.dylib";
  auto m = make(0);
  silent_failure::recordCauseKey(silent_failure::kCauseEngineMissingKey, {library}, "missing: " + library, true);
  m->handleGatewayMessage("genericError", ErrorData(1));
  ASSERT_EQ(lastPage(), "showErrorAlert");
  Json::Value alert = ParseJson(page_.back().second);
  EXPECT_EQ(alert["errorCause"].asString(), "The install engine library is missing: " + library + ".");
  EXPECT_EQ(alert["errorCauseFirst"].asString(), "true");
  EXPECT_EQ(alert["errorParam"].asString(), "") << "the cause is not the alert's parameter";

  silent_failure::recordCauseKey(silent_failure::kCauseLockHolderKey, {"4242", "Install", "kim"}, "held");
  m->handleGatewayMessage("znbInstallError", ErrorData(81));
  alert = ParseJson(page_.back().second);
  EXPECT_EQ(alert["errorType"].asString(), "InitErrorAnotherInstallerRunning");
  EXPECT_EQ(alert["errorCause"].asString(), "The lock is held by process 4242 (Install) of user kim.");
  EXPECT_EQ(alert["errorCauseFirst"].asString(), "false");
  for (const std::string& line : analytics_.lines()) {
    EXPECT_EQ(line.find("4242"), std::string::npos) << "the holder never goes to analytics: " << line;
  }

  // A later error the cause has nothing to do with names none.
  m->handleGatewayMessage("fwInstallError", ErrorData(113, true));
  alert = ParseJson(page_.back().second);
  EXPECT_FALSE(alert.isMember("errorCause")) << page_.back().second;

  // A full volume whose shortfall the error tells: how much more to free, after the words, as the
  // run's line says it (whole megabytes, rounded up). Shown again after a declined quit it says it
  // again; the next error says nothing of it.
  m->handleGatewayMessage(
      "fwInstallError",
      ErrorData(120, true, "<errorParam><driveName>Data</driveName><bytesShort>20971521</bytesShort></errorParam>"));
  alert = ParseJson(page_.back().second);
  EXPECT_EQ(alert["errorType"].asString(), "ProductInstallationdiskSpaceErr");
  EXPECT_EQ(alert["errorParam"].asString(), "Data");
  EXPECT_EQ(alert["errorCause"].asString(), "Free at least 21 MB more.");
  EXPECT_EQ(alert["errorCauseFirst"].asString(), "false");
  m->handleViewMessage("quitClicked", "");
  m->handleViewMessage("quitConfirmationNoClicked", "");
  ASSERT_EQ(lastPage(), "showErrorAlert");
  EXPECT_EQ(ParseJson(page_.back().second)["errorCause"].asString(), "Free at least 21 MB more.");
  m->handleGatewayMessage("fwInstallError",
                          ErrorData(120, true, "<errorParam><driveName>Data</driveName></errorParam>"));
  EXPECT_FALSE(ParseJson(page_.back().second).isMember("errorCause")) << page_.back().second;
}

// A page run that ends on a failure it showed writes the silent run's line, cause included, although
// it ends with 0; a run that went on past its error, or that the person cancelled during the work,
// writes none.
TEST_F(PageLayersTest, APageRunThatEndsOnAFailureItShowedSaysWhyOnStandardError) {
  const std::string library = "/Library/Application Support/Zubro/FWBox/FWIM.dylib";
  const std::string log = "/home/kim/Library/Logs/FWInstaller.log";
  const std::string generic = "The installer could not start. Quit it and open it again.";
  struct Case {
    std::string name;
    bool engineMissing;
    std::vector<std::pair<std::string, std::string>> workflow;  // the workflow's messages
    std::vector<std::string> answers;                           // then the page's answers
    std::string line;
  } cases[] = {
      {"missing engine, Quit", true,
       {{"showInstallOptionScreen", ""}, {"genericError", ErrorData(1)}},
       {"quitClicked"},
       "The install engine library is missing: " + library + ". " + generic + " Installer log: " + log},
      {"disk full, Quit", false,
       {{"showMainScreen", ""},
        {"fwInstallError", ErrorData(120, false, "<errorParam><driveName>Data</driveName></errorParam>")}},
       {"quitClicked"},
       "Not enough disk space: There is not enough free space on Data. Free some space and try again. Installer log: " +
           log},
      {"disk full with what it lacks, Quit", false,
       {{"showMainScreen", ""},
        {"fwInstallError",
         ErrorData(120, false, "<errorParam><driveName>Data</driveName><bytesShort>20971521</bytesShort></errorParam>")}},
       {"quitClicked"},
       "Not enough disk space: There is not enough free space on Data. Free some space and try again. Free at least 21 MB "
       "more. Installer log: " + log},
      {"no network, asked, Yes", false,
       {{"showMainScreen", ""}, {"showNoNetworkScreen", ""}},
       {"quitClicked", "quitConfirmationYesClicked"},
       "The installer needs an internet connection. Check your connection, then try again. Installer log: " + log},
      {"retried past the error, closed when finished", false,
       {{"fwInstallError", ErrorData(113, true)}},
       {"retryClicked"},
       ""},
      {"cancelled during the work", false, {{"showMainScreen", ""}}, {"quitClicked", "quitConfirmationYesClicked"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    silent_failure::reset();
    silent_failure::setDictionaryFolder(std::string(KIVO_PAGE_RESOURCES) + "/Dictionary");
    silent_failure::setPageRun(true);
    silent_failure::setInstallerLogPath(log);
    if (c.engineMissing) {
      silent_failure::recordCauseKey(silent_failure::kCauseEngineMissingKey, {library}, "missing", true);
    }
    auto m = make(0);
    for (const auto& [name, data] : c.workflow) m->handleGatewayMessage(name, data);
    for (const std::string& answer : c.answers) m->handleViewMessage(answer, "");
    if (c.answers.back() == "retryClicked") {
      m->handleGatewayMessage("showMainScreen", "");
      m->handleGatewayMessage("showInstallFinishScreen", "");
      m->handleViewMessage("installFinishCloseClicked", "");
    }
    EXPECT_EQ(workflowNames().back(), "cancelClicked");
    // The workflow's answer to the cancel.
    m->handleGatewayMessage("showQuittingScreen", "");
    m->handleGatewayMessage("quit", "");
    EXPECT_EQ(silent_failure::lineFor(0), c.line);
  }
}

}  // namespace
