#include "platform/FolderPanel.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/AccountStart.h"
#include "platform/ConsoleUser.h"
#include "platform/LogRedaction.h"
#include "platform/ProgramStart.h"
#include "platform/UserFolders.h"

extern char** environ;

namespace kivo::platform {

namespace {

// Whether the panel's answer names a folder as a person who reads it and the installer that uses it
// both take it: "/" or an absolute path of names (none empty, "." or ".."), in UTF-8 without a
// character that is not shown as itself (what the log's escaper leaves as it is: no control
// character, no bidirectional control, no byte that is not UTF-8). The answer comes from a program
// of the console user's, which any process of that user may drive: it is checked as any text from
// outside.
bool IsPlainFolderPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (EscapeControlCharacters(path, true) != path) return false;
  if (path == "/") return true;
  size_t nameStart = 1;
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string_view name(path.data() + nameStart, at - nameStart);
      if (name.empty() || name == "." || name == "..") return false;
      nameStart = at + 1;
    }
  }
  return true;
}

// Ties the panel's window to `parent` once it shows: the window in the window manager's list whose
// program claims to be the panel (`panel`). Waits for it up to kFolderPanelWindowWait, or until
// `wakeFd` is closed (the panel has answered).
void TieToParent(pid_t panel, DisplayWindow parent, int wakeFd) {
  const std::unique_ptr<DisplayConnection> display = DisplayConnection::Open();
  if (!display || !display->watchRootWindow()) return;
  const auto deadline = std::chrono::steady_clock::now() + kFolderPanelWindowWait;
  std::set<DisplayWindow> others;  // windows of other programs, looked at already
  do {
    std::vector<DisplayWindow> windows;
    if (!display->clientWindows(&windows)) continue;  // no window manager's list (yet)
    for (DisplayWindow window : windows) {
      pid_t of = 0;
      if (others.count(window) != 0) continue;
      if (!display->processOf(window, &of) || of != panel) {
        others.insert(window);
        continue;
      }
      DisplayWindow current = 0;
      if (display->transientFor(window, &current) && current != parent) display->setTransientFor(window, parent);
      return;
    }
  } while (display->waitForChange(deadline, wakeFd));
}

}  // namespace

std::vector<std::string> ProgramFolderPanel::Arguments(const std::string& startFolder, const std::string& title) {
  const char* custom = std::getenv("KIVO_FOLDER_PANEL");
  const std::string program = custom != nullptr && custom[0] != '\0' ? custom : kFolderPanelProgram;
  std::string start = startFolder;
  if (start.empty() || start.back() != '/') start += '/';
  return {program, "--file-selection", "--directory", "--filename=" + start, "--title=" + title};
}

FolderChoice ProgramFolderPanel::chooseFolder(const std::string& startFolder, const std::string& title,
                                              DisplayWindow parent, std::string* chosen) {
  const std::vector<std::string> args = Arguments(startFolder, title);
  // Only a program at an absolute path runs: never one looked up through PATH or taken from the
  // working folder.
  if (args[0].empty() || args[0][0] != '/') return FolderChoice::Cancelled;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A panel on the console user's display is that user's: root working for the user starts it as
  // the user, with the user's environment and home folder, as it starts the browser (a panel run as
  // root would let the user browse, and create folders in, what only root may reach). Root working
  // for a user it cannot name shows none.
  if (RootForAnUnknownUser()) return FolderChoice::Cancelled;
  std::optional<AccountStart> user;
  if (const auto console = ConsoleUserServedByRoot())
    user.emplace(StartAsAccount(ProgramAccount{console->uid, console->gid, GroupsOfUser(*console)}, true));
  std::vector<char*> envp;
  if (user) {
    for (std::string& variable : user->environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return FolderChoice::Cancelled;
  // The panel's answer on standard output; nothing else of ours.
  ProgramLaunch launch;
  launch.path = argv[0];
  launch.argv = argv.data();
  launch.envp = user ? envp.data() : environ;
  if (user) {
    launch.account = &user->account;
    launch.folder = user->home;
  }
  launch.streams[STDIN_FILENO] = ProgramLaunch::kNullStream;
  launch.streams[STDOUT_FILENO] = out[1];
  launch.streams[STDERR_FILENO] = ProgramLaunch::kNullStream;
  int error = 0;
  const pid_t pid = StartProgram(launch, error);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return FolderChoice::Cancelled;
  }
  // The panel is the dialog of the window it is asked from, once its window shows.
  int wake[2] = {-1, -1};
  std::thread tie;
  if (parent != 0 && ::pipe2(wake, O_CLOEXEC) == 0) tie = std::thread(TieToParent, pid, parent, wake[0]);
  std::string answer;
  bool overflow = false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read to the end so the panel never blocks on a full pipe; keep only the first part.
    if (answer.size() < kMaxFolderPanelAnswer) {
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.size() > kMaxFolderPanelAnswer) {
        answer.resize(kMaxFolderPanelAnswer);
        overflow = true;
      }
    } else {
      overflow = true;
    }
  }
  ::close(out[0]);
  if (tie.joinable()) {
    ::close(wake[1]);  // the panel has answered: its window is no longer waited for
    tie.join();
    ::close(wake[0]);
  }
  // Its output has ended: it ends too, or is ended.
  int status = 0;
  if (!WaitForProgram(pid, kFolderPanelEndWait, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return FolderChoice::Cancelled;
  // The panel says a folder was chosen: its answer is one line that names it, or nothing is taken.
  if (overflow) return FolderChoice::Refused;
  const size_t lineEnd = answer.find('\n');
  if (lineEnd != std::string::npos) {
    if (lineEnd + 1 != answer.size()) return FolderChoice::Refused;  // a second line
    answer.resize(lineEnd);
  }
  if (!IsPlainFolderPath(answer)) return FolderChoice::Refused;
  *chosen = answer;
  return FolderChoice::Chosen;
}

FolderPanel& SystemFolderPanel() {
  static ProgramFolderPanel panel;
  return panel;
}

}  // namespace kivo::platform
