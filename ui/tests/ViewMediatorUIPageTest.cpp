// The page mediator with the installer's page in a headless browser: the start-up handshake, the
// screens the workflow asks for, and clicks that reach the workflow. Each test runs one browser.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWPIMDBHelper.h"
#include "platform/FolderPanel.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "support/PageTestHelpers.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"
#include "webview/IconImage.h"
#include "webview/UILoop.h"
#include "webview/WindowControls.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // the browser is slow on a loaded machine

class ViewMediatorUIPageTest : public ::testing::Test {
 protected:
  ViewMediatorUIPageTest() : metaData_(&config_) {
    ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
    const std::string bundle = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle + "/Contents/MacOS");
    uitest::MakeDirs(bundle + "/Contents/Resources");
    EXPECT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle + "/Contents/Resources"));
    kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
    ESDProductInfo* product = metaData_.addProduct();
    product->sapCode = "KSKT";
    product->productName = "Kivo Sketch";
    metaData_.name = "Kivo Sketch";
    config_.setAppLocale("en_US");
    KivoUtils::ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(argv.empty() ? "" : argv.back());
      return true;
    });
  }
  ~ViewMediatorUIPageTest() override {
    if (mediator_) mediator_->terminateApplication();
    if (runner_.joinable()) runner_.join();
    mediator_.reset();
    KivoUtils::ProcessUtils::SetOpener(nullptr);
    kivo::platform::SetExecutablePathOverride("");
  }

  void start(int32_t mode) {
    mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, mode, analytics_.manager(), &metaData_);
    runner_ = std::thread([this] { mediator_->run(); });
  }
  bool waitFor(const std::function<bool()>& done) { return uitest::WaitFor(done, kWait); }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const auto& p : gateway_.posted()) n += p.name == name;
    return n;
  }
  std::string script(const std::string& text) { return uitest::CheckedScript(mediator_->mainView(), text); }
  std::string visibleScreen() { return script(uitest::kVisibleScreenScript); }
  // Waits for the path alert naming `folder`, then goes on with it as the person does.
  void goOnFromPathAlert(const std::string& folder) {
    ASSERT_TRUE(waitFor([&] {
      return visibleScreen() == "showErrorAlertForPath" &&
             script("document.getElementById('pathErrorLocation').value") == folder;
    }));
    gateway_.clear();
    script("document.getElementById('locationRetry').click(); 'ok'");
    ASSERT_TRUE(waitFor([&] { return count("locationRetryClicked") == 1; }));
  }
  // A native message to the page, on the UI loop as the workflow's messages are.
  void toPage(const std::string& name, const std::string& data) {
    ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] { mediator_->sendMessageToView(name, data); }));
  }
  // Sends a screen (`send`) and waits for the page to show it. The page shows another screen before:
  // one left on show by an earlier step would meet the wait before the page had the new message.
  void showNew(const std::string& screen, const std::function<void()>& send) {
    ASSERT_NE(visibleScreen(), screen) << "on show already: the wait cannot tell the new screen from the old";
    send();
    ASSERT_TRUE(waitFor([&] { return visibleScreen() == screen; }));
  }
  // The workflow's screen message, shown by the page.
  void workflowShows(const std::string& screen) {
    showNew(screen, [&] { mediator_->handleGatewayMessage(screen, ""); });
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  ConfigXml config_;
  ESDMetaData metaData_;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::unique_ptr<ViewMediatorUI> mediator_;
  std::thread runner_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(ViewMediatorUIPageTest, PageStartsShowsScreensAndSendsClicksToTheWorkflow) {
  start(0);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  // "initialize" goes to the page on its message stream: the workflow may hear "UILoaded" before the
  // page has it.
  ASSERT_TRUE(waitFor([&] { return script("document.title") == "Kivo Sketch Installer"; }))
      << "initialize reached the page";
  EXPECT_EQ(visibleScreen(), "showSpinnerScreen");
  EXPECT_EQ(script("document.getElementById('quitYes').textContent"), "Yes") << "texts from the dictionary";
  EXPECT_EQ(mediator_->getWindowTitleShown(), "Kivo Sketch Installer");

  // A reload gets "initialize" again but the workflow hears "UILoaded" once.
  script("location.reload(); 'ok'");
  ASSERT_TRUE(waitFor([&] {
    return sink_.count(20, "ViewMediatorUI", "Handle message from view. Message: 'documentReady' MessageData: ''") == 2;
  }));
  ASSERT_TRUE(waitFor([&] {  // while the page reloads a look may fail: it is tried again
    std::string title;
    return mediator_->mainView().executeScript("document.title", 0, &title) && title == "Kivo Sketch Installer";
  }));
  EXPECT_EQ(count("UILoaded"), 1u);

  // Every screen of the page shows on its message; a picture of each lands in the build folder.
  const std::string shots = uitest::ShotFolderOfThisTest(KIVO_SCREENSHOT_DIR);
  const std::vector<std::string> screens = {
      "showMainScreen",          "showPIIScreen",          "showInstallOptionScreen",
      "showSuiteOptionsScreen",  "showDownloadOptionScreen", "showInstallFinishScreen",
      "showUninstallFinishScreen", "showUninstallPreferencesScreen", "showQuitConfirmation",
      "showErrorAlert",          "showErrorAlertForPath",  "showProxyAlert",
      "showNoNetworkScreen",     "showUpdateAvailableScreen", "showNoUpdateAvailableScreen",
      "showPackageExpiredScreen", "showDownloadFinishScreen", "showSpinnerScreen"};
  for (const std::string& screen : screens) {
    SCOPED_TRACE(screen);
    ASSERT_NO_FATAL_FAILURE(showNew(screen, [&] { toPage(screen, ""); }));
    const std::string png = shots + "/" + screen + ".png";
    ::unlink(png.c_str());
    EXPECT_TRUE(mediator_->mainView().captureScreenshot(png));
  }

  // Service texts enter as text: markup in an error's parameter is shown, not parsed.
  ASSERT_NO_FATAL_FAILURE(showNew("showErrorAlert", [&] {
    ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] {
      mediator_->showErrorAlert("InitErrorGeneric", 0, "", "<img src=x onerror=alert(1)>Disk & full", "", "", "true", 3,
                                false);
    }));
  }));
  EXPECT_EQ(script("document.getElementById('errorParamList').textContent"), "<img src=x onerror=alert(1)>Disk & full");
  EXPECT_EQ(script("String(document.querySelectorAll('#errorAlert img').length)"), "1") << "the alert's own icon only";
  EXPECT_EQ(script("String(document.getElementById('errorText').children.length)"), "0");

  // The update's description is foreign HTML: its text and simple markup show, its scripts, handlers
  // and attributes do not come along.
  std::string update;
  FWBSUtils::createMessageData(update, "updateDescriptionHTML",
                               "<b id=b onclick=\"document.title='taken'\">New</b>"
                               "<script>parent.document.title='taken'</script><img src=x onerror=\"document.title='taken'\">");
  ASSERT_NO_FATAL_FAILURE(showNew("showUpdateAvailableScreen", [&] { toPage("showUpdateAvailableScreen", update); }));
  EXPECT_EQ(script("document.getElementById('updateDescription').innerHTML"), "<section><b>New</b></section>");
  // A click runs the element's handlers before it returns, so a handler that came along has run.
  script("document.querySelector('#updateDescription b').click(); 'ok'");
  EXPECT_EQ(script("document.title"), "Kivo Sketch Installer");

  // Clicks: the data forms of the page messages (each screen shown with the data it needs for them).
  struct Click {
    std::string screen, setup, button, expectedName, expectedData;
    std::string data = "";
  };
  std::string languages;
  FWBSUtils::createMessageDataFromMap(languages, {{"installLanguages", "en_US,fr_FR"}, {"defaultLanguage", "en_US"}});
  auto converted = [](std::string json) {
    FWBSUtils::jsonToMessageData(json);
    return json;
  };
  std::string installOptions = R"({"installLocation":"/Apps & Co","installLanguage":"fr_FR"})";
  FWBSUtils::jsonToMessageData(installOptions);
  const std::vector<Click> clicks = {
      {"showInstallOptionScreen",
       "document.getElementById('installLocation').value='/Apps & Co';"
       "document.getElementById('installLanguage').value='fr_FR';",
       "installOptionsContinue", "installOptionsContinueClicked", installOptions, languages},
      {"showSuiteOptionsScreen", "document.getElementById('suiteInstallLocation').value='/S<1>';",
       "suiteOptionsContinue", "suiteOptionsContinueClicked",
       "<messageData><installLocation>/S&lt;1&gt;</installLocation><installLanguage>fr_FR</installLanguage>"
       "<productDetails></productDetails></messageData>",
       R"({"installLanguages":"en_US,fr_FR","defaultLanguage":"fr_FR","productDetails":{}})"},
      {"showInstallFinishScreen", "", "installFinishLaunch", "fwLaunchProduct", ""},
      {"showQuitConfirmation", "", "quitYes", "cancelClicked", ""},
      {"showNoNetworkScreen", "", "noNetworkRetry", "retryClicked", ""},
      {"showPIIScreen", "", "piiContinue", "piiContinueButtonClicked",
       converted(R"({"consentButtonLabel":"Continue"})")},
      {"showProxyAlert",
       "document.getElementById('proxyUserName').value='kim';document.getElementById('proxyPassword').value='s3cret&';"
       "document.getElementById('proxyRememberMe').checked=true;",
       "proxyLogin", "proxyAlertLoginButtonClicked",
       converted(R"({"userName":"kim","password":"s3cret&","rememberMe":"true"})")},
      {"showDownloadOptionScreen", "document.getElementById('downloadLocation').value='/D & D';",
       "downloadOptionsContinue", "downloadOptionsContinueClicked",
       "<messageData><downloadLocation>/D &amp; D</downloadLocation></messageData>"},
      {"showErrorAlertForPath", "document.getElementById('pathErrorLocation').value='/P';", "locationRetry",
       "locationRetryClicked", converted(R"({"installLocation":"/P"})")},
      {"showUninstallPreferencesScreen", "", "keepPreferences", "keepUninstallPreferencesClicked", ""},
      {"showUpdateAvailableScreen", "", "updateNow", "updateNowClicked", ""},
      {"showErrorAlert", "", "errorSkip", "skipClicked", "", R"({"errorType":"InitErrorGeneric","showSkipButton":"true"})"},
      {"showUninstallFinishScreen", "", "uninstallFinishClose", "cancelClicked", ""},
      {"showNoUpdateAvailableScreen", "", "noUpdateClose", "cancelClicked", ""},
  };
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.button);
    ASSERT_NO_FATAL_FAILURE(showNew(c.screen, [&] { toPage(c.screen, c.data); }));
    gateway_.clear();
    script(c.setup + "document.getElementById('" + c.button + "').click(); 'ok'");
    ASSERT_TRUE(waitFor([&] { return !gateway_.posted().empty(); }));
    const auto posted = gateway_.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, c.expectedName);
    EXPECT_EQ(posted[0].data, c.expectedData);
  }

  EXPECT_EQ(sink_.all().find("s3cret"), std::string::npos) << "the proxy password never reaches the log";

  // "openurl" from the page reaches the opener unchanged.
  script("JSObject.messageFromHtml('openurl', 'https://help.test/x?y=1'); 'ok'");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !opened_.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://help.test/x?y=1"});
  }

  mediator_->terminateApplication();
  runner_.join();
  EXPECT_EQ(mediator_->getExitCode(), 0);
  EXPECT_FALSE(mediator_->isUILoaded());
}

// The finish screens name the folder the run went to. After the path alert's Retry or Continue with
// another folder than the install options showed (a folder chosen with its Change button), that is
// the folder the workflow installs in, and the one each finish screen names.
TEST_F(ViewMediatorUIPageTest, FinishScreensNameTheFolderThePathAlertWentOnWith) {
  const std::string options = sandbox_.base() + "/Options";
  config_.setProductInstallLocation(options);
  start(0);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  ASSERT_NO_FATAL_FAILURE(workflowShows("showInstallOptionScreen"));
  ASSERT_TRUE(waitFor([&] { return script("document.getElementById('installLocation').value") == options; }));
  struct Case {
    std::string button, folder;
    std::function<void()> alert;
  };
  const std::string retried = sandbox_.base() + "/Retried & <Co>", continued = sandbox_.base() + "/Continued";
  const std::vector<Case> cases = {
      {"Retry", retried,
       [&] {
         // The disk of the folder is full: the alert offers the folder the workflow holds now.
         config_.setProductInstallLocation(retried);
         std::string data;
         FWBSUtils::createErrorMessageData(data, 133, false, "", "2.5 GB");
         mediator_->handleGatewayMessage("fwInstallError", data);
       }},
      {"Continue", continued,
       [&] {
         ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] {
           mediator_->showErrorAlertForPath("133", "", "InstallLocationErr", "Quit", "Continue", continued, "true", "",
                                            "", 0, false, 0);
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    c.alert();
    ASSERT_NO_FATAL_FAILURE(goOnFromPathAlert(c.folder));
    for (const auto& [screen, where] : std::vector<std::pair<std::string, std::string>>{
             {"showInstallFinishScreen", "installFinishWhere"},
             {"showUpdateFinishScreen", "updateFinishWhere"},
             {"showSuiteInstallFinishScreen", "suiteFinishWhere"}}) {
      SCOPED_TRACE(screen);
      ASSERT_NO_FATAL_FAILURE(workflowShows(screen));
      const std::string shown = script("document.getElementById('" + where + "').textContent");
      EXPECT_NE(shown.find(c.folder), std::string::npos) << shown;
      EXPECT_EQ(script("String(document.getElementById('" + where + "').hidden)"), "false");
    }
  }
}

// The install engine puts a product into a folder of its own inside the install location: the finish
// screens name that folder, as the products database records it, whichever way the location was
// chosen (the default, the location the run was given, a folder chosen with Change).
TEST_F(ViewMediatorUIPageTest, FinishScreensNameTheProductsOwnFolderInsideTheLocation) {
  ESDProductInfo* product = *metaData_.getProductsBegin();
  product->codexVersion = "3.1.0";
  product->baseVersion = "3.0";
  product->platform = "osx10-64";
  metaData_.currentProduct = product;
  const std::string chosen = sandbox_.base() + "/Chosen Apps", given = sandbox_.base() + "/Given & <Apps>";
  ASSERT_EQ(::mkdir(chosen.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(given.c_str(), 0755), 0);
  struct AnsweringPanel : kivo::platform::FolderPanel {
    kivo::platform::FolderChoice chooseFolder(const std::string&, const std::string&, kivo::platform::DisplayWindow,
                                              std::string* folder) override {
      *folder = answer;
      return kivo::platform::FolderChoice::Chosen;
    }
    std::string answer;
  } panel;
  panel.answer = chosen;
  { FWPIMDBHelper create(kDBOpenModeReadWrite, false); }
  std::string support;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(3, support));
  // What the engine leaves once the product is in place: its folder, and its record.
  const auto recordInstalledIn = [&](const std::string& folder) {
    uitest::MakeDirs(folder);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((support + "/Zubro/caps/fwpim.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    const std::string sql =
        "DELETE FROM product_installation_info; DELETE FROM product_installation_meta_info;"
        "INSERT INTO product_installation_info VALUES ('KSKT', '3.1.0', '64Bit', 1);"
        "INSERT INTO product_installation_meta_info VALUES ('KSKT', '3.0', '64Bit', 'LatestInstalledVersion', '3.1.0');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO product_installation_meta_info VALUES ('KSKT', '3.1.0', '64Bit', "
                                 "'InstallDir', ?1)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  };
  const auto clearRecords = [&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((support + "/Zubro/caps/fwpim.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM product_installation_info; DELETE FROM product_installation_meta_info;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  };
  start(0);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  mediator_->setFolderPanel(&panel);
  struct Case {
    const char* name;
    std::string given;  // the location the run was given (--installDir), if any
    bool change;        // the person chooses `chosen` with Change
    std::string location;
  };
  const Case cases[] = {
      {"default location", "", false, kivo::platform::UnderSystemRoot("/Applications")},
      {"given location", given, false, given},
      {"changed location", "", true, chosen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each run: what the page knew of an earlier one goes.
    clearRecords();
    config_.setProductInstallLocation(c.given);
    const char* ready = "Handle message from view. Message: 'documentReady' MessageData: ''";
    const size_t loads = sink_.count(20, "ViewMediatorUI", ready);
    script("location.reload(); 'ok'");
    ASSERT_TRUE(waitFor([&] { return sink_.count(20, "ViewMediatorUI", ready) > loads; }));
    ASSERT_TRUE(waitFor([&] {  // while the page reloads a look may fail: it is tried again
      std::string title;
      return mediator_->mainView().executeScript("document.title", 0, &title) && title == "Kivo Sketch Installer";
    }));
    ASSERT_NO_FATAL_FAILURE(workflowShows("showInstallOptionScreen"));
    if (c.change) script("document.getElementById('changeLocation').click(); 'ok'");
    ASSERT_TRUE(waitFor([&] { return script("document.getElementById('installLocation').value") == c.location; }))
        << script("document.getElementById('installLocation').value");
    recordInstalledIn(c.location + "/Kivo Sketch");
    for (const auto& [screen, where] : std::vector<std::pair<std::string, std::string>>{
             {"showInstallFinishScreen", "installFinishWhere"}, {"showUpdateFinishScreen", "updateFinishWhere"}}) {
      SCOPED_TRACE(screen);
      ASSERT_NO_FATAL_FAILURE(workflowShows(screen));
      std::string installedIn = mediator_->getLocalizedString("InstalledIn");
      ASSERT_NE(installedIn.find("{0}"), std::string::npos);
      installedIn.replace(installedIn.find("{0}"), 3, c.location + "/Kivo Sketch");
      EXPECT_EQ(script("document.getElementById('" + where + "').textContent"), installedIn);
      EXPECT_EQ(script("String(document.getElementById('" + where + "').hidden)"), "false");
    }
  }
}

// In a suite, the products before the one whose path alert changed the folder went to the folder
// they had: the finish screen then names no single folder for them all.
TEST_F(ViewMediatorUIPageTest, SuiteFinishNamesNoSingleFolderOnceAPathAlertChangedItPartway) {
  config_.setProductInstallLocation(sandbox_.base() + "/Options");
  start(4);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  struct Case {
    const char* current;  // the product in progress when the alert comes
    const char* percent;
    std::string folder;
    bool named;
  } cases[] = {
      {"1", "40", sandbox_.base() + "/First", true},  // nothing installed yet: all go to the new folder
      {"2", "60", sandbox_.base() + "/Second", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    // The progress screen of the suite, with the alert over it and the finish screen after it.
    ASSERT_NO_FATAL_FAILURE(workflowShows("showMainScreen"));
    std::string progress;
    FWBSUtils::createMessageDataFromMap(progress, {{"isSuite", "true"}, {"totalProducts", "3"},
                                                   {"currProdInProgress", c.current}, {"progress", c.percent}});
    mediator_->handleGatewayMessage("updateProgress", progress);
    ASSERT_TRUE(waitFor([&] { return script("String(document.getElementById('progressBar').value)") == c.percent; }));
    ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] {
      mediator_->showErrorAlertForPath("133", "", "InstallLocationErr", "Quit", "Continue", c.folder, "true", "", "",
                                       0, false, 0);
    }));
    ASSERT_NO_FATAL_FAILURE(goOnFromPathAlert(c.folder));
    ASSERT_NO_FATAL_FAILURE(workflowShows("showSuiteInstallFinishScreen"));
    const std::string shown = script("document.getElementById('suiteFinishWhere').textContent");
    EXPECT_EQ(script("String(document.getElementById('suiteFinishWhere').hidden)"), c.named ? "false" : "true");
    EXPECT_EQ(shown.find(c.folder) != std::string::npos, c.named) << shown;
  }
}

// A suite product whose key cannot be named in the suite options' answer (a leading digit, a '+'
// or a blank in it) keeps the selection it came with, whatever its box says. So its box shows that
// selection and cannot be changed; the other boxes answer as ever.
TEST_F(ViewMediatorUIPageTest, ASuiteProductTheAnswerCannotNameShowsTheSelectionItKeeps) {
  ESDProductInfo* sketch = *metaData_.getProductsBegin();
  sketch->platform = "osx10-64";
  sketch->codexVersion = "3.1.0";
  sketch->position = 1;
  sketch->isSelected = "true";
  struct Odd {
    const char* sapCode;
    const char* version;
    const char* selected;
  } odd[] = {{"3DZV", "1.0.0", "true"}, {"KPLS", "2.0.0+7", "false"}, {"KSPC", "1.0 beta", "true"}};
  int32_t position = 2;
  for (const Odd& o : odd) {
    ESDProductInfo* p = metaData_.addProduct();
    p->sapCode = o.sapCode;
    p->productName = std::string("Product ") + o.sapCode;
    p->platform = "osx10-64";
    p->codexVersion = o.version;
    p->position = position++;
    p->isSelected = o.selected;
  }
  start(4);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  ASSERT_NO_FATAL_FAILURE(workflowShows("showSuiteOptionsScreen"));
  ASSERT_EQ(script("String(document.querySelectorAll('#suiteProductList input').length)"), "4");
  const std::string states =
      "Array.prototype.map.call(document.querySelectorAll('#suiteProductList input'),"
      "function(b){return b.getAttribute('data-key')+'='+b.checked+(b.disabled?'!':'');}).join(' ')";
  EXPECT_EQ(script(states), "KSKT-osx10-64-3.1.0=true 3DZV-osx10-64-1.0.0=true! KPLS-osx10-64-2.0.0+7=false! "
                            "KSPC-osx10-64-1.0 beta=true!");
  // A person's clicks on each box: only the product the answer can name changes.
  script("document.querySelectorAll('#suiteProductList input').forEach(function(b){b.click();}); 'ok'");
  EXPECT_EQ(script(states), "KSKT-osx10-64-3.1.0=false 3DZV-osx10-64-1.0.0=true! KPLS-osx10-64-2.0.0+7=false! "
                            "KSPC-osx10-64-1.0 beta=true!");
  EXPECT_EQ(script("String(document.getElementById('suiteOptionsContinue').disabled)"), "false")
      << "products stay selected";
  gateway_.clear();
  script("document.getElementById('suiteOptionsContinue').click(); 'ok'");
  ASSERT_TRUE(waitFor([&] { return count("suiteOptionsContinueClicked") == 1; }));
  std::string answer;
  for (const auto& p : gateway_.posted()) {
    if (p.name == "suiteOptionsContinueClicked") answer = p.data;
  }
  EXPECT_NE(answer.find("<productDetails><KSKT-osx10-64-3.1.0><isSelected>false</isSelected></KSKT-osx10-64-3.1.0>"
                        "</productDetails>"),
            std::string::npos)
      << answer;
}

// The window's icon: the application's icon of the page's resources, with the progress bar that the
// mediator made when it was made drawn over it as the workflow reports progress; the icon alone at 0
// and again once the workflow quits.
TEST_F(ViewMediatorUIPageTest, TheWindowsIconShowsTheProgressOverTheApplicationsIcon) {
  using KivoUtils::UIUtils::OSBarProgressControl;
  using KivoUtils::UIUtils::RgbaImage;
  start(0);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  RgbaImage icon;
  ASSERT_TRUE(KivoUtils::UIUtils::ReadPngFile(ViewMediatorBase::getTempResourcesPath() + "/images/appIcon2x.png", icon));
  const RgbaImage plain = KivoUtils::UIUtils::ScaledTile(icon, OSBarProgressControl::kTileWidth);
  // The page's icon as a tile, compared with the icon and the bar at `green` points ("" when equal).
  auto difference = [&](bool bar, uint32_t green) -> std::string {
    const std::string href = script("(function () { var l = document.querySelector('link[rel=\"icon\"]');"
                                    " return l ? l.getAttribute('href') : ''; })()");
    const std::string prefix = "data:image/png;base64,";
    std::string png;
    RgbaImage tile;
    if (href.rfind(prefix, 0) != 0 ||
        !KivoUtils::StringUtils::DecodeBase64Data(href.c_str() + prefix.size(), 1, png) ||
        !KivoUtils::UIUtils::DecodePng(png, tile))
      return "no icon: " + href.substr(0, 40);
    const uint32_t side = OSBarProgressControl::kTileWidth;
    if (tile.width != side || tile.height != side) return "size";
    for (uint32_t y = 0; y < side; ++y) {
      for (uint32_t x = 0; x < side; ++x) {
        const bool inBar = bar && y >= side - OSBarProgressControl::kBarHeight;
        const uint32_t want = inBar ? (x < green ? OSBarProgressControl::kFilledColour : OSBarProgressControl::kRestColour)
                                    : plain.rgba(x, y);
        if (tile.rgba(x, y) != want) return "differs at " + std::to_string(x) + "," + std::to_string(y);
      }
    }
    return "";
  };
  std::string why;
  EXPECT_TRUE(waitFor([&] { return (why = difference(false, 0)).empty(); })) << why;
  struct Step {
    const char* progress;
    bool bar;
    uint32_t green;
  } steps[] = {{"50", true, 64}, {"100", true, 128}, {"0", false, 0}, {"50", true, 64}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.progress);
    std::string data;
    FWBSUtils::createMessageData(data, "progress", step.progress);
    mediator_->handleGatewayMessage("updateProgress", data);
    EXPECT_TRUE(waitFor([&] { return (why = difference(step.bar, step.green)).empty(); })) << why;
  }
  // "quit" ends the run; just before, the icon is the application's own again.
  std::string shown;
  ASSERT_TRUE(mediator_->uiLoop()->postAndWait([&] {
    mediator_->handleGatewayMessage("quit", "");
    shown = difference(false, 0);
  }));
  EXPECT_EQ(shown, "");
  runner_.join();
}

TEST_F(ViewMediatorUIPageTest, UninstallRunDisablesCloseAndWorkflowMessagesWaitForTheLoop) {
  start(1);
  ASSERT_TRUE(waitFor([&] { return count("UILoaded") == 1; })) << sink_.all();
  EXPECT_FALSE(mediator_->isCloseEnabled());
  EXPECT_EQ(mediator_->getWindowTitleShown(), "Kivo Sketch Uninstaller");
  // Handled on the UI loop before the post returns.
  mediator_->handleGatewayMessage("updateProgress", "<messageData><progressPercentage>5</progressPercentage></messageData>");
  EXPECT_TRUE(sink_.has(20, "ViewMediatorUI",
                        "Handle message from message gateway. Message: 'updateProgress' MessageData: "
                        "'<messageData><progressPercentage>5</progressPercentage></messageData>'"));
  mediator_->terminateApplication();
  runner_.join();
  EXPECT_EQ(mediator_->getExitCode(), 0);
  EXPECT_EQ(count("cancelClicked"), 0u);
}

}  // namespace

namespace {

TEST_F(ViewMediatorUIPageTest, MissingBrowserEndsTheRunWithExitOneAndCancel) {
  ::setenv("KIVO_CHROMIUM", (sandbox_.base() + "/no-such-browser").c_str(), 1);
  start(0);
  runner_.join();
  ::unsetenv("KIVO_CHROMIUM");
  EXPECT_EQ(mediator_->getExitCode(), 1);
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 cancelClicked"});
  EXPECT_TRUE(sink_.has(50, "ViewMediatorUI", "Failed to load UI"));
}

}  // namespace

namespace {

TEST_F(ViewMediatorUIPageTest, PageThatNeverReportsReadyEndsTheRunWithExitOneAndCancel) {
  const std::string mainHtml = sandbox_.base() + "/dist/Install.app/Contents/Resources/main.html";
  ::unlink(mainHtml.c_str());
  uitest::WriteFile(mainHtml, "<!doctype html><p>silent</p>");
  mediator_ = std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, 0, analytics_.manager(), &metaData_);
  mediator_->setStartTimeout(std::chrono::milliseconds(1500));
  runner_ = std::thread([this] { mediator_->run(); });
  runner_.join();
  EXPECT_EQ(mediator_->getExitCode(), 1);
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 cancelClicked"});
  EXPECT_FALSE(mediator_->isUILoaded());
}

}  // namespace
