// Page bridge round trips in one headless browser: a native message to the echo page and its
// answer back (page server stream, then a POST), against the same round trip through
// Runtime.evaluate on the DevTools pipe. 1,000 of each, interleaved in rounds of 200. Prints p50,
// p99 and the spread of the per-round medians, and the p50 ratio bridge / evaluate.
//
//   bench_webview_bridge [--trips=N]
//
// Needs the browser (KIVO_CHROMIUM, default /usr/bin/chromium).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "webview/HtmlView.h"
#include "webview/WebViewHost.h"
#include "support/BenchProgram.h"

namespace {

// gMutex guards gLast, which onMessage writes and main waits on through gCv. Only the latest name
// is kept, which is enough because main sends one message at a time and waits for its echo before
// sending the next.
std::mutex gMutex;
std::condition_variable gCv;
std::string gLast;

bool onMessage(const std::string& name, const std::string&, void*) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLast = name;
  gCv.notify_all();
  return true;
}

// Takes the samples by value because it sorts them, and picks the nearest rank without
// interpolating. For 1000 samples and p = 0.99, 0.99 * 999 + 0.5 = 989.51 truncates to index 989,
// the 990th smallest. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

const char* const kUsage =
    "usage: bench_webview_bridge [--trips=1000]\n"
    "  Page bridge round trips in one headless browser (a native message to an echo page and back)\n"
    "  against the same round trip through Runtime.evaluate: p50, p99 and their ratio. Needs the\n"
    "  browser (KIVO_CHROMIUM, default /usr/bin/chromium); works in a scratch folder under $TMPDIR\n"
    "  (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  int trips = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Text that is not a number parses as 0 and is raised to 10, which still leaves two trips per
    // round.
    if (a.rfind("--trips=", 0) == 0) trips = std::max(10, std::atoi(a.c_str() + 8));
  }
  const int rounds = 5;
  // Integer division drops the remainder: --trips=1003 runs 200 per round, 1000 in all.
  const int perRound = trips / rounds;

  const std::string dir = kivo::bench::MakeScratchFolder("kivo-bench-webview-");
  if (dir.empty()) return 1;
  std::string page = dir + "/echo.html";
  // The temporary stream closes at the end of this statement, so the page is complete on disk
  // before the view loads it. The script defines its echo function before it reports 'ready', so a
  // message sent after that finds its handler.
  std::ofstream(page) << "<script>function messageFromNative(n, d) { JSObject.messageFromHtml(n, d); }"
                         "JSObject.messageFromHtml('ready', '');</script>";

  kivo::webview::UILoop loop;
  loop.startThread();
  auto options = kivo::webview::BrowserOptions::FromEnvironment();
  options.headless = true;
  kivo::webview::WebViewHost host(loop, options);
  if (!host.start() || !host.pageServer().addRoot(dir)) {
    fprintf(stderr, "bench_webview_bridge: the browser did not start\n");
    return 1;
  }
  KivoUtils::UIUtils::HtmlView view;
  HtmlViewInitData data;
  data.parentViewPtr = &host;
  data.messageCallbackFnPtr = &onMessage;
  data.initUrl = page;
  if (!view.createHtmlView(data)) return 1;
  {
    std::unique_lock<std::mutex> lock(gMutex);
    // The predicate is tested before sleeping, so a 'ready' that came before this wait is not
    // missed.
    if (!gCv.wait_for(lock, std::chrono::seconds(60), [] { return gLast == "ready"; })) {
      fprintf(stderr, "bench_webview_bridge: the page did not answer\n");
      return 1;
    }
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> bridge, evaluate, bridgeRound, evalRound;
  int counter = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> b, e;
    for (int i = 0; i < perRound; ++i) {
      // The counter runs on across rounds, so each name is unique and neither 'ready' nor an
      // earlier echo can end the wait.
      std::string name = "t" + std::to_string(counter++);
      auto t0 = Clock::now();
      view.sendMessageToView(name, "x");
      // The lock is taken only after sending, since onMessage needs it to record the echo. It is
      // released at the end of each pass, before the next send.
      std::unique_lock<std::mutex> lock(gMutex);
      if (!gCv.wait_for(lock, std::chrono::seconds(10), [&] { return gLast == name; })) {
        fprintf(stderr, "bench_webview_bridge: lost message %s\n", name.c_str());
        return 1;
      }
      b.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (int i = 0; i < perRound; ++i) {
      std::string out;
      auto t0 = Clock::now();
      // The script is a one-character string literal, matching the bridge's one-character payload,
      // so both sides carry little data.
      if (!view.executeScript("'x'", 0, &out)) return 1;
      e.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Each round's median is kept apart to show drift between rounds, while the pooled samples
    // below give the overall percentiles.
    bridgeRound.push_back(percentile(b, 0.5));
    evalRound.push_back(percentile(e, 0.5));
    bridge.insert(bridge.end(), b.begin(), b.end());
    evaluate.insert(evaluate.end(), e.begin(), e.end());
  }
  // Dereferencing the extremes needs a non-empty vector; the fixed five rounds guarantee one
  // median each.
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  printf("round trips: %zu bridge, %zu evaluate, %d interleaved rounds\n", bridge.size(),
         evaluate.size(), rounds);
  printf("bridge   p50 %.3f ms  p99 %.3f ms  round-median spread %.3f ms\n", percentile(bridge, 0.5),
         percentile(bridge, 0.99), spread(bridgeRound));
  printf("evaluate p50 %.3f ms  p99 %.3f ms  round-median spread %.3f ms\n",
         percentile(evaluate, 0.5), percentile(evaluate, 0.99), spread(evalRound));
  printf("p50 ratio bridge / evaluate: %.2f\n", percentile(bridge, 0.5) / percentile(evaluate, 0.5));
  // Teardown runs in reverse of the set-up: the view, then its host, then the loop the host was
  // given.
  view.deleteHtmlView();
  host.stop();
  loop.stop();
  // The page goes first because rmdir removes only an empty folder.
  std::remove(page.c_str());
  rmdir(dir.c_str());
  return 0;
}
