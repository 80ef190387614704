// kivo-facts: prints what the installer knows about this machine and where its folders lie.
#include <cstdio>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

int main() {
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
