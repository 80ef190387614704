#include "platform/FolderPanel.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace kivo::platform {

std::vector<std::string> ProgramFolderPanel::Arguments(const std::string& startFolder, const std::string& title) {
  const char* custom = std::getenv("KIVO_FOLDER_PANEL");
  const std::string program = custom != nullptr && custom[0] != '\0' ? custom : "zenity";
  std::string start = startFolder;
  if (start.empty() || start.back() != '/') start += '/';
  return {program, "--file-selection", "--directory", "--filename=" + start, "--title=" + title};
}

bool ProgramFolderPanel::chooseFolder(const std::string& startFolder, const std::string& title, std::string* chosen) {
  const std::vector<std::string> args = Arguments(startFolder, title);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours
  pid_t pid = -1;
  // A bare program name is looked up on PATH; a path is run as it is.
  const int rc = args[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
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
