#pragma once
// Facts that only the original platform has, fixed by a profile with defaults that let a normal
// Linux run pass. Tests switch the profile to reach refusal paths.
//
// Defaults, and the environment variables that override them at first use:
//   osVersion                  "10.15.7"   KIVO_OS_VERSION
//   runningTranslated          false       KIVO_TRANSLATED=1
//   requireCaseInsensitive     false       KIVO_REQUIRE_CASE_INSENSITIVE=1
//       (when true, volumes that distinguish letter case are refused, as on the original platform)
//   screenScale                1.0         KIVO_SCREEN_SCALE
#include <string>

namespace kivo::platform {

struct PlatformProfile {
  std::string osVersion = "10.15.7";
  bool runningTranslated = false;
  bool requireCaseInsensitive = false;
  double screenScale = 1.0;
};

PlatformProfile GetPlatformProfile();
void SetPlatformProfile(const PlatformProfile& profile);
void ResetPlatformProfileFromEnvironment();

}  // namespace kivo::platform
