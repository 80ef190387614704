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

namespace kivo::logplatform {

std::string ConsoleUserHome() {
  std::string home;
  if (!KivoUtils::FileUtils::GetDirectoryPath(9, home)) return std::string();
  return home;
}

std::string ConsoleUserHomeByName() {
  std::string home;
  KivoUtils::FileUtils::GetDirectoryPath(10, home);
  return home;
}

bool ConsoleOwnerForRoot(unsigned& uid, unsigned& gid) {
  if (geteuid() != 0) return false;
  auto console = kivo::platform::GetConsoleUser();
  if (!console || console->uid == 0) return false;
  uid = console->uid;
  gid = console->gid;
  return true;
}

void GiveToConsoleUser(int fd) {
  unsigned uid = 0, gid = 0;
  if (fd >= 0 && ConsoleOwnerForRoot(uid, gid)) {
    if (fchown(fd, uid, gid) != 0) {
      // The file stays root's; the user's own processes then cannot append, which costs lines only.
    }
  }
}

bool MakeUserFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    GiveToConsoleUser(fd);
    close(fd);
  }
  return true;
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
  KivoUtils::OSUtils::OSBitness bitness = KivoUtils::OSUtils::OS_BITNESS_64;
  KivoUtils::OSUtils::GetCurrentOSBitness(bitness);
  return static_cast<int>(bitness);
}

bool DesktopManagerVersion(std::string& version) {
  std::string utilities;
  KivoUtils::FileUtils::GetDirectoryPath(37, utilities);  // ends in '/'
  return KivoUtils::FileUtils::getApplicationVersion(utilities + "ZNB/Nimbrel.app", version);
}

}  // namespace kivo::logplatform
