#pragma once
// Internals of the archive classes shared with their tests.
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

}  // namespace KivoUtils::archive_internal
