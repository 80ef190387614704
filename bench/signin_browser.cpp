// Load-to-result of a stand-in workflow page in the embedded sign-in browser, beside
// `chromium --headless=new --dump-dom <url>` of the same page served from a loopback server.
//
// The sign-in browser runs in one headless browser of the web view host, started once (its start-up
// is printed apart); each run opens a page target (printed apart), then loads the workflow's entry page, whose finished
// load ends the workflow under its intercept address, and stops when the controller has the result.
// Each dump-dom run starts a browser of its own: its start-up is measured apart, as the same command
// on about:blank, and subtracted. Runs are interleaved. Prints medians, spreads and the ratio
// sign-in browser / (dump-dom page - dump-dom blank); the goal is at most 1.5.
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

  std::vector<double> ours, opens, blank, page;
  for (int run = 0; run < runs + 1; ++run) {  // the first round warms up and is not counted
    auto controller = std::make_shared<ResultController>();
    std::future<std::string> result = controller->result.get_future();
    ChromiumBrowserHost signinHost(host);
    const auto openAt = Clock::now();
    if (!signinHost.Open()) return 1;
    const double opening = std::chrono::duration<double>(Clock::now() - openAt).count();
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
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready || result.get() != url) {
      fprintf(stderr, "bench_signin_browser: no result\n");
      return 1;
    }
    const double mine = std::chrono::duration<double>(Clock::now() - begin).count();
    loop.postAndWait([&] { browser.reset(); });

    std::vector<std::string> blankArgs = dump, pageArgs = dump;
    blankArgs.push_back("about:blank");
    pageArgs.push_back(url);
    auto at = Clock::now();
    const auto b = kivo::bench::Wait(kivo::bench::Spawn(blankArgs, {}), at);
    at = Clock::now();
    const auto p = kivo::bench::Wait(kivo::bench::Spawn(pageArgs, {}), at);
    if (b.status != 0 || p.status != 0) {
      fprintf(stderr, "bench_signin_browser: dump-dom failed\n");
      return 1;
    }
    if (run == 0) continue;
    ours.push_back(mine);
    opens.push_back(opening);
    blank.push_back(b.seconds);
    page.push_back(p.seconds);
  }
  kivo::bench::RemoveTree(profile);

  const double mine = kivo::bench::Median(ours);
  const double load = kivo::bench::Median(page) - kivo::bench::Median(blank);
  printf("browser start-up (once)             %8.1f ms\n", startup * 1000);
  printf("page target opened (per run)        %8.1f ms  (%s)\n", kivo::bench::Median(opens) * 1000,
         kivo::bench::SpreadMs(opens).c_str());
  printf("sign-in browser load-to-result      %8.1f ms  (%s)\n", mine * 1000, kivo::bench::SpreadMs(ours).c_str());
  printf("dump-dom about:blank (start-up)     %8.1f ms  (%s)\n", kivo::bench::Median(blank) * 1000,
         kivo::bench::SpreadMs(blank).c_str());
  printf("dump-dom page                       %8.1f ms  (%s)\n", kivo::bench::Median(page) * 1000,
         kivo::bench::SpreadMs(page).c_str());
  if (load > 0) {
    printf("ratio sign-in browser / dump-dom load: %.2f (goal <= 1.5)\n", mine / load);
  } else {
    printf("ratio: dump-dom's page load is within its start-up noise (%.1f ms)\n", load * 1000);
  }
  loop.stop();
  return 0;
}
