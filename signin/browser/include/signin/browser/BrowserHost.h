#pragma once
// The web-view host of the embedded sign-in browser: the window with the workflow's page view and
// the spinner view, as the browser logic drives it. The host calls the browser's event methods
// (NativeBrowser.h) on its UI loop; every command below is issued on that loop too.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "signin/browser/TextEditKeys.h"

namespace kivo::signin_browser {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The serial main queue (the host's UI loop). Work posted from any thread runs there in order.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void Post(std::function<void()> work) = 0;
  // Runs the work once `delay` has passed on the queue's clock.
  virtual void PostAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// The credentials dialog of a server's NTLM or Negotiate challenge.
struct CredentialsDialog {
  std::string title;        // message text
  std::string information;  // host sentence, and the security sentence for https
  std::string userNameLabel;
  std::string passwordLabel;
  std::string checkBoxText;
  std::string okButton;
  std::string cancelButton;
  // The bundle's local page that shows the dialog in a web view ("" when the bundle lacks it).
  std::string page;
};

struct CredentialsAnswer {
  bool ok = false;  // the first button
  std::string userName;
  std::string password;
  bool remember = false;  // the check box
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;

  // The window around the page view, `width` by `height`, without minimise and zoom buttons and
  // with an empty title.
  virtual void CreateView(int width, int height) = 0;
  // The page view loads the address.
  virtual void LoadUrl(const std::string& url) = 0;
  virtual void RunScript(const std::string& script) = 0;
  // The page view's current address ("" when there is none).
  virtual std::string CurrentUrl() = 0;

  // Frames; none while the window (or the parent window, or a screen) does not exist.
  virtual std::optional<Rect> WindowFrame() = 0;
  virtual std::optional<Rect> ParentFrame() = 0;
  virtual std::optional<Rect> ScreenFrame() = 0;
  virtual void SetWindowFrame(const Rect& frame) = 0;

  // As the window's close button: the host asks NativeBrowser::WindowShouldClose and, when it
  // answers true, closes the window and calls NativeBrowser::WindowWillClose.
  virtual void PerformClose() = 0;
  // Removes the views (after the close).
  virtual void Dismiss() = 0;

  // The spinner view: created once with its page, shown over the page view, removed again. While it
  // is shown the host reports the page view's estimated progress.
  virtual void CreateSpinnerView(const std::string& url) = 0;
  virtual void ShowSpinner(const std::string& url) = 0;
  virtual void HideSpinner() = 0;

  // Runs the credentials dialog modally and returns the user's answer (not ok when the dialog cannot
  // be shown or goes away unanswered).
  virtual CredentialsAnswer RunCredentialsDialog(const CredentialsDialog& dialog) = 0;

  // Sends the editing action to the page view's focused element, as its first responder would take
  // it from the menu; true when it was sent.
  virtual bool PerformEditAction(TextEditAction action) = 0;
};

}  // namespace kivo::signin_browser
