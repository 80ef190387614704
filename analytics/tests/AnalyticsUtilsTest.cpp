// Time stamps, GUIDs, the bounded copy, the source platform and the workflow id files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "analytics/AnalyticsFrameworkUtils.h"
#include "platform/Profile.h"
#include "support/Sandbox.h"

namespace AnalyticsFramework {
namespace {

TEST(AnalyticsUtilsTest, TimeTextIsLocalWithMillisecondsAndZoneColon) {
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"IST-5:30", "2021-03-04T05:06:07.089+05:30"},
      {"UTC0", "2021-03-03T23:36:07.089+00:00"},
      {"XYZ3:30", "2021-03-03T20:06:07.089-03:30"},
  };
  // 2021-03-03T23:36:07.089Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1614814567089LL));
  const char* saved = getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(formatTimeStr(when), c.expected) << c.zone;
  }
  if (saved != nullptr) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
  tzset();
  std::string now;
  getCurrentTimeStr(now);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << now;
}

TEST(AnalyticsUtilsTest, GuidsAreLowerCaseAndNew) {
  std::string a, b;
  ASSERT_TRUE(getGUIDString(a));
  ASSERT_TRUE(getGUIDString(b));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

TEST(AnalyticsUtilsTest, CopyIsBoundedAndTerminated) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(copyStr(buffer, 1, "abc"));  // only the terminator
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_TRUE(copyStr(buffer, 4, "abcdef"));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(copyStr(buffer, 8, ""));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(copyStr(nullptr, 8, "a"));
  EXPECT_FALSE(copyStr(buffer, 8, nullptr));
}

TEST(AnalyticsUtilsTest, SourcePlatformFollowsTheArchitecture) {
  kivo::test::Sandbox sandbox;
  EXPECT_EQ(KivoUtils::AnalyticsUtils::GetSourcePlatform(), "Mac-x86:64");
  kivo::platform::PlatformProfile profile;
  profile.runningTranslated = true;
  kivo::platform::SetPlatformProfile(profile);
  EXPECT_EQ(KivoUtils::AnalyticsUtils::GetSourcePlatform(), "Mac-ARM-x86:64");  // a 64-bit process
}

class WorkflowIdTest : public ::testing::Test {
 protected:
  std::string folder() const { return sandbox.home() + "/Library/Application Support/Zubro/Kivo"; }
  std::string file(const char* name = "temp_dez_wid") const { return folder() + "/" + name; }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool IsNewId(const std::string& id) {
    return std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})"));
  }
  // The ids `count` processes fetch, all started at once, one line each (in the order they answer).
  static void IdsOfProcessesAtOnce(int count, std::string& all) {
    int start[2], answers[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(answers), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char byte;
        ::close(start[1]);
        if (::read(start[0], &byte, 1) != 0) _exit(2);  // all start when the pipe closes
        const std::string id = fetchWorkflowID(0) + "\n";
        _exit(::write(answers[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    ::close(answers[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    char buffer[512];
    for (ssize_t n; (n = ::read(answers[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
    ::close(answers[0]);
  }
  // Six processes started at once all end with the one id the file then keeps.
  void ExpectProcessesAtOnceAllGetTheStoredId() const {
    std::string all;
    ASSERT_NO_FATAL_FAILURE(IdsOfProcessesAtOnce(6, all));
    const std::string stored = Read(file());
    EXPECT_TRUE(IsNewId(stored)) << stored;
    std::string expected;
    for (int i = 0; i < 6; ++i) expected += stored + "\n";
    EXPECT_EQ(all, expected);
  }
  // What `body` returns when run in a child process: what a run remembers about the id folder's lock
  // stays in that child.
  static std::string InChild(const std::function<std::string()>& body) {
    int answer[2];
    if (::pipe(answer) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(answer[0]);
      const std::string text = body();
      _exit(::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(answer[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "child failed";
    return text;
  }
  std::string lockFile() const { return folder() + "/dez_wid.lock"; }
  kivo::test::Sandbox sandbox;
};

TEST(AnalyticsUtilsTest, FirstAndLastCharactersAreRemovedNotBytes) {
  const std::string e = "\xC3\xA9";          // two bytes
  const std::string euro = "\xE2\x82\xAC";   // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"braces of an id", "{ABCDEFAB-1111-2222-3333-444455556666}", "ABCDEFAB-1111-2222-3333-444455556666"},
      {"multi-byte ends", e + std::string(36, 'A') + e, std::string(36, 'A')},
      {"ends of three and four bytes", euro + "x" + e + "y" + clef, "x" + e + "y"},
      {"two characters", "{}", ""},
      {"two multi-byte characters", e + clef, ""},
      {"one character", "x", ""},
      {"one multi-byte character", euro, ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutFirstAndLastCharacter(c.text), c.expected) << c.what;
}

TEST_F(WorkflowIdTest, PathsOfTheTypes) {
  EXPECT_EQ(getWorkflowIDfilePath(0), file());
  EXPECT_EQ(getWorkflowIDfilePath(1), file("temp_ins_dez_wid"));
  EXPECT_EQ(getWorkflowIDfilePath(5), folder());
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(WorkflowIdTest, MissingFileGetsANewIdThatLaterCallsReuse) {
  const std::string id = fetchWorkflowID(0);
  EXPECT_TRUE(IsNewId(id)) << id;
  EXPECT_EQ(Read(file()), id);  // no line end
  EXPECT_EQ(fetchWorkflowID(0), id);
  // Type 1 has its own file.
  const std::string other = fetchWorkflowID(1);
  EXPECT_NE(other, id);
  EXPECT_EQ(Read(file("temp_ins_dez_wid")), other);
}

TEST_F(WorkflowIdTest, FileContentsDecideWhetherTheIdIsKept) {
  const std::string forty = "{ABCDEFAB-1111-2222-3333-444455556666}XY";
  const std::string utf8 = "\xC3\xA9" + std::string(37, 'a') + "zz";  // 40 characters, 41 bytes
  struct Case {
    const char* what;
    std::string content;
    bool kept;
    std::string id;
  } cases[] = {
      {"three characters", "abc", false, ""},
      {"37 characters", std::string(37, 'a'), false, ""},
      {"38 characters", std::string(38, 'b'), true, std::string(38, 'b')},
      {"40 characters", forty, true, forty.substr(0, 38)},
      {"multi-byte characters counted as characters", utf8, true, utf8.substr(0, 39)},
      {"binary", std::string("\xff\xfe\x00\x01", 4) + std::string(60, '\x80'), false, ""},
      {"larger than the limit", std::string(kMaxWorkflowIdFileBytes + 1, 'c'), false, ""},
  };
  for (const auto& c : cases) {
    getWorkflowIDfilePath(0);
    Write(file(), c.content);
    const std::string id = fetchWorkflowID(0);
    if (c.kept) {
      EXPECT_EQ(id, c.id) << c.what;
      EXPECT_EQ(Read(file()), c.content) << c.what << ": the file is left unchanged";
    } else {
      EXPECT_TRUE(IsNewId(id)) << c.what << ": " << id;
      EXPECT_EQ(Read(file()), id) << c.what;
    }
  }
}

TEST_F(WorkflowIdTest, ALinkIsNeitherReadNorWrittenThrough) {
  getWorkflowIDfilePath(0);
  const std::string target = sandbox.base() + "/elsewhere";
  const std::string planted = "{ABCDEFAB-1111-2222-3333-444455556666}";
  Write(target, planted);
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  const std::string id = fetchWorkflowID(0);
  EXPECT_NE(id, planted);
  EXPECT_EQ(Read(target), planted);  // the link's target is untouched
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced by a regular file
  EXPECT_EQ(Read(file()), id);
}

TEST_F(WorkflowIdTest, AFolderOrFifoInPlaceOfTheFileIsNotRead) {
  getWorkflowIDfilePath(0);
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const std::string id = fetchWorkflowID(0);  // must not block on the FIFO
  EXPECT_TRUE(IsNewId(id));
  EXPECT_EQ(Read(file()), id);
}

// A run's first events are sent by two workers at once, and two installers may start together:
// every first use, from threads and from processes, ends with the one id the file keeps.
TEST_F(WorkflowIdTest, FirstUsesAtOnceAllGetTheStoredId) {
  getWorkflowIDfilePath(0);
  {
    std::atomic<bool> go{false};
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
      threads.emplace_back([&go, &id] {
        while (!go.load()) std::this_thread::yield();
        id = fetchWorkflowID(0);
      });
    go = true;
    for (auto& thread : threads) thread.join();
    const std::string stored = Read(file());
    EXPECT_TRUE(IsNewId(stored)) << stored;
    for (const auto& id : ids) EXPECT_EQ(id, stored) << "threads";
  }
  ASSERT_EQ(::unlink(file().c_str()), 0);
  {
    SCOPED_TRACE("processes");
    ExpectProcessesAtOnceAllGetTheStoredId();
  }
}

// Installers that start together over an unusable id file replace it once: every one of them ends
// with the id the file then keeps, not one of its own that another's replacement overwrote.
TEST_F(WorkflowIdTest, ProcessesAtOnceOverAnUnusableFileAllGetTheStoredId) {
  getWorkflowIDfilePath(0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Write(file(), "abc");
    ExpectProcessesAtOnceAllGetTheStoredId();
  }
}

// While another process holds the id folder's lock, the file is neither read nor written: after a
// short bound the run goes on with an id of its own, the same at every call, and does not wait for
// the lock again (the id stays when the lock is free later).
TEST_F(WorkflowIdTest, ALockHeldElsewhereLeavesTheFileAlone) {
  getWorkflowIDfilePath(0);
  Write(file(), "abc");
  const std::string lock = lockFile();
  const std::string ids = InChild([&lock] {
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (holder < 0 || ::flock(holder, LOCK_EX | LOCK_NB) != 0) return std::string("no lock");
    std::string ids = fetchWorkflowID(0) + "\n";
    ::close(holder);
    return ids + fetchWorkflowID(0);
  });
  const std::string id = ids.substr(0, ids.find('\n'));
  EXPECT_TRUE(IsNewId(id)) << ids;
  EXPECT_EQ(ids, id + "\n" + id);
  EXPECT_EQ(Read(file()), "abc");
}

// Another account that can walk into the home (a 0755 home) holds a lock on the id folder itself:
// it cannot open the lock file, and the run gets the stored id.
TEST_F(WorkflowIdTest, AnotherAccountsLockOnTheFolderDoesNotChangeTheId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(::chmod(sandbox.base().c_str(), 0755), 0);
  const std::string stored = fetchWorkflowID(0);
  ASSERT_TRUE(IsNewId(stored)) << stored;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string folderPath = folder(), lock = lockFile();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) _exit(4);
    // 'y' when the lock file, too, could be opened (and locked).
    const int file = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const char held = file >= 0 && ::flock(file, LOCK_SH) == 0 ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) _exit(5);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  const bool started = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  const std::string ids = started ? InChild([] { return fetchWorkflowID(0) + "\n" + fetchWorkflowID(0); }) : "";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(started) << "the other account could not lock the folder";
  EXPECT_EQ(held, 'n') << "the other account could open the lock file";
  EXPECT_EQ(ids, stored + "\n" + stored);
  EXPECT_EQ(Read(file()), stored);
}

// A lock file that is not one the folder's owner alone can open is not used: the run keeps one id,
// and neither the planted entry nor what it leads to is changed.
TEST_F(WorkflowIdTest, APlantedLockFileIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's file";
  const std::string target = sandbox.base() + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link to another file", [&target](const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }},
      {"a file of another account",
       [](const std::string& at) {
         Write(at, "");
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
      {"a file others may open",
       [](const std::string& at) {
         Write(at, "");
         ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
       }},
      {"a folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
    getWorkflowIDfilePath(0);
    Write(target, "target");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_NO_FATAL_FAILURE(c.plant(lockFile()));
    struct stat planted {}, before {};
    ASSERT_EQ(::lstat(lockFile().c_str(), &planted), 0);
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    const std::string ids = InChild([] { return fetchWorkflowID(0) + "\n" + fetchWorkflowID(0); });
    const std::string id = ids.substr(0, ids.find('\n'));
    EXPECT_TRUE(IsNewId(id)) << ids;
    EXPECT_EQ(ids, id + "\n" + id) << "one id for the run";
    struct stat after {}, now {};
    ASSERT_EQ(::lstat(lockFile().c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, planted.st_mode);
    EXPECT_EQ(now.st_uid, planted.st_uid);
    EXPECT_EQ(now.st_ino, planted.st_ino);
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(Read(target), "target");
  }
}

// When the id cannot be stored (a folder stands at the file's name), the run still keeps one id
// for all its events.
TEST_F(WorkflowIdTest, AnIdThatCannotBeStoredStaysOneForTheRun) {
  getWorkflowIDfilePath(0);
  std::filesystem::create_directories(file() + "/inside");
  const std::string id = fetchWorkflowID(0);
  EXPECT_TRUE(IsNewId(id)) << id;
  EXPECT_EQ(fetchWorkflowID(0), id);
  EXPECT_EQ(fetchWorkflowID(0), id);
  EXPECT_TRUE(std::filesystem::is_directory(file() + "/inside"));
}

// A level of the id folder's chain replaced by a link to another folder: the folder the link leads
// to is neither read nor written, and the run still gets an id (the same one at every call).
TEST_F(WorkflowIdTest, ALinkInTheFolderChainLeadsNowhere) {
  const std::string planted = "{ABCDEFAB-1111-2222-3333-444455556666}";
  struct Case {
    const char* what;
    std::string linked;  // the level replaced by a link
    std::string kivo;    // the id folder inside the link's target
    bool idFile;         // whether an id file waits there
  } cases[] = {
      {"the maker folder, an id file behind it", sandbox.home() + "/Library/Application Support/Zubro", "/Kivo", true},
      {"the maker folder, no id file behind it", sandbox.home() + "/Library/Application Support/Zubro", "/Kivo", false},
      {"the id folder", folder(), "", true},
      {"the library", sandbox.home() + "/Library", "/Application Support/Zubro/Kivo", false},
  };
  namespace fs = std::filesystem;
  const auto contents = [](const std::string& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.insert(entry.path().string());
    return entries;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = sandbox.base() + "/other-" + std::to_string(&c - cases);
    fs::create_directories(target + c.kivo);
    if (c.idFile) Write(target + c.kivo + "/temp_dez_wid", planted);
    std::error_code ignored;
    fs::remove_all(sandbox.home() + "/Library", ignored);
    fs::create_directories(fs::path(c.linked).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), c.linked.c_str()), 0);
    const std::set<std::string> before = contents(target);

    EXPECT_EQ(getWorkflowIDfilePath(0), "");
    const std::string id = fetchWorkflowID(0);
    EXPECT_NE(id, planted) << "the id behind the link was read";
    EXPECT_TRUE(IsNewId(id)) << id;
    EXPECT_EQ(fetchWorkflowID(0), id) << "one id for the run";

    EXPECT_EQ(contents(target), before) << "something was made in the folder the link leads to";
    if (c.idFile) {
      EXPECT_EQ(Read(target + c.kivo + "/temp_dez_wid"), planted);
    }
    struct stat st {};
    EXPECT_EQ(::lstat(c.linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it is";
  }
}

}  // namespace
}  // namespace AnalyticsFramework
