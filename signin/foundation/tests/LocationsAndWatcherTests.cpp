// Library file locations and the file watcher.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/VekFileWatcher.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

// Every inotify watch this program adds passes through here, so that a test can change the folders
// at the moment the watcher looks at one of them.
namespace {
// Checks where library files are looked up and how the file watcher reports changes, using real
// files in a sandbox. The watcher blocks the thread it runs on, so most tests start it on a second
// thread, wait until it is running, change files and then wait for callbacks collected in Events.
// Stopping comes before joining. The function object guarded by this mutex is shared with the
// inotify_add_watch replacement below, which lets one test alter folders at an exact moment.
std::mutex gBeforeAddWatchMutex;
std::function<void(const std::string&)> gBeforeAddWatch;

// Passing nullptr removes the hook. The lock is needed because the watcher's thread reads the hook
// while a test sets it.
void SetBeforeAddWatch(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(gBeforeAddWatchMutex);
  gBeforeAddWatch = std::move(hook);
}
}  // namespace

// Defined in the test program under the library function's own name, so calls bind to this one
// first. It runs the hook before the real call, meaning that a hook can change the folder just
// before it is watched.
extern "C" int inotify_add_watch(int fd, const char* name, uint32_t mask) noexcept {
  using Real = int (*)(int, const char*, uint32_t);
  // RTLD_NEXT finds the next definition after this one, the C library's. A plain call by name
  // would come back here and recurse without end.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and run after it is released. A hook that replaced itself
    // or added a watch would otherwise lock the same mutex twice.
    std::lock_guard<std::mutex> lock(gBeforeAddWatchMutex);
    hook = gBeforeAddWatch;
  }
  if (hook) hook(name);
  return real(fd, name, mask);
}

namespace {

struct LocationsTest : public ::testing::Test {
  SigninSandbox sandbox;
  std::string common;
  void SetUp() override { OSUtils::GetCommonAppSupportFolderPath(common); }
  // Creates an empty file, or a folder, below the common support folder. The relative path is
  // joined without a separator, so the common path has to end with a slash. Parents are made first
  // because the file write needs them.
  void Place(const std::string& relative, bool asFolder = false) {
    const std::string path = common + relative;
    std::string parent = path;
    FileSystemUtils::RemoveLastPathComponent(parent);
    ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(parent));
    if (asFolder) {
      ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(path));
    } else {
      SigninSandbox::Write(path, "");
    }
  }
};

TEST_F(LocationsTest, HelperExecutableFirstPlaceWins) {
  const std::string first = std::string("Zubro Desktop Common/Tarn/") + FileLocations::kVekURelativePath;
  const std::string second = std::string("Kivo/Merrow/P7/") + FileLocations::kVekURelativePath;
  std::string path = "unchanged";
  // The return value is true when no executable was found, and the output is emptied in that case.
  EXPECT_TRUE(FileLocations::GetVekUExecutablePath(path));
  EXPECT_EQ("", path);
  Place(first, true);  // a folder named like the executable counts as absent
  EXPECT_TRUE(FileLocations::GetVekUExecutablePath(path));
  // The first place still holds only a folder, so the search moves on and the second place is
  // returned.
  Place(second);
  EXPECT_FALSE(FileLocations::GetVekUExecutablePath(path));
  EXPECT_EQ(common + second, path);
  // The folder has to go before a regular file can take its name. The second file stays, which
  // shows that the order of places decides.
  ASSERT_EQ(0, ::rmdir((common + first).c_str()));
  Place(first);
  EXPECT_FALSE(FileLocations::GetVekUExecutablePath(path));
  EXPECT_EQ(common + first, path);
}

TEST_F(LocationsTest, RoutingMarkerCountsOnlyWhenNobodyElseCanChangeIt) {
  std::string config;
  ASSERT_EQ(0, FileLocations::GetConfigurationFolderPath(config));
  EXPECT_EQ(common + FileLocations::kConfigurationFolder, config);
  const std::string marker = config + "/" + FileLocations::kRoutingMarker;
  EXPECT_FALSE(FileLocations::IsKeychainRoutedToVekU());
  // Existence of the name is not enough; a folder called like the marker leaves routing off.
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(marker));  // a folder: absent
  ::chmod(config.c_str(), 0755);
  EXPECT_FALSE(FileLocations::IsKeychainRoutedToVekU());
  ASSERT_EQ(0, ::rmdir(marker.c_str()));
  SigninSandbox::Write(marker, "");
  ::chmod(marker.c_str(), 0644);
  EXPECT_TRUE(FileLocations::IsKeychainRoutedToVekU());

  struct Case {
    mode_t folderMode, markerMode;
    bool routed;
  };
  // A write bit for group or others, on the folder or on the marker, switches routing off: 0775
  // fails through the folder and 0620 through the marker. The sticky bit in 01777 does not make a
  // folder writable by everyone acceptable.
  const Case cases[] = {{0755, 0644, true}, {0777, 0644, false}, {0775, 0644, false},
                        {0755, 0666, false}, {0755, 0620, false}, {01777, 0644, false}};
  for (const Case& c : cases) {
    ::chmod(config.c_str(), c.folderMode);
    ::chmod(marker.c_str(), c.markerMode);
    EXPECT_EQ(c.routed, FileLocations::IsKeychainRoutedToVekU()) << std::oct << c.folderMode << " " << c.markerMode;
  }
  ::chmod(config.c_str(), 0755);
  ::chmod(marker.c_str(), 0644);
  // A link in place of the marker does not count.
  const std::string target = sandbox.base() + "/elsewhere";
  SigninSandbox::Write(target, "");
  ::unlink(marker.c_str());
  // The target is an ordinary file, so the refusal has to come from examining the link itself and
  // not what it points to.
  ASSERT_EQ(0, ::symlink(target.c_str(), marker.c_str()));
  EXPECT_FALSE(FileLocations::IsKeychainRoutedToVekU());
}

TEST_F(LocationsTest, SsoPathsSupportFilesAndWrites) {
  // The preset entry shows that paths are appended: one kept entry plus two new ones gives three.
  // False means success here.
  std::vector<std::string> paths{"kept"};
  EXPECT_FALSE(FileLocations::GetSSOCheckFilePaths(paths));
  ASSERT_EQ(3u, paths.size());
  EXPECT_EQ("kept", paths[0]);
  EXPECT_EQ(sandbox.home() + "/Library/Application Support/Zubro/.zubrolicnotification", paths[1]);
  // Asking for the paths also creates the folder below the home folder as a side effect.
  EXPECT_TRUE(FileSystemUtils::DirectoryExists(sandbox.home() + "/Library/Application Support/Zubro"));
  EXPECT_NE(std::string::npos, paths[2].find("/licflags/.zubrolicnotificationV2"));

  std::string line = "x";
  // A missing file returns false and empties the output, so an earlier value cannot be mistaken
  // for content.
  EXPECT_FALSE(FileLocations::ReadFirstLineOfSupportFile("VEK_ENVIRONMENT", line));
  EXPECT_EQ("", line);
  Place("VEK_ENVIRONMENT");
  SigninSandbox::Write(common + "VEK_ENVIRONMENT", "stage\nprod\n");
  EXPECT_TRUE(FileLocations::ReadFirstLineOfSupportFile("VEK_ENVIRONMENT", line));
  EXPECT_EQ("stage", line);

  const std::string file = sandbox.base() + "/job.xml";
  // False means written. The shorter second text checks that the file is truncated; overwriting
  // without that would leave "shortcontent".
  EXPECT_FALSE(FileLocations::WriteTextToFile("long content", file));
  EXPECT_FALSE(FileLocations::WriteTextToFile("short", file));
  EXPECT_EQ("short", SigninSandbox::Read(file));
  // The parent folder is not created on demand, so the write fails and returns true.
  EXPECT_TRUE(FileLocations::WriteTextToFile("x", sandbox.base() + "/missing/job.xml"));
}

// Collects watcher callbacks.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> seen;
  // Runs on the watcher's thread while a test waits on its own, so the list is changed under the
  // mutex and waiters are woken each time.
  void Add(int status, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(status, content);
    cv.notify_all();
  }
  // Succeeds once at least this many calls have arrived, and gives up with false after 10 seconds
  // so that a lost event fails the test instead of hanging it.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
  // Waits for a call with this status and content.
  bool WaitFor(int status, const std::string& content) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : seen)
        if (e.first == status && e.second == content) return true;
      return false;
    });
  }
};

// Polls for up to 1000 times 5 ms, about 5 seconds. Changes made before the watch is in place
// might go unseen, so tests wait here after starting the thread.
void WaitRunning(VekFileWatcher& watcher) {
  for (int i = 0; i < 1000 && !watcher.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(watcher.IsRunning());
}

// A watcher of `file` (its folder made first) on a thread of its own, which has already reported
// the file's first content, "SIGNIN"; stopped when it goes.
struct WatchedSignIn {
  // The callback holds a pointer to this object, so it must stay where it was built. The folder is
  // made before the thread starts, because watching a missing folder fails at once.
  explicit WatchedSignIn(const std::string& file)
      : watcher(file, [this](int s, const std::string& c) { events.Add(s, c); }) {
    std::string folder = file;
    FileSystemUtils::RemoveLastPathComponent(folder);
    EXPECT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(folder));
    thread = std::thread([this] { watcher.StartWatching(); });
    WaitRunning(watcher);
    SigninSandbox::Write(file, "SIGNIN");
    EXPECT_TRUE(events.WaitFor(0, "SIGNIN"));
  }
  // StartWatching blocks until it is told to stop, so joining first would wait forever.
  ~WatchedSignIn() {
    watcher.StopWatching();
    thread.join();
  }
  // Members are destroyed in reverse order; declared first, the list outlives the watcher whose
  // callback writes into it.
  Events events;
  VekFileWatcher watcher;
  std::thread thread;
};

TEST(FileWatcherTest, ReportsChangesOfTheFileOnly) {
  SigninSandbox sandbox;
  const std::string file = sandbox.base() + "/status";
  Events events;
  VekFileWatcher watcher(file, [&](int s, const std::string& c) { events.Add(s, c); });
  std::thread thread([&] { watcher.StartWatching(); });
  WaitRunning(watcher);

  SigninSandbox::Write(sandbox.base() + "/other", "ignored");  // another file of the folder
  SigninSandbox::Write(sandbox.base() + "/t", "signed-in");
  // The text is written under another name and renamed over the watched one, so the file appears
  // with its full content in a single step.
  ASSERT_EQ(0, ::rename((sandbox.base() + "/t").c_str(), file.c_str()));
  ASSERT_TRUE(events.WaitFor(1));
  // A link moved into its place is not read through.
  ASSERT_EQ(0, ::symlink((sandbox.base() + "/other").c_str(), (sandbox.base() + "/l").c_str()));
  // The link replaces the file by rename and is reported as status 2 with empty content, not with
  // the text of the file it points to.
  ASSERT_EQ(0, ::rename((sandbox.base() + "/l").c_str(), file.c_str()));
  ASSERT_TRUE(events.WaitFor(2));
  watcher.StopWatching();
  thread.join();
  EXPECT_FALSE(watcher.IsRunning());
  std::lock_guard<std::mutex> lock(events.mutex);
  // Exactly two reports: the writes to the other names in the same folder left no trace.
  ASSERT_EQ(2u, events.seen.size());
  EXPECT_EQ(std::make_pair(0, std::string("signed-in")), events.seen[0]);
  EXPECT_EQ(std::make_pair(2, std::string()), events.seen[1]);
}

TEST(FileWatcherTest, WritesInPlaceAreSeenAndOnlyRegularFilesAreReadAndOnlyTheirFirstBytes) {
  SigninSandbox sandbox;
  const std::string file = sandbox.base() + "/status";
  Events events;
  VekFileWatcher watcher(file, [&](int s, const std::string& c) { events.Add(s, c); });
  std::thread thread([&] { watcher.StartWatching(); });
  WaitRunning(watcher);
  // Four times the read limit, so a missing cut would show in the reported length.
  const std::string big(VekFileWatcher::kReadLimit * 4, 'x');
  SigninSandbox::Write(file, big);  // created, written and closed in place
  // Searches for a matching report anywhere in the list, since this test does not fix how many
  // reports its changes cause.
  auto seen = [&](int status, const std::string& content) {
    std::unique_lock<std::mutex> lock(events.mutex);
    return events.cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events.seen)
        if (e.first == status && e.second == content) return true;
      return false;
    });
  };
  EXPECT_TRUE(seen(0, big.substr(0, VekFileWatcher::kReadLimit)));
  ASSERT_EQ(0, ::unlink(file.c_str()));
  ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));  // a FIFO without a writer: not read, no hang
  EXPECT_TRUE(seen(2, ""));
  watcher.StopWatching();
  // Opening a FIFO for reading normally blocks until a writer appears. A watcher stuck there could
  // not react to the stop, and this join would not return.
  thread.join();
  std::lock_guard<std::mutex> lock(events.mutex);
  for (const auto& e : events.seen) EXPECT_LE(e.second.size(), VekFileWatcher::kReadLimit);
}

// The watched folder goes away and comes back (removed, removed with its parent, moved aside):
// changes of the file in the new folder are still reported, first the content it came back with,
// then every later change.
TEST(FileWatcherTest, AFolderThatGoesAwayAndComesBackIsWatchedAgain) {
  struct Case {
    const char* name;
    const char* folder;  // below the sandbox
    const char* gone;    // what goes away: removed, or (with moveTo) moved aside
    const char* moveTo;
  } cases[] = {
      {"removed", "flags", "flags", nullptr},
      {"removed with its parent", "a/b", "a", nullptr},
      {"moved aside", "flags", "flags", "flags.old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created afresh for each case and declared before the watcher, so the watcher has stopped by
    // the time the sandbox goes.
    SigninSandbox sandbox;
    const std::string folder = sandbox.base() + "/" + c.folder;
    const std::string file = folder + "/status";
    WatchedSignIn watched(file);
    Events& events = watched.events;

    const std::string gone = sandbox.base() + "/" + c.gone;
    if (c.moveTo != nullptr) {
      // An inotify watch follows the folder itself, not its path. After the rename the old watch
      // belongs to flags.old, so the watcher has to notice the move and look up the path again.
      ASSERT_EQ(0, ::rename(gone.c_str(), (sandbox.base() + "/" + c.moveTo).c_str()));
    } else {
      std::filesystem::remove_all(gone);
    }
    ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(folder));
    // The file may be back before the new folder is watched, in which case no event announces it.
    // The watcher then has to read the file when it takes up the folder.
    SigninSandbox::Write(file, "SIGNOUT");
    EXPECT_TRUE(events.WaitFor(0, "SIGNOUT"));
    // A second change proves that the new folder is really being watched and was not merely read
    // once on its return.
    SigninSandbox::Write(file, "SIGNIN-AGAIN");
    EXPECT_TRUE(events.WaitFor(0, "SIGNIN-AGAIN"));
    EXPECT_TRUE(watched.watcher.IsRunning());
  }
}

// The folder goes away while its parent stays; as the watch looks above for it, the parent is
// replaced by a new one that already holds the folder and the file. The new folder is watched.
TEST(FileWatcherTest, AParentReplacedWhileTheWatchLooksAboveItIsFollowed) {
  SigninSandbox sandbox;
  const std::string parent = sandbox.base() + "/a";
  const std::string folder = parent + "/b";
  const std::string file = folder + "/status";
  WatchedSignIn watched(file);
  Events& events = watched.events;

  int parentLooks = 0;
  SetBeforeAddWatch([&](const std::string& path) {
    // Other paths are let through without being counted. The parent's first look passes as well;
    // the swap happens on the second, just before the real watch is added.
    if (path != parent || ++parentLooks != 2) return;
    std::filesystem::remove_all(parent);
    ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(folder));
    SigninSandbox::Write(file, "SIGNOUT");
  });
  // rmdir accepts only an empty folder, so the file goes first.
  ASSERT_EQ(0, ::unlink(file.c_str()));
  ASSERT_EQ(0, ::rmdir(folder.c_str()));
  EXPECT_TRUE(events.WaitFor(0, "SIGNOUT"));
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  SetBeforeAddWatch(nullptr);
  EXPECT_GE(parentLooks, 2);
  SigninSandbox::Write(file, "SIGNIN-AGAIN");
  EXPECT_TRUE(events.WaitFor(0, "SIGNIN-AGAIN"));
}

// One report per change, with what the change left: a file created and written in pieces, written
// again in place (truncated first), removed, and renamed into place.
TEST(FileWatcherTest, EachChangeIsReportedOnceWithItsWholeContent) {
  SigninSandbox sandbox;
  const std::string file = sandbox.base() + "/status";
  Events events;
  VekFileWatcher watcher(file, [&](int s, const std::string& c) { events.Add(s, c); });
  std::thread thread([&] { watcher.StartWatching(); });
  WaitRunning(watcher);
  // Truncating and writing twice changes the file several times before it is closed. A report made
  // on each modification would show empty text or "SIGN"; only the state at the close is wanted.
  auto writeInPieces = [&](const std::string& first, const std::string& second) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ::close(fd);
  };
  writeInPieces("SIGN", "IN");
  // Waiting for one report before making the next change keeps changes from merging, so the final
  // list can be compared entry by entry.
  ASSERT_TRUE(events.WaitFor(1));
  writeInPieces("SIGN", "OUT");
  ASSERT_TRUE(events.WaitFor(2));
  ASSERT_EQ(0, ::unlink(file.c_str()));
  ASSERT_TRUE(events.WaitFor(3));
  SigninSandbox::Write(sandbox.base() + "/t", "end");
  ASSERT_EQ(0, ::rename((sandbox.base() + "/t").c_str(), file.c_str()));
  ASSERT_TRUE(events.WaitFor(4));
  watcher.StopWatching();
  thread.join();
  std::lock_guard<std::mutex> lock(events.mutex);
  // The removal appears as status 2 with empty content. Writing the temporary file "t" adds no
  // entry; only its rename does.
  const std::vector<std::pair<int, std::string>> expected = {{0, "SIGNIN"}, {0, "SIGNOUT"}, {2, ""}, {0, "end"}};
  EXPECT_EQ(events.seen, expected);
}

TEST(FileWatcherTest, AWatcherStoppedBeforeItStartsNeverWatches) {
  SigninSandbox sandbox;
  Events events;
  VekFileWatcher watcher(sandbox.base() + "/status", [&](int s, const std::string& c) { events.Add(s, c); });
  // The stop request is remembered, so it also works when it arrives before the other thread has
  // reached StartWatching.
  watcher.StopWatching();
  watcher.StartWatching();  // returns at once instead of blocking
  EXPECT_FALSE(watcher.IsRunning());
  EXPECT_TRUE(events.seen.empty());
}

TEST(FileWatcherTest, MissingFolderReportsFailureAndIdleWatcherDiesQuietly) {
  SigninSandbox sandbox;
  Events events;
  {
    VekFileWatcher watcher(sandbox.base() + "/no/such/file", [&](int s, const std::string& c) { events.Add(s, c); });
    // Can run on the test's own thread, since a missing folder ends the call after a single report
    // with status 1.
    watcher.StartWatching();  // returns at once
  }
  ASSERT_EQ(1u, events.seen.size());
  EXPECT_EQ(1, events.seen[0].first);
  { VekFileWatcher idle(sandbox.base() + "/x", nullptr); }  // never started: destruction does not block
}

}  // namespace
