// kivo_package run as a child process against a loopback server of the test: a file over HTTPS,
// code signatures, a server killed midway and resumed, a proxy that asks for credentials, usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PackageServer.h"
#include "support/Sandbox.h"
#include "support/Signing.h"
#include "support/TestCA.h"

using namespace kivo::test;

namespace {

// The environment variable wins over the compiled-in folder, so a test run can be pointed at
// another build folder without recompiling.
std::string ToolPath() {
  const char* dir = std::getenv("KIVO_BINARY_DIR");
  return std::string(dir ? dir : KIVO_BINARY_DIR) + "/tools/kivo_package/kivo_package";
}

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// failed comparison with the expected content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class KivoPackageToolTest : public ::testing::Test {
 protected:
  // Only the name of the output folder is set. It is not created here.
  void SetUp() override {
    ASSERT_EQ(0, ::access(ToolPath().c_str(), X_OK)) << "kivo_package is not built: the build makes it";
    out = sandbox.base() + "/out";
  }

  // Returns without waiting, so that a test can act while the tool runs. Pass the result to
  // wait(), which also reaps the child. stdout and stderr go to the same two files on each call
  // and are truncated, so run one child at a time and read its text before the next spawn.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    // The child gets exactly this list and inherits nothing, so a proxy or CA setting in the
    // developer's shell cannot change a result. Variables the tool needs have to be added by name.
    std::vector<std::string> env = {"KIVO_HOME=" + sandbox.home(), "PATH=/usr/bin:/bin"};
    // The signature check runs the code-signing tool the test's environment names (the build's).
    if (const char* tool = std::getenv("KIVO_CODESIGN_TOOL")) env.push_back(std::string("KIVO_CODESIGN_TOOL=") + tool);
    for (const auto& e : extraEnv) env.push_back(e);
    std::vector<std::string> argv = {ToolPath()};
    for (const auto& a : args) argv.push_back(a);
    // These vectors hold pointers into the strings of argv and env. Neither may be changed after
    // this point, and both pointer lists must end with a null.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string o = sandbox.base() + "/stdout", e = sandbox.base() + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // EXPECT rather than ASSERT, because the method returns a value and a fatal assertion needs a
    // void function. wait() deals with a pid that is not positive.
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Exit status, or -1 when killed or still running after two minutes.
  int wait(pid_t pid) {
    if (pid <= 0) return -1;  // never started: no process to wait for, and kill() must not see it
    // 12000 polls of 10 ms make the two minutes. WNOHANG returns 0 while the child still runs, so
    // the loop goes on until its pid comes back.
    for (int i = 0; i < 12000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, so that no zombie is left.
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    return wait(spawn(args, extraEnv));
  }
  std::string stdoutText() { return ReadFile(sandbox.base() + "/stdout"); }
  std::string stderrText() { return ReadFile(sandbox.base() + "/stderr"); }

  Sandbox sandbox;
  std::string out;
};

TEST_F(KivoPackageToolTest, DownloadsAFileOverHttps) {
  TestCA ca;
  PackageServer server(&ca);
  const std::string content = TestContent(6 * 1024 * 1024 + 7);
  server.addFile("/big.bin", content);
  const std::string url = server.url("/big.bin");

  // No CA file is given in this first run, so the server's certificate chains to an authority the
  // tool does not know.
  EXPECT_EQ(run({"--no-signature", url, "--out", out}), 1) << "an unknown authority is refused";
  EXPECT_NE(LastLine(stdoutText()).find("error="), std::string::npos);

  // Both ways of naming the CA are tried, and the second case also covers the "--out=" spelling.
  // The file is unlinked before each run, so the one compared at the end comes from that run.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"--ca-file", {"--no-signature", "--ca-file", ca.caFile(), url, "--out", out}, {}},
      {"KIVO_CA_FILE", {"--no-signature", url, "--out=" + out}, {"KIVO_CA_FILE=" + ca.caFile()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((out + "/big.bin").c_str());
    ASSERT_EQ(run(c.args, c.env), 0) << stdoutText() << stderrText();
    const std::string text = stdoutText();
    EXPECT_EQ(LastLine(text), "state=32 error=0 (complete)");
    EXPECT_NE(text.find("state=16 percentage="), std::string::npos) << text;
    EXPECT_NE(text.find("state=32 percentage=100"), std::string::npos) << text;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadFile(out + "/big.bin") == content);
  }
}

TEST_F(KivoPackageToolTest, TheSignatureDecidesWhenAsked) {
  PackageServer server;
  const std::string file = sandbox.base() + "/tool.bin";
  std::ofstream(file, std::ios::binary) << TestContent(300000);
  // Read before signing, because the signing changes the file in place. The two published files
  // thus differ only by the signature.
  const std::string unsignedBytes = ReadFile(file);
  ASSERT_EQ(SignWithBuildKey(file), 0);
  server.addFile("/signed.bin", ReadFile(file));
  server.addFile("/unsigned.bin", unsignedBytes);

  ASSERT_EQ(run({server.url("/signed.bin"), "--out", out}), 0) << stdoutText();
  EXPECT_EQ(LastLine(stdoutText()), "state=32 error=0 (complete)");
  EXPECT_EQ(run({server.url("/unsigned.bin"), "--out", out, "--file", "renamed.bin"}), 1);
  EXPECT_EQ(LastLine(stdoutText()),
            "state=4 error=-220 resumable=0 string=P:-220 url= (failed: the code signature of the downloaded file "
            "was rejected and the file removed; --no-signature skips the check for a file that is not signed)");
  EXPECT_NE(::access((out + "/renamed.bin").c_str(), F_OK), 0) << "the rejected file stayed under its name";
  // The partial file has to be gone as well, not just the final name.
  EXPECT_NE(::access((out + "/renamed.bin.qrmdownload").c_str(), F_OK), 0);
  // Not checked, the same file stays.
  ASSERT_EQ(run({"--no-signature", server.url("/unsigned.bin"), "--out", out, "--file", "renamed.bin"}), 0);
  EXPECT_TRUE(ReadFile(out + "/renamed.bin") == unsignedBytes);
}

TEST_F(KivoPackageToolTest, AServerKilledMidwayIsResumedByTheNextRun) {
  TestCA ca;
  const std::string content = TestContent(8 * 1024 * 1024 + 99);
  auto server = std::make_unique<PackageServer>(&ca);
  // Kept so that the second server can listen on the same port, which keeps the URL of the
  // interrupted download valid.
  const int port = server->port();
  server->addFile("/big.bin", content);
  // Slowed down so that the transfer is still under way when the server is destroyed.
  server->throttle(3 * 1024 * 1024);
  const std::string url = server->url("/big.bin");
  const std::vector<std::string> env = {"KIVO_CA_FILE=" + ca.caFile()};

  const pid_t pid = spawn({"--no-signature", url, "--out", out}, env);
  // Waits until a third of the content, 2796235 of 8388707 bytes, has been served, so that there
  // is something on disk to resume from. The 60-second limit keeps a stuck download from hanging
  // the test.
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server->bodyBytesServed() < content.size() / 3)
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }());
  // Destroying the server is the interruption. The tool is still running and has to notice it by
  // itself.
  server.reset();
  EXPECT_EQ(wait(pid), 1);
  const std::string paused = LastLine(stdoutText());
  // rfind() with position 0 can only match at the start, so this is a prefix test. The error
  // number is left open, since it may depend on how the connection broke.
  EXPECT_EQ(paused.rfind("state=2 error=", 0), 0u) << paused;
  EXPECT_NE(paused.find(" resumable=1 "), std::string::npos) << paused;
  EXPECT_NE(paused.find(" url=" + url), std::string::npos) << paused;

  PackageServer again(&ca, port);
  again.addFile("/big.bin", content);
  ASSERT_EQ(run({"--no-signature", "--resume-on-pause", "1", url, "--out", out}, env), 0) << stdoutText();
  EXPECT_EQ(LastLine(stdoutText()), "state=32 error=0 (complete)");
  EXPECT_TRUE(ReadFile(out + "/big.bin") == content) << "the exact bytes";
  // The new server counts from zero, so serving less than the whole file shows that the second run
  // did not start over.
  EXPECT_LT(again.bodyBytesServed(), content.size()) << "what was on disk is kept";
}

TEST_F(KivoPackageToolTest, AProxyThatAsksForCredentials) {
  PackageServer proxy;
  const std::string content = TestContent(2 * 1024 * 1024);
  proxy.addFile("/pkg/file.bin", content);
  // The colon in the password is deliberate: only the first colon separates user and password in
  // Basic credentials, so the rest must survive.
  proxy.requireProxyCredentials("bob", "pa:ss");
  const std::string proxyEnv = "http_proxy=http://127.0.0.1:" + std::to_string(proxy.port());
  // The .invalid domain is reserved and never resolves, so the bytes can only have come through
  // the proxy.
  const std::string url = "http://downloads.invalid/pkg/file.bin";
  EXPECT_EQ(run({"--no-signature", url, "--out", out}, {proxyEnv}), 1);
  EXPECT_EQ(LastLine(stdoutText()), "state=2 error=-8 resumable=1 string=P:-8,PS:407,G:-8 url=" + url +
                                      " (paused by an error: proxy authentication required (KIVO_PROXY_USER, "
                                      "KIVO_PROXY_PASSWORD))");
  ASSERT_EQ(run({"--no-signature", "--resume-on-pause", "1", url, "--out", out},
                {proxyEnv, "KIVO_PROXY_USER=bob", "KIVO_PROXY_PASSWORD=pa:ss"}),
            0)
      << stdoutText();
  EXPECT_TRUE(ReadFile(out + "/file.bin") == content);
  EXPECT_EQ(stdoutText().find("pa:ss"), std::string::npos);
}

// Usage errors exit with 2, apart from the 1 of a failed or paused download. The URLs name port 1
// on loopback, so a command line accepted by mistake would not reach an outside host.
TEST_F(KivoPackageToolTest, WrongUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no folder", {"https://127.0.0.1:1/x"}},
      {"unknown option", {"--bogus", "https://127.0.0.1:1/x", "--out", "/tmp"}},
      {"type without a number", {"--type", "one", "https://127.0.0.1:1/x", "--out", "/tmp"}},
      {"no URL for one file", {"--out", "/tmp"}},
      {"manifest text missing", {"--type", "2", "--out", "/tmp"}},
      {"two URLs", {"https://127.0.0.1:1/x", "https://127.0.0.1:1/y", "--out", "/tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), 2) << stderrText();
  }
}

}  // namespace
