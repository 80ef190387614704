// Load-to-result of a stand-in workflow page in the embedded sign-in browser, beside
// `chromium --headless=new --dump-dom <url>` of the same page served from a loopback server.
//
// The sign-in browser runs in one headless browser of the web view host, started once (its start-up
// is printed apart); each run opens a page target (printed apart), then loads the workflow's entry
// page, whose finished load ends the workflow under its intercept address, and stops when the
// controller has the result. Each dump-dom run starts a browser of its own, so its load is timed
// from the page's request reaching the loopback server (in this process, on the same monotonic clock)
// to the first byte of the dumped page; the same command on about:blank gives its start-up apart.
// The sign-in browser is timed both ways: from the start of the workflow (its whole load-to-result,
// which includes its own pause of the request for the navigation policy) and from the request.
// Rounds are interleaved and turn their order every round. Prints a table of medians, quartiles and
// extremes, and the ratios of the medians; the goal is at most 1.5.
//
//   bench_signin_browser [--runs=N]
//
// Needs the browser (KIVO_CHROMIUM, default /usr/bin/chromium). Log lines are dropped.
#include <cstdio>
#include <future>
#include <atomic>

#include "signin/browser/BrowserLog.h"
#include "signin/browser/ChromiumBrowserHost.h"
#include "support/BenchCommon.h"
#include "webview/WebViewHost.h"
#include "support/BenchProgram.h"

namespace {

using kivo::bench::Clock;

// When the page's last request reached the server.
std::atomic<int64_t> gRequestAt{0};

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
double Seconds(int64_t from, int64_t to) { return static_cast<double>(to - from) / 1e9; }

struct DumpRun {
  bool ok = false;
  double whole = 0;      // spawn to exit
  double toOutput = 0;   // spawn to the first byte of the dumped page
  int64_t outputAt = 0;  // when that byte came
};

// Runs dump-dom with its output read through a pipe.
DumpRun RunDump(std::vector<std::string> args) {
  DumpRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int64_t start = Now();
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return run;
  }
  char buffer[65536];
  bool any = false;
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    if (!any) {
      any = true;
      run.outputAt = Now();
      run.toOutput = Seconds(start, run.outputAt);
    }
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.whole = Seconds(start, Now());
  run.ok = any && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}
using namespace kivo::signin_browser;

class ResultController : public BrowserController {
 public:
  std::promise<std::string> result;
  std::shared_ptr<BrowserRequest> GetRequestForWorkflowId(const std::string&) override { return nullptr; }
  void ContinueRequestAfterWorkflow(const zubro::vek::WorkflowResult& r) override { result.set_value(r.GetResponse()); }
  void ProcessAuthorizationResult(const zubro::vek::WorkflowResult&) override {}
  bool IsSyncAuthEnabled() override { return false; }
  int GetAppMode() override { return 0; }
  std::string GetAppLocale() override { return "en_US"; }
  std::string GetAppNameForLocale() override { return "Bench"; }
  std::string GetCurrentUserGuid() override { return ""; }
  uint64_t GetProfile(RequestCallback, RequestCallback) override { return 0; }
  std::error_code GetProfileStatus(uint64_t) override { return {}; }
  void SetProxyCredentials(const std::string&, const std::string&, bool) override {}
  std::string CreateJumpUrl(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return "";
  }
  void ContinueReqAfterSpinner(const zubro::vek::WorkflowEntity&, RequestCallback) override {}
  std::string GetWorkflow(uint64_t) override { return ""; }
  void UpdateWorkflowWithJumpUrl(zubro::vek::WorkflowEntity&) override {}
};

constexpr const char* kPage =
    "<!doctype html><html><head><title>Sign in</title></head><body><form><label>E-mail <input name=e></label>"
    "<button>Continue</button></form></body></html>";

}  // namespace

const char* const kUsage =
    "usage: bench_signin_browser [--runs=15]\n"
    "  Load-to-result of a stand-in workflow page in the embedded sign-in browser, beside\n"
    "  chromium --headless=new --dump-dom of the same page from a loopback server; interleaved rounds,\n"
    "  medians, quartiles and extremes. Needs the browser (KIVO_CHROMIUM, default /usr/bin/chromium).\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) runs = std::max(3, std::atoi(a.c_str() + 7));
  }
  httplib::Server server;
  server.Get("/workflow.html", [](const httplib::Request&, httplib::Response& res) {
    gRequestAt = Now();
    res.set_content(kPage, "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    fprintf(stderr, "bench_signin_browser: the loopback server did not start\n");
    return 1;
  }
  std::thread serverThread([&server] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/workflow.html";
  SetBrowserLogSinkForTesting([](int, const std::string&, const std::string&) {});

  const std::string profile = kivo::bench::MakeScratchFolder("kivo-bench-signin-");
  if (profile.empty()) return 1;

  kivo::webview::UILoop loop;
  loop.startThread();
  auto options = kivo::webview::BrowserOptions::FromEnvironment();
  options.headless = true;
  kivo::webview::WebViewHost host(loop, options);
  const auto startAt = Clock::now();
  if (!host.start()) {
    fprintf(stderr, "bench_signin_browser: the browser did not start\n");
    return 1;
  }
  const double startup = std::chrono::duration<double>(Clock::now() - startAt).count();

  std::vector<std::string> dump = {options.executable, "--headless=new", "--dump-dom", "--disable-gpu",
                                   "--no-first-run", "--user-data-dir=" + profile};
  if (geteuid() == 0) dump.push_back("--no-sandbox");

  // One sign-in browser run: a fresh page target (timed apart), then load-to-result.
  auto runOurs = [&](double& opening, double& whole, double& fromRequest) {
    auto controller = std::make_shared<ResultController>();
    std::future<std::string> result = controller->result.get_future();
    ChromiumBrowserHost signinHost(host);
    const auto openAt = Clock::now();
    if (!signinHost.Open()) return false;
    opening = std::chrono::duration<double>(Clock::now() - openAt).count();
    gRequestAt = 0;
    const int64_t begin = Now();
    std::shared_ptr<NativeBrowser> browser;
    auto workflow = std::make_unique<zubro::vek::WorkflowEntity>(
        "EMBEDDED_BROWSER_WORKFLOW", "1", "bench", "bench_wf", url, "", url, false, zubro::vek::ABORT, nullptr, "",
        nullptr, nullptr, nullptr, nullptr);
    loop.postAndWait([&] {
      browser = NativeBrowser::Create(controller, workflow, [] {}, profile, &signinHost, &signinHost, "");
      signinHost.Attach(browser);
      browser->Start();
    });
    const bool ok = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready && result.get() == url;
    const int64_t end = Now();
    whole = Seconds(begin, end);
    fromRequest = Seconds(gRequestAt, end);
    loop.postAndWait([&] { browser.reset(); });
    return ok && gRequestAt != 0;
  };
  // One dump-dom run of `target`; for the page, also from its request to its dumped text.
  auto runDump = [&](const std::string& target, DumpRun& run, double* fromRequest) {
    std::vector<std::string> args = dump;
    args.push_back(target);
    gRequestAt = 0;
    run = RunDump(args);
    if (fromRequest != nullptr) {
      if (gRequestAt == 0) return false;
      *fromRequest = Seconds(gRequestAt, run.outputAt);
    }
    return run.ok;
  };

  std::vector<double> opens, ours, oursFromRequest, blank, page, pageFromRequest, pageMinusBlank;
  for (int run = 0; run < runs + 1; ++run) {  // the first round warms up and is not counted
    double opening = 0, whole = 0, fromRequest = 0, dumpFromRequest = 0;
    DumpRun b, p;
    bool ok;
    // Interleaved, and the order turns every round so that a drift of the machine hits both sides.
    if (run % 2 == 0) {
      ok = runOurs(opening, whole, fromRequest) && runDump("about:blank", b, nullptr) &&
           runDump(url, p, &dumpFromRequest);
    } else {
      ok = runDump(url, p, &dumpFromRequest) && runDump("about:blank", b, nullptr) &&
           runOurs(opening, whole, fromRequest);
    }
    if (!ok) {
      fprintf(stderr, "bench_signin_browser: round %d failed (no result or dump-dom failed)\n", run);
      return 1;
    }
    if (run == 0) continue;
    opens.push_back(opening);
    ours.push_back(whole);
    oursFromRequest.push_back(fromRequest);
    blank.push_back(b.whole);
    page.push_back(p.whole);
    pageFromRequest.push_back(dumpFromRequest);
    pageMinusBlank.push_back(p.whole - b.whole);
  }
  kivo::bench::RemoveTree(profile);

  auto row = [](const char* name, const std::vector<double>& v) {
    printf("  %-44s %8.1f %8.1f %8.1f %8.1f %8.1f\n", name, kivo::bench::Median(v) * 1000,
           kivo::bench::Quantile(v, 0.25) * 1000, kivo::bench::Quantile(v, 0.75) * 1000,
           kivo::bench::Quantile(v, 0) * 1000, kivo::bench::Quantile(v, 1) * 1000);
  };
  printf("%d interleaved rounds after one warm-up round; milliseconds\n", runs);
  printf("  %-44s %8s %8s %8s %8s %8s\n", "", "median", "p25", "p75", "min", "max");
  printf("start-up, measured apart\n");
  printf("  %-44s %8.1f\n", "sign-in host: browser start (once)", startup * 1000);
  row("sign-in host: page target opened", opens);
  row("dump-dom about:blank, whole run", blank);
  printf("load-to-result\n");
  row("sign-in browser: workflow start -> result", ours);
  row("sign-in browser: page request -> result", oursFromRequest);
  row("dump-dom: page request -> dumped page", pageFromRequest);
  printf("for reference\n");
  row("dump-dom page, whole run", page);
  row("dump-dom page - about:blank (same round)", pageMinusBlank);
  const double theirs = kivo::bench::Median(pageFromRequest);
  if (theirs > 0) {
    printf("ratio (medians), sign-in browser whole / dump-dom from request: %.2f (goal <= 1.5)\n",
           kivo::bench::Median(ours) / theirs);
    printf("ratio (medians), both from the page request:                   %.2f\n",
           kivo::bench::Median(oursFromRequest) / theirs);
  }
  loop.stop();
  server.stop();
  serverThread.join();
  return 0;
}
