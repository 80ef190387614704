#pragma once
// What a process holds open, for the tests of what a started program inherits: this process's
// connected sockets at one end of a loopback server (each must be closed at exec, so that no program
// the process starts holds the connection), and the open files two processes share.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kivo::test {

// The descriptors of connected sockets whose peer (or, with `accepted`, whose own address) is
// `address`:`port`.
inline std::vector<int> ConnectedSockets(const std::string& address, int port, bool accepted) {
  std::vector<int> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  const int own = ::dirfd(fds);
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in self{}, peer{};
    socklen_t selfSize = sizeof self, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 || self.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
      continue;
    const sockaddr_in& end = accepted ? self : peer;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &end.sin_addr, text, sizeof text);
    if (text == address && ntohs(end.sin_port) == port) found.push_back(fd);
  }
  ::closedir(fds);
  return found;
}

// Whether the descriptor is closed at exec.
inline bool ClosedAtExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The descriptors of a process: number and what it names.
inline std::map<int, std::string> DescriptorsOf(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    found[std::atoi(entry.path().filename().c_str())] = std::filesystem::read_symlink(entry.path(), unreadable).string();
  }
  return found;
}

// The open files that process `holder` holds under a descriptor above its standard streams and
// `owner` holds under one above its own: "<holder's number> <what it names> (<owner's number>)".
// One open file is told by the kernel (kcmp); where it cannot compare, by the socket's or pipe's
// inode.
inline std::vector<std::string> SharedOpenFiles(pid_t holder, pid_t owner) {
  std::vector<std::string> shared;
  const std::map<int, std::string> owners = DescriptorsOf(owner);
  for (const auto& [fd, names] : DescriptorsOf(holder)) {
    if (fd <= STDERR_FILENO) continue;
    for (const auto& [ownerFd, ownerNames] : owners) {
      if (ownerFd <= STDERR_FILENO) continue;
      const long same = ::syscall(SYS_kcmp, holder, owner, KCMP_FILE, fd, ownerFd);
      const bool one = same >= 0 ? same == 0
                                 : (names.rfind("socket:", 0) == 0 || names.rfind("pipe:", 0) == 0) && names == ownerNames;
      if (one) shared.push_back(std::to_string(fd) + " " + names + " (" + std::to_string(ownerFd) + ")");
    }
  }
  return shared;
}

}  // namespace kivo::test
