// Who the browser runs as when we are root: a fake browser records its ids, groups, home, arguments
// and open descriptors, then ends (so the start fails at once). A real browser started again under
// another account has its pages served.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/ConsoleUser.h"
#include "support/WebViewTestSupport.h"
#include "webview/Browser.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"

using namespace kivo::webview;
using kivo::platform::ConsoleUser;

namespace {

constexpr const char* kFakeBrowser = R"SH(#!/bin/sh
{
  grep -E '^(Uid|Gid|Groups):' /proc/self/status
  echo "HOME=$HOME"
  echo "USER=$USER"
  echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
  echo "TMPDIR=$TMPDIR"
  echo "https_proxy=$https_proxy"
  echo "socks_proxy=$socks_proxy"
  echo "credentials=${KIVO_PROXY_PASSWORD:-none}"
  echo "PATH=$PATH"
  echo "token=${ZARVO_DEPLOY_TOKEN:-none}"
  echo "sudo=${SUDO_COMMAND:-none}"
  echo "LANG=$LANG"
  echo "TZ=$TZ"
  echo "KIVO_TEST_STAND_IN=$KIVO_TEST_STAND_IN"
  echo "fds=$(ls /proc/$$/fd | sort -n | tr '\n' ' ')"
  for a in "$@"; do
    echo "arg=$a"
    case "$a" in --user-data-dir=*) stat -c 'data=%u %a' "${a#--user-data-dir=}";; esac
  done
  stat -c 'home=%u %a' "$HOME"
} > "$KIVO_TEST_BROWSER_RECORD" 2>&1
)SH";

// Lines of the record as key -> values ("Uid:\t1\t1\t1\t1" -> "1 1 1 1"; "arg=x" lines collected).
struct Record {
  std::map<std::string, std::string> fields;
  std::vector<std::string> args;
};

Record ReadRecord(const std::string& path) {
  Record r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t sep = line.find_first_of(":=");
    if (sep == std::string::npos) continue;
    const std::string key = line.substr(0, sep);
    std::string value = line.substr(sep + 1);
    std::replace(value.begin(), value.end(), '\t', ' ');
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    if (key == "arg")
      r.args.push_back(value);
    else
      r.fields[key] = value;
  }
  return r;
}

std::string Ids(unsigned id) {
  const std::string one = std::to_string(id);
  return one + " " + one + " " + one + " " + one;
}

class BrowserUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the browser changes its user only when we are root";
    // The fake must be reachable by the user it runs as.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fake = dir.write("browser", kFakeBrowser);
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  }
  void TearDown() override {
    kivo::platform::SetConsoleUserOverride(std::nullopt);
    ::unsetenv("KIVO_TEST_BROWSER_RECORD");
  }
  // Runs the fake once; its record goes to a folder owned by `uid`.
  Record Run(uid_t uid, std::vector<std::string>* argv = nullptr, int* leakedFd = nullptr) {
    const std::string folder = dir.path() + "/record-" + std::to_string(++runs);
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
    ::setenv("KIVO_TEST_BROWSER_RECORD", (folder + "/record").c_str(), 1);
    // A descriptor of ours that is not closed on exec: the browser must not inherit it.
    const int opened = ::open(fake.c_str(), O_RDONLY);
    const int fd = ::fcntl(opened, F_DUPFD, 50);  // clear of the browser's own 0 to 4
    ::close(opened);
    if (leakedFd != nullptr) *leakedFd = fd;
    BrowserOptions o = BrowserOptions::FromEnvironment();
    o.executable = fake;
    o.headless = true;
    o.caFile.clear();
    o.startTimeout = std::chrono::milliseconds(60000);
    Browser b(o);
    EXPECT_FALSE(b.start());  // the fake never answers
    if (argv != nullptr) *argv = b.arguments();
    ::close(fd);
    return ReadRecord(folder + "/record");
  }

  kivo::webview::test::ScratchDir dir;
  std::string fake;
  int runs = 0;
};

TEST_F(BrowserUserTest, RootRunsTheBrowserAsTheConsoleUserWithItsSandbox) {
  const std::string home = dir.path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), 4242, 4343), 0);
  kivo::platform::SetConsoleUserOverride(ConsoleUser{"kskt-console", 4242, 4343, home});
  ::setenv("XDG_CONFIG_HOME", (dir.path() + "/roots-config").c_str(), 1);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string savedTmpdir = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  int leaked = -1;
  const Record r = Run(4242, nullptr, &leaked);
  ::unsetenv("XDG_CONFIG_HOME");
  if (tmpdir != nullptr) ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
  // Real, effective, saved and file-system ids, and no group of ours.
  EXPECT_EQ(r.fields.at("Uid"), Ids(4242));
  EXPECT_EQ(r.fields.at("Gid"), Ids(4343));
  EXPECT_EQ(r.fields.at("Groups"), "4343");
  EXPECT_EQ(r.fields.at("HOME"), home);
  EXPECT_EQ(r.fields.at("USER"), "kskt-console");
  EXPECT_EQ(r.fields.at("XDG_CONFIG_HOME"), "");  // root's folders are not the user's
  // Root's temporary folder neither: the browser's own lies inside its private folder.
  std::string data;
  for (const std::string& arg : r.args)
    if (arg.rfind("--user-data-dir=", 0) == 0) data = arg.substr(16);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(r.fields.at("TMPDIR"), data + "/tmp");
  EXPECT_EQ(r.fields.at("data"), "4242 700");      // a profile folder of that user, private
  // With its sandbox wherever the sandbox can start for that user (here it can, or the test says so).
  BrowserAccount account{"kskt-console", 4242, 4343, {4343}, home};
  EXPECT_TRUE(SandboxWorksFor(account)) << "user namespaces are not available: the browser runs without its sandbox";
  EXPECT_EQ(std::count(r.args.begin(), r.args.end(), "--no-sandbox"), SandboxWorksFor(account) ? 0 : 1);
  std::istringstream fds(r.fields.at("fds"));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(leaked)) << r.fields.at("fds");
}

// Without an unprivileged console user the browser runs as "nobody", with a private home.
TEST_F(BrowserUserTest, RootWithoutAnotherConsoleUserRunsTheBrowserAsNobody) {
  const auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged account named nobody";
  struct Case {
    const char* what;
    std::optional<ConsoleUser> console;
  };
  const Case cases[] = {
      {"console user root", ConsoleUser{"root", 0, 0, "/var/empty"}},
      {"no console user", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::platform::SetConsoleUserOverride(c.console);
    std::vector<std::string> argv;
    const Record r = Run(nobody->uid, &argv);
    ASSERT_FALSE(r.fields.empty()) << "the fake did not run";
    EXPECT_EQ(r.fields.at("Uid"), Ids(nobody->uid));
    EXPECT_EQ(r.fields.at("Gid"), Ids(nobody->gid));
    EXPECT_EQ(r.fields.at("data"), std::to_string(nobody->uid) + " 700");
    // Its home lies in its own profile folder.
    EXPECT_EQ(r.fields.at("home"), std::to_string(nobody->uid) + " 700");
    EXPECT_EQ(r.fields.at("HOME").rfind("/tmp/kivo-browser-", 0), 0u) << r.fields.at("HOME");
    const auto account = BrowserAccountForRoot();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->uid, nobody->uid);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--no-sandbox"), SandboxWorksFor(*account) ? 0 : 1);
  }
}

// Root's proxy credentials do not reach the browser's account: its processes can read the
// browser's environment. The proxy itself stays (host and port); the user name and password do not,
// whatever the proxy setting is named and even with a "/" in the password.
TEST_F(BrowserUserTest, RootsProxyCredentialsStayOutOfTheBrowsersEnvironment) {
  const auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged account named nobody";
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  ::setenv("https_proxy", "http://kskt-user:kskt-proxy-secret@127.0.0.1:3128/", 1);
  ::setenv("socks_proxy", "socks5://kskt-user:kskt/secret@127.0.0.1:1080", 1);
  ::setenv("KIVO_PROXY_PASSWORD", "kskt-proxy-secret", 1);
  // Nor do root's other secrets, whatever their names, and root's search path; what is the user's to
  // have (the locale, the time zone, this system's own settings) stays.
  const std::map<std::string, std::string> roots = {
      {"ZARVO_DEPLOY_TOKEN", "zarvo-demo-token-7781"},
      {"SUDO_COMMAND", "/bin/kivo-demo-command"},
      {"PATH", "/root/kivo-tools/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LANG", "de_DE.UTF-8"},
      {"TZ", "Europe/Berlin"},
      {"KIVO_TEST_STAND_IN", "kept"},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : roots) {
    const char* old = std::getenv(name.c_str());
    saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  const Record r = Run(nobody->uid);
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ::unsetenv("https_proxy");
  ::unsetenv("socks_proxy");
  ::unsetenv("KIVO_PROXY_PASSWORD");
  EXPECT_EQ(r.fields.count("socks_proxy") ? r.fields.at("socks_proxy") : "(none)", "socks5://127.0.0.1:1080");
  ASSERT_FALSE(r.fields.empty()) << "the fake did not run";
  EXPECT_EQ(r.fields.at("Uid"), Ids(nobody->uid));
  EXPECT_EQ(r.fields.at("https_proxy"), "http://127.0.0.1:3128");
  EXPECT_EQ(r.fields.at("credentials"), "none");
  EXPECT_EQ(r.fields.at("token"), "none");
  EXPECT_EQ(r.fields.at("sudo"), "none");
  EXPECT_EQ(r.fields.at("PATH"), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(r.fields.at("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(r.fields.at("TZ"), "Europe/Berlin");
  EXPECT_EQ(r.fields.at("KIVO_TEST_STAND_IN"), "kept");
}

}  // namespace

// The browser started again runs as the account of that moment, which may be another than the
// first's (the console user's entry is gone, and it falls back to "nobody"): the page server serves
// that account's connections too, or every page of the new browser would be refused.
TEST_F(BrowserUserTest, ABrowserRestartedUnderAnotherAccountHasItsPagesServed) {
  const auto nobody = kivo::platform::LookupUser("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged account named nobody";
  kivo::platform::SetConsoleUserOverride(ConsoleUser{"kskt-console", 4242, 4343, ""});
  UILoop loop;
  loop.startThread();
  BrowserOptions o = BrowserOptions::FromEnvironment();
  o.headless = true;
  o.caFile.clear();
  WebViewHost host(loop, o);
  ASSERT_TRUE(host.start()) << "browser did not start";
  PageServer& server = host.pageServer();
  dir.write("page.html", "<p>hello</p>");
  ASSERT_TRUE(server.addRoot(dir.path()));
  const std::string request = "GET " + dir.path() + "/page.html HTTP/1.1\r\nHost: " + server.address() + ":" +
                              std::to_string(server.port()) + "\r\nCookie: " + kTokenCookie + "=" + server.token() +
                              "\r\nConnection: close\r\n\r\n";
  // The first bytes of the answer to the page's request made as `uid` ("" when it ended unanswered).
  auto fetchAs = [&](uid_t uid) { return kivo::webview::test::RequestAsUser(uid, server.address(), server.port(), request); };
  ASSERT_EQ(host.browser().userId(), 4242u);
  EXPECT_EQ(kivo::webview::test::StatusOf(fetchAs(4242)), 200) << "the first browser's account";

  kivo::platform::SetConsoleUserOverride(std::optional<ConsoleUser>{});
  ASSERT_TRUE(host.restartBrowser()) << "browser did not start again";
  ASSERT_EQ(host.browser().userId(), nobody->uid);
  EXPECT_EQ(kivo::webview::test::StatusOf(fetchAs(nobody->uid)), 200) << "the restarted browser's account was refused";
}
