// The page mediator's tester hook: the optional library "HTMLViewTester.dylib" in the tester folder
// (folder kind 21). It is loaded only when the library and its folder belong to root or the console
// user and nobody else may write them; the checked file itself is loaded, through its descriptor.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "KivoUtils/FileUtils.h"
#include "ViewMediatorLog.h"
#include "bootstrap/ConfigXml.h"
#include "platform/ConsoleUser.h"
#include "ui/ViewMediatorUI.h"
#include "webview/WebViewHost.h"

namespace {
constexpr const char* kComponent = "ViewMediatorUI";
constexpr int32_t kTesterFolderKind = 21;

// Owned by root or the console user, and writable by nobody else.
bool Trusted(const struct stat& st) {
  const auto console = kivo::platform::GetConsoleUser();
  const bool owner = st.st_uid == 0 || (console && st.st_uid == console->uid);
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

void ViewMediatorUI::loadTesterLibrary() {
  std::string folder;
  if (!KivoUtils::FileUtils::GetDirectoryPath(kTesterFolderKind, folder) || folder.empty()) return;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  const int fd = ::openat(dir, kTesterLibraryName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ::close(dir);
    return;  // no tester: nothing to do
  }
  struct stat dirStat {}, fileStat {};
  const bool trusted = ::fstat(dir, &dirStat) == 0 && ::fstat(fd, &fileStat) == 0 && S_ISDIR(dirStat.st_mode) &&
                       S_ISREG(fileStat.st_mode) && Trusted(dirStat) && Trusted(fileStat);
  ::close(dir);
  if (!trusted) {
    ::close(fd);
    UILog(kivo::LOG_WARN, kComponent, "HTMLViewTester not loaded: it or its folder may be changed by another user.");
    return;
  }
  const bool loaded = testerLibrary.loadLibraryWithPath("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!loaded) return;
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
