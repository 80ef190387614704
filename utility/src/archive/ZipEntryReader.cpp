// Central records and entry data read straight from the archive file, with Zip64 sizes and offsets.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "archive/ArchiveInternal.h"

namespace KivoUtils::archive_internal {

namespace {

// Le32 assembles the value from little-endian bytes, so this record begins with the bytes 50 4B 01
// 02 on disk.
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint32_t kPlaceholder = 0xFFFFFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr size_t kInputPiece = 65536;

// The Zip64 block of an extra field. False when the blocks before it are malformed; `found` tells
// whether there is one.
bool FindZip64Block(const std::vector<unsigned char>& extra, bool& found, size_t& start,
                    size_t& length) {
  found = false;
  // A block needs four bytes for its id and size, so one to three stray bytes at the end are
  // ignored rather than treated as malformed.
  for (size_t p = 0; p + 4 <= extra.size();) {
    const uint16_t id = Le16(&extra[p]);
    const uint16_t size = Le16(&extra[p + 2]);
    // The declared size must fit in what is left: in a 10-byte field, a block at 0 claiming 8
    // bytes would end at 12 and is refused. This also keeps the range given to the caller inside
    // `extra`.
    if (p + 4 + size > extra.size()) return false;
    if (id == kZip64ExtraId) {
      found = true;
      start = p + 4;
      length = size;
      return true;
    }
    p += 4 + size;
  }
  return true;
}

// Replaces the placeholders among `values` (in the order the Zip64 block stores them) by the
// block's 64-bit values. A placeholder without any Zip64 block stays as it is (an old writer's
// literal value); a block too short for the placeholders is malformed.
bool ResolvePlaceholders(const std::vector<unsigned char>& extra,
                         std::initializer_list<uint64_t*> values) {
  bool any = false;
  for (uint64_t* v : values) any = any || *v == kPlaceholder;
  if (!any) return true;
  bool found = false;
  size_t start = 0;
  size_t length = 0;
  if (!FindZip64Block(extra, found, start, length)) return false;
  if (!found) return true;
  size_t used = 0;
  for (uint64_t* v : values) {
    // A value that fits its 32-bit field takes no room in the block. With placeholders only in the
    // first and third values, those are read at 0 and 8, and the block must hold 16 bytes.
    if (*v != kPlaceholder) continue;
    if (used + 8 > length) return false;
    *v = Le64(&extra[start + used]);
    used += 8;
  }
  return true;
}

}  // namespace

// Succeeds only when all `size` bytes were read; reaching the end of the file early is a failure.
// A size of 0 succeeds without touching `buf`, which entries with no extra field rely on. pread
// leaves the descriptor's own position alone.
bool ReadAt(int fd, uint64_t offset, unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// `bytesBefore` is added to the stored local header offset to give a position in the file. On
// false, `record` may already be partly filled and must not be used.
bool ReadCentralRecord(int fd, uint64_t at, uint64_t bytesBefore, CentralRecord& record) {
  unsigned char header[kCentralHeaderSize];
  if (fd < 0 || !ReadAt(fd, at, header, sizeof header) || Le32(header) != kCentralSignature) {
    return false;
  }
  record.flag = Le16(header + 8);
  record.method = Le16(header + 10);
  record.crc = Le32(header + 16);
  record.compressedSize = Le32(header + 20);
  record.uncompressedSize = Le32(header + 24);
  record.nameLength = Le16(header + 28);
  record.localHeaderOffset = Le32(header + 42);
  std::vector<unsigned char> extra(Le16(header + 30));
  // The header stores the compressed size first, but the Zip64 block starts with the uncompressed
  // one, so the order of this list matters.
  if (!ReadAt(fd, at + kCentralHeaderSize + record.nameLength, extra.data(), extra.size()) ||
      !ResolvePlaceholders(extra, {&record.uncompressedSize, &record.compressedSize,
                                   &record.localHeaderOffset})) {
    return false;
  }
  // Checked before the addition, which would otherwise wrap round to a small, plausible offset.
  if (record.localHeaderOffset > UINT64_MAX - bytesBefore) return false;
  record.localHeaderOffset += bytesBefore;
  return true;
}

ZipEntryReader::~ZipEntryReader() { close(); }

// Checks the local header against the central record and sets `fd_` only once everything has
// passed, so after a failure read() returns -1. The descriptor is borrowed: it must stay open
// while entries are read, and close() merely forgets it.
bool ZipEntryReader::open(int fd, const CentralRecord& record) {
  close();
  unsigned char header[kLocalHeaderSize];
  if (fd < 0 || !ReadAt(fd, record.localHeaderOffset, header, sizeof header) ||
      Le32(header) != kLocalSignature) {
    return false;
  }
  const uint16_t flag = Le16(header + 6);
  const uint16_t method = Le16(header + 8);
  const uint16_t nameLength = Le16(header + 26);
  const uint16_t extraLength = Le16(header + 28);
  // Either header can mark the entry as encrypted, and that alone refuses it.
  if (((flag | record.flag) & kFlagEncrypted) != 0 || method != record.method ||
      (method != kMethodStored && method != kMethodDeflated) || nameLength != record.nameLength) {
    return false;
  }
  const uint64_t extraAt = record.localHeaderOffset + kLocalHeaderSize + nameLength;
  std::vector<unsigned char> extra(extraLength);
  if (!ReadAt(fd, extraAt, extra.data(), extra.size())) return false;
  if ((flag & kFlagDataDescriptor) == 0) {
    // Without a data descriptor the local header repeats the CRC and the sizes.
    uint64_t uncompressed = Le32(header + 22);
    uint64_t compressed = Le32(header + 18);
    if (Le32(header + 14) != record.crc || !ResolvePlaceholders(extra, {&uncompressed, &compressed})) {
      return false;
    }
    // A value still equal to the placeholder is not compared; the central record's size is used in
    // any case.
    if ((compressed != kPlaceholder && compressed != record.compressedSize) ||
        (uncompressed != kPlaceholder && uncompressed != record.uncompressedSize)) {
      return false;
    }
  }
  const uint64_t dataAt = extraAt + extraLength;
  // Keeps `next_` from wrapping as read() advances it through the compressed data.
  if (record.compressedSize > UINT64_MAX - dataAt) return false;

  input_.resize(kInputPiece);
  if (method == kMethodDeflated) {
    // Zeroed fields select zlib's default allocator and leave `avail_in` at 0, so the first read()
    // loads input.
    z_ = z_stream{};
    // Negative window bits mean raw deflate data, without the zlib header and checksum, as ZIP
    // entries hold it.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return false;
    inflating_ = true;
  }
  localExtra_ = std::move(extra);
  fd_ = fd;
  method_ = method;
  next_ = dataAt;
  compressedLeft_ = record.compressedSize;
  uncompressedSize_ = record.uncompressedSize;
  delivered_ = 0;
  ended_ = false;
  return true;
}

// Returns the number of bytes written to `buf`, 0 at the end of the entry or for a size of 0, and
// -1 on failure.
int ZipEntryReader::read(unsigned char* buf, unsigned size) {
  if (fd_ < 0 || buf == nullptr) return -1;
  // Keeps the count within the int that is returned.
  size = std::min<unsigned>(size, 1u << 30);
  if (method_ == kMethodStored) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, compressedLeft_));
    if (n == 0) return 0;
    if (!ReadAt(fd_, next_, buf, n)) return -1;
    next_ += n;
    compressedLeft_ -= n;
    delivered_ += n;
    // With 100 stored bytes but a recorded size of 60, a first read of 50 succeeds and the second,
    // reaching 100, fails.
    if (delivered_ > uncompressedSize_) return -1;
    return static_cast<int>(n);
  }
  z_.next_out = buf;
  z_.avail_out = size;
  while (z_.avail_out > 0 && !ended_) {
    // Refilled only once zlib has used up the previous piece, because `next_in` points into
    // `input_` between calls.
    if (z_.avail_in == 0 && compressedLeft_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size(), compressedLeft_));
      if (!ReadAt(fd_, next_, input_.data(), n)) return -1;
      next_ += n;
      compressedLeft_ -= n;
      z_.next_in = input_.data();
      z_.avail_in = static_cast<uInt>(n);
    }
    // When the input has run out and no progress is possible, inflate gives Z_BUF_ERROR, so the
    // loop ends instead of spinning.
    const int ret = inflate(&z_, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      ended_ = true;
    } else if (ret != Z_OK) {
      return -1;  // corrupt, or the compressed data ends before the stream does
    }
  }
  const unsigned produced = size - z_.avail_out;
  delivered_ += produced;
  if (delivered_ > uncompressedSize_) return -1;
  return static_cast<int>(produced);
}

// May be called repeatedly: `inflating_` makes sure inflateEnd runs once for each successful
// inflateInit2.
void ZipEntryReader::close() {
  if (inflating_) inflateEnd(&z_);
  inflating_ = false;
  fd_ = -1;
  localExtra_.clear();
}

}  // namespace KivoUtils::archive_internal
