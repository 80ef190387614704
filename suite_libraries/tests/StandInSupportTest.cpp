// The folder making the stand-in libraries share. They run as root and make the folders of an install
// location that are still missing, on a path that may pass through a folder a user owns: the user can
// put a link on the path at any time, and no folder may be made where such a link leads.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../common/StandInSupport.h"

namespace {

// A scratch folder, removed with all it holds (links are removed, never followed).
class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/kivo-standin-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool IsEmptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  int entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
  }
  ::closedir(dir);
  return entries == 0;
}

// True when `fd` is the folder at `path` (reached following links).
bool Is(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fd >= 0 && ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The nearest folder of the location that exists belongs to a user; once it has been checked, the
// user makes the levels below it up to one and puts a link to another folder (another product's) at
// that level. Whichever level gets the link, no folder is made in the other folder and the location
// is not opened.
TEST(OpenMadeFoldersTest, ALinkPutOnThePathAfterTheCheckSendsNothingElsewhere) {
  for (const std::string level : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(level);
    ScratchFolder base;
    ASSERT_FALSE(base.path().empty());
    const std::string user = base.path() + "/user", other = base.path() + "/other";
    ASSERT_EQ(::mkdir(user.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    int asked = 0;
    const int fd = standin::OpenMadeFolders(user + "/a/b/c", [&](int nearest) {
      ++asked;
      EXPECT_TRUE(Is(nearest, user));
      for (size_t slash = level.find('/'); slash != std::string::npos; slash = level.find('/', slash + 1)) {
        EXPECT_EQ(::mkdir((user + "/" + level.substr(0, slash)).c_str(), 0777), 0);
      }
      EXPECT_EQ(::symlink(other.c_str(), (user + "/" + level).c_str()), 0);
      return true;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(IsEmptyFolder(other)) << "a folder was made where the link leads";
  }
}

// The missing folders are made only once the nearest existing one is approved, with the mode the
// stand-ins have always given them, and the folder returned is the location itself. A location that
// exists asks for nothing; one whose own name is a link, or whose missing part climbs back up with
// "..", is refused.
TEST(OpenMadeFoldersTest, TheMissingFoldersAreMadeBelowTheApprovedOne) {
  ScratchFolder base;
  ASSERT_FALSE(base.path().empty());
  const std::string location = base.path() + "/x/y";
  int asked = 0;
  EXPECT_LT(standin::OpenMadeFolders(location, [&](int nearest) { return ++asked, !Is(nearest, base.path()); }), 0);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(IsEmptyFolder(base.path())) << "made although refused";

  const mode_t mask = ::umask(022);
  int fd = standin::OpenMadeFolders(location, [&](int nearest) { return ++asked, Is(nearest, base.path()); });
  ::umask(mask);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(Is(fd, location));
  struct stat st {};
  ASSERT_EQ(::lstat((base.path() + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (fd >= 0) ::close(fd);

  fd = standin::OpenMadeFolders(location, [&](int) { return ++asked, false; });
  EXPECT_EQ(asked, 2) << "nothing was to be made";
  EXPECT_TRUE(Is(fd, location));
  if (fd >= 0) ::close(fd);

  ASSERT_EQ(::symlink(location.c_str(), (base.path() + "/link").c_str()), 0);
  const auto approve = [](int) { return true; };
  EXPECT_LT(standin::OpenMadeFolders(base.path() + "/link", approve), 0);
  EXPECT_LT(standin::OpenMadeFolders(base.path() + "/m/../n", approve), 0);
  EXPECT_NE(::access((base.path() + "/n").c_str(), F_OK), 0);
  EXPECT_NE(::access((base.path() + "/m").c_str(), F_OK), 0);
}

}  // namespace
