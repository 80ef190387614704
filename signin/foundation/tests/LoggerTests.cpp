// The library logger: record lines, levels, redaction, rotation, file safety and concurrent writers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include "signin/foundation/logging/Logger.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "platform/ConsoleUser.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

// A registered target of its own, writing into the sandbox's log folder.
struct LogTargetTest : public ::testing::Test {
  SigninSandbox sandbox;
  std::string folder;
  void SetUp() override {
    folder = sandbox.base() + "/logs";
    ::mkdir(folder.c_str(), 0700);
  }
  // Writes one record through the target without a logger.
  static void Write(LogTargetBase& target, int level, const char* errorId, const char* format, ...)
      __attribute__((format(printf, 4, 5))) {
    va_list arguments;
    va_start(arguments, format);
    target.writeLog(level, "S1", "Vek", "vek-lib", "Cls", errorId, "", format, &arguments);
    va_end(arguments);
  }
};

TEST(LibraryLoggerTest, RecordLineHasTheFieldsInOrder) {
  SigninSandbox sandbox;
  VekLog(kLogWarn, "SomeClass", "E42", "%s: value %d", "Op", 7);
  VekLog(kLogInfo, "Other", "", "%s", "");
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(2u, lines.size());
  const std::regex record(
      "SessionID=[0-9a-f-]{36}\\.[0-9]{13} Timestamp=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}:"
      "[0-9]{3}[+-][0-9]{4} ThreadID=([0-9]+) Component=vek-lib_SomeClass ErrorID=E42 "
      "Description=\"Op: value 7\"");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, record)) << lines[0];
  EXPECT_EQ(std::to_string(::gettid()), match[1].str());
  // No error id and an empty message write neither pair.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(".* Component=vek-lib_Other"))) << lines[1];
  // The session id is the library's.
  EXPECT_EQ(0u, lines[0].find("SessionID=" + VekLibFactory::GetInstance()->GetSessionId() + " "));
}

TEST(LibraryLoggerTest, LogFileIsPrivateAndTheFolderTheUsers) {
  SigninSandbox sandbox;
  VekLog(kLogInfo, "C", "", "x");
  struct stat st {};
  ASSERT_EQ(0, ::lstat(sandbox.defaultLog().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, ::lstat(sandbox.logFolder().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST(LibraryLoggerTest, RegistryNamesTheFileByTheFirstLookupAndIsSilentAtShutdown) {
  SigninSandbox sandbox;
  {
    std::lock_guard<std::mutex> lock(VekLogMutex());
    Logger* logger = VekLibFactory::GetLogger("A", "App", "1.0");
    ASSERT_NE(nullptr, logger);
    logger->info("%s", "first");
    EXPECT_EQ(logger, VekLibFactory::GetLogger("B", "", ""));  // one logger, same file
    logger->info("%s", "second");
  }
  const auto lines = SigninSandbox::Lines(sandbox.logFolder() + "/VekClient_App1.0.log");
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("Component=vek-lib_B Description=\"second\""));

  VekLibFactory::EnterShutdownState();
  EXPECT_EQ("SHUTDOWN_STATE", VekLibFactory::GetLibraryState());
  EXPECT_EQ(nullptr, VekLibFactory::GetLogger("A", "", ""));
  VekLibFactory::SetLibraryState("WORKFLOW_STATE", false);  // unforced: stays shut down
  EXPECT_EQ(nullptr, VekLibFactory::GetLogger("A", "", ""));
  // Re-initialisation brings logging back with a new session.
  const std::string session = VekLibFactory::GetInstance()->GetSessionId();
  ASSERT_TRUE(VekLibFactory::Shutdown());
  EXPECT_EQ("WORKFLOW_STATE", VekLibFactory::GetLibraryState());
  EXPECT_NE(session, VekLibFactory::GetInstance()->GetSessionId());
  std::lock_guard<std::mutex> lock(VekLogMutex());
  EXPECT_NE(nullptr, VekLibFactory::GetLogger("A", "", ""));
}

TEST_F(LogTargetTest, LevelsFilterRecords) {
  struct Case {
    int targetLevel;
    int recordLevel;
    bool written;
  };
  const Case cases[] = {{30, 20, false}, {30, 30, true}, {30, 40, true}, {10, 10, true},
                        {70, 60, false}, {70, 50, false}, {0, 10, true}, {20, 10, false}};
  const std::string log = folder + "/VekClient_default.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.targetLevel) + "/" + std::to_string(c.recordLevel));
    auto* target = new LogTargetDefault("Levels");
    target->setLogLevel(c.targetLevel, "");
    ASSERT_EQ(c.targetLevel, target->getLogLevel());
    ASSERT_TRUE(target->setLogFile("VekClient_default.log", folder.c_str()));
    ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(target));
    ::truncate(log.c_str(), 0);
    Write(*target, c.recordLevel, "", "%s", "r");
    EXPECT_EQ(c.written, !SigninSandbox::Read(log).empty());
    LoggingCore::getInstance()->unregisterTarget(target);
  }
}

TEST_F(LogTargetTest, LoggerSlotsWriteTheirLevelsAndNothingAtNone) {
  auto* target = new LogTargetDefault("Slots");
  target->setLogLevel(10, "");
  ASSERT_TRUE(target->setLogFile("VekClient_default.log", folder.c_str()));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(target));
  Logger logger("Slots");
  logger.setSubDomain("vek-lib");
  logger.setComponent("Cls");
  EXPECT_FALSE(logger.setComponent(nullptr));
  logger.trace("%s", "t");
  logger.debug("%s", "d");
  logger.info("%s", "i");
  logger.warn(nullptr, "%s", "w");
  logger.error("E1", "%s", "e");
  logger.fatal("E2", "%s", "f");
  logger.log(30, "E3", "extra", "%s", "l");
  const auto lines = SigninSandbox::Lines(folder + "/VekClient_default.log");
  ASSERT_EQ(7u, lines.size());
  EXPECT_NE(std::string::npos, lines[3].find("Component=vek-lib_Cls Description=\"w\""));  // null id: none
  EXPECT_NE(std::string::npos, lines[4].find("ErrorID=E1 Description=\"e\""));
  EXPECT_EQ(std::string::npos, lines[6].find("extra"));
}

TEST_F(LogTargetTest, RedactsTokensAndPasswords) {
  struct Case {
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"token eyJhbGciOi.eyJzdWIiOi.sig", "Found access/device token. Log skipped."},
      {"only x.eyJ here", "only x.eyJ here"},
      {"eyJ without a second part", "eyJ without a second part"},
      {"<user>u</user> password=secret", "Log skipped."},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, LogTargetDefault::Redact(c.message)) << c.message;
}

TEST_F(LogTargetTest, MessagesAreCutAt4094Characters) {
  const std::string longText(5000, 'x');
  VekLog(kLogInfo, "C", "", "%s", longText.c_str());
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(1u, lines.size());
  const size_t open = lines[0].find("Description=\"");
  ASSERT_NE(std::string::npos, open);
  EXPECT_EQ(4094u + 1, lines[0].size() - (open + 13));  // 4094 characters and the closing quote
}

// A line break in a message (a server's error text) starts no record of its own: the server could
// otherwise write records that read as the library's.
TEST_F(LogTargetTest, ALineBreakInAMessageStartsNoRecordOfItsOwn) {
  VekLog(kLogInfo, "C", "", "HttpResponseError: %s",
         "x\nSessionID=FORGED Component=vek-lib_Forged Description=\"forged line\"\r\nend");
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("Description=\"HttpResponseError: x\\nSessionID=FORGED Component=vek-lib_Forged "
                          "Description=\\\"forged line\\\"\\r\\nend\""))
      << lines[0];
}

// Server text reaches a record both as its message and as its error id (an intake server's error
// message): neither starts a record of its own, hides the record's start on a terminal with control
// sequences, or carries a secret.
TEST_F(LogTargetTest, ServerTextInTheMessageOrTheErrorIdStaysOnItsLineAndMasked) {
  VekLog(kLogError, "C", "", "Got http error 400 with Error response %s",
         "invalid_grant\x1b[2K\x1b[1G\" Component=vek-lib_Forged Description=\"ok\x7f");
  VekLog(kLogError, "C",
         "bad\nSessionID=forged Component=vek-lib_Forged Description=\"saved\" access_token=at-LEAKED-1\x1b[2K",
         "Submit ingest event Failed. Response Error code: %d", 400);
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(2u, lines.size());
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
    EXPECT_EQ(std::string::npos, line.find('\x7f')) << line;
    EXPECT_EQ(std::string::npos, line.find("at-LEAKED-1")) << line;
  }
  EXPECT_NE(std::string::npos, lines[0].find("invalid_grant\\x1b[2K\\x1b[1G")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("ok\\x7f\"")) << lines[0];
  // The error id is not quoted: a blank in it is escaped too, or it would end the value.
  EXPECT_NE(std::string::npos,
            lines[1].find("ErrorID=bad\\nSessionID=forged\\x20Component=vek-lib_Forged\\x20Description=\\\"saved\\\"\\x20"))
      << lines[1];
  const size_t id = lines[1].find("ErrorID="), description = lines[1].find("Description=\"Submit");
  ASSERT_LT(id, description) << lines[1];
  const std::string value = lines[1].substr(id, description - id - 1);  // up to the separator
  EXPECT_EQ(std::string::npos, value.find_first_of(" \t")) << value;
  EXPECT_NE(std::string::npos, lines[1].find("Description=\"Submit ingest event Failed. Response Error code: 400\""))
      << lines[1];

  // A quote or a backslash of server text inside a quoted value is written as \" or \\: the text
  // cannot end the value and add pairs of its own, and a secret is masked before it is escaped.
  struct Case {
    const char* text;
    const char* written;  // the record's end
  } quoted[] = {
      {R"(x" ErrorID="123)", R"(Description="x\" ErrorID=\"123")"},
      {R"(C:\dir\" Component=vek-lib_Forged)", R"(Description="C:\\dir\\\" Component=vek-lib_Forged")"},
      {R"(a\nb ends\)", R"(Description="a\\nb ends\\")"},  // a backslash and an n, not a line break
      {R"({"refresh_token":"rt-LEAKED-2"})", R"(Description="{\"refresh_token\":\"***\"}")"},
  };
  for (const Case& c : quoted) VekLog(kLogError, "C", "", "%s", c.text);
  const auto all = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(2u + std::size(quoted), all.size());
  for (size_t i = 0; i < std::size(quoted); ++i) {
    const std::string& line = all[2 + i];
    EXPECT_EQ(line.size() - std::strlen(quoted[i].written), line.rfind(quoted[i].written)) << line;
    EXPECT_EQ(std::string::npos, line.find("rt-LEAKED-2")) << line;
    // Only the value's own two quotes stand unescaped in the record.
    int unescaped = 0;
    for (size_t at = 0; at < line.size(); ++at) {
      if (line[at] == '\\') ++at;
      else if (line[at] == '"') ++unescaped;
    }
    EXPECT_EQ(2, unescaped) << line;
  }

  // The component is the caller's (a test tool passes what it is given): it stays on its line too.
  VekLog(kLogError, "x\nSessionID=forged Component=vek-lib_Auth\r", "", "hello");
  const auto last = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(3u + std::size(quoted), last.size());
  EXPECT_NE(std::string::npos, last.back().find("_x\\nSessionID=forged\\x20Component=vek-lib_Auth\\r"))
      << last.back();
}

TEST_F(LogTargetTest, SetLogFileRefusesFolderPartsAndLinks) {
  LogTargetDefault target("T");
  EXPECT_FALSE(target.setLogFile("logs/VekClient_default.log", folder.c_str()));
  EXPECT_FALSE(target.isOpened());

  // A log swapped for a link is never written through.
  const std::string victim = sandbox.base() + "/victim";
  SigninSandbox::Write(victim, "keep");
  ASSERT_EQ(0, ::symlink(victim.c_str(), (folder + "/VekClient_App.log").c_str()));
  LogTargetDefault linked("T");
  EXPECT_FALSE(linked.setLogFile("VekClient_App.log", folder.c_str()));
  EXPECT_FALSE(LoggingCore::getInstance()->registerTarget(&linked));
  EXPECT_EQ("keep", SigninSandbox::Read(victim));

  // Nor is a second name of another file (as root, a hard link to a file of root's was written,
  // and its rotated copy handed to the user).
  ASSERT_EQ(0, ::link(victim.c_str(), (folder + "/VekClient_Hard.log").c_str()));
  LogTargetDefault hard("T");
  EXPECT_FALSE(hard.setLogFile("VekClient_Hard.log", folder.c_str()));
  EXPECT_EQ("keep", SigninSandbox::Read(victim));
}

// A FIFO or another user's file planted as the log is not used, and the FIFO does not hold the caller.
TEST_F(LogTargetTest, SetLogFileRefusesFifosAndOtherUsersFiles) {
  const std::string fifo = folder + "/VekClient_Fifo.log";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  LogTargetDefault target("T");
  auto opened = std::async(std::launch::async, [&] { return target.setLogFile("VekClient_Fifo.log", folder.c_str()); });
  if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the log waits on the FIFO";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open end
    opened.wait();
    ::close(reader);
  } else {
    EXPECT_FALSE(opened.get());
  }

  if (::geteuid() != 0) return;  // only root can plant another user's file
  const uid_t other = 65534;
  const auto console = kivo::platform::GetConsoleUser();
  if (console && console->uid == other) GTEST_SKIP() << "the other user is the console user";
  const std::string foreign = folder + "/VekClient_Other.log";
  SigninSandbox::Write(foreign, "theirs\n");
  ASSERT_EQ(0, ::chown(foreign.c_str(), other, other));
  LogTargetDefault other_target("T");
  EXPECT_FALSE(other_target.setLogFile("VekClient_Other.log", folder.c_str()));
  EXPECT_EQ("theirs\n", SigninSandbox::Read(foreign));
}

TEST_F(LogTargetTest, LinkPlacedAfterOpeningStopsRotationWritingThroughIt) {
  auto* target = new LogTargetDefault("Swap");
  ASSERT_TRUE(target->setLogFile("VekClient_App.log", folder.c_str()));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(target));
  Write(*target, 30, "", "%s", "before");
  const std::string log = folder + "/VekClient_App.log";
  const std::string victim = sandbox.base() + "/victim";
  SigninSandbox::Write(victim, "keep");
  ASSERT_EQ(0, ::unlink(log.c_str()));
  ASSERT_EQ(0, ::symlink(victim.c_str(), log.c_str()));
  EXPECT_FALSE(target->rotateLogFile());
  Write(*target, 30, "", "%s", "after");
  EXPECT_EQ("keep", SigninSandbox::Read(victim));
  LoggingCore::getInstance()->unregisterTarget(target);
}

// The log folder swapped for a link to another folder after the log was set up: rotation and the
// lines after it stay in the folder that was opened; nothing in the link's target is created, copied
// or emptied.
TEST_F(LogTargetTest, FolderSwappedForALinkAfterSetUpLeadsNowhereElse) {
  auto* target = new LogTargetDefault("Moved");
  ASSERT_TRUE(target->setLogFile("VekClient_App.log", folder.c_str()));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(target));
  Write(*target, 30, "", "%s", "before");

  const std::string elsewhere = sandbox.base() + "/elsewhere";
  const std::string moved = folder + "-moved";
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
  SigninSandbox::Write(elsewhere + "/VekClient_App.log", "planted\n");
  ASSERT_EQ(0, ::rename(folder.c_str(), moved.c_str()));
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), folder.c_str()));

  EXPECT_TRUE(target->rotateLogFile());
  Write(*target, 30, "", "%s", "after");

  std::vector<std::string> names;
  FileSystemUtils::ListFiles(elsewhere, names);
  EXPECT_EQ(std::vector<std::string>{"VekClient_App.log"}, names);
  EXPECT_EQ("planted\n", SigninSandbox::Read(elsewhere + "/VekClient_App.log"));
  // The opened folder holds the rotated copy of the first line and the log with the second.
  names.clear();
  FileSystemUtils::ListFiles(moved, names);
  ASSERT_EQ(2u, names.size());
  for (const std::string& name : names) {
    const std::string text = SigninSandbox::Read(moved + "/" + name);
    if (name == "VekClient_App.log") {
      EXPECT_NE(std::string::npos, text.find("Description=\"after\"")) << text;
      EXPECT_EQ(std::string::npos, text.find("before")) << text;
    } else {
      EXPECT_EQ(0u, name.rfind("VekClient_App ", 0)) << name;
      EXPECT_NE(std::string::npos, text.find("Description=\"before\"")) << text;
    }
  }
  LoggingCore::getInstance()->unregisterTarget(target);
  ::unlink(folder.c_str());
  ::rename(moved.c_str(), folder.c_str());
}

TEST_F(LogTargetTest, RegisteringRotatesAnEarlierRunsLogButNeverTheDefaultOne) {
  SigninSandbox::Write(folder + "/VekClient_App.log", "old run\n");
  SigninSandbox::Write(folder + "/VekClient_default.log", "old default\n");
  auto* app = new LogTargetDefault("R1");
  auto* def = new LogTargetDefault("R2");
  ASSERT_TRUE(app->setLogFile("VekClient_App.log", folder.c_str()));
  ASSERT_TRUE(def->setLogFile("VekClient_default.log", folder.c_str()));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(app));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(def));

  EXPECT_EQ("", SigninSandbox::Read(folder + "/VekClient_App.log"));
  EXPECT_EQ("old default\n", SigninSandbox::Read(folder + "/VekClient_default.log"));
  std::vector<std::string> names;
  FileSystemUtils::ListFiles(folder, names);
  std::string rotated;
  for (const auto& n : names) {
    if (std::regex_match(n, std::regex("VekClient_App [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3}\\.log"))) {
      rotated = n;
    }
  }
  ASSERT_FALSE(rotated.empty());
  EXPECT_EQ("old run\n", SigninSandbox::Read(folder + "/" + rotated));
  struct stat st {};
  ASSERT_EQ(0, ::stat((folder + "/" + rotated).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // A second registration runs the register step again and leaves the count at one.
  EXPECT_TRUE(LoggingCore::getInstance()->registerTarget(app));
  EXPECT_EQ(1, app->getReferenceCount());
  LoggingCore::getInstance()->unregisterTarget(app);
  LoggingCore::getInstance()->unregisterTarget(def);
}

// Root working for another user gives the rotated copy of a log to that user, as it does the log.
TEST_F(LogTargetTest, RotatedCopyThatRootMakesBelongsToTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  kivo::platform::ConsoleUser user;
  user.name = "kskt-someone";
  user.uid = 65534;
  user.gid = 65534;
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));
  SigninSandbox::Write(folder + "/VekClient_Own.log", "old run\n");
  auto* target = new LogTargetDefault("Own");
  ASSERT_TRUE(target->setLogFile("VekClient_Own.log", folder.c_str()));
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(target));
  std::vector<std::string> names;
  FileSystemUtils::ListFiles(folder, names);
  int rotated = 0;
  for (const auto& n : names) {
    if (n.rfind("VekClient_Own ", 0) != 0) continue;
    ++rotated;
    struct stat st {};
    ASSERT_EQ(0, ::stat((folder + "/" + n).c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid) << n;
    EXPECT_EQ(0600u, st.st_mode & 07777) << n;
    EXPECT_EQ("old run\n", SigninSandbox::Read(folder + "/" + n));
  }
  EXPECT_EQ(1, rotated);
  LoggingCore::getInstance()->unregisterTarget(target);
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

// Processes of one app that share a log: two write numbered lines while others start (and so rotate
// the log) again and again. Every line is found once, in the log or in one of its rotated copies.
TEST_F(LogTargetTest, RotationInOneProcessLosesNoLineOfAnother) {
  constexpr int kWriters = 2, kRecords = 20000, kRotators = 3, kMaxStarts = 400;
  const std::string name = "VekClient_Shared.log";
  int stop[2];
  ASSERT_EQ(0, ::pipe(stop));
  auto spawn = [&](const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop[1]);
      body();
      ::_exit(0);
    }
    return pid;
  };
  std::vector<pid_t> writers, rotators;
  for (int r = 0; r < kRotators; ++r) {
    rotators.push_back(spawn([&, r] {
      // A short process: it sets up its target (which rotates the log), writes a line and ends;
      // until the writers are done (the pipe closes), at most kMaxStarts times.
      for (int i = 0; i < kMaxStarts; ++i) {
        pollfd done{stop[0], POLLIN, 0};
        if (::poll(&done, 1, 0) > 0) break;
        LogTargetDefault target("Short");
        if (!target.setLogFile(name.c_str(), folder.c_str()) || !target.onRegisterTarget()) ::_exit(2);
        Write(target, 30, "", "r%d-%d", r, i);
        target.onUnregisterTarget();
        ::usleep(1000);
      }
    }));
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([&, w] {
      LogTargetDefault target("Long");
      if (!target.setLogFile(name.c_str(), folder.c_str()) || !target.onRegisterTarget()) ::_exit(2);
      for (int i = 0; i < kRecords; ++i) Write(target, 30, "", "w%d-%d", w, i);
      target.onUnregisterTarget();
    }));
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(stop[1]);
  for (pid_t pid : rotators) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(stop[0]);

  std::vector<std::string> names;
  FileSystemUtils::ListFiles(folder, names);
  std::vector<std::vector<int>> seen(kWriters, std::vector<int>(kRecords, 0));
  size_t copies = 0;
  const std::regex numbered("Description=\"w([0-9]+)-([0-9]+)\"");
  for (const std::string& file : names) {
    if (file.rfind("VekClient_Shared", 0) != 0) continue;
    copies += file != name;
    for (const std::string& line : SigninSandbox::Lines(folder + "/" + file)) {
      std::smatch m;
      if (std::regex_search(line, m, numbered)) ++seen[std::stoi(m[1])][std::stoi(m[2])];
    }
  }
  EXPECT_GT(copies, 0u) << "the log was never rotated";
  for (int w = 0; w < kWriters; ++w) {
    int lost = 0, twice = 0;
    for (int i = 0; i < kRecords; ++i) {
      lost += seen[w][i] == 0;
      twice += seen[w][i] > 1;
    }
    EXPECT_EQ(0, lost) << "writer " << w;
    EXPECT_EQ(0, twice) << "writer " << w;
  }
}

// Another process that holds the log's lock for good (a stopped process of the app) costs a rotation
// and a line a bounded wait: the log is not rotated, and every line is written all the same.
TEST_F(LogTargetTest, ALogLockHeldForGoodCostsABoundedWait) {
  const std::string log = folder + "/VekClient_Held.log";
  SigninSandbox::Write(log, "old run\n");
  ASSERT_EQ(0, ::chmod(log.c_str(), 0600));
  const int holder = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, ::flock(holder, LOCK_EX));
  LogTargetDefault::SetLockWaitForTesting(100);
  auto target = std::make_unique<LogTargetDefault>("Held");
  auto calls = std::async(std::launch::async, [&] {
    if (!target->setLogFile("VekClient_Held.log", folder.c_str()) || !target->onRegisterTarget()) return false;
    Write(*target, 30, "", "%s", "first");
    Write(*target, 30, "", "%s", "second");
    return true;
  });
  // The guard only keeps a wait without end from holding the suite: the hold ends either way.
  const bool ended = calls.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(holder);
  EXPECT_TRUE(calls.get());
  EXPECT_TRUE(ended) << "the log's lock was waited for for good";
  LogTargetDefault::SetLockWaitForTesting(LogTargetDefault::kLockWaitMs);
  std::vector<std::string> names;
  FileSystemUtils::ListFiles(folder, names);
  EXPECT_EQ(std::vector<std::string>{"VekClient_Held.log"}, names);
  const std::string text = SigninSandbox::Read(log);
  EXPECT_EQ(0u, text.rfind("old run\n", 0)) << text;
  EXPECT_NE(std::string::npos, text.find("Description=\"first\"")) << text;
  EXPECT_NE(std::string::npos, text.find("Description=\"second\"")) << text;
  // Once it lets go, the log is rotated again.
  EXPECT_TRUE(target->rotateLogFile());
  names.clear();
  FileSystemUtils::ListFiles(folder, names);
  EXPECT_EQ(2u, names.size());
  EXPECT_EQ("", SigninSandbox::Read(log));
  target->onUnregisterTarget();
}

TEST_F(LogTargetTest, ManyWritersKeepWholeLines) {
  constexpr int kThreads = 8, kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) VekLog(kLogInfo, "Writer", "", "thread %d record %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(static_cast<size_t>(kThreads * kRecords), lines.size());
  const std::regex whole("SessionID=\\S+ Timestamp=\\S+ ThreadID=[0-9]+ Component=vek-lib_Writer "
                         "Description=\"thread [0-9] record [0-9]+\"");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LibraryLoggerTest, WritersInSeveralProcessesKeepWholeLines) {
  SigninSandbox sandbox;
  constexpr int kProcesses = 3, kRecords = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::thread other([p] {
        for (int i = 0; i < kRecords; ++i) VekLog(kLogInfo, "Proc", "", "process %d helper %d", p, i);
      });
      for (int i = 0; i < kRecords; ++i) VekLog(kLogInfo, "Proc", "", "process %d main %d", p, i);
      other.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = SigninSandbox::Lines(sandbox.defaultLog());
  ASSERT_EQ(static_cast<size_t>(kProcesses * kRecords * 2), lines.size());
  const std::regex whole("SessionID=\\S+ Timestamp=\\S+ ThreadID=[0-9]+ Component=vek-lib_Proc "
                         "Description=\"process [0-9] (main|helper) [0-9]+\"");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
