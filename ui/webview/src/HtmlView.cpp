/*
 * Forwards view operations to a delegate that exists only from a successful creation until
 * deleteHtmlView. Without a delegate the forwarding calls do nothing, and those with a result
 * return false, so callers need not track whether the view exists.
 */
#include "webview/HtmlView.h"

#include "WebViewDelegate.h"

namespace KivoUtils::UIUtils {

HtmlView::HtmlView() = default;
HtmlView::~HtmlView() { deleteHtmlView(); }

// Fails while a delegate exists and leaves the current view as it is.
bool HtmlView::createHtmlView(const HtmlViewInitData& data) {
  if (delegate_) return false;
  auto d = std::make_unique<kivo::webview::WebViewDelegate>();
  if (!d->createWebView(data)) return false;
  // Stored only once the web view exists, so a failed creation can be tried again. If the first
  // setUrl then fails, the result is false but the delegate stays, and another creation is refused
  // until deleteHtmlView runs.
  delegate_ = std::move(d);
  if (!data.initUrl.empty()) return delegate_->setUrl(data.initUrl);
  return true;
}

bool HtmlView::setUrl(const std::string& url) { return delegate_ && delegate_->setUrl(url); }

bool HtmlView::sendMessageToView(const std::string& name, const std::string& data) {
  return delegate_ && delegate_->sendMessageToView(name, data, nullptr);
}

bool HtmlView::sendMessageToView(const std::string& name, const std::string& data, uint64_t* receipt) {
  return delegate_ && delegate_->sendMessageToView(name, data, receipt);
}

bool HtmlView::showView() { return delegate_ && delegate_->showView(); }
bool HtmlView::hideView() { return delegate_ && delegate_->hideView(); }
bool HtmlView::bringToFront() { return delegate_ && delegate_->bringToFront(); }
bool HtmlView::isPageListening() { return delegate_ && delegate_->isPageListening(); }

void HtmlView::setAuthProxy(const std::string& user, const std::string& password) {
  if (delegate_) delegate_->setAuthProxy(user, password);
}

// Returns true even without a view; the destructor's call after an explicit delete finds no
// delegate and does nothing.
bool HtmlView::deleteHtmlView() {
  if (delegate_) delegate_->deleteWebView();
  delegate_.reset();
  return true;
}

bool HtmlView::executeScript(const std::string& script, int index, std::string* retVal) {
  return delegate_ && delegate_->executeScript(script, index, retVal);
}

bool HtmlView::ResizeView(int x, int y, int width, int height) {
  return delegate_ && delegate_->resizeView(x, y, width, height);
}

bool HtmlView::captureScreenshot(const std::string& pngPath) {
  return delegate_ && delegate_->captureScreenshot(pngPath);
}

bool HtmlView::setWindowIcon(const std::string& png) { return delegate_ && delegate_->setWindowIcon(png); }

}  // namespace KivoUtils::UIUtils

namespace KivoUtils::UIUtils {

bool HtmlView::closeWindow(bool asUser) { return delegate_ && delegate_->closeWindow(asUser); }

}  // namespace KivoUtils::UIUtils
