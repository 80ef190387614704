#pragma once
// The progress bar drawn over the application's icon and the close-button switch of a window.
//
// The bar's tile is the window's icon: the application's icon scaled to kTileWidth points square,
// with the bar along its bottom edge, kBarHeight points high. The drawn tile goes to an icon sink as
// a PNG (the mediator hands it to its page window, whose icon the desktop's task bar and window
// switcher show).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "webview/IconImage.h"

namespace kivo::webview {
class UILoop;
}

namespace KivoUtils::UIUtils {

enum class ProgressType { Percent = 0 };

// Width in points of the bar's green part: value / maximum * width, rounded down; the rest is
// black. A maximum of 0 fills nothing; a value above the maximum fills everything.
uint64_t ProgressFillWidth(uint64_t value, uint64_t maximum, uint64_t width);

class OSBarProgressControl {
 public:
  // Width of the tile the bar is drawn on, and the bar's height.
  static constexpr uint64_t kTileWidth = 128;
  static constexpr uint64_t kBarHeight = 10;
  // The bar's colours (RGBA): the filled part and the rest.
  static constexpr uint32_t kFilledColour = 0x00FF00FF;
  static constexpr uint32_t kRestColour = 0x000000FF;

  // Where a drawn tile goes: a PNG of kTileWidth x kTileWidth pixels.
  using IconSink = std::function<void(const std::string& png)>;

  // `loop` is where the bar's value changes and the tile is drawn; without one they happen on the
  // caller's thread. The tile (the application's icon, bar hidden) is drawn at once.
  explicit OSBarProgressControl(uint64_t maximum, kivo::webview::UILoop* loop = nullptr, IconSink sink = nullptr);
  // Restores the icon: the application's icon without the bar goes to the sink.
  ~OSBarProgressControl();
  OSBarProgressControl(const OSBarProgressControl&) = delete;
  OSBarProgressControl& operator=(const OSBarProgressControl&) = delete;

  // 0 hides the bar and keeps its value; any other value is shown. Waits for the UI loop. The tile
  // goes to the sink when it looks different from the last one sent (a value that moves the bar by
  // less than a point sends nothing).
  void setProgress(uint64_t value, ProgressType type = ProgressType::Percent);
  // The application's icon under the bar (any size; scaled to the tile). An empty image leaves the
  // tile transparent. Redraws.
  void setApplicationIcon(const RgbaImage& icon);
  // The same from a PNG file; false (the icon unchanged) when it cannot be read.
  bool setApplicationIconFile(const std::string& path);
  // Sends the current tile again (a new page took over the window).
  void redraw();

  bool visible() const;
  uint64_t value() const;
  uint64_t maximum() const { return maximum_; }
  uint64_t greenWidth() const;  // the drawn green part on the tile
  // The tile as it is drawn now.
  RgbaImage tile() const;

 private:
  // Draws and, when `always` or the tile changed, sends it. Runs on the loop.
  void draw(bool always);
  RgbaImage drawTile() const;  // under mutex_
  void onLoop(const std::function<void()>& work);

  uint64_t maximum_;
  kivo::webview::UILoop* loop_;
  IconSink sink_;
  mutable std::mutex mutex_;
  uint64_t value_ = 0;
  bool visible_ = false;
  RgbaImage icon_;  // scaled to the tile
  uint64_t iconVersion_ = 0;
  // What the last tile sent showed: the icon's version and the bar's green width (UINT64_MAX: no bar).
  bool drawn_ = false;
  uint64_t drawnIcon_ = 0;
  uint64_t drawnBar_ = 0;
};

// A window of the shell: what the close button may do. The shell checks closeEnabled before it
// accepts a close.
struct ShellWindow {
  std::atomic<bool> closeEnabled{true};
  std::atomic<bool> minimiseEnabled{true};
  std::atomic<bool> zoomEnabled{true};
};

// Enables or disables only the close button of the window given (a ShellWindow*).
void UpdateWindowCloseButton(void* window, bool enabled);

}  // namespace KivoUtils::UIUtils
