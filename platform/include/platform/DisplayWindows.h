#pragma once
// The windows of the X display that the installer's windows are on: which top-level window a
// process shows, and the window a dialog belongs to (its WM_TRANSIENT_FOR, above which the window
// manager keeps the dialog). A small client of the X protocol of our own, so that the installer
// needs no X library to start (a silent run on a machine without one included) and no answer of
// the display is waited for without a bound.
//
// The display is the local one that DISPLAY names (":N", ":N.S", "unix:N", "unix:N.S"), reached
// through its socket: the abstract "/tmp/.X11-unix/XN" first, else the file of that name, each only
// when the server behind it runs as root, as the user whose display it is (below) or as this
// process's user: another user may have taken a name the display left unused. A display over the
// network is not used (no window is found). The cookie (MIT-MAGIC-COOKIE-1) comes
// from the authority file of the user whose display it is: the console user for root working for
// that user (ConsoleUserServedByRoot), else this process's user; XAUTHORITY when it names such a
// file, else .Xauthority in that user's home folder. The file is read only when it is a regular file
// of that user's, opened without following a link, and no larger than kMaxAuthorityFile; root sends
// nothing but what that user may read anyway. Without a matching cookie the connection goes
// without one (a display that lets local clients in).
//
// What the display tells is what its clients wrote (a window's process id is the one its program
// claims, as any client of the display may write it): it picks the window a dialog is tied to, and
// decides nothing else.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivo::platform {

// An X window id; 0 is none.
using DisplayWindow = uint32_t;

// The longest the display may take to answer one request (or to let one be written).
inline constexpr std::chrono::milliseconds kDisplayAnswerWait{3000};
// The largest answer read from the display (the set-up data, a property); a longer one ends the
// connection.
inline constexpr size_t kMaxDisplayAnswer = 1024 * 1024;
// The largest authority file read.
inline constexpr size_t kMaxAuthorityFile = 64 * 1024;
// The most top-level windows read from the window manager's list.
inline constexpr size_t kMaxClientWindows = 4096;

class DisplayConnection {
 public:
  // Connects to the display DISPLAY names; null without DISPLAY, for a display that is not local,
  // or when the display cannot be reached or refuses the connection.
  static std::unique_ptr<DisplayConnection> Open();
  // The same for `display` (a DISPLAY value), with the authority file `authorityFile` when it is a
  // regular file of `owner`'s (empty: no cookie). Exposed for tests.
  static std::unique_ptr<DisplayConnection> Open(const std::string& display, const std::string& authorityFile,
                                                 uid_t owner);
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  // The root window of the display's screen.
  DisplayWindow root() const { return root_; }
  // The top-level windows the window manager manages (_NET_CLIENT_LIST of the root window), at most
  // kMaxClientWindows; false when the display does not answer or no window manager keeps the list.
  bool clientWindows(std::vector<DisplayWindow>* windows);
  // The window the window manager has made active (_NET_ACTIVE_WINDOW); 0 for none.
  bool activeWindow(DisplayWindow* window);
  // The process a window's program claims to run in (_NET_WM_PID); false when it claims none.
  bool processOf(DisplayWindow window, pid_t* pid);
  // The window a window is the dialog of (WM_TRANSIENT_FOR); 0 for none.
  bool transientFor(DisplayWindow window, DisplayWindow* parent);
  // Makes `window` a dialog of `parent` (WM_TRANSIENT_FOR); true once the display has taken it.
  bool setTransientFor(DisplayWindow window, DisplayWindow parent);
  // Asks to be told of changes of the root window's properties (the window manager's list among
  // them), for waitForChange.
  bool watchRootWindow();
  // Waits until the display tells of a change of the root window's properties (watchRootWindow), a
  // byte is readable on `wakeFd` (-1: none) or `deadline` passes. True for a change.
  bool waitForChange(std::chrono::steady_clock::time_point deadline, int wakeFd);

 private:
  struct Reply;
  DisplayConnection() = default;
  bool setUp(const std::string& authName, const std::string& authData, unsigned screen);
  bool send(const std::vector<uint8_t>& request);
  bool readExact(uint8_t* to, size_t count, std::chrono::steady_clock::time_point deadline);
  bool reply(uint16_t sequence, Reply* out);
  bool sync();
  uint32_t atom(const std::string& name);
  // The 32-bit values of a property of type `type`; false when the window has none of that type.
  bool property32(DisplayWindow window, uint32_t property, uint32_t type, std::vector<uint32_t>* values,
                  size_t most);

  int fd_ = -1;
  DisplayWindow root_ = 0;
  uint16_t sequence_ = 0;  // of the last request sent
  bool broken_ = false;    // a write or read failed or an answer made no sense: nothing more is asked
  bool changed_ = false;   // a change of the root window's properties arrived while an answer was read
  std::vector<uint8_t> buffered_;
  uint32_t clientListAtom_ = 0, activeWindowAtom_ = 0, pidAtom_ = 0;
};

// The top-level window that process `pid` shows on the display DISPLAY names: the active window
// when it is one of that process's, else its only window; 0 when it shows none, or several of which
// none is active, or without a display.
DisplayWindow ApplicationWindowOf(pid_t pid);

// Tests put the displays' sockets in a folder of their own (only files there, no abstract names);
// an empty folder restores /tmp/.X11-unix and the abstract names.
void SetDisplaySocketFolderForTesting(const std::string& folder);

}  // namespace kivo::platform
