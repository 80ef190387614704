// Log files: placement and safe opening, level markers, rollover, pruning and the header block.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "platform/ConsoleUser.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace {

using kivo::test::FakeLogClock;
using kivo::test::ReadLines;
using kivo::test::SplitLine;

// Binary mode and the string's own length keep embedded null bytes, which the marker content tests
// depend on. Old content is discarded, and the stream is closed on return, so the file is complete
// for the next call.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Names of the direct entries, hidden ones included, in sorted order. A folder that cannot be
// opened gives an empty set, the same as an empty folder. The unique_ptr closes the handle on each
// way out.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (dirent* e = readdir(dir.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  return names;
}

// Uses lstat, so a link would show its own mode and not that of its target. A missing file gives
// 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A missing file gives -1, which keeps it apart from an empty log of size 0.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Gives each test an empty log folder in a sandbox, a controlled log clock and targets that are
// unregistered at the end. The clock stands at 2026-12-10 20:24:22 until a test advances it, which
// is where the timestamps in the expected file names come from.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = sandbox_.base() + "/logs";
    ASSERT_EQ(0, ::mkdir(folder_.c_str(), 0700));
    // Loggers and targets meet through this text in one process-wide core, so process id and test
    // name keep the tests apart.
    identifier_ = "LogFilesTest-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The core is given raw pointers, so the targets are taken out of it here, before targets_ is
  // destroyed with the fixture.
  void TearDown() override {
    for (auto& t : targets_) {
      if (t->isRegistered()) kivo::LoggingCore::getInstance()->unregisterTarget(t.get());
    }
  }
  // The fixture owns the target. The returned pointer stays valid when more are made, because the
  // vector moves the owners and not the targets.
  kivo::LogTargetDefault* makeTarget(const char* name = "Test.log") {
    targets_.push_back(std::make_unique<kivo::LogTargetDefault>(identifier_.c_str()));
    kivo::LogTargetDefault* t = targets_.back().get();
    EXPECT_TRUE(t->setLogFile(name, folder_.c_str()));
    return t;
  }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  static bool Register(kivo::LogTargetDefault* t) { return kivo::LoggingCore::getInstance()->registerTarget(t); }
  // Extends the file with zero bytes without writing them, so logs of many megabytes are cheap to
  // make. The text already in the file stays at its beginning.
  void grow(kivo::LogTargetDefault* t, int64_t size) { ASSERT_EQ(0, ::truncate(t->getFilePath().c_str(), size)); }

  kivo::test::Sandbox sandbox_;
  FakeLogClock clock_;
  std::string folder_;
  std::string identifier_;
  std::vector<std::unique_ptr<kivo::LogTargetDefault>> targets_;
};

// A name with a folder part makes setLogFile fail and leaves the target disabled, and a disabled
// target is refused at registration.
TEST_F(LogFilesTest, NameWithFolderPartDisablesTarget) {
  kivo::LogTargetDefault t(identifier_.c_str());
  EXPECT_FALSE(t.setLogFile("sub/Test.log", folder_.c_str()));
  EXPECT_FALSE(t.isEnabled());
  EXPECT_FALSE(Register(&t));
}

// Without a folder the log goes below the user's Library, and the folders on the way are made with
// mode 0700. The file itself gets 0600.
TEST_F(LogFilesTest, DefaultPlacementIsPrivateToTheUser) {
  kivo::LogTargetDefault t(identifier_.c_str());
  ASSERT_TRUE(t.setLogFile("FWInstaller.log", nullptr));
  const std::string logs = sandbox_.home() + "/Library/Logs";
  EXPECT_EQ(logs + "/Nimbrel/ZNB/FWInstaller.log", t.getFilePath());
  EXPECT_EQ("FWInstaller.log", t.getFileName());
  for (const std::string& folder : {sandbox_.home() + "/Library", logs, logs + "/Nimbrel", logs + "/Nimbrel/ZNB"}) {
    EXPECT_EQ(0700u, ModeOf(folder)) << folder;
  }
  EXPECT_EQ(0600u, ModeOf(t.getFilePath()));
  // Without any name the target keeps its default one.
  kivo::LogTargetDefault d(identifier_.c_str());
  ASSERT_TRUE(d.setLogFile(nullptr, folder_.c_str()));
  EXPECT_EQ(path("Kivo.log"), d.getFilePath());
}

// Links planted in the default log folder's chain (the user's own Library) lead nowhere: the target
// is disabled and nothing is made through them.
TEST_F(LogFilesTest, DefaultPlacementRefusesLinksInTheFolderChain) {
  const std::string logs = sandbox_.home() + "/Library/Logs";
  const std::string elsewhere = sandbox_.base() + "/elsewhere";
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
  // Each round puts the link one step deeper in the chain, with real folders above it.
  for (const std::string& linked : {sandbox_.home() + "/Library", logs, logs + "/Nimbrel", logs + "/Nimbrel/ZNB"}) {
    SCOPED_TRACE(linked);
    std::string parent = linked.substr(0, linked.rfind('/'));
    for (const std::string& p : {sandbox_.home() + "/Library", logs, logs + "/Nimbrel"}) {
      // The four paths are prefixes of one another, so comparing lengths is enough to pick the
      // folders above the link. For a link at Library/Logs, Library alone is made. The result is
      // ignored because later rounds find these folders already there.
      if (p.size() <= parent.size()) ::mkdir(p.c_str(), 0700);
    }
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), linked.c_str()));
    kivo::LogTargetDefault t(identifier_.c_str());
    EXPECT_FALSE(t.setLogFile("FWInstaller.log", nullptr));
    EXPECT_FALSE(t.isEnabled());
    EXPECT_TRUE(Entries(elsewhere).empty()) << "made through the link";
    // Frees the name, so that the next round can put a real folder in this place.
    ASSERT_EQ(0, ::unlink(linked.c_str()));
  }
}

TEST_F(LogFilesTest, ExistingFileKeepsItsMode) {
  WriteFile(path("Test.log"), "old\n");
  // Set by chmod after creation, since the mode given at creation depends on the process's umask.
  // 0640 differs from the 0600 of a new log, so a change of mode would be noticed.
  ASSERT_EQ(0, ::chmod(path("Test.log").c_str(), 0640));
  auto* t = makeTarget();
  ASSERT_TRUE(Register(t));
  kivo::Logger(identifier_.c_str()).info("new");
  EXPECT_EQ(0640u, ModeOf(t->getFilePath()));
  auto lines = ReadLines(t->getFilePath());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("old", lines[0]);
}

// The link is removed and a regular file takes its name. The one line goes to that new file, and
// the old target of the link keeps its content.
TEST_F(LogFilesTest, LinkInPlaceOfTheLogIsReplacedNotFollowed) {
  const std::string victim = sandbox_.base() + "/victim";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(0, ::symlink(victim.c_str(), path("Test.log").c_str()));
  auto* t = makeTarget();
  ASSERT_TRUE(Register(t));
  kivo::Logger(identifier_.c_str()).info("line");
  struct stat st {};
  ASSERT_EQ(0, lstat(path("Test.log").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(1u, ReadLines(path("Test.log")).size());
  EXPECT_EQ("precious\n", kivo::test::ReadAll(victim));
}

TEST_F(LogFilesTest, UnsafePlacesAreRefused) {
  // A linked folder on the way.
  const std::string real = sandbox_.base() + "/real";
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, ::symlink(real.c_str(), path("linked").c_str()));
  kivo::LogTargetDefault viaLink(identifier_.c_str());
  EXPECT_FALSE(viaLink.setLogFile("Test.log", path("linked").c_str()));
  // Refusal has to come before anything is made: the folder behind the link must still be empty.
  EXPECT_TRUE(Entries(real).empty());

  // A file with a second hard link.
  WriteFile(path("Hard.log"), "");
  // The second name lies outside the log folder, so the link count of the file gives it away and
  // not the folder's listing.
  ASSERT_EQ(0, ::link(path("Hard.log").c_str(), (sandbox_.base() + "/other-name").c_str()));
  kivo::LogTargetDefault hard(identifier_.c_str());
  EXPECT_FALSE(hard.setLogFile("Hard.log", folder_.c_str()));

  // A FIFO (the open must not hang) and a folder.
  ASSERT_EQ(0, ::mkfifo(path("Fifo.log").c_str(), 0600));
  kivo::LogTargetDefault fifo(identifier_.c_str());
  EXPECT_FALSE(fifo.setLogFile("Fifo.log", folder_.c_str()));
  ASSERT_EQ(0, ::mkdir(path("Dir.log").c_str(), 0700));
  kivo::LogTargetDefault dir(identifier_.c_str());
  EXPECT_FALSE(dir.setLogFile("Dir.log", folder_.c_str()));
}

// A marker can lower the number of the level but not raise it: Kivo.debug turns 30 into 20 and
// leaves a requested 10 alone. The files are empty here, so their names are what counts.
TEST_F(LogFilesTest, MarkerFilesLowerTheLevel) {
  struct Case {
    std::vector<std::string> markers;
    int32_t requested;
    int32_t expected;
  };
  const Case cases[] = {
      {{}, 30, 30},
      {{"Kivo.trace"}, 30, 10},
      {{"Kivo.debug"}, 30, 20},
      {{"Kivo.debug"}, 10, 10},
      {{"zav.trace"}, 30, 10},
      {{"zav.debug"}, 30, 20},
      {{"zav.debug"}, 20, 20},
      {{"Kivo.debug", "zav.trace"}, 30, 20},  // the debug marker stops the search
      {{"Test.trace"}, 30, 30},               // markers follow the name held when the level is set
  };
  const std::string logs = sandbox_.home() + "/Library/Logs";
  for (const Case& c : cases) {
    std::string label;
    for (const auto& m : c.markers) label += m + " ";
    kivo::LogTargetDefault probe(identifier_.c_str());  // creates the marker folder
    for (const auto& m : c.markers) WriteFile(logs + "/" + m, "");
    // A second target is made after the markers exist; its level is then requested and read back.
    kivo::LogTargetDefault t(identifier_.c_str());
    t.setLogLevel(c.requested);
    EXPECT_EQ(c.expected, t.getLogLevel()) << label;
    // Markers left over from one case would change the level in the next.
    for (const auto& m : c.markers) ::unlink((logs + "/" + m).c_str());
  }
  // A user that sets the level after placing its file gets markers named after that file.
  WriteFile(logs + "/ZIV.trace", "");
  kivo::LogTargetDefault engine("ZEZ-test");
  ASSERT_TRUE(engine.setLogFile("ZIV.log", folder_.c_str()));
  // Placing the file does not look for markers, so the level is still 30; the setLogLevel call
  // that follows finds ZIV.trace and gives 10.
  EXPECT_EQ(30, engine.getLogLevel());
  engine.setLogLevel(30);
  EXPECT_EQ(10, engine.getLogLevel());
}

// The limit depends on the level: 50 MiB at 10, 20 MiB at 20 and 10 MiB at 30 and 50. Reaching it
// exactly is enough for a rollover, which is why each limit is tried with one byte less as well.
TEST_F(LogFilesTest, RegistrationRollsOverAtTheLevelsThreshold) {
  struct Case {
    int32_t level;
    int64_t size;
    bool rolled;
  };
  const Case cases[] = {
      {10, 52428800 - 1, false}, {10, 52428800, true}, {20, 20971520 - 1, false},
      {20, 20971520, true},      {30, 10485760 - 1, false}, {30, 10485760, true},
      {50, 10485760, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "Roll" + std::to_string(n++) + ".log";
    auto* t = makeTarget(name.c_str());
    // The level comes before registration because registration makes the size check and picks the
    // limit by level.
    t->setLogLevel(c.level);
    grow(t, c.size);
    ASSERT_TRUE(Register(t));
    // Four characters are cut for .log, so Roll0.log becomes "Roll0 2026-12-10 20-24-22.log".
    const std::string rotated = path(name.substr(0, name.size() - 4) + " 2026-12-10 20-24-22.log");
    // Without a rollover the copy is missing and its size reads as -1, which equals none of the
    // sizes in the table.
    EXPECT_EQ(c.rolled, SizeOf(rotated) == c.size) << c.level << " " << c.size;
    EXPECT_EQ(c.rolled ? 0 : c.size, SizeOf(t->getFilePath())) << c.level << " " << c.size;
    // A rollover empties the live log and leaves the header block due; it is written with the next
    // line.
    EXPECT_EQ(c.rolled, t->headerPending());
    kivo::LoggingCore::getInstance()->unregisterTarget(t);
    ::unlink(rotated.c_str());
    ::unlink(t->getFilePath().c_str());
  }
}

// The age is taken from the time of the previous line and not from the current one. A log that has
// passed its limit therefore rolls over one line later than the clock alone suggests.
TEST_F(LogFilesTest, RolloverIsCheckedOncePer900SecondsOfLogTime) {
  auto* t = makeTarget();
  ASSERT_TRUE(Register(t));  // small file: no rollover; check time = now
  kivo::Logger logger(identifier_.c_str(), "1", "Bootstrapper", "", "C");
  grow(t, 10485760);
  // The clock moves by 899, 1 and 1 seconds, 901 in all, from 20:24:22 to 20:39:23, the time of
  // the line that sets off the rollover.
  const std::string rotated = path("Test 2026-12-10 20-39-23.log");
  clock_.advanceSeconds(899);
  logger.info("one");  // compares the previous line's time (registration): 0 s
  clock_.advanceSeconds(1);
  logger.info("two");  // 899 s
  EXPECT_EQ(-1, SizeOf(rotated));
  // Both lines were appended to the oversized file, which shows that size alone does not bring a
  // rollover between checks.
  EXPECT_GT(SizeOf(t->getFilePath()), 10485760);
  clock_.advanceSeconds(1);
  logger.info("three");  // 900 s: rollover, header block, then the line
  EXPECT_GT(SizeOf(rotated), 10485760);  // the copy holds lines one and two as well
  EXPECT_EQ("two", SplitLine(ReadLines(rotated).back())[10]);

  std::vector<std::string> messages;
  for (const auto& line : ReadLines(t->getFilePath())) {
    auto f = SplitLine(line);
    // Field 1 is the level in brackets and field 10 the message text.
    messages.push_back(f[1] + " " + f[10]);
  }
  ASSERT_GE(messages.size(), 7u);
  const std::string stars(78, '*');
  EXPECT_EQ("[INFO] " + stars, messages.front());
  EXPECT_EQ("[INFO] Bit: 64", messages[1]);
  EXPECT_EQ(0u, messages[2].find("[INFO] OS Locale: "));
  EXPECT_EQ("[INFO] OS Name: Mac OS 10.15.7", messages[3]);
  EXPECT_EQ("[INFO] OS Version: 10.15.7", messages[4]);
  EXPECT_EQ("[INFO] " + stars, messages[5]);
  EXPECT_EQ("[INFO] three", messages[6]);
  EXPECT_EQ(7u, messages.size());
  EXPECT_FALSE(t->headerPending());
  // The header lines carry the context of the line that follows them.
  EXPECT_EQ("Bootstrapper", SplitLine(ReadLines(t->getFilePath())[0])[3]);

  // The next check is 900 s of log time later.
  grow(t, 10485760);
  clock_.advanceSeconds(10);
  logger.info("four");
  logger.info("five");
  EXPECT_GT(SizeOf(t->getFilePath()), 10485760);
}

// The new copy of 20-24-22 and the next newest, 09-00-00, stay. 08-00-00 and the older ones in the
// same folder go. Names that do not fit the pattern exactly, a link with a fitting name and the
// copy in the subfolder are left alone.
TEST_F(LogFilesTest, PruningKeepsTwoNewestRecentCopiesAndTouchesNothingElse) {
  const std::vector<std::string> made = {
      "Test 2026-12-10 08-00-00.log", "Test 2026-12-10 09-00-00.log", "Test 2026-12-09 23-00-00.log",
      "Test 2026-12-08 10-00-00.log", "Test 2025-01-01 00-00-00.log", "Test.txt",
      "Test 2026-12-01 00-00-00.log.bak", "Testing notes.log", "Test 2026-12-1x 00-00-00.log", "other.log"};
  for (const auto& name : made) WriteFile(path(name), "x\n");
  ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0700));
  WriteFile(path("sub/Test 2026-12-01 00-00-00.log"), "x\n");
  const std::string outside = sandbox_.base() + "/outside";
  WriteFile(outside, "keep\n");
  ASSERT_EQ(0, ::symlink(outside.c_str(), path("Test 2026-12-07 00-00-00.log").c_str()));

  // Placing the log does not roll it over. The large size is set after that, and the registration
  // below makes the copy and prunes.
  auto* t = makeTarget();
  grow(t, 10485760);
  ASSERT_TRUE(Register(t));

  EXPECT_EQ((std::set<std::string>{"Test.log", "Test 2026-12-10 20-24-22.log", "Test 2026-12-10 09-00-00.log",
                                   "Test.txt", "Test 2026-12-01 00-00-00.log.bak", "Testing notes.log",
                                   "Test 2026-12-1x 00-00-00.log", "other.log", "sub",
                                   "Test 2026-12-07 00-00-00.log"}),
            Entries(folder_));
  EXPECT_EQ(std::set<std::string>{"Test 2026-12-01 00-00-00.log"}, Entries(path("sub")));
  EXPECT_EQ("keep\n", kivo::test::ReadAll(outside));
}

// Pruning stops when zav.trace beside the log holds exactly keeplogs. Four copies are there before
// and the rollover adds one, so 5 remain with the marker and 2 without. Content after a null byte
// is ignored, while a trailing newline or other case makes the text differ.
TEST_F(LogFilesTest, KeepLogsMarkerStopsPruning) {
  struct Case {
    std::string content;
    size_t copiesLeft;
  };
  const Case cases[] = {
      {"keeplogs", 5},
      {std::string("keeplogs\0junk", 13), 5},
      {"keeplogs\n", 2},
      {"KEEPLOGS", 2},
      {"keep", 2},
  };
  for (const Case& c : cases) {
    for (const auto& name : {"Test 2026-12-10 08-00-00.log", "Test 2026-12-10 09-00-00.log",
                             "Test 2026-12-10 10-00-00.log", "Test 2026-12-01 00-00-00.log"}) {
      WriteFile(path(name), "x\n");
    }
    WriteFile(path("zav.trace"), c.content);
    kivo::LogTargetDefault t(identifier_.c_str());
    ASSERT_TRUE(t.setLogFile("Test.log", folder_.c_str()));
    t.setLogLevel(30);  // zav.trace lies beside the log here, not in the marker folder
    grow(&t, 10485760);
    ASSERT_TRUE(Register(&t));
    size_t copies = 0;
    // Each comparison adds 0 or 1. Test.log lacks the dated beginning and is not counted.
    for (const auto& e : Entries(folder_)) copies += e.rfind("Test 2026-", 0) == 0;
    EXPECT_EQ(c.copiesLeft, copies) << c.content;
    kivo::LoggingCore::getInstance()->unregisterTarget(&t);
    // Removes the log, its copies and the marker, so the next case starts from an empty folder.
    for (const auto& e : Entries(folder_)) ::unlink(path(e).c_str());
  }
}

TEST_F(LogFilesTest, RepeatedRolloversKeepLiveLogAndTwoCopies) {
  auto* t = makeTarget();
  grow(t, 10485760);
  ASSERT_TRUE(Register(t));
  // Same second: the second copy replaces the first.
  grow(t, 10485761);
  // Called directly, the rollover does not wait for the 900 seconds that apply between lines. The
  // size of one byte more tells the second copy from the first.
  ASSERT_TRUE(t->SegmentLogFile());
  EXPECT_EQ(10485761, SizeOf(path("Test 2026-12-10 20-24-22.log")));
  for (int i = 1; i <= 3; ++i) {
    clock_.advanceSeconds(60);
    // Every round has its own size, so the size of the last copy, 10485763, proves which round it
    // came from.
    grow(t, 10485760 + i);
    ASSERT_TRUE(t->SegmentLogFile());
  }
  EXPECT_EQ((std::set<std::string>{"Test.log", "Test 2026-12-10 20-26-22.log", "Test 2026-12-10 20-27-22.log"}),
            Entries(folder_));
  EXPECT_EQ(10485763, SizeOf(path("Test 2026-12-10 20-27-22.log")));
}

// A folder already has the name that the copy would get. The live log may be emptied only after a
// copy was made, so it keeps its size, registration still succeeds and logging goes on.
TEST_F(LogFilesTest, FailedCopyLeavesTheLiveLogWhole) {
  ASSERT_EQ(0, ::mkdir(path("Test 2026-12-10 20-24-22.log").c_str(), 0700));  // the copy cannot be made
  auto* t = makeTarget();
  grow(t, 10485760);
  ASSERT_TRUE(Register(t));
  EXPECT_EQ(10485760, SizeOf(t->getFilePath()));
  kivo::Logger(identifier_.c_str()).info("still logging");
  EXPECT_GT(SizeOf(t->getFilePath()), 10485760);
}

// A copy cut short (a full disk; here the file size limit) leaves no partial copy behind and prunes
// nothing: the good copies from before stay until a rollover has made a whole new one.
TEST_F(LogFilesTest, CopyCutShortKeepsTheGoodCopiesAndLeavesNoPartOfItself) {
  // Two copies are already there, the number that pruning keeps. Losing either one would show that
  // pruning ran after a failed copy.
  WriteFile(path("Test 2026-12-10 08-00-00.log"), std::string(4096, 'A'));
  WriteFile(path("Test 2026-12-10 09-00-00.log"), std::string(4096, 'B'));
  auto* t = makeTarget();
  grow(t, 10485760);
  const std::set<std::string> before = {"Test.log", "Test 2026-12-10 08-00-00.log", "Test 2026-12-10 09-00-00.log"};
  {
    struct rlimit old {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    // The soft limit alone is lowered, so the old value can be set again without privileges. At 1
    // MiB the copy of 10 MiB breaks off part of the way.
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // Results are stored and checked after the limit and the signal handler are restored. An
    // ASSERT in between would leave the function and keep the limit for the rest of the process.
    const bool registered = Register(t);  // the first rollover check
    clock_.advanceSeconds(60);
    const bool segmented = t->SegmentLogFile();  // and the next one
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(registered);
    // The return value is true although no copy was made, so the folder's content has to show what
    // happened.
    EXPECT_TRUE(segmented);
  }
  EXPECT_EQ(before, Entries(folder_));
  EXPECT_EQ(10485760, SizeOf(t->getFilePath()));
  EXPECT_EQ(4096, SizeOf(path("Test 2026-12-10 09-00-00.log")));

  // Room again: the next rollover copies the whole log and then prunes to two copies.
  clock_.advanceSeconds(60);
  // Two steps of 60 seconds have passed since 20:24:22, hence the name with 20-26-22. With the new
  // copy complete, the oldest of the three, 08-00-00, is pruned.
  ASSERT_TRUE(t->SegmentLogFile());
  EXPECT_EQ((std::set<std::string>{"Test.log", "Test 2026-12-10 09-00-00.log", "Test 2026-12-10 20-26-22.log"}),
            Entries(folder_));
  EXPECT_EQ(10485760, SizeOf(path("Test 2026-12-10 20-26-22.log")));
}

// The rollover's source is opened and sized as its copy is written: never through a linked folder,
// never through a FIFO, only a regular file. Nothing is copied from elsewhere and no copy is made.
TEST_F(LogFilesTest, RolloverSourceIsReadOnlyFromARealFolder) {
  const std::string elsewhere = sandbox_.base() + "/elsewhere";
  const std::string linked = sandbox_.base() + "/linked";
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
  WriteFile(elsewhere + "/Test.log", "not ours\n");
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), linked.c_str()));
  ASSERT_EQ(0, ::mkfifo(path("Fifo.log").c_str(), 0600));
  struct Case {
    std::string source;
    bool readable;
  };
  // The readable source comes last because its copy stays in the folder; the refused cases before
  // it expect no such file.
  const Case cases[] = {
      {linked + "/Test.log", false},
      {path("Fifo.log"), false},
      {elsewhere + "/Test.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    int64_t size = -1;
    EXPECT_EQ(c.readable, kivo::getFileSize(c.source, size));
    if (c.readable) {
      // The text "not ours" and its newline make 9 bytes.
      EXPECT_EQ(9, size);
    }
    // Bounded: a FIFO opened for reading would wait for a writer that never comes.
    auto copied = std::async(std::launch::async,
                             [&] { return kivo::copyContentOfFileToFile(c.source, path("Test copy.log"), false); });
    if (copied.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the copy waits on its source";
      // Opening the other end without blocking releases the stuck reader, or fails at once if
      // there is none. The thread has to finish before the loop goes on, since the future's
      // destructor would wait for it too.
      const int writer = ::open(c.source.c_str(), O_WRONLY | O_NONBLOCK);  // lets the open end
      if (writer >= 0) ::close(writer);  // and the read see the end
      copied.wait();
      continue;
    }
    EXPECT_EQ(c.readable, copied.get());
    EXPECT_EQ(c.readable, Entries(folder_).count("Test copy.log") == 1);
    if (c.readable) {
      EXPECT_EQ(std::vector<std::string>{"not ours"}, ReadLines(path("Test copy.log")));
    }
  }
}

// The version is read from the application's Info.plist below the sandbox root, which must exist
// before the target is made. It then becomes one more entry of the target's header.
TEST_F(LogFilesTest, HeaderShowsDesktopManagerVersionAndMerges) {
  const std::string contents = sandbox_.root() + "/Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app/Contents";
  ASSERT_TRUE(kivo::createDirectoryPath(contents));
  WriteFile(contents + "/Info.plist",
            "<plist><dict><key>CFBundleShortVersionString</key>\n  <string>5.6.1</string></dict></plist>");
  auto* t = makeTarget();
  ASSERT_TRUE(Register(t));
  ASSERT_EQ(1u, t->header().entries.count("ZNB Version: "));
  EXPECT_EQ("5.6.1", t->header().entries.at("ZNB Version: "));
  EXPECT_EQ("ZNB Version: ", std::prev(t->header().entries.end())->first);  // after the OS lines

  // A record without the merge flag is printed once as it is.
  kivo::stLogHeader once;
  once.firstLine = "== once ==";
  once.entries["A: "] = "1";
  t->logHeader(30, "", "", "", "", &once, true);
  // A record with the merge flag joins the target's own header.
  kivo::stLogHeader merged;
  merged.merge = true;
  merged.entries["OS Name: "] = "Other";
  merged.entries["Extra: "] = "x";
  t->logHeader(30, "", "", "", "", &merged, true);
  // Header lines obey the level filter.
  t->logHeader(20, "", "", "", "", nullptr, true);

  std::vector<std::string> messages;
  for (const auto& line : ReadLines(t->getFilePath())) messages.push_back(SplitLine(line)[10]);
  // The single record gives its first line and one entry. The merged block has two rows of stars
  // around six entries in sorted order: Bit, Extra, the three OS lines and the version.
  ASSERT_EQ(2u + 8u, messages.size());
  EXPECT_EQ("== once ==", messages[0]);
  EXPECT_EQ("A: 1", messages[1]);
  EXPECT_EQ(std::string(78, '*'), messages[2]);
  EXPECT_EQ("Bit: 64", messages[3]);
  EXPECT_EQ("Extra: x", messages[4]);
  EXPECT_EQ("OS Name: Other", messages[6]);
  EXPECT_EQ("ZNB Version: 5.6.1", messages[8]);
  EXPECT_EQ(std::string(78, '*'), messages[9]);
}

TEST(LogFileHelpers, PathTextsAndRotatedName) {
  FakeLogClock clock;
  std::string p = "/a/b/FWInstaller.log";
  ASSERT_TRUE(kivo::appendTimeStampToFile(p));
  // The timestamp goes between name and extension, with hyphens in the time.
  EXPECT_EQ("/a/b/FWInstaller 2026-12-10 20-24-22.log", p);
  std::string date;
  ASSERT_TRUE(kivo::getOffSetDate(date, -1));
  EXPECT_EQ("2026-12-09", date);
  std::string ext;
  // The dot belongs to the folder, so the name has no extension. In name.tar.gz the part after the
  // last dot counts.
  EXPECT_FALSE(kivo::getFileExtension("/a.b/name", ext));
  EXPECT_TRUE(kivo::getFileExtension("/a/name.tar.gz", ext));
  EXPECT_EQ("gz", ext);
  std::string changed = "/x/Kivo.log";
  ASSERT_TRUE(kivo::changeFileExtension(changed, "trace"));
  EXPECT_EQ("/x/Kivo.trace", changed);
  EXPECT_TRUE(kivo::isFileName("Kivo.log"));
  EXPECT_FALSE(kivo::isFileName("a/Kivo.log"));
  EXPECT_FALSE(kivo::isFileName(""));
  std::string joined = "/x/";
  // The slash is already there and is not doubled.
  kivo::appendPath(joined, "y.log");
  EXPECT_EQ("/x/y.log", joined);
}

// Run as root on behalf of another console user (the elevated helper): what root creates belongs to
// that user, who can go on appending from an unprivileged process.
TEST_F(LogFilesTest, RootGivesFilesFoldersAndLockToTheConsoleUser) {
  // Giving files to another user needs root, so without it, or without an ordinary user to give
  // them to, the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user";
  // The sandbox folders must let other users pass, or the child process could not reach the log
  // after giving up root.
  ASSERT_EQ(0, ::chmod(sandbox_.base().c_str(), 0755));
  ASSERT_EQ(0, ::chmod(sandbox_.home().c_str(), 0755));
  kivo::platform::ConsoleUser user = *nobody;
  // The user's ids are kept and the home is replaced, so the default folders are made in the
  // sandbox.
  user.home = sandbox_.home();
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));

  const time_t started = ::time(nullptr);
  kivo::LogTargetDefault t(identifier_.c_str());
  ASSERT_TRUE(t.setLogFile("FWInstaller.log", nullptr));
  ASSERT_TRUE(Register(&t));
  {
    // The lock's key comes from ftok (16 bits of the file's inode): a set left behind by a process
    // that died while attached, on a reused inode, is attached instead of created, and its owner
    // is whoever made it then. That is not this test's case.
    struct semid_ds existing {};
    // With flags of 0 semget finds an existing set and creates none, so this check does not change
    // what it looks at.
    const int id = semget(ftok(t.getFilePath().c_str(), 11), 2, 0);
    if (id >= 0 && semctl(id, 0, IPC_STAT, &existing) == 0 && existing.sem_ctime + 1 < started) {
      GTEST_SKIP() << "the log file's lock key collides with an older semaphore set";
    }
  }
  kivo::Logger(identifier_.c_str()).info("from root");
  const std::string logs = sandbox_.home() + "/Library/Logs";
  for (const std::string& p : {sandbox_.home() + "/Library", logs, logs + "/Nimbrel", logs + "/Nimbrel/ZNB",
                               t.getFilePath()}) {
    struct stat st {};
    ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
    EXPECT_EQ(user.uid, st.st_uid) << p;
  }
  EXPECT_EQ(0600u, ModeOf(t.getFilePath()));
  int semId = semget(ftok(t.getFilePath().c_str(), 11), 2, 0);
  ASSERT_GE(semId, 0);
  struct semid_ds ds {};
  ASSERT_EQ(0, semctl(semId, 0, IPC_STAT, &ds));
  EXPECT_EQ(user.uid, ds.sem_perm.uid);
  EXPECT_EQ(0600u, ds.sem_perm.mode & 0777);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after giving up the root user id the process could no
    // longer do it. Each failing step has its own exit code, which the parent then sees.
    if (setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
    const std::string own = identifier_ + "-user";  // the parent's target is listed here too
    kivo::LogTargetDefault mine(own.c_str());
    if (!mine.setLogFile("FWInstaller.log", (logs + "/Nimbrel/ZNB").c_str())) _exit(3);
    if (!kivo::LoggingCore::getInstance()->registerTarget(&mine)) _exit(4);
    kivo::Logger(own.c_str()).info("from the user");
    kivo::LoggingCore::getInstance()->unregisterTarget(&mine);
    // _exit skips the destructors and exit handlers inherited from the parent, which would
    // otherwise clean up the sandbox and the test run a second time.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  auto lines = ReadLines(t.getFilePath());
  // One line from root and one from the child: the unprivileged process could take the lock and
  // append to the file that root had made.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("from the user", SplitLine(lines[1])[10]);
  // Field 9 holds the user id of the writing process, which proves that the second line was
  // written after the change of user.
  EXPECT_EQ(std::to_string(user.uid), SplitLine(lines[1])[9]);
}

}  // namespace
