// The window's icon: the PNG reader and writer it is built with, the progress bar drawn over the
// application's icon, and the icon as the browser takes it: the page's icon link (headless), and the
// icon of the browser's application window on a private X display.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/StringUtils.h"
#include "support/ScopedEnv.h"
#include "support/TestDisplay.h"
#include "support/WebViewTestSupport.h"
#include "webview/HtmlView.h"
#include "webview/IconImage.h"
#include "webview/UILoop.h"
#include "webview/WebViewHost.h"
#include "webview/WindowControls.h"

using namespace kivo::webview;
using namespace kivo::webview::test;
using KivoUtils::UIUtils::DecodePng;
using KivoUtils::UIUtils::EncodePng;
using KivoUtils::UIUtils::HtmlView;
using KivoUtils::UIUtils::OSBarProgressControl;
using KivoUtils::UIUtils::RgbaImage;

namespace {

constexpr uint32_t kIconColour = 0x2040C0FF;  // the test's application icon: one colour
constexpr uint32_t kGreen = OSBarProgressControl::kFilledColour;
constexpr uint32_t kBlack = OSBarProgressControl::kRestColour;

RgbaImage Solid(uint32_t width, uint32_t height, uint32_t rgba) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  for (uint32_t i = 0; i < width * height; ++i) {
    image.pixels.insert(image.pixels.end(), {static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                                             static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba)});
  }
  return image;
}

// A PNG written here byte by byte: header fields, already filtered rows, and optional chunks.
std::string RawPng(uint32_t width, uint32_t height, int depth, int colour, const std::string& rows,
                   const std::string& palette = "", const std::string& transparency = "", int interlace = 0) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<uint32_t>(data.size())) + body +
           be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  uLongf size = compressBound(rows.size());
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
            rows.size(), 9);
  compressed.resize(size);
  std::string header = be32(width) + be32(height);
  header += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
  std::string png = "\x89PNG\r\n\x1a\n";
  png += chunk("IHDR", header);
  if (!palette.empty()) png += chunk("PLTE", palette);
  if (!transparency.empty()) png += chunk("tRNS", transparency);
  png += chunk("IDAT", compressed) + chunk("IEND", "");
  return png;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// Where the tile differs from the icon with the bar at `green` points ("" when it does not): the
// bar's rows along the bottom, the icon above them. `bar` false: the icon alone.
std::string TileDifference(const RgbaImage& tile, const RgbaImage& icon, bool bar, uint32_t green) {
  const uint32_t side = OSBarProgressControl::kTileWidth;
  if (tile.width != side || tile.height != side) return "size " + std::to_string(tile.width) + "x" + std::to_string(tile.height);
  const RgbaImage expectedIcon = KivoUtils::UIUtils::ScaledTile(icon, side);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const bool inBar = bar && y >= side - OSBarProgressControl::kBarHeight;
      const uint32_t want = inBar ? (x < green ? kGreen : kBlack) : expectedIcon.rgba(x, y);
      if (tile.rgba(x, y) != want)
        return "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + Hex(tile.rgba(x, y)) + ", not " + Hex(want);
    }
  }
  return "";
}

TEST(IconImage, PngsOfEveryKindTheIconUsesAreReadAndOthersRefused) {
  struct Case {
    const char* name;
    std::string png;
    bool read;
    uint32_t topLeft, bottomRight;  // RGBA of a 2x2 image
  };
  const std::string palette = std::string("\xFF\x00\x00", 3) + std::string("\x00\x00\xFF", 3);
  const Case cases[] = {
      {"RGBA", RawPng(2, 2, 8, 6, std::string("\0\x10\x20\x30\x40\x50\x60\x70\x80\0\x01\x02\x03\x04\x05\x06\x07\x08", 18)),
       true, 0x10203040, 0x05060708},
      {"RGB with the Sub filter", RawPng(2, 2, 8, 2, std::string("\x01\x10\x10\x10\x01\x01\x01\0\x20\x20\x20\x30\x30\x30", 14)),
       true, 0x101010FF, 0x303030FF},
      {"grey with the Up filter", RawPng(2, 2, 8, 0, std::string("\0\x40\x80\x02\x01\x01", 6)), true, 0x404040FF,
       0x818181FF},
      {"grey and alpha", RawPng(2, 2, 8, 4, std::string("\0\x10\x20\x30\x40\0\x50\x60\x70\x80", 10)), true,
       0x10101020, 0x70707080},
      {"two-bit palette with transparency", RawPng(2, 2, 2, 3, std::string("\0\x40\0\x00", 4), palette, "\x80"), true,
       0x0000FFFF, 0xFF000080},
      {"interlaced", RawPng(2, 2, 8, 0, std::string("\0\x40\x80\0\x01\x01", 6), "", "", 1), false, 0, 0},
      {"sixteen bits", RawPng(1, 1, 16, 0, std::string("\0\x01\x02", 3)), false, 0, 0},
      {"palette index beyond the palette", RawPng(2, 2, 2, 3, std::string("\0\xF0\0\x00", 4), palette), false, 0, 0},
      {"rows cut short", RawPng(2, 2, 8, 0, std::string("\0\x40\x80\0\x01", 5)), false, 0, 0},
      {"unknown filter", RawPng(2, 2, 8, 0, std::string("\x07\x40\x80\0\x01\x01", 6)), false, 0, 0},
      {"wider than the limit", RawPng(KivoUtils::UIUtils::kMaxIconSide + 1, 1, 8, 0, std::string(1026, '\0')), false,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image;
    ASSERT_EQ(DecodePng(c.png, image), c.read);
    if (!c.read) continue;
    EXPECT_EQ(Hex(image.rgba(0, 0)), Hex(c.topLeft));
    EXPECT_EQ(Hex(image.rgba(1, 1)), Hex(c.bottomRight));
  }
  // A broken checksum, and no PNG at all.
  std::string broken = RawPng(2, 2, 8, 0, std::string("\0\x40\x80\0\x01\x01", 6));
  broken[broken.size() - 13] ^= 1;  // inside the IDAT's checksum
  RgbaImage image;
  EXPECT_FALSE(DecodePng(broken, image));
  EXPECT_FALSE(DecodePng("GIF89a", image));
  // What is written reads back the same; the installer's own icon reads.
  const RgbaImage solid = Solid(3, 5, 0x11223344);
  ASSERT_TRUE(DecodePng(EncodePng(solid), image));
  EXPECT_EQ(image.pixels, solid.pixels);
  ASSERT_TRUE(KivoUtils::UIUtils::ReadPngFile(std::string(KIVO_SOURCE_DIR) + "/resources/images/appIcon2x.png", image));
  EXPECT_EQ(image.width, 128u);
}

// The tile is the application's icon with the bar along its bottom: drawn when the control is made,
// sent again only when it looks different, and the icon alone once the control goes.
TEST(OSBarProgressControlIcon, TheTileIsTheIconWithTheBarAtZeroFiftyAndAHundred) {
  UILoop loop;
  loop.startThread();
  std::vector<std::string> sent;
  const RgbaImage icon = Solid(64, 64, kIconColour);
  {
    OSBarProgressControl bar(100, &loop, [&](const std::string& png) { sent.push_back(png); });
    ASSERT_EQ(sent.size(), 1u) << "the tile is drawn with the control";
    bar.setApplicationIcon(icon);
    ASSERT_EQ(sent.size(), 2u);
    RgbaImage tile;
    ASSERT_TRUE(DecodePng(sent.back(), tile));
    EXPECT_EQ(TileDifference(tile, icon, false, 0), "");

    struct Step {
      uint64_t value;
      bool bar;
      uint32_t green;
    } steps[] = {{50, true, 64}, {100, true, 128}, {0, false, 0}, {1, true, 1}, {0, false, 0}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.value);
      const size_t before = sent.size();
      bar.setProgress(step.value);
      ASSERT_EQ(sent.size(), before + 1);
      ASSERT_TRUE(DecodePng(sent.back(), tile));
      EXPECT_EQ(TileDifference(tile, icon, step.bar, step.green), "");
    }
    bar.setProgress(1);
    const size_t before = sent.size();
    bar.setProgress(1);
    EXPECT_EQ(sent.size(), before) << "the same tile is not sent twice";
    bar.redraw();
    EXPECT_EQ(sent.size(), before + 1) << "unless asked to";
  }
  RgbaImage tile;
  ASSERT_TRUE(DecodePng(sent.back(), tile));
  EXPECT_EQ(TileDifference(tile, icon, false, 0), "") << "the icon is restored when the control goes";
  loop.stop();
}

// The icon that a view's page carries, as a tile.
bool PageIcon(HtmlView& view, RgbaImage& tile) {
  std::string href;
  if (!view.executeScript("(function () { var l = document.querySelector('link[rel=\"icon\"]');"
                          " return l ? l.getAttribute('href') : ''; })()",
                          0, &href))
    return false;
  const std::string prefix = "data:image/png;base64,";
  if (href.rfind(prefix, 0) != 0) return false;
  std::string png;
  return KivoUtils::StringUtils::DecodeBase64Data(href.c_str() + prefix.size(), 1, png) && DecodePng(png, tile);
}

template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The progress control's tiles reach the page of a view as its icon, also a page loaded later.
TEST(WindowIconInTheBrowser, ThePageCarriesTheTileAsItsIcon) {
  UILoop loop;
  loop.startThread();
  BrowserOptions options = BrowserOptions::FromEnvironment();
  options.headless = true;
  options.caFile.clear();
  ScratchDir dir;
  auto host = std::make_unique<WebViewHost>(loop, options);
  ASSERT_TRUE(host->start()) << "browser did not start";
  ASSERT_TRUE(host->pageServer().addRoot(dir.path()));
  const std::string page = dir.write("page.html", "<!doctype html><html><head><title>t</title></head><body>x</body></html>");
  Recorder rec;
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("complete"));

  const RgbaImage icon = Solid(32, 32, kIconColour);
  auto bar = std::make_unique<OSBarProgressControl>(100, &loop, [&](const std::string& png) { view.setWindowIcon(png); });
  bar->setApplicationIcon(icon);
  struct Step {
    uint64_t value;
    bool bar;
    uint32_t green;
  } steps[] = {{0, false, 0}, {50, true, 64}, {100, true, 128}, {0, false, 0}};
  RgbaImage tile;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value);
    bar->setProgress(step.value);
    EXPECT_TRUE(Eventually([&] { return PageIcon(view, tile) && TileDifference(tile, icon, step.bar, step.green).empty(); }))
        << TileDifference(tile, icon, step.bar, step.green);
  }
  // A new document of the view takes the icon too.
  bar->setProgress(50);
  ASSERT_TRUE(view.executeScript("location.reload(); 1", 0, nullptr));
  EXPECT_TRUE(Eventually([&] { return PageIcon(view, tile) && TileDifference(tile, icon, true, 64).empty(); }));
  bar.reset();
  EXPECT_TRUE(Eventually([&] { return PageIcon(view, tile) && TileDifference(tile, icon, false, 0).empty(); }))
      << "restored";
  view.deleteHtmlView();
  host.reset();
  loop.stop();
}

// The icon of the browser's application window as the window manager reads it (_NET_WM_ICON): the
// browser scales the page's icon down (to 16 pixels), so the bar is its bottom row. With a black
// icon, that row is green up to the bar's share and black after it.
TEST(WindowIconInTheBrowser, TheApplicationWindowShowsTheBar) {
  kivo::test::TestDisplay display;
  if (!display.available()) GTEST_SKIP() << display.why();
  kivo::test::ScopedEnv onDisplay("DISPLAY", display.display().c_str());
  UILoop loop;
  loop.startThread();
  BrowserOptions options = BrowserOptions::FromEnvironment();
  options.headless = false;
  options.caFile.clear();
  ScratchDir dir;
  auto host = std::make_unique<WebViewHost>(loop, options);
  ASSERT_TRUE(host->start()) << "browser did not start";
  ASSERT_TRUE(host->pageServer().addRoot(dir.path()));
  const std::string page = dir.write("page.html", "<!doctype html><html><head><title>t</title></head><body>x</body></html>");
  Recorder rec;
  HtmlView view;
  auto data = rec.initData(host.get());
  data.initUrl = page;
  ASSERT_TRUE(view.createHtmlView(data));
  ASSERT_TRUE(rec.waitForKind("complete"));
  auto bar = std::make_unique<OSBarProgressControl>(100, &loop, [&](const std::string& png) { view.setWindowIcon(png); });
  bar->setApplicationIcon(Solid(128, 128, 0x000000FF));

  // The bottom row of the window's icon: "g" for a green pixel, "k" for a black one, "?" otherwise.
  auto bottomRow = [&] {
    const std::string ids = display.Output({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", kWindowClassName});
    if (ids.empty()) return std::string("no window");
    const std::string text = display.Output(
        {"/usr/bin/xprop", "-id", ids.substr(0, ids.find('\n')), "-notype", "32c", "_NET_WM_ICON"});
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return std::string("no icon");
    std::vector<unsigned long> values;
    std::stringstream in(text.substr(eq + 1));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoul(item));
    if (values.size() < 2 || values[0] == 0 || values.size() < 2 + values[0] * values[1]) return std::string("short");
    const unsigned long width = values[0], height = values[1];
    std::string row;
    for (unsigned long x = 0; x < width; ++x) {
      const unsigned long argb = values[2 + (height - 1) * width + x];
      const unsigned long r = (argb >> 16) & 255, g = (argb >> 8) & 255, b = argb & 255;
      row += (g > 100 && r < 60 && b < 60) ? 'g' : (g < 60 && r < 60 && b < 60) ? 'k' : '?';
    }
    return row;
  };
  struct Step {
    uint64_t value;
    const char* row;
  } steps[] = {{50, "ggggggggkkkkkkkk"}, {100, "gggggggggggggggg"}, {0, "kkkkkkkkkkkkkkkk"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value);
    bar->setProgress(step.value);
    std::string row;
    EXPECT_TRUE(Eventually([&] { return (row = bottomRow()) == step.row; })) << row;
  }
  bar.reset();
  view.deleteHtmlView();
  host.reset();
  loop.stop();
}

}  // namespace
