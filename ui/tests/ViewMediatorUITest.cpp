// The page mediator without a browser: dictionary loading, the "initialize" payload and content
// address, every page message of the bridge, the sign-in redirects and the masking of log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/DeploymentConfig.h"
#include "platform/Profile.h"
#include "platform/StandardFolders.h"
#include "support/RecordingAnalytics.h"
#include "support/Sandbox.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorUI.h"

namespace {

using uitest::WriteFile;

constexpr const char* kPrefix = "https://intercept.test/";

class ViewMediatorUITest : public ::testing::Test {
 protected:
  ViewMediatorUITest() : metaData_(&config_) {
    // The executable path is overridden to lie inside this bundle, which is how the mediator comes
    // to look for its resources under Contents/Resources, where dictionary() writes.
    bundle_ = sandbox_.base() + "/dist/Install.app";
    uitest::MakeDirs(bundle_ + "/Contents/MacOS");
    kivo::platform::SetExecutablePathOverride(bundle_ + "/Contents/MacOS/Install");
    product_ = metaData_.addProduct();
    product_->sapCode = "KSKT";
    product_->productName = "Kivo Sketch";
    product_->codexVersion = "3.1.0";
    // The ampersand is deliberate test data: it must survive as plain text in window titles and
    // become %26 in the content address. It also differs from the product's own name, so a test
    // can tell which of the two was used.
    metaData_.name = "Kivo Sketch & Paint";
    metaData_.codexVersion = "3.1.0";
    config_.setAppLocale("en_US");
    DeploymentConfig::Set(DeploymentConfig::kInstallerInterceptUrl, kPrefix);
    // Replaces the real opener, so no browser starts. The last argument is kept as the address,
    // and returning true reports success to the caller. The lambda captures this, so it must not
    // outlive the fixture.
    KivoUtils::ProcessUtils::SetOpener([this](const std::vector<std::string>& argv) {
      opened_.push_back(argv.empty() ? "" : argv.back());
      return true;
    });
    KivoUtils::OSUtils::SetFileRevealer([this](const std::string& url, const std::string&) { revealed_.push_back(url); });
  }
  // The body runs before the members are destroyed, so both callbacks are removed while opened_
  // and revealed_ still exist. Without the resets, the next test in the process would inherit a
  // dangling callback, this bundle path or a changed intercept setting.
  ~ViewMediatorUITest() override {
    KivoUtils::ProcessUtils::SetOpener(nullptr);
    KivoUtils::OSUtils::SetFileRevealer(nullptr);
    kivo::platform::SetExecutablePathOverride("");
    DeploymentConfig::Reset();
  }
  // Mediators made in one test share the gateway, configuration, analytics and metadata. A locale
  // changed through one is therefore seen by the next, and the posts of several mediators end up
  // in one list. As the tests below show, mode 1 is uninstall, 2 update and 6 package download.
  std::unique_ptr<ViewMediatorUI> make(int32_t mode) {
    return std::make_unique<ViewMediatorUI>(&gateway_.gateway, &config_, mode, analytics_.manager(), &metaData_);
  }
  // Takes raw bytes rather than text, so that a test can store UTF-16 or broken JSON exactly as it
  // should lie on disk.
  void dictionary(const std::string& locale, const std::string& bytes) {
    WriteFile(bundle_ + "/Contents/Resources/Dictionary/" + locale + ".json", bytes);
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  // Declared before metaData_, which is constructed with its address; members are built in
  // declaration order.
  ConfigXml config_;
  ESDMetaData metaData_;
  ESDProductInfo* product_ = nullptr;
  uitest::RecordingGateway gateway_;
  wftest::RecordingAnalytics analytics_;
  std::string bundle_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
};

TEST_F(ViewMediatorUITest, DictionaryFallsBackToEnglishAndReadsUtf16WithByteOrderMark) {
  // Serves as the fallback for every locale below that has no file of its own.
  dictionary("en_US", R"({"WindowTitle":{"message":"{0} Installer"}})");
  // "Réglage {0}" in UTF-16 little-endian with its mark.
  const std::u16string fr = u"{\"WindowTitle\":{\"message\":\"R\u00e9glage {0} \U0001F600\"}}";
  std::string bytes = "\xFF\xFE";
  // Writes each 16-bit unit low byte first. The é (U+00E9) becomes E9 00; the emoji U+1F600 is two
  // units, D83D DE00, written 3D D8 00 DE. The loader has to join such a pair into one character
  // to give the four UTF-8 bytes F0 9F 98 80 expected below.
  for (char16_t c : fr) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  dictionary("fr_FR", bytes);
  struct Case {
    std::string locale, expectedLocale, title;
  } cases[] = {
      {"fr_FR", "fr_FR", "R\xC3\xA9glage Kivo Sketch & Paint \xF0\x9F\x98\x80"},
      {"de_DE", "en_US", "Kivo Sketch & Paint Installer"},
      {"../en_US", "en_US", "Kivo Sketch & Paint Installer"},  // not a plain name: never a path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Set anew for each case, because a fallback writes en_US back into the shared configuration,
    // as the check of getAppLocale() below shows.
    config_.setAppLocale(c.locale);
    auto m = make(0);
    m->loadResources();
    m->loadLocaleDictionary();
    EXPECT_EQ(config_.getAppLocale(), c.expectedLocale);
    EXPECT_EQ(m->getWindowTitle(), c.title);
  }
  EXPECT_TRUE(sink_.has(10, "ViewMediatorUI", "Dictionary for de_DE locale doesn't exist. Using en_US as fallback."));
}

TEST_F(ViewMediatorUITest, WindowTitleByModeAndBareNameWithoutKey) {
  // Holds the uninstaller title alone, with {0} twice: mode 1 must replace both places, and mode 0
  // must manage without a key of its own.
  dictionary("en_US", R"({"WindowTitleUninstaller":{"message":"Remove {0}? {0}!"}})");
  auto m = make(1);
  m->loadResources();
  m->loadLocaleDictionary();
  EXPECT_EQ(m->getWindowTitle(), "Remove Kivo Sketch & Paint? Kivo Sketch & Paint!");
  // A second mediator in mode 0 reads the same file. It does not borrow the uninstaller's text but
  // shows the metadata name.
  auto product = make(0);
  product->loadResources();
  product->loadLocaleDictionary();
  EXPECT_EQ(product->getWindowTitle(), "Kivo Sketch & Paint") << "no WindowTitle key: the bare name";
}

TEST_F(ViewMediatorUITest, CorruptOrMissingDictionaryEndsTheRunWithExitOneAndCancel) {
  for (const std::string& content : {std::string("{\"WindowTitle\": "), std::string(""), std::string("<x/>")}) {
    SCOPED_TRACE(content);
    // The broken file is en_US itself, the locale used as fallback, so no other dictionary is left
    // to turn to.
    dictionary("en_US", content);
    gateway_.clear();
    auto m = make(0);
    // Called directly on the test's thread, so the test also relies on run() coming back by
    // itself. The cancelClicked it posts tells the workflow that the page is gone.
    m->run();  // returns without starting a browser
    EXPECT_EQ(m->getExitCode(), 1);
    EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 cancelClicked"});
    EXPECT_FALSE(m->isUILoaded());
  }
  EXPECT_TRUE(sink_.has(50, "ViewMediatorUI", "Failed to load UI"));
}

TEST_F(ViewMediatorUITest, InitializeCarriesElevenMembersWithTextFlagsPerMode) {
  dictionary("en_US", R"({"WindowTitle":{"message":"{0}"}})");
  // Present in all four modes, so the first three cases prove that package data alone does not
  // switch the payload to the package form; mode 6 does.
  metaData_.packageInfo = new GantPackageInfo();
  metaData_.packageInfo->packageName = "Team Pack #1";
  struct Case {
    int32_t mode;
    const char *uninstall, *update, *package, *application;
  } cases[] = {{0, "false", "false", "false", "Kivo Sketch"},
               {1, "true", "false", "false", "Kivo Sketch"},
               {2, "false", "true", "false", "Kivo Sketch"},
               {6, "false", "false", "true", "Team Pack #1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto m = make(c.mode);
    m->loadResources();
    m->loadLocaleDictionary();
    const Json::Value o = m->buildInitializePayload();
    EXPECT_EQ(o.size(), 11u);
    EXPECT_EQ(o["platform"].asString(), "mac");
    EXPECT_EQ(o["isUninstall"].asString(), c.uninstall);
    EXPECT_EQ(o["isUpdate"].asString(), c.update);
    EXPECT_EQ(o["isGantPackageDownloading"].asString(), c.package);
    // Asks for the type itself, because jsoncpp's asString() also turns a boolean into "true" or
    // "false" and would not show the difference.
    EXPECT_TRUE(o["isHighDpi"].isString());
    EXPECT_EQ(o["isNonNB"].asString(), "false");
    EXPECT_EQ(o["applicationName"].asString(), c.application);
    EXPECT_EQ(o["localizationStringMap"]["WindowTitle"]["message"].asString(), "{0}");
    EXPECT_EQ(o["resourcePathMap"].size(), 16u);
    const std::string url = o["contentURL"].asString();
    const std::string content = m->getResourcePath("contenthtml");
    // rfind with position 0 is a starts-with test. It is an ASSERT because the substr calls below
    // cut at content.size() and make sense only if the address really begins with that path.
    ASSERT_EQ(url.rfind(content + "?", 0), 0u);
    if (c.mode == 6) {
      EXPECT_EQ(url.find("sapCode"), std::string::npos);
      // The "#" of "Team Pack #1" must arrive as %231; left bare, it would start the fragment and
      // cut the name short.
      EXPECT_EQ(url.substr(content.size()), "?locale=en_US&isHighDpi=false&packageName=Team%20Pack%20%231");
    } else {
      // A name with "&" stays one parameter.
      EXPECT_EQ(url.substr(content.size()),
                "?sapCode=KSKT&locale=en_US&isHighDpi=false&hideVersion=false&productName=Kivo%20Sketch%20%26%20"
                "Paint&productVersion=3.1.0&carouselType=" +
                    config_.getCarouselType());
    }
  }
}

// Every page message: what reaches the workflow (name and data) and what the mediator does itself.
TEST_F(ViewMediatorUITest, PageMessagesReachTheWorkflowConvertedRawOrEmpty) {
  metaData_.packageInfo = new GantPackageInfo();
  metaData_.packageInfo->adminConsoleUrl = "https://admin.test/console";
  metaData_.packageInfo->downloadFileName = "pack.zip";
  const std::string json = R"({"installLocation":"/Applications","installLanguage":"fr_FR"})";
  // The line break, the spaces and the &amp; are there to be kept: rows marked Raw compare byte
  // for byte, so any parsing and rewriting on the way would show.
  const std::string xml = "<messageData>\n <installLocation>/A &amp; B</installLocation> </messageData>";
  // None means nothing is posted. Converted means the page's JSON is posted as message data, Raw
  // that it is posted untouched, and Empty that the message is posted but the page's data is
  // dropped.
  enum Form { None, Converted, Raw, Empty };
  struct Row {
    const char* name;
    std::string data;
    Form form;
    const char* forwardedAs;  // the name the workflow receives
    std::string opened;       // the address given to the opener ("" none)
  };
  // Several page names end in one workflow name: four different buttons arrive as cancelClicked,
  // and installFinishLaunchClicked arrives as fwLaunchProduct. An openurl address goes to the
  // opener unchanged, whereas the admin console and learnMoreClicked addresses get
  // "?mv=product&mv2=znbc" added.
  const std::vector<Row> rows = {
      {"proxyAlertLoginButtonClicked", R"({"userName":"u","password":"p","rememberMe":"true"})", Converted,
       "proxyAlertLoginButtonClicked", ""},
      {"piiContinueButtonClicked", R"({"consentButtonLabel":"Continue"})", Converted, "piiContinueButtonClicked", ""},
      {"installOptionsContinueClicked", json, Converted, "installOptionsContinueClicked", ""},
      {"suiteOptionsContinueClicked", xml, Raw, "suiteOptionsContinueClicked", ""},
      {"packageExpiredOpenAdminConsoleClicked", "", None, "", "https://admin.test/console?mv=product&mv2=znbc"},
      {"downloadOptionsContinueClicked", xml, Raw, "downloadOptionsContinueClicked", ""},
      {"downloadFinishOpenInFinderClicked", "", None, "", ""},
      {"loadFileBrowser", R"({"defaultPath":"/Applications"})", None, "", ""},
      {"quitConfirmationYesClicked", "{}", Empty, "cancelClicked", ""},
      {"quitConfirmationNoClicked", "{}", None, "", ""},
      {"retryClicked", R"({"x":"y"})", Empty, "retryClicked", ""},
      {"installFinishLaunchClicked", R"({"x":"y"})", Empty, "fwLaunchProduct", ""},
      {"suiteProductLaunchClicked", R"({"SapCode":"KSKT","Platform":"osx10-64"})", Converted,
       "suiteProductLaunchClicked", ""},
      {"installFinishCloseClicked", "{}", Empty, "cancelClicked", ""},
      {"quitClicked", "", None, "", ""},
      {"openurl", "https://help.test/a?b=c", None, "", "https://help.test/a?b=c"},
      {"openFileURL", "\\notes\\readme.txt", None, "", ""},  // a file address: refused
      {"keepUninstallPreferencesClicked", "{}", Converted, "keepUninstallPreferencesClicked", ""},
      {"removeUninstallPreferencesClicked", "{}", Converted, "removeUninstallPreferencesClicked", ""},
      {"UninstallFinishCloseClicked", "", Empty, "cancelClicked", ""},
      {"learnMoreClicked", R"({"url":"https://help.test/more"})", None, "", "https://help.test/more?mv=product&mv2=znbc"},
      {"locationRetryClicked", R"({"installLocation":"/Apps"})", Converted, "locationRetryClicked", ""},
      {"locationChangeClicked", R"({"installLocation":"/Apps"})", None, "", ""},
      {"warningCloseClicked", "", None, "", ""},
      {"overrideCrossButtonState", "{}", None, "", ""},
      {"carouselLoadComplete", "", None, "", ""},
      {"updateNowClicked", "{}", Converted, "updateNowClicked", ""},
      {"noUpdateAvailableCloseClicked", "", Empty, "cancelClicked", ""},
      {"skipClicked", R"({"x":"y"})", Empty, "skipClicked", ""},
      {"SkipClicked", "{}", None, "", ""},  // names are compared exactly
      {"documentReady ", "", None, "", ""},
  };
  // One mediator takes all rows in turn, so state left by a row carries into the next. Posts and
  // opened addresses are cleared per row; revealed_ and the log are not, which is why they are
  // checked after the loop.
  auto m = make(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gateway_.clear();
    opened_.clear();
    m->handleViewMessage(row.name, row.data);
    const auto posted = gateway_.posted();
    if (row.form == None) {
      // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(posted.empty()) << posted.front().name;
    } else {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].target, 1);
      EXPECT_EQ(posted[0].name, row.forwardedAs);
      std::string expected = row.data;
      if (row.form == Converted) {
        // Converts in place with the shared helper, so the table need not spell out the resulting
        // markup. The check after it makes sure the conversion changed something; otherwise a
        // message forwarded raw would pass as Converted.
        FWBSUtils::jsonToMessageData(expected);
        EXPECT_NE(expected, row.data);
      }
      // Rows that send {"x":"y"} show that the data is really dropped and was not just missing
      // from the start.
      if (row.form == Empty) expected.clear();
      EXPECT_EQ(posted[0].data, expected);
    }
    if (row.opened.empty()) {
      EXPECT_TRUE(opened_.empty()) << opened_.front();
    } else {
      EXPECT_EQ(opened_, std::vector<std::string>{row.opened});
    }
  }
  ASSERT_EQ(revealed_.size(), 1u);
  // Compares the last nine characters, the length of "/pack.zip", and leaves the download folder
  // open.
  EXPECT_EQ(revealed_[0].substr(revealed_[0].size() - 9), "/pack.zip");
  size_t unknown = 0;
  for (const auto& line : sink_.lines()) {
    // Adds 1 for each level 40 line that starts with the text. The two expected are "SkipClicked",
    // wrong in its capital, and "documentReady ", wrong in its trailing space; the other rows that
    // post nothing must still be known names.
    unknown += line.level == 40 && line.message.rfind("Unknown message received from view.", 0) == 0;
  }
  EXPECT_EQ(unknown, 2u);
}

TEST_F(ViewMediatorUITest, CloseButtonQuitAnalyticsAndFileAddresses) {
  auto m = make(0);
  EXPECT_TRUE(m->isCloseEnabled());
  // Confirming the quit disables the close button, and a retry gives it back, as the run then goes
  // on.
  m->handleViewMessage("quitConfirmationYesClicked", "");
  EXPECT_FALSE(m->isCloseEnabled());
  m->handleViewMessage("retryClicked", "");
  EXPECT_TRUE(m->isCloseEnabled());
  m->setErrorReported(true);
  m->handleViewMessage("quitConfirmationYesClicked", "");
  // Yes has been clicked twice by now, but just the first click left a progress line; the second
  // came after setErrorReported(true).
  EXPECT_EQ(analytics_.linesStartingWith({"progress "}), std::vector<std::string>{"progress 12 0"})
      << "no cancel event after an error was reported";
  // From here on the same retry that enabled the button above no longer does, so the order of
  // these two messages is what is being tested.
  m->handleViewMessage("keepUninstallPreferencesClicked", "{}");
  m->handleViewMessage("retryClicked", "");
  EXPECT_FALSE(m->isCloseEnabled()) << "locked once the uninstall choice was made";

  // An uninstall run has its close button disabled once the page is loaded, and answering No to
  // the quit question does not enable it.
  auto uninstall = make(1);
  uninstall->onUILoaded();
  EXPECT_FALSE(uninstall->isCloseEnabled());
  uninstall->handleViewMessage("quitConfirmationNoClicked", "");
  EXPECT_FALSE(uninstall->isCloseEnabled());
  uninstall->onUILoaded();
  // Lists the posts of both mediators in order, since they share the gateway. The No answer posts
  // nothing, and the second onUILoaded() adds no second UILoaded.
  EXPECT_EQ(gateway_.names(), (std::vector<std::string>{"T1 cancelClicked", "T1 retryClicked", "T1 cancelClicked",
                                                        "T1 keepUninstallPreferencesClicked", "T1 retryClicked",
                                                        "T1 UILoaded"}))
      << "UILoaded once";

  m->handleViewMessage("openFileURL", "C:\\docs\\read me.pdf");
  EXPECT_TRUE(opened_.empty()) << "only http and https reach the opener";
  EXPECT_NE(sink_.all().find("Refused to open the address: file:///C:/docs/read me.pdf"), std::string::npos)
      << sink_.all();
}

TEST_F(ViewMediatorUITest, SignInRedirectsGiveTheirResultsAndBoundedExtraction) {
  // A device sign-in reads device_token, a browser sign-in reads code, and each value ends at the
  // next "&": "T&x=1" gives T. In a browser sign-in a code wins even after an error parameter. The
  // error user_cancelled counts as browserSignInFail only at the very end of the address; with
  // "&x" behind it the result is networkError.
  struct Case {
    bool browser;
    std::string url;
    std::string message, key, value;
  } cases[] = {
      {false, std::string(kPrefix) + "?device_token=T&x=1", "signInComplete", "deviceToken", "T"},
      {false, std::string(kPrefix) + "?device_token=T", "signInComplete", "deviceToken", "T"},
      {false, std::string(kPrefix) + "?device", "signInComplete", "deviceToken", ""},  // shorter: empty
      {false, std::string(kPrefix), "signInComplete", "deviceToken", ""},
      {true, std::string(kPrefix) + "?code=C&state=s", "browserSignInComplete", "code", "C"},
      {true, std::string(kPrefix) + "?error=x&code=C", "browserSignInComplete", "code", "C"},
      {true, std::string(kPrefix) + "?error=user_cancelled", "browserSignInError", "errorType", "browserSignInFail"},
      {true, std::string(kPrefix) + "?error=user_cancelled&x", "browserSignInError", "errorType", "networkError"},
      {true, std::string(kPrefix) + "?nothing", "browserSignInError", "errorType", "networkError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    gateway_.clear();
    auto m = make(0);
    m->setBrowserSignIn(c.browser);
    // An ordinary page first brings up the sign-in view, so that the later return to view 0 can be
    // put down to the redirect. It must post nothing itself, or the single post expected below
    // would be two.
    m->handleLoadComplete("https://signin.test/page");
    EXPECT_EQ(m->getVisibleView(), 1);
    EXPECT_TRUE(ViewMediatorUI::onTyxViewLoadComplete(c.url, m.get()));
    EXPECT_EQ(m->getVisibleView(), 0);
    ASSERT_EQ(gateway_.posted().size(), 1u);
    EXPECT_EQ(gateway_.posted()[0].name, c.message);
    std::string expected;
    FWBSUtils::createMessageData(expected, c.key, c.value);
    EXPECT_EQ(gateway_.posted()[0].data, expected);
  }
  EXPECT_EQ(ViewMediatorUI::extractType3Target(std::string(kPrefix) + "type3?redirect_uri=", kPrefix), "");
  EXPECT_EQ(ViewMediatorUI::extractType3Target(std::string(kPrefix) + "type3", kPrefix), "");
  // The target is URL-decoded: %3A and %2F become ":" and "/".
  EXPECT_EQ(ViewMediatorUI::extractType3Target(std::string(kPrefix) + "type3?redirect_uri=https%3A%2F%2Fa.test%2F",
                                               kPrefix),
            "https://a.test/");
  const std::string all = sink_.all();
  // Looks for the values in both shapes they take, as a query parameter in the loaded address and
  // as an element in the posted data. The last check proves that the masked data was logged at
  // all; without it, an empty log would satisfy the other three.
  EXPECT_EQ(all.find("device_token=T"), std::string::npos) << all;
  EXPECT_EQ(all.find("<deviceToken>T<"), std::string::npos) << all;
  EXPECT_EQ(all.find("<code>C<"), std::string::npos) << all;
  EXPECT_NE(all.find("<deviceToken>****<"), std::string::npos) << all;
}

TEST_F(ViewMediatorUITest, InterceptPrefixIsOnlyAnHttpsAddressEndingInASlash) {
  struct Case {
    const char* setting;
    const char* loaded;
    bool signIn;
  } cases[] = {
      {"https://intercept.test/", "https://intercept.test/?device_token=T", true},
      {"https://intercept.test", "https://intercept.test.other.test/?device_token=T", false},
      {"http://intercept.test/", "http://intercept.test/?device_token=T", false},
      {"https:///", "https:///?device_token=T", false},
      {"", "https://signin.test/?device_token=T", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Replaced before make(), so the mediator lives with this setting from its construction on.
    DeploymentConfig::Set(DeploymentConfig::kInstallerInterceptUrl, c.setting);
    gateway_.clear();
    auto m = make(0);
    m->handleLoadComplete(c.loaded);
    EXPECT_EQ(gateway_.names(), c.signIn ? std::vector<std::string>{"T1 signInComplete"} : std::vector<std::string>{});
    EXPECT_EQ(m->getVisibleView(), c.signIn ? 0 : 1) << "an ordinary page shows in the sign-in view";
  }
}

TEST_F(ViewMediatorUITest, LoadErrorsQuitConfirmationAndDelegation) {
  auto m = make(0);
  EXPECT_TRUE(ViewMediatorUI::onTyxViewLoadError(1, "https://signin.test/", -1004, m.get()));
  // Carries a valid token, yet a load error came first, so it is ignored with a log line and the
  // one post stays the signInError.
  m->handleLoadComplete(std::string(kPrefix) + "?device_token=T");
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 signInError"});
  std::string proxyError;
  FWBSUtils::createMessageData(proxyError, "errorType", "proxyError");
  EXPECT_EQ(gateway_.posted()[0].data, proxyError);
  EXPECT_TRUE(sink_.has(40, "ViewMediatorUI", "Ignoring handleLoadComplete as tyx html view is in error state"));

  // A new mediator, because the first one is in its error state and would ignore these loads.
  auto q = make(0);
  // While the confirmation is up, a finished page load is remembered rather than shown; No then
  // brings the sign-in view forward.
  q->setQuitConfirmationShown(true);
  q->handleLoadComplete("https://signin.test/page");
  EXPECT_EQ(q->getVisibleView(), 0) << "the confirmation stays";
  q->handleViewMessage("quitConfirmationNoClicked", "");
  EXPECT_EQ(q->getVisibleView(), 1) << "the sign-in view comes back after No";

  opened_.clear();
  q->handleLoadComplete(std::string(kPrefix) +
                        "delegation_start?internal_url=https%3A%2F%2Fin.test%2Fp%3Fa%3D1&external_url=https%3A%2F%2Fex.test%2Fq");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://ex.test/q?mv=product&mv2=znbc"});
}

// The internal address of a delegation loads in the sign-in view only when it is a web address,
// as the separate sign-in window's address does; the external one still opens.
TEST_F(ViewMediatorUITest, DelegationLoadsOnlyWebInternalAddresses) {
  struct Case {
    const char* internal;  // URL-encoded
    bool refused;
  } cases[] = {
      {"https%3A%2F%2Fin.test%2Fp", false},
      {"http%3A%2F%2Fin.test%2Fp", false},
      {"FILE%3A%2F%2F%2Fetc%2Fpasswd", true},
      {"file%3A%2F%2F%2Fetc%2Fpasswd", true},
      {"%2Fetc%2Fpasswd", true},
      {"view-source%3Afile%3A%2F%2F%2Fetc%2Fpasswd", true},
      {"chrome%3A%2F%2Fsettings", true},
      {"javascript%3Aalert(1)", true},
      {"HTTPS%3A%2F%2Fin.test%2Fp", true},
  };
  auto m = make(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.internal);
    opened_.clear();
    // The log keeps growing over the cases, so the number of lines so far marks where this case
    // begins. Without it, the first refusal would make every later case look refused.
    const size_t before = sink_.lines().size();
    m->handleLoadComplete(std::string(kPrefix) + "delegation_start?internal_url=" + c.internal +
                          "&external_url=https%3A%2F%2Fex.test%2Fq");
    // Holds for refused cases as well: turning down the internal address does not stop the
    // external one.
    EXPECT_EQ(opened_, std::vector<std::string>{"https://ex.test/q?mv=product&mv2=znbc"});
    const auto lines = sink_.lines();
    const bool refused = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), [](const auto& l) {
      return l.level == 50 && l.component == "ViewMediatorUI" &&
             l.message.find("Refused to open the sign-in address") != std::string::npos;
    });
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(ViewMediatorUIMask, SecretsAreMaskedInLogTexts) {
  // Covers the three shapes in which values are logged: elements, JSON members and query
  // parameters. An escaped quote does not end a JSON value, so x\"y is masked whole. A query value
  // ends at "&" or "#", which stay. State is masked along with code, userName is left readable,
  // and "code=" without a value gets no stars.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<messageData><password>p@ss</password><userName>u</userName></messageData>",
       "<messageData><password>****</password><userName>u</userName></messageData>"},
      {R"({"password": "x\"y","code":"C1"})", R"({"password": "****","code":"****"})"},
      {"<deviceToken>abc</deviceToken>", "<deviceToken>****</deviceToken>"},
      {"https://i.test/?device_token=T&x=1", "https://i.test/?device_token=****&x=1"},
      {"https://i.test/?code=C&state=s#f", "https://i.test/?code=****&state=****#f"},
      {"access_token=AT", "access_token=****"},
      {"no secrets here", "no secrets here"},
      {"code=", "code="},
  };
  for (const Case& c : cases) EXPECT_EQ(ViewMediatorUI::MaskSecrets(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// Every dictionary of the installer page holds every key the page and the mediator name, each with a
// text; the second locale is UTF-16 with its byte order mark and loads as the mediator loads it.
TEST_F(ViewMediatorUITest, PageDictionariesHoldEveryKeyThePageAndTheMediatorName) {
  // These six keys are listed by hand; the others are collected from the data-text attributes of
  // the page, so a text added there is checked without touching this test.
  std::set<std::string> keys = {"WindowTitle",  "WindowTitleUninstaller", "WindowTitleUpdater",
                                "WindowTitlePackageDownloader", "Type3WindowTitle", "ConnectingTo"};
  const std::string page = uitest::ReadFile(std::string(KIVO_PAGE_RESOURCES) + "/main.html");
  const std::regex textKey("data-text=\"([A-Za-z0-9]+)\"");
  // The iterator refers into page, which therefore has to stay alive and unchanged during the
  // loop. Group 1 is the bare key, and the set drops keys used more than once.
  for (std::sregex_iterator it(page.begin(), page.end(), textKey), end; it != end; ++it) keys.insert((*it)[1]);
  // Guards against a pattern that no longer fits the page: with six keys given, more than 20 means
  // at least 15 further ones were found.
  ASSERT_GT(keys.size(), 20u);
  const std::string fr = uitest::ReadFile(std::string(KIVO_PAGE_RESOURCES) + "/Dictionary/fr_FR.json");
  ASSERT_GE(fr.size(), 2u);
  EXPECT_EQ(fr.substr(0, 2), "\xFF\xFE");
  uitest::MakeDirs(bundle_ + "/Contents/Resources");
  ASSERT_TRUE(KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, bundle_ + "/Contents/Resources"));
  for (const char* locale : {"en_US", "fr_FR"}) {
    SCOPED_TRACE(locale);
    config_.setAppLocale(locale);
    auto m = make(0);
    m->loadResources();
    m->loadLocaleDictionary();
    // Without this, a French file that failed to load would fall back to en_US and pass the key
    // check with English texts.
    EXPECT_EQ(config_.getAppLocale(), locale);
    for (const std::string& key : keys) EXPECT_FALSE(m->getLocalizedString(key).empty()) << key;
  }
}

}  // namespace

namespace {

TEST_F(ViewMediatorUITest, SeparateSignInWindowShowsHidesAndReportsItsOutcome) {
  dictionary("en_US", R"({"Type3WindowTitle":{"message":"Sign in with your school"}})");
  const std::string type3 = std::string(kPrefix) + "type3?redirect_uri=https%3A%2F%2Fschool.test%2Flogin";
  auto m = make(0);
  m->loadResources();
  m->loadLocaleDictionary();
  m->handleLoadComplete(type3);
  EXPECT_EQ(m->getType3WindowTitle(), "Sign in with your school");
  EXPECT_FALSE(m->isType3WindowShown()) << "shown only once a page has loaded in it";
  ViewMediatorUI::onType3ViewLoadComplete("https://school.test/login", m.get());
  EXPECT_TRUE(m->isType3WindowShown());
  // The redirect ends the sign-in within the window: it is hidden and the token, cut at "&" to T3,
  // is posted just as from the main sign-in view.
  ViewMediatorUI::onType3ViewLoadComplete(std::string(kPrefix) + "?device_token=T3&y", m.get());
  EXPECT_FALSE(m->isType3WindowShown());
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 signInComplete"});
  std::string token;
  FWBSUtils::createMessageData(token, "deviceToken", "T3");
  EXPECT_EQ(gateway_.posted()[0].data, token);

  // 401 of type 2 is no error; 500 is, and closing then reports it; later loads are ignored.
  struct Case {
    // afterClose includes what afterError already held, as the gateway is not cleared between the
    // two checks. With code 500 one signInError comes from the error and a second from the close;
    // with 401 nothing comes until the close, which posts retryClicked.
    int kind, code;
    std::vector<std::string> afterError, afterClose;
  } cases[] = {
      {2, 401, {}, {"T1 retryClicked"}},
      {2, 500, {"T1 signInError"}, {"T1 signInError", "T1 signInError"}},
      {1, -1004, {"T1 signInError"}, {"T1 signInError", "T1 signInError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    gateway_.clear();
    // Starts a new attempt on the same mediator, so each case also shows that an earlier error or
    // close does not block the next window.
    m->handleLoadComplete(type3);
    ViewMediatorUI::onType3ViewLoadError(c.kind, "https://school.test/login", c.code, m.get());
    EXPECT_EQ(gateway_.names(), c.afterError);
    m->onType3WindowClosed();
    EXPECT_EQ(gateway_.names(), c.afterClose);
    // A token arriving after the close must not complete a sign-in that has already been reported
    // as failed or retried.
    ViewMediatorUI::onType3ViewLoadComplete(std::string(kPrefix) + "?device_token=late", m.get());
    EXPECT_EQ(gateway_.names(), c.afterClose) << "ignored after the close";
  }

  // Only web addresses open in the window.
  gateway_.clear();
  // A file address is answered with signInError at once, without waiting for a load or a close.
  m->handleLoadComplete(std::string(kPrefix) + "type3?redirect_uri=file%3A%2F%2F%2Fetc%2Fpasswd");
  EXPECT_EQ(gateway_.names(), std::vector<std::string>{"T1 signInError"});
}

}  // namespace
