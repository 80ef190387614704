#pragma once
// The disk image file: a ZIP payload holding the volume's files, the image's XML property list and
// a 512-byte trailer at the end. All trailer numbers are big-endian:
//
//   offset  size  field
//        0     4  signature "kvim"
//        4     4  format version (1)
//        8     4  trailer size (512)
//       24     8  payload offset
//       32     8  payload length
//      216     8  property list offset
//      224     8  property list length
//
// Everything else is zero. The property list is a dictionary with "volume-name" and, when the
// image was made with package data, "PackageData" (Base64 text).
#include <cstdint>
#include <string>

namespace kivo::hdiutil {

constexpr size_t kTrailerSize = 512;
constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kMaxPlistSize = 64ull << 20;

struct ImageLayout {
  uint64_t payloadOffset = 0;
  uint64_t payloadLength = 0;
  uint64_t plistOffset = 0;
  uint64_t plistLength = 0;
};

// Writes an image of the folder `source` to `imagePath` (through a temporary file and a rename).
bool CreateImage(const std::string& source, const std::string& imagePath,
                 const std::string& volumeName, const std::string& packageData,
                 std::string& error);
// Reads and checks an image's trailer and property list.
bool ReadImage(const std::string& imagePath, ImageLayout& layout, std::string& volumeName,
               std::string& error);
// Copies the payload of an image into a new file (created exclusively, mode 0600).
bool CopyPayload(const std::string& imagePath, const ImageLayout& layout, const std::string& to,
                 std::string& error);

std::string Base64(const std::string& data);

}  // namespace kivo::hdiutil
