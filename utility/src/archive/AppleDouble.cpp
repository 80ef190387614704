// AppleDouble files as archivers store them under "__MACOSX/": a header, a table of entries, and
// in the Finder information entry an "ATTR" block with the file's extended attributes. All numbers
// are big-endian.
#include <cstring>

#include "archive/ArchiveInternal.h"

namespace KivoUtils::archive_internal {
namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr size_t kFinderInfoSize = 32;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr size_t kAttrHeaderSize = 36;

// The caller must have checked that four bytes exist at `at`. Each byte is widened to unsigned 32
// bits before its shift, so a top byte of 0x80 or more does not overflow a signed int.
uint32_t Be32(const std::string& d, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const std::string& d, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Comparing the length with what is left after the offset avoids the sum offset + length, which
// could wrap. An empty range right at the end of the data passes.
bool Inside(const std::string& d, uint64_t offset, uint64_t length) {
  return offset <= d.size() && length <= d.size() - offset;
}

// True also when there is no block, since the block is optional; false means a malformed one, and
// `out` may then already hold some attributes.
bool ParseAttrBlock(const std::string& d, size_t at, std::vector<AppleDoubleAttribute>& out) {
  if (!Inside(d, at, kAttrHeaderSize) || Be32(d, at) != kAttrMagic) return true;  // no block
  const uint16_t count = Be16(d, at + 34);
  size_t pos = at + kAttrHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    // The fixed part of an entry is 11 bytes: value offset, value length, two bytes skipped here
    // and the name length, with the name right behind.
    if (!Inside(d, pos, 11)) return false;
    const uint32_t offset = Be32(d, pos);
    const uint32_t length = Be32(d, pos + 4);
    const uint8_t nameLength = static_cast<uint8_t>(d[pos + 10]);
    if (nameLength == 0 || !Inside(d, pos + 11, nameLength)) return false;
    std::string name = d.substr(pos + 11, nameLength);
    // The stored length may count a terminating NUL, so the name ends at the first one. A name
    // that starts with NUL becomes empty and is rejected below.
    const size_t nul = name.find('\0');
    if (nul != std::string::npos) name.resize(nul);
    // Value offsets count from the start of the file, not of the block.
    if (name.empty() || !Inside(d, offset, length)) return false;
    out.push_back({name, d.substr(offset, length)});
    // Entries start at multiples of four from the start of the file: one at 120 with a 22-byte
    // name ends at 153, so the next is at 156.
    pos = (pos + 11 + nameLength + 3) & ~size_t{3};
  }
  return true;
}

}  // namespace

// On false, `attributes` may be partly filled and must not be used.
bool ParseAppleDouble(const std::string& d, std::vector<AppleDoubleAttribute>& attributes) {
  attributes.clear();
  if (d.size() < 26 || Be32(d, 0) != kAppleDoubleMagic) return false;
  const uint16_t entries = Be16(d, 24);
  if (!Inside(d, 26, uint64_t{entries} * 12)) return false;
  // Collected apart so that these come last whatever the table order; ApplyMetadata sets
  // attributes in list order, so on a repeated name the later value replaces the earlier.
  std::vector<AppleDoubleAttribute> extended;
  for (uint16_t i = 0; i < entries; ++i) {
    const size_t e = 26 + size_t{i} * 12;
    const uint32_t id = Be32(d, e);
    const uint32_t offset = Be32(d, e + 4);
    const uint32_t length = Be32(d, e + 8);
    if (!Inside(d, offset, length)) return false;
    if (id == kEntryFinderInfo) {
      if (length >= kFinderInfoSize) {
        const std::string info = d.substr(offset, kFinderInfoSize);
        if (info.find_first_not_of('\0') != std::string::npos) {
          attributes.push_back({"com.apple.FinderInfo", info});
        }
      }
      // The attribute block follows the Finder information and two bytes of padding.
      if (length > kFinderInfoSize + 2 &&
          !ParseAttrBlock(d, offset + kFinderInfoSize + 2, extended)) {
        return false;
      }
    } else if (id == kEntryResourceFork && length > 0) {
      attributes.push_back({"com.apple.ResourceFork", d.substr(offset, length)});
    }
  }
  attributes.insert(attributes.end(), extended.begin(), extended.end());
  return true;
}

// The path "a//./b/" gives "a" and "b". A path such as "." succeeds with no components, so callers
// that need a name must test for that. On false, earlier components may remain in the list.
bool SplitRelativePath(const std::string& path, std::vector<std::string>& components) {
  components.clear();
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") components.push_back(std::move(part));
    start = end + 1;
  }
  return true;
}

bool LinkTargetStaysInside(const std::string& linkRelativePath, const std::string& target) {
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) return false;
  std::vector<std::string> linkParts;
  if (!SplitRelativePath(linkRelativePath, linkParts) || linkParts.empty()) return false;
  const size_t depth = linkParts.size() - 1;  // folders between the destination and the link
  // Going up through real folders is exact; once the target goes down it may pass through other
  // links, so ".." is only allowed before the first named component.
  size_t up = 0;
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      // For a link at "a/b/link" the depth is 2: "../../x" passes, "../../../x" climbs too far,
      // and "x/../y" fails because it goes up after a name.
      if (descended || ++up > depth) return false;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace KivoUtils::archive_internal
