// The page mediator's tester hook: the optional library "HTMLViewTester.dylib" in the tester folder
// (folder kind 21). It is loaded only when it is a trusted file whose owners, and those of every
// folder above it, are root or, in a process that does not run as root, the console user
// (platform/TrustedFile.h); the checked file itself is loaded, through its descriptor. A process
// running as root loads only what root owns: code another account can change would run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "KivoUtils/FileUtils.h"
#include "ViewMediatorLog.h"
#include "bootstrap/ConfigXml.h"
#include "platform/ConsoleUser.h"
#include "platform/TrustedFile.h"
#include "ui/ViewMediatorUI.h"
#include "webview/WebViewHost.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";
constexpr int32_t kTesterFolderKind = 21;
}  // namespace

void ViewMediatorUI::loadTesterLibrary() {
  std::string folder;
  if (!KivoUtils::FileUtils::GetDirectoryPath(kTesterFolderKind, folder) || folder.empty()) return;
  const std::string path = folder + "/" + kTesterLibraryName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // no tester: nothing to do
  kivo::platform::TrustOptions trust;
  if (::geteuid() != 0) {
    if (const auto console = kivo::platform::GetConsoleUser()) trust.alsoOwner = console->uid;
  }
  if (!kivo::platform::OpenTrustedFile(path, trust).ok()) {
    UILog(kivo::LOG_WARN, kComponent, "HTMLViewTester not loaded: it or its folder may be changed by another user.");
    return;
  }
  if (!testerLibrary.loadLibraryWithPath(path, trust)) return;
  UILog(kivo::LOG_TRACE, kComponent, "Successfully loaded HTMLViewTester.");
  using InitializeFn = void (*)(int, char**);
  auto initialize = reinterpret_cast<InitializeFn>(testerLibrary.getMethodHandle("initializeTester"));
  registerHtmlView = reinterpret_cast<RegisterHtmlViewFn>(testerLibrary.getMethodHandle("registerHTMLView"));
  if (initialize != nullptr) {
    const auto args = config != nullptr ? config->getCommandLineArgs() : std::pair<int, char**>(0, nullptr);
    initialize(args.first, args.second);
  }
}

void ViewMediatorUI::registerWithTester(const char* name, KivoUtils::UIUtils::HtmlView* view) {
  if (!testerLibrary.isLoaded() || registerHtmlView == nullptr) return;
  if (view != nullptr) {
    testerViews.insert(name);
  } else if (testerViews.erase(name) == 0) {
    return;
  }
  registerHtmlView(name, view);
}

void ViewMediatorUI::unregisterTesterViews() {
  for (const char* name : {"tyxType3", "tyx", "main"}) registerWithTester(name, nullptr);
}

pid_t ViewMediatorUI::browserPid() const { return host ? host->browser().pid() : -1; }
