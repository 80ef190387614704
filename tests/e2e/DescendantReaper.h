#pragma once
// Ends what a test started. A run of the installer is more than the process a test starts: an
// uninstall or update relaunches itself from a temporary copy, the copy asks the helper tool for its
// elevated helper, and the tool's keeper (in a session of its own) starts that helper and waits for
// it. None of these is the test's child, and a test that fails half-way must not leave them running
// (holding the run's pipes, locks and folders) after it ends. While a DescendantReaper lives, this
// process is the subreaper of everything it starts: a process whose parent ends is adopted here
// instead of by init, so every process of a run stays a descendant of the test, whatever session or
// process group it moved to. endAll() (and the destructor) ends every descendant still there and
// collects it; processes that are no descendant of this test (another test's) are never signalled.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InstallerBundle.h"

namespace e2e {

// The state letter and parent of `pid` as /proc/<pid>/stat gives them; parent 0 when the process is gone.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
};
inline ProcessStat StatOf(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');  // the name may hold blanks and parentheses
  if (close == std::string::npos || close + 4 >= stat.size()) return {};
  // After the name: the state, then the parent's id.
  return {stat[close + 2], static_cast<pid_t>(std::atol(stat.c_str() + close + 4))};
}
inline pid_t ParentOf(pid_t pid) { return StatOf(pid).parent; }

// This process's descendants (pid, parent pid): the processes whose chain of parents reaches this
// process, those it adopted as their subreaper among them, also those that have ended and wait to be
// collected.
inline std::vector<std::pair<pid_t, pid_t>> Descendants() {
  std::map<pid_t, pid_t> parents;
  for (const pid_t pid : ProcessIds()) {
    if (const pid_t parent = ParentOf(pid); parent > 0) parents[pid] = parent;
  }
  const pid_t self = ::getpid();
  std::vector<std::pair<pid_t, pid_t>> found;
  for (const auto& [pid, parent] : parents) {
    pid_t up = parent;
    for (int depth = 0; depth < 64 && up > 1 && up != self; ++depth) {
      const auto next = parents.find(up);
      up = next == parents.end() ? 0 : next->second;
    }
    if (up == self) found.emplace_back(pid, parent);
  }
  return found;
}

// Whether `pid` is still a descendant of this process (its chain of parents, read now, reaches it).
inline bool IsDescendant(pid_t pid) {
  const pid_t self = ::getpid();
  pid_t up = ParentOf(pid);
  for (int depth = 0; depth < 64 && up > 1 && up != self; ++depth) up = ParentOf(up);
  return up == self;
}

// What this process's descendants are doing, for a test's failure message: per process its id,
// parent, state, program and the kernel function each of its threads waits in, and, where gdb is
// installed, every thread's stack.
inline std::string DescribeDescendants() {
  std::string text;
  const bool gdb = ::access("/usr/bin/gdb", X_OK) == 0 && ::access("/usr/bin/timeout", X_OK) == 0;
  for (const auto& [pid, parent] : Descendants()) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string name = ReadProcFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink((base + "/exe").c_str(), exe.data(), exe.size());
    exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
    text += "process " + std::to_string(pid) + " (" + name + ") of " + std::to_string(parent) + ", state " +
            StatOf(pid).state + ", " + exe + "\n";
    if (DIR* tasks = ::opendir((base + "/task").c_str())) {
      while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string at = base + "/task/" + task->d_name;
        std::string thread = ReadProcFile(at + "/comm");
        if (!thread.empty() && thread.back() == '\n') thread.pop_back();
        text += "  thread " + std::string(task->d_name) + " (" + thread + ") waits in " +
                ReadProcFile(at + "/wchan") + "\n";
      }
      ::closedir(tasks);
    }
    if (gdb && StatOf(pid).state != 'Z') {
      // Bounded: gdb gets a minute for each process.
      const std::string target = std::to_string(pid);
      const char* argv[] = {"/usr/bin/timeout", "60", "/usr/bin/gdb", "-batch", "-nx", "-p", target.c_str(),
                            "-ex", "thread apply all bt 30", nullptr};
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) continue;
      const pid_t child = ::fork();
      if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
      }
      ::close(fds[1]);
      std::string stacks;
      char buffer[4096];
      for (ssize_t got; child > 0 && (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        stacks.append(buffer, static_cast<size_t>(got));
      }
      ::close(fds[0]);
      if (child > 0) ::waitpid(child, nullptr, 0);
      for (size_t line = 0; line < stacks.size();) {
        const size_t end = std::min(stacks.find('\n', line), stacks.size());
        const std::string row = stacks.substr(line, end - line);
        if (row.rfind("Thread ", 0) == 0 || row.rfind("#", 0) == 0) text += "    " + row + "\n";
        line = end + 1;
      }
    }
  }
  return text;
}

class DescendantReaper {
 public:
  DescendantReaper() {
    int previous = 0;
    wasSubreaper_ = ::prctl(PR_GET_CHILD_SUBREAPER, &previous) == 0 && previous != 0;
    adopting_ = wasSubreaper_ || ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ~DescendantReaper() {
    endAll();
    if (!wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  DescendantReaper(const DescendantReaper&) = delete;
  DescendantReaper& operator=(const DescendantReaper&) = delete;

  // Whether orphans of this process's runs are adopted here (else they go to init, out of reach).
  bool adopting() const { return adopting_; }

  // Kills every descendant running now, in one pass, without collecting any (a thread of the test
  // may be waiting for its own child); the ids killed. The id is held before it is checked: once the
  // descriptor is open the id cannot pass to another process, and the check tells that it still names
  // a running descendant of this test (an ended one waits for its parent, or for this process once
  // its parent is gone).
  static std::set<pid_t> killAll() {
    std::set<pid_t> killed;
    for (const auto& [pid, parent] : Descendants()) {
      const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (process < 0) continue;
      if (StatOf(pid).state != 'Z' && IsDescendant(pid) &&
          ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0) {
        killed.insert(pid);
      }
      ::close(process);
    }
    return killed;
  }

  // Ends every descendant still running (SIGKILL: a run that is left over at this point has had its
  // chance to end its own way) and collects them; processes a killed parent leaves behind are adopted
  // and ended in the next round. The number of processes ended. Bounded: gives up after 30 s.
  size_t endAll() {
    std::set<pid_t> ended;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      collect();
      if (Descendants().empty() || std::chrono::steady_clock::now() > deadline) break;
      ended.merge(killAll());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended.size();
  }

  // Waits until no descendant is left (collecting those that end), up to `limit`; whether none is.
  bool waitForAll(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      if (Descendants().empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Collects this process's children that have ended, adopted ones included.
  static void collect() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

 private:
  bool wasSubreaper_ = false;
  bool adopting_ = false;
};

}  // namespace e2e
