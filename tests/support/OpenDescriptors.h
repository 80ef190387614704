#pragma once
// What a process holds open, for the tests of what a started program inherits: this process's
// connected sockets at one end of a loopback server (each must be closed at exec, so that no program
// the process starts holds the connection), the open files two processes share, the whole set of
// descriptors a started program holds, and a descriptor left open at exec where a start that hands
// on more than it was asked to would hand it on.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// The numbers of the descriptors this process holds, the listing's own left out: what a program
// that reports what it was started with lists first thing.
inline std::set<int> OwnDescriptorNumbers() {
  std::set<int> numbers;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return numbers;
  const int own = ::dirfd(fds);
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) numbers.insert(fd);
  }
  ::closedir(fds);
  return numbers;
}

// The descriptors of connected sockets whose peer (or, with `accepted`, whose own address) is
// `address`:`port`.
inline std::vector<int> ConnectedSockets(const std::string& address, int port, bool accepted) {
  std::vector<int> found;
  for (const int fd : OwnDescriptorNumbers()) {
    // What the descriptor names is read from /proc, not from the descriptor: another thread of the
    // process (a server under test) may be closing it meanwhile.
    char named[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), named, sizeof named - 1) <= 0 || std::string(named).rfind("socket:", 0) != 0) continue;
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

// The numbers of the descriptors a process holds.
inline std::set<int> DescriptorNumbers(pid_t pid) {
  std::set<int> numbers;
  for (const auto& [fd, names] : DescriptorsOf(pid)) numbers.insert(fd);
  return numbers;
}

// The numbers as one text, "0 1 2".
inline std::string NumbersText(const std::set<int>& numbers) {
  std::string text;
  for (int n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text;
}

// {0, 1, 2} and the numbers `handed`: what a started program that was handed those holds.
inline std::set<int> StandardStreamsAnd(std::initializer_list<int> handed = {}) {
  std::set<int> numbers{0, 1, 2};
  numbers.insert(handed.begin(), handed.end());
  return numbers;
}

// A pipe opened without close-on-exec, as a library may open one, its reading end at `at` when that
// number is free (by default 3, the first above the standard streams; for a program handed more, the
// first above those): a start that leaves the first descriptor it should close open hands it on.
// Closed with the object.
class LeakedPipe {
 public:
  explicit LeakedPipe(int at = 3) {
    if (::pipe(ends_) != 0) {
      ends_[0] = ends_[1] = -1;
      return;
    }
    if (ends_[0] != at && ends_[1] != at && ::fcntl(at, F_GETFD) < 0 && errno == EBADF && ::dup2(ends_[0], at) == at) {
      ::close(ends_[0]);
      ends_[0] = at;
    }
  }
  ~LeakedPipe() {
    for (int fd : ends_)
      if (fd >= 0) ::close(fd);
  }
  LeakedPipe(const LeakedPipe&) = delete;
  LeakedPipe& operator=(const LeakedPipe&) = delete;
  bool ok() const { return ends_[0] >= 0; }
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  // What /proc names it: "pipe:[<inode>]".
  std::string name() const {
    struct stat st {};
    return ::fstat(ends_[0], &st) == 0 ? "pipe:[" + std::to_string(st.st_ino) + "]" : "";
  }

 private:
  int ends_[2] = {-1, -1};
};

// The child of this process that runs `program` (its path, links resolved) and sleeps in it,
// waited for up to 60 s; -1 when none came. For a program that a test has a start run as
// "exec /bin/sleep ...": once it sleeps it holds what its start handed it and nothing of its own.
inline pid_t SleepingChild(const std::string& program = "/bin/sleep") {
  std::error_code error;
  const std::string executable = std::filesystem::canonical(program, error).string();
  const std::string self = std::to_string(::getpid());
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      std::string stat;
      std::getline(std::ifstream(entry.path() / "stat"), stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close + 4, self.size() + 1, self + " ") != 0) continue;
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path() / "exe", unreadable).string() != executable) continue;
      // In its sleep: (clock_)nanosleep.
      long call = -1;
      std::ifstream(entry.path() / "syscall") >> call;
      if (call == SYS_clock_nanosleep || call == SYS_nanosleep) return std::atoi(name.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// What the sleeping child (SleepingChild) holds: its pid (-1 when none came) and its descriptors,
// listed before it is killed.
struct SleeperHeld {
  pid_t pid = -1;
  std::map<int, std::string> descriptors;
};
inline SleeperHeld EndSleepingChild() {
  SleeperHeld held;
  held.pid = SleepingChild();
  if (held.pid > 0) {
    held.descriptors = DescriptorsOf(held.pid);
    ::kill(held.pid, SIGKILL);
  }
  return held;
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
