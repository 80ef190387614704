#pragma once
// A private session bus for one test: dbus-daemon with a configuration of its own, listening on a
// socket in a private folder, so that nothing reaches the user's session bus. A stand-in service
// that owns a name on it answers the calls a test makes (FileManagerStub.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      why_ = "dbus-daemon is not installed (scripts/setup.sh installs it)";
      return;
    }
    char folder[] = "/tmp/kivo-bus-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      why_ = "no private folder";
      return;
    }
    folder_ = folder;
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir=" << folder_ << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The daemon prints its address once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
      line.push_back(c);
    }
    ::close(fds[0]);
    if (line.empty()) {
      why_ = "dbus-daemon did not report its address";
      return;
    }
    address_ = line;
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) {
      ::unlink((folder_ + "/bus.conf").c_str());
      // The daemon removes its socket; whatever is left goes with the folder.
      ::rmdir(folder_.c_str());
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool available() const { return !address_.empty(); }
  const std::string& why() const { return why_; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::string folder_;
  std::string address_;
  std::string why_;
  pid_t pid_ = -1;
};

}  // namespace kivo::test
