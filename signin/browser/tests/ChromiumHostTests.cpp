// The sign-in browser in a real headless Chromium against pages of the web view host's loopback page
// server: a workflow that ends under its intercept address, a page answering 404 that shows the
// network-error page and closes when its retry fails too, a cancelled navigation that never reaches
// the server, and a server asking for NTLM answered through the credentials dialog's page (or the
// dialog left unanswered until the window closes). One browser per test process; related checks
// share a test.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "signin/browser/ChromiumBrowserHost.h"
#include "support/FastWaitClock.h"
#include "support/FakeBrowserHost.h"
#include "support/NtlmTestServer.h"
#include "support/ScopedEnv.h"
#include "support/TestDisplay.h"
#include "webview/WebViewHost.h"

namespace kivo::signin_browser::test {
namespace {

using namespace std::chrono_literals;

class SignInChromiumHostTest : public BrowserTest {
 protected:
  // A browser with windows on a private X display instead of a headless one.
  virtual bool OnTestDisplay() const { return false; }

  void SetUp() override {
    BrowserTest::SetUp();
    if (OnTestDisplay()) {
      display = std::make_unique<kivo::test::TestDisplay>();
      if (!display->available()) GTEST_SKIP() << display->why();
      onDisplay = std::make_unique<kivo::test::ScopedEnv>("DISPLAY", display->display().c_str());
    }
    char folder[] = "/tmp/kivo_signin_chromium_XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    dir = folder;
    loop.startThread();
    webview::BrowserOptions options = webview::BrowserOptions::FromEnvironment();
    options.headless = !OnTestDisplay();
    options.caFile.clear();
    webHost = std::make_unique<webview::WebViewHost>(loop, options);
    ASSERT_TRUE(webHost->start()) << "browser did not start";
    ASSERT_TRUE(webHost->pageServer().addRoot(dir));
    // The page server is the intercept origin of this run.
    DeploymentConfig::Set(DeploymentConfig::kSigninInterceptOrigin, webHost->pageServer().origin());
  }
  void TearDown() override {
    // The browser and the host go on the loop, where they ran; a credentials dialog still shown
    // would hold the loop.
    if (host) host->CancelDialog();
    if (host) loop.postAndWait([this] { browser.reset(); });
    host.reset();
    webHost.reset();
    loop.stop();
    for (const std::string& file : files) ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    BrowserTest::TearDown();
  }
  std::string Page(const std::string& name, const std::string& html) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << html;
    files.push_back(path);
    return webHost->pageServer().urlForPath(path);
  }
  std::string UrlOf(const std::string& name) { return webHost->pageServer().urlForPath(dir + "/" + name); }

  // Opens the workflow in a new host; `closed` is set by the completion.
  void OpenInChromium(const WorkflowDraft& draft, const std::string& spinner = "",
                      KivoUtils::WaitClock* clock = nullptr) {
    host = std::make_unique<ChromiumBrowserHost>(*webHost, clock);
    ASSERT_TRUE(host->Open());
    StartBrowser(draft, spinner);
  }
  // Starts the workflow's browser in the opened host.
  void StartBrowser(const WorkflowDraft& draft, const std::string& spinner = "") {
    std::unique_ptr<WorkflowEntity> workflow = draft.Make();
    closed = std::make_shared<std::promise<void>>();
    loop.postAndWait([&] {
      browser = NativeBrowser::Create(controller, workflow, [c = closed] { c->set_value(); }, bundle, host.get(),
                                      host.get(), spinner);
      host->Attach(browser);
      browser->Start();
    });
  }
  bool WaitClosed() { return closed->get_future().wait_for(60s) == std::future_status::ready; }
  // Polls a condition of the browser on the loop.
  bool WaitFor(const std::function<bool()>& condition) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      bool holds = false;
      loop.postAndWait([&] { holds = condition(); });
      if (holds) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Polls an expression from the test's thread (the loop may be waiting on a modal dialog).
  bool WaitForValue(bool inDialog, const std::string& expression, const std::string& expected) {
    std::string value;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      const bool ok = inDialog ? host->EvaluateInDialog(expression, &value) : host->Evaluate(expression, &value);
      if (ok && value == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << expression << " gave \"" << value << "\", not \"" << expected << "\"";
    return false;
  }

  // The window of the workflow: centred on the screen the browser reports, its page view of the
  // workflow's size, its title empty to the eye, and the text-editing shortcuts at work in it.
  void WindowPlacementTitleAndKeys();

  std::unique_ptr<kivo::test::TestDisplay> display;
  std::unique_ptr<kivo::test::ScopedEnv> onDisplay;
  std::string dir;
  std::vector<std::string> files;
  webview::UILoop loop;
  std::unique_ptr<webview::WebViewHost> webHost;
  std::unique_ptr<ChromiumBrowserHost> host;
  std::shared_ptr<std::promise<void>> closed;
};

// Start() loads the entry page and then centres the window, which reads the screen from the page on
// the loop, while the entry page's navigation waits for the loop's decision: the reading gives way
// (the screen read at the window's opening stands) instead of holding the page until a page
// command's 30-second time-out.
TEST_F(SignInChromiumHostTest, TheEntryPageIsNotHeldUpByTheWindowsPlacement) {
  WorkflowDraft draft;
  draft.entryUrl = Page("first.html", "<html><body>first</body></html>");
  const auto start = std::chrono::steady_clock::now();
  OpenInChromium(draft);
  ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl() == UrlOf("first.html"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the entry page waited for the loop";
  EXPECT_TRUE(Logged("started loading " + UrlOf("first.html")));
}

// The spinner's page opens only when the spinner is shown: opened with the window, it would stand in
// front of the sign-in page, in a window of its own, for the whole sign-in.
TEST_F(SignInChromiumHostTest, TheSpinnersPageOpensOnlyWhenTheSpinnerIsShown) {
  const std::string spinner = Page("spinner.html", "<html><body>spinner</body></html>");
  // The pages, and those of them that show the spinner's page.
  auto pages = [&](bool spinnerOnly) {
    Json::Value targets;
    EXPECT_TRUE(webHost->browser().call("Target.getTargets", Json::objectValue, &targets));
    int count = 0;
    for (const Json::Value& target : targets["targetInfos"]) {
      if (target["type"].asString() != "page") continue;
      count += !spinnerOnly || target["url"].asString().rfind(spinner, 0) == 0 ? 1 : 0;
    }
    return count;
  };
  WorkflowDraft draft;
  draft.entryUrl = Page("plain.html", "<html><body>plain</body></html>");
  OpenInChromium(draft, spinner);
  ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl() == UrlOf("plain.html"); }));
  EXPECT_EQ(pages(false), 1);
  loop.postAndWait([&] { host->ShowSpinner(spinner + "?content=Wait"); });
  EXPECT_EQ(pages(false), 2);
  // Its window shows the spinner's page (it opens empty, then loads it).
  EXPECT_TRUE(WaitFor([&] { return pages(true) == 1; }));
  loop.postAndWait([&] { host->ShowSpinner(spinner); });  // the same page again, not a second one
  EXPECT_EQ(pages(false), 2);
  EXPECT_TRUE(WaitFor([&] { return pages(true) == 1; }));
  EXPECT_EQ(pages(false), 2);
}

TEST_F(SignInChromiumHostTest, WorkflowsEndErrorsShowTheLocalPageAndCancelledNavigationsStayLocal) {
  {
    SCOPED_TRACE("ends under the intercept address");
    Page("done.html", "<html><body>done</body></html>");
    WorkflowDraft draft;
    draft.entryUrl = Page("entry.html",
                         "<html><body><script>setTimeout(function(){location.href='done.html?result=ok';},50);"
                         "</script></body></html>");
    draft.interceptUrl = UrlOf("done.html");
    OpenInChromium(draft);
    ASSERT_TRUE(WaitClosed());
    loop.postAndWait([] {});
    ASSERT_EQ(controller->continued.size(), 1u);
    EXPECT_EQ(LastResponse(), UrlOf("done.html") + "?result=ok");
    EXPECT_TRUE(Logged("finished loading " + UrlOf("entry.html")));
  }
  {
    SCOPED_TRACE("a cancelled navigation never reaches the server");
    controller = std::make_shared<FakeController>();
    WorkflowDraft draft;
    draft.entryUrl = Page("links.html", "<html><body>links</body></html>");
    draft.interceptUrl = UrlOf("nothing-here");  // would answer 404 if it were requested
    OpenInChromium(draft);
    ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl() == UrlOf("links.html"); }));
    ASSERT_TRUE(host->Evaluate("location.href = '" + UrlOf("nothing-here") +
                                   "?launch_external&external_url=https%3A%2F%2Fhelp.kivo.test%2Fa'; 1",
                               nullptr));
    ASSERT_TRUE(WaitFor([this] {
      std::lock_guard<std::mutex> guard(logMutex);
      return !opened.empty();
    }));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://help.kivo.test/a"}));
    std::this_thread::sleep_for(300ms);
    bool retry = true;
    loop.postAndWait([&] { retry = browser->RetryNavFailState(); });
    EXPECT_FALSE(retry);
    loop.postAndWait([this] { host->PerformClose(); });
    ASSERT_TRUE(WaitClosed());
  }
  {
    SCOPED_TRACE("the user closes the window: the workflow ends without a result");
    controller = std::make_shared<FakeController>();
    WorkflowDraft draft;
    draft.entryUrl = UrlOf("links.html");
    draft.interceptUrl = UrlOf("nothing-here");
    OpenInChromium(draft);
    ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl() == UrlOf("links.html"); }));
    // The browser's target list may name the page's new address a little after the page has it.
    std::string page;
    ASSERT_TRUE(WaitFor([&] {
      Json::Value targets;
      if (!webHost->browser().call("Target.getTargets", Json::objectValue, &targets)) return false;
      for (const Json::Value& target : targets["targetInfos"]) {
        if (target["url"].asString() == UrlOf("links.html")) page = target["targetId"].asString();
      }
      return !page.empty();
    }));
    Json::Value close;
    close["targetId"] = page;
    ASSERT_TRUE(webHost->browser().call("Target.closeTarget", close, nullptr));
    ASSERT_TRUE(WaitClosed());
    loop.postAndWait([] {});
    ASSERT_EQ(controller->continued.size(), 1u);
    EXPECT_EQ(LastResponse(), "abort:://retry_request=false");
  }
  {
    SCOPED_TRACE("404: the network-error page, then a failing retry closes");
    controller = std::make_shared<FakeController>();
    controller->userGuid = "";  // nobody signed in: the retry reloads the entry
    WorkflowDraft draft;
    draft.entryUrl = UrlOf("missing.html");
    OpenInChromium(draft);
    ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl().find("workflow=BROWSER_NAV_ERROR") != std::string::npos; }));
    std::string title;
    ASSERT_TRUE(WaitFor([&] {
      return host->Evaluate("document.getElementById('title').textContent", &title) && !title.empty();
    }));
    EXPECT_EQ(title, "Unable to connect");
    EXPECT_EQ(controller->request->browserErrors, (std::vector<int>{503}));
    ASSERT_TRUE(host->Evaluate("document.getElementById('retry').click(); 1", nullptr));
    ASSERT_TRUE(WaitClosed());
    loop.postAndWait([] {});
    ASSERT_EQ(controller->continued.size(), 1u);
    EXPECT_EQ(LastResponse(), "abort:://retry_request=false");
    EXPECT_EQ(controller->continued[0].GetId(), "wf_one");
  }
}

// A page that opens window after window, without the user asking, reaches the system's browser
// once per interval; the others are dropped.
TEST_F(SignInChromiumHostTest, APagesNewWindowsReachTheSystemsBrowserOncePerInterval) {
  kivo::test::FastWaitClock clock;  // stands still until the test moves it
  WorkflowDraft draft;
  draft.entryUrl = Page("opens.html", "<html><body>opens</body></html>");
  draft.interceptUrl = UrlOf("never.html");
  OpenInChromium(draft, "", &clock);
  ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl() == UrlOf("opens.html"); }));
  auto openedNow = [this] {
    std::lock_guard<std::mutex> guard(logMutex);
    return opened;
  };
  auto dropped = [this] {
    std::lock_guard<std::mutex> guard(logMutex);
    return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
      return line.find("Dropped a new window") != std::string::npos;
    }));
  };
  // Every window either opened or dropped.
  auto settled = [&](size_t total) { return WaitFor([&] { return openedNow().size() + dropped() >= total; }); };
  const int n = 20;
  ASSERT_TRUE(host->Evaluate("for (var i = 0; i < " + std::to_string(n) +
                                 "; ++i) window.open('https://help.kivo.test/w' + i); 1",
                             nullptr));
  ASSERT_TRUE(settled(n));
  std::this_thread::sleep_for(300ms);  // none comes late
  EXPECT_EQ(openedNow(), std::vector<std::string>{"https://help.kivo.test/w0"});
  EXPECT_EQ(dropped(), static_cast<size_t>(n - 1));

  // One interval later the next window opens again, and the one right after it is dropped.
  clock.sleepFor(kWindowOpenInterval);
  ASSERT_TRUE(host->Evaluate("window.open('https://help.kivo.test/later'); "
                             "window.open('https://help.kivo.test/dropped'); 1",
                             nullptr));
  ASSERT_TRUE(settled(n + 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(openedNow(), (std::vector<std::string>{"https://help.kivo.test/w0", "https://help.kivo.test/later"}));
  EXPECT_EQ(dropped(), static_cast<size_t>(n));
  loop.postAndWait([this] { host->PerformClose(); });
  ASSERT_TRUE(WaitClosed());
}

void SignInChromiumHostTest::WindowPlacementTitleAndKeys() {
  WorkflowDraft draft;
  draft.entryUrl = Page("keys.html",
                        "<html><head><title>Sign in</title></head>"
                        "<body><input id='name' value='hello world' autofocus></body></html>");
  draft.interceptUrl = UrlOf("never.html");
  draft.size = std::make_pair(400, 300);
  OpenInChromium(draft);
  ASSERT_TRUE(WaitFor([this] { return host->CurrentUrl() == UrlOf("keys.html"); }));
  ASSERT_TRUE(WaitForValue(false, "document.readyState", "complete"));

  // Centred on the screen the browser reports; the page view has the workflow's size.
  std::string screen;
  ASSERT_TRUE(host->Evaluate("[screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight].join(',')",
                             &screen));
  int sx = 0, sy = 0, sw = 0, sh = 0;
  ASSERT_EQ(std::sscanf(screen.c_str(), "%d,%d,%d,%d", &sx, &sy, &sw, &sh), 4) << screen;
  const int left = std::max(0, sx + (sw - 400) / 2);
  const int top = std::max(0, sy + (sh - 300) / 2);
  EXPECT_GT(left + top, 0) << "not left at the screen's corner";
  std::optional<Rect> frame;
  loop.postAndWait([&] { frame = host->WindowFrame(); });
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, (Rect{static_cast<double>(left), static_cast<double>(top), 400, 300}));
  EXPECT_TRUE(WaitForValue(false, "[screenX, screenY, innerWidth, innerHeight].join(',')",
                           std::to_string(left) + "," + std::to_string(top) + ",400,300"));

  // The title: a zero-width space, so that the browser shows no text (an empty one shows the address).
  EXPECT_TRUE(WaitForValue(false, "encodeURIComponent(document.title)", "%E2%80%8B"));
  std::string title;
  ASSERT_TRUE(WaitFor([&] {
    Json::Value targets;
    if (!webHost->browser().call("Target.getTargets", Json::objectValue, &targets)) return false;
    for (const Json::Value& target : targets["targetInfos"]) {
      if (target["url"].asString() == UrlOf("keys.html")) title = target["title"].asString();
    }
    return title == "\u200b";
  })) << title;

  // Keys. The browser's own shortcut (Control-A) works at once; Control-Shift-A and Control-Alt-C
  // are no shortcuts; with Super held as well (not looked at) the window's key handling acts.
  const std::string field = "(function () { var e = document.getElementById('name');";
  const std::string state = field + " return e.selectionStart + ',' + e.selectionEnd + ',' + e.value; })()";
  auto select = [&](int from, int to) {
    return host->Evaluate(field + " e.focus(); e.setSelectionRange(" + std::to_string(from) + ", " +
                              std::to_string(to) + "); return 1; })()",
                          nullptr);
  };
  auto press = [&](unsigned modifiers, const char* key) { return host->PressKey(modifiers, key); };
  std::string now;
  // The browser drops key events that reach a page before its first paint has been shown (on a
  // loaded machine the title and placement can be done before that): the keys wait for it.
  ASSERT_TRUE(WaitForValue(false, "String(performance.getEntriesByName('first-contentful-paint').length > 0)", "true"));
  ASSERT_TRUE(select(11, 11));
  ASSERT_TRUE(press(kModifierControl, "a"));
  EXPECT_TRUE(WaitForValue(false, state, "0,11,hello world"));
  ASSERT_TRUE(select(11, 11));
  ASSERT_TRUE(press(kModifierControl | kModifierShift, "a"));
  ASSERT_TRUE(host->Evaluate(state, &now));
  EXPECT_EQ(now, "11,11,hello world") << "Control-Shift-A selected";
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "a"));
  EXPECT_TRUE(WaitForValue(false, state, "0,11,hello world"));
  // Copy "hello", select all, paste: the field holds the copy.
  ASSERT_TRUE(select(0, 5));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "c"));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "a"));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "v"));
  EXPECT_TRUE(WaitForValue(false, state, "5,5,hello"));
  // Control-Alt-C copies nothing: the paste brings "hello" again.
  ASSERT_TRUE(select(1, 3));
  ASSERT_TRUE(press(kModifierControl | kModifierAlt, "c"));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "a"));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "v"));
  EXPECT_TRUE(WaitForValue(false, state, "5,5,hello"));
  // Cut, then undo.
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "a"));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "x"));
  EXPECT_TRUE(WaitForValue(false, state, "0,0,"));
  ASSERT_TRUE(press(kModifierControl | kModifierSuper, "z"));
  EXPECT_TRUE(WaitForValue(false, field + " return e.value; })()", "hello"));
  // On a Russian layout the key of A types "ф": with Control and Super it selects all the same.
  ASSERT_TRUE(select(5, 5));
  ASSERT_TRUE(host->PressKey(kModifierControl | kModifierSuper, "\u0444", "KeyA"));
  EXPECT_TRUE(WaitForValue(false, state, "0,5,hello"));

  if (display) {
    // The name that the window manager shows for the browser's window.
    std::string name;
    EXPECT_TRUE(WaitFor([&] {
      const std::string ids =
          display->Output({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", webview::kWindowClassName});
      name = ids.empty() ? "" : display->Output({"/usr/bin/xprop", "-id", ids.substr(0, ids.find('\n')), "_NET_WM_NAME"});
      return name.find("= \"\xE2\x80\x8B\"") != std::string::npos;
    })) << name;
  }
  loop.postAndWait([this] { host->PerformClose(); });
  ASSERT_TRUE(WaitClosed());
}

TEST_F(SignInChromiumHostTest, TheWindowIsCentredUntitledAndTakesTheEditingShortcuts) {
  WindowPlacementTitleAndKeys();
}

// The same with the browser's real windows, on a private X display with a window manager; the
// window's name as the window manager shows it is empty to the eye as well.
class SignInChromiumWindowTest : public SignInChromiumHostTest {
 protected:
  bool OnTestDisplay() const override { return true; }
};

TEST_F(SignInChromiumWindowTest, TheWindowIsCentredUntitledAndTakesTheEditingShortcuts) {
  WindowPlacementTitleAndKeys();
}

// A workflow whose entry page asks for NTLM, up to its shown credentials dialog.
class SignInChromiumDialogTest : public SignInChromiumHostTest {
 protected:
  void OpenDialog(const NtlmTestServer& server, const std::string& spinner = "") {
    controller = std::make_shared<FakeController>();
    WorkflowDraft draft;
    draft.entryUrl = server.Url();
    draft.interceptUrl = UrlOf("never.html");
    OpenInChromium(draft, spinner);
    ASSERT_TRUE(WaitForValue(true, "document.readyState === 'complete' && document.getElementById('ok').textContent",
                             "Ok"));
  }
  // Fills the dialog and presses "Ok".
  bool Answer(const std::string& user, const std::string& password) {
    return host->EvaluateInDialog("document.getElementById('user').value = '" + user + "';" +
                                      "document.getElementById('password').value = '" + password + "';" +
                                      "document.getElementById('remember').checked = true;" +
                                      "document.getElementById('ok').click(); 1",
                                  nullptr);
  }
  bool PageShows(const std::string& text) {
    return WaitForValue(false, "document.body ? document.body.textContent : ''", text);
  }
  bool Close() {
    loop.postAndWait([this] { host->PerformClose(); });
    return WaitClosed();
  }
};

// The credentials dialog's window and the spinner's, on a private X display with a window manager:
// application windows of the installer's like the sign-in window they open from (its class, and the
// role of a window without tab strip and address bar; a browser window's is "browser").
class SignInChromiumDialogWindowTest : public SignInChromiumDialogTest {
 protected:
  bool OnTestDisplay() const override { return true; }
  // Polled from the test's thread: the loop waits while the dialog is shown.
  bool AllApplicationWindows(size_t count) {
    std::vector<std::string> ids;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         (ids = display->ClientWindows()).size() != count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    if (ids.size() != count) {
      ADD_FAILURE() << ids.size() << " windows, not " << count;
      return false;
    }
    bool all = true;
    for (const std::string& id : ids) {
      const auto facts = display->Facts(id);
      all = all && facts.instance == webview::kWindowInstanceName && facts.className == webview::kWindowClassName &&
            facts.role == "pop-up";
      EXPECT_EQ(facts.instance + " " + facts.className + " " + facts.role,
                std::string(webview::kWindowInstanceName) + " " + webview::kWindowClassName + " pop-up")
          << facts.title;
    }
    return all;
  }
};

TEST_F(SignInChromiumDialogWindowTest, TheDialogsAndTheSpinnersWindowsAreApplicationWindows) {
  const std::string spinner = Page("spinner.html", "<html><body>spinner</body></html>");
  NtlmTestServer server("kskt-pass-4");
  OpenDialog(server, spinner);
  EXPECT_TRUE(AllApplicationWindows(2)) << "the sign-in window and its dialog";
  ASSERT_TRUE(Answer("kskt-user", "kskt-pass-4"));
  ASSERT_TRUE(PageShows("welcome kskt-user"));
  EXPECT_TRUE(AllApplicationWindows(1)) << "the dialog went with its answer";
  loop.postAndWait([&] { host->ShowSpinner(spinner); });
  EXPECT_TRUE(AllApplicationWindows(2)) << "the sign-in window and the spinner's";
  ASSERT_TRUE(Close());
}

TEST_F(SignInChromiumDialogTest, NtlmServersGetTheDialogsCredentialsOnceAndNoSecondDialogAfterARefusal) {
  using Attempts = std::vector<std::pair<std::string, bool>>;
  {
    SCOPED_TRACE("the credentials of the dialog's page pass the server's NTLM proof");
    NtlmTestServer server("kskt-pass-1");
    OpenDialog(server);
    std::string title, information;
    ASSERT_TRUE(host->EvaluateInDialog("document.getElementById('title').textContent", &title));
    ASSERT_TRUE(host->EvaluateInDialog("document.getElementById('information').textContent", &information));
    EXPECT_EQ(title, "Authentication Required");
    // The server that asks is named, though the window has not shown any of its pages yet.
    EXPECT_EQ(information.rfind("127.0.0.1 requires your user name and password.", 0), 0u) << information;
    ASSERT_TRUE(Answer("kskt-user", "kskt-pass-1"));
    ASSERT_TRUE(PageShows("welcome kskt-user"));
    EXPECT_EQ(server.Attempts(), (Attempts{{"kskt-user", true}}));
    EXPECT_FALSE(host->EvaluateInDialog("1", nullptr));  // the dialog went with its answer
    ASSERT_TRUE(Close());
    EXPECT_EQ(AllLogs().find("kskt-pass-1"), std::string::npos) << AllLogs();
    ASSERT_EQ(controller->continued.size(), 1u);
    EXPECT_EQ(LastResponse().find("kskt"), std::string::npos) << LastResponse();
  }
  {
    SCOPED_TRACE("a refused answer: the next challenge gets no credential and no dialog");
    NtlmTestServer server("kskt-pass-2");  // another origin: nothing cached for it
    OpenDialog(server);
    ASSERT_TRUE(Answer("kskt-user", "wrong"));
    // A second dialog would hold the loop, and the refusal would never be shown.
    ASSERT_TRUE(PageShows("refused"));
    EXPECT_EQ(server.Attempts(), (Attempts{{"kskt-user", false}}));
    EXPECT_FALSE(host->EvaluateInDialog("1", nullptr));
    ASSERT_TRUE(Close());
  }
  {
    SCOPED_TRACE("cancel: the server's refusal is shown and nothing is sent");
    NtlmTestServer server("kskt-pass-3");
    OpenDialog(server);
    ASSERT_TRUE(host->EvaluateInDialog("document.getElementById('cancel').click(); 1", nullptr));
    ASSERT_TRUE(PageShows("refused"));
    EXPECT_TRUE(server.Attempts().empty());
    ASSERT_TRUE(Close());
  }
}

// The dialog left unanswered while the window closes (a tool's wait ended): cancelled from another
// thread, the dialog ends as the user's cancel would and the loop takes the close. A cancel that comes
// before the challenge leaves no dialog to hold the loop either.
TEST_F(SignInChromiumDialogTest, AnUnansweredDialogEndsAsACancelWhenTheWindowCloses) {
  // A loop held for good leaves nothing to clean up after it.
  auto bounded = [](const char* what, std::function<bool()> work) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "%s did not end within 60 s\n", what);
      std::_Exit(1);
    }
    return done.get();
  };
  for (const bool shownFirst : {true, false}) {
    SCOPED_TRACE(shownFirst ? "cancelled while shown" : "cancelled before the challenge");
    NtlmTestServer server(shownFirst ? "kskt-pass-4" : "kskt-pass-5");
    if (shownFirst) {
      OpenDialog(server);
    } else {
      controller = std::make_shared<FakeController>();
      host = std::make_unique<ChromiumBrowserHost>(*webHost);
      ASSERT_TRUE(host->Open());
      host->CancelDialog();
      WorkflowDraft draft;
      draft.entryUrl = server.Url();
      draft.interceptUrl = UrlOf("never.html");
      StartBrowser(draft);
    }
    host->CancelDialog();
    // The challenge is answered as cancelled: the server's refusal shows, and nothing was sent.
    EXPECT_TRUE(PageShows("refused"));
    EXPECT_TRUE(bounded("the loop after the cancel", [this] {
      loop.postAndWait([this] { host->PerformClose(); });
      return true;
    }));
    EXPECT_TRUE(bounded("the close", [this] { return WaitClosed(); }));
    EXPECT_FALSE(host->EvaluateInDialog("1", nullptr));
    EXPECT_TRUE(server.Attempts().empty());
    ASSERT_EQ(controller->continued.size(), 1u);
    EXPECT_EQ(LastResponse().rfind("abort::", 0), 0u) << LastResponse();
    loop.postAndWait([this] { browser.reset(); });
    host.reset();
  }
}

TEST(SignInNavigationErrorCode, BrowserErrorTextsMapToThePolicysCodes) {
  struct Case {
    const char* text;
    bool canceled;
    int code;
  } cases[] = {{"net::ERR_ABORTED", false, -999},
               {"net::ERR_CONNECTION_REFUSED", true, -999},
               {"net::ERR_PROXY_CONNECTION_FAILED", false, 307},
               {"net::ERR_TUNNEL_CONNECTION_FAILED", false, 310},
               {"net::ERR_PROXY_AUTH_UNSUPPORTED", false, 311},
               {"net::ERR_CONNECTION_REFUSED", false, -1004},
               {"net::ERR_NAME_NOT_RESOLVED", false, -1003}};
  for (const Case& c : cases) EXPECT_EQ(NavigationErrorCode(c.text, c.canceled), c.code) << c.text;
}

}  // namespace
}  // namespace kivo::signin_browser::test
