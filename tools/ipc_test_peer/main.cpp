// A second process for the tests of locks, processes and the pipe bridge.
//
//   ipc_test_peer bridge <context> <pipe name> <time-out ms>
//       Links a bridge and prints "linked <result>". Every message packet is answered:
//         "quit"      close the bridge and exit 0
//         "big:<n>"   answer with a text of n bytes ("abc...z" repeated)
//         other       answer "echo:" + text, same type and tag
//       An error packet prints "error:<text>" and exits 0.
//   ipc_test_peer hold-mutex <id>          SystemLevelMutex: prints 1 or 0, then waits to be killed
//   ipc_test_peer hold-lock <path> <id>    NativeLock on the path: prints 1 or 0, then waits
//   ipc_test_peer squat <id>               what a hostile local user would try against the mutex of
//                                          that id: takes a unit of a System V set keyed on the lock
//                                          folder without undo, then the mutex itself; prints 1 or 0
//                                          for the mutex and exits without releasing anything
//   ipc_test_peer sleep <seconds>
//   ipc_test_peer exit <code>
//   ipc_test_peer raise <signal>           ends by that signal
//   ipc_test_peer ids <file>               writes its Uid, Gid and Groups lines of /proc/self/status
//   ipc_test_peer surroundings <file>      writes "pid <n>", "comm <its process name>", "sid <n>",
//                                          "tty <1 or 0>" (whether it has a controlling terminal),
//                                          "ttyerrno <n>" (the errno of opening "/dev/tty", 0 when
//                                          it opened), "uid <real> <effective> <saved>",
//                                          "gid <real> <effective> <saved>", "groups <its
//                                          supplementary groups, ascending, one blank apart>",
//                                          "cwd <folder>", "sigign <mask>" (its SigIgn line of
//                                          /proc/self/status), "fd <n> <target>" for every
//                                          descriptor it was started with and "env <name=value>"
//                                          for every variable of its environment; the file
//                                          appears whole (written beside it, then renamed)
//   ipc_test_peer search <arguments...>    stands in for the desktop's window tool: writes what
//                                          `surroundings` writes to the file that KIVO_PEER_REPORT
//                                          names, and lists no window
#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "KivoUtils/NativeLock.h"

namespace {

using CommunicationBridge::CBPacket;
using CommunicationBridge::CommBridgeImpl;

std::mutex gMutex;
std::condition_variable gArrived;
int gPending = 0;

void OnPacket(void*) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gPending;
  gArrived.notify_one();
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) pause();
}

int RunBridge(int context, const std::string& name, unsigned timeoutMs) {
  CommBridgeImpl bridge;
  int rc = bridge.initCommBridge(context, name, true, timeoutMs, OnPacket, nullptr);
  Say("linked " + std::to_string(rc));
  if (rc != 0) return 1;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(gMutex);
      gArrived.wait(lock, [] { return gPending > 0; });
      --gPending;
    }
    CBPacket packet;
    if (bridge.CBReadPacket(packet) != 0) continue;
    if (packet.type == CommunicationBridge::kPacketTypeError) {
      Say("error:" + packet.data);
      bridge.closeBridge();
      return 0;
    }
    if (packet.data == "quit") {
      bridge.closeBridge();
      return 0;
    }
    CBPacket answer{packet.type, packet.tag, 0, std::string()};
    if (packet.data.rfind("big:", 0) == 0) {
      size_t n = std::strtoul(packet.data.c_str() + 4, nullptr, 10);
      answer.data.resize(n);
      for (size_t i = 0; i < n; ++i) answer.data[i] = static_cast<char>('a' + i % 26);
    } else {
      answer.data = "echo:" + packet.data;
    }
    answer.length = static_cast<int32_t>(answer.data.size() + 1);
    bridge.CBWritePacket(answer);
  }
}

// What `surroundings` reports: the process's session, terminal, working folder, ignored signals,
// descriptors and environment, written to `path`.
bool WriteSurroundings(const char* path) {
  // The descriptors first: the report's own file and the listing's folder are opened after.
  std::string report;
  if (DIR* list = opendir("/proc/self/fd")) {
    const int own = dirfd(list);
    while (dirent* entry = readdir(list)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
      char target[4096];
      const ssize_t n = readlinkat(own, name.c_str(), target, sizeof target - 1);
      report += "fd " + name + " " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    }
    closedir(list);
  }
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int ttyError = tty >= 0 ? 0 : errno;
  if (tty >= 0) close(tty);
  uid_t real = 0, effective = 0, saved = 0;
  getresuid(&real, &effective, &saved);
  gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
  getresgid(&realGroup, &effectiveGroup, &savedGroup);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  std::sort(groups.begin(), groups.end());
  std::string groupList;
  for (gid_t group : groups) groupList += (groupList.empty() ? "" : " ") + std::to_string(group);
  char cwd[4096];
  std::string ignored;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const size_t value = line.find_first_not_of(" \t", 7);
    if (line.rfind("SigIgn:", 0) == 0 && value != std::string::npos) ignored = line.substr(value);
  }
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  report = "pid " + std::to_string(getpid()) + "\ncomm " + comm + "\nsid " + std::to_string(getsid(0)) + "\ntty " +
           (tty >= 0 ? "1" : "0") + "\nttyerrno " + std::to_string(ttyError) + "\nuid " + std::to_string(real) + " " +
           std::to_string(effective) + " " + std::to_string(saved) + "\ngid " + std::to_string(realGroup) + " " +
           std::to_string(effectiveGroup) + " " + std::to_string(savedGroup) + "\ngroups " + groupList + "\ncwd " +
           (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") +
           "\nsigign " + ignored + "\n" + report;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    report += "env " + std::string(*variable) + "\n";
  }
  const std::string part = std::string(path) + ".part";
  {
    std::ofstream out(part);
    out << report;
    if (!out.flush()) return false;
  }
  return rename(part.c_str(), path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "bridge" && argc == 5) {
    return RunBridge(std::atoi(argv[2]), argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  }
  if (mode == "hold-mutex" && argc == 3) {
    KivoUtils::SystemLevelMutex mutex(std::atoi(argv[2]));
    Say(mutex.acquireLock() ? "1" : "0");
    WaitToBeKilled();
  }
  if (mode == "hold-lock" && argc == 4) {
    KivoUtils::NativeLock lock(std::atoi(argv[3]), 1, static_cast<KivoUtils::LockType>(2), argv[2], false);
    Say(lock.acquireLock() ? "1" : "0");
    WaitToBeKilled();
  }
  if (mode == "squat" && argc == 3) {
    const int id = std::atoi(argv[2]);
    const char* folder = std::getenv("KIVO_LOCK_FOLDER");
    const key_t key = ftok(folder != nullptr ? folder : "/tmp", id);
    int set = key == -1 ? -1 : semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
    if (set != -1) semctl(set, 0, SETVAL, 1);
    if (set == -1 && key != -1) set = semget(key, 0, 0);
    if (set != -1) {
      struct sembuf take {};
      take.sem_num = 0;
      take.sem_op = -1;
      take.sem_flg = IPC_NOWAIT;  // no undo: the unit stays taken after this process ends
      semop(set, &take, 1);
    }
    KivoUtils::SystemLevelMutex mutex(id);
    Say(mutex.acquireLock() ? "1" : "0");
    std::_Exit(0);
  }
  if (mode == "sleep" && argc == 3) {
    sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "raise" && argc == 3) {
    std::signal(std::atoi(argv[2]), SIG_DFL);
    std::raise(std::atoi(argv[2]));
    return 3;
  }
  if (mode == "ids" && argc == 3) {
    std::ifstream status("/proc/self/status");
    std::ofstream out(argv[2]);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) {
        out << line << "\n";
      }
    }
    return out ? 0 : 1;
  }
  if (mode == "surroundings" && argc == 3) return WriteSurroundings(argv[2]) ? 0 : 1;
  if (mode == "search") {
    const char* report = std::getenv("KIVO_PEER_REPORT");
    return report != nullptr && WriteSurroundings(report) ? 0 : 1;
  }
  return 2;
}
