#include "DiskImageFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "diskimage/PropertyList.h"

namespace kivo::hdiutil {
namespace {

using KivoUtils::plist_internal::PlistValue;

void PutBig(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}
uint64_t GetBig(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, uint64_t offset, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Adds the folder's items to the archive, names relative to the folder, in name order.
bool AddTree(zipFile zip, const std::string& root, const std::string& rel, std::string& error) {
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    error = "cannot read " + dirPath + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string itemRel = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + itemRel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      error = "cannot read " + full + ": " + strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    zip_fileinfo info{};
    info.external_fa = static_cast<uLong>(st.st_mode & 0xFFFF) << 16;
    const std::string entryName = S_ISDIR(st.st_mode) ? itemRel + "/" : itemRel;
    const bool large = S_ISREG(st.st_mode) && st.st_size >= 0xFFFFFFFFll;
    const int method = S_ISREG(st.st_mode) ? Z_DEFLATED : 0;
    if (zipOpenNewFileInZip4_64(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                method, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 30, 0,
                                large ? 1 : 0) != ZIP_OK) {
      error = "cannot add " + itemRel;
      return false;
    }
    bool ok = true;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      ok = n >= 0 && zipWriteInFileInZip(zip, target, static_cast<unsigned>(n)) == ZIP_OK;
    } else if (S_ISREG(st.st_mode)) {
      const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ok = fd >= 0;
      std::vector<char> buf(1 << 16);
      while (ok) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = zipWriteInFileInZip(zip, buf.data(), static_cast<unsigned>(n)) == ZIP_OK;
      }
      if (fd >= 0) ::close(fd);
    }
    if (zipCloseFileInZip(zip) != ZIP_OK || !ok) {
      error = "cannot add " + itemRel;
      return false;
    }
    if (S_ISDIR(st.st_mode) && !AddTree(zip, root, itemRel, error)) return false;
  }
  return true;
}

}  // namespace

std::string Base64(const std::string& data) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == data.size()) {
    const uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

bool CreateImage(const std::string& source, const std::string& imagePath,
                 const std::string& volumeName, const std::string& packageData,
                 std::string& error) {
  std::string temp = imagePath + ".partial.XXXXXX";
  const int tempFd = ::mkstemp(temp.data());
  if (tempFd < 0) {
    error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  ::close(tempFd);
  bool ok = false;
  do {
    zipFile zip = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
      error = "cannot write " + temp;
      break;
    }
    const bool added = AddTree(zip, source, "", error);
    if (zipClose(zip, nullptr) != ZIP_OK || !added) {
      if (error.empty()) error = "cannot write " + temp;
      break;
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      error = "cannot write " + temp;
      break;
    }
    const uint64_t payloadLength = static_cast<uint64_t>(st.st_size);
    PlistValue dict = PlistValue::Dict();
    dict.set("volume-name", PlistValue::String(volumeName));
    if (!packageData.empty()) dict.set("PackageData", PlistValue::String(Base64(packageData)));
    const std::string plist = KivoUtils::plist_internal::WritePropertyList(dict);
    unsigned char trailer[kTrailerSize] = {};
    memcpy(trailer, "kvim", 4);
    PutBig(trailer + 4, kFormatVersion, 4);
    PutBig(trailer + 8, kTrailerSize, 4);
    PutBig(trailer + 24, 0, 8);
    PutBig(trailer + 32, payloadLength, 8);
    PutBig(trailer + 216, payloadLength, 8);
    PutBig(trailer + 224, plist.size(), 8);
    const bool written = WriteAll(fd, plist.data(), plist.size()) &&
                         WriteAll(fd, reinterpret_cast<const char*>(trailer), kTrailerSize) &&
                         ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) {
      error = "cannot write " + temp;
      break;
    }
    if (::rename(temp.c_str(), imagePath.c_str()) != 0) {
      error = "cannot write " + imagePath + ": " + strerror(errno);
      break;
    }
    ok = true;
  } while (false);
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool ReadImage(const std::string& imagePath, ImageLayout& layout, std::string& volumeName,
               std::string& error) {
  const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + imagePath + ": " + strerror(errno);
    return false;
  }
  bool ok = false;
  do {
    struct stat st {};
    unsigned char trailer[kTrailerSize];
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < kTrailerSize ||
        !ReadAt(fd, static_cast<uint64_t>(st.st_size) - kTrailerSize,
                reinterpret_cast<char*>(trailer), kTrailerSize) ||
        memcmp(trailer, "kvim", 4) != 0 || GetBig(trailer + 4, 4) != kFormatVersion) {
      error = "not a disk image: " + imagePath;
      break;
    }
    const uint64_t body = static_cast<uint64_t>(st.st_size) - kTrailerSize;
    layout.payloadOffset = GetBig(trailer + 24, 8);
    layout.payloadLength = GetBig(trailer + 32, 8);
    layout.plistOffset = GetBig(trailer + 216, 8);
    layout.plistLength = GetBig(trailer + 224, 8);
    auto inside = [&](uint64_t o, uint64_t l) { return o <= body && l <= body - o; };
    if (!inside(layout.payloadOffset, layout.payloadLength) ||
        !inside(layout.plistOffset, layout.plistLength) || layout.plistLength > kMaxPlistSize) {
      error = "damaged disk image: " + imagePath;
      break;
    }
    std::string plist(static_cast<size_t>(layout.plistLength), '\0');
    PlistValue root;
    if (!ReadAt(fd, layout.plistOffset, plist.data(), plist.size()) ||
        !KivoUtils::plist_internal::ParsePropertyList(plist, root) ||
        root.type != PlistValue::Type::Dict) {
      error = "damaged disk image: " + imagePath;
      break;
    }
    const std::string* name = root.findString("volume-name");
    volumeName = name ? *name : "";
    ok = true;
  } while (false);
  ::close(fd);
  return ok;
}

bool CopyPayload(const std::string& imagePath, const ImageLayout& layout, const std::string& to,
                 std::string& error) {
  const int in = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; ok && done < layout.payloadLength;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), layout.payloadLength - done));
    ok = ReadAt(in, layout.payloadOffset + done, buf.data(), n) && WriteAll(out, buf.data(), n);
    done += n;
  }
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) error = "cannot read the payload of " + imagePath;
  return ok;
}

}  // namespace kivo::hdiutil
