#pragma once
// Test helper: writes ZIP archives byte by byte, so that tests can make good and hostile archives
// (wrong CRCs, names that leave the destination, raw LZMA2 entries, zip64 offsets, a stub in front).
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::test {

struct ZipEntry {
  enum class Method { Stored, Deflated };
  std::string name;
  std::string data;  // the content that the ZIP reader delivers
  uint32_t mode = 0100644;
  Method method = Method::Deflated;
  std::string localExtra;                     // local extra field
  std::optional<uint32_t> crc;                // instead of the CRC of `data`
  std::optional<uint32_t> uncompressedSize;   // instead of the size of `data`
  bool zip64Offset = false;                   // local header offset in a zip64 extra field
  bool truncateData = false;                  // store only half of the compressed bytes

  ZipEntry& Mode(uint32_t m) { mode = m; return *this; }
  ZipEntry& Stored() { method = Method::Stored; return *this; }
  ZipEntry& Extra(std::string e) { localExtra = std::move(e); return *this; }
  ZipEntry& Crc(uint32_t c) { crc = c; return *this; }
  ZipEntry& Size(uint32_t s) { uncompressedSize = s; return *this; }
  ZipEntry& Zip64Offset() { zip64Offset = true; return *this; }
  ZipEntry& Truncated() { truncateData = true; return *this; }
};

// A file, a folder (name ending in "/") and a symbolic link entry.
inline ZipEntry File(std::string name, std::string data, uint32_t mode = 0100644) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}
inline ZipEntry Folder(std::string name, uint32_t mode = 040755) {
  return File(std::move(name), "", mode).Stored();
}
inline ZipEntry Link(std::string name, std::string target, uint32_t mode = 0120777) {
  return File(std::move(name), std::move(target), mode);
}

struct ZipLayout {
  std::vector<uint64_t> localHeaderOffsets;
  uint64_t centralOffset = 0;
};

inline void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string RawDeflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One property byte followed by a raw LZMA2 stream of `data` (as the maker's packages store it).
inline std::string Lzma2Entry(const std::string& data, uint32_t dictSize = 1u << 20) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = dictSize;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t prop = 0;
  uint32_t propSize = 0;
  if (lzma_properties_size(&propSize, filters) != LZMA_OK || propSize != 1 ||
      lzma_properties_encode(filters, &prop) != LZMA_OK) {
    throw std::runtime_error("lzma properties");
  }
  std::string out(lzma_raw_encoder_memusage(filters) > 0 ? data.size() + data.size() / 2 + 1024 : 0,
                  '\0');
  size_t outPos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                             data.size(), reinterpret_cast<uint8_t*>(out.data()), &outPos,
                             out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma encode");
  }
  out.resize(outPos);
  return std::string(1, static_cast<char>(prop)) + out;
}

inline uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The archive's bytes; `prefix` is written in front of it (offsets stay relative to the ZIP data,
// as a self-extracting stub would have them).
inline std::string BuildZip(const std::vector<ZipEntry>& entries, ZipLayout* layout = nullptr,
                            const std::string& prefix = "") {
  std::string out = prefix;
  std::string central;
  ZipLayout l;
  for (const auto& e : entries) {
    std::string body = e.method == ZipEntry::Method::Deflated ? RawDeflate(e.data) : e.data;
    const uint32_t crc = e.crc ? *e.crc : Crc(e.data);
    const uint32_t usize = e.uncompressedSize ? *e.uncompressedSize : static_cast<uint32_t>(e.data.size());
    const uint32_t csize = static_cast<uint32_t>(body.size());
    if (e.truncateData) body.resize(body.size() / 2);
    const uint16_t method = e.method == ZipEntry::Method::Deflated ? 8 : 0;
    const uint64_t offset = out.size() - prefix.size();
    l.localHeaderOffsets.push_back(out.size());
    PutLe(out, 0x04034b50, 4);
    PutLe(out, 20, 2);
    PutLe(out, 0, 2);
    PutLe(out, method, 2);
    PutLe(out, 0, 4);  // time and date
    PutLe(out, crc, 4);
    PutLe(out, csize, 4);
    PutLe(out, usize, 4);
    PutLe(out, e.name.size(), 2);
    PutLe(out, e.localExtra.size(), 2);
    out += e.name;
    out += e.localExtra;
    out += body;

    std::string extra;
    if (e.zip64Offset) {
      PutLe(extra, 0x0001, 2);
      PutLe(extra, 8, 2);
      PutLe(extra, offset, 8);
    }
    PutLe(central, 0x02014b50, 4);
    PutLe(central, (3 << 8) | 30, 2);  // made on Unix
    PutLe(central, 20, 2);
    PutLe(central, 0, 2);
    PutLe(central, method, 2);
    PutLe(central, 0, 4);
    PutLe(central, crc, 4);
    PutLe(central, csize, 4);
    PutLe(central, usize, 4);
    PutLe(central, e.name.size(), 2);
    PutLe(central, extra.size(), 2);
    PutLe(central, 0, 2);  // comment
    PutLe(central, 0, 2);  // disk
    PutLe(central, 0, 2);  // internal attributes
    PutLe(central, static_cast<uint64_t>(e.mode) << 16, 4);
    PutLe(central, e.zip64Offset ? 0xFFFFFFFFull : offset, 4);
    central += e.name;
    central += extra;
  }
  l.centralOffset = out.size();
  const uint64_t centralRelative = out.size() - prefix.size();
  out += central;
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 2);
  PutLe(out, 0, 2);
  PutLe(out, entries.size(), 2);
  PutLe(out, entries.size(), 2);
  PutLe(out, central.size(), 4);
  PutLe(out, centralRelative, 4);
  PutLe(out, 0, 2);
  if (layout) *layout = l;
  return out;
}

}  // namespace kivo::test
