// kivo_signin against a sandbox home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/HttpsTestServer.h"
#include "support/LogTimes.h"
#include "support/SigninSandbox.h"

using kivo::test::SigninSandbox;

// Runs the command-line tool as a child process and judges it by its exit status, its output, its
// log and the files it leaves in a sandbox home. Start prepares the environment, arguments and
// redirections and spawns the child; Exec builds on it, reads the output to the end and collects
// the status. The watch test calls Start directly, because that child runs until it is told to
// stop. The fixture's extra variables and error file are read at the start of a run, so a test
// must set them before the run they are meant for.
extern char** environ;

namespace {

// A status of -1 means that the child did not start or was ended by a signal. Exit codes lie
// between 0 and 255, so the two cannot be confused.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;  // with errFile set
};

// Runs the tool with the sandbox's folders; `input` becomes its standard input.
class ToolTest : public ::testing::Test {
 protected:
  SigninSandbox sandbox;
  // Tests assign the whole list, so variables from an earlier assignment do not carry over to
  // later runs.
  std::vector<std::string> extraEnv;
  std::string errFile;  // where the tool's standard error goes, when set

  std::vector<std::string> Environment() {
    // The child gets this list in place of the test's own environment, so settings such as HOME or
    // VEK_ENVIRONMENT on the host do not reach it unless a test adds them.
    std::vector<std::string> env = {"KIVO_HOME=" + sandbox.home(), "KIVO_SYSTEM_ROOT=" + sandbox.root(),
                                    "KIVO_MACHINE_ID_FILE=" + sandbox.base() + "/machine-id", "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // A race-detector build's settings (its suppressions of other libraries' noise) reach the tool.
    if (const char* tsan = ::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    return env;
  }

  // The caller owns outFd and the child: it must read and close the one and wait for the other. A
  // failed spawn still hands back an open outFd.
  pid_t Start(const std::vector<std::string>& args, const std::string& input, int& outFd,
              const std::string& program = KIVO_SIGNIN_TOOL) {
    std::vector<std::string> env = Environment();
    // These arrays hold pointers into the strings of env, tool and copy, so those must stay alive
    // and unchanged until the spawn has returned. Both arrays need the closing null pointer.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string tool = program;
    argv.push_back(tool.data());
    // The argument array takes pointers to mutable characters, which the const args cannot give.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With a file the whole input is ready before the child starts, so the test cannot block on
    // writing to a child that does not read.
    const std::string inFile = sandbox.base() + "/stdin";
    SigninSandbox::Write(inFile, input);
    int out[2];
    EXPECT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!errFile.empty()) {
      // Truncating on open keeps one run's errors from mixing with those of the run before.
      posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    }
    // The child has no use for the read end. The parent closes its own write end after the spawn;
    // if it stayed open, the read loop in Exec would wait forever for the end of the output.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    EXPECT_EQ(0, ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    outFd = out[0];
    return pid;
  }

  ToolRun Exec(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& program = KIVO_SIGNIN_TOOL) {
    int fd = -1;
    const pid_t pid = Start(args, input, fd, program);
    ToolRun run;
    if (pid <= 0) {  // never started
      if (fd >= 0) ::close(fd);
      run.status = -1;
      return run;
    }
    char buffer[4096];
    // Reading comes before waiting: a child that fills the pipe blocks until somebody reads, so
    // waiting first could hang both sides.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!errFile.empty()) run.err = SigninSandbox::Read(errFile);
    return run;
  }
};

TEST_F(ToolTest, LogWritesToTheDefaultLogAndMarkersBringTraceLines) {
  ASSERT_EQ(0, Exec({"log", "--level", "info", "hello"}).status);
  // Without a marker file the trace record is dropped, yet the command succeeds.
  ASSERT_EQ(0, Exec({"log", "--level", "trace", "hidden"}).status);
  ASSERT_EQ(0, Exec({"log", "--level", "info", "token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"}).status);
  SigninSandbox::Write(sandbox.logFolder() + "/zav.trace", "");
  ASSERT_EQ(0, Exec({"log", "--level", "trace", "--component", "Probe", "--error-id", "E7", "shown"}).status);
  // With no text among the arguments the message is read from standard input, and its final
  // newline does not become part of the description.
  ASSERT_EQ(0, Exec({"log", "--level=warn"}, "from standard input\n").status);
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  // Five successful runs leave four lines: the hidden trace record is missing, and the token run
  // left a notice in place of its text.
  ASSERT_EQ(4u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(".* Component=vek-lib_KivoSignin Description=\"hello\"")));
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("Description=\"Found access/device token. Log skipped.\"$")));
  EXPECT_TRUE(std::regex_search(lines[2], std::regex("Component=vek-lib_Probe ErrorID=E7 Description=\"shown\"$")));
  EXPECT_TRUE(std::regex_search(lines[3], std::regex("Description=\"from standard input\"$")));
  EXPECT_EQ(2, Exec({"log", "--level", "loud", "x"}).status);
}

// A record that could not be written is a failure with its reason on one line, not a quiet success:
// the log folder's place taken by a file, the log itself a link to another file.
TEST_F(ToolTest, LogFailsWithAReasonWhenTheRecordIsNotWritten) {
  errFile = sandbox.base() + "/stderr";
  const std::string logs = sandbox.home() + "/Library/Logs";
  const std::string victim = sandbox.base() + "/victim";
  SigninSandbox::Write(victim, "keep");
  ASSERT_EQ(0, ::mkdir((sandbox.home() + "/Library").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(logs.c_str(), 0700));
  SigninSandbox::Write(sandbox.logFolder(), "not a folder");
  struct Case {
    const char* what;
    // Prepares the log path for its case on top of what the previous one left. The first has
    // nothing to do, as the file is already in place; the second removes that file and makes a
    // real folder, so the order of the cases matters.
    void (*spoil)(const std::string& folder, const std::string& victim);
  } cases[] = {
      {"a file in the folder's place", [](const std::string&, const std::string&) {}},
      {"the log a link to another file",
       [](const std::string& folder, const std::string& victim) {
         ASSERT_EQ(0, ::unlink(folder.c_str()));
         ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
         ASSERT_EQ(0, ::symlink(victim.c_str(), (folder + "/VekClient_default.log").c_str()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(sandbox.logFolder(), victim);
    const ToolRun run = Exec({"log", "--level", "error", "lost"});
    EXPECT_EQ(1, run.status);
    // The match must cover the whole text, so a second line of output would fail it.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("kivo_signin: [^\n]+\n"))) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("not written")) << run.err;
    // An unchanged target shows that the tool did not write through the link.
    EXPECT_EQ("keep", SigninSandbox::Read(victim));
  }
  // With the log usable again the record is written and the status is 0.
  ASSERT_EQ(0, ::unlink(sandbox.defaultLog().c_str()));
  // The unlink above removed the link and not the file it names, so the tool can create a real log
  // at that path.
  const ToolRun run = Exec({"log", "--level", "error", "kept"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("Description=\"kept\"$"))) << lines[0];
}

TEST_F(ToolTest, DeviceIdHashAndBase64) {
  // Environment names this file in KIVO_MACHINE_ID_FILE, so the device id does not depend on the
  // host.
  SigninSandbox::Write(sandbox.base() + "/machine-id", "kskt-serial\n");
  const ToolRun device = Exec({"device-id", "--type", "1"});
  ASSERT_EQ(0, device.status);
  EXPECT_TRUE(std::regex_match(device.out, std::regex("[0-9a-f]{64}-[0-9a-f]{64}\n"))) << device.out;
  EXPECT_TRUE(std::regex_match(Exec({"device-id"}).out, std::regex("[0-9a-f]{64}\n")));

  // The default type prints 64 hex digits, a 32-byte digest, while type 0 prints 40, a 20-byte
  // one.
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n", Exec({"hash"}, "abc").out);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d\n", Exec({"hash", "--type", "0"}, "abc").out);
  // Empty input is a failure of the command, 1, and not a usage error, 2.
  EXPECT_EQ(1, Exec({"hash"}, "").status);
  EXPECT_EQ("Zm9vYg==\n", Exec({"base64"}, "foob").out);
  EXPECT_EQ("-__-\n", Exec({"base64", "--url"}, "\xfb\xff\xfe").out);
  // The library's decoder counts a newline as zero bits, so the command has to drop line breaks
  // before decoding. Decoded bytes are printed without an added newline.
  EXPECT_EQ("foob", Exec({"base64", "--decode"}, "Zm9v\nYg==\n").out);
  EXPECT_EQ(2, Exec({"nonsense"}).status);
}

TEST_F(ToolTest, WatchPrintsChangesAndUnreadableReplacements) {
  const std::string file = sandbox.base() + "/F";
  int fd = -1;
  const pid_t pid = Start({"watch", file}, "", fd);
  ASSERT_GT(pid, 0);
  // Give the watch a moment to be set up, then change the file until its first report arrives.
  std::string out;
  char buffer[256];
  // Reads must not block here: while the tool is silent the loop still has to change the file
  // again and check its deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool removed = false;
  // A change made before the watch is set up goes unseen, so the file is replaced on each pass
  // until the first report arrives. After that a named pipe takes its place once, and the loop
  // waits for the line ending in 2.
  while (std::chrono::steady_clock::now() < deadline && out.find("2\n") == std::string::npos) {
    if (out.find("0 signed-in\n") == std::string::npos) {
      // Writing beside the file and renaming makes the new contents appear in one step, so the
      // watch cannot catch a half-written file.
      SigninSandbox::Write(sandbox.base() + "/t", "signed-in");
      ::rename((sandbox.base() + "/t").c_str(), file.c_str());
    } else if (!removed) {
      ::unlink(file.c_str());
      ::mkfifo(file.c_str(), 0600);  // created in its place and not readable as a file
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
  // SIGTERM must lead to an orderly exit with 0; a child killed by the signal itself would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every file below a folder whose bytes contain the text.
std::vector<std::string> FilesContaining(const std::string& folder, const std::string& text) {
  // The callback of nftw gets no user data, so the result list and the search text reach it
  // through static pointers. They point at this call's locals, so two searches must not run at the
  // same time.
  static std::vector<std::string>* found;
  static const std::string* needle;
  std::vector<std::string> files;
  found = &files;
  needle = &text;
  nftw(folder.c_str(),
       [](const char* p, const struct stat* st, int type, struct FTW*) {
         // The extra S_ISREG test leaves out named pipes and other special files, where a read
         // could block. Links are not followed because of FTW_PHYS.
         if (type == FTW_F && S_ISREG(st->st_mode) && SigninSandbox::Read(p).find(*needle) != std::string::npos) {
           found->push_back(p);
         }
         // A value other than zero would end the walk early.
         return 0;
       },
       16, FTW_PHYS);
  return files;
}

TEST_F(ToolTest, StorageCommandsKeepSecretsEncrypted) {
  extraEnv = {"KIVO_KEYCHAIN_KEY_STORE=file", "VEK_ENVIRONMENT=PROD"};
  ASSERT_EQ(0, Exec({"storage", "save", "--service", "S", "--account", "A"}, "s3cr3t").status);
  // (the test's own standard-input file lies beside home and root)
  EXPECT_TRUE(FilesContaining(sandbox.home(), "s3cr3t").empty());
  EXPECT_TRUE(FilesContaining(sandbox.root(), "s3cr3t").empty());
  const ToolRun got = Exec({"storage", "get", "--service", "S", "--account", "A"});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ("s3cr3t\n", got.out);
  EXPECT_EQ(8, Exec({"storage", "get", "--service", "S", "--account", "B"}).status);
  EXPECT_EQ(5, Exec({"storage", "save", "--service", "S", "--account", "A"}, "").status);

  // One flipped byte in the item file: access denied.
  const std::string items = sandbox.home() + "/Library/Keychains/VekItems";
  std::string item;
  // One item has been saved so far; its file is found by the marker in its bytes, so the test does
  // not depend on file names.
  for (const auto& file : FilesContaining(items, "KIVOKC\x01\n")) item = file;
  ASSERT_FALSE(item.empty());
  std::string bytes = SigninSandbox::Read(item);
  // Flipping a bit keeps the length the same, so the tool can notice the change only by checking
  // the contents.
  bytes[bytes.size() - 20] ^= 0x01;
  SigninSandbox::Write(item, bytes);
  const ToolRun denied = Exec({"storage", "get", "--service", "S", "--account", "A"});
  EXPECT_EQ(9, denied.status);
  EXPECT_EQ("", denied.out);

  // Proxy credentials persisted by one process are read by the next; the password is never printed.
  ASSERT_EQ(0, Exec({"proxy", "save", "--persist"}, "kskt-proxy\nproxy-pw-1\n").status);
  const ToolRun proxy = Exec({"proxy", "get"});
  EXPECT_EQ(0, proxy.status);
  EXPECT_EQ("kskt-proxy\n", proxy.out);
  EXPECT_TRUE(FilesContaining(sandbox.home(), "proxy-pw-1").empty());

  EXPECT_EQ("Zubro User Info\n", Exec({"principal-item-name"}).out);
  extraEnv = {"VEK_ENVIRONMENT=STAGE"};
  EXPECT_EQ("Zubro User Info (STG)\n", Exec({"principal-item-name"}).out);
  EXPECT_EQ(2, Exec({"storage", "save", "--service", "S"}).status);
  EXPECT_EQ(2, Exec({"storage", "copy", "--service", "S", "--account", "A"}).status);
}

// The key in the Secret Service: a private session bus with an unlocked keyring of a test password.
TEST_F(ToolTest, SecretServiceHoldsTheKey) {
  for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/timeout"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }
  const std::string xdg = sandbox.base() + "/xdg";
  ASSERT_EQ(0, ::mkdir(xdg.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((xdg + "/run").c_str(), 0700));
  // A home and runtime folder inside the sandbox keep the keyring's files away from the user's
  // own. The tool's path travels in a variable, so the script needs no quoting for it.
  extraEnv = {"HOME=" + xdg, "XDG_DATA_HOME=" + xdg + "/data", "XDG_RUNTIME_DIR=" + xdg + "/run",
              "XDG_CONFIG_HOME=" + xdg + "/config", "KIVO_TOOL=" KIVO_SIGNIN_TOOL};
  // Exit 90 marks a keyring that could not be started, which skips the test; 91 marks a failed
  // save, which fails it. The final exec makes the status of the get command the script's own.
  const std::string script =
      "printf kskt-keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\n"
      "printf s3cr3t | \"$KIVO_TOOL\" storage save --service S --account A || exit 91\n"
      "exec \"$KIVO_TOOL\" storage get --service S --account A\n";
  // The first argument is the limit in seconds for timeout, so a bus or keyring that hangs cannot
  // stall the test run.
  const ToolRun run = Exec({"60", "dbus-run-session", "--", "/bin/sh", "-c", script}, "", "/usr/bin/timeout");
  if (run.status == 90) GTEST_SKIP() << "no keyring daemon could be started here";
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("s3cr3t\n", run.out);
  const std::string items = sandbox.home() + "/Library/Keychains/VekItems";
  EXPECT_NE(std::string::npos, SigninSandbox::Read(items + "/store").find("provider=secret-service\n"));
  struct stat st {};
  // Unlike stat, lstat also succeeds on a dangling link, so its failure means that nothing at all
  // has this name.
  EXPECT_NE(0, ::lstat((sandbox.home() + "/Library/Keychains/VekKey/key").c_str(), &st)) << "no key file";
  EXPECT_TRUE(FilesContaining(sandbox.home(), "s3cr3t").empty());

  // Without the session the key cannot be had: denied, and nothing is recreated in the clear.
  extraEnv = {"HOME=" + xdg};
  const ToolRun outside = Exec({"storage", "get", "--service", "S", "--account", "A"});
  EXPECT_EQ(9, outside.status);
  EXPECT_EQ("", outside.out);
  // Saving must fail as well. Falling back to a new key in a file would put a second key beside
  // the one that the existing item needs.
  EXPECT_NE(0, Exec({"storage", "save", "--service", "S", "--account", "B"}, "other").status);
  EXPECT_NE(0, ::lstat((sandbox.home() + "/Library/Keychains/VekKey/key").c_str(), &st));
  EXPECT_NE(std::string::npos, SigninSandbox::Read(items + "/store").find("provider=secret-service\n"));
}

}  // namespace

namespace {

TEST_F(ToolTest, HttpRetriesStatusesAndTrust) {
  kivo::test::TestCA ca;
  kivo::test::HttpsTestServer server(ca);
  extraEnv = {"KIVO_CA_FILE=" + ca.caFile()};

  // A stalling server, two retries, T = 2 "seconds" of 50 ms: three attempts 2 and 4 seconds apart.
  // It has a server of its own: one may record an attempt the client already gave up on only later,
  // or never, so that count is no measure (the tool's log is).
  kivo::test::HttpsTestServer stallServer(ca);
  const ToolRun stalled = Exec({"http", "--method", "GET", "--url", stallServer.url("/stall"), "--retries", "2",
                                "--timeout", "2", "--second-ms", "50"});
  EXPECT_EQ(6, stalled.status) << stalled.out;
  EXPECT_LE(stallServer.seenCount(), 3u);
  // Timed from the tool's own log, not from when the server got round to each request: an attempt ends
  // after the idle limit, then comes the wait (whole-millisecond stamps: up to 1 ms short).
  const std::string log = sandbox.defaultLog();
  const auto starts = kivo::test::LogTimesOf(log, "SendHttpRequestSync: Request about to start");
  const auto retry1 = kivo::test::LogTimesOf(log, "SendHttpRequestSync: retry count: 1");
  const auto retry2 = kivo::test::LogTimesOf(log, "SendHttpRequestSync: retry count: 2");
  // The entries are indexed below, so their number is asserted first: one start for the first
  // attempt and one for each of the two retries.
  ASSERT_EQ(3u, starts.size());
  ASSERT_EQ(1u, retry1.size());
  ASSERT_EQ(1u, retry2.size());
  // Two seconds of 50 ms make an idle limit of 100 ms; the first wait is also 100 ms and the
  // second 200 ms. Only lower bounds are checked, since a busy machine can stretch any gap.
  EXPECT_GE(retry1[0] - starts[0], 100 - 1);
  EXPECT_GE(starts[1] - retry1[0], 100 - 1);
  EXPECT_GE(retry2[0] - starts[1], 100 - 1);
  EXPECT_GE(starts[2] - retry2[0], 200 - 1);

  const ToolRun unavailable =
      Exec({"http", "--method", "POST", "--url", server.url("/status/503"), "--retries", "2", "--second-ms", "20"});
  EXPECT_EQ(15, unavailable.status);
  // Two retries were allowed, but a 503 is a final answer and is returned after one request.
  EXPECT_EQ(1u, server.seenCount());
  EXPECT_NE(std::string::npos, unavailable.out.find("status=15\nhttpCode=503\n")) << unavailable.out;
  EXPECT_NE(std::string::npos, unavailable.out.find("\nheader=Retry-After: 7\n")) << unavailable.out;
  EXPECT_NE(std::string::npos, unavailable.out.find("\nbodySize=10\n")) << unavailable.out;

  EXPECT_EQ(6, Exec({"http", "--method", "POST", "--url", server.url("/status/408"), "--retries", "1",
                     "--second-ms", "20"}).status);
  // The count runs on through the test: one request for the 503 and two for the 408, which is
  // retried once.
  EXPECT_EQ(3u, server.seenCount());

  const ToolRun echoed = Exec({"http", "--method", "PUT", "--url", server.url("/echo")}, "kskt body");
  EXPECT_EQ(0, echoed.status);
  EXPECT_NE(std::string::npos, echoed.out.find("\nbodySize=9\n")) << echoed.out;
  EXPECT_EQ("PUT", server.seen().back().method);
  EXPECT_EQ("kskt body", server.seen().back().body);

  // The server's certificate comes from the first authority, so a client that trusts only this
  // second one must refuse the connection.
  kivo::test::TestCA other;
  extraEnv = {"KIVO_CA_FILE=" + other.caFile()};
  const ToolRun untrusted = Exec({"http", "--method", "GET", "--url", server.url("/echo")});
  EXPECT_EQ(16, untrusted.status) << untrusted.out;
  // Still four, the fourth being the PUT: the refused connection ended before a request was sent.
  EXPECT_EQ(4u, server.seenCount());

  // An unsupported method and a missing one are both usage errors.
  EXPECT_EQ(2, Exec({"http", "--method", "PATCH", "--url", server.url("/echo")}).status);
  EXPECT_EQ(2, Exec({"http", "--url", server.url("/echo")}).status);
}

}  // namespace
