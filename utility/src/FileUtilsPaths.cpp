// FileUtils: path texts, existence and size tests, whole-file reading and writing, renaming, the
// search for files by extension and the link test.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FileUtilsInternal.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "StringUtilsInternal.h"
#include "platform/ConsoleUser.h"
#include "platform/StandardFolders.h"
#include "platform/UniqueFd.h"
#include "platform/UserFolders.h"

namespace KivoUtils {

namespace fileutils_internal {

// Trailing slashes go first, so "/a/b/" splits like "/a/b". An empty second part tells callers
// that there is no last component to work on, which is the case for "/" and for an empty path.
std::pair<std::string, std::string> SplitLastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {".", ""};
  if (p == "/") return {"/", ""};
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // For "/b" the cut at the leading slash leaves an empty parent, which stands for the root.
  // "a//b" gives "a", because the loop above drops the doubled slash.
  if (parent.empty()) parent = "/";
  return {parent, p.substr(slash + 1)};
}

// Works on the text alone and never touches the disk, so links are not seen. "/a/./b//../c/"
// becomes "/a/c": "." and the empty part are skipped, ".." takes "b" away again, and "c" is added.
// A relative "a/../b" stays as it is.
std::string NormalizeLexically(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size(), where substr still gives an empty part; setting i to j + 1
  // after the last part then ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && absolute) {
      // With nothing left to remove, ".." is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path made of "." and empty parts, such as "./", gets here with no text; "."
  // keeps it naming the current folder instead of turning into an empty path.
  if (out.empty()) out = ".";
  return out;
}

// The last component is appended as text after its folder has been resolved, so the result names a
// link itself rather than its target, and the entry need not exist. Callers compare the result
// with protected folders, so both sides of such a comparison should be built the same way.
std::string CanonicalizeParent(const std::string& path) {
  if (path.empty()) return path;
  std::string absolute = path;
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return NormalizeLexically(path);
    absolute = std::string(cwd) + "/" + path;
  }
  auto [parent, name] = SplitLastComponent(absolute);
  // These endings name a folder only by way of what precedes them. "/x/link/.." is the parent of
  // the link's target, which text handling cannot know, so the whole path goes through realpath.
  const bool resolveWhole = name.empty() || name == "." || name == "..";
  const std::string toResolve = resolveWhole ? absolute : parent;
  char* resolved = realpath(toResolve.c_str(), nullptr);
  if (resolved == nullptr) return NormalizeLexically(absolute);
  std::string out(resolved);
  free(resolved);
  if (resolveWhole) return out;
  // The root already ends in a slash; without this case "/etc" would come out as "//etc" and match
  // nothing.
  return out == "/" ? "/" + name : out + "/" + name;
}

bool ListFolderNames(int folder, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and the caller's own descriptor stays open for later openat and unlinkat calls.
  const int dupFd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return false;
  DIR* d = fdopendir(dupFd);
  if (d == nullptr) {
    ::close(dupFd);
    return false;
  }
  // readdir returns null both at the end of the folder and on an error; only errno tells the two
  // apart, so it has to be zero before the loop.
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // closedir may change errno, so the value left by readdir is kept across it and put back for the
  // caller. Names read before an error remain in the vector.
  const int error = errno;
  closedir(d);
  errno = error;
  return error == 0;
}

}  // namespace fileutils_internal

namespace {

using fileutils_internal::SplitLastComponent;
using kivo::platform::UniqueFd;

// "~" and "~user" at the start of a path become the home folder.
std::string ExpandTilde(const std::string& path) {
  // "~/x" has its slash at 1, which gives an empty user and the current home folder; "~bob/x" has
  // it at 4, which gives "bob". When no home folder is found, the path is returned unchanged,
  // tilde included.
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = kivo::platform::CurrentHomeFolder();
  } else if (auto h = kivo::platform::HomeFolderForUser(user)) {
    home = *h;
  }
  if (home.empty()) return path;
  return home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// Uses lstat, so a link is examined itself even when its target is missing. A path that cannot be
// examined counts as not being a link, and `out` is then left alone.
bool IsSymlink(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (out != nullptr) *out = st;
  return S_ISLNK(st.st_mode);
}

// ---- text decoding for LoadContentOfFileAtPath ----

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example 0x20AC takes this branch and becomes E2 82 AC: the top 4 bits, then two groups
    // of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `start` skips the byte-order mark and must not exceed the size, or the subtraction would wrap
// around. `out` is only assigned once the whole text has decoded, so a failure leaves it
// unchanged.
bool DecodeUtf16(const std::string& bytes, size_t start, bool bigEndian, std::string& out) {
  if ((bytes.size() - start) % 2 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto unit = [&](size_t i) -> uint32_t {
    return bigEndian ? (uint32_t{p[i]} << 8) | p[i + 1] : (uint32_t{p[i + 1]} << 8) | p[i];
  };
  std::string text;
  for (size_t i = start; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // A surrogate pair carries 10 bits in each half. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra step of 2 below skips the low half, which has been used here.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low half without a high half before it is malformed, and the whole text is refused
      // rather than decoded in part.
      return false;
    }
    AppendUtf8(text, u);
  }
  out = std::move(text);
  return true;
}

// Same contract as DecodeUtf16, but each unit is a complete code point, so surrogate values are
// errors here instead of halves of a pair.
bool DecodeUtf32(const std::string& bytes, size_t start, bool bigEndian, std::string& out) {
  if ((bytes.size() - start) % 4 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string text;
  for (size_t i = start; i < bytes.size(); i += 4) {
    uint32_t u = bigEndian ? (uint32_t{p[i]} << 24) | (uint32_t{p[i + 1]} << 16) |
                                 (uint32_t{p[i + 2]} << 8) | p[i + 3]
                           : (uint32_t{p[i + 3]} << 24) | (uint32_t{p[i + 2]} << 16) |
                                 (uint32_t{p[i + 1]} << 8) | p[i];
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
    AppendUtf8(text, u);
  }
  out = std::move(text);
  return true;
}

// The encoding is told by a byte-order mark; without one the text cannot be decoded.
bool DecodeWithDetectedEncoding(const std::string& bytes, std::string& out) {
  auto starts = [&](const char* bom, size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), bom, n) == 0;
  };
  // The 4-byte marks have to be tested first: FF FE 00 00 also begins with the UTF-16 mark FF FE
  // and would otherwise be decoded as UTF-16. The lengths are passed explicitly because the marks
  // contain zero bytes.
  if (starts("\xFF\xFE\x00\x00", 4)) return DecodeUtf32(bytes, 4, false, out);
  if (starts("\x00\x00\xFE\xFF", 4)) return DecodeUtf32(bytes, 4, true, out);
  if (starts("\xFF\xFE", 2)) return DecodeUtf16(bytes, 2, false, out);
  if (starts("\xFE\xFF", 2)) return DecodeUtf16(bytes, 2, true, out);
  return false;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  // A folder can be opened read-only, so it is turned away here, before the read loop. Pipes and
  // devices are let through.
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::string data;
  // The size is only a hint for the allocation. Files under /proc report 0 and still have content,
  // so the loop reads until read returns 0.
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  bytes = std::move(data);
  return true;
}

// write may accept fewer bytes than asked for, so the pointer and the remaining size move on by
// what was taken. An interrupted call is simply repeated.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Eight random bytes give 16 hexadecimal digits. The suffix only has to make collisions unlikely,
// since the caller creates the file exclusively and tries again when the name is taken.
std::string RandomSuffix() {
  unsigned char raw[8];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // Without random bytes, fall back to the process id and a counter; O_EXCL still guards.
    static std::atomic<unsigned> counter{0};
    return std::to_string(getpid()) + "-" + std::to_string(++counter);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

// Writes `content` into a new file in the opened folder `dir` and renames it over `name` there. The
// temporary file is created exclusively and without following links, flushed to disk before the
// rename, and removed on any failure, so the name holds either the old or the complete new content.
// With `forConsoleUser` the new file is given to the console user (when root works on that user's
// behalf) before it takes the name.
bool WriteFileAtomicallyAt(int dir, const std::string& name, const std::string& content, bool forConsoleUser) {
  // The name must be a single component: a '/' or ".." would let openat and renameat reach outside
  // `dir`.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  std::string tempName;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    // Cutting the name at 200 bytes keeps the temporary name at 1 + 200 + 5 + 16 = 222 bytes with
    // a random suffix, below the usual limit of 255, even when the final name is close to that
    // limit.
    tempName = "." + name.substr(0, 200) + ".tmp-" + RandomSuffix();
    file.reset(openat(dir, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // Only a name that is already taken is worth another attempt; any other error would come back
    // each time.
    if (!file.valid() && errno != EEXIST) return false;
  }
  if (!file.valid()) return false;

  // The data must reach the disk before the rename. In the other order a crash could leave the
  // final name pointing at a file whose content was never stored.
  bool ok = WriteAll(file.get(), content.data(), content.size()) && fsync(file.get()) == 0;
  if (ok && forConsoleUser) ok = kivo::platform::GiveToConsoleUser(file.get());
  // close stands first so that it runs even after an earlier failure, and its own error counts
  // too, as some file systems report write errors only then. release() gives up ownership, which
  // keeps UniqueFd from closing the descriptor a second time.
  ok = (::close(file.release()) == 0) && ok;
  if (ok) ok = renameat(dir, tempName.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    // The cleanup may overwrite errno, and callers should see why the write failed.
    const int saved = errno;
    unlinkat(dir, tempName.c_str(), 0);
    errno = saved;
    return false;
  }
  fsync(dir);  // makes the rename itself durable; a failure here loses nothing written
  return true;
}

// The same beside `path`, in its folder opened by its path.
bool WriteFileAtomically(const std::string& path, const std::string& content) {
  auto [folder, name] = SplitLastComponent(path);
  if (name.empty() || name == "." || name == "..") return false;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  return WriteFileAtomicallyAt(dir.get(), name, content, false);
}

// `relativeFolder` grows with the depth while `root` stays fixed, so each result is the root as
// the caller wrote it plus the relative path. A folder that cannot be opened is skipped without an
// error, and the search goes on with the others.
void CollectWithExtension(const std::string& root, const std::string& relativeFolder,
                          const std::string& suffix, bool recursive,
                          std::vector<std::string>& paths) {
  std::string folder = root;
  if (!relativeFolder.empty()) FileUtils::AppendPath(folder, relativeFolder);
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // The folder is closed before any subfolder is entered, so the recursion holds no descriptors
  // open however deep the tree is. Sorting makes the order of results independent of the file
  // system.
  closedir(d);
  std::sort(names.begin(), names.end());

  for (const std::string& n : names) {
    const std::string relative = relativeFolder.empty() ? n : relativeFolder + "/" + n;
    std::string full = root;
    FileUtils::AppendPath(full, relative);
    struct stat st {};
    if (!recursive) {
      // stat follows links, so without recursion a link to a folder is left out just like a
      // folder.
      if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // never added
    }
    // In a recursive search this test also applies to folders: one named "x.txt" is listed for
    // ".txt" and then entered as well. Demanding more than the suffix length keeps the subtraction
    // from wrapping around.
    if (relative.size() > suffix.size() &&
        relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0) {
      paths.push_back(full);
    }
    // Descend into real folders only: a link to a folder is listed, not entered.
    if (recursive && lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      CollectWithExtension(root, relative, suffix, recursive, paths);
    }
  }
}

}  // namespace

// Joins with exactly one added separator at most: "a" and "//b" give "a/b", and "a/" and "b" give
// the same. A component of slashes alone only makes the path end in '/'. With either text empty
// nothing changes and the result is false.
bool FileUtils::AppendPath(std::string& path, const std::string& component, void* /*logger*/) {
  if (path.empty() || component.empty()) return false;
  const size_t start = component.find_first_not_of('/');
  if (path.back() != '/') path += '/';
  if (start != std::string::npos) path.append(component, start, std::string::npos);
  return true;
}

bool FileUtils::GetParentDirectory(std::string& path) {
  if (path.empty()) return false;
  // dirname may write into its argument and return a pointer into it, so it works on a copy that
  // lives until the result has been stored. "/a/b/" gives "/a", "b" gives "." and "/" stays "/",
  // so loops that climb with this method must stop when the path no longer changes.
  std::string copy = path;
  const char* parent = dirname(copy.data());
  path = parent != nullptr ? std::string(parent) : std::string();
  return true;
}

bool FileUtils::GetFileNameFromPath(const std::string& path, std::string& name, void* /*logger*/) {
  const size_t slash = path.rfind('/');
  // Without a slash `name` keeps the caller's value, and a path ending in '/' gives an empty name.
  if (slash != std::string::npos) name = path.substr(slash + 1);
  return true;
}

bool FileUtils::ConvertPathToOSPath(std::string& path) {
  // Backslashes are converted before the tilde is expanded, because ExpandTilde looks for '/' to
  // find the end of the user name. "~\a\..\b" thus becomes the home folder followed by "/b".
  StringUtils::Replace(path, "\\", "/");
  if (path.empty()) return true;
  path = fileutils_internal::NormalizeLexically(ExpandTilde(path));
  return true;
}

bool FileUtils::getAbsoluteFilePath(const std::string& path, std::string& absolute) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    // On failure the caller still gets the path as given, so the return value is the only sign
    // that it was not resolved.
    absolute = path;
    return false;
  }
  absolute = resolved;
  free(resolved);
  return true;
}

// The working folder belongs to the whole process: changing it alters what relative paths mean in
// every thread, including those CanonicalizeParent makes absolute.
bool FileUtils::SetWorkingDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

// The extension is appended as passed, so it has to bring its own dot: "a.txt" with ".log" gives
// "a.log". A path without a dot simply gets it added.
std::string FileUtils::RenameExtension(const std::string& path, const std::string& extension) {
  const size_t dot = path.rfind('.');
  std::string out = dot == std::string::npos ? path : path.substr(0, dot);
  return out + extension;
}

// For "a.tar.gz" the plain name is tried first, then "a.tar(1).gz", "a.tar(2).gz" and so on, as
// only the part after the last dot counts as extension. The name is merely free when tested;
// nothing reserves it, so another process can take it before the caller does.
std::string FileUtils::GetUniquifiedFileInDirectory(const std::string& folder,
                                                    const std::string& name) {
  std::string candidate = folder;
  AppendPath(candidate, name);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int32_t n = 1; n < INT32_MAX; ++n) {
    if (!PathExists(candidate)) return candidate;
    candidate = folder;
    AppendPath(candidate, stem + "(" + StringUtils::IntToNativeString(n) + ")" + extension);
  }
  return candidate;
}

bool FileUtils::PathExists(const std::string& path, void* logger) {
  bool isDirectory = false;
  return PathExists(path, isDirectory, logger);
}

// stat follows links, so a link whose target is missing counts as not existing. `isDirectory` is
// set in every case, to false when nothing is found.
bool FileUtils::PathExists(const std::string& path, bool& isDirectory, void* /*logger*/) {
  struct stat st {};
  const bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
  isDirectory = exists && S_ISDIR(st.st_mode);
  return exists;
}

bool FileUtils::GetFileSize(const std::string& path, uint64_t& size) {
  size = 0;
  struct stat st {};
  // lstat is used here, so for a link the size is the length of its target text, not the size of
  // the target.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Returns 1 when the path itself is a link, 3 for more than one hard link, 2 when a folder above
// is a link, and 0 otherwise. The tests run in that order, so a link below a linked folder gives
// 1. A missing path still has its parents checked.
int FileUtils::CheckFileType(const std::string& path, bool checkParents, bool checkHardLinks) {
  struct stat st {};
  const bool known = !path.empty() && lstat(path.c_str(), &st) == 0;
  if (known && S_ISLNK(st.st_mode)) return 1;
  if (checkHardLinks && known && st.st_nlink > 1) return 3;
  if (!checkParents) return 0;
  std::string current = path;
  for (;;) {
    std::string parent = current;
    if (!GetParentDirectory(parent) || parent.empty()) return 0;
    // dirname stops changing at "/" or ".", which ends the climb. "/var" ends it too and is not
    // tested itself: for "/var/log/x" only "/var/log" is examined.
    if (parent == current || parent == "/var") return 0;
    if (IsSymlink(parent)) return 2;
    current = parent;
  }
}

bool FileUtils::DeleteFileAtPath(const std::string& path, bool /*unused*/, void* /*logger*/) {
  // A missing file counts as deleted, so callers can repeat the call. The existence test follows
  // links, while remove acts on the link itself; remove also takes an empty folder.
  if (!PathExists(path)) return true;
  return ::remove(path.c_str()) == 0;
}

bool FileUtils::CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                            void* /*logger*/, bool skipLinkTest) {
  if (path.empty()) return false;
  if (!skipLinkTest) {
    // A link above the file refuses the write, whereas a link in the file's own place is removed
    // and replaced by a regular file. Hard links are not asked about: the rename gives the name a
    // new file, so the other names keep the old content.
    const int code = CheckFileType(path, true, false);
    if (code == 2) return false;
    if (code == 1 && !DeleteFileAtPath(path)) return false;
  }
  return WriteFileAtomically(path, content);
}

bool FileUtils::CreateUserFileWithContentAtPath(const std::string& path, const std::string& content,
                                                uint32_t folderMode) {
  std::string home;
  if (!GetDirectoryPath(9, home) || home.empty() || home[0] != '/') return false;
  auto [folder, name] = SplitLastComponent(path);
  if (name.empty() || name == "." || name == "..") return false;
  // The folder is walked to from the home folder without following links and written in through
  // the descriptor of that walk, so a folder swapped for a link meanwhile does not move the write.
  UniqueFd dir(kivo::platform::OpenUserFolderPath(home, folder, static_cast<mode_t>(folderMode)));
  if (!dir.valid()) return false;
  // A folder in the file's place goes with its contents: it is looked at and removed in that same
  // opened folder, so only what lies in the home's own chain is ever removed.
  struct stat st {};
  // A file cannot be renamed over a folder, so the folder has to go first. A link to a folder is
  // not one under this flag; the rename replaces the link and leaves its target alone.
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      !fileutils_internal::RemoveEntry(dir.get(), name)) {
    return false;
  }
  return WriteFileAtomicallyAt(dir.get(), name, content, true);
}

namespace {

// The text of a file's bytes as LoadContentOfFileAtPath gives it.
bool DecodeFileText(std::string bytes, std::string& content) {
  std::string text;
  // UTF-8 is tried first without stealing the other encodings: their marks contain FF and FE,
  // which never occur in valid UTF-8.
  if (IsValidUtf8(bytes)) {
    text = std::move(bytes);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  } else if (!DecodeWithDetectedEncoding(bytes, text)) {
    return false;
  }
  const size_t nul = text.find('\0');
  // Text ends at the first zero character, in whichever encoding it was stored; whatever follows
  // is dropped.
  if (nul != std::string::npos) text.resize(nul);
  content = std::move(text);
  return true;
}

}  // namespace

// Follows links and reads without a size limit; LoadContentOfRegularFileAtPath is the variant that
// refuses anything but regular files and takes a limit. `content` is only changed on success.
bool FileUtils::LoadContentOfFileAtPath(const std::string& path, std::string& content,
                                        void* /*logger*/) {
  if (!PathExists(path)) return false;
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  return DecodeFileText(std::move(bytes), content);
}

bool FileUtils::ReadRegularFileAtPath(const std::string& path, std::string& bytes, uint64_t maxBytes,
                                     bool followLink) {
  struct stat st {};
  // Examined before it is opened, so that no device is opened; and again once open.
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // If a pipe takes the file's place after the first test, O_NONBLOCK keeps open from waiting for
  // a writer, and the second test then refuses it. O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(open(path.c_str(), flags));
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // Checked before the reserve below, so an oversized file costs no memory. The limit is
  // inclusive: with maxBytes 10, a file of 10 bytes is read and one of 11 fails with EFBIG.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    errno = EFBIG;
    return false;
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (data.size() + static_cast<uint64_t>(n) > maxBytes) {  // it grew while it was read
      errno = EFBIG;
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  bytes = std::move(data);
  return true;
}

bool FileUtils::LoadContentOfRegularFileAtPath(const std::string& path, std::string& content, uint64_t maxBytes,
                                               bool followLink) {
  std::string bytes;
  if (!ReadRegularFileAtPath(path, bytes, maxBytes, followLink)) return false;
  return DecodeFileText(std::move(bytes), content);
}

bool FileUtils::FlushFileBuffers(const std::string& /*path*/) { return true; }

bool FileUtils::RenamePathToPath(const std::string& from, const std::string& to, bool /*unused*/,
                                 void* logger) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // Logging may change errno, so it is saved first. rename replaces an existing file at `to` and
  // fails with EXDEV between file systems, since nothing is copied here.
  const int error = errno;
  LogMessage(logger, "FileUtils", kivo::LOG_ERROR,
             "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
             strerror(error), from.c_str(), to.c_str());
  return false;
}

bool FileUtils::GetFilePathsWithExtensionAtPath(const std::string& folder,
                                                const std::string& extension,
                                                std::vector<std::string>& paths, bool recursive,
                                                void* /*logger*/) {
  // "txt" and ".txt" ask for the same files. The comparison is by bytes, so "A.TXT" does not match
  // either of them.
  const std::string suffix = (!extension.empty() && extension[0] == '.') ? extension : "." + extension;
  if (folder.empty()) return true;
  CollectWithExtension(folder, "", suffix, recursive, paths);
  return true;
}

}  // namespace KivoUtils
