// kivo_signin sso-watch --seconds N [--quiet-ms MS]
//   Watches the single-sign-on flag file ("Library/Application Support/Zubro/.zubrolicnotification"
//   of the home folder) for N seconds and prints "cause=<n>" for every debounced change (2 sign-out,
//   3 sign-in). Once the watch runs, "watching <path>" goes to standard error. --quiet-ms shortens the
//   5-second quiet period (for tests). SIGINT and SIGTERM end the watch early.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../common/ToolArguments.h"
#include "signin/controller/VekSSOHandler.h"

namespace {

bool ParseCount(const char* text, long minimum, long maximum, long& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < minimum || v > maximum) return false;
  value = v;
  return true;
}

int SsoWatchUsage(const std::string& problem) {
  return kivo_tools::UsageError("kivo_signin", problem, "usage: kivo_signin sso-watch --seconds N [--quiet-ms MS]\n");
}

}  // namespace

int CommandSsoWatch(int argc, char** argv, int from) {
  using zubro::vek::internal::VekSSOHandler;
  long seconds = -1, quietMs = 5000;
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" || a == "--quiet-ms") {
      if (i + 1 >= argc) return SsoWatchUsage(kivo_tools::NeedsValue(a));
      long& target = a == "--seconds" ? seconds : quietMs;
      const std::string value = argv[++i];
      if (!ParseCount(value.c_str(), 0, 86400000, target)) {
        return SsoWatchUsage(a + " " + value + " is not a number in range (0 .. 86400000)");
      }
    } else {
      return SsoWatchUsage(a.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(a) : "unexpected argument " + a);
    }
  }
  if (seconds < 0) return SsoWatchUsage("--seconds is required");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: they inherit it

  auto handler = VekSSOHandler::Create(
      [](zubro::vek::internal::AuthCheckTrigger cause) {
        std::printf("cause=%d\n", static_cast<int>(cause));
        std::fflush(stdout);
      },
      zubro::vek::ControllerClock::Steady(), std::chrono::milliseconds(quietMs));
  if (handler->GetFlagFilePath().empty()) {
    std::fprintf(stderr, "kivo_signin: no flag file path\n");
    return 1;
  }
  handler->StartWatching();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool announced = false;
  int status = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (!announced && handler->IsWatching()) {
      std::fprintf(stderr, "watching %s\n", handler->GetFlagFilePath().c_str());
      announced = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    const long step = announced ? std::min<long>(left.count(), 200) : std::min<long>(left.count(), 5);
    timespec wait{step / 1000, (step % 1000) * 1000000};
    if (sigtimedwait(&signals, nullptr, &wait) > 0) break;
  }
  if (!announced && seconds > 0) status = 1;  // the watch never ran
  handler->Stop();
  return status;
}
