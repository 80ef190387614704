/*
 * Converts between PNG data and plain RGBA pixels, four bytes each, row by row from the top. A
 * file is read with a size limit and passed to the decoder, which checks the chunks, inflates the
 * joined image data, undoes the row filters and expands every supported colour kind to RGBA. In
 * the other direction an image can be scaled to a square tile, encoded as a PNG and turned into a
 * data URL. Decoding fills the caller's image only on full success.
 */
#include "webview/IconImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace KivoUtils::UIUtils {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t Be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void PutBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length field counts the data alone, while the CRC covers the type and the data, hence the
// joined body.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PutBe32(out, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c; ties go to a,
// then b. For a=10, b=20, c=12 the estimate is 18, the distances are 8, 2 and 6, and the result is
// 20. Changing the tie order would corrupt decoded rows.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Inflates exactly `expected` bytes; false when the stream is broken, shorter or longer.
bool Inflate(const std::string& compressed, size_t expected, std::vector<uint8_t>& out) {
  out.assign(expected, 0);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(expected);
  const int rc = inflate(&z, Z_FINISH);
  // A short stream leaves output space unused, and a long one fills it before reaching its end, so
  // both conditions are needed.
  const bool whole = rc == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace

// Packs red into the highest byte and alpha into the lowest: bytes 255, 0, 0, 255 give 0xFF0000FF.
// Coordinates outside the image give 0, which is also a fully transparent black pixel.
uint32_t RgbaImage::rgba(uint32_t x, uint32_t y) const {
  if (x >= width || y >= height) return 0;
  const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool DecodePng(const std::string& bytes, RgbaImage& image) {
  if (bytes.size() < 8 || bytes.size() > kMaxIconBytes || std::memcmp(bytes.data(), kSignature, 8) != 0) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t at = 8;
  uint32_t width = 0, height = 0;
  int depth = 0, colour = -1;
  std::vector<uint8_t> palette;  // RGBA entries
  std::string compressed;
  bool header = false, end = false;
  while (!end) {
    // Twelve bytes are the least a chunk takes: length, type and CRC of four each. The subtraction
    // cannot wrap, since `at` only advances over chunks already found to fit.
    if (bytes.size() - at < 12) return false;
    const uint32_t length = Be32(data + at);
    // Compared with the remaining space rather than added to `at`, so a huge length cannot
    // overflow the check.
    if (length > bytes.size() - at - 12) return false;
    const unsigned char* type = data + at + 4;
    const unsigned char* body = data + at + 8;
    const uint32_t crc = Be32(body + length);
    if (crc32(crc32(0L, type, 4), body, length) != crc) return false;
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (!header && name != "IHDR") return false;
    if (name == "IHDR") {
      if (header || length != 13) return false;
      width = Be32(body);
      height = Be32(body + 4);
      depth = body[8];
      colour = body[9];
      // Compression and filter method 0, no interlacing.
      if (body[10] != 0 || body[11] != 0 || body[12] != 0) return false;
      if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) return false;
      const bool supported = (depth == 8 && (colour == 0 || colour == 2 || colour == 4 || colour == 6)) ||
                             (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8));
      if (!supported) return false;
      header = true;
    } else if (name == "PLTE") {
      if (length % 3 != 0 || length / 3 > 256) return false;
      palette.clear();
      for (uint32_t i = 0; i < length; i += 3) {
        palette.insert(palette.end(), {body[i], body[i + 1], body[i + 2], 255});
      }
    } else if (name == "tRNS") {
      // Transparency of palette entries; the single transparent colour of other kinds is not used.
      if (colour == 3) {
        // Entries beyond the chunk's length keep the alpha of 255 set by PLTE. A non-empty tRNS
        // ahead of the palette fails here, because there are no entries yet.
        if (length > palette.size() / 4) return false;
        for (uint32_t i = 0; i < length; ++i) palette[i * 4 + 3] = body[i];
      }
    } else if (name == "IDAT") {
      if (compressed.size() + length > kMaxIconBytes) return false;
      // The image data is one zlib stream that may be split at any byte, so the pieces are joined
      // before inflating.
      compressed.append(reinterpret_cast<const char*>(body), length);
    } else if (name == "IEND") {
      end = true;
    } else if ((type[0] & 0x20) == 0) {
      return false;  // a critical chunk that is not known
    }
    at += 12 + static_cast<size_t>(length);
  }
  if (colour == 3 && palette.empty()) return false;
  const int channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const size_t bitsPerPixel = static_cast<size_t>(channels) * static_cast<size_t>(depth);
  // Rows are padded to whole bytes: 10 pixels of 2 bits are 20 bits and take 3 bytes.
  const size_t rowBytes = (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
  // Filters look back one whole pixel, or one byte where pixels are smaller than a byte.
  const size_t step = bitsPerPixel >= 8 ? bitsPerPixel / 8 : 1;
  std::vector<uint8_t> raw;
  // Each row has one extra byte in front, its filter type. The size follows from the header, so
  // the output buffer is bounded by the side limits.
  if (!Inflate(compressed, (rowBytes + 1) * height, raw)) return false;

  // Filters undone in place, row by row.
  std::vector<uint8_t> rows(rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = raw[y * (rowBytes + 1)];
    const uint8_t* in = &raw[y * (rowBytes + 1) + 1];
    uint8_t* out = &rows[y * rowBytes];
    const uint8_t* up = y > 0 ? &rows[(y - 1) * rowBytes] : nullptr;
    for (size_t i = 0; i < rowBytes; ++i) {
      // The neighbours come from restored bytes, not from the filtered input, so rows must run top
      // down and bytes left to right. Neighbours outside the image count as 0.
      const int a = i >= step ? out[i - step] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = (up != nullptr && i >= step) ? up[i - step] : 0;
      int value = in[i];
      switch (filter) {
        case 0: break;
        case 1: value += a; break;
        case 2: value += b; break;
        case 3: value += (a + b) / 2; break;
        case 4: value += Paeth(a, b, c); break;
        default: return false;
      }
      // The cast keeps the sum modulo 256, as the filters require: 250 + 10 becomes 4.
      out[i] = static_cast<uint8_t>(value);
    }
  }

  RgbaImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = &rows[y * rowBytes];
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &result.pixels[(static_cast<size_t>(y) * width + x) * 4];
      switch (colour) {
        case 0: px[0] = px[1] = px[2] = row[x]; px[3] = 255; break;
        case 4: px[0] = px[1] = px[2] = row[x * 2]; px[3] = row[x * 2 + 1]; break;
        case 2: px[0] = row[x * 3]; px[1] = row[x * 3 + 1]; px[2] = row[x * 3 + 2]; px[3] = 255; break;
        case 6: std::memcpy(px, &row[x * 4], 4); break;
        default: {
          const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(depth);
          // The leftmost pixel sits in the highest bits. With depth 2 and x = 5, bit is 10, so the
          // pixel is in byte 1 with a shift of 8 - 2 - 2 = 4.
          const unsigned shift = static_cast<unsigned>(8 - depth - static_cast<int>(bit % 8));
          const size_t index = (row[bit / 8] >> shift) & ((1u << depth) - 1);
          // A palette may have fewer entries than the depth can address, so each index is checked
          // before the copy.
          if (index * 4 >= palette.size()) return false;
          std::memcpy(px, &palette[index * 4], 4);
        }
      }
    }
  }
  image = std::move(result);
  return true;
}

bool ReadPngFile(const std::string& path, RgbaImage& image) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO. The type and size are then checked on the open descriptor, so they concern
  // the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxIconBytes;
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      // The file may grow after fstat, so the limit is applied again to what was really read.
      if (bytes.size() > kMaxIconBytes) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok && DecodePng(bytes, image);
}

// Returns an empty string when the image is empty, its pixel count does not match its sides, or
// compression fails.
std::string EncodePng(const RgbaImage& image) {
  if (image.empty() || image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) return "";
  std::string raw;
  const size_t rowBytes = static_cast<size_t>(image.width) * 4;
  raw.reserve((rowBytes + 1) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(&image.pixels[y * rowBytes]), rowBytes);
  }
  // Drawn on the UI loop at each visible step of the bar: the fastest compression will do.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return "";
  // compress2 has replaced the capacity in `size` with the length actually written.
  compressed.resize(size);
  std::string header;
  PutBe32(header, image.width);
  PutBe32(header, image.height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter method, no interlace
  std::string png(reinterpret_cast<const char*>(kSignature), 8);
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", compressed);
  PutChunk(png, "IEND", "");
  return png;
}

std::string PngDataUrl(const std::string& png) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/png;base64,";
  // Every started group of three bytes yields four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (png.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < png.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(png[i]) << 16) | (static_cast<uint8_t>(png[i + 1]) << 8) |
                       static_cast<uint8_t>(png[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One or two bytes may remain, and padding fills the group to four characters. The single byte
  // 'M' (77) gives the indices 19 and 16, so "TQ==".
  if (i + 1 == png.size()) {
    const uint32_t v = static_cast<uint8_t>(png[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == png.size()) {
    const uint32_t v = (static_cast<uint8_t>(png[i]) << 16) | (static_cast<uint8_t>(png[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Takes the nearest source pixel without blending and stretches both axes to the square, so the
// aspect ratio is not kept. An empty image gives a fully transparent tile.
RgbaImage ScaledTile(const RgbaImage& image, uint32_t side) {
  RgbaImage tile;
  tile.width = tile.height = side;
  tile.pixels.assign(static_cast<size_t>(side) * side * 4, 0);
  if (image.empty()) return tile;
  for (uint32_t y = 0; y < side; ++y) {
    // The product is 64 bits wide so that it cannot overflow, and the result stays below the
    // height: for height 100 and side 32, the last row 31 reads source row 96. With side 0 the
    // loop never runs, so nothing is divided by zero.
    const uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * image.height / side);
    for (uint32_t x = 0; x < side; ++x) {
      const uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * image.width / side);
      std::memcpy(&tile.pixels[(static_cast<size_t>(y) * side + x) * 4],
                  &image.pixels[(static_cast<size_t>(sy) * image.width + sx) * 4], 4);
    }
  }
  return tile;
}

}  // namespace KivoUtils::UIUtils
