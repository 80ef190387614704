// kivo_signin browser: shows one workflow of the sign-in controller in the embedded sign-in browser
// (Chromium over its DevTools pipe) and hands the browser's result back to the controller.
//
//   browser (--sign-in | --workflow FILE) [--headless] [--environment E] [--bundle DIR] [--wait-ms MS]
//           [--test-page-script FILE]
//
// --sign-in makes the controller as the installer does, starts a sign-in request and shows the
// workflow that the controller hands to its workflow-ready callback for that request; --workflow shows
// the workflow JSON of a file instead (a workflow no request of this controller knows). The bundle
// (default: the program's ../resources, else the build's resources folder) holds the local pages.
// MS bounds every wait (default 300000); a window still open then is closed (its result is "abort::"),
// a credentials dialog still shown in it ending as cancelled.
// --test-page-script runs the file's script in every page until the window closes (tests submit the
// sign-in form with it).
//
// Prints "workflow=<id> type=<type>", one "page=<address>" line per page shown, "result=<response>" of
// the close, then "status=<n>" (the sign-in request's latest profile status; the in-memory status for
// --workflow) and "principal=stored|absent". Addresses and results are redacted; no token is printed.
// Exit status: 0 the window closed with a result, 1 otherwise, 2 wrong usage.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../common/ToolArguments.h"
#include "platform/DeploymentConfig.h"
#include "signin/browser/ChromiumBrowserHost.h"
#include "signin/browser/NativeBrowser.h"
#include "signin/browser/VekBrowserController.h"
#include "signin/controller/VekController.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/services/WorkflowEntity.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::signin_browser::ChromiumBrowserHost;
using kivo::signin_browser::NativeBrowser;
using kivo::signin_browser::VekBrowserController;
using zubro::vekcontroller::VekController;

const char* kBrowserUsage =
    "usage: kivo_signin browser (--sign-in | --workflow FILE) [--headless] [--environment E] [--bundle DIR]\n"
    "                           [--wait-ms MS] [--test-page-script FILE]\n";

int BrowserUsage(const std::string& problem) { return kivo_tools::UsageError("kivo_signin", problem, kBrowserUsage); }

std::string Shown(const std::string& text) { return zubro::vek::internal::RedactLogText(text); }

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool IsBundle(const std::string& folder) { return ::access((folder + "/ui/index.html").c_str(), R_OK) == 0; }

// The program's ../resources, else the build's resources folder.
std::string DefaultBundle() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string folder(self, static_cast<size_t>(n));
    folder.resize(folder.rfind('/'));
    const std::string beside = folder + "/../resources";
    if (IsBundle(beside)) return beside;
  }
#ifdef KIVO_DEFAULT_BUNDLE
  if (IsBundle(KIVO_DEFAULT_BUNDLE)) return KIVO_DEFAULT_BUNDLE;
#endif
  return {};
}

// The request numbers the controller's callbacks reported.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<unsigned long> workflow, data;

  void Add(std::set<unsigned long> Reports::*which, unsigned long id) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      (this->*which).insert(id);
    }
    changed.notify_all();
  }
  // Waits until `id` is in `which` (true) or the deadline passes.
  bool WaitFor(std::set<unsigned long> Reports::*which, unsigned long id, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return (this->*which).count(id) != 0; });
  }
  bool Has(std::set<unsigned long> Reports::*which, unsigned long id) {
    std::lock_guard<std::mutex> guard(mutex);
    return (this->*which).count(id) != 0;
  }
};

struct Options {
  bool signIn = false, headless = false;
  std::string workflowFile, environment = "STAGE", bundle, scriptFile;
  long waitMs = 300000;
};

// The controller as the installer configures it (client values of the installer, secret from the
// deployment configuration).
zubro::vek::VekAppLibConfig InstallerConfig(const std::string& environment) {
  const bool production = environment == "PROD" || environment == "PRODUCTION";
  zubro::vek::VekAppLibConfig config;
  config.appId = "FWESD1";
  config.appVersion = "5.6.0.788";
  config.clientId = "QT_PX_RVN_8_3";
  config.clientSecret = DeploymentConfig::Get(production ? DeploymentConfig::kInstallerClientSecretProduction
                                                         : DeploymentConfig::kInstallerClientSecretStage);
  config.scope = "openid,ZubroID,nimbrel,nimbrel_sdk,read_organizations,sao.nbe_private,additional_info.account_type";
  config.environment = production ? 5 : 2;
  return config;
}

// Shows the workflow until its window closes (or the wait ends, which closes it). True when it closed.
bool ShowWorkflow(const std::shared_ptr<VekBrowserController>& adapter, std::unique_ptr<zubro::vek::WorkflowEntity> workflow,
                  const Options& options, const std::string& script, Clock::time_point deadline) {
  kivo::webview::UILoop loop;
  loop.startThread();
  kivo::webview::BrowserOptions browserOptions = kivo::webview::BrowserOptions::FromEnvironment();
  if (options.headless) browserOptions.headless = true;
  auto webHost = std::make_unique<kivo::webview::WebViewHost>(loop, browserOptions);
  auto host = std::make_unique<ChromiumBrowserHost>(*webHost);
  bool closed = false;
  if (!webHost->start() || !host->Open()) {
    std::fprintf(stderr, "kivo_signin: the browser did not start\n");
  } else {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::shared_ptr<NativeBrowser> browser;
    loop.postAndWait([&] {
      browser = NativeBrowser::Create(adapter, workflow, [done] { done->set_value(); }, options.bundle, host.get(),
                                      host.get(), "file://" + options.bundle + "/ui/spinner.html");
      if (!browser) return;
      host->Attach(browser);
      browser->Start();
    });
    if (browser) {
      std::string shown;
      bool timedOut = false;
      while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const std::string url = host->CurrentUrl();
        if (!url.empty() && url != shown) {
          shown = url;
          Print("page=" + Shown(url));
        }
        // Sent from the loop, not waited for: the page may be closing, and a page that closes
        // answers nothing.
        if (!script.empty()) loop.post([&host, &script] { host->RunScript(script); });
        if (!timedOut && Clock::now() >= deadline) {
          timedOut = true;
          std::fprintf(stderr, "kivo_signin: the wait ended; closing the window\n");
          // A credentials dialog holds the loop until it ends: it ends as cancelled first.
          host->CancelDialog();
          loop.post([&host] { host->PerformClose(); });
          deadline = Clock::now() + std::chrono::seconds(10);
        } else if (timedOut && Clock::now() >= deadline) {
          break;
        }
      }
      closed = finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      loop.postAndWait([&] { browser.reset(); });
    }
  }
  host.reset();
  webHost.reset();
  loop.stop();
  return closed;
}

}  // namespace

int CommandBrowser(int argc, char** argv, int at) {
  Options options;
  for (; at < argc; ++at) {
    const std::string arg = argv[at];
    const bool hasValue = at + 1 < argc;
    const bool valued = arg == "--workflow" || arg == "--environment" || arg == "--bundle" ||
                        arg == "--test-page-script" || arg == "--wait-ms";
    if (valued && !hasValue) return BrowserUsage(kivo_tools::NeedsValue(arg));
    if (arg == "--sign-in") {
      options.signIn = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--workflow" && hasValue) {
      options.workflowFile = argv[++at];
    } else if (arg == "--environment" && hasValue) {
      options.environment = argv[++at];
    } else if (arg == "--bundle" && hasValue) {
      options.bundle = argv[++at];
    } else if (arg == "--test-page-script" && hasValue) {
      options.scriptFile = argv[++at];
    } else if (arg == "--wait-ms" && hasValue) {
      char* end = nullptr;
      options.waitMs = std::strtol(argv[++at], &end, 10);
      if (*end != '\0' || options.waitMs <= 0) {
        return BrowserUsage("--wait-ms " + std::string(argv[at]) + " is not a positive number");
      }
    } else {
      return BrowserUsage(arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unexpected argument " + arg);
    }
  }
  if (options.signIn == !options.workflowFile.empty()) return BrowserUsage("give --sign-in or --workflow FILE");
  if (options.bundle.empty()) options.bundle = DefaultBundle();
  if (!IsBundle(options.bundle)) return BrowserUsage("no page bundle (ui/index.html) found; give --bundle DIR");
  std::string script, workflowJson;
  if (!options.scriptFile.empty() && !ReadFile(options.scriptFile, script)) {
    return BrowserUsage("cannot read " + options.scriptFile);
  }
  if (!options.workflowFile.empty() && !ReadFile(options.workflowFile, workflowJson)) {
    return BrowserUsage("cannot read " + options.workflowFile);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.waitMs);

  Reports reports;
  int result = 1;
  {
    auto controller = std::make_shared<VekController>(InstallerConfig(options.environment));
    controller->InitializeProfileUpdates([&reports](unsigned long id) { reports.Add(&Reports::data, id); },
                                         [&reports](unsigned long id) { reports.Add(&Reports::workflow, id); }, 5000);
    controller->InitializeWorkflows(zubro::vek::VekAppRuntimeConfig("en_US", "Zubro Installer", "5.6.0.788"), false);
    if (controller->ConfigFailed()) {
      std::fprintf(stderr, "kivo_signin: the sign-in controller refused its configuration\n");
      return 1;
    }
    auto adapter = std::make_shared<VekBrowserController>(controller);
    unsigned long requestId = 0;
    if (options.signIn) {
      requestId = controller->SignInWithoutSpinner();
      // The workflow, or data when nobody needs to sign in.
      std::unique_lock<std::mutex> lock(reports.mutex);
      reports.changed.wait_until(lock, deadline, [&] {
        return reports.workflow.count(requestId) != 0 || reports.data.count(requestId) != 0;
      });
      lock.unlock();
      if (reports.Has(&Reports::workflow, requestId)) workflowJson = adapter->GetWorkflow(requestId);
    }
    bool parsed = false;
    std::unique_ptr<zubro::vek::WorkflowEntity> workflow;
    if (!workflowJson.empty()) workflow = zubro::vek::WorkflowEntity::FromJsonString(workflowJson, parsed);
    if (!parsed || !workflow) {
      std::fprintf(stderr, "kivo_signin: %s\n", workflowJson.empty() ? "no workflow to show" : "the workflow does not read");
    } else {
      Print("workflow=" + workflow->GetId() + " type=" + workflow->GetType());
      if (ShowWorkflow(adapter, std::move(workflow), options, script, deadline)) {
        if (const auto last = adapter->LastResult()) {
          Print("result=" + Shown(last->GetResponse()));
          result = 0;
        }
      }
    }
    int status = 0;
    if (options.signIn) {
      // A finished workflow ends the request, or runs it again until its data is ready.
      reports.WaitFor(&Reports::data, requestId, std::min(deadline, Clock::now() + std::chrono::seconds(60)));
      status = controller->GetProfile(requestId).status.value();
    } else {
      status = controller->GetInMemoryResult().status.value();
    }
    Print("status=" + std::to_string(status));
    std::string token;
    const bool stored = controller->GetPrincipalDeviceToken(token) && !token.empty();
    std::fill(token.begin(), token.end(), '\0');
    Print(std::string("principal=") + (stored ? "stored" : "absent"));
  }
  return result;
}
