#include "webview/Browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/StringUtils.h"
#include "platform/ConsoleUser.h"
#include "platform/JsonText.h"
#include "platform/ProgramStart.h"

extern char** environ;

namespace kivo::webview {
namespace {

// Private folders: /tmp/<prefix>XXXXXX, locked through <folder>.lock while in use.
constexpr const char* kFolderPrefix = "kivo-browser-";

// Largest single message read from the browser (screenshots are the big ones).
constexpr size_t kMaxMessageBytes = 256u * 1024 * 1024;

// The DevTools pipe's numbers in the browser (--remote-debugging-pipe): commands in, answers and
// events out.
constexpr int kCommandFd = 3;
constexpr int kAnswerFd = 4;

// The longest a tool of the browser's set-up (certutil) may run, and the check of its sandbox.
constexpr std::chrono::seconds kToolWait{60};
constexpr std::chrono::seconds kSandboxProbeWait{5};

// stop(): how long it waits for the pipe to be free, and for room for its "Browser.close".
constexpr std::chrono::milliseconds kStopLockWait{200};
constexpr std::chrono::milliseconds kStopWriteWait{500};

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// "http://user:pw@host:3128/" -> "http://host:3128"; empty when there is no host.
std::string stripProxy(const std::string& raw) {
  std::string scheme = "http";
  std::string rest = raw;
  auto sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  // Everything up to the last "@" is user information, even a password written with a "/" in it.
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return "";
  for (char c : rest) {
    // Only host, port and IPv6 brackets reach the browser's argument.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '[' || c == ']' || c == '_'))
      return "";
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks4") return "";
  return scheme + "://" + rest;
}

// Deepest folder level of a private folder that is looked into: a profile is a few levels deep,
// and the browser's account could nest folders without end.
constexpr int kMaxTreeDepth = 64;

// The names in an open folder, "." and ".." left out.
std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Removes what an open folder holds. Folders are entered relative to their parent and never
// through a link, so a folder swapped for a link meanwhile leads nowhere else; goes on past entries
// that vanished or could not be removed: as much as possible goes.
void removeEntries(int dir, int depth) {
  for (const std::string& name : namesIn(dir)) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (depth < kMaxTreeDepth) {
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        removeEntries(sub, depth + 1);
        ::close(sub);
      }
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

void removeTree(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) return;
  const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      const int top = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (top >= 0) {
        removeEntries(top, 1);
        ::close(top);
      }
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(parent, name.c_str(), 0);
    }
  }
  ::close(parent);
}

// Gives everything an open folder holds to uid:gid, never through a link. Only for a folder that
// root made and no other user could reach yet.
bool giveEntries(int dir, uid_t uid, gid_t gid, int depth) {
  if (depth > kMaxTreeDepth) return false;
  for (const std::string& name : namesIn(dir)) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return false;
      const bool given = giveEntries(sub, uid, gid, depth + 1);
      ::close(sub);
      if (!given) return false;
    }
    if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  return true;
}

// The private folder (made by root, 0700) and all it holds become the account's; the folder itself
// last, so nobody else could reach into it before.
bool giveTree(const std::string& path, uid_t uid, gid_t gid) {
  const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return false;
  struct stat st{};
  const bool ok = ::fstat(top, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 077) == 0 && giveEntries(top, uid, gid, 1) && ::fchown(top, uid, gid) == 0;
  ::close(top);
  return ok;
}

std::optional<BrowserAccount> accountOf(const platform::ConsoleUser& user, bool useHome) {
  BrowserAccount account;
  account.name = user.name;
  account.uid = user.uid;
  account.gid = user.gid;
  account.groups = platform::GroupsOfUser(user);
  struct stat st{};
  if (useHome && !user.home.empty() && ::lstat(user.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == user.uid)
    account.home = user.home;
  return account;
}

// The null-ended vector of pointers to `strings` that a program's arguments or environment are.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The account a program of the browser runs as.
platform::ProgramAccount ProgramAccountOf(const BrowserAccount& account) {
  return platform::ProgramAccount{account.uid, account.gid, account.groups};
}

// The preferences a new profile starts with (its folder "Default" in the private folder), and the
// browser's own settings (its file "Local State"). The pages the browser shows are the installer's
// own: it never offers to translate one (the Translate feature switched off on the command line does
// not keep that offer away), and nothing of the browser opens over them, whatever reaches the
// browser: no printing, no downloads (saving a page is one) and no file dialogs (save, open). The
// developer tools cannot be switched off so, as that also ends the browser's control over its pipe:
// the web view host closes their window (WebViewHost).
constexpr const char* kProfileFolder = "Default";
constexpr const char* kProfilePreferences =
    "{\"translate\":{\"enabled\":false},\"printing\":{\"enabled\":false},\"download_restrictions\":3}\n";
constexpr const char* kLocalState = "{\"select_file_dialogs\":{\"allowed\":false}}\n";

// Writes `text` into the new file `path` (0600), never through a link.
bool writeNewFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && written == text.size();
}

// Writes the profile's preferences and the browser's settings into the new private folder
// `userDataDir` (0700, ours alone): a folder and new files of their own.
bool writeProfilePreferences(const std::string& userDataDir) {
  const std::string profile = userDataDir + "/" + kProfileFolder;
  if (::mkdir(profile.c_str(), 0700) != 0) return false;
  return writeNewFile(profile + "/Preferences", kProfilePreferences) &&
         writeNewFile(userDataDir + "/Local State", kLocalState);
}

// A start of the browser's program, as `account` (null: as ourselves): its standard streams on
// /dev/null, nothing else of ours, and it dies with us, even on kill -9.
platform::ProgramLaunch BrowserLaunch(const std::vector<char*>& argv, const std::vector<char*>& envp,
                                      const platform::ProgramAccount* account) {
  platform::ProgramLaunch launch;
  launch.path = argv[0];
  launch.argv = argv.data();
  launch.envp = envp.data();
  for (int& stream : launch.streams) stream = platform::ProgramLaunch::kNullStream;
  launch.account = account;
  launch.endsWithStarter = true;
  return launch;
}

// Runs a tool of the browser's set-up (argument vector, this process's environment and standard input,
// its output discarded) and waits for it up to kToolWait; whether it ended with status 0.
bool runQuiet(const std::vector<std::string>& args) {
  const std::vector<char*> argv = Pointers(args);
  platform::ProgramLaunch launch;
  launch.path = argv[0];
  launch.argv = argv.data();
  launch.envp = environ;
  launch.streams[STDOUT_FILENO] = platform::ProgramLaunch::kNullStream;
  launch.streams[STDERR_FILENO] = platform::ProgramLaunch::kNullStream;
  int error = 0;
  const pid_t pid = platform::StartProgram(launch, error);
  int status = 0;
  return pid > 0 && platform::WaitForProgram(pid, kToolWait, status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

bool WebViewDebugSwitchOn() {
  std::string debugDir;
  struct stat st{};
  return KivoUtils::FileUtils::GetDirectoryPath(21, debugDir) && ::lstat((debugDir + "/webview.debug").c_str(), &st) == 0;
}

BrowserOptions BrowserOptions::FromEnvironment() {
  BrowserOptions o;
  o.executable = envOr("KIVO_CHROMIUM", "/usr/bin/chromium");
  o.headless = envOr("KIVO_WEBVIEW_HEADLESS", "") == "1";
  o.caFile = envOr("KIVO_CA_FILE", "");
  // The views' debug switch keeps the developer tools.
  o.developerTools = WebViewDebugSwitchOn();
  return o;
}

std::vector<std::string> ProxyArguments(const char* httpsProxy, const char* httpProxy,
                                        const char* noProxy) {
  std::vector<std::string> out;
  std::string https = httpsProxy ? stripProxy(httpsProxy) : "";
  std::string http = httpProxy ? stripProxy(httpProxy) : "";
  if (https.empty() && http.empty()) return out;
  if (https == http || http.empty() || https.empty()) {
    out.push_back("--proxy-server=" + (https.empty() ? http : https));
  } else {
    out.push_back("--proxy-server=http=" + http + ";https=" + https);
  }
  if (noProxy != nullptr && *noProxy != '\0') {
    std::string list;
    std::string item;
    std::string all = std::string(noProxy) + ",";
    for (char c : all) {
      if (c == ',') {
        if (!item.empty() && item.find_first_of("; \t") == std::string::npos) {
          if (!list.empty()) list += ';';
          list += item;
        }
        item.clear();
      } else if (c != ' ') {
        item += c;
      }
    }
    if (!list.empty()) out.push_back("--proxy-bypass-list=" + list);
  }
  return out;
}

std::optional<BrowserAccount> BrowserAccountForRoot() {
  const auto console = platform::GetConsoleUser();
  if (console && console->uid != 0) return accountOf(*console, true);
  const auto nobody = platform::LookupUser(std::string("nobody"));
  if (nobody && nobody->uid != 0) return accountOf(*nobody, false);
  return std::nullopt;
}

bool SandboxWorksFor(const BrowserAccount& account) {
  // Built before fork: the child only makes system calls.
  const platform::ProgramAccount id = ProgramAccountOf(account);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (platform::BecomeAccount(id) != 0) _exit(2);
    _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  }
  // The child makes a few system calls and ends; the bound only guards against a hang.
  int status = 0;
  return platform::WaitForProgram(child, kSandboxProbeWait, status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

Browser::Browser(BrowserOptions options) : options_(std::move(options)) {}

Browser::~Browser() { stop(); }

// Private folders of browsers whose installer was killed: ours (same owner, real folder and lock
// file) and no longer locked by a living process. The lock file goes last, so a removal that a
// still-exiting browser child got in the way of is tried again by a later start.
static void sweepStaleFolders() {
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> locks;
  const std::string suffix = ".lock";
  while (dirent* e = ::readdir(tmp)) {
    std::string name = e->d_name;
    if (name.rfind(kFolderPrefix, 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      locks.push_back("/tmp/" + name);
  }
  ::closedir(tmp);
  for (const auto& lock : locks) {
    // Anybody may place a FIFO under such a name: the open never waits for a writer, and only our
    // own regular file is taken for a lock.
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat lst{};
    // An empty lock file is another start's, between its creation and its first lock: it is not
    // even locked for a moment here, or that start's own lock would fail.
    if (fstat(fd, &lst) == 0 && S_ISREG(lst.st_mode) && lst.st_uid == geteuid() && lst.st_size > 0 &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Held during the removal: no other start works on the same folder.
      std::string dir = lock.substr(0, lock.size() - suffix.size());
      struct stat st{};
      // Root's folders belong to the account its browser ran as; removal never follows a link.
      bool ours = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  (st.st_uid == geteuid() || geteuid() == 0);
      if (ours) removeTree(dir);
      if (::lstat(dir.c_str(), &st) != 0) ::unlink(lock.c_str());
    }
    ::close(fd);
  }
}

bool Browser::prepareHome() {
  sweepStaleFolders();
  std::string pattern = std::string("/tmp/") + kFolderPrefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;  // exclusive, mode 0700
  userDataDir_ = pattern;
  // Held while we live: a later run removes the folder once nobody holds it.
  lockFd_ = ::open((userDataDir_ + ".lock").c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;
  // Only a lock file with content was ever held: a sweep leaves a fresh, empty one alone.
  const std::string owner = std::to_string(getpid()) + "\n";
  if (::write(lockFd_, owner.data(), owner.size()) != static_cast<ssize_t>(owner.size())) return false;
  // The browser's temporary files (its single-instance socket among them) go inside the folder, so
  // that they go with it, even when the browser had to be killed.
  if (::mkdir((userDataDir_ + "/tmp").c_str(), 0700) != 0) return false;
  if (!writeProfilePreferences(userDataDir_)) return false;
  // A private home: for a CA to trust, or for an account without a home of its own.
  if (!options_.caFile.empty() || (account_ && account_->home.empty())) {
    homeDir_ = userDataDir_ + "/home";
    if (::mkdir(homeDir_.c_str(), 0700) != 0) return false;
  }
  if (!options_.caFile.empty()) {
    // Its NSS database trusts the given CA; the user's own database is untouched.
    std::string db = homeDir_ + "/.pki/nssdb";
    if (::mkdir((homeDir_ + "/.pki").c_str(), 0700) != 0 || ::mkdir(db.c_str(), 0700) != 0) return false;
    if (!runQuiet({"/usr/bin/certutil", "-N", "-d", "sql:" + db, "--empty-password"}) ||
        !runQuiet({"/usr/bin/certutil", "-A", "-d", "sql:" + db, "-n", "kivo-local-ca", "-t", "C,,", "-i",
                   options_.caFile}))
      return false;
  }
  // Made by root, then given to the browser's account; the lock file stays root's.
  return !account_ || giveTree(userDataDir_, account_->uid, account_->gid);
}

std::vector<std::string> Browser::childEnvironment() const {
  // Root's own folders (its temporary folder among them) and session are not the account's, nor are
  // root's credentials (ProcessUtils::IsCallersSessionOrCredential): every process of the account
  // may read the browser's environment. A proxy address keeps its scheme, host and port without a
  // user name or password.
  static const char* const kAccountNames[] = {"HOME=", "USER=", "LOGNAME="};
  // Every proxy setting, whatever its spelling ("socks_proxy", "Https_Proxy"), but the list of hosts
  // that go without one.
  const auto proxyName = [](const char* entry) {
    const std::string name = KivoUtils::StringUtils::ToLower(std::string(entry, std::strcspn(entry, "=")));
    return name.size() > 6 && name.compare(name.size() - 6, 6, "_proxy") == 0 && name != "no_proxy";
  };
  auto named = [](const char* entry, const auto& names) {
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* name) { return std::strncmp(entry, name, std::strlen(name)) == 0; });
  };
  // Root passes on only what a program it starts as another user may get, as ProcessUtils does.
  std::vector<std::string> callers;
  if (account_) {
    callers = KivoUtils::ProcessUtils::EnvironmentForAnotherUser(account_->uid);
  } else {
    for (char** e = environ; *e != nullptr; ++e) callers.emplace_back(*e);
  }
  std::vector<std::string> env;
  for (const std::string& variable : callers) {
    const char* const entry = variable.c_str();
    if (!homeDir_.empty() && std::strncmp(entry, "HOME=", 5) == 0) continue;
    if (std::strncmp(entry, "TMPDIR=", 7) == 0) continue;
    if (account_ && (named(entry, kAccountNames) ||
                     KivoUtils::ProcessUtils::IsCallersSessionOrCredential(
                         std::string_view(entry, std::strcspn(entry, "="))))) {
      continue;
    }
    if (account_ && proxyName(entry)) {
      const char* equals = std::strchr(entry, '=');
      const std::string proxy = stripProxy(equals + 1);
      if (!proxy.empty()) env.push_back(std::string(entry, static_cast<size_t>(equals - entry + 1)) + proxy);
      continue;
    }
    env.emplace_back(entry);
  }
  if (!homeDir_.empty()) env.push_back("HOME=" + homeDir_);
  env.push_back("TMPDIR=" + userDataDir_ + "/tmp");
  if (!account_) return env;
  if (homeDir_.empty()) env.push_back("HOME=" + account_->home);
  env.push_back("USER=" + account_->name);
  env.push_back("LOGNAME=" + account_->name);
  // The account's own session folder and bus, when it has them.
  const std::string runtime = "/run/user/" + std::to_string(account_->uid);
  struct stat st{};
  if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == account_->uid) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (::lstat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == account_->uid)
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  return env;
}

void Browser::cancelStart() {
  startCancelled_ = 1;
  wakeCalls();
}

bool Browser::start() {
  if (pid_ > 0) return running();
  failure_.clear();
  failureFacts_ = {};
  endedOnItsOwn_ = false;
  const auto cancelled = [this] {
    failure_ = "the browser's start was cancelled";
    failureFacts_ = {StartFailureKind::Cancelled, options_.executable, "", 0, 0};
    return false;
  };
  if (startCancelled()) return cancelled();
  account_.reset();
  sandboxed_ = true;
  if (geteuid() == 0) {
    // Remote pages are never rendered by root: the browser runs as an unprivileged account.
    account_ = BrowserAccountForRoot();
    if (!account_) {
      KivoUtils::LogMessage(nullptr, "Browser", kivo::LOG_ERROR,
                            "The browser is not started: as root it runs only as an unprivileged account, and "
                            "neither the console user nor \"nobody\" is one");
      failure_ = "as root the browser runs only as an unprivileged account, and neither the console user nor "
                 "\"nobody\" is one";
      failureFacts_.kind = StartFailureKind::RootWithoutAccount;
      return false;
    }
    sandboxed_ = SandboxWorksFor(*account_);
    if (!sandboxed_) {
      KivoUtils::LogMessage(nullptr, "Browser", kivo::LOG_WARN,
                            "The browser's sandbox cannot start here for user %s (no user namespaces): the "
                            "browser runs without it, as that user, never as root",
                            account_->name.c_str());
    }
  }
  // A window needs a display (in the environment the browser gets): without one the browser would
  // only end as it starts.
  if (!options_.headless) {
    const std::vector<std::string> env = childEnvironment();
    const auto set = [&](const std::string& prefix) {
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
        return e.size() > prefix.size() && e.compare(0, prefix.size(), prefix) == 0;
      });
    };
    if (!set("DISPLAY=") && !set("WAYLAND_DISPLAY=")) {
      // What works without a display is a run without a window.
      failure_ = "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set); to run the installer without a "
                 "window, add --silent=1";
      failureFacts_.kind = StartFailureKind::NoDisplay;
      return false;
    }
  }
  if (!prepareHome()) {
    failure_ = "the browser's private profile folder could not be prepared in /tmp";
    failureFacts_.kind = StartFailureKind::ProfileFolder;
    removeTree(userDataDir_);
    if (lockFd_ >= 0) {
      ::unlink((userDataDir_ + ".lock").c_str());
      ::close(lockFd_);
    }
    lockFd_ = -1;
    userDataDir_.clear();
    return false;
  }
  argv_ = {options_.executable,
           "--remote-debugging-pipe",
           "--user-data-dir=" + userDataDir_,
           "--no-first-run",
           "--no-default-browser-check",
           "--disable-gpu",
           "--disable-background-networking",
           "--disable-component-update",
           "--disable-sync",
           "--disable-extensions",
           "--disable-default-apps",
           "--disable-breakpad",
           "--disable-domain-reliability",
           "--disable-client-side-phishing-detection",
           "--no-pings",
           "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter,"
           "AutofillServerCommunication",
           "--password-store=basic",
           "--mute-audio"};
  if (!sandboxed_) argv_.push_back("--no-sandbox");
  for (auto& a : ProxyArguments(std::getenv("https_proxy"), std::getenv("http_proxy"),
                                std::getenv("no_proxy")))
    argv_.push_back(a);
  if (options_.headless) {
    argv_.push_back("--headless=new");
    argv_.push_back("about:blank");
  } else {
    // An application window (no tab strip, no address bar; its title and icon are the page's).
    // The browser opens a normal window for about:blank, so the first page is an empty document.
    // The application's name comes from the address's path: the instance part of the window's
    // class (an empty text page: a data address without a valid type is plain text). Every later
    // window is opened from one of these and takes the same name (WebViewHost::openWindow).
    argv_.push_back(std::string("--class=") + kWindowClassName);
    argv_.push_back(std::string("--app=data:") + kWindowInstanceName + "?,");
  }

  // Everything the child needs is built before the start: only async-signal-safe calls follow it.
  const std::vector<char*> argv = Pointers(argv_);
  const std::vector<std::string> envStore = childEnvironment();
  const std::vector<char*> envp = Pointers(envStore);
  std::optional<platform::ProgramAccount> account;
  if (account_) account = ProgramAccountOf(*account_);

  int toBrowser[2], fromBrowser[2];
  failure_ = "the browser could not be started (no pipe or process could be made)";
  failureFacts_.kind = StartFailureKind::NoProcess;
  if (pipe2(toBrowser, O_CLOEXEC) != 0) return false;
  if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return false;
  }
  // Besides, the browser gets its two pipes at 3 and 4, and leads a process group of its own (its
  // helpers share it).
  platform::ProgramLaunch launch = BrowserLaunch(argv, envp, account ? &*account : nullptr);
  launch.placed = {{toBrowser[0], kCommandFd}, {fromBrowser[1], kAnswerFd}};
  launch.ownProcessGroup = true;
  int startError = 0;
  const pid_t pid = platform::StartProgram(launch, startError);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  if (pid < 0) {
    ::close(toBrowser[1]);
    ::close(fromBrowser[0]);
    stop();
    // A program that is not there is said to be missing before anything else: which account would
    // have run it is beside the point then. (A program that is there whose interpreter is missing
    // also fails with ENOENT: it is one that cannot be run.)
    struct stat program {};
    if (startError == ENOENT && ::stat(options_.executable.c_str(), &program) != 0 && errno == ENOENT) {
      failure_ =
          "the browser program " + options_.executable + " is missing (KIVO_CHROMIUM names the browser's program)";
      failureFacts_ = {StartFailureKind::Missing, options_.executable, "", startError, 0};
      return false;
    }
    failure_ = "the browser program " + options_.executable + " cannot be run" +
               (account_ ? " as user " + account_->name : std::string()) + ": " + std::strerror(startError) +
               " (KIVO_CHROMIUM names the browser's program)";
    failureFacts_ = {StartFailureKind::CannotRun, options_.executable, account_ ? account_->name : "", startError, 0};
    return false;
  }
  pid_ = pid;
  // Never blocking: a browser that stops reading would hold a writer (and stop()) for good.
  const int flags = ::fcntl(toBrowser[1], F_GETFL);
  if (flags < 0 || ::fcntl(toBrowser[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(toBrowser[1]);
    ::close(fromBrowser[0]);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid_ = -1;
    return false;
  }
  hung_ = false;
  writeFd_ = toBrowser[1];
  readFd_ = fromBrowser[0];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
  }
  reader_ = std::thread([this] { readerLoop(); });
  Json::Value version;
  const auto asked = std::chrono::steady_clock::now();
  if (!call("Browser.getVersion", Json::objectValue, &version, "", startCancelled_, options_.startTimeout)) {
    // Before the time-out the call fails only when the pipe has gone: the browser ended, or closed it
    // (or the start was cancelled).
    const bool gone = std::chrono::steady_clock::now() - asked < options_.startTimeout;
    // A browser whose start was cut short has not answered, and nobody waits for it: it is ended at
    // once, as one that reads nothing.
    const bool cancelledNow = startCancelled();
    if (cancelledNow) hung_ = true;
    stop();
    if (cancelledNow) return cancelled();
    failureFacts_ = {StartFailureKind::NoAnswer, options_.executable, account_ ? account_->name : "", 0,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.startTimeout).count())};
    if (gone && endedByItself_ && WIFEXITED(endStatus_)) {
      failure_ = "the browser " + options_.executable + " ended as it started, with status " +
                 std::to_string(WEXITSTATUS(endStatus_));
      failureFacts_.kind = StartFailureKind::EndedWithStatus;
      failureFacts_.number = WEXITSTATUS(endStatus_);
    } else if (gone && endedByItself_ && WIFSIGNALED(endStatus_)) {
      failure_ = "the browser " + options_.executable + " ended as it started, by signal " +
                 std::to_string(WTERMSIG(endStatus_));
      failureFacts_.kind = StartFailureKind::EndedBySignal;
      failureFacts_.number = WTERMSIG(endStatus_);
    } else if (gone) {
      failure_ = "the browser " + options_.executable + " closed its pipe as it started";
      failureFacts_.kind = StartFailureKind::ClosedPipe;
    } else {
      failure_ = "the browser " + options_.executable + " did not answer within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.startTimeout).count()) +
                 " seconds of its start";
    }
    return false;
  }
  failure_.clear();
  failureFacts_ = {};
  return true;
}

bool Browser::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_;
}

bool Browser::openApplicationWindow(const std::string& address) {
  if (pid_ <= 0 || options_.headless || userDataDir_.empty() || !running()) return false;
  std::vector<std::string> args = {options_.executable, "--user-data-dir=" + userDataDir_,
                                   std::string("--class=") + kWindowClassName, "--app=" + address};
  if (!sandboxed_) args.push_back("--no-sandbox");
  // Everything the child needs is built before the start: only async-signal-safe calls follow it.
  const std::vector<char*> argv = Pointers(args);
  const std::vector<std::string> envStore = childEnvironment();
  const std::vector<char*> envp = Pointers(envStore);
  std::optional<platform::ProgramAccount> account;
  if (account_) account = ProgramAccountOf(*account_);
  int error = 0;
  const pid_t child = platform::StartProgram(BrowserLaunch(argv, envp, account ? &*account : nullptr), error);
  if (child < 0) return false;
  // It hands the request over and ends; one that does not is ended.
  int status = 0;
  if (!platform::WaitForProgram(child, kHandOverWait, status)) {
    KivoUtils::LogMessage(nullptr, "Browser", kivo::LOG_ERROR,
                          "The browser did not take a new window within %lld seconds",
                          static_cast<long long>(kHandOverWait.count()));
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Browser::endedOnItsOwn(std::chrono::milliseconds wait) {
  const pid_t pid = pid_.load();
  if (pid <= 0) return endedOnItsOwn_;
  // A browser we took as gone (it read nothing of its pipe) did not end on its own.
  if (running() || hung_) return false;
  // The pipe closes a moment before the program ends; its status is looked at, not collected
  // (stop() collects it).
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (info.si_pid == pid) return info.si_code == CLD_EXITED && info.si_status == 0;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Browser::stop() {
  endedOnItsOwn_ = false;
  if (pid_ > 0) {
    // Its pipe closed on its side before it was asked to close: how it ends then is its own doing.
    const bool closedItsPipe = !running() && !hung_;
    // Asked to close only when the pipe is free at once: a writer waiting for room would hold us up
    // to its bound, and a browser that reads nothing is ended straight away.
    bool pipeFree = false;
    {
      // Polled with try_lock rather than a timed lock: the thread sanitizer does not see a lock
      // taken by a timed wait, and then reports its release as the release of a free mutex.
      std::unique_lock<std::mutex> lock(writeMutex_, std::defer_lock);
      const auto until = std::chrono::steady_clock::now() + kStopLockWait;
      while (!(pipeFree = lock.try_lock()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (pipeFree) {
        int id = 0;
        {
          std::lock_guard<std::mutex> state(mutex_);
          if (!closed_) id = nextId_++;
        }
        if (id != 0) writeLocked(frame(id, "Browser.close", Json::objectValue, ""), kStopWriteWait);
        if (writeFd_ >= 0) ::close(writeFd_);
        writeFd_ = -1;
      }
    }
    int status = 0;
    bool reaped = false;
    // Up to 5 s for a clean exit; none for a browser that reads nothing of its pipe.
    const bool unresponsive = hung_ || !pipeFree;
    bool waited = false;  // its status is known
    for (int i = 0; i < 100 && !reaped && !unresponsive; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      waited = r == pid_;
      if (r == pid_ || (r < 0 && errno == ECHILD)) reaped = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    endedByItself_ = waited;
    endStatus_ = status;
    endedOnItsOwn_ = closedItsPipe && waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The browser's own children share its process group.
    ::kill(-pid_, SIGKILL);
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A writer that was waiting for room saw the pipe's end with the browser's: the pipe is free.
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      if (writeFd_ >= 0) ::close(writeFd_);
      writeFd_ = -1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (readFd_ >= 0) ::close(readFd_);
  readFd_ = -1;
  failAll();
  // The browser's last helpers may still be ending and writing: a few tries, a moment apart.
  struct stat st{};
  bool gone = userDataDir_.empty();
  for (int i = 0; i < 3 && !gone; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    removeTree(userDataDir_);
    gone = ::lstat(userDataDir_.c_str(), &st) != 0;
  }
  if (lockFd_ >= 0) {
    // A folder that stays keeps its lock file: a later start sweeps it.
    if (gone) ::unlink((userDataDir_ + ".lock").c_str());
    ::close(lockFd_);
  }
  lockFd_ = -1;
  userDataDir_.clear();
  homeDir_.clear();
}

std::string Browser::frame(int id, const std::string& method, const Json::Value& params,
                           const std::string& sessionId) {
  Json::Value msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, msg);
}

bool Browser::writeMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return writeLocked(text, options_.writeTimeout) == WriteResult::kWritten;
}

Browser::WriteResult Browser::writeLocked(const std::string& text, std::chrono::milliseconds bound) {
  if (writeFd_ < 0) return WriteResult::kFailed;
  std::string buf = text;
  buf.push_back('\0');
  // A browser that is gone must not end us with SIGPIPE: block it for this thread while writing
  // and take back one this write raised.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t off = 0;
  WriteResult result = WriteResult::kWritten;
  while (off < buf.size()) {
    ssize_t n = ::write(writeFd_, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The pipe is full: room within the bound, or the browser is taken as gone.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = WriteResult::kTimedOut;
        break;
      }
      struct pollfd pfd{writeFd_, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        result = WriteResult::kFailed;
        break;
      }
      continue;  // room, the pipe's end (the write then says EPIPE), or the time is up
    }
    if (n < 0) {
      result = WriteResult::kFailed;
      if (errno == EPIPE && !alreadyPending) {
        struct timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
      break;
    }
    off += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (result == WriteResult::kTimedOut) {
    // Handled as a browser that died: the pipe closes, and every call waiting for an answer fails.
    KivoUtils::LogMessage(nullptr, "Browser", kivo::LOG_ERROR,
                          "The browser read nothing of its pipe for %lld ms: it is taken as gone",
                          static_cast<long long>(bound.count()));
    hung_ = true;
    ::close(writeFd_);
    writeFd_ = -1;
    {
      std::lock_guard<std::mutex> state(mutex_);
      closed_ = true;
    }
    failAll();
  }
  return result;
}

bool Browser::send(const std::string& method, const Json::Value& params,
                   const std::string& sessionId) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    id = nextId_++;
  }
  return writeMessage(frame(id, method, params, sessionId));
}

bool Browser::call(const std::string& method, const Json::Value& params, Json::Value* result,
                   const std::string& sessionId, std::chrono::milliseconds timeout) {
  static const std::atomic<int> never{0};
  return call(method, params, result, sessionId, never, timeout);
}

void Browser::wakeCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

bool Browser::call(const std::string& method, const Json::Value& params, Json::Value* result,
                   const std::string& sessionId, const std::atomic<int>& giveUp, std::chrono::milliseconds timeout) {
  Pending pending;
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || giveUp.load() > 0) return false;
    id = nextId_++;
    pending_[id] = &pending;
  }
  bool written = writeMessage(frame(id, method, params, sessionId));
  std::unique_lock<std::mutex> lock(mutex_);
  if (written) cv_.wait_for(lock, timeout, [&] { return pending.done || giveUp.load() > 0; });
  pending_.erase(id);
  if (!pending.done || !pending.ok) return false;
  if (result != nullptr) *result = pending.result;
  return true;
}

void Browser::setEventHandler(const std::string& sessionId, EventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[sessionId] = std::move(handler);
}

void Browser::removeEventHandler(const std::string& sessionId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(sessionId);
  }
  // A handler already running finishes before its owner may go away.
  if (std::this_thread::get_id() != reader_.get_id()) std::lock_guard<std::mutex> wait(dispatchMutex_);
}

void Browser::failAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, p] : pending_) {
    p->done = true;
    p->ok = false;
  }
  cv_.notify_all();
}

void Browser::dispatch(const Json::Value& msg) {
  if (msg.isMember("id")) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(msg["id"].asInt());
    if (it != pending_.end()) {
      it->second->ok = !msg.isMember("error");
      it->second->result = msg["result"];
      it->second->done = true;
      cv_.notify_all();
    }
    return;
  }
  if (!msg["method"].isString()) return;
  EventHandler handler;
  std::lock_guard<std::mutex> dispatching(dispatchMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(msg.get("sessionId", "").asString());
    if (it == handlers_.end()) return;
    handler = it->second;
  }
  handler(msg["method"].asString(), msg["params"]);
}

void Browser::readerLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) break;
    }
    struct pollfd pfd{readFd_, POLLIN, 0};
    int pr = ::poll(&pfd, 1, 200);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    ssize_t n = ::read(readFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t end = buffer.find('\0', start);
      if (end == std::string::npos) break;
      Json::Value msg;
      if (kivo::platform::ParseJsonText(std::string_view(buffer).substr(start, end - start), msg) &&
          msg.isObject())
        dispatch(msg);
      start = end + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxMessageBytes) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  failAll();
}

}  // namespace kivo::webview
