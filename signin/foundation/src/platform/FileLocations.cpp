#include "signin/foundation/platform/FileLocations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ConsoleUser.h"
#include "platform/TrustedFile.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"

namespace zubro::vek::internal {

namespace {

// Owned by root or the console user (or this process's user) and writable by nobody else.
bool TrustedOwnerAndMode(const struct stat& st) {
  uid_t user = ::geteuid();
  if (auto console = kivo::platform::GetConsoleUser()) user = console->uid;
  const bool owner = st.st_uid == 0 || st.st_uid == user || st.st_uid == ::geteuid();
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The helper executable is started with the user's secrets, and by a process running as root with
// root's rights: it counts only as a trusted file (platform/TrustedFile.h), a regular file that, with
// every folder up to "/", belongs to root (or to this process's own user, when that is not root) and
// is writable by nobody else. The launch checks it again and runs the checked descriptor.
bool IsTrustedHelper(const std::string& path) { return kivo::platform::OpenTrustedFile(path).ok(); }

}  // namespace

bool FileLocations::WriteTextToFile(const std::string& text, const std::string& path) {
  return !FileSystemUtils::WriteFile(path, text);
}

void FileLocations::BuildSharedComponentPath(const std::string& relative, std::string& base) {
  base += std::string("Zubro Desktop Common") + "/" + "Tarn" + "/" + relative;
}

void FileLocations::BuildKivoComponentPath(const std::string& relative, std::string& base) {
  base += std::string("Kivo") + "/" + "Merrow" + "/" + "P7" + "/" + relative;
}

bool FileLocations::GetVekUExecutablePath(std::string& path) {
  std::string folder;
  if (OSUtils::GetCommonAppSupportFolderPath(folder) != 0) {
    path.clear();
    return true;
  }
  std::string first = folder;
  BuildSharedComponentPath(kVekURelativePath, first);
  if (IsTrustedHelper(first)) {
    path = first;
    return false;
  }
  std::string second = folder;
  BuildKivoComponentPath(kVekURelativePath, second);
  if (IsTrustedHelper(second)) {
    path = second;
    return false;
  }
  path.clear();
  return true;
}

int FileLocations::GetConfigurationFolderPath(std::string& path) {
  std::string folder;
  const int status = OSUtils::GetCommonAppSupportFolderPath(folder);
  if (status != 0) return status;
  path = folder + kConfigurationFolder;
  return 0;
}

bool FileLocations::IsKeychainRoutedToVekU() {
  std::string folder;
  if (GetConfigurationFolderPath(folder) != 0) return false;
  // Whoever can place or replace this marker decides where keychain secrets go: it counts only when
  // neither it nor its folder can be changed by another user.
  struct stat folderStat {};
  if (::lstat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode) ||
      !TrustedOwnerAndMode(folderStat)) {
    return false;
  }
  struct stat markerStat {};
  const std::string marker = folder + "/" + kRoutingMarker;
  return ::lstat(marker.c_str(), &markerStat) == 0 && S_ISREG(markerStat.st_mode) &&
         TrustedOwnerAndMode(markerStat);
}

bool FileLocations::GetSSOCheckFilePaths(std::vector<std::string>& paths) {
  std::string support;
  if (OSUtils::GetUserAppSupportFolderPath(support) != 0) return true;
  const std::string maker = support + "/" + "Zubro";
  std::string home;
  OSUtils::GetConsoleUserHomeFolderPath(home);
  // Made (or found) on the way from the home folder, never through a link planted in it.
  if (!(OSUtils::MakeUserFolder(home + "/Library", 0700) && OSUtils::MakeUserFolder(support, 0755) &&
        OSUtils::MakeUserFolder(maker, 0755))) {
    return true;
  }
  paths.push_back(maker + "/" + ".zubrolicnotification");
  std::string shared;
  if (OSUtils::GetNotificationFilePath(shared) == 0) paths.push_back(shared);
  return false;
}

bool FileLocations::ReadFirstLineOfSupportFile(const std::string& name, std::string& line) {
  line.clear();
  std::string folder;
  if (OSUtils::GetCommonAppSupportFolderPath(folder) != 0 || folder.empty()) return false;
  std::string content;
  const int fd = ::open((folder + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.find('\n') != std::string::npos || content.size() > 65536) break;
  }
  ::close(fd);
  line = content.substr(0, content.find('\n'));
  return true;
}

}  // namespace zubro::vek::internal
