// Time stamps, GUIDs, the bounded copy, the source platform and the workflow id files.
#include <fcntl.h>
#include <gtest/gtest.h>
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
// short bound the run goes on with an id of its own, the same at every call.
TEST_F(WorkflowIdTest, ALockHeldElsewhereLeavesTheFileAlone) {
  getWorkflowIDfilePath(0);
  Write(file(), "abc");
  const int holder = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string id = fetchWorkflowID(0);
  EXPECT_TRUE(IsNewId(id)) << id;
  EXPECT_EQ(fetchWorkflowID(0), id);
  EXPECT_EQ(Read(file()), "abc");
  ::close(holder);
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
    if (c.idFile) EXPECT_EQ(Read(target + c.kivo + "/temp_dez_wid"), planted);
    struct stat st {};
    EXPECT_EQ(::lstat(c.linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it is";
  }
}

}  // namespace
}  // namespace AnalyticsFramework
