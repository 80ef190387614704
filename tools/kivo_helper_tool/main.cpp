// kivo_helper_tool: the suite's privileged helper tool.
//
// It runs with administrator rights: started by root directly, or through the elevation command. It
// writes the line "KIVO-HELPER-TOOL-READY", reads one action document on its standard input up to
// end of file, carries it out, writes one reply document on its standard output and exits:
//   <output><result>Success</result><retCode>n</retCode></output>
//   <output><result>Fail</result><errCode>n</errCode></output>
//
// The one action is createProcess. The tool starts only the executable "Contents/MacOS/Install" of a
// bundle whose code signature verifies against the key this tool was built to trust and whose signer
// names the maker. The requester may own the bundle and change it at any time, so the tool never
// runs the requester's files: it copies the bundle into a new folder of its own under /tmp (owned by
// root, mode 0700), verifies the signature of that copy, and starts the copy's executable. The
// folder also records where the bundle came from (FileUtils::kTranslocationRecordName), so that the
// installer finds the files beside its original bundle as a translocated application does. The folder
// is removed when the installer ends (by the tool when it waits, else by a small keeper process that
// waits for the installer).
//
// The program is started from an argument vector (never through a shell), with standard input and
// output on /dev/null. Its environment: when the caller is root itself (no elevation command names
// another user), the caller's environment, so that a root caller (the tests among them) keeps its
// settings; otherwise only an allow-list: a fixed PATH, HOME, USER, LOGNAME and SHELL of root, the
// language variables, and the variables by which the elevation command names the user who asked
// (PKEXEC_UID, SUDO_UID, SUDO_GID, SUDO_USER). Settings such as KIVO_DEPLOYMENT_CONFIG, KIVO_CA_FILE,
// KIVO_SYSTEM_ROOT, proxies or LD_* from an unprivileged caller never reach the root process.
//
// File dependencies are copied first, as regular files only, into the folder "resources" beside the
// bundle; any other dependency refuses the whole request.
//
// retCode: 0 when the program was started, or its exit status when the action waits for it.
// errCode: see ErrorCode below.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "crypt/CodeSignTool.h"

extern char** environ;

#ifndef KIVO_HELPER_TRUSTED_KEY
#error "KIVO_HELPER_TRUSTED_KEY: the public key the tool trusts is fixed when it is built"
#endif

namespace {

constexpr const char* kReadyLine = "KIVO-HELPER-TOOL-READY\n";
constexpr size_t kMaxRequestBytes = 1 << 20;  // an action document is a few hundred bytes
constexpr const char* kInstallerTail = "/Contents/MacOS/Install";
constexpr const char* kResourcesFolder = "resources";
constexpr const char* kStagingTemplate = "/tmp/kivo-helper-XXXXXX";
constexpr int kMaxStagedDepth = 64;                     // folder levels of a bundle
constexpr uint64_t kMaxStagedBytes = 8ull << 30;        // all files of a bundle together
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Variables an unprivileged caller may hand to the root process: the language of texts, and how the
// elevation command names the user who asked for it.
constexpr const char* kPassedVariables[] = {"LANG",      "LANGUAGE", "LC_ALL",   "LC_MESSAGES", "LC_CTYPE",
                                            "PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER"};

enum ErrorCode {
  kBadRequest = 1,           // not readable, too large, or not XML
  kUnsupportedAction = 2,    // an action other than createProcess
  kNotAnInstaller = 3,       // processPath is not the installer of a bundle
  kSignatureRefused = 4,     // the bundle's code signature does not verify, or the file changed
  kDependencyRefused = 5,    // a folder dependency, a destination other than "resources", a source
                             // that is not a regular file
  kDependencyCopyFailed = 6,
  kLaunchFailed = 7,
  kWaitFailed = 8,
  kStagingFailed = 9,        // the private copy of the bundle could not be made
};

struct Failure {
  ErrorCode code;
  std::string why;  // for standard error; never holds arguments
};

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReadRequest() {
  std::string request;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure{kBadRequest, "cannot read the request"};
    if (n == 0) return request;
    request.append(buf, static_cast<size_t>(n));
    if (request.size() > kMaxRequestBytes) throw Failure{kBadRequest, "request too large"};
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Dependency {
  Fd source;
  std::string name;  // file name in the resources folder
  mode_t mode = 0644;
};

// The installer named by the request: the resolved path of an executable regular file at
// "<bundle>/Contents/MacOS/Install", opened without following a link.
struct Installer {
  std::string path;
  std::string bundle;
  Fd file;
};

Installer OpenInstaller(const std::string& requested) {
  if (requested.empty() || requested[0] != '/') throw Failure{kNotAnInstaller, "processPath is not absolute"};
  char resolved[PATH_MAX];
  if (::realpath(requested.c_str(), resolved) == nullptr)
    throw Failure{kNotAnInstaller, "processPath does not exist"};
  Installer installer;
  installer.path = resolved;
  const std::string tail = kInstallerTail;
  if (installer.path.size() <= tail.size() + 1 ||
      installer.path.compare(installer.path.size() - tail.size(), tail.size(), tail) != 0)
    throw Failure{kNotAnInstaller, "processPath is not a bundle's installer"};
  installer.bundle = installer.path.substr(0, installer.path.size() - tail.size());
  installer.file = Fd(::open(installer.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (installer.file.get() < 0 || ::fstat(installer.file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0111) == 0)
    throw Failure{kNotAnInstaller, "processPath is not an executable file"};
  return installer;
}

// The bundle's signature must verify against the trusted key and its signer must be the maker; the
// file opened before the check must still be the one at the path.
void CheckSignature(const Installer& installer) {
  std::string chain;
  if (KivoUtils::CryptUtils::GetFileDSCANameChain(installer.bundle, chain) != 0 ||
      !KivoUtils::CryptUtils::VerifyZubroChainCertificate(chain))
    throw Failure{kSignatureRefused, "the installer's code signature is not valid"};
  struct stat opened, now;
  if (::fstat(installer.file.get(), &opened) != 0 || ::stat(installer.path.c_str(), &now) != 0 ||
      opened.st_dev != now.st_dev || opened.st_ino != now.st_ino)
    throw Failure{kSignatureRefused, "the installer changed during the check"};
}

std::vector<Dependency> OpenDependencies(KivoUtils::XMLParser1& parser) {
  std::vector<Dependency> out;
  KivoUtils::XMLParser1::ZBNode holder = parser.getNodeForXQuery("/action/actionArgs/dependencies");
  if (holder == nullptr) return out;
  int32_t count = 0;
  KivoUtils::XMLParser1::ZBNodeList children = parser.getChildrenNodeList(holder, &count);
  for (int32_t i = 0; i < count; ++i) {
    KivoUtils::XMLParser1::ZBNode node = parser.getNodeAtIndexFromNodeList(children, i);
    std::string tag;
    if (!parser.getNodeTag(node, tag)) continue;  // text between elements
    if (tag != "file") throw Failure{kDependencyRefused, "only file dependencies are accepted"};
    std::map<std::string, std::string> fields = parser.getMapFromNode(node);
    const std::string source = fields["source"];
    if (fields["destination"] != kResourcesFolder)
      throw Failure{kDependencyRefused, "a dependency's destination is not \"resources\""};
    const size_t slash = source.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : source.substr(slash + 1);
    if (source.empty() || source[0] != '/' || name.empty() || name == "." || name == "..")
      throw Failure{kDependencyRefused, "a dependency's source is not an absolute file path"};
    Dependency dependency;
    dependency.source = Fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (dependency.source.get() < 0 || ::fstat(dependency.source.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Failure{kDependencyRefused, "a dependency's source is not a regular file"};
    dependency.name = name;
    dependency.mode = st.st_mode & 0755;  // never more open than the source
    out.push_back(std::move(dependency));
  }
  return out;
}

// Copies each dependency into "<folder of the bundle>/resources/<name>": written to a new temporary
// file in that folder, flushed and renamed; neither the folder nor the file is reached through a link.
void CopyDependencies(const Installer& installer, std::vector<Dependency>& dependencies) {
  if (dependencies.empty()) return;
  const std::string parent = installer.bundle.substr(0, installer.bundle.rfind('/'));
  Fd parentFd(::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parentFd.get() < 0) throw Failure{kDependencyCopyFailed, "cannot open the bundle's folder"};
  if (::mkdirat(parentFd.get(), kResourcesFolder, 0755) != 0 && errno != EEXIST)
    throw Failure{kDependencyCopyFailed, "cannot create the resources folder"};
  Fd folder(::openat(parentFd.get(), kResourcesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) throw Failure{kDependencyCopyFailed, "the resources folder is not a folder"};
  std::mt19937_64 random(std::random_device{}());
  for (Dependency& dependency : dependencies) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    const std::string temp = "." + dependency.name + "." + suffix;
    Fd out(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw Failure{kDependencyCopyFailed, "cannot create a file in the resources folder"};
    bool ok = true;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(dependency.source.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += w;
      }
      if (!ok) break;
    }
    ok = ok && ::fchmod(out.get(), dependency.mode) == 0 && ::fsync(out.get()) == 0 &&
         ::renameat(folder.get(), temp.c_str(), folder.get(), dependency.name.c_str()) == 0;
    if (!ok) {
      ::unlinkat(folder.get(), temp.c_str(), 0);
      throw Failure{kDependencyCopyFailed, "copying a dependency failed"};
    }
  }
}

// ---- The private copy of the bundle ----

// A folder of root's under /tmp holding a copy of the requested bundle; removed with everything in
// it by Remove (or when the keeper sees the installer end).
struct Staging {
  std::string folder;      // "/tmp/kivo-helper-XXXXXX", mode 0700
  std::string bundle;      // folder + "/" + the bundle's name
  std::string executable;  // bundle + kInstallerTail
  Fd installer;            // the copy's executable, opened after its check

  void Remove() {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);  // links are removed, never followed
    folder.clear();
  }
};

void WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure{kStagingFailed, "cannot write the private copy"};
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Copies the folder `from` into the new, empty folder `to`: folders, regular files (at most the size
// they had when opened) and links as links; anything else refuses the request. Nothing is followed.
void CopyTree(int from, int to, int depth, uint64_t& bytes) {
  if (depth > kMaxStagedDepth) throw Failure{kStagingFailed, "the bundle is nested too deeply"};
  const int listFd = ::dup(from);
  DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    throw Failure{kStagingFailed, "cannot list the bundle"};
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(list);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw Failure{kStagingFailed, "the bundle changed while it was copied"};
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) throw Failure{kStagingFailed, "cannot create a folder of the copy"};
      Fd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd copy(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || copy.get() < 0) throw Failure{kStagingFailed, "the bundle changed while it was copied"};
      CopyTree(sub.get(), copy.get(), depth + 1, bytes);
      if (::fchmod(copy.get(), st.st_mode & 0755) != 0) throw Failure{kStagingFailed, "cannot set a folder's mode"};
    } else if (S_ISREG(st.st_mode)) {
      Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened;
      if (in.get() < 0 || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        throw Failure{kStagingFailed, "the bundle changed while it was copied"};
      Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) throw Failure{kStagingFailed, "cannot create a file of the copy"};
      uint64_t left = static_cast<uint64_t>(opened.st_size);
      bytes += left;
      if (bytes > kMaxStagedBytes) throw Failure{kStagingFailed, "the bundle is too large"};
      char buf[65536];
      while (left > 0) {
        const ssize_t n = ::read(in.get(), buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shorter than it was: the signature check of the copy refuses it
        WriteAllTo(out.get(), buf, static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
      }
      if (::fchmod(out.get(), opened.st_mode & 0755) != 0) throw Failure{kStagingFailed, "cannot set a file's mode"};
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
      const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size() - 1);
      if (n < 0 || static_cast<size_t>(n) >= target.size() - 1)
        throw Failure{kStagingFailed, "the bundle changed while it was copied"};
      target[static_cast<size_t>(n)] = '\0';
      if (::symlinkat(target.data(), to, name.c_str()) != 0) throw Failure{kStagingFailed, "cannot create a link of the copy"};
    } else {
      throw Failure{kStagingFailed, "the bundle holds a file that is neither a folder, a file nor a link"};
    }
  }
}

// Makes the private copy of the installer's bundle and the record of where it came from.
void StageBundle(const Installer& installer, Staging& staging) {
  std::string folder = kStagingTemplate;
  if (::mkdtemp(folder.data()) == nullptr) throw Failure{kStagingFailed, "cannot create a private folder"};
  staging.folder = folder;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw Failure{kStagingFailed, "the private folder is not private"};

  const std::string name = installer.bundle.substr(installer.bundle.rfind('/') + 1);
  Fd source(::open(installer.bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) throw Failure{kNotAnInstaller, "the bundle is not a folder"};
  if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) throw Failure{kStagingFailed, "cannot create the copy"};
  Fd copy(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (copy.get() < 0) throw Failure{kStagingFailed, "cannot open the copy"};
  uint64_t bytes = 0;
  CopyTree(source.get(), copy.get(), 0, bytes);
  if (::fchmod(copy.get(), 0755) != 0) throw Failure{kStagingFailed, "cannot set the copy's mode"};

  Fd record(::openat(dir.get(), KivoUtils::FileUtils::kTranslocationRecordName,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (record.get() < 0) throw Failure{kStagingFailed, "cannot record the bundle's location"};
  WriteAllTo(record.get(), installer.bundle.data(), installer.bundle.size());

  staging.bundle = folder + "/" + name;
  staging.executable = staging.bundle + kInstallerTail;
}

// The copy must verify as the original did; its executable is then opened once and run from that
// descriptor. No one but root can change the copy after the check.
void CheckStagedCopy(Staging& staging) {
  std::string chain;
  if (KivoUtils::CryptUtils::GetFileDSCANameChain(staging.bundle, chain) != 0 ||
      !KivoUtils::CryptUtils::VerifyZubroChainCertificate(chain))
    throw Failure{kSignatureRefused, "the copy of the bundle does not verify"};
  staging.installer = Fd(::open(staging.executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (staging.installer.get() < 0 || ::fstat(staging.installer.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0111) == 0 || st.st_uid != ::geteuid())
    throw Failure{kNotAnInstaller, "the copy's installer is not an executable file"};
}

// ---- The installer's environment ----

std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

// Root asked for this run itself: the process runs as root, and no elevation command names another
// user (or a user it cannot read) as the one who asked.
bool CallerIsRoot() {
  if (::getuid() != 0 || ::geteuid() != 0) return false;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::optional<uid_t> uid = ParseUid(value);
    if (!uid || *uid != 0) return false;
  }
  return true;
}

std::vector<std::string> InstallerEnvironment() {
  std::vector<std::string> env;
  if (CallerIsRoot()) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }
  std::string home = "/root";
  if (const passwd* root = ::getpwuid(0); root != nullptr && root->pw_dir != nullptr && root->pw_dir[0] == '/')
    home = root->pw_dir;
  env = {std::string("PATH=") + kRootPath, "HOME=" + home, "USER=root", "LOGNAME=root", "SHELL=/bin/sh"};
  for (const char* name : kPassedVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// ---- Starting the installer ----

// Starts the copy's executable with the arguments and the environment. Returns the child's pid.
pid_t Launch(const Staging& staging, const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<std::string> storage{staging.executable};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) throw Failure{kLaunchFailed, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(status[0]);
    ::close(status[1]);
    throw Failure{kLaunchFailed, "fork failed"};
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::fexecve(staging.installer.get(), argv.data(), envp.data());
    int error = errno;
    ssize_t ignored = ::write(status[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(status[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n > 0) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    throw Failure{kLaunchFailed, std::string("cannot start the installer: ") + std::strerror(error)};
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the installer without waiting for it: a keeper process (in a session of its own, away from
// the requester's pipes) starts it, waits for it and then removes the private copy. Returns once the
// installer was started, or throws what the start failed with.
void LaunchKept(Staging& staging, const std::vector<std::string>& args, std::vector<std::string> env) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Failure{kLaunchFailed, "pipe failed"};
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw Failure{kLaunchFailed, "fork failed"};
  }
  if (keeper == 0) {
    ::close(report[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    int code = 0;
    pid_t pid = -1;
    try {
      pid = Launch(staging, args, std::move(env));
    } catch (const Failure& failure) {
      code = failure.code;
    }
    ssize_t ignored = ::write(report[1], &code, sizeof code);
    (void)ignored;
    ::close(report[1]);
    staging.installer = Fd();
    if (pid > 0) WaitFor(pid);
    staging.Remove();
    ::_exit(0);
  }
  ::close(report[1]);
  int code = kLaunchFailed;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof code)) code = kLaunchFailed;
  // From here on the keeper owns the copy, also when the start failed (it removes it at once).
  staging.folder.clear();
  if (code != 0) throw Failure{static_cast<ErrorCode>(code), "cannot start the installer"};
}

std::string Carry(const std::string& request) {
  KivoUtils::XMLParser1 parser;
  if (!parser.initWithXMLString(request)) throw Failure{kBadRequest, "the request is not XML"};
  std::string actionType, processPath, waitText;
  parser.stringValueForXQuery("/action/actionType", actionType);
  if (actionType != "createProcess") throw Failure{kUnsupportedAction, "unsupported action"};
  parser.stringValueForXQuery("/action/actionArgs/processPath", processPath);
  std::vector<std::string> args;
  parser.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", args);
  parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitText);
  const bool waitForFinish = KivoUtils::StringUtils::ToLower(waitText) == "true";

  Installer installer = OpenInstaller(processPath);
  std::vector<Dependency> dependencies = OpenDependencies(parser);
  CheckSignature(installer);
  Staging staging;
  struct RemoveOnFailure {
    Staging& staging;
    ~RemoveOnFailure() { staging.Remove(); }
  } guard{staging};
  StageBundle(installer, staging);
  CheckStagedCopy(staging);
  CopyDependencies(installer, dependencies);
  int retCode = 0;
  if (waitForFinish) {
    const pid_t pid = Launch(staging, args, InstallerEnvironment());
    retCode = WaitFor(pid);
    if (retCode < 0) throw Failure{kWaitFailed, "waiting for the installer failed"};
  } else {
    LaunchKept(staging, args, InstallerEnvironment());
  }
  return "<output><result>Success</result><retCode>" + std::to_string(retCode) + "</retCode></output>\n";
}

}  // namespace

int main() {
  // The key this tool trusts is fixed here, whatever the caller's environment says.
  KivoUtils::crypt::CodeSignTool codesign = KivoUtils::crypt::GetCodeSignTool();
  codesign.trustedKeyFile = KIVO_HELPER_TRUSTED_KEY;
  KivoUtils::crypt::SetCodeSignToolOverride(codesign);

  WriteAll(STDOUT_FILENO, kReadyLine);
  std::string reply;
  try {
    reply = Carry(ReadRequest());
  } catch (const Failure& failure) {
    std::fprintf(stderr, "kivo_helper_tool: request refused: %s\n", failure.why.c_str());
    reply = "<output><result>Fail</result><errCode>" + std::to_string(failure.code) + "</errCode></output>\n";
  }
  WriteAll(STDOUT_FILENO, reply);
  return 0;
}
