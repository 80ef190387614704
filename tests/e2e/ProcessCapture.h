#pragma once
// Runs a program as a real process with its standard output and standard error kept apart, and
// optionally inside a mount namespace of its own where a small tmpfs is mounted first: a volume that
// fills up, without touching the machine's own file systems (needs the right to mount: root).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "InstallerBundle.h"

extern char** environ;

namespace e2e {

struct Captured {
  int status = -1;  // exit status, or -1 when the process did not exit normally (or did not start)
  std::string out, err;
  int termsig = 0;
};

// Exit statuses of the child before its program runs.
inline constexpr int kNamespaceRefused = 96;
inline constexpr int kMountRefused = 97;
inline constexpr int kUserRefused = 98;

// The user and group a child runs its program as (set before the program starts; needs root).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// Runs `program` (no shell) with the environment additions `env` on top of this process's environment
// (without display variables), standard input from /dev/null. With `tmpfs` set, the program runs in a
// mount namespace of its own in which a tmpfs of `tmpfsKiB` KiB is mounted at the existing folder
// `tmpfs`; the mount ends with the namespace. With `user` set, the program runs as that user and group,
// with no supplementary groups. Collects both outputs until every writer (the program and anything it
// started) has closed them; `limit` only guards against a hung test.
inline Captured RunCapturing(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, std::chrono::seconds limit,
                             const std::string& tmpfs = "", unsigned tmpfsKiB = 0,
                             std::optional<RunAs> user = std::nullopt) {
  // Everything the child needs is made before the fork: after it, only system calls run.
  ChildCommand command(program, args, env);
  std::vector<char*>& argv = command.argv;
  std::vector<char*>& envp = command.envp;
  const std::string options = "size=" + std::to_string(tmpfsKiB) + "k,mode=0755";

  Captured result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    if (!tmpfs.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(kNamespaceRefused);
      }
      if (::mount("tmpfs", tmpfs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ::_exit(kMountRefused);
      }
    }
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
      ::_exit(kUserRefused);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true, hung = false;
  char buffer[4096];
  while (outOpen || errOpen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      hung = ready == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (hung) ::kill(pid, SIGKILL);  // the test fails instead of waiting on
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termsig = WTERMSIG(status);
  return result;
}

// Whether this process may mount a tmpfs in a mount namespace of its own (tried once, in a child).
inline bool CanMountPrivateTmpfs(const std::string& folder) {
  static int answer = -1;
  if (answer >= 0) return answer == 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  answer = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  return answer == 1;
}

}  // namespace e2e
