#pragma once
// Test helper: writes ZIP archives byte by byte, so that tests can make good and hostile archives
// (wrong CRCs, names that leave the destination, raw LZMA2 entries, Zip64 entries and end records,
// a stub in front), in memory or straight into a sparse file for archives of many gigabytes.
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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
  std::optional<uint64_t> uncompressedSize;   // instead of the size of `data`
  bool zip64Offset = false;                   // local header offset in a zip64 extra field
  bool zip64 = false;                         // Zip64 form: placeholders in both headers, the sizes
                                              // (and offset) in Zip64 extra fields
  bool zip64Short = false;                    // central Zip64 field without the offset
  bool dataDescriptor = false;                // CRC and sizes only after the data (flag bit 3)
  std::optional<uint64_t> localSize;          // local header's uncompressed size, when it differs
  bool truncateData = false;                  // store only half of the compressed bytes
  std::optional<std::string> body;            // the stored bytes as given (with crc and size)
  uint64_t zeroBody = 0;                      // stored bytes: this many zeros (a hole in a file)
  std::optional<uint16_t> madeBy;             // "version made by", instead of made on Unix
  std::optional<uint32_t> attributes;         // external attributes, instead of `mode` << 16

  ZipEntry& Mode(uint32_t m) { mode = m; return *this; }
  ZipEntry& Stored() { method = Method::Stored; return *this; }
  ZipEntry& Extra(std::string e) { localExtra = std::move(e); return *this; }
  ZipEntry& Crc(uint32_t c) { crc = c; return *this; }
  ZipEntry& Size(uint64_t s) { uncompressedSize = s; return *this; }
  ZipEntry& Zip64Offset() { zip64Offset = true; return *this; }
  ZipEntry& Zip64() { zip64 = true; return *this; }
  ZipEntry& Zip64Short() { zip64Short = true; return *this; }
  ZipEntry& DataDescriptor() { dataDescriptor = true; return *this; }
  ZipEntry& LocalSize(uint64_t s) { localSize = s; return *this; }
  ZipEntry& Body(std::string b) { body = std::move(b); return *this; }
  ZipEntry& Truncated() { truncateData = true; return *this; }
  // An entry made on another system (e.g. host 0, FAT) with its external attributes as stored.
  ZipEntry& MadeOn(uint16_t version, uint32_t external) {
    madeBy = version;
    attributes = external;
    return *this;
  }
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
  std::vector<uint64_t> compressedSizes;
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
// `preset` is the encoder's effort: a lower one makes the same decoded bytes sooner.
inline std::string Lzma2Entry(const std::string& data, uint32_t dictSize = 1u << 20, uint32_t preset = 6) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, preset);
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

// Where an archive goes: a string, or a file in which runs of zeros are left as holes.
struct StringSink {
  std::string out;
  void Put(const std::string& bytes) { out += bytes; }
  void Zeros(uint64_t n) { out.append(static_cast<size_t>(n), '\0'); }
  uint64_t Size() const { return out.size(); }
};
struct SparseFileSink {
  int fd = -1;
  uint64_t pos = 0;
  void Put(const std::string& bytes) {
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pos)) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("pwrite");
    }
    pos += bytes.size();
  }
  void Zeros(uint64_t n) { pos += n; }
  uint64_t Size() const { return pos; }
};

template <typename Sink>
void EmitZip(Sink& sink, const std::vector<ZipEntry>& entries, ZipLayout* layout,
             const std::string& prefix) {
  constexpr uint64_t kPlaceholder = 0xFFFFFFFF;
  sink.Put(prefix);
  std::string central;
  ZipLayout l;
  bool zip64End = entries.size() >= 0xFFFF;
  for (const auto& e : entries) {
    std::string body = e.body ? *e.body
                              : e.zeroBody != 0 ? std::string()
                              : e.method == ZipEntry::Method::Deflated ? RawDeflate(e.data)
                                                                       : e.data;
    const uint32_t crc = e.crc ? *e.crc : Crc(e.data);
    const uint64_t usize = e.uncompressedSize ? *e.uncompressedSize : e.data.size();
    const uint64_t csize = e.zeroBody != 0 ? e.zeroBody : body.size();
    if (e.truncateData) body.resize(body.size() / 2);
    const uint16_t method = e.method == ZipEntry::Method::Deflated ? 8 : 0;
    const uint64_t offset = sink.Size() - prefix.size();
    zip64End = zip64End || e.zip64;
    l.localHeaderOffsets.push_back(sink.Size());
    l.compressedSizes.push_back(csize);

    // With a data descriptor the local header holds zeros in place of the CRC and sizes.
    const bool dd = e.dataDescriptor;
    const uint64_t localUsize = dd ? 0 : e.localSize ? *e.localSize : usize;
    const uint64_t localCsize = dd ? 0 : csize;
    std::string localExtra;
    if (e.zip64) {
      PutLe(localExtra, 0x0001, 2);
      PutLe(localExtra, 16, 2);
      PutLe(localExtra, localUsize, 8);
      PutLe(localExtra, localCsize, 8);
    }
    localExtra += e.localExtra;
    std::string local;
    PutLe(local, 0x04034b50, 4);
    PutLe(local, e.zip64 ? 45 : 20, 2);
    PutLe(local, dd ? 8 : 0, 2);
    PutLe(local, method, 2);
    PutLe(local, 0, 4);  // time and date
    PutLe(local, dd ? 0 : crc, 4);
    PutLe(local, e.zip64 ? kPlaceholder : localCsize, 4);
    PutLe(local, e.zip64 ? kPlaceholder : localUsize, 4);
    PutLe(local, e.name.size(), 2);
    PutLe(local, localExtra.size(), 2);
    local += e.name;
    local += localExtra;
    sink.Put(local);
    sink.Put(body);
    sink.Zeros(e.zeroBody);
    if (dd) {
      std::string descriptor;
      PutLe(descriptor, 0x08074b50, 4);
      PutLe(descriptor, crc, 4);
      PutLe(descriptor, csize, e.zip64 ? 8 : 4);
      PutLe(descriptor, usize, e.zip64 ? 8 : 4);
      sink.Put(descriptor);
    }

    std::string extra;
    if (e.zip64) {
      PutLe(extra, 0x0001, 2);
      PutLe(extra, e.zip64Short ? 16 : 24, 2);
      PutLe(extra, usize, 8);
      PutLe(extra, csize, 8);
      if (!e.zip64Short) PutLe(extra, offset, 8);
    } else if (e.zip64Offset) {
      PutLe(extra, 0x0001, 2);
      PutLe(extra, 8, 2);
      PutLe(extra, offset, 8);
    }
    PutLe(central, 0x02014b50, 4);
    PutLe(central, e.madeBy ? *e.madeBy : (3 << 8) | 30, 2);  // made on Unix unless told
    PutLe(central, e.zip64 ? 45 : 20, 2);
    PutLe(central, dd ? 8 : 0, 2);
    PutLe(central, method, 2);
    PutLe(central, 0, 4);
    PutLe(central, crc, 4);
    PutLe(central, e.zip64 ? kPlaceholder : csize, 4);
    PutLe(central, e.zip64 ? kPlaceholder : usize, 4);
    PutLe(central, e.name.size(), 2);
    PutLe(central, extra.size(), 2);
    PutLe(central, 0, 2);  // comment
    PutLe(central, 0, 2);  // disk
    PutLe(central, 0, 2);  // internal attributes
    PutLe(central, e.attributes ? *e.attributes : static_cast<uint64_t>(e.mode) << 16, 4);
    PutLe(central, e.zip64 || e.zip64Offset ? kPlaceholder : offset, 4);
    central += e.name;
    central += extra;
  }
  l.centralOffset = sink.Size();
  const uint64_t centralRelative = sink.Size() - prefix.size();
  sink.Put(central);
  std::string end;
  if (zip64End) {
    const uint64_t recordRelative = sink.Size() - prefix.size();
    PutLe(end, 0x06064b50, 4);
    PutLe(end, 44, 8);  // size of the rest of the record
    PutLe(end, (3 << 8) | 45, 2);
    PutLe(end, 45, 2);
    PutLe(end, 0, 4);  // this disk
    PutLe(end, 0, 4);  // disk of the central directory
    PutLe(end, entries.size(), 8);
    PutLe(end, entries.size(), 8);
    PutLe(end, central.size(), 8);
    PutLe(end, centralRelative, 8);
    PutLe(end, 0x07064b50, 4);  // locator
    PutLe(end, 0, 4);
    PutLe(end, recordRelative, 8);
    PutLe(end, 1, 4);
  }
  const uint64_t count = zip64End ? std::min<uint64_t>(entries.size(), 0xFFFF) : entries.size();
  PutLe(end, 0x06054b50, 4);
  PutLe(end, 0, 2);
  PutLe(end, 0, 2);
  PutLe(end, count, 2);
  PutLe(end, count, 2);
  PutLe(end, zip64End ? kPlaceholder : central.size(), 4);
  PutLe(end, zip64End ? kPlaceholder : centralRelative, 4);
  PutLe(end, 0, 2);
  sink.Put(end);
  if (layout) *layout = l;
}

// The archive's bytes; `prefix` is written in front of it (offsets stay relative to the ZIP data,
// as a self-extracting stub would have them).
inline std::string BuildZip(const std::vector<ZipEntry>& entries, ZipLayout* layout = nullptr,
                            const std::string& prefix = "") {
  StringSink sink;
  EmitZip(sink, entries, layout, prefix);
  return std::move(sink.out);
}

// Writes the archive into a new file at `path`; zero bodies stay holes, so an archive of many
// gigabytes takes little disk space.
inline void WriteSparseZip(const std::string& path, const std::vector<ZipEntry>& entries,
                           ZipLayout* layout = nullptr) {
  SparseFileSink sink;
  sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) throw std::runtime_error("open " + path);
  try {
    EmitZip(sink, entries, layout, "");
  } catch (...) {
    ::close(sink.fd);
    throw;
  }
  ::close(sink.fd);
}

}  // namespace kivo::test
