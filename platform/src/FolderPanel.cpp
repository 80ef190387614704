#include "platform/FolderPanel.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ProgramStart.h"

extern char** environ;

namespace kivo::platform {

std::vector<std::string> ProgramFolderPanel::Arguments(const std::string& startFolder, const std::string& title) {
  const char* custom = std::getenv("KIVO_FOLDER_PANEL");
  const std::string program = custom != nullptr && custom[0] != '\0' ? custom : kFolderPanelProgram;
  std::string start = startFolder;
  if (start.empty() || start.back() != '/') start += '/';
  return {program, "--file-selection", "--directory", "--filename=" + start, "--title=" + title};
}

bool ProgramFolderPanel::chooseFolder(const std::string& startFolder, const std::string& title, std::string* chosen) {
  const std::vector<std::string> args = Arguments(startFolder, title);
  // Only a program at an absolute path runs: never one looked up through PATH or taken from the
  // working folder.
  if (args[0].empty() || args[0][0] != '/') return false;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  // The panel's answer on standard output; nothing else of ours.
  ProgramLaunch launch;
  launch.path = argv[0];
  launch.argv = argv.data();
  launch.envp = environ;
  launch.streams[STDIN_FILENO] = ProgramLaunch::kNullStream;
  launch.streams[STDOUT_FILENO] = out[1];
  launch.streams[STDERR_FILENO] = ProgramLaunch::kNullStream;
  int error = 0;
  const pid_t pid = StartProgram(launch, error);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return false;
  }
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
  // Its output has ended: it ends too, or is ended.
  int status = 0;
  if (!WaitForProgram(pid, kFolderPanelEndWait, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  const size_t lineEnd = answer.find('\n');
  if (lineEnd != std::string::npos) {
    answer.resize(lineEnd);
  } else if (overflow) {
    return false;  // an answer cut short is no folder
  }
  if (answer.empty() || answer[0] != '/') return false;
  *chosen = answer;
  return true;
}

FolderPanel& SystemFolderPanel() {
  static ProgramFolderPanel panel;
  return panel;
}

}  // namespace kivo::platform
