#pragma once
// ViewMediatorUI: the mediator that shows the installer's page. run copies the page's resources into
// the run's temporary folder, reads the locale dictionary, starts the browser and runs the UI loop on
// the calling thread until terminateApplication. Everything the mediator holds belongs to that loop:
// page messages, browser events and workflow messages reach it there, in arrival order. A workflow
// message is handled before handleGatewayMessage returns (directly when already on the loop).
//
// A UI that cannot load (temporary folder, dictionary, browser missing, or no "documentReady" within
// the browser's start time-out) ends the run with exit code 1 and "cancelClicked" to the workflow.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "KivoUtils/NativeLibrary.h"
#include "ui/ViewMediatorBase.h"
#include "webview/Browser.h"
#include "webview/HtmlView.h"
#include "webview/WindowControls.h"

namespace kivo::webview {
class UILoop;
class WebViewHost;
}  // namespace kivo::webview

class ViewMediatorUI : public ViewMediatorBase {
 public:
  static constexpr int32_t kUILoadFailedExitCode = 1;
  // Upper bound on the text a sign-in result is read from: longer addresses are cut first.
  static constexpr size_t kMaxSignInUrlLength = 64 * 1024;
  // The optional tester library in the tester folder (folder kind 21).
  static constexpr const char* kTesterLibraryName = "HTMLViewTester.dylib";

  ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, int32_t mode, AnalyticsManager* analytics,
                 ESDMetaData* metaData);
  ~ViewMediatorUI() override;

  void run() override;
  void handleGatewayMessage(const std::string& name, const std::string& data) override;

  // ---- The page bridge (on the UI loop) ----
  void handleViewMessage(const std::string& name, const std::string& data);
  void sendMessageToView(const std::string& name, const std::string& data);
  void sendInitialize();
  std::string getContentURL();
  // The "initialize" payload as sent.
  Json::Value buildInitializePayload();

  // ---- Window and views ----
  void showWindow();
  void onPageReady();
  void onUILoaded();
  std::string getResourcePath(const std::string& key) const;
  std::string getLocalizedString(const std::string& key) const;
  std::string getWindowTitle() const;
  void showMainView();
  void showTyxView();
  // Ends the UI loop (from any thread); run then returns.
  void terminateApplication();
  // Reads the dictionary of the application locale (en_US when that locale has none). Throws when
  // the file does not parse.
  void loadLocaleDictionary();

  // ---- Sign-in pages (on the UI loop) ----
  void handleLoadComplete(const std::string& url);
  void handleDeviceTokenRedirect(const std::string& url);
  void handleBrowserSignInRedirect(const std::string& url);
  static bool onTyxViewLoadComplete(const std::string& url, void* context);
  static bool onTyxViewLoadError(int kind, const std::string& url, int code, void* context);
  static bool onTyxViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                   int code, void* context);
  static bool onType3ViewLoadComplete(const std::string& url, void* context);
  static bool onType3ViewLoadError(int kind, const std::string& url, int code, void* context);
  static bool onType3ViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                     int code, void* context);
  // The user asked to close the separate sign-in window (the window itself stays).
  void onType3WindowClosed();
  // Opens an http or https address in the separate sign-in window's view; other addresses are refused.
  void openType3View(const std::string& url);
  void requestShowType3Window();
  void requestHideType3Window();
  void setProxyCredentials(const std::string& user, const std::string& password) {
    proxyUserName = user;
    proxyPassword = password;
  }
  // The intercept prefix of finished sign-in pages (deployment setting).
  static std::string interceptPrefix();
  // The token of prefix + "?device_token=" + token [+ "&..."]; empty when the address is shorter.
  static std::string extractDeviceToken(const std::string& url, const std::string& prefix);
  // The redirect target of prefix + "type3?redirect_uri=" + target, decoded; empty when shorter.
  static std::string extractType3Target(const std::string& url, const std::string& prefix);

  // Test access.
  bool isTesterLoaded() const { return testerLibrary.isLoaded(); }
  KivoUtils::UIUtils::HtmlView& tyxView() { return tyxHtmlView; }
  KivoUtils::UIUtils::HtmlView& type3View() { return type3HtmlView; }
  // The browser's process id while the run has one, else -1.
  pid_t browserPid() const;
  bool isUILoaded() const { return uiLoaded; }
  bool isCloseEnabled() const { return mainWindow.closeEnabled.load(); }
  int32_t getVisibleView() const { return visibleView; }
  const std::string& getWindowTitleShown() const { return windowTitle; }
  KivoUtils::UIUtils::HtmlView& mainView() { return mainHtmlView; }
  kivo::webview::UILoop* uiLoop() { return loop.get(); }
  bool isType3WindowShown() const { return type3WindowShown; }
  const std::string& getType3WindowTitle() const { return type3WindowTitle; }
  // How long the page may take to report ready (the browser's start time-out unless set).
  void setStartTimeout(std::chrono::milliseconds limit) { startTimeout = limit; }
  void setQuitConfirmationShown(bool shown) { quitConfirmationShown = shown; }
  void setBrowserSignIn(bool value) { browserSignIn = value; }
  void setErrorReported(bool value) { errorReported = value; }

 private:
  static bool onMainViewMessage(const std::string& name, const std::string& data, void* context);
  static bool onMainViewLoadError(int kind, const std::string& url, int code, void* context);
  static bool onMainViewLoadWarning(int kind, const std::string& pageUrl, const std::string& errorUrl,
                                    int code, void* context);
  void loadUIResources();
  void parseLocaleStringFile(const std::string& path);
  void createHtmlViews();
  void failUILoad();
  void watchStart(std::chrono::milliseconds limit);
  void enableCloseButton();
  void disableCloseButton();
  void openURL(const std::string& url, bool tracking);
  void handleDelegation(const std::string& url, bool start);
  std::string displayName() const;
  // The tester hook (ViewMediatorTester.cpp). A null view tells the tester that the view goes away.
  void loadTesterLibrary();
  void registerWithTester(const char* name, KivoUtils::UIUtils::HtmlView* view);
  void unregisterTesterViews();

  // Declared first: released last.
  KivoUtils::NativeLibrary testerLibrary;
  using RegisterHtmlViewFn = void (*)(const char* name, KivoUtils::UIUtils::HtmlView* view);
  RegisterHtmlViewFn registerHtmlView = nullptr;
  std::set<std::string> testerViews;
  std::string progressText = "0";
  int32_t visibleView = 0;
  KivoUtils::UIUtils::ShellWindow mainWindow;
  std::unique_ptr<kivo::webview::UILoop> loop;
  std::unique_ptr<kivo::webview::WebViewHost> host;
  KivoUtils::UIUtils::HtmlView mainHtmlView;
  KivoUtils::UIUtils::HtmlView tyxHtmlView;
  KivoUtils::UIUtils::HtmlView type3HtmlView;
  std::string type3WindowTitle;
  std::string proxyUserName;
  std::string proxyPassword;
  bool type3ViewInError = false;
  bool type3ClosedByUser = false;
  bool type3WindowShown = false;
  std::chrono::milliseconds startTimeout{0};
  std::string windowTitle;
  bool tyxViewInError = false;
  bool tyxViewPending = false;
  std::atomic<bool> uiLoaded{false};
  bool closeButtonLocked = false;
  bool errorReported = false;
  bool quitConfirmationShown = false;
  bool browserSignIn = false;
  bool failed = false;
  Json::Value localizationStringMap;

  std::atomic<bool> loopRunning{false};
  std::mutex startMutex;
  std::condition_variable startCv;
  bool startSettled = false;
  std::thread startWatch;
};
