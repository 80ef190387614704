/*
 * Exercises path strings, folder listing and permissions, and volume lookup. The PathValue tests
 * compare results as text, while the folder and volume tests create real folders below a Sandbox
 * and read the outcome back from the file system. In the folder test the steps build on one
 * another: the same entries vector passes through an empty, a filled and a failed listing, and the
 * mode checks at the end rely on the link made before them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "KivoUtils/Path.h"
#include "support/Sandbox.h"

TEST(PathValue, ConstructionNormalises) {
  // The four characters ":x0D" become one carriage return, so "/a:x0D:x0D/" loses its end slash
  // and gives "/a\r\r".
  struct Case { const char* in; const char* out; } cases[] = {
      {"/", "/"}, {"////", "/"}, {"/a/b///", "/a/b"}, {"a/", "a"}, {"", ""},
      {"/x:x0Dy", "/x\ry"}, {"/a:x0D:x0D/", "/a\r\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path(c.in).str(), c.out) << c.in;
}

TEST(PathValue, AppendAndParent) {
  EXPECT_EQ(Path("/a").append("b").str(), "/a/b");
  EXPECT_EQ(Path("/a").append("///b").str(), "/a/b");
  EXPECT_EQ(Path("/").append("b").str(), "/b");
  EXPECT_EQ(Path("/a").append("x:x0D").str(), "/a/x\r");
  EXPECT_EQ(Path("/a").append("../b").str(), "/a/../b");  // nothing is resolved
  EXPECT_EQ(Path().append("f").str(), Path::currentDirectory().str() + "/f");
  EXPECT_EQ(Path("/").getParent().str(), "/");
  EXPECT_EQ(Path("/a/b").getParent().str(), "/a");
  EXPECT_EQ(Path("b").getParent().str(), ".");
}

TEST(PathValue, ReplaceAllNeverRescansItsReplacement) {
  std::string s = "aaa";
  // Three letters become six. A search that resumed inside the inserted "aa" would find "a" again
  // and never end.
  replaceAll(s, "a", "aa");
  EXPECT_EQ(s, "aaaaaa");
}

TEST(PathFolders, ListAndPermissions) {
  kivo::test::Sandbox sb;
  const std::string dir = sb.base() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The stale entry proves that a listing replaces the old contents, even when the folder is
  // empty.
  std::vector<Path> entries{Path("/stale")};
  EXPECT_TRUE(Path(dir).listDirectory(entries));
  EXPECT_TRUE(entries.empty());
  std::ofstream(dir + "/f") << "x";
  const std::string other = sb.base() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  std::ofstream(other + "/g") << "y";
  ASSERT_EQ(chmod((other + "/g").c_str(), 0644), 0);
  // The link leads out of the listed folder, so a permission change that followed it would show on
  // other or on g.
  ASSERT_EQ(symlink(other.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(Path(dir).listDirectory(entries));
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.str());
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{dir + "/f", dir + "/link"}));
  EXPECT_FALSE(Path(dir + "/f").listDirectory(entries));
  EXPECT_EQ(entries.size(), 2u);  // unchanged on failure

  EXPECT_TRUE(Path(dir).setPermissions(0700, true));
  struct stat st {};
  stat((dir + "/f").c_str(), &st);
  // A file made by ofstream has no execute bit, so 0700 can only come from the call above.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stat((other + "/g").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // untouched through the link
  stat(other.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Starting at true shows that the call itself writes false for a link, even one that leads to a
  // folder.
  bool isDir = true;
  EXPECT_TRUE(Path(dir + "/link").isDirectory(isDir));
  EXPECT_FALSE(isDir);
  EXPECT_FALSE(Path(dir + "/missing").isDirectory(isDir));
}

TEST(PathVolumes, MountPointsAndSpace) {
  kivo::test::Sandbox sb;
  // A path that does not exist yet is answered by its nearest existing folder.
  Volume v(Path(sb.base() + "/not/yet/there"));
  Volume tmp(Path(sb.base()));
  EXPECT_EQ(v.mountPoint().str(), tmp.mountPoint().str());
  uint64_t bytes = 0;
  EXPECT_TRUE(v.getAvailableSpace(bytes));
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(Volume(Path("/")).mountPoint().str(), "/");
  try {
    Volume bad(Path("relative/path"));
    FAIL() << "a relative path has no volume";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to locate volume for path. Please verify that path relative/path is a valid path."), std::string::npos);
  }
  // The static lookup reports failure with a null pointer, where the constructor above throws.
  EXPECT_EQ(Volume::findMountPoint(Path("")), nullptr);
}

TEST(PathVolumes, CaseSensitivityAndPackages) {
  kivo::test::Sandbox sb;
  bool sensitive = false;
  EXPECT_FALSE(isVolumeCaseSensitive(sensitive, Path(sb.base() + "/missing")));
  EXPECT_TRUE(isVolumeCaseSensitive(sensitive, Path(sb.base())));
  EXPECT_TRUE(sensitive);  // /tmp on Linux distinguishes letter case
  const std::string app = sb.base() + "/Install.app";
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  EXPECT_TRUE(isFilePackage(app));
  EXPECT_FALSE(isFilePackage(sb.base()));
  // The ending alone is not enough: the folder has to exist.
  EXPECT_FALSE(isFilePackage(sb.base() + "/missing.app"));
}
