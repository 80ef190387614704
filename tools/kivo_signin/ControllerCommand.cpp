// kivo_signin controller: runs the sign-in controller as the installer does (construction, profile
// updates with a 5,000 ms wait, workflows), prints the initial status and every callback for a while,
// then destroys the controller. With --script FILE it runs the file's steps instead
// (ControllerScriptCommand.cpp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../common/ToolArguments.h"
#include "signin/controller/VekController.h"
#include "signin/foundation/platform/PlatformUtils.h"

namespace {

int ControllerUsage(const std::string& problem) {
  return kivo_tools::UsageError("kivo_signin", problem,
                                "usage: kivo_signin controller [--script FILE] [--seconds N] [--env 1|2|5|6] "
                                "[--app-id A] [--app-version V] [--client-id C] [--scope S] [--locale L]\n");
}

// Accepts only text that strtol consumes to its end: "12x" leaves end at 'x' and fails, and empty
// text is caught by the first test. A number too large for long is clamped to the type's limit, so
// the range check rejects it as long as low and high lie inside that limit. On failure out keeps
// its old value.
bool ParseNumber(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int RunControllerScript(const std::string& path, const zubro::vek::VekAppLibConfig& config, const std::string& locale,
                        long stepSeconds);  // ControllerScriptCommand.cpp

int CommandController(int argc, char** argv) {
  // -1 marks --seconds as not given, since the parser accepts nothing below 0. The two modes can
  // then apply different defaults, and an explicit 0 stays 0.
  long seconds = -1, environment = 5;
  std::string script;
  zubro::vek::VekAppLibConfig config;
  config.appId = "KSKT";
  config.appVersion = "1.0.0.1";
  std::string locale = "en_US";
  // Starts at 0, so the caller must pass argv already advanced past the command name.
  for (int i = 0; i < argc; ++i) {
    const std::string option = argv[i];
    const bool known = option == "--script" || option == "--seconds" || option == "--env" || option == "--app-id" ||
                       option == "--app-version" || option == "--client-id" || option == "--scope" ||
                       option == "--locale";
    if (!known) {
      return ControllerUsage(option.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(option)
                                                       : "unexpected argument " + option);
    }
    if (i + 1 >= argc) return ControllerUsage(kivo_tools::NeedsValue(option));
    // Takes the next argument whatever it looks like, so a value may itself begin with "-".
    const char* value = argv[++i];
    if (option == "--script") {
      script = value;
    } else if (option == "--seconds") {
      if (!ParseNumber(value, 0, 86400, seconds)) {
        return ControllerUsage("--seconds " + std::string(value) + " is out of range (0 .. 86400)");
      }
    } else if (option == "--env") {
      if (!ParseNumber(value, 1, 6, environment)) {
        return ControllerUsage("--env " + std::string(value) + " is not 1, 2, 5 or 6");
      }
    } else if (option == "--app-id") {
      config.appId = value;
    } else if (option == "--app-version") {
      config.appVersion = value;
    } else if (option == "--client-id") {
      config.clientId = value;
    } else if (option == "--scope") {
      config.scope = value;
    } else if (option == "--locale") {
      locale = value;
    }
  }
  config.environment = static_cast<int>(environment);
  // Decided after the loop so that options may follow --script. Here seconds limits the wait of
  // each step, 30 by default; below it is the length of the whole run, 3 by default.
  if (!script.empty()) return RunControllerScript(script, config, locale, seconds < 0 ? 30 : seconds);
  if (seconds < 0) seconds = 3;

  std::mutex output;
  auto print = [&output](const char* kind, unsigned long id) {
    std::lock_guard<std::mutex> guard(output);
    std::printf("%s %lu\n", kind, id);
    std::fflush(stdout);
  };
  {
    // The inner block destroys the controller before print and output, which its callbacks use by
    // reference.
    zubro::vekcontroller::VekController controller(config);
    const auto initial = controller.InitializeProfileUpdates([&](unsigned long id) { print("data", id); },
                                                             [&](unsigned long id) { print("workflow", id); }, 5000);
    {
      // Locked only once the call above has returned: a callback arriving during that call needs
      // the same mutex to print.
      std::lock_guard<std::mutex> guard(output);
      std::printf("init status=%d\n", initial.status.value());
      std::fflush(stdout);
    }
    controller.InitializeWorkflows(zubro::vek::VekAppRuntimeConfig(locale, "Zubro Installer", config.appVersion),
                                   false);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  // A failed initial status is only printed; it does not change the exit code.
  return 0;
}
