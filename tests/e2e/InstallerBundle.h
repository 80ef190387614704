#pragma once
// Helpers of the end-to-end tests: assembling a signed installer bundle in a sandbox, running the
// installer as a real process with the sandbox as its system root and home, and reading its log.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"

extern char** environ;

namespace e2e {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

// A copy of `from` with the given mode, made by the kernel: the install engine library is tens of
// megabytes, the page tester library and the installer several.
inline void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) throw std::runtime_error("copying " + from + " to " + to + " failed: " + error.message());
  ::chmod(to.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of /proc/<pid>/: what could be read of it, empty when the process is gone. Read with
// read(2) because a stream throws when a read fails, and reads of another process's files fail
// while it execs or exits.
inline std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The ids of the processes /proc lists now.
inline std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      ids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return ids;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline void MakeDirs(const std::string& path, mode_t mode = 0755) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), mode);
  }
}

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string output;
};

// The argument and environment vectors of a child process: this process's environment without the
// display variables and the names `env` sets, then `env`. Made in place and never copied, since the
// pointers point into the texts.
struct ChildCommand {
  ChildCommand(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) || name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
      envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    argText.push_back(program);
    argText.insert(argText.end(), args.begin(), args.end());
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  std::vector<std::string> envText, argText;
  std::vector<char*> envp, argv;
};

// Runs a program (no shell) with the given environment additions and standard input from /dev/null;
// collects its standard output until every writer (the program and anything it started) has closed
// it. `limit` only guards against a hung test.
inline ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildCommand command(program, args, env);
  std::vector<char*>& argv = command.argv;
  std::vector<char*>& envp = command.envp;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);  // hung: the test fails instead of waiting on
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// The installer's log in a sandbox home.
inline std::string InstallerLogText(const std::string& home) {
  return ReadFile(home + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log");
}

// "<SAP code> <version>" per line of the products database under a sandbox root.
inline std::string InstalledProducts(const std::string& root) {
  return Run("/usr/bin/sqlite3",
             {root + "/Library/Application Support/Zubro/caps/fwpim.db",
              "SELECT SAPCode || ' ' || ProductVersion FROM product_installation_info"},
             {})
      .output;
}

// The test build's signing key and tool (the tool trusts the key's public half).
inline int Sign(const std::string& path) {
  return Run(KIVO_CODESIGN_TOOL_PATH,
             {"--sign", std::string("--key=") + KIVO_CODESIGN_SIGNING_KEY,
              "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", path},
             {})
      .status;
}

// "<folder>/<name>" with Contents/MacOS/Install (the built installer) and Contents/Info.plist,
// signed. Returns the bundle's path.
inline std::string AssembleBundle(const std::string& folder, const std::string& name, bool sign = true) {
  const std::string bundle = folder + "/" + name;
  MakeDirs(bundle + "/Contents/MacOS");
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>Install</string></dict></plist>\n");
  CopyFile(KIVO_INSTALL_EXECUTABLE, bundle + "/Contents/MacOS/Install", 0755);
  if (sign && Sign(bundle) != 0) throw std::runtime_error("signing failed: " + bundle);
  return bundle;
}

// A bundle assembled from one of the project's bundle fixtures ("product", "suite"), or the fixture
// folder an absolute path names (the sample product's), by the
// project's assembly script, in the empty folder `out`: "<out>/Install.app" beside its member files,
// their signature list and the desktop manager's installer library (a placeholder file unless
// `pimLibrary` names one). Returns the bundle's path.
inline std::string AssembleFixtureBundle(const std::string& out, const std::string& fixture,
                                         const std::string& pimLibrary = "") {
  const std::string library = out + ".ZubroPIM.dylib";
  WriteFile(library, pimLibrary.empty() ? "desktop manager installer library" : ReadFile(pimLibrary), 0755);
  const ProcessResult made =
      Run("/bin/bash",
          {std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh", "--build-dir", KIVO_BINARY_DIR,
           "--executable", KIVO_INSTALL_EXECUTABLE, "--fixture",
           fixture.starts_with("/") ? fixture : std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/" + fixture,
           "--out", out,
           "--pim-library", library},
          {});
  if (made.status != 0) throw std::runtime_error("bundle assembly failed: " + made.output);
  return out + "/Install.app";
}

#ifdef KIVO_FWIM_LIBRARY
// The stand-in install engine where a product installation looks for it: the FWBox folder of the
// shared desktop component folder under `root`. Written beside it and renamed into its place: a run
// that still has the engine loaded keeps the file it loaded, which is never rewritten under it.
inline void PlaceInstallEngine(const std::string& root) {
  const std::string box = root + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox";
  MakeDirs(box);
  const std::string placed = box + "/FWIM.dylib";
  const std::string fresh = box + "/.FWIM.dylib.placing";
  CopyFile(KIVO_FWIM_LIBRARY, fresh, 0755);
  if (std::rename(fresh.c_str(), placed.c_str()) != 0) throw std::runtime_error("placing the engine failed: " + placed);
}
#endif

// The deployment keys of every sign-in service (the sign-in library's hosts and the installer's own
// base URLs), each pointed at `authority` ("127.0.0.1:<port>"), as (key, value) pairs.
inline std::vector<std::pair<std::string, std::string>> SignInKeysAt(const std::string& authority) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const char* env : {"development", "stage", "production"}) {
    keys.emplace_back(std::string("vekWorkflowHost.") + env, authority);
    keys.emplace_back(std::string("vekLogUploadHost.") + env, authority);
  }
  for (const char* env : {"stage", "production"}) {
    keys.emplace_back(std::string("vekIdentityHost.") + env, authority);
    keys.emplace_back(std::string("vekIntakeHost.") + env, authority);
    keys.emplace_back(std::string("installerIdentityBaseUrl.") + env, "https://" + authority);
    keys.emplace_back(std::string("installerDelegationBaseUrl.") + env, "https://" + authority);
  }
  return keys;
}

// The same keys as members of a JSON object text ("\"key\": \"value\", ..."), without braces.
inline std::string SignInKeysJsonMembers(const std::string& authority) {
  std::string text;
  for (const auto& [key, value] : SignInKeysAt(authority)) {
    text += (text.empty() ? "" : ", ") + ("\"" + key + "\": \"" + value + "\"");
  }
  return text;
}

inline std::string ExitCodeLine(int code) { return "Exit Code: " + std::to_string(code) + "          \n"; }

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The GUID folders under /tmp that hold an entry of this name (a relaunched run's copies of a
// bundle, a run's temporary resources).
inline std::vector<std::string> TemporaryCopiesOf(const std::string& entryName) {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/tmp");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() == 36 && Exists("/tmp/" + name + "/" + entryName)) found.push_back("/tmp/" + name);
  }
  ::closedir(dir);
  return found;
}

// The helper copy whose environment names `record` as the installer library's record (-1: none).
inline pid_t HelperWithRecord(const std::string& record) {
  const std::string wanted = std::string("KIVO_ZUBROPIM_RECORD=") + record + '\0';
  for (const pid_t pid : ProcessIds()) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string environment = ReadProcFile(base + "/environ") + '\0';
    if (environment.find(wanted) != std::string::npos &&
        ReadProcFile(base + "/cmdline").find("--pipename") != std::string::npos)
      return pid;
  }
  return -1;
}

// A killed front cannot remove its temporary resources folder ("/tmp/<GUID>"): the test removes
// the ones copied from this bundle (each test's bundle has a deployment.json of its own).
inline void RemoveTemporaryResourcesOf(const std::string& bundle) {
  const std::string ours = e2e::ReadFile(bundle + "/Contents/Resources/deployment.json");
  if (ours.empty()) return;
  std::error_code ec;
  for (const std::string& folder : e2e::TemporaryCopiesOf("deployment.json"))
    if (e2e::ReadFile(folder + "/deployment.json") == ours) std::filesystem::remove_all(folder, ec);
}

// Processes whose command line holds `part` (arguments joined by blanks).
inline std::vector<pid_t> ProcessesWith(const std::string& part) {
  std::vector<pid_t> found;
  for (const pid_t pid : ProcessIds()) {
    std::string line = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(part) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The elevated helper copies of `bundle`: processes started with "--pipename=" whose executable is
// the bundle's own, or that of the helper tool's private copy of it (a folder "/tmp/kivo-helper-*"
// whose record names the bundle as the original).
inline std::vector<pid_t> HelpersOf(const std::string& bundle) {
  std::vector<pid_t> found;
  for (pid_t pid : ProcessesWith("/Contents/MacOS/Install --pipename=")) {
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error) continue;
    bool ours = exe.rfind(bundle + "/", 0) == 0;
    const std::string staging = "/tmp/kivo-helper-";
    if (!ours && exe.rfind(staging, 0) == 0) {
      const std::string folder = exe.substr(0, exe.find('/', staging.size()));
      ours = e2e::ReadFile(folder + "/" + KivoUtils::FileUtils::kTranslocationRecordName) == bundle;
    }
    if (ours) found.push_back(pid);
  }
  return found;
}

// Removes the pipe pair ("/tmp/<name>_IN", "/tmp/<name>_OUT") of the helper copy `pid`, named by its
// "--pipename=" option: a front killed by a test leaves it behind. Called while the helper still
// runs (its command line goes with it); open ends stay usable.
inline void RemovePipesOf(pid_t pid) {
  const std::string line = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string option = "--pipename=";
  const size_t at = line.find(option);
  if (at == std::string::npos) return;
  const size_t start = at + option.size();
  const std::string name = line.substr(start, line.find('\0', start) - start);
  if (name.empty() || name.find('/') != std::string::npos) return;
  for (const char* end : {"_IN", "_OUT"}) {
    const std::string path = "/tmp/" + name + end;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ::unlink(path.c_str());
  }
}

}  // namespace e2e
