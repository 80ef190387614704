// kivo_helper_tool: the suite's privileged helper tool.
//
// It runs with administrator rights: started by root directly, or through the elevation command. It
// writes the line "KIVO-HELPER-TOOL-READY", reads one action document on its standard input up to
// end of file, carries it out, writes one reply document on its standard output and exits:
//   <output><result>Success</result><retCode>n</retCode></output>
//   <output><result>Fail</result><errCode>n</errCode><reason>why</reason></output>
//
// The one action is createProcess. The tool starts only the executable "Contents/MacOS/Install" of a
// bundle whose code signature verifies against the key this tool was built to trust and whose signer
// names the maker. The requester may own the bundle and change it at any time, so the tool never
// runs the requester's files: it copies the bundle into a new folder of its own under /tmp (owned by
// root, mode 0700), verifies the signature of that copy, and starts the copy's executable
// (KivoUtils::PrivateBundleCopy). The folder also records where the bundle came from
// (FileUtils::kTranslocationRecordName), so that the installer looks for its files where the
// original bundle lies, never beside the copy. The folder is removed when the installer ends (by
// the tool when it waits, else by a small keeper process that waits for the installer). Nothing of
// the bundle is asked of a filesystem that a user's process serves (FUSE): a bundle on one, or
// holding one, is refused before it is checked or copied.
//
// The program is started from an argument vector (never through a shell), with standard input and
// output on /dev/null. Its environment: when the caller is root itself (no elevation command names
// another user), the caller's environment, so that a root caller (the tests among them) keeps its
// settings; otherwise only an allow-list: a fixed PATH, HOME, USER, LOGNAME and SHELL of root, the
// language variables, the variables by which the elevation command names the user who asked
// (PKEXEC_UID, SUDO_UID, SUDO_GID, SUDO_USER), and the proxy settings http_proxy, https_proxy,
// HTTPS_PROXY, no_proxy and NO_PROXY when each is a proxy address or a list of hosts and nothing
// else. Settings such as KIVO_DEPLOYMENT_CONFIG, KIVO_CA_FILE, KIVO_SYSTEM_ROOT, KIVO_CODESIGN_TOOL
// or LD_* from an unprivileged caller never reach the root process.
//
// File dependencies are copied, as regular files only, into the folder "resources" beside the bundle,
// once the bundle has passed its checks and before the installer starts; any other dependency
// refuses the whole request. Each source is opened with the rights of the user who asked (PKEXEC_UID,
// SUDO_UID), never root's: a source that user cannot open refuses the request too, and so does one
// on a filesystem that a user's process serves (FUSE), which is never opened. What one request
// may copy is bounded (kMaxDependencies, kMaxDependencyBytes, kMaxDependenciesBytes), and the copy
// must fit in the free space of the destination's volume. The folder when it is made and the copied
// files belong to the owner of the bundle's folder.
//
// retCode: 0 when the program was started, or its exit status when the action waits for it.
// errCode: see ErrorCode below. reason: why the request was refused, in words for the installer's log
// (the same words go to the tool's standard error); never an argument of the request.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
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
#include "KivoUtils/PrivateBundleCopy.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "crypt/CodeSignTool.h"
#include "platform/ConsoleUser.h"
#include "platform/ReachWithoutAsking.h"
#include "platform/UniqueFd.h"
#include "platform/XmlText.h"

extern char** environ;

#ifndef KIVO_HELPER_TRUSTED_KEY
#error "KIVO_HELPER_TRUSTED_KEY: the public key the tool trusts is fixed when it is built"
#endif

namespace {

constexpr const char* kReadyLine = "KIVO-HELPER-TOOL-READY\n";
constexpr size_t kMaxRequestBytes = 1 << 20;  // an action document is a few hundred bytes
constexpr const char* kResourcesFolder = "resources";
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Variables an unprivileged caller may hand to the root process: the language of texts, and how the
// elevation command names the user who asked for it.
constexpr const char* kPassedVariables[] = {"LANG",      "LANGUAGE", "LC_ALL",   "LC_MESSAGES", "LC_CTYPE",
                                            "PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER"};
// The proxy the caller's downloads go through (everything the installer downloads is verified):
// passed only when the value is a proxy address (URLUtils::IsProxyAddress). The installer reads
// http_proxy in lower case only; HTTP_PROXY is never passed.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY"};
// Hosts reached without the proxy: passed only when the value is a list of host names and addresses.
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

// Error codes 3, 4, 7, 8 and 9 are those of KivoUtils::PrivateBundleCopy (not an installer, signature
// refused, launch failed, wait failed, the private copy could not be made).
enum ErrorCode {
  kBadRequest = 1,           // not readable, too large, or not XML
  kUnsupportedAction = 2,    // an action other than createProcess
  kDependencyRefused = 5,    // a folder dependency, a destination other than "resources", a source
                             // that is not a regular file the user who asked may open, more or
                             // larger dependencies than allowed
  kDependencyCopyFailed = 6, // also: the copies do not fit in the destination volume's free space
  kWaitFailed = KivoUtils::PrivateBundleCopy::kWaitFailed,
};

using Failure = KivoUtils::PrivateBundleCopy::Failure;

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

using kivo::platform::UniqueFd;

// What one request may copy. Root writes the copies, and neither the blocks a volume keeps for root
// nor quotas hold root back; a sparse source costs its owner nothing but is written in full. An
// installer's dependencies are a few libraries, far below these bounds.
constexpr size_t kMaxDependencies = 64;
constexpr off_t kMaxDependencyBytes = off_t{512} << 20;  // one source
constexpr off_t kMaxDependenciesBytes = off_t{1} << 30;  // all sources of a request together
// How long opening one source may take: it may lie on a file system served by the user who asked,
// which need never answer.
constexpr std::chrono::seconds kOpenTimeout{30};

// A file dependency as the request names it.
struct RequestedFile {
  std::string source;  // absolute path
  std::string name;    // file name in the resources folder
};

struct Dependency {
  UniqueFd source;
  std::string name;  // file name in the resources folder
  mode_t mode = 0644;
  off_t size = 0;    // when it was opened: the copy never writes more
};

// ---- The user who asked ----

std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The user for whom the elevation command started the tool (PKEXEC_UID, else SUDO_UID), when it
// names one. A value that is not a user id counts as a user who may read nothing.
struct Requester {
  bool known = false;
  std::optional<uid_t> uid;
};

Requester RequestingUser() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) return Requester{true, ParseUid(value)};
  }
  return {};
}

// The ids with which the sources are opened: those of the user who asked (user, primary group and
// supplementary groups, from the user database).
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The identity of the user who asked, when the elevation command names one other than root; nothing
// when root asked (root's own rights). Refuses when the name is no user id of a known user.
std::optional<Identity> SourceIdentity() {
  const Requester requester = RequestingUser();
  if (!requester.known) return std::nullopt;
  if (!requester.uid) throw Failure{kDependencyRefused, "the user who asked is not named by a user id"};
  if (*requester.uid == 0) return std::nullopt;
  const auto user = kivo::platform::LookupUser(*requester.uid);
  if (!user) throw Failure{kDependencyRefused, "the user who asked is not known"};
  return Identity{user->uid, user->gid, kivo::platform::GroupsOfUser(*user)};
}

// ---- Opening the sources ----

// Opens the absolute `path` for reading when it is a regular file, its last component not a link;
// -1 else. Nothing is asked of a filesystem that a user's process serves (FUSE): the folders from "/"
// down to it and the file itself are looked at first without asking their filesystems
// (platform/ReachWithoutAsking.h), and such a file is never opened, so that nobody waits on its
// server for the open, a read or the close (`userServed` then true). The kind is looked at before
// the open, so that no device node, fifo or socket is ever opened (opening some has effects of its
// own), and again on the descriptor.
int OpenRegularFile(const std::string& path, bool& userServed) {
  using kivo::platform::ReachWithoutAsking;
  using Opened = ReachWithoutAsking::Opened;
  userServed = false;
  const size_t slash = path.rfind('/');
  ReachWithoutAsking reach;
  std::vector<kivo::platform::ReachedFolder> chain;
  std::string why;
  Opened reached = kivo::platform::ReachFolder(slash == 0 ? "/" : path.substr(0, slash), reach, chain, why);
  UniqueFd item;
  struct stat st {};
  if (reached == Opened::Yes) {
    reached = reach.openPath(chain.back().fd.get(), path.substr(slash + 1), path, item, st, why);
  }
  userServed = reached == Opened::Refused;
  return reached == Opened::Yes ? ReachWithoutAsking::openForReading(item, st, false) : -1;
}

// What SendFd says beside the descriptor.
enum : char { kNotOpened = 0, kOpened = 1, kUserServed = 2 };

// Sends `fd` (none when negative) over the socket `to`, with one byte that says whether it came (or,
// `userServed`, why not).
void SendFd(int to, int fd, bool userServed) {
  char byte = fd >= 0 ? kOpened : userServed ? kUserServed : kNotOpened;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  while (::sendmsg(to, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The descriptor SendFd sent over `from`, or -1 (`userServed` then says whether for that reason).
int ReceiveFd(int from, bool& userServed) {
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  int fd = -1;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  }
  if (fd >= 0 && (byte != kOpened || (msg.msg_flags & MSG_CTRUNC) != 0)) {
    ::close(fd);
    fd = -1;
  }
  userServed = n > 0 && fd < 0 && byte == kUserServed;
  return fd;
}

// Opens a source with the rights of `user`, so that the kernel decides what the user may read: the
// search right of every folder on the path, access control lists, and the checks some files make
// on whoever opened them (kernel addresses in /proc). A short-lived child takes the user's groups,
// group and user id for good, opens the file (OpenRegularFile) and hands the descriptor back over a
// socket pair. -1 when the user may not open it, it is no regular file, it lies on a filesystem
// that a user's process serves (`userServed` then true), or the open takes longer than kOpenTimeout.
int OpenAsUser(const std::string& path, const Identity& user, bool& userServed) {
  userServed = false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  UniqueFd mine(pair[0]), theirs(pair[1]);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups first, then the group, then the user: only root may set the first two.
    int fd = -1;
    bool served = false;
    if (::setgroups(user.groups.size(), user.groups.data()) == 0 &&
        ::setresgid(user.gid, user.gid, user.gid) == 0 && ::setresuid(user.uid, user.uid, user.uid) == 0 &&
        ::geteuid() == user.uid && ::getegid() == user.gid)
      fd = OpenRegularFile(path, served);
    SendFd(theirs.get(), fd, served);
    ::_exit(0);
  }
  theirs = UniqueFd();
  const auto deadline = std::chrono::steady_clock::now() + kOpenTimeout;
  int ready = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{mine.get(), POLLIN, 0};
    ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready >= 0 || errno != EINTR) break;
  }
  const int fd = ready > 0 ? ReceiveFd(mine.get(), userServed) : -1;
  if (ready <= 0) ::kill(child, SIGKILL);  // not reaped yet: the id is still this child's
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fd;
}

// The file dependencies the request names, checked for their form only: no file is looked at yet.
std::vector<RequestedFile> ReadDependencies(KivoUtils::XMLParser1& parser) {
  std::vector<RequestedFile> out;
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
    if (out.size() == kMaxDependencies)
      throw Failure{kDependencyRefused, "more than " + std::to_string(kMaxDependencies) + " dependencies"};
    out.push_back({source, name});
  }
  return out;
}

// Opens every source, with the rights of the user who asked when the elevation command names one
// (root reads every file: the copy beside the user's bundle must never hand the user one that the
// user could not read), and checks the bounds on what is copied.
std::vector<Dependency> OpenDependencies(const std::vector<RequestedFile>& requested) {
  std::vector<Dependency> out;
  if (requested.empty()) return out;
  const std::optional<Identity> asUser = SourceIdentity();
  off_t total = 0;
  for (const RequestedFile& file : requested) {
    Dependency dependency;
    bool userServed = false;
    dependency.source =
        UniqueFd(asUser ? OpenAsUser(file.source, *asUser, userServed) : OpenRegularFile(file.source, userServed));
    if (userServed) {
      throw Failure{kDependencyRefused,
                    "a dependency's source lies on a filesystem that a user's process serves (FUSE), or one whose "
                    "server cannot be told"};
    }
    struct stat st;
    if (dependency.source.get() < 0 || ::fstat(dependency.source.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Failure{kDependencyRefused, "a dependency's source is not a regular file the user who asked may read"};
    if (st.st_size > kMaxDependencyBytes)
      throw Failure{kDependencyRefused, "a dependency's source is larger than " +
                                            std::to_string(kMaxDependencyBytes >> 20) + " MiB"};
    total += st.st_size;
    if (total > kMaxDependenciesBytes)
      throw Failure{kDependencyRefused, "the dependencies are larger than " +
                                            std::to_string(kMaxDependenciesBytes >> 20) + " MiB in all"};
    dependency.name = file.name;
    dependency.mode = st.st_mode & 0755;  // never more open than the source
    dependency.size = st.st_size;
    out.push_back(std::move(dependency));
  }
  return out;
}

// Whether the volume of `folder` has room for `bytes` more, counting only the space free for users
// other than root (root's copies must not eat the reserve kept for it).
bool HasRoomFor(int folder, off_t bytes) {
  struct statvfs vfs;
  if (::fstatvfs(folder, &vfs) != 0) return false;
  return static_cast<unsigned long long>(bytes) <=
         static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
}

// Copies each dependency into "<folder of the bundle>/resources/<name>": written to a new temporary
// file in that folder, flushed and renamed; neither the folder nor the file is reached through a link.
// What root creates in another user's folder (the bundle in the user's home) belongs to the owner of
// the bundle's folder: the resources folder when it is made, and every file written. Nothing is
// written when the copies do not fit in the volume's free space; no source gives more than its size
// when it was opened.
void CopyDependencies(const KivoUtils::PrivateBundleCopy& copy, std::vector<Dependency>& dependencies) {
  if (dependencies.empty()) return;
  off_t total = 0;
  for (const Dependency& dependency : dependencies) total += dependency.size;
  // The folder the bundle was copied from, held open since: never looked up again by its path, which
  // the user who asked may have changed meanwhile.
  const int parent = copy.bundleFolder();
  struct stat parentSt;
  if (parent < 0 || ::fstat(parent, &parentSt) != 0) throw Failure{kDependencyCopyFailed, "cannot open the bundle's folder"};
  const std::string noRoom = "the dependencies (" + std::to_string(total) +
                             " bytes) do not fit in the free space of the bundle's volume";
  if (!HasRoomFor(parent, total)) throw Failure{kDependencyCopyFailed, noRoom};
  const bool handOver = parentSt.st_uid != ::geteuid();
  auto giveToOwner = [&](int fd) {
    return !handOver || ::fchown(fd, parentSt.st_uid, parentSt.st_gid) == 0;
  };
  const bool made = ::mkdirat(parent, kResourcesFolder, 0755) == 0;
  if (!made && errno != EEXIST) throw Failure{kDependencyCopyFailed, "cannot create the resources folder"};
  UniqueFd folder(::openat(parent, kResourcesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) throw Failure{kDependencyCopyFailed, "the resources folder is not a folder"};
  struct stat folderSt;
  if (::fstat(folder.get(), &folderSt) != 0) throw Failure{kDependencyCopyFailed, "cannot open the resources folder"};
  // A folder that was there already may be another volume's (mounted there).
  if (folderSt.st_dev != parentSt.st_dev && !HasRoomFor(folder.get(), total))
    throw Failure{kDependencyCopyFailed, noRoom};
  // A folder made here is handed over; one that was there already (or that another process put in
  // its place meanwhile) stays as it is.
  if (made && folderSt.st_uid == ::geteuid() && !giveToOwner(folder.get()))
    throw Failure{kDependencyCopyFailed, "cannot give the resources folder to the owner of the bundle's folder"};
  std::mt19937_64 random(std::random_device{}());
  for (Dependency& dependency : dependencies) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    const std::string temp = "." + dependency.name + "." + suffix;
    UniqueFd out(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw Failure{kDependencyCopyFailed, "cannot create a file in the resources folder"};
    bool ok = giveToOwner(out.get());
    off_t copied = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(dependency.source.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      // A source that grew since it was opened would outrun the bounds and the free space checked.
      if (n > dependency.size - copied) ok = false;
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += w;
      }
      if (!ok) break;
      copied += n;
    }
    ok = ok && ::fchmod(out.get(), dependency.mode) == 0 && ::fsync(out.get()) == 0 &&
         ::renameat(folder.get(), temp.c_str(), folder.get(), dependency.name.c_str()) == 0;
    if (!ok) {
      ::unlinkat(folder.get(), temp.c_str(), 0);
      throw Failure{kDependencyCopyFailed, "copying a dependency failed"};
    }
  }
}

// ---- The installer's environment ----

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
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && KivoUtils::URLUtils::IsProxyAddress(value)) env.push_back(std::string(name) + "=" + value);
  }
  for (const char* name : kNoProxyVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && KivoUtils::URLUtils::IsNoProxyList(value)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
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

  KivoUtils::PrivateBundleCopy copy;  // removed on failure, or by its keeper
  copy.openInstaller(processPath);
  const std::vector<RequestedFile> requested = ReadDependencies(parser);
  copy.checkOriginal();
  copy.stage();
  copy.checkCopy();
  // The sources are opened only once the bundle has passed its checks.
  std::vector<Dependency> dependencies = OpenDependencies(requested);
  CopyDependencies(copy, dependencies);
  int retCode = 0;
  if (waitForFinish) {
    const pid_t pid = copy.launch(args, InstallerEnvironment());
    retCode = KivoUtils::PrivateBundleCopy::waitFor(pid);
    if (retCode < 0) throw Failure{kWaitFailed, "waiting for the installer failed"};
  } else {
    copy.launchKept(args, InstallerEnvironment());
  }
  return "<output><result>Success</result><retCode>" + std::to_string(retCode) + "</retCode></output>\n";
}

}  // namespace

int main() {
  // The key this tool trusts is fixed here, whatever the caller's environment says. Like the
  // code-signing tool itself, it is used only as a trusted file (platform/TrustedFile.h).
  KivoUtils::crypt::CodeSignTool codesign = KivoUtils::crypt::GetCodeSignTool();
  codesign.trustedKeyFile = KIVO_HELPER_TRUSTED_KEY;
  KivoUtils::crypt::SetCodeSignToolOverride(codesign);

  WriteAll(STDOUT_FILENO, kReadyLine);
  std::string reply;
  try {
    reply = Carry(ReadRequest());
  } catch (const Failure& failure) {
    std::fprintf(stderr, "kivo_helper_tool: request refused: %s\n", failure.why.c_str());
    // Control characters in the reason, which XML cannot carry, are written as blanks.
    reply = "<output><result>Fail</result><errCode>" + std::to_string(failure.code) + "</errCode><reason>" +
            kivo::platform::XmlEscaped(failure.why, {.controlsAsBlanks = true}) + "</reason></output>\n";
  }
  WriteAll(STDOUT_FILENO, reply);
  return 0;
}
