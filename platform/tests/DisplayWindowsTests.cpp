// The client of the X display: against a display server of the test's own on a socket in its
// sandbox (what it sends, how it takes hostile answers), and against Xvfb with a window manager
// (the windows of a process, a dialog tied to its window).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ConsoleUser.h"
#include "platform/DisplayWindows.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"
#include "support/TestDisplay.h"

namespace kp = kivo::platform;

namespace {

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
// An entry of an authority file (big-endian lengths, as the X libraries write them).
std::string AuthorityEntry(uint16_t family, const std::string& address, const std::string& number,
                           const std::string& name, const std::string& data) {
  std::string out;
  auto field = [&](const std::string& s) {
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xff));
    out += s;
  };
  out.push_back(static_cast<char>(family >> 8));
  out.push_back(static_cast<char>(family & 0xff));
  field(address);
  field(number);
  field(name);
  field(data);
  return out;
}
std::string HostName() {
  struct utsname names {};
  return ::uname(&names) == 0 ? names.nodename : "";
}

// A display server of the test's own on "<folder>/X7": it takes one client, records the cookie of
// its set-up and answers as `answer` says (the bytes the client sent so far, and where it writes).
class FakeDisplay {
 public:
  // Reads the client's requests and answers them; returns false to stop answering (and close).
  using Answer = std::function<bool(int fd, uint8_t opcode, uint16_t sequence, const std::string& request)>;

  FakeDisplay(const std::string& folder, std::string setUpAnswer, Answer answer)
      : setUpAnswer_(std::move(setUpAnswer)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path_ = folder + "/X7";
    ::unlink(path_.c_str());
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
      return;
    server_ = std::thread([this] { serve(); });
  }
  ~FakeDisplay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  std::string cookieName, cookieData;  // what the client's set-up carried (read after the client is done)

  // The set-up answer of a display with one screen whose root window is `root`.
  static std::string Accepting(uint32_t root) {
    std::string data(32, '\0');
    data[20] = 1;  // screens
    std::string screen;
    Put32(screen, root);
    screen.resize(40, '\0');
    data += screen;
    std::string out = {1, 0};
    Put16(out, 11);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(data.size() / 4));
    return out + data;
  }
  // A reply to request `sequence` with `extra` 4-byte units announced after the 32 bytes and
  // `words` 32-bit values given as the property's value.
  static std::string Reply(uint16_t sequence, uint8_t format, uint32_t type, const std::vector<uint32_t>& words,
                           uint32_t announced) {
    std::string out = {1, static_cast<char>(format)};
    Put16(out, sequence);
    Put32(out, announced);
    Put32(out, type);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(words.size()));
    out.resize(32, '\0');
    for (uint32_t w : words) Put32(out, w);
    return out;
  }

 private:
  static bool ReadAll(int fd, char* to, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, to + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char head[12];
    if (ReadAll(fd, head, sizeof head)) {
      const size_t n = static_cast<uint8_t>(head[6]) | static_cast<uint8_t>(head[7]) << 8;
      const size_t d = static_cast<uint8_t>(head[8]) | static_cast<uint8_t>(head[9]) << 8;
      std::string rest((n + 3) / 4 * 4 + (d + 3) / 4 * 4, '\0');
      if (ReadAll(fd, rest.data(), rest.size())) {
        cookieName = rest.substr(0, n);
        cookieData = rest.substr((n + 3) / 4 * 4, d);
        bool going = setUpAnswer_.empty() || ::write(fd, setUpAnswer_.data(), setUpAnswer_.size()) > 0;
        uint16_t sequence = 0;
        while (going) {
          char request[4];
          if (!ReadAll(fd, request, sizeof request)) break;
          const size_t length = (static_cast<uint8_t>(request[2]) | static_cast<uint8_t>(request[3]) << 8) * 4u;
          std::string body(length >= 4 ? length - 4 : 0, '\0');
          if (!ReadAll(fd, body.data(), body.size())) break;
          going = answer_(fd, static_cast<uint8_t>(request[0]), ++sequence, std::string(request, 4) + body);
        }
        // Keeps the connection until the client closes it.
        char ignored;
        while (going && ::read(fd, &ignored, 1) > 0) {
        }
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::string path_;
  std::string setUpAnswer_;
  Answer answer_;
  std::thread server_;
};

class DisplayConnectionTest : public ::testing::Test {
 protected:
  DisplayConnectionTest() { kp::SetDisplaySocketFolderForTesting(sandbox_.base()); }
  ~DisplayConnectionTest() override { kp::SetDisplaySocketFolderForTesting(""); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = sandbox_.base() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  kivo::test::Sandbox sandbox_;
};

// The cookie is the authority file's for this machine's display of that number (or for any), and
// only from a regular file of the display's user, not through a link.
TEST_F(DisplayConnectionTest, TheCookieIsTheDisplayUsersForThisDisplay) {
  const std::string host = HostName();
  const std::string cookie = "0123456789abcdef";
  const std::string entries = AuthorityEntry(256, "elsewhere", "7", "MIT-MAGIC-COOKIE-1", "other host") +
                              AuthorityEntry(256, host, "3", "MIT-MAGIC-COOKIE-1", "other display") +
                              AuthorityEntry(256, host, "7", "XDM-AUTHORIZATION-1", "other kind") +
                              AuthorityEntry(256, host, "7", "MIT-MAGIC-COOKIE-1", cookie) +
                              AuthorityEntry(256, host, "7", "MIT-MAGIC-COOKIE-1", "a later one");
  const std::string file = write("authority", entries);
  const std::string wild = write("wild", AuthorityEntry(65535, "", "", "MIT-MAGIC-COOKIE-1", "any display"));
  const std::string cut = write("cut", entries.substr(0, entries.size() - 3));
  const std::string link = sandbox_.base() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const uid_t me = ::geteuid();
  struct Case {
    const char* what;
    std::string display, file;
    uid_t owner;
    std::string sent;  // the cookie the display gets; empty: none
  } cases[] = {
      {"this display's", ":7", file, me, cookie},
      {"of its screen 0", ":7.0", file, me, cookie},
      {"through the local name", "unix:7", file, me, cookie},
      {"for any display", ":7", wild, me, "any display"},
      {"a cut file", ":7", cut, me, cookie},  // the entries before the cut stand
      {"through a link", ":7", link, me, ""},
      {"another user's file", ":7", file, me + 1, ""},
      {"no file", ":7", sandbox_.base() + "/missing", me, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisplay display(sandbox_.base(), FakeDisplay::Accepting(0x2a), [](int, uint8_t, uint16_t, const std::string&) {
      return true;
    });
    auto connection = kp::DisplayConnection::Open(c.display, c.file, c.owner);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->root(), 0x2au);
    connection.reset();
    EXPECT_EQ(display.cookieName, c.sent.empty() ? "" : "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(display.cookieData, c.sent);
  }
  // A display over the network, or a name that is none, is not used.
  for (const char* name : {"remote.example:7", "localhost:7", ":x", ":7.y", "", "/tmp/.X11-unix/X7"}) {
    EXPECT_EQ(kp::DisplayConnection::Open(name, file, me), nullptr) << name;
  }
}

// Root working for the console user takes the cookie of that user's file, never its own.
TEST_F(DisplayConnectionTest, RootForTheConsoleUserTakesThatUsersCookie) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  const auto nobody = kp::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  const std::string host = HostName();
  const std::string users = write("users", AuthorityEntry(256, host, "7", "MIT-MAGIC-COOKIE-1", "the user's"));
  ASSERT_EQ(::chown(users.c_str(), nobody->uid, nobody->gid), 0);
  const std::string roots = write("roots", AuthorityEntry(256, host, "7", "MIT-MAGIC-COOKIE-1", "root's"));
  kp::SetConsoleUserOverride(nobody);
  const kivo::test::ScopedEnv display("DISPLAY", ":7");
  for (const auto& [file, sent] : {std::pair<std::string, std::string>{users, "the user's"}, {roots, ""}}) {
    SCOPED_TRACE(file);
    const kivo::test::ScopedEnv authority("XAUTHORITY", file.c_str());
    FakeDisplay server(sandbox_.base(), FakeDisplay::Accepting(0x2a),
                       [](int, uint8_t, uint16_t, const std::string&) { return true; });
    EXPECT_NE(kp::DisplayConnection::Open(), nullptr);
    EXPECT_EQ(server.cookieData, sent);
  }
  kp::SetConsoleUserOverride(std::nullopt);
}

// A server on the display's socket that runs as a user other than root, the display's user and this
// process's user (one who took a name the display left unused) is no display: it gets nothing, the
// display user's cookie least of all. One of the display user's own is the display. The server runs
// as nobody in a child process; the socket's name is bound before and listened on as nobody, as
// such a server would.
TEST_F(DisplayConnectionTest, OnlyAServerOfRootsOrTheDisplayUsersGetsTheCookie) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  const auto nobody = kp::LookupUser(std::string("nobody"));
  ASSERT_TRUE(nobody.has_value());
  const std::string entry = AuthorityEntry(256, HostName(), "7", "MIT-MAGIC-COOKIE-1", "the user's");
  const std::string roots = write("roots", entry);
  const std::string users = write("users", entry);
  ASSERT_EQ(::chown(users.c_str(), nobody->uid, nobody->gid), 0);
  const std::string accepting = FakeDisplay::Accepting(0x2a);
  struct Case {
    const char* what;
    std::string file;
    uid_t owner;
    bool display;  // the server is taken for the display
  } cases[] = {
      {"a server of another user's", roots, 0, false},
      {"the display user's own server", users, nobody->uid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = sandbox_.base() + "/X7";
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      // Only system calls here: the set-up is read whole, answered as a display that accepts, and
      // what it carried is reported.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->gid, nobody->gid, nobody->gid) != 0 ||
          ::setresuid(nobody->uid, nobody->uid, nobody->uid) != 0 || ::listen(listener, 1) != 0)
        ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      const int fd = ::accept(listener, nullptr, nullptr);
      char got[512];
      size_t have = 0, want = 12;
      while (fd >= 0 && have < want) {
        const ssize_t n = ::read(fd, got + have, want - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have == 12) {
          const size_t name = static_cast<uint8_t>(got[6]) | static_cast<uint8_t>(got[7]) << 8;
          const size_t data = static_cast<uint8_t>(got[8]) | static_cast<uint8_t>(got[9]) << 8;
          want = std::min(sizeof got, 12 + (name + 3) / 4 * 4 + (data + 3) / 4 * 4);
        }
      }
      if (have == want && ::write(fd, accepting.data(), accepting.size()) < 0) ::_exit(1);
      if (::write(report[1], got, have) < 0) ::_exit(1);
      ::close(report[1]);
      while (fd >= 0 && ::read(fd, got, sizeof got) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    auto connection = listening ? kp::DisplayConnection::Open(":7", c.file, c.owner) : nullptr;
    EXPECT_EQ(connection != nullptr, c.display);
    connection.reset();
    ::shutdown(listener, SHUT_RDWR);  // a server that was never reached stops waiting
    std::string received;
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(n));
    ::close(report[0]);
    ::close(listener);
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(listening);
    EXPECT_EQ(received.find("the user's") != std::string::npos, c.display) << received.size() << " bytes sent";
    if (!c.display) {
      EXPECT_EQ(received, "") << "a server of another user's was sent the set-up";
    }
  }
}

// Whatever the display answers, no answer is waited for without a bound, nor read past its limit:
// a display that refuses, says nothing, stops mid-answer, announces a huge answer, or answers what
// was not asked ends the connection (nothing is found), and the caller goes on. A property of
// another kind than asked for is no window, and the connection goes on.
TEST_F(DisplayConnectionTest, AHostileOrSilentDisplayEndsTheConnection) {
  const std::string none;
  using Answer = FakeDisplay::Answer;
  const auto atoms = [](const Answer& properties) -> Answer {
    return [properties](int fd, uint8_t opcode, uint16_t sequence, const std::string& request) {
      if (opcode == 16) {  // an atom for every name
        const std::string reply = FakeDisplay::Reply(sequence, 0, 300 + sequence, {}, 0);
        return ::write(fd, reply.data(), reply.size()) > 0;
      }
      return properties(fd, opcode, sequence, request);
    };
  };
  struct Case {
    const char* what;
    std::string setUp;
    Answer answer;
    bool opens;
    bool goesOn = false;  // the connection still takes requests afterwards
  } cases[] = {
      {"refuses the connection", std::string{0, 5, 11, 0, 0, 0, 2, 0} + "nope\0\0\0\0",
       [](int, uint8_t, uint16_t, const std::string&) { return true; }, false},
      {"says nothing", "", [](int, uint8_t, uint16_t, const std::string&) { return true; }, false},
      {"stops mid-answer", FakeDisplay::Accepting(0x2a).substr(0, 20),
       [](int, uint8_t, uint16_t, const std::string&) { return true; }, false},
      {"never answers a request", FakeDisplay::Accepting(0x2a),
       [](int, uint8_t, uint16_t, const std::string&) { return true; }, true},
      {"announces a huge property", FakeDisplay::Accepting(0x2a), atoms([](int fd, uint8_t, uint16_t sequence,
                                                                          const std::string&) {
         const std::string reply = FakeDisplay::Reply(sequence, 32, 33, {1, 2}, 0x40000000);
         return ::write(fd, reply.data(), reply.size()) > 0;
       }),
       true},
      {"answers a later request", FakeDisplay::Accepting(0x2a), atoms([](int fd, uint8_t, uint16_t sequence,
                                                                        const std::string&) {
         const std::string reply = FakeDisplay::Reply(static_cast<uint16_t>(sequence + 5), 32, 33, {1}, 1);
         return ::write(fd, reply.data(), reply.size()) > 0;
       }),
       true},
      {"gives a property of another kind", FakeDisplay::Accepting(0x2a), atoms([](int fd, uint8_t, uint16_t sequence,
                                                                                 const std::string&) {
         const std::string reply = FakeDisplay::Reply(sequence, 8, 31, {0x41414141}, 1);
         return ::write(fd, reply.data(), reply.size()) > 0;
       }),
       true, true},
      {"closes", FakeDisplay::Accepting(0x2a), [](int, uint8_t, uint16_t, const std::string&) { return false; },
       true},
      {"sends events without end", FakeDisplay::Accepting(0x2a),
       [](int fd, uint8_t, uint16_t, const std::string&) {
         std::string event(32, '\0');
         event[0] = 28;  // a property changed
         while (::send(fd, event.data(), event.size(), MSG_NOSIGNAL) > 0) {
         }
         return false;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisplay display(sandbox_.base(), c.setUp, c.answer);
    auto connection = kp::DisplayConnection::Open(":7", none, ::geteuid());
    ASSERT_EQ(connection != nullptr, c.opens);
    if (!connection) continue;
    std::vector<kp::DisplayWindow> windows = {1};
    EXPECT_FALSE(connection->clientWindows(&windows));
    EXPECT_TRUE(windows.empty());
    kp::DisplayWindow active = 7;
    EXPECT_FALSE(connection->activeWindow(&active));
    EXPECT_EQ(connection->setTransientFor(5, 6), c.goesOn);
  }
}

// On a real display with a window manager: the window a process shows is found by its process id,
// and a window tied to it as its dialog (WM_TRANSIENT_FOR, of type WINDOW as the window manager
// reads it) stays above it when that window is raised and made active.
TEST(DisplayWindows, AProcessWindowAndADialogTiedToIt) {
  kivo::test::TestDisplay screen;
  if (!screen.available()) GTEST_SKIP() << screen.why();
  const kivo::test::ScopedEnv display("DISPLAY", screen.display().c_str());
  const kivo::test::ScopedEnv noAuthority("XAUTHORITY", nullptr);
  const pid_t parentPid = screen.Start({"/usr/bin/zenity", "--info", "--title=Kivo parent", "--text=parent"});
  const pid_t dialogPid = screen.Start({"/usr/bin/zenity", "--info", "--title=Kivo dialog", "--text=dialog"});
  ASSERT_GT(parentPid, 0);
  ASSERT_GT(dialogPid, 0);
  const std::string parentId = screen.WindowOf(parentPid), dialogId = screen.WindowOf(dialogPid);
  ASSERT_FALSE(parentId.empty());
  ASSERT_FALSE(dialogId.empty());
  const kp::DisplayWindow parent = static_cast<kp::DisplayWindow>(std::stoul(parentId));
  const kp::DisplayWindow dialog = static_cast<kp::DisplayWindow>(std::stoul(dialogId));

  EXPECT_EQ(kp::ApplicationWindowOf(parentPid), parent);
  EXPECT_EQ(kp::ApplicationWindowOf(dialogPid), dialog);
  EXPECT_EQ(kp::ApplicationWindowOf(::getpid()), 0u) << "this process shows no window";
  {
    const kivo::test::ScopedEnv noDisplay("DISPLAY", nullptr);
    EXPECT_EQ(kp::ApplicationWindowOf(parentPid), 0u) << "without a display";
  }

  auto connection = kp::DisplayConnection::Open();
  ASSERT_NE(connection, nullptr);
  kp::DisplayWindow tied = 1;
  ASSERT_TRUE(connection->transientFor(dialog, &tied));
  EXPECT_EQ(tied, 0u);
  ASSERT_TRUE(connection->setTransientFor(dialog, parent));
  ASSERT_TRUE(connection->transientFor(dialog, &tied));
  EXPECT_EQ(tied, parent);
  char expected[64];
  std::snprintf(expected, sizeof expected, "WM_TRANSIENT_FOR(WINDOW): window id # 0x%x", parent);
  EXPECT_NE(screen.Output({"/usr/bin/xprop", "-id", dialogId, "WM_TRANSIENT_FOR"}).find(expected), std::string::npos);

  // The parent raised and made active (a click on it): the dialog stays above it.
  screen.Raise(parentId);
  const std::string stacking = screen.Output({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  char parentHex[16], dialogHex[16];
  std::snprintf(parentHex, sizeof parentHex, "0x%x", parent);
  std::snprintf(dialogHex, sizeof dialogHex, "0x%x", dialog);
  ASSERT_NE(stacking.find(parentHex), std::string::npos) << stacking;
  ASSERT_NE(stacking.find(dialogHex), std::string::npos) << stacking;
  EXPECT_GT(stacking.find(dialogHex), stacking.find(parentHex)) << "the dialog went behind its window: " << stacking;

  for (pid_t pid : {parentPid, dialogPid}) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace
