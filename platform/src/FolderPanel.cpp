#include "platform/FolderPanel.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/AccountStart.h"
#include "platform/ConsoleUser.h"
#include "platform/ProgramStart.h"
#include "platform/UserFolders.h"

extern char** environ;

namespace kivo::platform {

namespace {

// The next character of UTF-8 `text` at `at` (moved past it); false for a byte sequence that is no
// character (a stray or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
bool NextCharacter(const std::string& text, size_t& at, char32_t& character) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 1;
  char32_t value = lead;
  if (lead >= 0x80) {
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte(at + i) & 0x3F);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  }
  at += length;
  character = value;
  return true;
}

// Characters that are not shown as themselves: control characters (C0, DEL, C1) and the
// bidirectional formatting characters, with which a path could be shown as another one.
bool IsHiddenCharacter(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether the panel's answer names a folder as a person who reads it and the installer that uses it
// both take it: "/" or an absolute path of names (none empty, "." or ".."), in UTF-8 without a
// character that is not shown as itself. The answer comes from a program of the console user's,
// which any process of that user may drive: it is checked as any text from outside.
bool IsPlainFolderPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  size_t nameStart = 1;
  for (size_t at = 1; at <= path.size();) {
    if (at == path.size() || path[at] == '/') {
      const std::string_view name(path.data() + nameStart, at - nameStart);
      if (name.empty() || name == "." || name == "..") return false;
      nameStart = ++at;
      continue;
    }
    char32_t character = 0;
    if (!NextCharacter(path, at, character) || IsHiddenCharacter(character)) return false;
  }
  return true;
}

}  // namespace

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

  // A panel on the console user's display is that user's: root working for the user starts it as
  // the user, with the user's environment and home folder, as it starts the browser (a panel run as
  // root would let the user browse, and create folders in, what only root may reach).
  std::optional<AccountStart> user;
  if (const auto console = ConsoleUserServedByRoot())
    user.emplace(StartAsAccount(ProgramAccount{console->uid, console->gid, GroupsOfUser(*console)}, true));
  std::vector<char*> envp;
  if (user) {
    for (std::string& variable : user->environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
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
  if (!IsPlainFolderPath(answer)) return false;
  *chosen = answer;
  return true;
}

FolderPanel& SystemFolderPanel() {
  static ProgramFolderPanel panel;
  return panel;
}

}  // namespace kivo::platform
