#pragma once
// The system's folder panel: asks the user for one folder. The panel is a program run by argument
// vector, never through a shell and never looked up through PATH: "/usr/bin/zenity --file-selection
// --directory --filename=START/ --title=TITLE", or the program at the absolute path that
// KIVO_FOLDER_PANEL names, which gets the same arguments and keeps the same contract: the chosen
// folder on standard output, exit status 0; exit status 1 on cancel. A program named otherwise does
// not run (a cancel).
//
// Any exit status but 0 is a cancel. With exit status 0 the answer is the output, one line (its line
// break at the end may be left out); it is taken only when it is a plain absolute path: "/" or names
// separated by "/" (none of them empty, "." or ".."), in UTF-8 without control characters or
// bidirectional formatting characters. Anything else (a relative path, such a character, a second
// line, an answer longer than kMaxFolderPanelAnswer) is refused: no folder is taken, and the caller
// tells the user so.
//
// Given the window it is asked from (an X window id), the panel is tied to that window as its
// dialog (WM_TRANSIENT_FOR, set on the panel's window once it shows: DisplayWindows.h), so that the
// window manager keeps it above that window; the panel program's own option for it is not used,
// since its folder dialog ignores it. Without a window or a display the panel opens on its own.
//
// A process of root's working for the console user (ConsoleUserServedByRoot) runs the panel as that
// user (ProgramStart.h, with `account`), with the user's environment and home folder
// (StartAsAccount): the panel on the user's display is the user's, and its answer is text from
// outside. Root working for a user it cannot name (RootForAnUnknownUser) shows no panel (a cancel).
#include <chrono>
#include <string>
#include <vector>

#include "platform/DisplayWindows.h"

namespace kivo::platform {

// Largest answer taken from the panel program; a longer one is read to its end and refused.
inline constexpr size_t kMaxFolderPanelAnswer = 64 * 1024;

// The panel program, at its fixed path.
inline constexpr const char* kFolderPanelProgram = "/usr/bin/zenity";

// How long the panel may take to end once its output has ended; it is then ended.
inline constexpr std::chrono::seconds kFolderPanelEndWait{10};

// How long the panel's window may take to show before it is tied to the window it is asked from;
// a window that shows later is left as it is.
inline constexpr std::chrono::seconds kFolderPanelWindowWait{60};

// What came of asking for a folder.
enum class FolderChoice {
  Chosen,     // the user chose a folder: `chosen` holds it
  Cancelled,  // the user cancelled, or the panel could not run or did not end well
  Refused,    // the panel answered with something that is no plain folder path: nothing is taken
};

class FolderPanel {
 public:
  virtual ~FolderPanel() = default;
  // Asks the user for a folder, starting in `startFolder`, as a dialog of the window `parent` (0:
  // none). `chosen` is written only for FolderChoice::Chosen.
  virtual FolderChoice chooseFolder(const std::string& startFolder, const std::string& title, DisplayWindow parent,
                                    std::string* chosen) = 0;
};

// The panel program (/usr/bin/zenity or KIVO_FOLDER_PANEL).
class ProgramFolderPanel : public FolderPanel {
 public:
  FolderChoice chooseFolder(const std::string& startFolder, const std::string& title, DisplayWindow parent,
                            std::string* chosen) override;
  // The argument vector the panel runs with (exposed for tests).
  static std::vector<std::string> Arguments(const std::string& startFolder, const std::string& title);
};

// The process's panel (a ProgramFolderPanel).
FolderPanel& SystemFolderPanel();

}  // namespace kivo::platform
