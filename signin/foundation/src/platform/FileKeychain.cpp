/*
 * Keeps generic passwords as one encrypted file per item, in a folder below the user's home for
 * domain 0 and below the system root for other domains. An item is packed as length-prefixed
 * fields, sealed with AES-GCM and stored under a name hashed from domain, service and account, so
 * a lookup needs no index. Unlock must come first: it loads or creates the store's key and keeps
 * it in memory until Lock. Item operations open a Session, which holds a file lock, shared for
 * reads and exclusive for changes. New contents go to a temporary file that is then renamed into
 * place.
 */
#include "signin/foundation/platform/FileKeychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/aes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "platform/Settings.h"
#include "platform/UniqueFd.h"
#include "platform/UserFolders.h"
#include "signin/foundation/platform/OSUtils.h"

namespace zubro::vek::internal {
namespace {

// The literal's own NUL follows these eight bytes, so kMagicSize, not sizeof, is the length to
// write and compare. The bytes also enter the associated data, so a change here makes existing
// items unreadable.
constexpr char kItemMagic[] = "KIVOKC\x01\n";
constexpr size_t kMagicSize = 8;
// An item file is magic (8), nonce (12), ciphertext, tag (16), which makes 36 bytes the least
// possible size.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 32 bytes select AES-256. The key file holds them raw, the Secret Service as 64 hex digits.
constexpr size_t kKeySize = 32;
constexpr const char* kStoreRecordName = "store";
constexpr const char* kLockName = ".lock";
// Atomic because a test may change it while other threads open sessions; Open reads it once per
// call.
std::atomic<int> gLockWaitMs{FileKeychain::kLockWaitMs};
constexpr const char* kKeyFileName = "key";
// RemoveStaleTemporaries deletes whatever starts with this, so no lasting file of the items folder
// may. Item names start with a hex digit and cannot collide.
constexpr const char* kTempPrefix = ".tmp-";
constexpr const char* kStoreRecordHeader = "KIVOKC-STORE 1\n";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Allocated once and never deleted, so that it can still be used while static objects are
// destroyed at exit.
std::mutex& HookLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Read or assign the returned reference only while holding HookLock.
std::function<void()>& BeforeRenameHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

using kivo::platform::UniqueFd;

// ELOOP and ENOTDIR mean that a link or a non-folder stands where the store expects its own, so
// they count as a refusal and not as an I/O error. Unlisted values fall to kKeychainIoError.
int32_t StatusFromErrno(int err) {
  switch (err) {
    case ENOENT: return kKeychainItemNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kKeychainWritePermission;
    case ENOMEM: return kKeychainNoMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kKeychainDiskFull;
    case ELOOP:
    case ENOTDIR: return kKeychainAuthFailed;
    default: return kKeychainIoError;
  }
}

// This text goes into both the file name digest and the associated data, so changing it would
// orphan existing items. Nonzero domains all share "device".
const char* DomainName(int domain) { return domain == 0 ? "user" : "device"; }

// The owner that the store's folders and files must have: the console user when root works for
// them in the user domain, else this process.
uid_t ExpectedOwner(int domain) {
  if (domain == 0) {
    if (auto user = kivo::platform::ConsoleUserServedByRoot()) return user->uid;
  }
  return geteuid();
}

// What this process creates in the user domain goes to the console user when it runs as root.
bool GiveAway(int domain, int fd) { return domain != 0 || kivo::platform::GiveToConsoleUser(fd); }

// A folder or file of the store is usable when it has the expected type and owner and neither
// group nor others have any access. A file must have a single name: a second one could be a link
// planted to a file that is not the store's.
bool Trusted(const struct stat& st, int domain, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // Folders are exempt because their link count commonly grows with their subfolders.
  if (!folder && st.st_nlink != 1) return false;
  if (st.st_uid != ExpectedOwner(domain)) return false;
  // 077 masks the group and other bits: 0600 and 0700 pass, while 0640 leaves 040 and is refused.
  return (st.st_mode & 077) == 0;
}

// Returns an empty string when the home folder is unknown, which OpenStoreFolder turns into
// kKeychainAuthFailed.
std::string BaseFolder(int domain) {
  if (domain == 0) {
    std::string home;
    if (!OSUtils::GetConsoleUserHomeFolderPath(home)) return "";
    return home;
  }
  return kivo::platform::GetSettings().systemRoot;
}

// Opens (creating when asked) `relative` below the domain's base folder one level at a time,
// without following links; folders made get 0700 (and, in the user domain of an elevated run, the
// console user as owner). The last folder must be trusted. Returns the folder descriptor, or -1
// with a status.
int OpenStoreFolder(int domain, const std::string& relative, bool create, int32_t& status) {
  // The default for the early returns below that set no status of their own.
  status = kKeychainAuthFailed;
  const std::string base = BaseFolder(domain);
  if (base.empty()) return -1;
  // A link is followed for the base folder itself; the rule against links starts with the first
  // level below it.
  UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return -1;
  size_t at = 0;
  // For "a/b" the first round opens "a" and sets `at` to 2; the second opens "b" and sets it to 4,
  // past the size of 3, which ends the loop.
  while (at < relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(at, slash - at);
    at = slash + 1;
    // Opening relative to the held descriptor, not by full path, means that renaming an upper
    // folder meanwhile cannot redirect the walk.
    int fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means that someone else made the folder since the failed open. It is then opened
      // like one that was there before, and its mode and owner stay as they are.
      const bool made = ::mkdirat(current.get(), name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) {
        status = StatusFromErrno(errno);
        return -1;
      }
      fd = ::openat(current.get(), name.c_str(), kFolderFlags);
      struct stat st {};
      // The umask can narrow the mode given to mkdirat, hence the fchmod. Mode and owner are
      // changed only when this call made the folder and the opened one belongs to this process.
      if (fd >= 0 && made && ::fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
          (::fchmod(fd, 0700) != 0 || !GiveAway(domain, fd))) {
        // errno is read before close, which could change it.
        status = StatusFromErrno(errno);
        ::close(fd);
        return -1;
      }
    }
    if (fd < 0) {
      // A missing folder is told apart from a refused one, because callers treat the two
      // differently.
      status = errno == ENOENT ? kKeychainItemNotFound : kKeychainAuthFailed;
      return -1;
    }
    current.reset(fd);
  }
  struct stat st {};
  // status still holds kKeychainAuthFailed from the top, so a refusal here reports that.
  if (::fstat(current.get(), &st) != 0 || !Trusted(st, domain, true)) return -1;
  status = 0;
  // The caller now owns the descriptor and must close it.
  return current.release();
}

// Opens a file of the store for reading: a trusted regular file, not a link.
int OpenTrustedFile(int dir, const char* name, int domain, int32_t& status) {
  // O_NONBLOCK keeps the open from hanging when a FIFO stands under this name; the check for a
  // regular file then refuses it.
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    status = errno == ENOENT ? kKeychainItemNotFound : kKeychainAuthFailed;
    return -1;
  }
  struct stat st {};
  // The check uses the open descriptor and not the name, so the file examined is the very one that
  // is read later.
  if (::fstat(fd, &st) != 0 || !Trusted(st, domain, false)) {
    ::close(fd);
    status = kKeychainAuthFailed;
    return -1;
  }
  status = 0;
  return fd;
}

// Reads to the end of the file but gives up once the contents exceed `limit`: with 4096, a file of
// 4096 bytes passes and one of 4097 fails. On failure `out` may hold a part of the file.
bool ReadAll(int fd, std::string& out, size_t limit) {
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > limit) return false;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// write may take only part of the bytes, so the loop goes on from `done`. On failure errno is
// still that of write, and callers map it to a status.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes from the operating system's generator (getrandom); a pool of our own is not needed for
// the few bytes of a nonce, a key or a file name.
void RandomBytes(CryptoPP::byte* out, size_t size) { CryptoPP::OS_GenerateRandomBlock(false, out, size); }

// Each byte gives two digits: RandomHex(16) returns the 32 characters that ReadRecord demands of a
// store id.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RandomBytes(reinterpret_cast<CryptoPP::byte*>(raw.data()), raw.size());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Accepts lowercase digits only, which is what RandomHex produces; "7f" becomes 7 * 16 + 15 = 127.
// An odd length leaves `out` untouched, while a bad digit leaves it partly filled.
bool FromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Writes `bytes` to a new temporary file in `dir` and renames it to `name`: replacing what is there,
// or, with noReplace, failing with -25299 when `name` exists.
int32_t WriteFileAtomically(int dir, int domain, const std::string& name, const std::string& bytes, bool noReplace) {
  // The temporary file lies in the target folder because a rename is atomic only within one file
  // system.
  const std::string temp = kTempPrefix + RandomHex(8);
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return StatusFromErrno(errno);
  // The error is passed by value, so the unlinkat inside cannot overwrite errno before it is
  // mapped.
  auto fail = [&](int err) {
    ::unlinkat(dir, temp.c_str(), 0);
    return StatusFromErrno(err);
  };
  if (::fchmod(fd.get(), 0600) != 0 || !GiveAway(domain, fd.get())) return fail(errno);
  // The contents are flushed before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
  fd.reset(-1);
  {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(HookLock());
      // The hook is copied and run outside the lock, so it may itself call
      // SetBeforeRenameHookForTesting without a deadlock.
      hook = BeforeRenameHook();
    }
    if (hook) hook();
  }
  if (noReplace) {
    // The kernel tests for the name and renames in one step, which leaves no gap for another
    // writer to create it in between.
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        ::unlinkat(dir, temp.c_str(), 0);
        return kKeychainDuplicateItem;
      }
      // EINVAL and ENOSYS mean that the flag or the call is not supported, and only these lead to
      // the hard link below. After linking, the temporary name has to go, because Trusted refuses
      // a file with two names.
      if (errno != EINVAL && errno != ENOSYS) return fail(errno);
      // A file system without RENAME_NOREPLACE: a hard link fails the same way when the name exists.
      if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) {
        if (errno == EEXIST) {
          ::unlinkat(dir, temp.c_str(), 0);
          return kKeychainDuplicateItem;
        }
        return fail(errno);
      }
      ::unlinkat(dir, temp.c_str(), 0);
    }
  } else if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return fail(errno);
  }
  // Makes the rename itself durable; EINVAL is accepted from file systems that cannot sync a
  // folder. An error returned here comes after the new file is already in place.
  if (::fsync(dir) != 0 && errno != EINVAL) return StatusFromErrno(errno);
  return 0;
}

// Temporary files left by a writer that died; called under the exclusive lock, when no writer runs.
void RemoveStaleTemporaries(int dir) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
  // caller's stays open. Both share one read position, so a second listing through the same `dir`
  // would start where this one ended.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  // Names are collected first and deleted after the listing is closed, since changing a folder
  // during readdir makes its results uncertain.
  std::vector<std::string> stale;
  while (struct dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) stale.push_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : stale) ::unlinkat(dir, name.c_str(), 0);
}

// UTC as fourteen digits and a Z. The fixed width lets plain string comparison order the values by
// time.
std::string NowText() {
  const time_t now = ::time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// The plaintext of an item. CreateGenericPassword fills it by position, so the order of
// declaration matters; the order in the file is set separately by Encrypt and Decrypt, which must
// agree.
struct ItemFields {
  std::string service, account, type, data, created, modified;
};

// Writes the length as four bytes, highest first, then the field: 258 bytes of data are preceded
// by 0, 0, 1, 2.
void PutField(std::string& out, const std::string& field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += field;
}

// Compares lengths with what remains instead of adding to `at`, so a huge length cannot overflow.
// `at` never passes the end, which keeps the subtraction from wrapping.
bool GetField(const std::string& in, size_t& at, std::string& field) {
  if (in.size() - at < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
  const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  at += 4;
  if (in.size() - at < n) return false;
  field.assign(in, at, n);
  at += n;
  return true;
}

// Ties the ciphertext to its place without storing this text in the file: an item copied to
// another name or domain fails the tag check.
std::string AssociatedData(int domain, const std::string& fileName) {
  return std::string(kItemMagic, kMagicSize) + '\0' + DomainName(domain) + '\0' + fileName;
}

// libsecret: the key of a store, found by the store's id.
const SecretSchema* KeySchema() {
  static const SecretSchema* schema = [] {
    // Value initialization zeroes the unused attributes, and the first empty one ends the list.
    // The schema name takes part in the search, so keys stored under another name would not be
    // found.
    auto* s = new SecretSchema{};
    s->name = "com.zubro.vek.KeychainKey";
    s->flags = SECRET_SCHEMA_NONE;
    s->attributes[0] = {"store", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// The Secret Service is used for the user domain of a process in the user's own session.
bool SecretServiceWanted(int domain) {
  // Asked only when Unlock creates a store; an existing store follows the provider named in its
  // record.
  if (domain != 0) return false;
  const char* choice = ::getenv("KIVO_KEYCHAIN_KEY_STORE");
  if (choice != nullptr && std::strcmp(choice, "file") == 0) return false;
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  // Root working for a console user is not in that user's session, so its own session bus would
  // lead to the wrong keyring.
  return !kivo::platform::ConsoleUserServedByRoot();
}

// A false result makes Unlock fall back to a key file, so the error's details are dropped.
bool SecretServiceStore(const std::string& storeId, const std::string& hexKey) {
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, "Vek keychain key",
                                                 hexKey.c_str(), nullptr, &error, "store", storeId.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  return ok;
}

// Absence and failure both come back as a null value and both give false. The value belongs to
// libsecret, whose own free function also clears it.
bool SecretServiceLookup(const std::string& storeId, std::string& hexKey) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(KeySchema(), nullptr, &error, "store", storeId.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (value == nullptr) return false;
  hexKey = value;
  secret_password_free(value);
  return true;
}

}  // namespace

// Holds the in-memory keys and does the file work. Where both locks are held, the session's file
// lock is taken first and the domain mutex second; the opposite order could stall two threads
// against each other.
struct FileKeychain::Impl {
  struct DomainState {
    std::mutex lock;
    bool unlocked = false;
    std::string base;  // the base folder the key belongs to
    CryptoPP::SecByteBlock key{kKeySize};
  };
  DomainState domains[2];

  // Maps the domain to one of the two slots, with every nonzero value sharing the second.
  static int Index(int domain) { return domain == 0 ? 0 : 1; }

  // Opens the items folder and takes its lock.
  struct Session {
    // Closing the lock descriptor releases the flock, so the lock lasts as long as the session
    // object.
    UniqueFd dir, lock;
  };
  int32_t Open(int domain, bool exclusive, bool create, Session& session) {
    int32_t status = 0;
    session.dir.reset(OpenStoreFolder(domain, kItemsFolder, create, status));
    // A missing folder is not reported as a missing item, so callers see kKeychainItemNotFound
    // only for an item within an existing store.
    if (session.dir.get() < 0) return status == kKeychainItemNotFound ? kKeychainAuthFailed : status;
    // Only a lock file made here and now is given away; one that was there already is used only
    // when it is the store's own (its owner is never changed: it may be a planted link to a file
    // of root's).
    int fd = ::openat(session.dir.get(), kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      session.lock.reset(fd);
      if (::fchmod(fd, 0600) != 0 || !GiveAway(domain, fd)) return StatusFromErrno(errno);
    } else {
      // EEXIST is the normal case once the store has been used; the file is then opened without
      // creating it.
      if (errno != EEXIST) return errno == ELOOP ? kKeychainAuthFailed : StatusFromErrno(errno);
      fd = ::openat(session.dir.get(), kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return errno == ELOOP ? kKeychainAuthFailed : StatusFromErrno(errno);
      session.lock.reset(fd);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !Trusted(st, domain, false)) return kKeychainAuthFailed;
    // flock has no timeout, so the lock is tried without blocking every 5 ms until the deadline.
    // It belongs to the open file, so two sessions in one process exclude each other too: opening
    // a second one while holding an exclusive one would wait and then fail.
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gLockWaitMs.load());
    while (::flock(fd, operation) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return StatusFromErrno(errno);
      // Checked after a failed try, so even a wait of 0 ms attempts the lock once.
      if (std::chrono::steady_clock::now() >= deadline) return kKeychainIoError;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

  // The key of the domain when unlocked (copied under the domain's lock).
  int32_t Key(int domain, CryptoPP::SecByteBlock& key) {
    DomainState& state = domains[Index(domain)];
    std::lock_guard<std::mutex> guard(state.lock);
    // The base is compared on each use because the console user, and so the home folder, can
    // change while the process runs; a key of one store must not serve another.
    if (!state.unlocked || state.base != BaseFolder(domain)) return kKeychainAuthFailed;
    key = state.key;
    return 0;
  }

  // Reads the "id=" and "provider=" lines after the header, skipping unknown lines and letting a
  // later duplicate win. status is kKeychainItemNotFound only when the record file does not exist,
  // and Unlock relies on that to recognize a new store.
  static bool ReadRecord(int dir, int domain, std::string& storeId, std::string& provider, int32_t& status) {
    UniqueFd fd(OpenTrustedFile(dir, kStoreRecordName, domain, status));
    if (fd.get() < 0) return false;
    std::string text;
    if (!ReadAll(fd.get(), text, 4096) || text.compare(0, std::strlen(kStoreRecordHeader), kStoreRecordHeader) != 0) {
      status = kKeychainAuthFailed;
      return false;
    }
    size_t at = std::strlen(kStoreRecordHeader);
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // The last line may lack its newline.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.compare(0, 3, "id=") == 0) storeId = line.substr(3);
      if (line.compare(0, 9, "provider=") == 0) provider = line.substr(9);
    }
    if (storeId.size() != 32 || (provider != kProviderKeyFile && provider != kProviderSecretService)) {
      status = kKeychainAuthFailed;
      return false;
    }
    status = 0;
    return true;
  }

  // Answers true when the folder cannot be listed, so that Unlock does not start a new store over
  // items it could not see.
  static bool HasItems(int dir) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return true;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
      ::close(copy);
      return true;
    }
    bool any = false;
    while (struct dirent* entry = ::readdir(listing)) {
      const size_t n = std::strlen(entry->d_name);
      // n > 5 demands at least one character before ".item".
      if (n > 5 && std::strcmp(entry->d_name + n - 5, ".item") == 0) any = true;
    }
    ::closedir(listing);
    return any;
  }

  // Even a missing key file gives kKeychainAuthFailed: the record says that there is one, so its
  // absence must not look like a new store.
  int32_t ReadKeyFile(int domain, std::string& raw) {
    int32_t status = 0;
    UniqueFd dir(OpenStoreFolder(domain, kKeyFolder, false, status));
    if (dir.get() < 0) return kKeychainAuthFailed;
    UniqueFd fd(OpenTrustedFile(dir.get(), kKeyFileName, domain, status));
    if (fd.get() < 0) return kKeychainAuthFailed;
    if (!ReadAll(fd.get(), raw, 1024) || raw.size() != kKeySize) return kKeychainAuthFailed;
    return 0;
  }

  int32_t WriteKeyFile(int domain, const std::string& raw) {
    int32_t status = 0;
    UniqueFd dir(OpenStoreFolder(domain, kKeyFolder, true, status));
    if (dir.get() < 0) return status;
    // Never written over: a key file found here is refused (the store's creation removes a leftover
    // one first, under the store's lock).
    UniqueFd fd(::openat(dir.get(), kKeyFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno == EEXIST ? kKeychainAuthFailed : StatusFromErrno(errno);
    if (::fchmod(fd.get(), 0600) != 0 || !GiveAway(domain, fd.get()) || !WriteAll(fd.get(), raw) ||
        ::fsync(fd.get()) != 0) {
      // errno is kept before unlinkat can change it. The file is removed so that an incomplete key
      // does not stay behind.
      const int err = errno;
      ::unlinkat(dir.get(), kKeyFileName, 0);
      return StatusFromErrno(err);
    }
    ::fsync(dir.get());
    return 0;
  }

  // A key file that a store's creation left behind when it could not write the store record (a
  // full disk, a killed process). Only called under the store's lock, for a folder without a record
  // and without items, so no item was ever sealed with that key.
  void RemoveLeftoverKeyFile(int domain) {
    int32_t status = 0;
    UniqueFd dir(OpenStoreFolder(domain, kKeyFolder, false, status));
    // No failure is reported: if the file stays, O_EXCL in WriteKeyFile refuses to write over it.
    if (dir.get() >= 0 && ::unlinkat(dir.get(), kKeyFileName, 0) == 0) ::fsync(dir.get());
  }

  // Loads the key named by the store's record, or creates key and record for an empty folder, and
  // publishes the key in the domain's state as the last step, so a failure leaves the state
  // unchanged.
  int32_t Unlock(int domain) {
    {
      // Already unlocked for this folder: the key stays until Lock.
      DomainState& state = domains[Index(domain)];
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.unlocked && state.base == BaseFolder(domain)) return 0;
    }
    Session session;
    // Exclusive even for a mere load, and held to the end, so that two processes starting together
    // cannot both create a key: the second one finds the first one's record.
    int32_t status = Open(domain, true, true, session);
    if (status != 0) return status;
    std::string storeId, provider, raw;
    if (ReadRecord(session.dir.get(), domain, storeId, provider, status)) {
      if (provider == kProviderKeyFile) {
        status = ReadKeyFile(domain, raw);
      } else {
        std::string hex;
        status = SecretServiceLookup(storeId, hex) && FromHex(hex, raw) && raw.size() == kKeySize
                     ? 0 : kKeychainAuthFailed;
      }
      if (status != 0) return status;
    } else {
      // Only a folder without a record and without items becomes a new store.
      if (status != kKeychainItemNotFound || HasItems(session.dir.get())) return kKeychainAuthFailed;
      storeId = RandomHex(16);
      // Made as hex because the Secret Service stores text; raw gets the same 32 bytes decoded.
      const std::string hexKey = RandomHex(kKeySize);
      FromHex(hexKey, raw);
      provider = kProviderKeyFile;
      RemoveLeftoverKeyFile(domain);
      if (SecretServiceWanted(domain) && SecretServiceStore(storeId, hexKey)) {
        provider = kProviderSecretService;
      } else {
        status = WriteKeyFile(domain, raw);
        if (status != 0) return status;
      }
      // The record is written after the key. A crash in between leaves a key without a record,
      // which the next Unlock can replace, whereas a record without its key would block the store.
      const std::string record = std::string(kStoreRecordHeader) + "id=" + storeId + "\nprovider=" + provider + "\n";
      status = WriteFileAtomically(session.dir.get(), domain, kStoreRecordName, record, true);
      if (status != 0) {
        // On a duplicate the key file stays, because the record that is already there may depend
        // on it.
        if (provider == kProviderKeyFile && status != kKeychainDuplicateItem) RemoveLeftoverKeyFile(domain);
        return status == kKeychainDuplicateItem ? kKeychainAuthFailed : status;
      }
    }
    DomainState& state = domains[Index(domain)];
    std::lock_guard<std::mutex> guard(state.lock);
    state.key.Assign(reinterpret_cast<const CryptoPP::byte*>(raw.data()), kKeySize);
    state.base = BaseFolder(domain);
    state.unlocked = true;
    std::fill(raw.begin(), raw.end(), '\0');
    return 0;
  }

  int32_t Decrypt(int domain, const CryptoPP::SecByteBlock& key, const std::string& fileName,
                  const std::string& bytes, ItemFields& fields) {
    // Anything under 8 + 12 + 16 = 36 bytes cannot hold magic, nonce and tag, and the offsets
    // below depend on this check.
    if (bytes.size() < kMagicSize + kNonceSize + kTagSize || bytes.compare(0, kMagicSize, kItemMagic, kMagicSize) != 0) {
      return kKeychainAuthFailed;
    }
    std::string plain;
    try {
      CryptoPP::GCM<CryptoPP::AES>::Decryption decryption;
      decryption.SetKeyWithIV(key, key.size(), reinterpret_cast<const CryptoPP::byte*>(bytes.data() + kMagicSize),
                              kNonceSize);
      const std::string aad = AssociatedData(domain, fileName);
      // The filter owns and deletes the sink. With the default flags it expects the tag at the end
      // and throws on a mismatch, which the handler for CryptoPP::Exception turns into
      // kKeychainAuthFailed.
      CryptoPP::AuthenticatedDecryptionFilter filter(decryption, new CryptoPP::StringSink(plain),
                                                     CryptoPP::AuthenticatedDecryptionFilter::DEFAULT_FLAGS, kTagSize);
      // The associated data must be fed and ended before the first ciphertext byte, in the same
      // form that Encrypt used.
      filter.ChannelPut(CryptoPP::AAD_CHANNEL, reinterpret_cast<const CryptoPP::byte*>(aad.data()), aad.size());
      filter.ChannelMessageEnd(CryptoPP::AAD_CHANNEL);
      const size_t offset = kMagicSize + kNonceSize;
      filter.ChannelPut(CryptoPP::DEFAULT_CHANNEL, reinterpret_cast<const CryptoPP::byte*>(bytes.data() + offset),
                        bytes.size() - offset);
      filter.ChannelMessageEnd(CryptoPP::DEFAULT_CHANNEL);
      if (!filter.GetLastResult()) return kKeychainAuthFailed;
    } catch (const std::bad_alloc&) {
      return kKeychainNoMemory;
    } catch (const CryptoPP::Exception&) {
      return kKeychainAuthFailed;
    }
    size_t at = 0;
    // The order must match that of Encrypt. Bytes left after the sixth field are refused as well.
    if (!GetField(plain, at, fields.service) || !GetField(plain, at, fields.account) ||
        !GetField(plain, at, fields.type) || !GetField(plain, at, fields.data) ||
        !GetField(plain, at, fields.created) || !GetField(plain, at, fields.modified) || at != plain.size()) {
      return kKeychainAuthFailed;
    }
    std::fill(plain.begin(), plain.end(), '\0');
    return 0;
  }

  // Produces magic, nonce, ciphertext and tag, so n bytes of packed fields become n + 36. `bytes`
  // is assigned only after sealing has finished.
  int32_t Encrypt(int domain, const CryptoPP::SecByteBlock& key, const std::string& fileName,
                  const ItemFields& fields, std::string& bytes) {
    std::string plain;
    PutField(plain, fields.service);
    PutField(plain, fields.account);
    PutField(plain, fields.type);
    PutField(plain, fields.data);
    PutField(plain, fields.created);
    PutField(plain, fields.modified);
    try {
      CryptoPP::byte nonce[kNonceSize];
      // A fresh nonce for each write is essential: using one twice with the same key breaks GCM's
      // secrecy and authenticity.
      RandomBytes(nonce, sizeof nonce);
      CryptoPP::GCM<CryptoPP::AES>::Encryption encryption;
      encryption.SetKeyWithIV(key, key.size(), nonce, sizeof nonce);
      std::string sealed;
      // The false keeps the associated data out of the output; Decrypt rebuilds it from domain and
      // file name.
      CryptoPP::AuthenticatedEncryptionFilter filter(encryption, new CryptoPP::StringSink(sealed), false, kTagSize);
      const std::string aad = AssociatedData(domain, fileName);
      filter.ChannelPut(CryptoPP::AAD_CHANNEL, reinterpret_cast<const CryptoPP::byte*>(aad.data()), aad.size());
      filter.ChannelMessageEnd(CryptoPP::AAD_CHANNEL);
      filter.ChannelPut(CryptoPP::DEFAULT_CHANNEL, reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
      filter.ChannelMessageEnd(CryptoPP::DEFAULT_CHANNEL);
      bytes.assign(kItemMagic, kMagicSize);
      bytes.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
      bytes += sealed;
    } catch (const std::bad_alloc&) {
      return kKeychainNoMemory;
    } catch (const CryptoPP::Exception&) {
      return kKeychainIoError;
    }
    std::fill(plain.begin(), plain.end(), '\0');
    return 0;
  }

  // Reads the item file `fileName` of an open store.
  int32_t ReadItem(int domain, int dir, const std::string& fileName, ItemFields& fields) {
    // Needs a session held by the caller, whose folder is `dir`, and an unlocked domain.
    CryptoPP::SecByteBlock key;
    int32_t status = Key(domain, key);
    if (status != 0) return status;
    UniqueFd fd(OpenTrustedFile(dir, fileName.c_str(), domain, status));
    // kKeychainItemNotFound passes through from here when the item's file does not exist.
    if (fd.get() < 0) return status;
    std::string bytes;
    if (!ReadAll(fd.get(), bytes, kMaxItemFileSize)) return kKeychainAuthFailed;
    return Decrypt(domain, key, fileName, bytes, fields);
  }

  int32_t Find(int domain, const std::string& service, const std::string& account, ItemFields& fields) {
    Session session;
    // A shared lock lets readers run side by side, and nothing is created in the folder path by a
    // lookup.
    int32_t status = Open(domain, false, false, session);
    if (status != 0) return status;
    const std::string name = ItemFileName(domain, service, account);
    status = ReadItem(domain, session.dir.get(), name, fields);
    if (status != 0) return status;
    // A digest shared by two names would be found here; never hand out another item's data.
    if (fields.service != service || fields.account != account) return kKeychainAuthFailed;
    return 0;
  }

  // The caller must hold an exclusive session on `dir`; otherwise the cleanup below could delete a
  // temporary file that another writer is still using. With noReplace an existing item gives
  // kKeychainDuplicateItem.
  int32_t Write(int domain, int dir, const ItemFields& fields, bool noReplace) {
    CryptoPP::SecByteBlock key;
    int32_t status = Key(domain, key);
    if (status != 0) return status;
    const std::string name = ItemFileName(domain, fields.service, fields.account);
    std::string bytes;
    status = Encrypt(domain, key, name, fields, bytes);
    if (status != 0) return status;
    RemoveStaleTemporaries(dir);
    return WriteFileAtomically(dir, domain, name, bytes, noReplace);
  }
};

FileKeychain::FileKeychain() : impl_(std::make_unique<Impl>()) {}
FileKeychain::~FileKeychain() = default;

std::string FileKeychain::ItemsFolderPath(int domain) { return BaseFolder(domain) + "/" + kItemsFolder; }

// Hashes domain, service and account with NUL between them, so that "ab" with "c" and "a" with
// "bc" get different names. The result is 64 hex digits and ".item", 69 characters, whatever the
// inputs contain.
std::string FileKeychain::ItemFileName(int domain, const std::string& service, const std::string& account) {
  std::string input = DomainName(domain);
  input += '\0';
  input += service;
  input += '\0';
  input += account;
  CryptoPP::SHA256 sha;
  CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(input.data()), input.size());
  static const char* digits = "0123456789abcdef";
  std::string name;
  for (CryptoPP::byte b : digest) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name + ".item";
}

// Needs no Unlock, since the record is not encrypted. An empty string stands for a store that
// cannot be opened or has no valid record.
std::string FileKeychain::ProviderOf(int domain) {
  Impl::Session session;
  if (impl_->Open(domain, false, false, session) != 0) return "";
  std::string id, provider;
  int32_t status = 0;
  if (!Impl::ReadRecord(session.dir.get(), domain, id, provider, status)) return "";
  return provider;
}

// An empty function removes the hook.
void FileKeychain::SetBeforeRenameHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(HookLock());
  BeforeRenameHook() = std::move(hook);
}

void FileKeychain::SetLockWaitForTesting(int milliseconds) { gLockWaitMs.store(milliseconds); }

// Makes the items folder if needed and reports whether it is usable; it creates neither key nor
// record, which is left to Unlock.
int32_t FileKeychain::CopyDomainDefault(int domain) {
  int32_t status = 0;
  UniqueFd dir(OpenStoreFolder(domain, kItemsFolder, true, status));
  return status;
}

int32_t FileKeychain::Unlock(int domain) {
  try {
    return impl_->Unlock(domain);
  } catch (const std::bad_alloc&) {
    return kKeychainNoMemory;
  }
}

// Succeeds also when the domain was not unlocked. An operation that has already copied the key
// through Key can still finish with it.
int32_t FileKeychain::Lock(int domain) {
  Impl::DomainState& state = impl_->domains[Impl::Index(domain)];
  std::lock_guard<std::mutex> guard(state.lock);
  state.unlocked = false;
  // Leaves a zeroed block of the same size in place of the key.
  state.key.CleanNew(kKeySize);
  return 0;
}

int32_t FileKeychain::FindGenericPassword(int domain, const std::string& service, const std::string& account,
                                          std::string& data, KeychainItemRef* item) {
  ItemFields fields;
  const int32_t status = impl_->Find(domain, service, account, fields);
  if (status != 0) return status;
  // `data` is written only on success, so a caller's string is untouched when the lookup fails.
  data = fields.data;
  std::fill(fields.data.begin(), fields.data.end(), '\0');
  if (item != nullptr) *item = {domain, service, account};
  return 0;
}

int32_t FileKeychain::CreateGenericPassword(int domain, const std::string& service, const std::string& account,
                                            const std::string& data) {
  Impl::Session session;
  // The folder is not created here, because Unlock has to have set up the store before an item can
  // be sealed.
  int32_t status = impl_->Open(domain, true, false, session);
  if (status != 0) return status;
  ItemFields fields{service, account, "note", data, NowText(), ""};
  // A new item starts with equal times; later changes move only the modified one.
  fields.modified = fields.created;
  // noReplace leaves the decision about an existing item to the atomic rename, so no separate
  // lookup is needed.
  return impl_->Write(domain, session.dir.get(), fields, true);
}

int32_t FileKeychain::ModifyGenericPassword(const KeychainItemRef& item, const std::string& service,
                                            const std::string& account, const std::string& data) {
  Impl::Session session;
  int32_t status = impl_->Open(item.domain, true, false, session);
  if (status != 0) return status;
  const std::string oldName = ItemFileName(item.domain, item.service, item.account);
  ItemFields fields;
  // The old item is read first so that its type and creation time carry over, and an item that
  // cannot be opened is not replaced.
  status = impl_->ReadItem(item.domain, session.dir.get(), oldName, fields);
  if (status != 0) return status;
  // A new service or account means a new file name. It then doubles as noReplace, so renaming onto
  // another existing item fails instead of overwriting it.
  const bool renamed = service != item.service || account != item.account;
  fields.service = service;
  fields.account = account;
  fields.data = data;
  fields.modified = NowText();
  status = impl_->Write(item.domain, session.dir.get(), fields, renamed);
  // The old file goes only after the new one is in place: an interruption in between leaves both
  // rather than neither.
  if (status == 0 && renamed) ::unlinkat(session.dir.get(), oldName.c_str(), 0);
  return status;
}

int32_t FileKeychain::DeleteItem(const KeychainItemRef& item) {
  Impl::Session session;
  int32_t status = impl_->Open(item.domain, true, false, session);
  if (status != 0) return status;
  const std::string name = ItemFileName(item.domain, item.service, item.account);
  ItemFields fields;
  // Only an item this store can open is deleted.
  status = impl_->ReadItem(item.domain, session.dir.get(), name, fields);
  if (status != 0) return status;
  if (::unlinkat(session.dir.get(), name.c_str(), 0) != 0) return StatusFromErrno(errno);
  ::fsync(session.dir.get());
  return 0;
}

// The time is sealed inside the item, so this needs an unlocked store and decrypts the whole item,
// password included.
int32_t FileKeychain::CopyModificationDate(const KeychainItemRef& item, std::string& date) {
  ItemFields fields;
  const int32_t status = impl_->Find(item.domain, item.service, item.account, fields);
  if (status != 0) return status;
  date = fields.modified;
  return 0;
}

// Covers domain 0 only and appends to `items` without clearing it. Names of services and accounts
// exist only inside the ciphertext, so each file has to be decrypted.
int32_t FileKeychain::ListGenericPasswords(std::vector<KeychainItemRef>& items) {
  Impl::Session session;
  int32_t status = impl_->Open(0, false, false, session);
  if (status != 0) return status;
  const int copy = ::fcntl(session.dir.get(), F_DUPFD_CLOEXEC, 0);
  // On success the listing owns the duplicate; when fdopendir fails it does not, and the branch
  // below closes it.
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return kKeychainIoError;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(listing)) {
    const size_t n = std::strlen(entry->d_name);
    if (n > 5 && std::strcmp(entry->d_name + n - 5, ".item") == 0) names.push_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    ItemFields fields;
    // Items that cannot be opened are not listed.
    if (impl_->ReadItem(0, session.dir.get(), name, fields) == 0) items.push_back({0, fields.service, fields.account});
  }
  return 0;
}

// ---- The process-wide services ----

namespace {
std::mutex& ServicesLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Returns a reference to the pointer so that it can be read and replaced; both happen under
// ServicesLock.
KeychainServices*& TestServices() {
  static KeychainServices* services = nullptr;
  return services;
}
}  // namespace

// Gives the test object when one is set, else a single FileKeychain made on first use and never
// destroyed. Callers thus share its unlocked keys.
KeychainServices& GetKeychainServices() {
  {
    std::lock_guard<std::mutex> guard(ServicesLock());
    if (TestServices() != nullptr) return *TestServices();
  }
  static auto* store = new FileKeychain;
  return *store;
}

// Ownership stays with the caller, who must keep the object alive while it is set; nullptr returns
// to the file store. References handed out earlier are not affected.
void SetKeychainServicesForTesting(KeychainServices* services) {
  std::lock_guard<std::mutex> guard(ServicesLock());
  TestServices() = services;
}

}  // namespace zubro::vek::internal
