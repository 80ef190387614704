// The page folders that killed runs leave in the temporary folder: a later run removes those whose
// run has ended, and nothing else that lies there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PageFolders.h"
#include "support/PrivateMountNamespace.h"
#include "support/Sandbox.h"
#include "support/UITestSupport.h"

namespace {

using ui_internal::kPageFolderMarker;

constexpr uid_t kOtherUser = 65534;

class PageFoldersTest : public ::testing::Test {
 protected:
  PageFoldersTest() : temporary_(sandbox_.base() + "/tmp"), outside_(sandbox_.base() + "/outside") {
    ::mkdir(temporary_.c_str(), 01777);
    ::chmod(temporary_.c_str(), 01777);
    uitest::MakeDirs(outside_);
    uitest::WriteFile(outside_ + "/keep.txt", "kept");
  }
  ~PageFoldersTest() override {
    for (const int fd : held_) ::close(fd);
  }

  // A page folder as a run makes it: 0700, the page's files, a dictionary folder. Its marker's lock
  // is held (a live run) or given up again (a run that has ended).
  std::string pageFolder(const std::string& name, bool live) {
    const std::string folder = temporary_ + "/" + name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    const int marker = ui_internal::MarkPageFolder(folder);
    EXPECT_GE(marker, 0) << folder;
    if (live) {
      held_.push_back(marker);
    } else {
      ::close(marker);
    }
    uitest::WriteFile(folder + "/main.html", "<html></html>");
    uitest::WriteFile(folder + "/deployment.json", "{}");
    uitest::WriteFile(folder + "/Dictionary/en_US.json", "{}");
    return folder;
  }

  kivo::test::Sandbox sandbox_;
  const std::string temporary_, outside_;
  std::vector<int> held_;
};

// The marker names the run's process, and a run holds its lock: a second mark of the same folder
// fails, and so does a folder that is a link.
TEST_F(PageFoldersTest, AMarkedFolderNamesItsRunAndIsMarkedOnce) {
  const std::string folder = pageFolder("6F9619FF-8B86-4011-B42D-00C04FC964FF", true);
  EXPECT_EQ(uitest::ReadFile(folder + "/" + kPageFolderMarker), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat((folder + "/" + kPageFolderMarker).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ui_internal::MarkPageFolder(folder), -1);

  const std::string link = temporary_ + "/7F9619FF-8B86-4011-B42D-00C04FC964FF";
  const std::string target = sandbox_.base() + "/real";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ui_internal::MarkPageFolder(link), -1);
  EXPECT_FALSE(uitest::Exists(target + "/" + kPageFolderMarker));
}

// Only the folders of runs that have ended go, with everything in them, links removed and never
// followed; a live run's folder, another user's, a link and anything not provably a page folder stay.
TEST_F(PageFoldersTest, OnlyFoldersOfRunsThatHaveEndedAreRemoved) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<std::string()> make;  // returns the path that is looked at afterwards
    bool removed;
    bool needsRoot = false;
  };
  int next = 0;
  const auto guid = [&next] {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-1234-4ABC-8DEF-%012X", 0xA0000000u + next++, 0xBEEFu);
    return std::string(text);
  };
  const std::vector<Case> cases = {
      {"a run that has ended, with links inside",
       [&] {
         const std::string folder = pageFolder(guid(), false);
         EXPECT_EQ(::symlink(outside_.c_str(), (folder + "/escape").c_str()), 0);
         EXPECT_EQ(::symlink((outside_ + "/keep.txt").c_str(), (folder + "/Dictionary/fr_FR.json").c_str()), 0);
         uitest::MakeDirs(folder + "/carousel/images/deep");
         uitest::WriteFile(folder + "/carousel/images/deep/a.png", "png");
         return folder;
       },
       true},
      {"a live run", [&] { return pageFolder(guid(), true); }, false},
      {"no marker",
       [&] {
         const std::string folder = temporary_ + "/" + guid();
         ::mkdir(folder.c_str(), 0700);
         uitest::WriteFile(folder + "/main.html", "x");
         return folder;
       },
       false},
      {"an empty marker (a run that has not locked it yet)",
       [&] {
         const std::string folder = temporary_ + "/" + guid();
         ::mkdir(folder.c_str(), 0700);
         uitest::WriteFile(folder + "/" + kPageFolderMarker, "", 0600);
         return folder;
       },
       false},
      {"a marker with other words",
       [&] {
         const std::string folder = temporary_ + "/" + guid();
         ::mkdir(folder.c_str(), 0700);
         uitest::WriteFile(folder + "/" + kPageFolderMarker, "remove me\n", 0600);
         return folder;
       },
       false},
      {"a marker that is a link to an ended run's marker",
       [&] {
         const std::string ended = pageFolder(guid(), false);
         const std::string kept = sandbox_.base() + "/kept-marker";
         EXPECT_EQ(::rename((ended + "/" + kPageFolderMarker).c_str(), kept.c_str()), 0);
         EXPECT_EQ(::symlink(kept.c_str(), (ended + "/" + kPageFolderMarker).c_str()), 0);
         return ended;
       },
       false},
      {"a marker with a second name",
       [&] {
         const std::string ended = pageFolder(guid(), false);
         EXPECT_EQ(::link((ended + "/" + kPageFolderMarker).c_str(), (sandbox_.base() + "/second-name").c_str()), 0);
         return ended;
       },
       false},
      {"a folder others may enter",
       [&] {
         const std::string ended = pageFolder(guid(), false);
         ::chmod(ended.c_str(), 0755);
         return ended;
       },
       false},
      {"a name that is no GUID of ours",
       [&] {
         std::string name = guid();
         for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return pageFolder(name, false);
       },
       false},
      {"a link named as a page folder, to an ended run's folder",
       [&] {
         const std::string target = sandbox_.base() + "/" + guid();
         EXPECT_EQ(::mkdir(target.c_str(), 0700), 0);
         const int marker = ui_internal::MarkPageFolder(target);
         ::close(marker);
         uitest::WriteFile(target + "/main.html", "x");
         const std::string link = temporary_ + "/" + guid();
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return target;
       },
       false},
      {"another user's folder",
       [&] {
         const std::string ended = pageFolder(guid(), false);
         EXPECT_EQ(::chown((ended + "/" + kPageFolderMarker).c_str(), kOtherUser, kOtherUser), 0);
         EXPECT_EQ(::chown(ended.c_str(), kOtherUser, kOtherUser), 0);
         return ended;
       },
       false, true},
      {"another user's marker in a folder of ours",
       [&] {
         const std::string ended = pageFolder(guid(), false);
         EXPECT_EQ(::chown((ended + "/" + kPageFolderMarker).c_str(), kOtherUser, kOtherUser), 0);
         return ended;
       },
       false, true},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(!c.needsRoot || root ? c.make() : std::string());
  EXPECT_EQ(ui_internal::RemoveEndedPageFolders(temporary_), 1u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (paths[i].empty()) continue;
    EXPECT_EQ(!uitest::Exists(paths[i]), cases[i].removed) << paths[i];
    if (!cases[i].removed) {
      EXPECT_TRUE(uitest::Exists(paths[i] + "/main.html") || uitest::Exists(paths[i] + "/" + kPageFolderMarker));
    }
  }
  EXPECT_EQ(uitest::ReadFile(outside_ + "/keep.txt"), "kept") << "a link was followed";
  // Nothing more to remove: the sweep leaves what it left.
  EXPECT_EQ(ui_internal::RemoveEndedPageFolders(temporary_), 0u);
}

// A tree mounted inside a dead run's folder (which only root can place there) is another filesystem's:
// the removal empties what lies beside it, but neither enters it nor removes its mount point, and so
// leaves the folder and its marker for a later run. A page folder that is itself a mount point is
// left whole. The mounts are made in a private mount namespace, seen by this test alone.
TEST_F(PageFoldersTest, NothingBelowAMountPointInsideADeadRunsFolderIsRemoved) {
  const std::string other = sandbox_.base() + "/other";  // a folder of the same filesystem
  uitest::MakeDirs(other + "/inside");
  uitest::WriteFile(other + "/inside/keep.txt", "kept");
  const auto tmpfs = [](const std::string& at) {
    return ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
  };
  struct Case {
    const char* what;
    const char* guid;
    // Mounts inside (or on) the ended run's folder; returns the files the mounts hold, which must stay.
    std::function<std::vector<std::string>(const std::string& folder)> mount;
  };
  const std::vector<Case> cases = {
      {"a tmpfs mounted in the folder", "B0000001-1234-4ABC-8DEF-00000000BEEF",
       [&](const std::string& folder) -> std::vector<std::string> {
         uitest::MakeDirs(folder + "/mounted");
         if (!tmpfs(folder + "/mounted")) return {};
         uitest::MakeDirs(folder + "/mounted/deep");
         uitest::WriteFile(folder + "/mounted/deep/data.txt", "mounted");
         return {folder + "/mounted/deep/data.txt"};
       }},
      {"a tmpfs mounted two levels down", "B0000002-1234-4ABC-8DEF-00000000BEEF",
       [&](const std::string& folder) -> std::vector<std::string> {
         uitest::MakeDirs(folder + "/Dictionary/mounted");
         if (!tmpfs(folder + "/Dictionary/mounted")) return {};
         uitest::WriteFile(folder + "/Dictionary/mounted/data.txt", "mounted");
         return {folder + "/Dictionary/mounted/data.txt"};
       }},
      {"a folder of the same filesystem bound into the folder", "B0000003-1234-4ABC-8DEF-00000000BEEF",
       [&](const std::string& folder) -> std::vector<std::string> {
         uitest::MakeDirs(folder + "/bound");
         if (::mount(other.c_str(), (folder + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return {};
         return {folder + "/bound/inside/keep.txt", other + "/inside/keep.txt"};
       }},
  };
  bool mounted = true;
  const bool entered = kivo::test::InPrivateMountNamespace([&] {
    std::vector<std::string> folders;
    std::vector<std::vector<std::string>> kept;
    for (const Case& c : cases) {
      folders.push_back(pageFolder(c.guid, false));
      kept.push_back(c.mount(folders.back()));
      if (kept.back().empty()) mounted = false;
    }
    // A page folder that is a mount point: a tmpfs mounted over an ended run's folder, marked inside.
    const std::string onMount = temporary_ + "/B0000004-1234-4ABC-8DEF-00000000BEEF";
    uitest::MakeDirs(onMount);
    if (!tmpfs(onMount)) mounted = false;
    if (!mounted) return;
    ::close(ui_internal::MarkPageFolder(onMount));
    uitest::WriteFile(onMount + "/main.html", "<html></html>");
    // Beside them, an ended run's folder without a mount goes.
    const std::string plain = pageFolder("B0000005-1234-4ABC-8DEF-00000000BEEF", false);

    EXPECT_EQ(ui_internal::RemoveEndedPageFolders(temporary_), 1u);
    EXPECT_FALSE(uitest::Exists(plain));
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      for (const std::string& file : kept[i]) EXPECT_TRUE(uitest::Exists(file)) << file;
      // What lies beside the mount point goes; the folder stays marked for a later run.
      EXPECT_FALSE(uitest::Exists(folders[i] + "/main.html"));
      EXPECT_TRUE(uitest::Exists(folders[i] + "/" + kPageFolderMarker));
    }
    EXPECT_TRUE(uitest::Exists(onMount + "/main.html"));
    EXPECT_TRUE(uitest::Exists(onMount + "/" + kPageFolderMarker));
    // A second sweep leaves the same.
    EXPECT_EQ(ui_internal::RemoveEndedPageFolders(temporary_), 0u);
    for (const auto& files : kept) {
      for (const std::string& file : files) EXPECT_TRUE(uitest::Exists(file)) << file;
    }
  });
  if (!entered || !mounted) GTEST_SKIP() << "no right to mount in a private mount namespace";
  EXPECT_EQ(uitest::ReadFile(other + "/inside/keep.txt"), "kept");
}

}  // namespace
