#include "platform/DisplayWindows.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/ConsoleUser.h"
#include "platform/UserFolders.h"

namespace kivo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Requests and predefined atoms of the core protocol.
constexpr uint8_t kChangeWindowAttributes = 2;
constexpr uint8_t kInternAtom = 16;
constexpr uint8_t kChangeProperty = 18;
constexpr uint8_t kGetProperty = 20;
constexpr uint8_t kGetInputFocus = 43;
constexpr uint32_t kAtomCardinal = 6;
constexpr uint32_t kAtomWindow = 33;
constexpr uint32_t kAtomTransientFor = 68;
constexpr uint32_t kEventMaskAttribute = 0x800;
constexpr uint32_t kPropertyChangeMask = 0x400000;
constexpr uint8_t kPropertyNotify = 28;
constexpr uint8_t kGenericEvent = 35;
constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

std::mutex gSocketFolderMutex;
std::string gSocketFolder = "/tmp/.X11-unix";
bool gAbstractSockets = true;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutPadded(std::vector<uint8_t>& out, const std::string& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  while (out.size() % 4 != 0) out.push_back(0);
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
size_t Padded(size_t n) { return (n + 3) / 4 * 4; }

// The parts of a local display's name: its number and screen. Nothing for any other name (a host
// over the network, a path, text that is no number).
struct LocalDisplay {
  std::string number;
  unsigned screen = 0;
};
std::optional<LocalDisplay> ParseLocalDisplay(const std::string& display) {
  const size_t colon = display.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  const std::string rest = display.substr(colon + 1);
  const size_t dot = rest.find('.');
  LocalDisplay local;
  local.number = rest.substr(0, dot);
  const std::string screen = dot == std::string::npos ? "" : rest.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(local.number) || (dot != std::string::npos && !digits(screen))) return std::nullopt;
  if (!screen.empty()) local.screen = static_cast<unsigned>(std::strtoul(screen.c_str(), nullptr, 10));
  return local;
}

// The authority file's bytes when it is a regular file of `owner`'s, opened without following a
// link and no larger than kMaxAuthorityFile.
std::optional<std::string> ReadAuthorityFile(const std::string& path, uid_t owner) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
            static_cast<uint64_t>(st.st_size) <= kMaxAuthorityFile;
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kMaxAuthorityFile) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// The cookie of the authority file's first entry for this machine's display `number` (or for any
// display), as the X libraries choose it for a local connection.
std::optional<std::string> CookieFor(const std::string& file, const std::string& number) {
  struct utsname names {};
  const std::string host = ::uname(&names) == 0 ? names.nodename : "";
  size_t at = 0;
  auto field = [&](std::string* value) {
    if (file.size() - at < 2) return false;
    const size_t length = static_cast<uint8_t>(file[at]) << 8 | static_cast<uint8_t>(file[at + 1]);
    at += 2;
    if (file.size() - at < length) return false;
    value->assign(file, at, length);
    at += length;
    return true;
  };
  while (file.size() - at >= 2) {
    const unsigned family = static_cast<uint8_t>(file[at]) << 8 | static_cast<uint8_t>(file[at + 1]);
    at += 2;
    std::string address, display, name, data;
    if (!field(&address) || !field(&display) || !field(&name) || !field(&data)) return std::nullopt;
    constexpr unsigned kFamilyLocal = 256, kFamilyWild = 65535;
    const bool here = family == kFamilyWild || (family == kFamilyLocal && address == host);
    if (here && (display.empty() || display == number) && name == kCookieName) return data;
  }
  return std::nullopt;
}

// A connected stream socket to the display's socket: the abstract name first, then the file. It
// does not block: a display whose queue of new clients is full is not waited for. Only a server of
// root's, `owner`'s or this process's user's is the display: any user may take an abstract name (or
// a free file name) that the display left unused, and the set-up hands over `owner`'s cookie.
int ConnectToDisplay(const std::string& number, uid_t owner) {
  std::string folder;
  bool abstract;
  {
    std::lock_guard<std::mutex> lock(gSocketFolderMutex);
    folder = gSocketFolder;
    abstract = gAbstractSockets;
  }
  const std::string path = folder + "/X" + number;
  for (int attempt = abstract ? 0 : 1; attempt < 2; ++attempt) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 >= sizeof address.sun_path) return -1;
    const size_t offset = attempt == 0 ? 1 : 0;  // the abstract name starts with a NUL
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (attempt == 0 ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      ucred peer {};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
          (peer.uid == 0 || peer.uid == owner || peer.uid == ::geteuid()))
        return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

void SetDisplaySocketFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gSocketFolderMutex);
  gSocketFolder = folder.empty() ? "/tmp/.X11-unix" : folder;
  gAbstractSockets = folder.empty();
}

struct DisplayConnection::Reply {
  uint8_t head[32];
  std::vector<uint8_t> extra;
};

std::unique_ptr<DisplayConnection> DisplayConnection::Open() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  // The display is the user's whose session it is: the console user's for root working for that
  // user, else ours. Their authority file, named by XAUTHORITY when it is theirs.
  uid_t owner = ::geteuid();
  std::string home;
  if (const auto user = ConsoleUserServedByRoot()) {
    owner = user->uid;
    if (const auto entry = LookupUser(user->uid)) home = entry->home;
  } else if (const char* ownHome = std::getenv("HOME"); ownHome != nullptr && *ownHome != '\0') {
    home = ownHome;
  } else if (const auto entry = LookupUser(owner)) {
    home = entry->home;
  }
  std::string authority;
  const char* named = std::getenv("XAUTHORITY");
  if (named != nullptr && *named != '\0') {
    struct stat st {};
    if (::lstat(named, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner) authority = named;
  }
  if (authority.empty() && !home.empty()) authority = home + "/.Xauthority";
  return Open(display, authority, owner);
}

std::unique_ptr<DisplayConnection> DisplayConnection::Open(const std::string& display,
                                                           const std::string& authorityFile, uid_t owner) {
  const std::optional<LocalDisplay> local = ParseLocalDisplay(display);
  if (!local) return nullptr;
  std::string authName, authData;
  if (const auto file = ReadAuthorityFile(authorityFile, owner)) {
    if (const auto cookie = CookieFor(*file, local->number)) {
      authName = kCookieName;
      authData = *cookie;
    }
  }
  std::unique_ptr<DisplayConnection> connection(new DisplayConnection());
  connection->fd_ = ConnectToDisplay(local->number, owner);
  if (connection->fd_ < 0 || !connection->setUp(authName, authData, local->screen)) return nullptr;
  return connection;
}

DisplayConnection::~DisplayConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool DisplayConnection::setUp(const std::string& authName, const std::string& authData, unsigned screen) {
  if (authName.size() > 0xffff || authData.size() > 0xffff) return false;
  std::vector<uint8_t> request;
  request.push_back('l');  // least significant byte first, in both directions
  request.push_back(0);
  Put16(request, 11);
  Put16(request, 0);
  Put16(request, static_cast<uint16_t>(authName.size()));
  Put16(request, static_cast<uint16_t>(authData.size()));
  Put16(request, 0);
  PutPadded(request, authName);
  PutPadded(request, authData);
  if (!send(request)) return false;
  sequence_ = 0;  // the set-up is no numbered request: the first request is number 1
  const auto deadline = Clock::now() + kDisplayAnswerWait;
  uint8_t head[8];
  if (!readExact(head, sizeof head, deadline)) return false;
  const size_t length = static_cast<size_t>(Get16(head + 6)) * 4;
  if (head[0] != 1 || length > kMaxDisplayAnswer) return false;  // refused, or more to say than is read
  std::vector<uint8_t> data(length);
  if (!readExact(data.data(), data.size(), deadline)) return false;
  // The root window of the screen: after the fixed part, the vendor's name and the pixmap formats,
  // each screen with its depths and their visuals.
  if (length < 32) return false;
  const size_t vendor = Get16(&data[16]);
  const unsigned screens = data[20];
  const size_t formats = data[21];
  size_t at = 32 + Padded(vendor) + 8 * formats;
  if (screen >= screens) return false;
  for (unsigned s = 0;; ++s) {
    if (at > length || length - at < 40) return false;
    if (s == screen) {
      root_ = Get32(&data[at]);
      return root_ != 0;
    }
    const unsigned depths = data[at + 39];
    at += 40;
    for (unsigned d = 0; d < depths; ++d) {
      if (at > length || length - at < 8) return false;
      at += 8 + 24 * static_cast<size_t>(Get16(&data[at + 2]));
    }
  }
}

bool DisplayConnection::send(const std::vector<uint8_t>& request) {
  if (broken_ || fd_ < 0) return false;
  const auto deadline = Clock::now() + kDisplayAnswerWait;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0 &&
        ::poll(&p, 1, static_cast<int>(left)) >= 0)
      continue;
    broken_ = true;
    return false;
  }
  ++sequence_;
  return true;
}

bool DisplayConnection::readExact(uint8_t* to, size_t count, Clock::time_point deadline) {
  if (broken_ || fd_ < 0) return false;
  size_t got = std::min(count, buffered_.size());
  if (got > 0) {
    std::memcpy(to, buffered_.data(), got);
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(got));
  }
  while (got < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd_, to + got, count - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == count) return true;
  broken_ = true;  // the display went away, said nothing in time, or stopped mid-answer
  return false;
}

// Reads what the display sends until the answer to request `sequence`: its reply (true), or its
// error (false). Events and the answers of earlier requests are passed over.
bool DisplayConnection::reply(uint16_t sequence, Reply* out) {
  const auto deadline = Clock::now() + kDisplayAnswerWait;
  while (true) {
    // A display that keeps sending other things is not listened to past the bound either.
    if (Clock::now() >= deadline) broken_ = true;
    if (!readExact(out->head, sizeof out->head, deadline)) return false;
    const uint8_t code = out->head[0] & 0x7f;
    const uint16_t of = Get16(out->head + 2);
    out->extra.clear();
    if (code == 1 || code == kGenericEvent) {
      const size_t length = static_cast<size_t>(Get32(out->head + 4)) * 4;
      if (length > kMaxDisplayAnswer) {
        broken_ = true;
        return false;
      }
      out->extra.resize(length);
      if (!readExact(out->extra.data(), length, deadline)) return false;
    }
    if (code == kPropertyNotify) changed_ = true;
    if ((code == 0 || code == 1) && of == sequence) return code == 1;
    // The display answers in order: an answer past ours means ours never comes.
    if ((code == 0 || code == 1) && static_cast<int16_t>(of - sequence) > 0) {
      broken_ = true;
      return false;
    }
  }
}

// Waits until the display has handled every request sent: true when the last of them raised no
// error.
bool DisplayConnection::sync() {
  std::vector<uint8_t> request{kGetInputFocus, 0};
  Put16(request, 1);
  const uint16_t before = sequence_;
  if (!send(request)) return false;
  const auto deadline = Clock::now() + kDisplayAnswerWait;
  bool clean = true;
  Reply r;
  while (true) {
    if (Clock::now() >= deadline) broken_ = true;
    if (!readExact(r.head, sizeof r.head, deadline)) return false;
    const uint8_t code = r.head[0] & 0x7f;
    const uint16_t of = Get16(r.head + 2);
    if (code == 1 || code == kGenericEvent) {
      const size_t length = static_cast<size_t>(Get32(r.head + 4)) * 4;
      if (length > kMaxDisplayAnswer) {
        broken_ = true;
        return false;
      }
      r.extra.resize(length);
      if (!readExact(r.extra.data(), length, deadline)) return false;
    }
    if (code == kPropertyNotify) changed_ = true;
    if (code == 0 && of == before) clean = false;
    if (code == 1 && of == sequence_) return clean;
  }
}

uint32_t DisplayConnection::atom(const std::string& name) {
  std::vector<uint8_t> request{kInternAtom, 1};  // only one that exists
  Put16(request, static_cast<uint16_t>(2 + Padded(name.size()) / 4));
  Put16(request, static_cast<uint16_t>(name.size()));
  Put16(request, 0);
  PutPadded(request, name);
  Reply r;
  if (!send(request) || !reply(sequence_, &r)) return 0;
  return Get32(r.head + 8);
}

bool DisplayConnection::property32(DisplayWindow window, uint32_t property, uint32_t type,
                                   std::vector<uint32_t>* values, size_t most) {
  values->clear();
  if (property == 0 || window == 0) return false;
  std::vector<uint8_t> request{kGetProperty, 0};
  Put16(request, 6);
  Put32(request, window);
  Put32(request, property);
  Put32(request, type);
  Put32(request, 0);
  Put32(request, static_cast<uint32_t>(most));
  Reply r;
  if (!send(request) || !reply(sequence_, &r)) return false;
  const uint8_t format = r.head[1];
  const size_t count = Get32(r.head + 16);
  if (Get32(r.head + 8) != type) return false;  // no such property, or one of another type
  if (format != 32 || count > most || r.extra.size() < count * 4) return false;
  for (size_t i = 0; i < count; ++i) values->push_back(Get32(&r.extra[i * 4]));
  return true;
}

bool DisplayConnection::clientWindows(std::vector<DisplayWindow>* windows) {
  if (clientListAtom_ == 0) clientListAtom_ = atom("_NET_CLIENT_LIST");
  return property32(root_, clientListAtom_, kAtomWindow, windows, kMaxClientWindows);
}

bool DisplayConnection::activeWindow(DisplayWindow* window) {
  if (activeWindowAtom_ == 0) activeWindowAtom_ = atom("_NET_ACTIVE_WINDOW");
  std::vector<uint32_t> values;
  if (!property32(root_, activeWindowAtom_, kAtomWindow, &values, 1)) return false;
  *window = values.empty() ? 0 : values[0];
  return true;
}

bool DisplayConnection::processOf(DisplayWindow window, pid_t* pid) {
  if (pidAtom_ == 0) pidAtom_ = atom("_NET_WM_PID");
  std::vector<uint32_t> values;
  if (!property32(window, pidAtom_, kAtomCardinal, &values, 1) || values.size() != 1 || values[0] == 0 ||
      values[0] > 0x7fffffff)
    return false;
  *pid = static_cast<pid_t>(values[0]);
  return true;
}

bool DisplayConnection::transientFor(DisplayWindow window, DisplayWindow* parent) {
  std::vector<uint32_t> values;
  *parent = 0;
  if (property32(window, kAtomTransientFor, kAtomWindow, &values, 1) && values.size() == 1) *parent = values[0];
  return !broken_;
}

bool DisplayConnection::setTransientFor(DisplayWindow window, DisplayWindow parent) {
  if (window == 0 || parent == 0) return false;
  std::vector<uint8_t> request{kChangeProperty, 0};  // replace
  Put16(request, 7);
  Put32(request, window);
  Put32(request, kAtomTransientFor);
  Put32(request, kAtomWindow);
  request.push_back(32);
  request.insert(request.end(), 3, 0);
  Put32(request, 1);
  Put32(request, parent);
  return send(request) && sync();
}

bool DisplayConnection::watchRootWindow() {
  std::vector<uint8_t> request{kChangeWindowAttributes, 0};
  Put16(request, 4);
  Put32(request, root_);
  Put32(request, kEventMaskAttribute);
  Put32(request, kPropertyChangeMask);
  return send(request) && sync();
}

bool DisplayConnection::waitForChange(Clock::time_point deadline, int wakeFd) {
  while (!changed_ && !broken_) {
    // The events read so far, whole ones only: only events come unasked (an event of the extension
    // kind carries more than the usual 32 bytes).
    while (buffered_.size() >= 32) {
      const uint8_t code = buffered_[0] & 0x7f;
      if (code == 0 || code == 1) {
        broken_ = true;  // an answer to nothing asked
        return false;
      }
      const size_t size = 32 + (code == kGenericEvent ? static_cast<size_t>(Get32(&buffered_[4])) * 4 : 0);
      if (size > kMaxDisplayAnswer) {
        broken_ = true;
        return false;
      }
      if (buffered_.size() < size) break;
      if (code == kPropertyNotify) changed_ = true;
      buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(size));
    }
    if (changed_) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (wakeFd >= 0 && p[1].revents != 0)) return false;
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || buffered_.size() + static_cast<size_t>(n) > kMaxDisplayAnswer + 32) {
      broken_ = true;
      return false;
    }
    buffered_.insert(buffered_.end(), chunk, chunk + n);
  }
  const bool change = changed_;
  changed_ = false;
  return change;
}

DisplayWindow ApplicationWindowOf(pid_t pid) {
  if (pid <= 0) return 0;
  const std::unique_ptr<DisplayConnection> display = DisplayConnection::Open();
  std::vector<DisplayWindow> clients;
  if (!display || !display->clientWindows(&clients)) return 0;
  std::vector<DisplayWindow> own;
  for (DisplayWindow window : clients) {
    pid_t of = 0;
    if (display->processOf(window, &of) && of == pid) own.push_back(window);
  }
  DisplayWindow active = 0;
  if (display->activeWindow(&active) && active != 0) {
    for (DisplayWindow window : own) {
      if (window == active) return window;
    }
  }
  return own.size() == 1 ? own[0] : 0;
}

}  // namespace kivo::platform
