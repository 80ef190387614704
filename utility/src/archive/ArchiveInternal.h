#pragma once
// Internals of the archive classes shared with their tests.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KivoUtils::archive_internal {

// Pause between attempts to create a folder or open an output file (default 100 ms).
void SetRetryDelayMs(int milliseconds);
int RetryDelayMs();

// Attempts to create a folder or open an output file before giving up.
constexpr int kRetryAttempts = 20;
// Largest LZMA2 entry that is decoded (its output is held in memory whole).
constexpr uint64_t kMaxLzmaOutputSize = 2ull << 30;
// Largest symbolic link target read from an entry.
constexpr size_t kMaxLinkTargetSize = 4096;
// Largest AppleDouble metadata entry that is unpacked.
constexpr uint64_t kMaxAppleDoubleSize = 64ull << 20;
// Buffer in which the file that metadata belongs to is named (as the archivers' 1024-byte limit).
constexpr size_t kMetadataPathBufferSize = 1024;

// One extended attribute stored in an AppleDouble file.
struct AppleDoubleAttribute {
  std::string name;   // as stored, e.g. "com.apple.quarantine"
  std::string value;
};

// Reads the attributes of an AppleDouble file: the Finder information (when not all zero), the
// resource fork (when not empty) and the extended attributes of the "ATTR" block. False when the
// data is not a well-formed AppleDouble file.
bool ParseAppleDouble(const std::string& data, std::vector<AppleDoubleAttribute>& attributes);

// Whether a link target, for a link at `linkRelativePath` inside a folder, resolves inside that
// folder: relative, not empty, ".." only as leading components and never above the folder.
bool LinkTargetStaysInside(const std::string& linkRelativePath, const std::string& target);

// Splits a relative entry path into its components, dropping empty and "." components. False for
// an absolute path or one with a ".." component.
bool SplitRelativePath(const std::string& path, std::vector<std::string>& components);

// ---- ZIP records -------------------------------------------------------------------------------

// Little-endian numbers of ZIP headers.
inline uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t Le64(const unsigned char* p) {
  return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32);
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool ReadAt(int fd, uint64_t offset, unsigned char* buf, size_t size);

// What an entry's central directory record says, with the 64-bit values of its Zip64 extra field in
// place of the 32-bit placeholders (0xFFFFFFFF).
struct CentralRecord {
  uint16_t flag = 0;
  uint16_t method = 0;
  uint16_t nameLength = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;  // from the start of the file
};

// Reads the central directory record at `at` (from the start of the file). `bytesBefore` is the
// size of anything in front of the ZIP data (a self-extracting stub); the offsets stored in the
// archive do not count it. False when the record is not one or its Zip64 field is malformed.
bool ReadCentralRecord(int fd, uint64_t at, uint64_t bytesBefore, CentralRecord& record);

// Reads one entry's data (stored or deflated) straight from the archive file, checking its local
// header against the central record. Entries of any size are read; the data never goes beyond the
// sizes the central record gives.
class ZipEntryReader {
 public:
  ZipEntryReader() = default;
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // False for a local header that does not match the record, an encrypted entry or a method other
  // than stored (0) and deflated (8).
  bool open(int fd, const CentralRecord& record);
  // The local header's extra field.
  const std::vector<unsigned char>& localExtra() const { return localExtra_; }
  // Up to `size` bytes of the entry's data; 0 at its end; negative on a read error, corrupt data,
  // data that ends early or more data than the record declares.
  int read(unsigned char* buf, unsigned size);
  void close();

 private:
  int fd_ = -1;
  uint16_t method_ = 0;
  uint64_t next_ = 0;           // file offset of the next compressed byte
  uint64_t compressedLeft_ = 0;
  uint64_t uncompressedSize_ = 0;
  uint64_t delivered_ = 0;
  bool inflating_ = false;
  bool ended_ = false;
  z_stream z_{};
  std::vector<unsigned char> input_;
  std::vector<unsigned char> localExtra_;
};

}  // namespace KivoUtils::archive_internal
