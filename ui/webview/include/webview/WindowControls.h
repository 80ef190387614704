#pragma once
// The progress bar drawn over the application's icon and the close-button switch of a window.
#include <atomic>
#include <cstdint>
#include <mutex>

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

  // `loop` is where the bar's value changes; without one they happen on the caller's thread.
  explicit OSBarProgressControl(uint64_t maximum, kivo::webview::UILoop* loop = nullptr);
  ~OSBarProgressControl();

  // 0 hides the bar and keeps its value; any other value is shown. Waits for the UI loop.
  void setProgress(uint64_t value, ProgressType type = ProgressType::Percent);

  bool visible() const;
  uint64_t value() const;
  uint64_t maximum() const { return maximum_; }
  uint64_t greenWidth() const;  // the drawn green part on the tile

 private:
  uint64_t maximum_;
  kivo::webview::UILoop* loop_;
  mutable std::mutex mutex_;
  uint64_t value_ = 0;
  bool visible_ = false;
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
