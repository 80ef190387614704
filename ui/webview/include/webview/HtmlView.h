#pragma once
// The web view facade the mediators own: one page target of the host's browser, its bridge to the
// page and its load reports. Callbacks and page log lines arrive on the host's UI loop.
#include <cstdint>
#include <memory>
#include <string>

#include "KivoUtils/LogEntry.h"

namespace KivoUtils {
class WaitClock;
}

namespace kivo::webview {
class WebViewDelegate;
// Where the page's log lines go: (level, sub-domain, component, text, tag, format, ...), the
// installer's log sink. Unset, they go through the utility library's logger.
void SetWebViewLogFunction(KivoUtils::LogMessageFn fn);
// Load kinds and codes of the load callbacks.
inline constexpr int kLoadKindCannotConnect = 1;
inline constexpr int kLoadKindOther = 2;
inline constexpr int kErrorCannotConnect = -1004;
inline constexpr int kErrorCancelled = -999;
// Maps a network error text of the browser ("net::ERR_...") to (kind, code).
void MapNetworkError(const std::string& errorText, bool canceled, int* kind, int* code);
}  // namespace kivo::webview

struct HtmlViewInitData {
  using MessageCallback = bool (*)(const std::string& name, const std::string& data, void* context);
  using LoadCompleteCallback = bool (*)(const std::string& url, void* context);
  using LoadErrorCallback = bool (*)(int kind, const std::string& url, int code, void* context);
  using LoadWarningCallback = bool (*)(int kind, const std::string& pageUrl,
                                       const std::string& resourceUrl, int code, void* context);

  void* parentViewPtr = nullptr;  // the kivo::webview::WebViewHost the view lives in
  std::string initUrl;
  bool showOnInit = true;
  bool enablePrivateBrowsing = true;
  bool enableUIDelegate = true;
  void* callbackContext = nullptr;
  MessageCallback messageCallbackFnPtr = nullptr;
  LoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
  LoadErrorCallback loadErrorCallbackFnPtr = nullptr;
  LoadWarningCallback loadWarningCallbackFnPtr = nullptr;
  std::string jsObjectName = "JSObject";
  std::string messageFromHtmlFnName = "messageFromHtml";
  std::string messageFromNativeFnName = "messageFromNative";
  std::string proxyUserName;
  std::string proxyPassword;
  std::string originForFileSystem;
  std::string headerForServerAuthDialog = "Connecting to {0}";
  std::string titleForServerAuthDialog = "Zubro Installer";
  // The window's own close: with guardClose the page's window asks before it closes (its
  // beforeunload), the close is refused and closeRequestCallbackFnPtr runs on the UI loop; the
  // page's own loads (links, forms, scripts, setUrl) go on. windowGoneCallbackFnPtr runs when the
  // view's window went away all the same (a page the user never touched cannot ask).
  using WindowCallback = void (*)(void* context);
  bool guardClose = false;
  WindowCallback closeRequestCallbackFnPtr = nullptr;
  WindowCallback windowGoneCallbackFnPtr = nullptr;
  // The page handed a message sent with a receipt (sendMessageToView) to its native-message
  // function: runs on the UI loop with that receipt.
  using MessageHandledCallback = void (*)(uint64_t receipt, void* context);
  MessageHandledCallback messageHandledCallbackFnPtr = nullptr;
  // The window's own title, kept whatever the page sets; empty: the page's title.
  std::string windowTitle;
  // The clock of the bound on the page's new windows (not owned); null: the steady clock.
  KivoUtils::WaitClock* clock = nullptr;
};

namespace KivoUtils::UIUtils {

class HtmlView {
 public:
  HtmlView();
  ~HtmlView();
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;

  bool createHtmlView(const HtmlViewInitData& data);
  // Loads a URL; an absolute file path or file: URL is served by the host's page server. Only http,
  // https and file addresses, absolute paths and about:blank load: others are refused (false).
  bool setUrl(const std::string& url);
  bool sendMessageToView(const std::string& name, const std::string& data);
  // The same; `receipt` gets the message's number (never 0), which messageHandledCallbackFnPtr
  // reports once the page has handled the message.
  bool sendMessageToView(const std::string& name, const std::string& data, uint64_t* receipt);
  bool showView();
  bool hideView();
  // Shows the view's window before the others, with the keyboard.
  bool bringToFront();
  // Whether the view's page takes native messages now: its browser runs and its document has the
  // stream of sendMessageToView open.
  bool isPageListening();
  void setAuthProxy(const std::string& user, const std::string& password);
  bool deleteHtmlView();

  // Runs a script in the page (index 0) or its first child frame; the result as text.
  bool executeScript(const std::string& script, int index, std::string* retVal);
  bool ResizeView(int x, int y, int width, int height);
  // Closes the view's window as its close button does: the page is asked first (see guardClose).
  // asUser first gives the page the user's gesture that a close question needs (tests).
  bool closeWindow(bool asUser);
  // Writes a PNG of the page to a new file (tests and the probe).
  bool captureScreenshot(const std::string& pngPath);
  // The view's window icon: the PNG becomes the page's icon (a data address in a <link rel="icon">
  // of the host's own), which the browser shows as the icon of its application window; every later
  // document of the view gets it too. Not waited for.
  bool setWindowIcon(const std::string& png);

 private:
  std::unique_ptr<kivo::webview::WebViewDelegate> delegate_;
};

}  // namespace KivoUtils::UIUtils
