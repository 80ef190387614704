/*
 * Keeps a download's progress in a small file: a magic word, fixed-width records with the byte
 * count of each segment, then a block of header fields. A new file is built under a temporary name
 * and renamed into place, after which records are overwritten where they stand. Most methods need
 * a successful init first and work through the one open file_; failed file operations leave their
 * reason in lastError_. The path outlives close, so that the file can still be deleted or reset.
 * Nothing here locks, and the record methods share one scratch buffer, so calls on one object must
 * not overlap.
 */
#include "download_engine/QRMDFileManager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "RIRLog.h"
#include "platform/FileWrites.h"

namespace {

constexpr const char* kOpenTag = "<headers>";
constexpr const char* kCloseTag = "</headers>";
constexpr const char* kEntryStart = "@START@";
constexpr const char* kEntryEnd = "@END@";
constexpr const char* kSeparator = "{|}";

// Goes on after short writes and interrupted calls until all bytes are written. On false errno
// holds the reason, which the caller must read before another call changes it.
bool WriteAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = kivo::platform::WriteToFileAt(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // nothing written and no error: the volume takes no more
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// A rename is lasting only once the folder itself is synced. Failure is ignored, since the file
// already has its name by then. A path without a slash means the current folder, and "/a" means
// the root.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Removes the copies a run left beside `path` when it was killed between making a new state file and
// giving it its name (`path` and mkostemp's six characters): only regular files of the download's
// owner with one name, never a link. The caller holds the download's lock, so no other run is writing
// one now.
void RemoveLeftCopiesOf(const std::string& path, bool toConsoleUser) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // For "/d/x" the prefix is "x.", so "x.Ab12Z9" is a candidate while "x.Ab12" (too short) and
  // "x.Ab-2Z9" (not alphanumeric) are passed over.
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return;
  // On success the listing owns the descriptor and closedir closes it; until then it also serves
  // fstatat and unlinkat, which keeps the check and the removal in the same folder.
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return;
  }
  // Names are gathered first and removed after the loop, because what readdir returns for entries
  // removed during a listing is unspecified.
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        rirUtilities::isDownloadOwner(st.st_uid, toConsoleUser))
      left.push_back(name);
  }
  for (const std::string& name : left) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) RIR_INFO("removed %s, left by an earlier run", name.c_str());
  }
  ::closedir(listing);
}

}  // namespace

QRMDFileManager::~QRMDFileManager() { close(); }

void QRMDFileManager::copyFileError() { lastError_ = file_.getLastError(); }

// Starts from an empty packet so that nothing of an earlier error remains. An empty `path` stands
// for path_, which is set only by a successful init; writeNewQRMDFile therefore passes its own.
void QRMDFileManager::setFileSystemError(int error, const std::string& message, const std::string& path) {
  lastError_ = InternalErrorPacket{};
  lastError_.type = ERROR_FILE_SYSTEM;
  if (kivo::platform::IsDiskFullError(error)) {
    // A full disk is reported in the words of the platform code table, with the file it stopped.
    lastError_.code = kRIRCodeDiskFull;
    lastError_.message = RIRErrorHandler::diskFullMessage(path.empty() ? path_ : path);
    return;
  }
  lastError_.code = static_cast<uint64_t>(error);
  lastError_.message = message;
}

// While a file is open this returns true without looking at `path`; close first to switch files.
// On failure path_ keeps its former value.
bool QRMDFileManager::init(const std::string& path) {
  if (initialised_) return true;
  if (!file_.init(path, RIRFileUtil::FILE_MODE_READ_WRITE)) {
    copyFileError();
    RIR_ERROR("Failed to initialize the qrmd file");
    return false;
  }
  path_ = path;
  initialised_ = true;
  // Opened under the download's lock, for a fresh download or a resumed one.
  RemoveLeftCopiesOf(path, toConsoleUser_);
  return true;
}

void QRMDFileManager::close() {
  if (!initialised_) return;
  file_.closeFile();
  initialised_ = false;
}

// The field a with value b becomes @START@a{|}b@END@ between the two tags. With no fields the tags
// still stand, and populateHeadersDictFromHeadersXml reads that as a valid empty set.
void QRMDFileManager::constructHeadersString(const std::map<std::string, std::string>& headers, std::string& out) {
  out = kOpenTag;
  for (const auto& [key, value] : headers) {  // std::map: ascending byte order of the keys
    out += kEntryStart;
    out += key;
    out += kSeparator;
    out += value;
    out += kEntryEnd;
  }
  out += kCloseTag;
}

// `k` is the number of record slots to leave before the header block. The old file stays untouched
// until the rename, so a run stopped halfway leaves either the old file or the complete new one
// under the name.
bool QRMDFileManager::writeNewQRMDFile(const std::string& path, const std::map<std::string, std::string>& headers,
                                       uint64_t k) {
  if (k >= kMaxRecords) {
    setFileSystemError(EFBIG, "Too many segments for the qrmd file");
    return false;
  }
  // An open handle would go on pointing at the replaced file, and init at the end would return
  // early without opening the new one.
  close();
  std::string block;
  constructHeadersString(headers, block);
  std::string temporary = path + kTemporaryCopySuffix;
  // mkostemp writes the name it chose into its argument, so it needs a writable, zero-terminated
  // copy.
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    setFileSystemError(errno, "Failed to create the file meta file.", path);
    return false;
  }
  temporary = name.data();
  // The owner is set before the rename, so the file never stands under its final name with the
  // wrong one.
  if (!rirUtilities::giveToConsoleUser(fd, toConsoleUser_)) {
    setFileSystemError(errno, "Failed to give the file meta file to the user.", path);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  const std::string magicLine = std::string(kMagic) + "\n";
  // The record slots between the magic and the header block stay zero bytes (a hole in the file).
  const bool written = WriteAll(fd, magicLine.data(), magicLine.size(), 0) &&
                       WriteAll(fd, block.data(), block.size(), static_cast<off_t>(headerOffset(k))) &&
                       ::fsync(fd) == 0;
  // Saved here because close may overwrite errno. If the writing went well, the failure below is
  // the rename's and errno is read afresh.
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = written ? errno : error;
    ::unlink(temporary.c_str());
    setFileSystemError(e, "Failed to write the file meta file.", path);
    return false;
  }
  SyncFolderOf(path);
  return init(path);
}

// Belongs before the records: slot 0 begins on the byte of this line feed, and its first record
// replaces it.
bool QRMDFileManager::writeQRMDMetaInfoString() {
  if (!initialised_) {
    RIR_ERROR("writeQRMDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  const std::string magicLine = std::string(kMagic) + "\n";
  if (!file_.writeSegment(0, magicLine.data(), static_cast<uint32_t>(magicLine.size()))) {
    copyFileError();
    return false;
  }
  return true;
}

// `k` must be the count the file was laid out with, as it decides where the block starts;
// validateLayout looks for the tag at the same place.
bool QRMDFileManager::writeHeaders(const std::map<std::string, std::string>& headers, uint64_t k) {
  if (!initialised_ || k >= kMaxRecords) {
    RIR_ERROR("QRMDFileManager: unintialized. Invalid params");
    return false;
  }
  std::string block;
  constructHeadersString(headers, block);
  if (!file_.writeSegment(headerOffset(k), block.data(), static_cast<uint32_t>(block.size()))) {
    copyFileError();
    return false;
  }
  return true;
}

bool QRMDFileManager::updateQRMDSegmentData(uint64_t segmentIndex, uint64_t byteCount) {
  if (!initialised_ || segmentIndex >= kMaxRecords) {
    RIR_ERROR("QRMDFileManager: unintialized. Invalid params");
    return false;
  }
  // The width is fixed, so a record can be rewritten without moving its neighbours: 1500 becomes
  // 16 blanks, the four digits and a line feed. The largest 64-bit count has 20 digits and still
  // fits.
  std::snprintf(scratch_, sizeof scratch_, "%20lu\n", static_cast<unsigned long>(byteCount));
  if (!file_.writeSegment(recordOffset(segmentIndex), scratch_, static_cast<uint32_t>(kRecordLength))) {
    copyFileError();
    return false;
  }
  return true;
}

// Sets `byteCount` only when it returns true. A slot never written counts as 0 bytes, whereas a
// short read or a malformed record is an error, so damage is not mistaken for a segment not yet
// begun.
bool QRMDFileManager::getBytesDownloadedForSegment(uint64_t segmentIndex, uint64_t& byteCount) {
  if (!initialised_ || segmentIndex >= kMaxRecords) {
    RIR_ERROR("qrmd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  uint32_t got = 0;
  if (!file_.readSegment(recordOffset(segmentIndex), scratch_, static_cast<uint32_t>(kRecordLength), &got)) {
    copyFileError();
    return false;
  }
  scratch_[kRecordLength] = 0;
  if (got != kRecordLength) {
    setFileSystemError(EIO, "The qrmd file is truncated.");
    return false;
  }
  // A slot never written holds zero bytes (slot 0 may still start with the magic's line feed).
  size_t first = (segmentIndex == 0 && scratch_[0] == '\n') ? 1 : 0;
  bool unwritten = true;
  // Every byte must be zero; a slot that is only partly zero falls through to the checks for a
  // written record.
  for (size_t i = first; i < kRecordLength; ++i) unwritten = unwritten && scratch_[i] == 0;
  if (unwritten) {
    byteCount = 0;
    return true;
  }
  // A written record: blanks, then digits, ending at the 20th character, then a line feed.
  if (scratch_[kRecordLength - 1] != '\n') {
    setFileSystemError(EIO, "A record of the qrmd file is damaged.");
    return false;
  }
  // For 1500 the scan stops at i = 16 and the 4 characters left are parsed. A record of blanks
  // alone reaches i = 20 and is refused.
  size_t i = 0;
  while (i < kRecordLength - 1 && scratch_[i] == ' ') ++i;
  uint64_t value = 0;
  if (i == kRecordLength - 1 ||
      !rirUtilities::getInt64FromString(scratch_ + i, static_cast<uint32_t>(kRecordLength - 1 - i), value)) {
    setFileSystemError(EIO, "A record of the qrmd file is damaged.");
    return false;
  }
  byteCount = value;
  return true;
}

// A wrong or short magic returns false without setting lastError_; only a failed read sets it.
bool QRMDFileManager::validateQRMDFile() {
  if (!initialised_) {
    RIR_ERROR("QRMDFileManager: unintialized. Invalid params");
    return false;
  }
  char head[kMagicLength + 1] = {0};
  uint32_t got = 0;
  if (!file_.readSegment(0, head, static_cast<uint32_t>(kMagicLength), &got)) {
    copyFileError();
    return false;
  }
  head[got] = 0;
  // Measures the first word, ended by white space, a zero byte or the end of what was read, so an
  // empty file gives 0 and fails the comparison.
  size_t word = 0;
  while (word < got && head[word] != 0 && !std::isspace(static_cast<unsigned char>(head[word]))) ++word;
  return word == kMagicLength && std::memcmp(head, kMagic, kMagicLength) == 0;
}

// Tells whether the file was laid out for `k` records: with another count the open tag would stand
// at a different offset.
bool QRMDFileManager::validateLayout(uint64_t k) {
  if (!initialised_ || k >= kMaxRecords) return false;
  const size_t tagLength = std::strlen(kOpenTag);
  char tag[16] = {0};
  uint32_t got = 0;
  if (!file_.readSegment(headerOffset(k), tag, static_cast<uint32_t>(tagLength), &got)) {
    copyFileError();
    return false;
  }
  return got == tagLength && std::memcmp(tag, kOpenTag, tagLength) == 0;
}

// Finds the block without knowing the number of records, reading chunk by chunk. If no block turns
// up, the text stays empty and the parser returns false.
bool QRMDFileManager::readHeaders(std::map<std::string, std::string>& out) {
  // The block runs from the first "<" of the file to the first zero byte after it (or the end).
  constexpr uint32_t kChunk = 64 * 1024;
  std::vector<char> chunk(kChunk);
  std::string text;
  bool inBlock = false;
  bool ended = false;
  uint64_t offset = 0;
  while (!ended) {
    uint32_t got = 0;
    if (!file_.readSegment(offset, chunk.data(), kChunk, &got)) {
      copyFileError();
      return false;
    }
    if (got == 0) break;
    size_t pos = 0;
    if (!inBlock) {
      const void* lt = std::memchr(chunk.data(), '<', got);
      if (lt == nullptr) {
        // Before the block only records and zero bytes may stand; give up after the records' room.
        offset += got;
        if (offset > headerOffset(kMaxRecords)) break;
        continue;
      }
      inBlock = true;
      pos = static_cast<size_t>(static_cast<const char*>(lt) - chunk.data());
    }
    // With "<" at 300 and the next zero byte at 900, the 600 bytes between are taken and reading
    // ends. Without a zero byte the rest of the chunk is taken and the block continues in the next
    // one.
    const void* zero = std::memchr(chunk.data() + pos, 0, got - pos);
    const size_t stop = zero ? static_cast<size_t>(static_cast<const char*>(zero) - chunk.data()) : got;
    text.append(chunk.data() + pos, stop - pos);
    // Checked after each append, so the text outgrows the limit by at most one chunk before
    // reading stops.
    if (text.size() > kMaxHeaderBlockBytes) {
      setFileSystemError(EFBIG, "The header block of the qrmd file is too long.");
      return false;
    }
    ended = zero != nullptr;
    offset += got;
  }
  return populateHeadersDictFromHeadersXml(text, out);
}

bool QRMDFileManager::populateHeadersDictFromHeadersXml(const std::string& text, std::map<std::string, std::string>& out) {
  const size_t open = text.find(kOpenTag);
  // The first close tag ends the block, so the tail of a longer block that writeHeaders wrote over
  // is ignored.
  const size_t close = text.find(kCloseTag);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    RIR_ERROR("header xml is malformed.");
    return false;
  }
  std::string rest = text.substr(open + std::strlen(kOpenTag), close - open - std::strlen(kOpenTag));
  // Each round takes one entry and cuts it off the front. An entry without a separator is skipped,
  // a repeated key keeps its last value, and an incomplete entry ends the loop with the earlier
  // ones kept. `out` is not cleared first.
  for (;;) {
    const size_t start = rest.find(kEntryStart);
    const size_t end = rest.find(kEntryEnd);
    if (start == std::string::npos || end == std::string::npos || end < start) break;
    const std::string entry = rest.substr(start + std::strlen(kEntryStart), end - start - std::strlen(kEntryStart));
    std::string key, value;
    if (getKeyValuePairFromString(entry, key, value)) out[key] = value;
    rest = rest.substr(end + std::strlen(kEntryEnd));
  }
  return true;
}

// Splits at the first separator, so a{|}b{|}c gives the key a and the value b{|}c.
bool QRMDFileManager::getKeyValuePairFromString(const std::string& entry, std::string& key, std::string& value) {
  const size_t sep = entry.find(kSeparator);
  if (sep == std::string::npos) return false;
  key = entry.substr(0, sep);
  value = entry.substr(sep + std::strlen(kSeparator));
  return true;
}

// Works on the path of the last successful init, also after close; with no such path there is
// nothing to delete and it returns true.
bool QRMDFileManager::deleteQRMDFile() {
  close();
  if (path_.empty()) return true;
  int error = 0;
  if (!rirUtilities::deleteFile(path_, error)) {
    setFileSystemError(error, "Failed to delete the file meta file.");
    return false;
  }
  return true;
}

// Leaves an open but empty file: validateQRMDFile fails on it until the magic is written, and the
// headers must be written again too. Unlike writeNewQRMDFile, it removes the old file before the
// new one exists.
bool QRMDFileManager::resetQRMDFile() {
  close();
  if (!deleteQRMDFile()) return false;
  int error = 0;
  if (!rirUtilities::createFile(path_, error, toConsoleUser_)) {
    setFileSystemError(error, "Failed to create the file meta file.");
    return false;
  }
  return init(path_);
}

// Returns false without setting lastError_ when no file is open.
bool QRMDFileManager::flush() {
  if (!initialised_) return false;
  if (!file_.flush()) {
    copyFileError();
    return false;
  }
  return true;
}
