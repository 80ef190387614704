// Load-to-result of a stand-in workflow page in the embedded sign-in browser, beside
// `chromium --headless=new --dump-dom <url>` of the same page served from a loopback server.
//
// The sign-in browser runs in one headless browser of the web view host, started once (its start-up
// is printed apart); each run opens a page target (printed apart), then loads the workflow's entry
// page, whose finished load ends the workflow under its intercept address, and stops when the
// controller has the result. Each dump-dom run starts a browser of its own: its start-up is measured
// apart, as the same command on about:blank in the same round, and taken off that round's page run.
// Rounds are interleaved and turn their order every round. Prints a table of medians, quartiles and
// extremes, and the ratio sign-in browser / (dump-dom page - dump-dom blank); the goal is at most 1.5.
//
//   bench_signin_browser [--runs=N]
//
// Needs the browser (KIVO_CHROMIUM, default /usr/bin/chromium). Log lines are dropped.
#include <cstdio>
#include <future>

#include "signin/browser/BrowserLog.h"
#include "signin/browser/ChromiumBrowserHost.h"
#include "support/BenchCommon.h"
#include "webview/WebViewHost.h"

namespace {

using kivo::bench::Clock;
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

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) runs = std::max(3, std::atoi(a.c_str() + 7));
  }
  int port = 0;
  kivo::bench::StartServerProcess(
      4, false,
      [](httplib::Server& server, uint32_t*) {
        server.Get("/workflow.html", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(kPage, "text/html");
        });
        return true;
      },
      port, nullptr, 0);
  if (port == 0) {
    fprintf(stderr, "bench_signin_browser: the loopback server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/workflow.html";
  SetBrowserLogSinkForTesting([](int, const std::string&, const std::string&) {});

  char tmpl[] = "/tmp/kivo-bench-signin-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string profile = tmpl;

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
  auto runOurs = [&](double& opening, double& mine) {
    auto controller = std::make_shared<ResultController>();
    std::future<std::string> result = controller->result.get_future();
    ChromiumBrowserHost signinHost(host);
    const auto openAt = Clock::now();
    if (!signinHost.Open()) return false;
    opening = std::chrono::duration<double>(Clock::now() - openAt).count();
    const auto begin = Clock::now();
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
    mine = std::chrono::duration<double>(Clock::now() - begin).count();
    loop.postAndWait([&] { browser.reset(); });
    return ok;
  };
  // One dump-dom run of `target` in a browser of its own.
  auto runDump = [&](const std::string& target, double& seconds) {
    std::vector<std::string> args = dump;
    args.push_back(target);
    const auto at = Clock::now();
    const auto sample = kivo::bench::Wait(kivo::bench::Spawn(args, {}), at);
    seconds = sample.seconds;
    return sample.status == 0;
  };

  std::vector<double> ours, opens, blank, page, pageLoad;
  for (int run = 0; run < runs + 1; ++run) {  // the first round warms up and is not counted
    double opening = 0, mine = 0, b = 0, p = 0;
    bool ok;
    // Interleaved, and the order turns every round so that a drift of the machine hits both sides.
    if (run % 2 == 0) {
      ok = runOurs(opening, mine) && runDump("about:blank", b) && runDump(url, p);
    } else {
      ok = runDump(url, p) && runDump("about:blank", b) && runOurs(opening, mine);
    }
    if (!ok) {
      fprintf(stderr, "bench_signin_browser: run %d failed (no result or dump-dom failed)\n", run);
      return 1;
    }
    if (run == 0) continue;
    ours.push_back(mine);
    opens.push_back(opening);
    blank.push_back(b);
    page.push_back(p);
    pageLoad.push_back(p - b);  // the same round's start-up taken off
  }
  kivo::bench::RemoveTree(profile);

  auto row = [](const char* name, const std::vector<double>& v) {
    printf("  %-40s %9.1f %9.1f %9.1f %9.1f %9.1f\n", name, kivo::bench::Median(v) * 1000,
           kivo::bench::Quantile(v, 0.25) * 1000, kivo::bench::Quantile(v, 0.75) * 1000,
           kivo::bench::Quantile(v, 0) * 1000, kivo::bench::Quantile(v, 1) * 1000);
  };
  printf("%d interleaved rounds after one warm-up round; milliseconds\n", runs);
  printf("  %-40s %9s %9s %9s %9s %9s\n", "", "median", "p25", "p75", "min", "max");
  printf("start-up, measured apart\n");
  printf("  %-40s %9.1f\n", "sign-in host: browser start (once)", startup * 1000);
  row("sign-in host: page target opened", opens);
  row("dump-dom about:blank (its start-up)", blank);
  printf("load-to-result\n");
  row("sign-in browser", ours);
  row("dump-dom page - about:blank (per round)", pageLoad);
  row("dump-dom page, whole run", page);
  const double mine = kivo::bench::Median(ours);
  const double load = kivo::bench::Median(pageLoad);
  if (load > 0) {
    printf("ratio sign-in browser / dump-dom load (medians): %.2f (goal <= 1.5)\n", mine / load);
  } else {
    printf("ratio: dump-dom's page load is within its start-up noise (%.1f ms)\n", load * 1000);
  }
  loop.stop();
  return 0;
}
