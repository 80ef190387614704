#pragma once
// Writes small ZIP archives for the extraction tests, with the features that matter to them: stored
// or deflated entries, Unix modes, symbolic links, folder entries, local extra fields that the
// central directory does not repeat, data descriptors, and a wrong CRC on purpose.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kivo::test {

struct ZipEntry {
  std::string name;
  std::string content;          // a link's target for a link
  uint32_t mode = 0100644;      // Unix mode with its type bits
  bool deflate = true;
  size_t localExtra = 0;        // bytes of an extra field in the local header only
  bool dataDescriptor = false;  // sizes and CRC after the data (flag bit 3)
  bool wrongCRC = false;
  uint32_t declaredSize = 0;    // the central record's uncompressed size, when not 0 (a lie)

  static ZipEntry File(const std::string& name, const std::string& content, uint32_t mode = 0100644) {
    ZipEntry e;
    e.name = name;
    e.content = content;
    e.mode = mode;
    return e;
  }
  static ZipEntry Folder(const std::string& name, uint32_t mode = 040755) {
    ZipEntry e;
    e.name = name;
    e.mode = mode;
    e.deflate = false;
    return e;
  }
  static ZipEntry Link(const std::string& name, const std::string& target) {
    ZipEntry e;
    e.name = name;
    e.content = target;
    e.mode = 0120777;
    e.deflate = false;
    return e;
  }
};

class ZipWriter {
 public:
  // The whole archive as bytes.
  static std::string Build(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const ZipEntry& e : entries) {
      const uint32_t crc = static_cast<uint32_t>(
                               ::crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))) ^
                           (e.wrongCRC ? 0x5a5a5a5au : 0u);
      const std::string data = e.deflate ? Deflate(e.content) : e.content;
      const uint16_t method = e.deflate ? 8 : 0;
      const uint16_t flags = e.dataDescriptor ? 0x8 : 0;
      const uint32_t offset = static_cast<uint32_t>(out.size());
      // Local header.
      Put32(out, 0x04034b50);
      Put16(out, 20);
      Put16(out, flags);
      Put16(out, method);
      Put16(out, 0);
      Put16(out, 0x5821);
      Put32(out, e.dataDescriptor ? 0 : crc);
      Put32(out, e.dataDescriptor ? 0 : static_cast<uint32_t>(data.size()));
      Put32(out, e.dataDescriptor ? 0 : static_cast<uint32_t>(e.content.size()));
      Put16(out, static_cast<uint16_t>(e.name.size()));
      Put16(out, static_cast<uint16_t>(e.localExtra));
      out += e.name;
      if (e.localExtra >= 4) {
        // An unknown extra block filling the field.
        Put16(out, 0xcafe);
        Put16(out, static_cast<uint16_t>(e.localExtra - 4));
        out += std::string(e.localExtra - 4, 'x');
      } else {
        out += std::string(e.localExtra, 'x');
      }
      out += data;
      if (e.dataDescriptor) {
        Put32(out, 0x08074b50);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(e.content.size()));
      }
      // Central header.
      Put32(central, 0x02014b50);
      Put16(central, 0x031e);  // made on Unix
      Put16(central, 20);
      Put16(central, flags);
      Put16(central, method);
      Put16(central, 0);
      Put16(central, 0x5821);
      Put32(central, crc);
      Put32(central, static_cast<uint32_t>(data.size()));
      Put32(central, e.declaredSize != 0 ? e.declaredSize : static_cast<uint32_t>(e.content.size()));
      Put16(central, static_cast<uint16_t>(e.name.size()));
      Put16(central, 0);
      Put16(central, 0);
      Put16(central, 0);
      Put16(central, 0);
      Put32(central, e.mode << 16);
      Put32(central, offset);
      central += e.name;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
  }

  static bool Write(const std::string& path, const std::vector<ZipEntry>& entries) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << Build(entries);
    return static_cast<bool>(out);
  }

  // Bytes that do not compress, from a seed.
  static std::string Noise(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

 private:
  static void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v & 0xffff));
    Put16(s, static_cast<uint16_t>(v >> 16));
  }
  static std::string Deflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
};

}  // namespace kivo::test
