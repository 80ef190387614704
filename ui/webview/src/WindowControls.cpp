/*
 * Keeps a square tile picture, an icon with an optional progress bar along its bottom edge, and
 * hands it to a sink as PNG. Setters change the state under mutex_ in work run through onLoop,
 * then call draw, which skips the sink when the tile would look the same. Getters take the same
 * lock and bypass the loop.
 */
#include "webview/WindowControls.h"

#include "webview/UILoop.h"

namespace KivoUtils::UIUtils {

// Rounds down: 1 of 3 over a width of 64 gives 21. The zero check must come first, as any value
// would otherwise count as full against a maximum of 0.
uint64_t ProgressFillWidth(uint64_t value, uint64_t maximum, uint64_t width) {
  if (maximum == 0) return 0;
  if (value >= maximum) return width;
  // value < maximum, so the product's quotient is below width; 128-bit keeps it exact.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(value) * width) / maximum);
}

OSBarProgressControl::OSBarProgressControl(uint64_t maximum, kivo::webview::UILoop* loop, IconSink sink)
    : maximum_(maximum), loop_(loop), sink_(std::move(sink)) {
  icon_ = ScaledTile(RgbaImage{}, kTileWidth);
  onLoop([this] { draw(true); });
}

OSBarProgressControl::~OSBarProgressControl() {
  onLoop([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      visible_ = false;
    }
    draw(false);
  });
}

// The work must be finished on return, since callers capture this, even in the destructor, and
// locals by reference.
void OSBarProgressControl::onLoop(const std::function<void()>& work) {
  // A loop that has stopped runs nothing any more: the work then runs here.
  if (loop_ == nullptr || !loop_->postAndWait(work)) work();
}

void OSBarProgressControl::setProgress(uint64_t value, ProgressType) {
  onLoop([this, value] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value == 0) {
        // value_ keeps the last nonzero progress, so value() and greenWidth() still report it
        // while the bar is hidden.
        visible_ = false;
      } else {
        value_ = value;
        visible_ = true;
      }
    }
    draw(false);
  });
}

void OSBarProgressControl::setApplicationIcon(const RgbaImage& icon) {
  RgbaImage scaled = ScaledTile(icon, kTileWidth);
  onLoop([this, &scaled] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      icon_ = std::move(scaled);
      // Lets draw notice a new icon without comparing pixels; setting the same picture again
      // therefore draws again.
      ++iconVersion_;
    }
    draw(false);
  });
}

bool OSBarProgressControl::setApplicationIconFile(const std::string& path) {
  RgbaImage icon;
  if (!ReadPngFile(path, icon)) return false;
  setApplicationIcon(icon);
  return true;
}

void OSBarProgressControl::redraw() {
  onLoop([this] { draw(true); });
}

// The caller holds mutex_; locking here would deadlock, as std::mutex is not recursive.
RgbaImage OSBarProgressControl::drawTile() const {
  RgbaImage tile = icon_;
  if (!visible_) return tile;
  const uint64_t green = ProgressFillWidth(value_, maximum_, kTileWidth);
  for (uint64_t y = kTileWidth - kBarHeight; y < kTileWidth; ++y) {
    for (uint64_t x = 0; x < kTileWidth; ++x) {
      const uint32_t colour = x < green ? kFilledColour : kRestColour;
      // Rows run from the top, four bytes a pixel; a colour of 0x11223344 is stored as 11 22 33
      // 44.
      uint8_t* px = &tile.pixels[(y * kTileWidth + x) * 4];
      px[0] = static_cast<uint8_t>(colour >> 24);
      px[1] = static_cast<uint8_t>(colour >> 16);
      px[2] = static_cast<uint8_t>(colour >> 8);
      px[3] = static_cast<uint8_t>(colour);
    }
  }
  return tile;
}

void OSBarProgressControl::draw(bool always) {
  std::string png;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the tile shows: the icon, and the bar's green width when it is shown. A progress message
    // that changes none of it draws nothing.
    const uint64_t shown = visible_ ? ProgressFillWidth(value_, maximum_, kTileWidth) : UINT64_MAX;
    // UINT64_MAX marks a hidden bar, which keeps it distinct from a visible one whose green width
    // rounds down to 0.
    if (!always && drawn_ && shown == drawnBar_ && iconVersion_ == drawnIcon_) return;
    png = EncodePng(drawTile());
    drawn_ = true;
    drawnBar_ = shown;
    drawnIcon_ = iconVersion_;
  }
  // Outside the lock: the sink may take its time (it talks to the browser).
  if (sink_) sink_(png);
}

bool OSBarProgressControl::visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

uint64_t OSBarProgressControl::value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

uint64_t OSBarProgressControl::greenWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ProgressFillWidth(value_, maximum_, kTileWidth);
}

RgbaImage OSBarProgressControl::tile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drawTile();
}

// The pointer must really be a ShellWindow, because the cast checks nothing.
void UpdateWindowCloseButton(void* window, bool enabled) {
  if (window == nullptr) return;
  static_cast<ShellWindow*>(window)->closeEnabled = enabled;
}

}  // namespace KivoUtils::UIUtils
