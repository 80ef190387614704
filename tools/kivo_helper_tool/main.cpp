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
// names the maker. The program is started from an argument vector (never through a shell), with
// standard input and output on /dev/null. File dependencies are copied first, as regular files only,
// into the folder "resources" beside the bundle; any other dependency refuses the whole request.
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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KivoUtils/CryptUtils.h"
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

// Starts the opened installer file with the arguments. Returns the child's pid.
pid_t Launch(const Installer& installer, const std::vector<std::string>& args) {
  std::vector<std::string> storage{installer.path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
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
    ::fexecve(installer.file.get(), argv.data(), environ);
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
  CopyDependencies(installer, dependencies);
  const pid_t pid = Launch(installer, args);
  int retCode = 0;
  if (waitForFinish) {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc != pid) throw Failure{kWaitFailed, "waiting for the installer failed"};
    retCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
