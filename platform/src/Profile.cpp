/*
 * Holds one platform profile for the whole process behind a mutex. The first GetPlatformProfile
 * fills it from the environment unless SetPlatformProfile has stored one; a reset only empties it,
 * so the environment is read again at the next get.
 */
#include "platform/Profile.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace kivo::platform {
namespace {

std::mutex gMutex;
std::optional<PlatformProfile> gProfile;

bool EnvFlag(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  // Other non-empty text, such as "0" or "on", gives false and not the fallback.
  return std::strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0;
}

PlatformProfile FromEnvironment() {
  PlatformProfile p;
  if (const char* v = std::getenv("KIVO_OS_VERSION"); v && *v) p.osVersion = v;
  p.runningTranslated = EnvFlag("KIVO_TRANSLATED", p.runningTranslated);
  p.requireCaseInsensitive = EnvFlag("KIVO_REQUIRE_CASE_INSENSITIVE", p.requireCaseInsensitive);
  if (const char* v = std::getenv("KIVO_SCREEN_SCALE"); v && *v) {
    char* end = nullptr;
    double scale = std::strtod(v, &end);
    // The whole text must be a number above zero: "2x" or "-1" leaves the default scale.
    if (end != v && *end == '\0' && scale > 0) p.screenScale = scale;
  }
  return p;
}

}  // namespace

PlatformProfile GetPlatformProfile() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gProfile) gProfile = FromEnvironment();
  return *gProfile;
}

void SetPlatformProfile(const PlatformProfile& profile) {
  std::lock_guard<std::mutex> lock(gMutex);
  gProfile = profile;
}

void ResetPlatformProfileFromEnvironment() {
  std::lock_guard<std::mutex> lock(gMutex);
  gProfile.reset();
}

}  // namespace kivo::platform
