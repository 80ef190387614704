// kivo_signin against a sandbox home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/SigninSandbox.h"

using kivo::test::SigninSandbox;

extern char** environ;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the tool with the sandbox's folders; `input` becomes its standard input.
class ToolTest : public ::testing::Test {
 protected:
  SigninSandbox sandbox;

  std::vector<std::string> Environment() {
    std::vector<std::string> env = {"KIVO_HOME=" + sandbox.home(), "KIVO_SYSTEM_ROOT=" + sandbox.root(),
                                    "KIVO_MACHINE_ID_FILE=" + sandbox.base() + "/machine-id", "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    return env;
  }

  pid_t Start(const std::vector<std::string>& args, const std::string& input, int& outFd) {
    std::vector<std::string> env = Environment();
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string tool = KIVO_SIGNIN_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string inFile = sandbox.base() + "/stdin";
    SigninSandbox::Write(inFile, input);
    int out[2];
    EXPECT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    EXPECT_EQ(0, ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    outFd = out[0];
    return pid;
  }

  ToolRun Exec(const std::vector<std::string>& args, const std::string& input = "") {
    int fd = -1;
    const pid_t pid = Start(args, input, fd);
    ToolRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
};

TEST_F(ToolTest, LogWritesToTheDefaultLogAndMarkersBringTraceLines) {
  ASSERT_EQ(0, Exec({"log", "--level", "info", "hello"}).status);
  ASSERT_EQ(0, Exec({"log", "--level", "trace", "hidden"}).status);
  ASSERT_EQ(0, Exec({"log", "--level", "info", "token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"}).status);
  SigninSandbox::Write(sandbox.logFolder() + "/zav.trace", "");
  ASSERT_EQ(0, Exec({"log", "--level", "trace", "--component", "Probe", "--error-id", "E7", "shown"}).status);
  ASSERT_EQ(0, Exec({"log", "--level=warn"}, "from standard input\n").status);
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(4u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(".* Component=vek-lib_KivoSignin Description=\"hello\"")));
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("Description=\"Found access/device token. Log skipped.\"$")));
  EXPECT_TRUE(std::regex_search(lines[2], std::regex("Component=vek-lib_Probe ErrorID=E7 Description=\"shown\"$")));
  EXPECT_TRUE(std::regex_search(lines[3], std::regex("Description=\"from standard input\"$")));
  EXPECT_EQ(2, Exec({"log", "--level", "loud", "x"}).status);
}

TEST_F(ToolTest, DeviceIdHashAndBase64) {
  SigninSandbox::Write(sandbox.base() + "/machine-id", "kskt-serial\n");
  const ToolRun device = Exec({"device-id", "--type", "1"});
  ASSERT_EQ(0, device.status);
  EXPECT_TRUE(std::regex_match(device.out, std::regex("[0-9a-f]{64}-[0-9a-f]{64}\n"))) << device.out;
  EXPECT_TRUE(std::regex_match(Exec({"device-id"}).out, std::regex("[0-9a-f]{64}\n")));

  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n", Exec({"hash"}, "abc").out);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d\n", Exec({"hash", "--type", "0"}, "abc").out);
  EXPECT_EQ(1, Exec({"hash"}, "").status);
  EXPECT_EQ("Zm9vYg==\n", Exec({"base64"}, "foob").out);
  EXPECT_EQ("-__-\n", Exec({"base64", "--url"}, "\xfb\xff\xfe").out);
  EXPECT_EQ("foob", Exec({"base64", "--decode"}, "Zm9v\nYg==\n").out);
  EXPECT_EQ(2, Exec({"nonsense"}).status);
}

TEST_F(ToolTest, WatchPrintsChangesAndDeletion) {
  const std::string file = sandbox.base() + "/F";
  int fd = -1;
  const pid_t pid = Start({"watch", file}, "", fd);
  // Give the watch a moment to be set up, then change the file until its first report arrives.
  std::string out;
  char buffer[256];
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool removed = false;
  while (std::chrono::steady_clock::now() < deadline && out.find("2\n") == std::string::npos) {
    if (out.find("0 signed-in\n") == std::string::npos) {
      SigninSandbox::Write(sandbox.base() + "/t", "signed-in");
      ::rename((sandbox.base() + "/t").c_str(), file.c_str());
    } else if (!removed) {
      ::unlink(file.c_str());
      removed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  EXPECT_NE(std::string::npos, out.find("0 signed-in\n")) << out;
  EXPECT_NE(std::string::npos, out.find("2\n")) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
