#pragma once
// Small images for the window's icon: PNG reading and writing of 8-bit images, and scaling to a
// square tile. Only what the icon needs; anything else is refused, never guessed at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KivoUtils::UIUtils {

// Largest width or height read, and the largest PNG file or text read.
inline constexpr uint32_t kMaxIconSide = 1024;
inline constexpr size_t kMaxIconBytes = 4u * 1024 * 1024;

// Straight (not premultiplied) RGBA, 8 bits a channel, rows from the top.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4

  bool empty() const { return width == 0 || height == 0; }
  // The pixel at (x, y) as 0xRRGGBBAA; 0 outside the image.
  uint32_t rgba(uint32_t x, uint32_t y) const;
};

// Reads a PNG: 8-bit grey, grey with alpha, RGB and RGBA, and palette images of 1, 2, 4 and 8 bits
// (with their transparency); not interlaced; every chunk's CRC checked. False for anything else, a
// side above kMaxIconSide, or data that does not add up.
bool DecodePng(const std::string& bytes, RgbaImage& image);
// Reads the PNG file at `path` (a regular file, not followed through a link, at most kMaxIconBytes).
bool ReadPngFile(const std::string& path, RgbaImage& image);
// Writes an RGBA PNG.
std::string EncodePng(const RgbaImage& image);
// "data:image/png;base64,..." for a PNG.
std::string PngDataUrl(const std::string& png);

// The image scaled to `side` x `side` (nearest pixel); an empty image gives a transparent tile.
RgbaImage ScaledTile(const RgbaImage& image, uint32_t side);

}  // namespace KivoUtils::UIUtils
