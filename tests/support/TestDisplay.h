#pragma once
// A private X display for one test: Xvfb on a display number it picks itself (-displayfd), with the
// light window manager openbox on it, so that the EWMH requests (_NET_ACTIVE_WINDOW) are answered.
// New windows are not given the focus by the window manager (focusNew off): only an activation
// request makes a window active. Alt+F4 is the window manager's close of the active window (what its
// close button does: WM_DELETE_WINDOW). The screen's pixels can be read (Xvfb's frame buffer file).
// Both programs end with the object.
//
// available() is false, with the reason in why(), when the programs are not installed (the set-up
// script installs them) or the display did not come up in time.
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::test {

class TestDisplay {
 public:
  TestDisplay() {
    for (const char* program :
         {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop", "/usr/bin/xwininfo"}) {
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
    xvfb_ = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-fbdir",
                   folder_},
                  actions, nullptr);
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
                             "<focus><focusNew>no</focusNew></focus>"
                             "<keyboard><keybind key=\"A-F4\"><action name=\"Close\"/></keybind></keyboard>"
                             "</openbox_config>\n";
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
      ::unlink((folder_ + "/Xvfb_screen0").c_str());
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

  // What the window manager and a desktop know of a window.
  struct WindowFacts {
    std::string instance, className;  // WM_CLASS
    std::string role;                  // WM_WINDOW_ROLE: the browser's "browser" or "pop-up"
    std::string title;                 // _NET_WM_NAME
    bool shown = false;                // mapped and not minimised
    int x = 0, y = 0, width = 0, height = 0;  // the window's own area on the screen (no frame)
  };

  // The windows the window manager manages (_NET_CLIENT_LIST), as decimal ids.
  std::vector<std::string> ClientWindows() const {
    std::vector<std::string> ids;
    const std::string out = Output({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST"});
    static const std::regex kId("0x[0-9a-fA-F]+");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), kId); it != std::sregex_iterator(); ++it) {
      ids.push_back(std::to_string(std::strtoul(it->str().c_str(), nullptr, 16)));
    }
    return ids;
  }

  WindowFacts Facts(const std::string& window) const {
    WindowFacts facts;
    const std::string props = Output({"/usr/bin/xprop", "-id", window, "WM_CLASS", "WM_WINDOW_ROLE", "_NET_WM_NAME",
                                      "_NET_WM_STATE"});
    std::smatch m;
    static const std::regex kClass("WM_CLASS\\(STRING\\) = \"([^\"]*)\", \"([^\"]*)\"");
    static const std::regex kRole("WM_WINDOW_ROLE\\(STRING\\) = \"([^\"]*)\"");
    static const std::regex kName("_NET_WM_NAME\\(UTF8_STRING\\) = \"([^\"]*)\"");
    if (std::regex_search(props, m, kClass)) {
      facts.instance = m[1];
      facts.className = m[2];
    }
    if (std::regex_search(props, m, kRole)) facts.role = m[1];
    if (std::regex_search(props, m, kName)) facts.title = m[1];
    const std::string info = Output({"/usr/bin/xwininfo", "-id", window});
    auto number = [&](const char* label) {
      const size_t at = info.find(label);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + std::string(label).size());
    };
    facts.x = number("Absolute upper-left X:");
    facts.y = number("Absolute upper-left Y:");
    facts.width = number("Width:");
    facts.height = number("Height:");
    facts.shown = info.find("Map State: IsViewable") != std::string::npos &&
                  props.find("_NET_WM_STATE_HIDDEN") == std::string::npos;
    return facts;
  }

  // The window manager's close of a window, as its close button: the window is made active, then
  // Alt+F4 (WM_DELETE_WINDOW to the window; it may refuse).
  void CloseWithWindowManager(const std::string& window) const {
    (void)Output({"/usr/bin/xdotool", "windowactivate", "--sync", window});
    (void)Output({"/usr/bin/xdotool", "key", "--clearmodifiers", "alt+F4"});
  }

  // A click of the mouse in the middle of a window (the user's touch of its page).
  void Click(const std::string& window) const {
    const WindowFacts facts = Facts(window);
    (void)Output({"/usr/bin/xdotool", "windowactivate", "--sync", window});
    (void)Output({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(facts.width / 2),
                  std::to_string(facts.height / 2), "click", "1"});
  }

  // Raises a window before the others and makes it active.
  void Raise(const std::string& window) const {
    (void)Output({"/usr/bin/xdotool", "windowraise", window});
    (void)Output({"/usr/bin/xdotool", "windowactivate", "--sync", window});
  }

  // The colour (0xRRGGBB) of a pixel of the screen as shown now; 0xFF000000 when it cannot be read.
  uint32_t PixelAt(int x, int y) const {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    if (!Screen(&width, &height, &rgba, x, y, 1, 1)) return 0xFF000000u;
    return uint32_t{rgba[0]} << 16 | uint32_t{rgba[1]} << 8 | rgba[2];
  }

  // The screen as shown now (from Xvfb's frame buffer, an XWD image), or a part of it: RGBA rows.
  bool Screen(uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgba, int left = 0, int top = 0,
              int columns = -1, int rows = -1) const {
    const int fd = ::open((folder_ + "/Xvfb_screen0").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    unsigned char header[100];
    uint32_t fields[25] = {};
    bool ok = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    for (int i = 0; ok && i < 25; ++i) {
      fields[i] = uint32_t{header[i * 4]} << 24 | uint32_t{header[i * 4 + 1]} << 16 | uint32_t{header[i * 4 + 2]} << 8 |
                  header[i * 4 + 3];
    }
    // Fields: header size 0, width 4, height 5, byte order 7, bits per pixel 11, bytes per line 12,
    // colours 19; 32-bit pixels only (the display's depth is 24).
    if (columns < 0) columns = static_cast<int>(fields[4]) - left;
    if (rows < 0) rows = static_cast<int>(fields[5]) - top;
    ok = ok && fields[11] == 32 && left >= 0 && top >= 0 && columns > 0 && rows > 0 &&
         static_cast<uint32_t>(left + columns) <= fields[4] && static_cast<uint32_t>(top + rows) <= fields[5];
    std::vector<uint8_t> line(ok ? static_cast<size_t>(columns) * 4 : 0);
    if (ok) rgba->assign(static_cast<size_t>(columns) * rows * 4, 0);
    for (int y = 0; ok && y < rows; ++y) {
      const off_t at = static_cast<off_t>(fields[0]) + static_cast<off_t>(fields[19]) * 12 +
                       static_cast<off_t>(top + y) * fields[12] + static_cast<off_t>(left) * 4;
      ok = ::pread(fd, line.data(), line.size(), at) == static_cast<ssize_t>(line.size());
      for (int x = 0; ok && x < columns; ++x) {
        const uint8_t* px = &line[static_cast<size_t>(x) * 4];
        uint8_t* out = &(*rgba)[(static_cast<size_t>(y) * columns + x) * 4];
        // Least significant byte first (0): blue, green, red; else unused, red, green, blue.
        out[0] = fields[7] == 0 ? px[2] : px[1];
        out[1] = fields[7] == 0 ? px[1] : px[2];
        out[2] = fields[7] == 0 ? px[0] : px[3];
        out[3] = 255;
      }
    }
    ::close(fd);
    if (!ok) return false;
    *width = static_cast<uint32_t>(columns);
    *height = static_cast<uint32_t>(rows);
    return true;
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
