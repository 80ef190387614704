/*
 * Gives tests small functions that write and read files, start a child process and flatten a
 * folder into a sorted map. Snapshot starts SnapshotInto with an empty relative path, and the
 * recursion fills one shared map whose keys begin with "/", so two trees compare with a single ==.
 * HaveProgram goes through Run and asks a shell, so both depend on the PATH of the test process.
 */
#pragma once
// Test helpers: small files, a snapshot of a folder tree, and running a program by argument vector.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::test {

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs a program (looked up in PATH) and returns its exit status, or -1.
inline int Run(const std::vector<std::string>& args, const std::string& workDir = "",
               const std::string& stdoutFile = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // File actions run in the order they are added: a relative stdoutFile is opened before the child
  // changes folder, so it resolves against the parent's folder.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline bool HaveProgram(const std::string& name) {
  return Run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}) == 0;
}

// One node of a folder tree: "d 755", "f 644 <content>", "l <target>".
using TreeSnapshot = std::map<std::string, std::string>;

inline void SnapshotInto(const std::string& root, const std::string& rel, TreeSnapshot& out) {
  DIR* dir = ::opendir((root + rel).c_str());
  // A folder that does not exist adds nothing, so its snapshot equals that of an empty folder.
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + "/" + name;
    const std::string full = root + r;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    char mode[8];
    // The mask drops the file type, so 0100640 becomes "640"; four octal digits at most fit the
    // buffer.
    snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      out[r] = std::string("d ") + mode;
      SnapshotInto(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      // readlink adds no terminating zero, so the length comes from its result.
      out[r] = "l " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      out[r] = std::string("f ") + mode + " " + ReadFile(full);
    }
  }
  ::closedir(dir);
}

inline TreeSnapshot Snapshot(const std::string& root) {
  TreeSnapshot out;
  SnapshotInto(root, "", out);
  return out;
}

}  // namespace kivo::test
