/*
 * Answers the logger's questions about the machine by passing them to KivoUtils and the platform
 * helpers and turning the replies into standard types, so callers need neither library's types. No
 * state is kept and no call depends on another; each asks afresh. The OS facts have no failure
 * result and return what the helper left in a default value.
 */
#include "LogPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LocalizationUtils.h"
#include "KivoUtils/OSUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/UserFolders.h"

namespace kivo::logplatform {

std::string ConsoleUserHome() {
  std::string home;
  // On failure the result is empty, whatever the call may have left in home.
  if (!KivoUtils::FileUtils::GetDirectoryPath(9, home)) return std::string();
  return home;
}

std::string ConsoleUserHomeByName() {
  std::string home;
  KivoUtils::FileUtils::GetDirectoryPath(10, home);
  return home;
}

// The ids are written only when the result is true.
bool ConsoleOwnerForRoot(unsigned& uid, unsigned& gid) {
  auto console = kivo::platform::ConsoleUserServedByRoot();
  if (!console) return false;
  uid = console->uid;
  gid = console->gid;
  return true;
}

void GiveToConsoleUser(int fd) {
  // A failure leaves the file root's; the user's own processes then cannot append, which costs
  // lines only.
  (void)kivo::platform::GiveToConsoleUser(fd);
}

void CurrentOSVersion(long& major, long& minor, long& patch) {
  KivoUtils::OSUtils::OSVersion version;
  KivoUtils::OSUtils::GetCurrentOSVersion(version);
  major = static_cast<long>(version.major);
  minor = static_cast<long>(version.minor);
  patch = static_cast<long>(version.patch);
}

std::string OSName() {
  KivoUtils::OSUtils::OSVersion version;
  KivoUtils::OSUtils::GetCurrentOSVersion(version);
  std::string name;
  KivoUtils::OSUtils::GetCurrentOSName(version, name);
  return name;
}

std::string OSVersionText() {
  KivoUtils::OSUtils::OSVersion version;
  KivoUtils::OSUtils::GetCurrentOSVersion(version);
  std::string text;
  KivoUtils::OSUtils::GetOSVersionStringFromOSVersion(version, text);
  return text;
}

std::string OSLocale() {
  std::string locale;
  KivoUtils::LocalizationUtils::GetOSLocale(locale);
  return locale;
}

int OSBitness() {
  // The starting value stands if the call does not set one.
  KivoUtils::OSUtils::OSBitness bitness = KivoUtils::OSUtils::OS_BITNESS_64;
  KivoUtils::OSUtils::GetCurrentOSBitness(bitness);
  return static_cast<int>(bitness);
}

bool DesktopManagerVersion(std::string& version) {
  std::string utilities;
  KivoUtils::FileUtils::GetDirectoryPath(37, utilities);  // ends in '/'
  // The result comes straight from the version lookup, and initializeHeader omits the entry when
  // it is false.
  return KivoUtils::FileUtils::getApplicationVersion(utilities + "ZNB/Nimbrel.app", version);
}

}  // namespace kivo::logplatform
