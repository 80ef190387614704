#include "diskimage/LibraryVersion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "KivoUtils/LogEntry.h"
#include "diskimage/PropertyList.h"

namespace KivoUtils::diskimage_internal {
namespace {

constexpr const char* kClass = "FileUtils";
constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagicSwapped = 0xbebafeca;
constexpr uint32_t kSegment64 = 0x19;
constexpr size_t kMachHeader64Size = 32;
constexpr size_t kSegment64Size = 72;
constexpr size_t kSection64Size = 80;
constexpr const char* kInfoSection = "__info_plist";

// A read-only private mapping of a whole file.
class MappedFile {
 public:
  bool open(const std::string& path, void* logger) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      LogMessage(logger, kClass, kivo::LOG_ERROR,
                 "Error Failed open the dylib %s while getting its version", path.c_str());
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      LogMessage(logger, kClass, kivo::LOG_ERROR,
                 "Error Failed to fstat file '%s' while getting its version", path.c_str());
      return false;
    }
    size_ = static_cast<size_t>(st.st_size);
    void* p = size_ == 0 ? MAP_FAILED : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      LogMessage(logger, kClass, kivo::LOG_ERROR,
                 "Error Failed map the dylib %s while getting its version", path.c_str());
      return false;
    }
    data_ = static_cast<const unsigned char*>(p);
    return true;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool inside(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  uint32_t host32(uint64_t at) const {
    uint32_t v;
    memcpy(&v, data_ + at, 4);
    return v;
  }
  uint64_t host64(uint64_t at) const {
    uint64_t v;
    memcpy(&v, data_ + at, 8);
    return v;
  }
  uint16_t host16(uint64_t at) const {
    uint16_t v;
    memcpy(&v, data_ + at, 2);
    return v;
  }
  uint32_t big32(uint64_t at) const {
    const unsigned char* p = data_ + at;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  std::string name16(uint64_t at) const {
    const char* p = reinterpret_cast<const char*>(data_ + at);
    return std::string(p, strnlen(p, 16));
  }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// The "CFBundleVersion" text of an info section's property list.
bool VersionFromSection(const MappedFile& f, uint64_t offset, uint64_t size, std::string& version) {
  if (!f.inside(offset, size)) return false;
  std::string xml(reinterpret_cast<const char*>(f.data() + offset), static_cast<size_t>(size));
  while (!xml.empty() && xml.back() == '\0') xml.pop_back();
  plist_internal::PlistValue root;
  if (!plist_internal::ParsePropertyList(xml, root)) return false;
  const std::string* text = root.findString("CFBundleVersion");
  if (text == nullptr) return false;
  version = *text;
  return true;
}

// Walks the load commands of a 64-bit Mach-O image that starts at `base`.
bool WalkMachO(const MappedFile& f, uint64_t base, bool verbose, std::string& version,
               void* logger) {
  if (!f.inside(base, kMachHeader64Size)) return false;
  const uint32_t count = f.host32(base + 16);
  uint64_t pos = base + kMachHeader64Size;
  for (uint32_t i = 0; i < count && f.inside(pos, 8); ++i) {
    const uint32_t command = f.host32(pos);
    const uint32_t size = f.host32(pos + 4);
    if (verbose) LogMessage(logger, kClass, kivo::LOG_INFO, "Type of load command 0x%x", command);
    if (size < 8 || !f.inside(pos, size)) return false;
    if (command == kSegment64 && size >= kSegment64Size) {
      const std::string segment = f.name16(pos + 8);
      const uint32_t sections = f.host32(pos + 64);
      if (verbose) {
        LogMessage(logger, kClass, kivo::LOG_INFO, "Segment loaded: %s and it contains sections: %d",
                   segment.c_str(), static_cast<int>(sections));
      }
      if (segment == "__TEXT" && sections > 0 &&
          uint64_t{sections} * kSection64Size <= size - kSegment64Size) {
        for (uint32_t s = 0; s < sections; ++s) {
          const uint64_t record = pos + kSegment64Size + uint64_t{s} * kSection64Size;
          if (f.name16(record) != kInfoSection) continue;
          if (VersionFromSection(f, base + f.host32(record + 48), f.host64(record + 40), version)) {
            return true;
          }
          break;  // only the first such section counts
        }
      }
    }
    pos += size;
  }
  return false;
}

// Finds the "__info_plist" section of an ELF file in the host's byte order.
bool WalkElf(const MappedFile& f, std::string& version) {
  if (!f.inside(0, 64) && !f.inside(0, 52)) return false;
  const unsigned char elfClass = f.data()[4];
  const unsigned char order = f.data()[5];
  const unsigned char hostOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
  if (order != hostOrder || (elfClass != 1 && elfClass != 2)) return false;
  const bool is64 = elfClass == 2;
  if (!f.inside(0, is64 ? 64 : 52)) return false;
  const uint64_t shoff = is64 ? f.host64(0x28) : f.host32(0x20);
  const uint16_t entsize = f.host16(is64 ? 0x3A : 0x2E);
  const uint16_t count = f.host16(is64 ? 0x3C : 0x30);
  const uint16_t strIndex = f.host16(is64 ? 0x3E : 0x32);
  const uint16_t minEntry = is64 ? 64 : 40;
  if (count == 0 || entsize < minEntry || strIndex >= count ||
      !f.inside(shoff, uint64_t{count} * entsize)) {
    return false;
  }
  auto field = [&](uint16_t index, unsigned off64, unsigned off32, bool wide) -> uint64_t {
    const uint64_t at = shoff + uint64_t{index} * entsize + (is64 ? off64 : off32);
    return is64 && wide ? f.host64(at) : f.host32(at);
  };
  const uint64_t strOffset = field(strIndex, 0x18, 0x10, true);
  const uint64_t strSize = field(strIndex, 0x20, 0x14, true);
  if (!f.inside(strOffset, strSize)) return false;
  const size_t nameLength = strlen(kInfoSection);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t name = f.host32(shoff + uint64_t{i} * entsize);
    if (name >= strSize || strSize - name < nameLength + 1) continue;
    if (memcmp(f.data() + strOffset + name, kInfoSection, nameLength + 1) != 0) continue;
    constexpr uint32_t kNoBits = 8;
    if (f.host32(shoff + uint64_t{i} * entsize + 4) == kNoBits) return false;
    return VersionFromSection(f, field(i, 0x18, 0x10, true), field(i, 0x20, 0x14, true), version);
  }
  return false;
}

void Report(bool found, const std::string& path, void* logger) {
  if (found) {
    LogMessage(logger, kClass, kivo::LOG_INFO, "Version for the dylib %s successfully obtained",
               path.c_str());
  } else {
    LogMessage(logger, kClass, kivo::LOG_ERROR, "Error Failed to get the dylib %s  version",
               path.c_str());
  }
}

}  // namespace

bool ReadLibraryBundleVersion(const std::string& path, std::string& version, void* logger) {
  bool found = false;
  {
    MappedFile f;
    if (!f.open(path, logger)) return false;
    const uint32_t magic = f.inside(0, 4) ? f.host32(0) : 0;
    if (magic == kFatMagic || magic == kFatMagicSwapped) {
      LogMessage(logger, kClass, kivo::LOG_INFO,
                 "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion "
                 "method");
    } else {
      if (magic == kMachMagic64) {
        found = WalkMachO(f, 0, false, version, logger);
      } else if (f.inside(0, 4) && memcmp(f.data(), "\x7f" "ELF", 4) == 0) {
        found = WalkElf(f, version);
      }
      Report(found, path, logger);
      return found;
    }
  }
  return ReadUniversalLibraryBundleVersion(path, version, logger);
}

bool ReadUniversalLibraryBundleVersion(const std::string& path, std::string& version,
                                       void* logger) {
  MappedFile f;
  if (!f.open(path, logger)) return false;
  bool found = false;
  if (f.inside(0, 28)) {
    const uint64_t slice = f.big32(16);  // offset of the first architecture
    const uint32_t magic = f.inside(slice, 4) ? f.host32(slice) : 0;
    if (magic != kMachMagic64) {
      LogMessage(logger, kClass, kivo::LOG_ERROR, "magic value of dylib not matched %x", magic);
    } else {
      found = WalkMachO(f, slice, true, version, logger);
    }
  }
  Report(found, path, logger);
  return found;
}

}  // namespace KivoUtils::diskimage_internal
