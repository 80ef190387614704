// kivo-facts: prints what the installer knows about this machine and where its folders lie.
//
//   kivo-facts
//
// It takes no arguments: --help prints the usage; anything else is wrong usage (exit status 2).
#include <cstdio>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "common/ToolArguments.h"
#include "platform/ConsoleUser.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

namespace {

const char* kUsage =
    "usage: kivo-facts\n"
    "  Prints the system root, the console user, the OS version and the installer's folder kinds.\n"
    "  -h, --help   this text\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (kivo_tools::IsHelp(argv[i])) return kivo_tools::Help(kUsage);
  }
  if (argc > 1) {
    const std::string arg = argv[1];
    return kivo_tools::UsageError("kivo-facts",
                                  arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unexpected argument " + arg,
                                  kUsage);
  }
  const auto settings = kivo::platform::GetSettings();
  const auto profile = kivo::platform::GetPlatformProfile();
  std::printf("System root:      %s\n", settings.systemRoot.c_str());
  if (auto user = kivo::platform::GetConsoleUser()) {
    std::printf("Console user:     %s (uid %u), home %s\n", user->name.c_str(),
                static_cast<unsigned>(user->uid), user->home.c_str());
  } else {
    std::printf("Console user:     none\n");
  }
  std::printf("OS version:       %s (profile)\n", profile.osVersion.c_str());
  std::printf("\nFolder kinds:\n");
  for (int kind = 0; kind <= 46; ++kind) {
    std::string path;
    if (KivoUtils::FileUtils::GetDirectoryPath(kind, path)) {
      std::printf("  %2d  %s\n", kind, path.c_str());
    } else {
      std::printf("  %2d  (invalid or not found)\n", kind);
    }
  }
  return 0;
}
