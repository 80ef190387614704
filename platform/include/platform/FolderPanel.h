#pragma once
// The system's folder panel: asks the user for one folder. The panel is a program run by argument
// vector, never through a shell and never looked up through PATH: "/usr/bin/zenity --file-selection
// --directory --filename=START/ --title=TITLE", or the program at the absolute path that
// KIVO_FOLDER_PANEL names, which gets the same arguments and keeps the same contract: the chosen
// folder on standard output, exit status 0; exit status 1 on cancel. A program named otherwise does
// not run (a cancel).
//
// The answer is the output up to its first line break. Anything but a plain absolute path with exit
// status 0 counts as a cancel: "/" or names separated by "/" (none of them empty, "." or ".."), in
// UTF-8 without control characters or bidirectional formatting characters.
//
// A process of root's working for the console user (ConsoleUserServedByRoot) runs the panel as that
// user (ProgramStart.h, with `account`), with the user's environment and home folder
// (StartAsAccount): the panel on the user's display is the user's, and its answer is text from
// outside. Root working for a user it cannot name (RootForAnUnknownUser) shows no panel (a cancel).
#include <chrono>
#include <string>
#include <vector>

namespace kivo::platform {

// Largest answer read from the panel program; the rest is ignored.
inline constexpr size_t kMaxFolderPanelAnswer = 64 * 1024;

// The panel program, at its fixed path.
inline constexpr const char* kFolderPanelProgram = "/usr/bin/zenity";

// How long the panel may take to end once its output has ended; it is then ended.
inline constexpr std::chrono::seconds kFolderPanelEndWait{10};

class FolderPanel {
 public:
  virtual ~FolderPanel() = default;
  // True with the folder the user chose; false when the panel was cancelled or could not run.
  virtual bool chooseFolder(const std::string& startFolder, const std::string& title, std::string* chosen) = 0;
};

// The panel program (/usr/bin/zenity or KIVO_FOLDER_PANEL).
class ProgramFolderPanel : public FolderPanel {
 public:
  bool chooseFolder(const std::string& startFolder, const std::string& title, std::string* chosen) override;
  // The argument vector the panel runs with (exposed for tests).
  static std::vector<std::string> Arguments(const std::string& startFolder, const std::string& title);
};

// The process's panel (a ProgramFolderPanel).
FolderPanel& SystemFolderPanel();

}  // namespace kivo::platform
