#pragma once
// A private X display for one test: Xvfb on a display number it picks itself (-displayfd), with the
// light window manager openbox on it, so that the EWMH requests (_NET_ACTIVE_WINDOW) are answered.
// New windows are not given the focus by the window manager (focusNew off): only an activation
// request makes a window active. Both programs end with the object.
//
// available() is false, with the reason in why(), when the programs are not installed (the set-up
// script installs them) or the display did not come up in time.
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
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::test {

class TestDisplay {
 public:
  TestDisplay() {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop"}) {
      if (::access(program, X_OK) != 0) {
        why_ = std::string(program) + " is not installed (scripts/setup.sh installs it)";
        return;
      }
    }
    char folder[] = "/tmp/kivo-display-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      why_ = "no private folder";
      return;
    }
    folder_ = folder;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "no pipe";
      return;
    }
    // Xvfb writes the number of the display it took to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    xvfb_ = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, actions,
                  nullptr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (xvfb_ > 0 && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not report a display";
      return;
    }
    display_ = ":" + number;
    const std::string config = folder_ + "/rc.xml";
    std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                             "<focus><focusNew>no</focusNew></focus></openbox_config>\n";
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> env = Environment();
    openbox_ = Spawn({"/usr/bin/openbox", "--sm-disable", "--config-file", config}, actions, &env);
    posix_spawn_file_actions_destroy(&actions);
    // The window manager is there once it names its check window on the root window.
    while (openbox_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (Output({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id #") != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "the window manager did not start";
  }

  ~TestDisplay() {
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (!folder_.empty()) {
      ::unlink((folder_ + "/rc.xml").c_str());
      ::rmdir(folder_.c_str());
    }
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  bool available() const { return ready_; }
  const std::string& why() const { return why_; }
  // ":<number>", the value for DISPLAY.
  const std::string& display() const { return display_; }

  // This process's environment with DISPLAY naming the test display.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display_);
    return env;
  }

  // Runs a program on the test display (argument vector, no shell) and returns its standard output;
  // gives up after 30 s.
  std::string Output(const std::vector<std::string>& args) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> env = Environment();
    const pid_t pid = Spawn(args, actions, &env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (pid > 0) {
      ::kill(pid, SIGKILL);  // nothing when it has ended already; reaped below either way
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    return out;
  }

  // The window that the window manager reports as active (a decimal id), "" when none.
  std::string ActiveWindow() const {
    std::string out = Output({"/usr/bin/xdotool", "getactivewindow"});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // The first visible window of a process (a decimal id), waiting up to 60 s; "" when none came.
  std::string WindowOf(pid_t pid) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = Output({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
      const size_t end = out.find('\n');
      if (end != std::string::npos && end > 0) return out.substr(0, end);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // Starts a program on the test display (argument vector, standard streams on /dev/null); its pid,
  // or -1. The caller ends and reaps it.
  pid_t Start(const std::vector<std::string>& args) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> env = Environment();
    const pid_t pid = Spawn(args, actions, &env);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:
  static pid_t Spawn(const std::vector<std::string>& args, const posix_spawn_file_actions_t& actions,
                     const std::vector<std::string>* env) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env != nullptr) {
      for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env != nullptr ? envp.data() : environ) != 0)
      return -1;
    return pid;
  }

  std::string folder_;
  std::string display_;
  std::string why_;
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  bool ready_ = false;
};

}  // namespace kivo::test
