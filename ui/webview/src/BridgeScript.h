#pragma once
#include <string>

namespace kivo::webview {

struct BridgeNames {
  std::string origin;          // the page server's origin
  std::string viewId;
  std::string jsObjectName;
  std::string messageFromHtml;
  std::string messageFromNative;
  bool debugMode = false;      // keeps the default context menu
  bool controlMenusAndDrags = true;  // no context menu (unless debugging), only the page's own drags, no drops
};

// In the document it runs in: the browser's own keys (and Ctrl with the wheel) kept from the
// browser, and the context menu and drags as the names say.
std::string BrowserKeysScript(const BridgeNames& names);

// The script added to every new document of a view: in every document and frame, BrowserKeysScript;
// in the page of the view's own origin, the page's object with the message and log functions, and
// the stream of native messages, opened again when the browser gives it up.
std::string BridgeScript(const BridgeNames& names);

}  // namespace kivo::webview
