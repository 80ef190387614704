#include "webview/WindowControls.h"

#include "webview/UILoop.h"

namespace KivoUtils::UIUtils {

uint64_t ProgressFillWidth(uint64_t value, uint64_t maximum, uint64_t width) {
  if (maximum == 0) return 0;
  if (value >= maximum) return width;
  // value < maximum, so the product's quotient is below width; 128-bit keeps it exact.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(value) * width) / maximum);
}

OSBarProgressControl::OSBarProgressControl(uint64_t maximum, kivo::webview::UILoop* loop)
    : maximum_(maximum), loop_(loop) {}

OSBarProgressControl::~OSBarProgressControl() = default;

void OSBarProgressControl::setProgress(uint64_t value, ProgressType) {
  auto apply = [this, value] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value == 0) {
      visible_ = false;
    } else {
      value_ = value;
      visible_ = true;
    }
  };
  if (loop_ != nullptr) loop_->postAndWait(apply);
  else apply();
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

void UpdateWindowCloseButton(void* window, bool enabled) {
  if (window == nullptr) return;
  static_cast<ShellWindow*>(window)->closeEnabled = enabled;
}

}  // namespace KivoUtils::UIUtils
