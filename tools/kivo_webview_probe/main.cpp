// kivo_webview_probe: shows one page in the web view host and prints what the page does.
//   kivo_webview_probe [--window] [--send NAME=DATA]... [--eval JS] [--screenshot FILE] PAGE
// PAGE is a file (served by the page server) or an http/https address. Prints page messages
// ("<- name data"), page log lines ("JS <level> <text>") and load reports. Headless unless --window
// (KIVO_WEBVIEW_HEADLESS=1 forces headless); with --window it runs until the window is closed.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/ToolArguments.h"
#include "webview/HtmlView.h"
#include "webview/WebViewHost.h"

namespace {

// Callbacks of the web view print a line and then call note(), which records the event under
// gMutex and wakes main through gCv. main parses its arguments, starts the loop, the host and the
// view in that order, and waits for the first load to end. It then lets the page settle, sends the
// messages, runs the script and takes the screenshot, so each step meets a page that has had time
// to react to the one before. gMutex guards gEvents and gLoaded.
std::mutex gMutex;
std::condition_variable gCv;
// Grows by one for each message, log line or load report; settle() compares two readings of it to
// tell whether the page is still active.
uint64_t gEvents = 0;
// Set by a load error as well as by a completed load, so a page that fails does not hold main for
// the full 30 seconds.
bool gLoaded = false;
// Atomic rather than guarded by gMutex, because a signal handler sets it and must not take a lock.
std::atomic<bool> gInterrupted{false};

void note(bool loaded = false) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gEvents;
  if (loaded) gLoaded = true;
  gCv.notify_all();
}

bool onMessage(const std::string& name, const std::string& data, void*) {
  printf("<- %s %s\n", name.c_str(), data.c_str());
  // Into a pipe or file stdout is block buffered, so without the flush a reader would see the
  // lines late.
  fflush(stdout);
  note();
  return true;
}
bool onComplete(const std::string& url, void*) {
  printf("load complete %s\n", url.c_str());
  fflush(stdout);
  note(true);
  return true;
}
bool onError(int kind, const std::string& url, int code, void*) {
  printf("load error kind %d code %d %s\n", kind, code, url.c_str());
  fflush(stdout);
  // A failed load ends the wait like a good one and is only printed; the exit status stays as it
  // is.
  note(true);
  return true;
}
bool onWarning(int kind, const std::string& page, const std::string& res, int code, void*) {
  printf("load warning kind %d code %d %s %s\n", kind, code, page.c_str(), res.c_str());
  fflush(stdout);
  note();
  return true;
}
int64_t printLog(int32_t level, const char*, const char* component, const char*, const char*,
                 const char* format, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  // Text beyond 8191 characters is cut off, and the buffer still ends in a null.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  printf("%s %d %s\n", component, level, buf);
  fflush(stdout);
  note();
  return 0;
}

// Waits until nothing new has happened for `quiet`, at most `limit`.
void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(gMutex);
  for (;;) {
    uint64_t before = gEvents;
    auto now = std::chrono::steady_clock::now();
    if (now >= end || gInterrupted) return;
    // The wait releases gMutex, which lets note() count. The explicit type is needed because
    // std::min takes two arguments of the same type, and the limit cuts the last wait short.
    gCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(quiet, end - now));
    if (gEvents == before) return;
  }
}

const char* kUsage =
    "usage: kivo_webview_probe [--window] [--send NAME=DATA]... [--eval JS] [--screenshot FILE] PAGE\n"
    "  PAGE               a page file (served by the page server) or an http/https address\n"
    "  --window           a window of its own, until it is closed (else headless)\n"
    "  --send NAME=DATA   a message to the page once it has loaded (repeatable)\n"
    "  --eval JS          a script to run in the page; its result is printed as \"= <result>\"\n"
    "  --screenshot FILE  a PNG of the page\n"
    "  -h, --help         this text\n"
    "Prints the page's messages (\"<- name data\"), log lines and load reports.\n"
    "Exit status: 0 done, 1 the browser, the page's folder, the script or the screenshot failed, 2 bad arguments.\n";

int usage(const std::string& problem) { return kivo_tools::UsageError("kivo_webview_probe", problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  bool window = false;
  std::vector<std::pair<std::string, std::string>> sends;
  std::string eval, screenshot, page;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool valued = a == "--send" || a == "--eval" || a == "--screenshot";
    if (valued && i + 1 >= argc) return usage(kivo_tools::NeedsValue(a));
    if (kivo_tools::IsHelp(a)) {
      return kivo_tools::Help(kUsage);
    } else if (a == "--window") {
      window = true;
    } else if (a == "--send") {
      std::string s = argv[++i];
      auto eq = s.find('=');
      // The first equals sign splits, so "a=b=c" sends "b=c" under the name "a"; "a=" is accepted
      // with empty data, "=b" is not.
      if (eq == std::string::npos || eq == 0) return usage("--send " + s + " is not NAME=DATA");
      sends.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    } else if (a == "--eval") {
      eval = argv[++i];
    } else if (a == "--screenshot") {
      screenshot = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage(kivo_tools::UnknownOption(a));
    } else if (page.empty() && !a.empty()) {
      page = a;
    } else {
      return usage(a.empty() ? "PAGE is empty" : "more than one PAGE: " + page + " and " + a);
    }
  }
  if (page.empty()) return usage("PAGE is missing");
  if (page.find("://") != std::string::npos) {
    if (const std::string problem = kivo_tools::UrlProblem(page); !problem.empty()) return usage(problem);
  }

  kivo::webview::SetWebViewLogFunction(&printLog);
  kivo::webview::UILoop loop;
  loop.startThread();
  auto options = kivo::webview::BrowserOptions::FromEnvironment();
  // Headless mode from the environment stays on even with --window; otherwise --window alone
  // decides.
  if (!options.headless) options.headless = !window;
  kivo::webview::WebViewHost host(loop, options);
  if (!host.start()) {
    fprintf(stderr, "kivo_webview_probe: the browser did not start (%s)\n", options.executable.c_str());
    return 1;
  }
  std::string url = page;
  if (page.find("://") == std::string::npos) {
    // A file: its folder becomes a root of the page server (the file itself may be missing).
    std::string folder = page.find('/') == std::string::npos ? "." : page.substr(0, page.rfind('/'));
    // For "/a.html" the last slash is at position 0, which leaves an empty folder name that means
    // the root.
    if (folder.empty()) folder = "/";
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr || !host.pageServer().addRoot(resolved)) {
      fprintf(stderr, "kivo_webview_probe: no such folder: %s\n", folder.c_str());
      return 1;
    }
    url = std::string(resolved) + page.substr(page.find('/') == std::string::npos ? 0 : page.rfind('/'));
    // A bare name has no slash to carry over, so the address is built again: "a.html" in /srv/web
    // becomes "/srv/web/a.html".
    if (page.find('/') == std::string::npos) url = std::string(resolved) + "/" + page;
  }

  struct sigaction sa{};
  sa.sa_handler = [](int) { gInterrupted = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  KivoUtils::UIUtils::HtmlView view;
  HtmlViewInitData data;
  data.parentViewPtr = &host;
  data.messageCallbackFnPtr = &onMessage;
  data.loadCompleteCallbackFnPtr = &onComplete;
  data.loadErrorCallbackFnPtr = &onError;
  data.loadWarningCallbackFnPtr = &onWarning;
  data.initUrl = url;
  if (!view.createHtmlView(data)) {
    fprintf(stderr, "kivo_webview_probe: the view could not be created\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> lock(gMutex);
    // The predicate is tested before sleeping, so a load that finished earlier is not missed.
    // After 30 seconds the run goes on with the page as it is.
    gCv.wait_for(lock, std::chrono::seconds(30), [] { return gLoaded || gInterrupted.load(); });
  }
  settle(std::chrono::milliseconds(500), std::chrono::seconds(5));
  for (auto& [name, value] : sends) view.sendMessageToView(name, value);
  if (!sends.empty()) settle(std::chrono::milliseconds(2000), std::chrono::seconds(15));
  int status = 0;
  if (!eval.empty()) {
    std::string result;
    if (view.executeScript(eval, 0, &result)) {
      printf("= %s\n", result.c_str());
    } else {
      printf("! script failed\n");
      // The failure is kept for the exit status, and the screenshot is still tried.
      status = 1;
    }
  }
  if (!screenshot.empty() && !view.captureScreenshot(screenshot)) {
    fprintf(stderr, "kivo_webview_probe: could not write %s\n", screenshot.c_str());
    status = 1;
  }
  if (window) {
    while (!gInterrupted && host.browser().running())
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  fflush(stdout);
  // Taken down in reverse order of creation: the view was given the host, and the host was given
  // the loop.
  view.deleteHtmlView();
  host.stop();
  loop.stop();
  return status;
}
