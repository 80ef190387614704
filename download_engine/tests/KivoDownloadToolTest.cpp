// The command-line program over the engine's flat interface, run as a child process against the
// loopback server: downloads, failures, the names it takes and refuses, proxy credentials, HTTPS,
// and resumption after kill -9; and the lines it prints for failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/QRMDFileManager.h"
#include "kivo_download/DownloadText.h"
#include "support/StateFileBytes.h"
#include "support/DownloadRun.h"
#include "support/EngineTestServer.h"
#include "support/SilentServer.h"
#include "support/Sandbox.h"
#include "support/TestCA.h"

extern char** environ;

using kivo::test::EngineTestServer;
using kivo::test::Exists;
using kivo::test::ReadWholeFile;
using kivo::test::TestContent;

namespace {

constexpr uint64_t kSegment = 262144;

std::string ToolPath() {
  const char* dir = std::getenv("KIVO_BINARY_DIR");
  return std::string(dir ? dir : KIVO_BINARY_DIR) + "/tools/kivo_download/kivo_download";
}

class KivoDownloadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(ToolPath())) << "kivo_download is not built: the build makes it";
    folder = sandbox.base() + "/out";
  }

  // Starts the program; returns its process id.
  // `wrapper` runs first, with the program and its arguments after its own.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
              const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> env = {"KIVO_HOME=" + sandbox.home(), "PATH=/usr/bin:/bin"};
    for (const auto& e : extraEnv) env.push_back(e);
    std::vector<std::string> argv = wrapper;
    argv.push_back(ToolPath());
    for (const auto& a : args) argv.push_back(a);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = sandbox.base() + "/stdout", err = sandbox.base() + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Waits for the program (at most a minute) and returns its exit status (-1: killed or hung).
  int wait(pid_t pid) {
    if (pid <= 0) return -1;  // never started: no process to wait for, and kill() must not see it
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    return wait(spawn(args, extraEnv));
  }
  std::string out() { return ReadWholeFile(sandbox.base() + "/stdout"); }
  std::string err() { return ReadWholeFile(sandbox.base() + "/stderr"); }
  std::string Final() { return folder + "/file.bin"; }
  std::string State() { return Final() + ".qrmdownload.qrmd"; }

  kivo::test::Sandbox sandbox;
  std::string folder;
};

TEST_F(KivoDownloadToolTest, DownloadsAFileAndNamesIt) {
  EngineTestServer server;
  const std::string content = TestContent(9 * kSegment + 17);
  server.addFile("/pkg/file.bin", content);
  ASSERT_EQ(run({"--segment-size=262144", "--threads=4", server.url("/pkg/file.bin"), folder}), 0) << err();
  EXPECT_EQ(out(), Final() + "\n");
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_NE(err().find("100.0%"), std::string::npos) << "progress is shown";
}

TEST_F(KivoDownloadToolTest, FailuresAndUsage) {
  EngineTestServer server;
  server.addStatus("/pkg/missing.bin", 404);
  server.addStatus("/pkg/busy.bin", 503, {{"Retry-After", "120"}});
  server.addStatus("/pkg/limited.bin", 429);
  EXPECT_EQ(run({"--quiet", server.url("/pkg/missing.bin"), folder}), 1);
  EXPECT_NE(err().find("error -4"), std::string::npos) << err();
  EXPECT_NE(err().find("server answered 404"), std::string::npos) << err();
  EXPECT_EQ(err().find("no further detail"), std::string::npos) << err();
  EXPECT_EQ(run({"--quiet", "--single-stream", server.url("/pkg/busy.bin"), folder}), 1);
  EXPECT_NE(err().find("server answered 503 (busy) and asked to be retried after more than the 60 seconds allowed"),
            std::string::npos)
      << err();
  // A download in segments stops at a 429 whatever the server asked; no Retry-After was asked here.
  EXPECT_EQ(run({"--quiet", server.url("/pkg/limited.bin"), folder}), 1);
  EXPECT_NE(err().find("server answered 429 (busy); a download in segments is not retried after it"),
            std::string::npos)
      << err();
  EXPECT_EQ(err().find("seconds allowed"), std::string::npos) << err();
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"--threads=many", server.url("/x"), folder}), 2);
  EXPECT_EQ(run({"--proxy-credentials-file=" + sandbox.base() + "/none", server.url("/x"), folder}), 2);
}

TEST_F(KivoDownloadToolTest, ProxyCredentialsFromTheEnvironmentOrAFile) {
  EngineTestServer proxy;
  const std::string content = TestContent(3 * kSegment);
  proxy.addFile("/pkg/file.bin", content);
  proxy.requireProxyCredentials("bob", "pa:ss");
  const std::string proxyEnv = "http_proxy=" + proxy.base();
  const std::string url = "http://downloads.invalid/pkg/file.bin";
  EXPECT_EQ(run({"--quiet", url, folder}, {proxyEnv}), 1) << "no credentials";
  EXPECT_NE(err().find("error -8"), std::string::npos) << err();
  EXPECT_NE(err().find("proxy authentication failed"), std::string::npos) << err();

  ASSERT_EQ(run({"--quiet", url, folder}, {proxyEnv, "KIVO_PROXY_USER=bob", "KIVO_PROXY_PASSWORD=pa:ss"}), 0) << err();
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  ::unlink(Final().c_str());

  const std::string file = sandbox.base() + "/proxy.txt";
  std::ofstream(file) << "bob:pa:ss\n";
  ASSERT_EQ(run({"--quiet", "--proxy-credentials-file=" + file, url, folder}, {proxyEnv}), 0) << err();
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
}

TEST_F(KivoDownloadToolTest, APasswordInTheUrlLeavesTheProcessListing) {
  EngineTestServer server;
  const std::string content = TestContent(8 * kSegment);
  EngineTestServer::FileFaults slow;
  slow.throttle = 1 << 20;
  server.addFile("/pkg/file.bin", content, "\"u1\"", true, slow);
  const std::string url = "http://kivo:pw-7781@127.0.0.1:" + std::to_string(server.port()) + "/pkg/file.bin";
  const pid_t pid = spawn({"--quiet", "--segment-size=262144", url, folder});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.bodyBytesServed() < kSegment && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string cmdline = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline.find("pw-7781"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("http://kivo@127.0.0.1:"), std::string::npos) << cmdline;
  ASSERT_EQ(wait(pid), 0) << err();
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  bool authorised = false;
  for (const auto& r : server.requests())
    authorised = authorised || r.header("Authorization") == "Basic " + kivo::test::Base64("kivo:pw-7781");
  EXPECT_TRUE(authorised) << "the password itself still reaches the server";
}

TEST_F(KivoDownloadToolTest, HttpsWithTheGivenCertificateAuthorities) {
  kivo::test::TestCA ca;
  EngineTestServer server(&ca);
  const std::string content = TestContent(2 * kSegment + 5);
  server.addFile("/pkg/file.bin", content);
  EXPECT_EQ(run({"--quiet", server.url("/pkg/file.bin"), folder}), 1) << "an unknown authority is refused";
  ASSERT_EQ(run({"--quiet", "--ca-file=" + ca.caFile(), server.url("/pkg/file.bin"), folder}), 0) << err();
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
}

using enginetest::MissingBytes;

// A file past the user's file-size limit (ulimit -f) is the download's error, with the exit status
// of a failed download, instead of the end of the program by SIGXFSZ without a word.
TEST_F(KivoDownloadToolTest, AFileSizeLimitIsAnErrorNotTheEndOfTheProgram) {
  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(16 * kSegment));
  // 1024 blocks: 512 KiB or 1 MiB with the shell's block size, both below the file's 4 MiB.
  const pid_t pid = spawn({"--quiet", server.url("/pkg/file.bin"), folder}, {},
                          {"/bin/sh", "-c", "ulimit -f 1024 && exec \"$0\" \"$@\""});
  EXPECT_EQ(wait(pid), 1) << err();
  EXPECT_NE(err().find("download failed: error -70, file-system error"), std::string::npos) << err();
  EXPECT_FALSE(Exists(Final()));
}

// Only a download in segments that keeps its state file is promised to a later run: with
// --no-resume the failure says nothing of resuming.
TEST_F(KivoDownloadToolTest, OnlyADownloadWithItsStateFileIsSaidToResume) {
  EngineTestServer server;
  EngineTestServer::FileFaults busy;
  busy.rangedStatus = 503;
  server.addFile("/pkg/file.bin", TestContent(4 * kSegment), "\"b1\"", true, busy);
  EXPECT_EQ(run({"--quiet", "--no-resume", "--segment-size=262144", server.url("/pkg/file.bin"), folder}), 1);
  EXPECT_NE(err().find("server answered 503 (busy) every time it was retried"), std::string::npos) << err();
  EXPECT_EQ(err().find("resumes it"), std::string::npos) << err();
  EXPECT_FALSE(Exists(State()));
}

// A server that honours the first twelve parts with one version of the file and then answers every
// request with the whole of another version of the same length: with no validators, or with the
// ETag the first answers carried dropped by the later ones. The download never ends as a mix of the
// two: status 1, error -55, and neither the file nor its partial file or state file stays.
TEST_F(KivoDownloadToolTest, AFileThatChangesWithoutAValidatorIsNeverKeptAsAMix) {
  const std::string oldContent = TestContent(48 * kSegment);
  std::string newContent = oldContent;
  for (char& c : newContent) c = static_cast<char>(c ^ 0x5a);
  for (const char* tag : {"", "\"a\""}) {
    SCOPED_TRACE(*tag ? "the ETag dropped" : "no validators");
    std::filesystem::remove_all(folder);
    EngineTestServer server;
    EngineTestServer::FileFaults f;
    f.wholeFileFrom = 13;
    f.wholeFileContent = std::make_shared<const std::string>(newContent);
    f.wholeFileWithoutValidators = true;
    server.addFile("/pkg/file.bin", oldContent, tag, true, f);
    EXPECT_EQ(run({"--quiet", "--segment-size=262144", "--threads=4", server.url("/pkg/file.bin"), folder}), 1)
        << err();
    EXPECT_NE(err().find("error -55"), std::string::npos) << err();
    EXPECT_FALSE(Exists(Final()));
    EXPECT_FALSE(Exists(Final() + ".qrmdownload"));
    EXPECT_FALSE(Exists(State()));
  }
}

// The tool shows the size before the download starts: it asks for it the way the download asks,
// so a file of one segment or less costs one request, the GET of its first part, whose answer the
// download then reads. With the size unknown (a single stream asked for) nothing changes.
TEST_F(KivoDownloadToolTest, TheSizeShownFirstCostsNoRequestOfItsOwn) {
  struct Case {
    const char* name;
    uint64_t size;
  } cases[] = {
      {"one byte", 1},
      {"less than a segment", kSegment / 2 + 3},
      {"one segment", kSegment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    const std::string content = TestContent(c.size);
    server.addFile("/pkg/file.bin", content, "\"z1\"");
    ASSERT_EQ(run({"--segment-size=262144", "--threads=4", server.url("/pkg/file.bin"), folder}), 0) << err();
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_NE(err().find("100.0%"), std::string::npos) << "progress is shown";
    // On a loaded machine a loopback server's first answer can take as long as a far server's, and
    // the next segments are then asked for while it is awaited: those requests ask only beyond the
    // file's end and are answered without a byte of it.
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) {
      const std::string range = r.header("Range");
      if (range.rfind("bytes=", 0) == 0 && std::strtoull(range.c_str() + 6, nullptr, 10) >= c.size) continue;
      asked.push_back(r.method + " " + range);
    }
    EXPECT_EQ(asked, std::vector<std::string>{"GET bytes=0-262143"});
  }
}

// A server without validators that stops honouring ranges at the part at 10 MiB of a 32 MiB file,
// held until every other byte is on disk (idle threads took over the upper parts of its segment):
// from its answer on, every request gets the whole, unchanged file. With the tool's own segments
// and threads the download ends with status 0 and the file byte for byte.
TEST_F(KivoDownloadToolTest, AServerThatStopsHonouringRangesMidwayGivesTheWholeFile) {
  constexpr uint64_t kSwitch = 10 << 20, kToolSegment = 2 << 20;
  const std::string content = TestContent(32 << 20);
  EngineTestServer server;
  EngineTestServer::FileFaults f;
  f.switchAtByte = kSwitch;
  f.holdSwitch = true;
  server.addFile("/pkg/file.bin", content, "", true, f);
  const pid_t pid = spawn({"--quiet", server.url("/pkg/file.bin"), folder});
  EXPECT_TRUE(kivo::test::WaitUntilOnDiskButTheHeldSegment(server, Final() + ".qrmdownload", content, kSwitch,
                                                           kSwitch + kToolSegment));
  server.releaseHeld();
  EXPECT_EQ(wait(pid), 0) << err();
  EXPECT_TRUE(ReadWholeFile(Final()) == content);
  EXPECT_FALSE(Exists(Final() + ".qrmdownload"));
}

// --name names a file in FOLDER, never a path: "/", ".", "..", an empty name and control characters
// are refused as wrong usage before anything is asked of the server, and nothing is written, inside
// FOLDER or outside it.
TEST_F(KivoDownloadToolTest, TheNameIsAFileNameInTheFolderAndNeverAPath) {
  EngineTestServer server;
  server.addFile("/pkg/file.bin", TestContent(2 * kSegment));
  struct Case {
    std::string name;
    const char* says;
  } cases[] = {
      {"../x", "--name ../x is not a file name (it holds \"/\")"},
      {"../../x", "--name ../../x is not a file name (it holds \"/\")"},
      {"sub/x", "--name sub/x is not a file name (it holds \"/\")"},
      {sandbox.base() + "/x", "is not a file name (it holds \"/\")"},
      {".", "--name . is not a file name"},
      {"..", "--name .. is not a file name"},
      {"", "--name needs a value"},
      {"x\ny", "--name holds a control character"},
      {"x\x7f", "--name holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({"--quiet", "--name=" + c.name, server.url("/pkg/file.bin"), folder}), 2);
    EXPECT_NE(err().find(c.says), std::string::npos) << err();
    EXPECT_EQ(err().find("x\ny"), std::string::npos) << "a control character is not shown";
    EXPECT_FALSE(Exists(folder)) << "nothing is made in FOLDER";
    EXPECT_FALSE(Exists(sandbox.base() + "/x")) << "nor beside it";
    EXPECT_FALSE(Exists(sandbox.base() + "/x.qrmdownload"));
  }
  EXPECT_EQ(server.requestCount(), 0u) << "refused before anything is asked";
  ASSERT_EQ(run({"--quiet", "--name=x..y", server.url("/pkg/file.bin"), folder}), 0) << err();
  EXPECT_TRUE(Exists(folder + "/x..y")) << "dots within a name are a name";
}

// The working files add to the file's name: NAME.qrmdownload, and with a state file the temporary copy
// it is written through, NAME.qrmdownload.qrmd.XXXXXX. A name that would make one of them longer than
// a file name may be (255 bytes) is refused at once, saying why, whether it comes from the URL or from
// --name; the longest name that fits is downloaded.
TEST_F(KivoDownloadToolTest, ANameTooLongForTheWorkingFilesIsRefusedAtOnce) {
  struct Case {
    size_t length;
    bool stateFile;  // without: --no-resume
    bool byName;     // named with --name instead of by the URL
    int status;
  } cases[] = {
      {232, true, false, 2}, {231, true, false, 0}, {232, true, true, 2},
      {244, false, false, 2}, {243, false, false, 0}, {243, false, true, 0},
  };
  const std::string content = TestContent(kSegment + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.stateFile ? " with a state file" : " without") +
                 (c.byName ? ", --name" : ", from the URL"));
    std::filesystem::remove_all(folder);
    const std::string name(c.length, 'n');
    EngineTestServer server;
    server.addFile("/pkg/" + name, content);
    server.addFile("/pkg/short.bin", content);
    std::vector<std::string> args = {"--quiet", "--segment-size=65536"};
    if (!c.stateFile) args.push_back("--no-resume");
    if (c.byName) args.push_back("--name=" + name);
    args.push_back(server.url(c.byName ? "/pkg/short.bin" : "/pkg/" + name));
    args.push_back(folder);
    ASSERT_EQ(run(args), c.status) << err();
    if (c.status == 2) {
      const std::string longest = c.stateFile ? ".qrmdownload.qrmd.XXXXXX" : ".qrmdownload";
      EXPECT_NE(err().find("the file name is " + std::to_string(c.length) + " bytes long: with \"" + longest +
                           "\" the download's working file would pass the 255 bytes a file name may have; name "
                           "the file with --name=NAME of at most " +
                           std::to_string(255 - longest.size()) + " bytes"),
                std::string::npos)
          << err();
      EXPECT_EQ(server.requestCount(), 0u) << "refused before anything is asked";
      EXPECT_FALSE(Exists(folder));
    } else {
      EXPECT_TRUE(ReadWholeFile(folder + "/" + name) == content);
    }
  }
}

// "A later run with the same folder resumes it" is said only where a later run gets past the error by
// itself (the server, the network, a full disk), never where it meets the same error again: a name
// taken, a link planted at the partial file's name, a proxy that refuses the password.
TEST_F(KivoDownloadToolTest, OnlyAnErrorALaterRunGetsPastIsSaidToResume) {
  const std::string content = TestContent(4 * kSegment);
  enum Setup { kBusy, kTaken, kLink, kProxy };
  struct Case {
    const char* name;
    Setup setup;
    const char* says;
    bool resumes;
  } cases[] = {
      {"busy server", kBusy, "error -40", true},
      {"name taken", kTaken, "error -100", false},
      {"link at the partial file's name", kLink, "error -20", false},
      {"proxy password refused", kProxy, "error -8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    EngineTestServer server;
    EngineTestServer::FileFaults faults;
    if (c.setup == kBusy) faults.rangedStatus = 503;
    server.addFile("/pkg/file.bin", content, "\"r1\"", true, faults);
    std::vector<std::string> env;
    std::string url = server.url("/pkg/file.bin");
    if (c.setup == kTaken) std::ofstream(Final()) << "taken";
    if (c.setup == kLink) {
      ASSERT_EQ(::symlink((sandbox.base() + "/victim").c_str(), (Final() + ".qrmdownload").c_str()), 0);
    }
    if (c.setup == kProxy) {
      server.requireProxyCredentials("bob", "right");
      env = {"http_proxy=" + server.base(), "KIVO_PROXY_USER=bob", "KIVO_PROXY_PASSWORD=wrong"};
      url = "http://downloads.invalid/pkg/file.bin";
    }
    EXPECT_EQ(run({"--quiet", "--segment-size=262144", url, folder}, env), 1);
    EXPECT_NE(err().find(c.says), std::string::npos) << err();
    EXPECT_EQ(err().find("a later run with the same folder resumes it") != std::string::npos, c.resumes) << err();
  }
}

// A single stream is never resumed, and one that fails at its first answer has written nothing: it
// leaves no empty partial file, and a folder it made only for the download goes too.
TEST_F(KivoDownloadToolTest, ASingleStreamThatFailsAtItsFirstAnswerLeavesNoPartialFile) {
  EngineTestServer server;
  server.addStatus("/pkg/file.bin", 404);
  for (const bool folderThere : {false, true}) {
    SCOPED_TRACE(folderThere ? "into a folder that was there" : "into a folder the download makes");
    std::filesystem::remove_all(folder);
    if (folderThere) {
      ASSERT_TRUE(std::filesystem::create_directory(folder));
      std::ofstream(folder + "/other.bin") << "someone else's";
    }
    EXPECT_EQ(run({"--quiet", "--single-stream", server.url("/pkg/file.bin"), folder}), 1);
    EXPECT_NE(err().find("error -4"), std::string::npos) << err();
    EXPECT_FALSE(Exists(Final() + ".qrmdownload"));
    EXPECT_EQ(Exists(folder), folderThere);
    if (folderThere) {
      EXPECT_EQ(ReadWholeFile(folder + "/other.bin"), "someone else's");
    }
  }
}

TEST_F(KivoDownloadToolTest, KilledHalfwayAndStartedAgain) {
  const std::string content = TestContent(32 * kSegment + 4321);
  struct Case {
    const char* name;
    bool etagChanges;
  } cases[] = {{"same file", false}, {"file changed meanwhile", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults slow;
    slow.throttle = 1 << 20;
    server.addFile("/pkg/file.bin", content, "\"k1\"", true, slow);
    const std::vector<std::string> args = {"--quiet", "--segment-size=262144", "--threads=6",
                                           server.url("/pkg/file.bin"), folder};
    const pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.bodyBytesServed() < content.size() / 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(wait(pid), -1);
    ASSERT_TRUE(Exists(State()));
    const uint64_t missing = MissingBytes(State(), content.size(), kSegment);
    EXPECT_GT(missing, 0u);
    EXPECT_LT(missing, content.size());

    server.addFile("/pkg/file.bin", content, c.etagChanges ? "\"k2\"" : "\"k1\"");
    // The killed program's connections may still take a last piece; only the new run's bytes count.
    ASSERT_TRUE(server.waitUntilNoBodyIsSent());
    server.resetCounters();
    ASSERT_EQ(run(args), 0) << err();
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
    EXPECT_FALSE(Exists(State()));
    if (c.etagChanges)
      EXPECT_EQ(server.bodyBytesServed(), content.size() + 2) << "a changed file starts over";
    else
      EXPECT_EQ(server.bodyBytesServed(), missing + 2) << "only the missing bytes are fetched again";
  }
}

// Two downloads to one target at once: the second (another file, the same name and folder) is
// refused at once as the file being in use by another download, and touches nothing of the first,
// which then completes byte for byte.
TEST_F(KivoDownloadToolTest, ASecondDownloadOfTheSameTargetIsRefusedWhileTheFirstRuns) {
  const std::string first = TestContent(6 * kSegment + 99);
  std::string other = first;
  for (char& c : other) c = static_cast<char>(c ^ 0x3C);
  EngineTestServer slow, quick;  // the first download's segments wait until the test lets them go
  slow.addFile("/f/file.bin", first, "\"a1\"");
  quick.addFile("/g/other.bin", other, "\"b1\"");
  slow.holdPartsButTheFirst();  // the first part passes, whenever it comes
  const std::string target = folder + "/pkg.bin";
  const std::string partial = target + ".qrmdownload", state = partial + ".qrmd";
  const pid_t a = spawn({"--quiet", "--segment-size=262144", "--threads=4", "--name=pkg.bin",
                         slow.url("/f/file.bin"), folder});
  ASSERT_GT(a, 0);
  // The first part is written and recorded, the other parts wait: nothing of the first download
  // moves now.
  auto still = [&] { return slow.heldGets() > 0 && MissingBytes(state, first.size(), kSegment) == 5 * kSegment + 99; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!still() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(still());
  ASSERT_TRUE(Exists(partial));
  ASSERT_TRUE(Exists(state));
  const std::string partialBefore = ReadWholeFile(partial), stateBefore = ReadWholeFile(state);

  const int second = run({"--quiet", "--segment-size=262144", "--threads=4", "--name=pkg.bin",
                          quick.url("/g/other.bin"), folder});
  const std::string message = err();
  EXPECT_EQ(second, 1) << message;
  EXPECT_NE(message.find("error -100"), std::string::npos) << message;
  EXPECT_NE(message.find("in use by another download"), std::string::npos) << message;
  EXPECT_TRUE(ReadWholeFile(partial) == partialBefore) << "the first download's partial file is untouched";
  EXPECT_TRUE(ReadWholeFile(state) == stateBefore) << "and so is its state file";
  EXPECT_FALSE(Exists(target));
  for (const auto& r : quick.requests())
    EXPECT_TRUE(r.method == "HEAD" || r.header("Range") == "bytes=" + std::to_string(other.size() - 2) + "-" +
                                                               std::to_string(other.size() - 1))
        << "the refused download fetched " << r.method << " " << r.header("Range");

  slow.releaseHeld();
  EXPECT_EQ(wait(a), 0) << err();
  EXPECT_TRUE(ReadWholeFile(target) == first) << "the first download completes byte for byte";
  EXPECT_FALSE(Exists(partial));
  EXPECT_FALSE(Exists(state));
}

TEST_F(KivoDownloadToolTest, AnInterruptKeepsThePartialDownload) {
  EngineTestServer server;
  EngineTestServer::FileFaults slow;
  slow.throttle = 512 * 1024;
  server.addFile("/pkg/file.bin", TestContent(16 * kSegment), "\"i1\"", true, slow);
  const pid_t pid = spawn({"--quiet", "--segment-size=262144", server.url("/pkg/file.bin"), folder});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.bodyBytesServed() < kSegment && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGINT);
  EXPECT_EQ(wait(pid), 130);
  EXPECT_TRUE(Exists(State()));
  EXPECT_FALSE(Exists(Final()));
}

// An interrupt while the size is asked of a server that never answers ends the run at once, as
// interrupted, where the request alone could take minutes.
TEST_F(KivoDownloadToolTest, AnInterruptWhileTheSizeIsAskedEndsTheRunAtOnce) {
  kivo::test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const pid_t pid = spawn({"--quiet", silent.url("/pkg/file.bin"), folder});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(silent.waitForRequests(1, std::chrono::seconds(60)));
  kill(pid, SIGINT);
  EXPECT_EQ(wait(pid), 130) << "the run went on with its size request: " << err();
  EXPECT_NE(err().find("interrupted"), std::string::npos) << err();
  EXPECT_FALSE(Exists(Final()));
}

// A name that is already taken in FOLDER (a file, a folder, a link to a file elsewhere, a link that
// leads nowhere) is refused before anything is asked of the server, whether the name comes from the
// URL or from --name: the download fails, says that the file is already in that folder, and leaves
// what is there as it was, without following a link.
TEST_F(KivoDownloadToolTest, ANameAlreadyInTheFolderIsRefusedBeforeAnyRequest) {
  enum Kind { kFile, kFolder, kLink, kLinkToNothing };
  struct Case {
    const char* name;
    Kind kind;
    bool byName;  // named with --name instead of by the URL
    bool singleStream;
  } cases[] = {
      {"a file, named by the URL", kFile, false, false},
      {"a file, named by --name", kFile, true, false},
      {"a file, to a single stream", kFile, false, true},
      {"a folder", kFolder, false, false},
      {"a link to a file elsewhere", kLink, true, false},
      {"a link that leads nowhere", kLinkToNothing, false, false},
  };
  const std::string elsewhere = sandbox.base() + "/elsewhere.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::ofstream(elsewhere, std::ios::trunc) << "elsewhere";
    switch (c.kind) {
      case kFile: std::ofstream(Final()) << "kept"; break;
      case kFolder: ASSERT_TRUE(std::filesystem::create_directory(Final())); break;
      case kLink: ASSERT_EQ(::symlink(elsewhere.c_str(), Final().c_str()), 0); break;
      case kLinkToNothing: ASSERT_EQ(::symlink((sandbox.base() + "/nothing").c_str(), Final().c_str()), 0); break;
    }
    EngineTestServer server;
    server.addFile("/pkg/file.bin", TestContent(2 * kSegment));
    server.addFile("/pkg/other.bin", TestContent(2 * kSegment));
    std::vector<std::string> args = {"--quiet"};
    if (c.singleStream) args.push_back("--single-stream");
    if (c.byName) args.push_back("--name=file.bin");
    args.push_back(server.url(c.byName ? "/pkg/other.bin" : "/pkg/file.bin"));
    args.push_back(folder);
    EXPECT_EQ(run(args), 1);
    EXPECT_NE(err().find("error -100, the file name is taken: " + Final() + " is already in that folder"),
              std::string::npos)
        << err();
    EXPECT_EQ(err().find("rename"), std::string::npos) << err();
    EXPECT_EQ(out(), "");
    EXPECT_EQ(server.requestCount(), 0u) << "refused before anything is asked";
    EXPECT_FALSE(Exists(Final() + ".qrmdownload"));
    struct stat st {};
    ASSERT_EQ(::lstat(Final().c_str(), &st), 0);
    switch (c.kind) {
      case kFile: EXPECT_EQ(ReadWholeFile(Final()), "kept"); break;
      case kFolder: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
      case kLink:
      case kLinkToNothing: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
    }
    EXPECT_EQ(ReadWholeFile(elsewhere), "elsewhere") << "a link is never followed";
    EXPECT_FALSE(Exists(sandbox.base() + "/nothing"));
  }
}

// A file that takes the name while the download runs is kept as well: the finished download does not
// replace it, and the failure says that the file is already in that folder.
TEST_F(KivoDownloadToolTest, AFileThatTakesTheNameDuringTheDownloadIsKept) {
  EngineTestServer server;
  const std::string content = TestContent(4 * kSegment);
  server.addFile("/pkg/file.bin", content, "\"t1\"");
  server.holdPartsButTheFirst();  // the first part passes, whenever it comes
  const pid_t pid = spawn({"--quiet", "--segment-size=262144", server.url("/pkg/file.bin"), folder});
  ASSERT_GT(pid, 0);
  // The download runs: its partial file is there and a part is held. (On a loaded machine the first
  // answer can take as long as a far server's, and the next parts are then asked for, and held,
  // before the download has begun.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((server.heldGets() == 0 || !Exists(Final() + ".qrmdownload")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(server.heldGets(), 0u);
  ASSERT_TRUE(Exists(Final() + ".qrmdownload"));
  std::ofstream(Final()) << "arrived meanwhile";
  server.releaseHeld();
  EXPECT_EQ(wait(pid), 1) << err();
  EXPECT_NE(err().find("error -100, the file name is taken: " + Final() + " is already in that folder"),
            std::string::npos)
      << err();
  EXPECT_EQ(err().find("rename"), std::string::npos) << err();
  EXPECT_EQ(err().find("resumes it"), std::string::npos) << err();
  EXPECT_EQ(ReadWholeFile(Final()), "arrived meanwhile");
}

// "%XX" for every byte of `name`: the URL gives the name byte for byte.
std::string PercentEncoded(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// A name that could mislead whoever reads it or hands it on is refused, from --name and from the URL
// alike: a Unicode bidirectional control ("invoice<U+202E>txt.exe" shows as "invoiceexe.txt"), bytes
// that are not UTF-8, or a "-" first, which other programs take for an option. The refusal is one
// line that gives the reason and names the option, never the raw name and never the whole usage;
// nothing is asked of the server and nothing is made. Other names, in any script, are downloaded.
TEST_F(KivoDownloadToolTest, MisleadingNamesAreRefusedInOneLine) {
  EngineTestServer server;
  const std::string content = TestContent(kSegment + 7);
  server.addFile("/pkg/file.bin", content);
  const std::string bidi = "holds the Unicode bidirectional control U+", utf8 = "is not valid UTF-8",
                    dash = " begins with \"-\", which other programs take for an option",
                    control = "holds a control character";
  struct Case {
    std::string name;
    std::string says;  // after "--name" or "the address's last path segment"
  } refused[] = {
      // Each bidirectional control on its own: a row that holds two tells only of the first.
      {"invoice\u202etxt.exe", bidi + "202E"},
      {"\u202aa", bidi + "202A"},
      {"a\u202bb", bidi + "202B"},
      {"a\u202cb", bidi + "202C"},
      {"a\u202db", bidi + "202D"},
      {"a\u2066b\u2069", bidi + "2066"},
      {"a\u2067b", bidi + "2067"},
      {"a\u2068b", bidi + "2068"},
      {"a\u2069b", bidi + "2069"},
      {"a\u200e", bidi + "200E"},
      {"a\u200fb", bidi + "200F"},
      {"a\u061cb", bidi + "061C"},
      // C1 controls (U+0080 .. U+009F), which a terminal acts on as it does on C0 ones.
      {"a\u0080b", control},
      {"a\u0085b", control},
      {"a\u009b2J.bin", control},
      {"a\u009fb", control},
      {"a\xff.bin", utf8},
      {"a\xc0\xaf.bin", utf8},      // an overlong "/"
      {"a\xed\xa0\x80.bin", utf8},  // a surrogate
      {"a\xe2\x80", utf8},          // cut short
      {"a\xf4\x90\x80\x80", utf8},  // past U+10FFFF
      {"-rf", "-rf" + dash},
      {"--help", "--help" + dash},
  };
  for (const Case& c : refused) {
    for (const bool byName : {true, false}) {
      SCOPED_TRACE(kivo::test::Base64(c.name) + (byName ? " as --name" : " from the URL"));
      std::vector<std::string> args = {"--quiet"};
      if (byName) args.push_back("--name=" + c.name);
      args.push_back(server.url(byName ? "/pkg/file.bin" : "/pkg/" + PercentEncoded(c.name)));
      args.push_back(folder);
      EXPECT_EQ(run(args), 2);
      const bool shown = c.says.find('-') == 0;
      const std::string expected =
          byName ? "kivo_download: --name " + c.says + (shown ? "" : "; it names a file in FOLDER") + "\n"
                 : "kivo_download: the address's last path segment " + c.says + "; name the file with --name=NAME\n";
      EXPECT_EQ(err(), expected) << "one line, without the usage";
      EXPECT_FALSE(Exists(folder)) << "nothing is made";
    }
  }
  EXPECT_EQ(server.requestCount(), 0u) << "refused before anything is asked";

  // U+00A0, right after the C1 controls, and the neighbours of the bidirectional controls are
  // characters like any other.
  for (const std::string name : {"r\xc3\xa9sum\xc3\xa9.pdf", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.bin", "a-b", "x-",
                                 "a\u00a0b", "a\u202fb", "a\u206ab"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run({"--quiet", "--name=" + name, server.url("/pkg/file.bin"), folder}), 0) << err();
    EXPECT_EQ(out(), folder + "/" + name + "\n");
    EXPECT_TRUE(ReadWholeFile(folder + "/" + name) == content);
  }
}

// The other names the tool refuses are one line as well: a name that is no file name, a URL that
// gives none, a name too long for the working files. A missing value is wrong usage like any other
// and comes with the usage.
TEST_F(KivoDownloadToolTest, ARefusedNameIsOneLineWithoutTheUsage) {
  EngineTestServer server;
  struct Case {
    std::vector<std::string> args;
    const char* says;
    bool usage;
  } cases[] = {
      {{"--name=sub/x", server.url("/pkg/file.bin")}, "--name sub/x is not a file name", false},
      {{"--name=..", server.url("/pkg/file.bin")}, "--name .. is not a file name", false},
      {{"--name=x\ny", server.url("/pkg/file.bin")}, "--name holds a control character", false},
      {{server.url("/pkg/")}, "the address's path ends without a file name; name the file with --name=NAME", false},
      {{server.url("/pkg/" + std::string(240, 'n'))}, "the file name is 240 bytes long", false},
      {{"--name=", server.url("/pkg/file.bin")}, "--name needs a value", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(folder);
    EXPECT_EQ(run(args), 2);
    const std::string said = err();
    EXPECT_EQ(said.rfind("kivo_download: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("usage:") != std::string::npos, c.usage) << said;
    if (!c.usage) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// What the tool prints of a path (the downloaded file, a FOLDER that is no folder) is escaped as the
// log escapes it: a line break or another control character cannot start a line of its own or act
// on a terminal.
TEST_F(KivoDownloadToolTest, PathsArePrintedEscaped) {
  EngineTestServer server;
  const std::string content = TestContent(kSegment);
  server.addFile("/pkg/file.bin", content);
  const std::string odd = sandbox.base() + "/out\nfake line\x1b[2J";
  const std::string shown = sandbox.base() + "/out\\nfake line\\x1b[2J";
  ASSERT_EQ(run({"--quiet", server.url("/pkg/file.bin"), odd}), 0) << err();
  EXPECT_EQ(out(), shown + "/file.bin\n");
  EXPECT_TRUE(ReadWholeFile(odd + "/file.bin") == content);
  std::filesystem::remove_all(odd);
  std::ofstream(odd) << "a file, not a folder";
  EXPECT_EQ(run({"--quiet", server.url("/pkg/file.bin"), odd}), 2);
  EXPECT_NE(err().find("kivo_download: FOLDER " + shown + " is not a folder\n"), std::string::npos) << err();
  EXPECT_EQ(err().find('\x1b'), std::string::npos) << err();
}

// The line of a failed download where the engine's code alone would mislead: error -45 with the
// code 200 is a server that did not honour the byte range, not a connection that failed, and a name
// taken in FOLDER, whether seen before the download or at its end, is a file already in that folder,
// not a rename that failed. The line for another download holding the file stays as it was.
TEST(KivoDownloadText, AFailedDownloadIsSaidAsWhatHappened) {
  RIRInputStruct input;
  input.targetFolder = "/downloads/out/";
  input.targetFileName = "file.bin";
  input.resumeEnabled = true;
  const std::string taken =
      "download failed: error -100, the file name is taken: /downloads/out/file.bin is already in that folder and "
      "is kept";
  struct Case {
    const char* name;
    ErrorStruct error;
    std::string says;
  } cases[] = {
      {"the whole file for a part",
       {-45, 200, "The server did not answer with the requested byte range.", 0, false, ERROR_ACTION_FATAL},
       "download failed: error -45, the server did not honour the byte range (code 200): server answered 200 "
       "with the whole file to a request for a part of it"},
      {"a connection reset",
       {-45, 104, "Connection reset by peer", 0, true, ERROR_ACTION_PAUSE},
       "download failed: error -45, connection error or time-out (code 104): Connection reset by peer; a later "
       "run with the same folder resumes it"},
      {"taken before the download", kivo_download::NameTakenError(), taken},
      {"taken at the end",
       {-100, 0, "Failed to rename the file as there is already another file with that name present", 0, true,
        ERROR_ACTION_PAUSE},
       taken},
      {"taken at the end of a gzip stream",
       {-100, 0, "Failed to unzip the file as there is already another file with that name present", 0, true,
        ERROR_ACTION_PAUSE},
       taken},
      {"in use by another download",
       {-100, EBUSY, "The file is in use by another download", 0, false, ERROR_ACTION_FATAL},
       "download failed: error -100, the file name is taken (code " + std::to_string(EBUSY) +
           "): The file is in use by another download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kivo_download::FailureText(c.error, input), c.says);
  }
}

// The program starts without libxml2 and the ICU libraries it brings: loading them was a fifth of
// its start-up. The property list reader (the log header's desktop manager version) loads libxml2
// only when it reads one; the disk image tool's tests read property lists that way.
TEST_F(KivoDownloadToolTest, StartsWithoutTheXmlLibraries) {
  ASSERT_EQ(run({}, {"LD_TRACE_LOADED_OBJECTS=1"}), 0) << err();
  const std::string libraries = out();
  EXPECT_NE(libraries.find("libcurl"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libxml2"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libicu"), std::string::npos) << libraries;
}

}  // namespace

// A test may shorten the tool's own pauses before a retry (KIVO_TEST_RETRY_PAUSE_MS), never a wait
// the server asked for: every fourth part is answered 503 with "Retry-After: 1", and the part is
// asked for again a second later at the soonest.
TEST_F(KivoDownloadToolTest, ATestsShortPausesNeverShortenTheWaitAServerAskedFor) {
  const std::string content = TestContent(32 * kSegment);
  // The file from a server whose ranged GETs are answered 503 with "Retry-After: 1" as `busy` says.
  auto downloadFromABusyServer = [&](EngineTestServer& server, EngineTestServer::FileFaults busy) {
    busy.rangedStatus = 503;
    busy.retryAfter = "1";
    server.addFile("/pkg/file.bin", content, "\"b1\"", true, busy);
    ASSERT_EQ(run({"--quiet", "--segment-size=262144", "--threads=4", server.url("/pkg/file.bin"), folder},
                  {"KIVO_TEST_RETRY_PAUSE_MS=10"}),
              0)
        << err();
    EXPECT_TRUE(ReadWholeFile(Final()) == content);
  };
  {
    EngineTestServer server;
    EngineTestServer::FileFaults busy;
    busy.rangedStatusEvery = 4;
    downloadFromABusyServer(server, busy);
    if (HasFatalFailure()) return;
    const std::vector<kivo::test::RecordedRequest> answeredBusy = server.busyAnswers();
    ASSERT_FALSE(answeredBusy.empty()) << "no busy answer: the test means none";
    const std::vector<kivo::test::RecordedRequest> requests = server.requests();
    for (const auto& b : answeredBusy) {
      const std::string range = b.header("Range");
      const std::string first = range.substr(0, range.find('-'));
      SCOPED_TRACE("the part " + range);
      auto retry = std::find_if(requests.begin(), requests.end(), [&](const kivo::test::RecordedRequest& r) {
        return r.method == "GET" && r.at > b.at && r.header("Range").rfind(first + "-", 0) == 0;
      });
      ASSERT_NE(retry, requests.end()) << "the part was not asked for again";
      EXPECT_GE(retry->at - b.at, std::chrono::milliseconds(1000)) << "asked for again before the server's wait";
    }
  }
  // The download's first request is answered so: the server is asked nothing more (not the size,
  // not the part) before its wait is over.
  {
    ::unlink(Final().c_str());
    EngineTestServer server;
    EngineTestServer::FileFaults busy;
    busy.rangedStatusFirst = 1;
    downloadFromABusyServer(server, busy);
    if (HasFatalFailure()) return;
    const std::vector<kivo::test::RecordedRequest> answeredBusy = server.busyAnswers();
    ASSERT_EQ(answeredBusy.size(), 1u);
    const std::string busyRange = answeredBusy[0].header("Range");
    // On a loaded machine loopback answers as late as a far server, whose next parts are asked for
    // while the first answer is awaited (without If-Range), and one of those may reach the server
    // first: its part is then the one asked for again no sooner than the wait, the others going on.
    // Where the download's first request was answered so, every request made once that answer is
    // known (with If-Range, or the size's HEAD) comes after the wait.
    const bool first = busyRange.rfind("bytes=0-", 0) == 0;
    for (const auto& r : server.requests()) {
      if (r.at <= answeredBusy[0].at || (r.method == "GET" && r.header("If-Range").empty())) continue;
      const std::string range = r.header("Range");
      if (!first && range.substr(0, range.find('-')) != busyRange.substr(0, busyRange.find('-'))) continue;
      EXPECT_GE(r.at - answeredBusy[0].at, std::chrono::milliseconds(1000))
          << r.method << " " << range << " came before the server's wait was over (the busy answer was to "
          << busyRange << ")";
    }
  }
}
