// FileUtils: path texts, existence and size, the link test, whole-file reading and writing,
// renaming and the search by extension.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "support/FifoWatchdog.h"
#include "support/FileUtilsTestSupport.h"
#include "support/Sandbox.h"

using KivoUtils::FileUtils;
using kivo::test::Exists;
using kivo::test::IsLink;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

namespace {

// Names are sorted because readdir gives them in no set order, and the tests compare whole lists.
// Hidden names are kept, so a leftover temporary file shows up whatever it is called. A folder
// that cannot be opened also gives an empty list, so an empty result proves something only where
// the test has made the folder itself.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The seam gets exactly one slash whichever side brings it, while a trailing slash on the
// component stays: "/a" with "b/" gives "/a/b/". The join is plain text, so ".." is kept and not
// resolved. An empty part on either side fails and leaves the path as it was.
TEST(FileUtilsPathText, AppendPathJoinsOneComponentOrRefusesEmptyParts) {
  struct Case { std::string path, component; bool ok; std::string expected; } cases[] = {
      {"/a", "b", true, "/a/b"},
      {"/a/", "/b", true, "/a/b"},
      {"/a", "b/", true, "/a/b/"},
      {"/a", "///", true, "/a/"},
      {"/a", "../b", true, "/a/../b"},
      {"", "b", false, ""},
      {"/a", "", false, "/a"},
  };
  for (const auto& c : cases) {
    // AppendPath edits its first argument in place, so each case works on a copy and the table
    // keeps the original text for the failure message.
    std::string path = c.path;
    EXPECT_EQ(FileUtils::AppendPath(path, c.component), c.ok) << c.path << " + " << c.component;
    EXPECT_EQ(path, c.expected) << c.path << " + " << c.component;
  }
}

// A trailing slash does not count as a level ("/a/b/" and "/a/b" both give "/a"), the root is its
// own parent, and a bare name gives ".". Only the empty path is refused.
TEST(FileUtilsPathText, ParentFileNameAndExtension) {
  struct Parent { std::string in; bool ok; std::string out; } parents[] = {
      {"/a/b/", true, "/a"}, {"/a/b", true, "/a"}, {"/", true, "/"}, {"name", true, "."},
      {"", false, ""},
  };
  for (const auto& c : parents) {
    std::string p = c.in;
    EXPECT_EQ(FileUtils::GetParentDirectory(p), c.ok) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }

  struct Name { std::string path, expected; } names[] = {
      {"/x/y.txt", "y.txt"}, {"/x/", ""}, {"noslash", "caller"},
  };
  for (const auto& c : names) {
    // A path without a slash reports success and leaves the output untouched, so "caller" must
    // come back for "noslash". "/x/" does have a slash and nothing after it, so there the output
    // becomes empty.
    std::string name = "caller";
    EXPECT_TRUE(FileUtils::GetFileNameFromPath(c.path, name));
    EXPECT_EQ(name, c.expected) << c.path;
  }

  // The text from the last dot on is replaced, wherever that dot stands: in "/x/a.b/c" it is in
  // the folder name, so ".b/c" goes and "/x/a.d" is left. Without a dot the extension is appended,
  // and "a.tar.gz" loses only ".gz".
  EXPECT_EQ(FileUtils::RenameExtension("/x/a.b/c", ".d"), "/x/a.d");
  EXPECT_EQ(FileUtils::RenameExtension("/x/noext", ".d"), "/x/noext.d");
  EXPECT_EQ(FileUtils::RenameExtension("a.tar.gz", ".zip"), "a.tar.zip");
}

// The work is done on the text alone; the test creates none of the paths named here. ".." is
// folded in absolute paths and stops at the root, but stays in a relative one, so "rel/../x" comes
// back unchanged. A leading "~" becomes the sandbox's home.
TEST(FileUtilsPathText, ConvertPathToOSPathStandardises) {
  kivo::test::Sandbox sb;
  struct Case { std::string in, out; } cases[] = {
      {"C:\\dir\\file.txt", "C:/dir/file.txt"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"rel/../x", "rel/../x"},
      {"~/Documents", sb.home() + "/Documents"},
      {"~", sb.home()},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    EXPECT_TRUE(FileUtils::ConvertPathToOSPath(p));
    EXPECT_EQ(p, c.out) << c.in;
  }
}

TEST(FileUtilsPathText, AbsolutePathAndWorkingDirectory) {
  kivo::test::Sandbox sb;
  const std::string dir = sb.base() + "/real";
  mkdir(dir.c_str(), 0755);
  symlink(dir.c_str(), (sb.base() + "/alias").c_str());

  std::string absolute;
  // Unlike the purely textual conversion, this one goes to the file system: the link "alias" is
  // resolved to "real", and the trailing "/./" disappears.
  EXPECT_TRUE(FileUtils::getAbsoluteFilePath(sb.base() + "/alias/./", absolute));
  EXPECT_EQ(absolute, dir);
  EXPECT_FALSE(FileUtils::getAbsoluteFilePath(sb.base() + "/missing", absolute));
  // A failed call still writes its output: the path it could not resolve replaces the earlier
  // result. Callers must go by the return value, not by whether the text changed.
  EXPECT_EQ(absolute, sb.base() + "/missing");

  // The working directory belongs to the whole process, so it is saved here and put back on the
  // last line; otherwise later tests in this process would start inside this sandbox.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  EXPECT_TRUE(FileUtils::SetWorkingDirectory(dir));
  EXPECT_TRUE(FileUtils::getAbsoluteFilePath(".", absolute));
  EXPECT_EQ(absolute, dir);
  EXPECT_FALSE(FileUtils::SetWorkingDirectory(sb.base() + "/missing"));
  ASSERT_EQ(chdir(saved), 0);
}

// The counter goes before the extension, or at the end when there is none. With "r.txt" and
// "r(1).txt" taken, the first free number is 2. A free name comes back without a number, and a
// trailing slash on the folder is not doubled.
TEST(FileUtilsPathText, UniquifiedNameCountsPastTakenNames) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base();
  WriteFile(d + "/r.txt", "");
  WriteFile(d + "/r(1).txt", "");
  WriteFile(d + "/notes", "");
  EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(d, "r.txt"), d + "/r(2).txt");
  EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(d, "notes"), d + "/notes(1)");
  EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(d + "/", "free.txt"), d + "/free.txt");
}

TEST(FileUtilsExistence, PathExistsFollowsLinksAndSizeDoesNot) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base();
  WriteFile(d + "/file", "12345");
  mkdir((d + "/folder").c_str(), 0755);
  symlink((d + "/folder").c_str(), (d + "/dirlink").c_str());
  symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str());

  struct Case { std::string name; bool exists, isDir; } cases[] = {
      {"file", true, false}, {"folder", true, true}, {"dirlink", true, true},
      {"dangling", false, false}, {"missing", false, false},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the expected value catches a call that forgets to set isDir.
    // That matters for missing paths too, where it must be set to false and not left alone.
    bool isDir = !c.isDir;
    EXPECT_EQ(FileUtils::PathExists(d + "/" + c.name, isDir), c.exists) << c.name;
    EXPECT_EQ(isDir, c.isDir) << c.name;
    EXPECT_EQ(FileUtils::PathExists(d + "/" + c.name), c.exists) << c.name;
  }

  // 77 is a value neither call may leave behind: success stores the 5 bytes of "12345", and
  // failure resets the size to 0.
  uint64_t size = 77;
  EXPECT_TRUE(FileUtils::GetFileSize(d + "/file", size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(FileUtils::GetFileSize(d + "/missing", size));
  EXPECT_EQ(size, 0u);
  // The size of a link is its own, not its target's.
  symlink("file", (d + "/filelink").c_str());
  EXPECT_TRUE(FileUtils::GetFileSize(d + "/filelink", size));
  // The link's text "file" is 4 bytes long while the file it names holds 5, so the two sizes
  // cannot be confused.
  EXPECT_EQ(size, 4u);
}

// The codes are 0 for nothing found, 1 for a link at the path itself, 2 for a linked folder above
// it and 3 for a file with more than one hard link. Code 1 comes back even with both flags off; 2
// needs the parents flag and 3 the hardLinks flag. Code 2 is given even when the last component
// does not exist, as "/linkdir/missing" shows.
TEST(FileUtilsExistence, CheckFileTypeFindsLinksHardLinksAndLinkedParents) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base();
  mkdir((d + "/real").c_str(), 0755);
  mkdir((d + "/real/sub").c_str(), 0755);
  WriteFile(d + "/real/sub/f", "x");
  WriteFile(d + "/plain", "x");
  WriteFile(d + "/twice", "x");
  // Both names now share one inode with a link count of 2, so "twice" counts as hard linked
  // although it is the name that was made first.
  link((d + "/twice").c_str(), (d + "/twice2").c_str());
  symlink((d + "/plain").c_str(), (d + "/link").c_str());
  symlink((d + "/real").c_str(), (d + "/linkdir").c_str());

  struct Case { std::string path; bool parents, hardLinks; int code; } cases[] = {
      {d + "/plain", true, true, 0},
      {d + "/link", false, false, 1},
      {d + "/twice", false, true, 3},
      {d + "/twice", true, false, 0},
      {d + "/linkdir/sub/f", true, false, 2},
      {d + "/linkdir/sub/f", false, true, 0},
      {d + "/real/sub/f", true, true, 0},
      {d + "/linkdir/missing", true, false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileUtils::CheckFileType(c.path, c.parents, c.hardLinks), c.code)
        << c.path << " parents=" << c.parents << " hardLinks=" << c.hardLinks;
  }
}

// Success here means there is nothing to follow at the path, not that the name is free: a dangling
// link is reported as done and stays in place. A caller that needs the link itself gone cannot
// rely on the result.
TEST(FileUtilsExistence, DeleteFileAtPathTreatsMissingAndDanglingAsDone) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base();
  WriteFile(d + "/file", "x");
  symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str());
  mkdir((d + "/full").c_str(), 0755);
  WriteFile(d + "/full/f", "x");

  EXPECT_TRUE(FileUtils::DeleteFileAtPath(d + "/missing"));
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(d + "/dangling"));
  EXPECT_TRUE(IsLink(d + "/dangling"));  // nothing removed
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(d + "/file"));
  EXPECT_FALSE(Exists(d + "/file"));
  // A folder that still holds a file is refused, and its contents must survive the attempt.
  EXPECT_FALSE(FileUtils::DeleteFileAtPath(d + "/full"));
  EXPECT_TRUE(Exists(d + "/full/f"));
}

TEST(FileUtilsContents, CreateFileWritesAllBytesAtomicallyAndLeavesNoTemporaryFile) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base() + "/out";
  mkdir(d.c_str(), 0755);
  const std::string path = d + "/state.bin";
  // The length is passed because the text holds a NUL; built from the literal alone, the string
  // would end after "a" and the test would no longer cover binary content.
  const std::string bytes("a\0b\nc", 5);

  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, "old content"));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, bytes));
  EXPECT_EQ(ReadFile(path), bytes);
  // The whole folder is compared, not just the target's content, because a temporary file left
  // next to the target shows only here.
  EXPECT_EQ(Entries(d), std::vector<std::string>{"state.bin"});

  // Empty content is a valid write: it replaces the five bytes with an empty file and does not
  // count as a failure.
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, ""));
  EXPECT_EQ(ReadFile(path), "");

  // A failed rename (a folder is in the way) leaves neither a half file nor the temporary file.
  mkdir((d + "/taken").c_str(), 0755);
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(d + "/taken", "x"));
  EXPECT_EQ(Entries(d), (std::vector<std::string>{"state.bin", "taken"}));

  // This call does not make missing parent folders, unlike CreateUserFileWithContentAtPath, which
  // builds them below the home folder.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(d + "/no/such/folder/f", "x"));
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x"));
}

// The file "precious" is read again after each attempt, because a write that went through a link
// could still report success and look right when read back by the link's path.
TEST(FileUtilsContents, CreateFileNeverWritesThroughALink) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base();
  mkdir((d + "/elsewhere").c_str(), 0755);
  mkdir((d + "/box").c_str(), 0755);
  const std::string outside = d + "/elsewhere/precious";
  WriteFile(outside, "precious");

  // A link at the path is removed and a regular file takes its place.
  symlink(outside.c_str(), (d + "/box/target").c_str());
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(d + "/box/target", "new"));
  EXPECT_FALSE(IsLink(d + "/box/target"));
  EXPECT_EQ(ReadFile(d + "/box/target"), "new");
  EXPECT_EQ(ReadFile(outside), "precious");

  // Skipping the link test still replaces the link itself, never its target.
  symlink(outside.c_str(), (d + "/box/skipped").c_str());
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(d + "/box/skipped", "new", nullptr, true));
  EXPECT_FALSE(IsLink(d + "/box/skipped"));
  EXPECT_EQ(ReadFile(outside), "precious");

  // A linked folder above the path refuses the write.
  symlink((d + "/elsewhere").c_str(), (d + "/box/linked").c_str());
  // Both an existing and a new name are tried behind the linked folder: the first could be
  // overwritten, the second created, and neither may happen.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(d + "/box/linked/precious", "evil"));
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(d + "/box/linked/fresh", "evil"));
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_FALSE(Exists(d + "/elsewhere/fresh"));
}

// A file written for the console user: its folders are made on the way from the home folder, and
// the write lands in the folder that walk opened, never through a link in the chain, not even one
// swapped in while the writes go on.
TEST(FileUtilsContents, CreateUserFileWritesOnlyInTheFolderReachedFromTheHome) {
  kivo::test::Sandbox sb;
  const std::string folder = sb.home() + "/Library/Application Support/Nimbrel/Prefs";
  const std::string path = folder + "/record.prefs";
  const mode_t previous = umask(0);  // the mode asked for, not what a umask leaves of it
  const bool written = FileUtils::CreateUserFileWithContentAtPath(path, "<prefs/>", 0750);
  // The umask is process-wide, so it is restored before ASSERT_TRUE, which leaves the test on
  // failure and would otherwise keep a umask of 0 for the tests that follow.
  umask(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(ReadFile(path), "<prefs/>");
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"record.prefs"});
  struct stat st {};
  // With lstat a link standing in the folder's place would show its own mode and not borrow its
  // target's. The mask 07777 also makes a stray setuid, setgid or sticky bit fail the comparison.
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);

  const std::string target = sb.base() + "/elsewhere";
  mkdir(target.c_str(), 0755);
  // This path has no link in it; it is refused because it does not lie below the home folder.
  EXPECT_FALSE(FileUtils::CreateUserFileWithContentAtPath(sb.base() + "/outside/record.prefs", "x", 0755));
  const std::string linked = sb.home() + "/Library/Linked";
  symlink(target.c_str(), linked.c_str());
  // The link is tried as the file's own folder and as the parent of a folder that would still have
  // to be made. The empty listing of the target then shows that neither a record nor "Inner" was
  // created there.
  EXPECT_FALSE(FileUtils::CreateUserFileWithContentAtPath(linked + "/record.prefs", "x", 0755));
  EXPECT_FALSE(FileUtils::CreateUserFileWithContentAtPath(linked + "/Inner/record.prefs", "x", 0755));
  EXPECT_EQ(Entries(target), std::vector<std::string>{});

  // The folder and a link to the target trade places over and over (bounded in time) while the
  // record is written again and again.
  const std::string swap = folder + ".swap";
  // The exchange needs both names to exist, so the link is put beside the real folder before the
  // child starts. After each swap the path's last folder is by turns the real folder and a link to
  // the target.
  ASSERT_EQ(0, symlink(target.c_str(), swap.c_str()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The time limit lets the child end by itself if the parent dies before it can kill it.
    const time_t end = time(nullptr) + 30;
    while (time(nullptr) < end) renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    // _exit ends the child without returning into the test, so neither the test framework nor the
    // sandbox's destructor runs a second time there.
    _exit(0);
  }
  // Single writes may fail while the link holds the folder's place, so the successes are only
  // counted for the message. What decides the test is whether anything ever appears in the target.
  int written_ok = 0;
  // The target is listed before each attempt, so the loop stops at the first stray entry and
  // otherwise after 3000 writes.
  for (int attempt = 0; attempt < 3000 && Entries(target).empty(); ++attempt) {
    written_ok += FileUtils::CreateUserFileWithContentAtPath(path, "<prefs/>", 0755) ? 1 : 0;
  }
  // The child is stopped and reaped before the final look, so no swap runs during the sandbox's
  // cleanup. Until waitpid collects it, its process id cannot be reused, so the signal is right
  // even if its 30 seconds are over.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Entries(target), std::vector<std::string>{}) << "after " << written_ok << " writes";
}

// A folder in the file's place is removed with its contents before the write, links inside it
// removed and never followed; a folder of that name reached through a linked folder is not touched.
TEST(FileUtilsContents, CreateUserFileReplacesOnlyAFolderInTheFolderReachedFromTheHome) {
  kivo::test::Sandbox sb;
  const std::string folder = sb.home() + "/Library/Application Support/Nimbrel/Prefs";
  const std::string path = folder + "/record.prefs";
  const std::string outside = sb.base() + "/outside";
  // The record's own path is made as a folder first, with a subfolder, a file and a link inside,
  // so the write has a whole tree to clear before it can succeed.
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(path + "/inner"));
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(outside + "/record.prefs"));
  WriteFile(path + "/inner/file", "x");
  WriteFile(outside + "/record.prefs/precious", "data");
  // If the removal followed this link, it would reach the outside folder and delete "precious",
  // which is read back after the write.
  ASSERT_EQ(0, symlink(outside.c_str(), (path + "/inner/away").c_str()));
  ASSERT_TRUE(FileUtils::CreateUserFileWithContentAtPath(path, "<prefs/>", 0755));
  EXPECT_EQ(ReadFile(path), "<prefs/>");
  EXPECT_EQ(ReadFile(outside + "/record.prefs/precious"), "data");

  const std::string linked = sb.home() + "/Library/Application Support/Nimbrel/Linked";
  ASSERT_EQ(0, symlink(outside.c_str(), linked.c_str()));
  EXPECT_FALSE(FileUtils::CreateUserFileWithContentAtPath(linked + "/record.prefs", "x", 0755));
  // The refusal has to come before any clearing: behind the link lies a folder with the record's
  // name, just the kind of thing the call removes when it reaches it from the home folder.
  EXPECT_EQ(Entries(outside + "/record.prefs"), std::vector<std::string>{"precious"});
  EXPECT_EQ(ReadFile(outside + "/record.prefs/precious"), "data");
}

TEST(FileUtilsContents, LoadContentDecodesTextOrLeavesTheOutputAlone) {
  kivo::test::Sandbox sb;
  // Cases with NUL bytes give their length, or the literal would be cut short. A byte order mark
  // picks the decoder and is dropped, so FF FE 68 00 69 00 gives "hi". The UTF-32LE mark FF FE 00
  // 00 begins with the UTF-16LE one, so the longer mark has to be recognised first; read as UTF-16
  // the text would end at once at a NUL instead of giving "A".
  struct Case { const char* name; std::string bytes; bool ok; std::string text; } cases[] = {
      {"utf8", "h\xC3\xA9llo\n", true, "h\xC3\xA9llo\n"},
      {"empty", "", true, ""},
      {"utf8 bom", "\xEF\xBB\xBFok", true, "ok"},
      {"utf16le bom", std::string("\xFF\xFEh\0i\0", 6), true, "hi"},
      // U+1F600 as a surrogate pair, big-endian.
      {"utf16be pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), true, "\xF0\x9F\x98\x80"},
      {"utf32le bom", std::string("\xFF\xFE\0\0A\0\0\0", 8), true, "A"},
      {"stops at nul", std::string("ab\0cd", 5), true, "ab"},
      {"invalid utf8", "\xC3\x28 text", false, "caller"},
      {"overlong", "\xC0\xAF", false, "caller"},
      {"lone surrogate", std::string("\xFF\xFE\x00\xDC", 4), false, "caller"},
  };
  for (const auto& c : cases) {
    const std::string path = sb.base() + "/" + c.name;
    WriteFile(path, c.bytes);
    // The marker is set anew for each case: a failed decode must leave it, while an empty file
    // must succeed and clear it.
    std::string content = "caller";
    EXPECT_EQ(FileUtils::LoadContentOfFileAtPath(path, content), c.ok) << c.name;
    EXPECT_EQ(content, c.text) << c.name;
  }
  std::string content = "caller";
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(sb.base() + "/missing", content));
  // A folder is refused just like a missing file, and neither touches the output.
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(sb.base(), content));
  EXPECT_EQ(content, "caller");
}

TEST(FileUtilsContents, RegularFileReadRefusesOtherKindsLinksOnRequestAndTheOversized) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base() + "/";
  const std::string bytes("ab\0cd", 5);  // read as it is, past the NUL
  WriteFile(d + "plain", bytes);
  // 17 bytes is one more than the cap of 16, so this is the smallest file that must be refused for
  // its size.
  WriteFile(d + "large", std::string(17, 'x'));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
  // that is why each read below runs under the watchdog.
  ASSERT_EQ(0, ::mkfifo((d + "fifo").c_str(), 0600));
  // The device never reaches an end of file. Expecting EINVAL and not EFBIG shows that it is
  // refused for its kind and not merely stopped at the cap.
  ASSERT_EQ(0, ::symlink("/dev/zero", (d + "zero").c_str()));
  ASSERT_EQ(0, ::symlink((d + "fifo").c_str(), (d + "to-fifo").c_str()));
  ASSERT_EQ(0, ::symlink((d + "plain").c_str(), (d + "to-plain").c_str()));
  const uint64_t cap = 16;
  struct Case {
    const char* name;
    bool followLink;
    int error;  // 0 when the file is read
  } cases[] = {
      {"plain", false, 0},
      {"plain", true, 0},
      {"to-plain", true, 0},
      {"to-plain", false, EINVAL},  // the link itself is refused
      {"fifo", true, EINVAL},
      {"to-fifo", true, EINVAL},
      {"zero", true, EINVAL},
      {"zero", false, EINVAL},
      {"large", true, EFBIG},
      {"", true, ENOENT},
      {"missing", false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.followLink ? " following links" : " without links"));
    // The empty name stands for an empty path; joined to the prefix it would name the sandbox
    // folder instead and test something else.
    const std::string path = c.name[0] == '\0' ? std::string() : d + c.name;
    std::string read = "caller";
    bool ok = false;
    int error = 0;
    EXPECT_TRUE(kivo::test::EndsWithoutAWriter(d + "fifo", [&] {
      ok = FileUtils::ReadRegularFileAtPath(path, read, cap, c.followLink);
      // errno is copied right after the read, inside the lambda, because later calls may overwrite
      // it before the comparison.
      error = errno;
    })) << "the reader waited for a writer";
    EXPECT_EQ(c.error == 0, ok);
    if (ok) {
      EXPECT_EQ(bytes, read);
    } else {
      EXPECT_EQ(c.error, error);
      EXPECT_EQ("caller", read);
    }
  }
  // The text reader reads the same way, then decodes: up to the first NUL.
  std::string content = "caller";
  // Left out, the last argument means that links are followed; passing false refuses the same link
  // three lines further down.
  EXPECT_TRUE(FileUtils::LoadContentOfRegularFileAtPath(d + "to-plain", content, cap));
  EXPECT_EQ("ab", content);
  content = "caller";
  EXPECT_FALSE(FileUtils::LoadContentOfRegularFileAtPath(d + "to-plain", content, cap, false));
  EXPECT_FALSE(FileUtils::LoadContentOfRegularFileAtPath(d + "zero", content, cap));
  EXPECT_FALSE(FileUtils::LoadContentOfRegularFileAtPath(d + "large", content, cap));
  EXPECT_EQ("caller", content);
}

TEST(FileUtilsContents, RenameMovesOrLogsTheFailure) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  const std::string from = sb.base() + "/from", to = sb.base() + "/to";
  WriteFile(from, "x");
  EXPECT_TRUE(FileUtils::RenamePathToPath(from, to));
  EXPECT_EQ(ReadFile(to), "x");
  EXPECT_TRUE(log.lines().empty());

  // The first call has already moved "from" away, so repeating it fails with error 2, and the log
  // must name both paths along with the system's text.
  EXPECT_FALSE(FileUtils::RenamePathToPath(from, to));
  EXPECT_TRUE(log.Has(kivo::LOG_ERROR, "Failed to rename Error code (2:No such file or directory) "
                                       "the directory from " + from + " to " + to + "."))
      << log.Dump();
  EXPECT_TRUE(FileUtils::FlushFileBuffers(to));
}

// The extension may be given with or without its dot, but the match is exact: "a.XML" differs in
// case, "bxml" has no dot, and ".xml" has no name before it, so none of them is found.
TEST(FileUtilsContents, FilesWithExtensionAreFoundByExactSuffix) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base() + "/tree";
  mkdir(d.c_str(), 0755);
  for (const char* f : {"a.xml", "a.XML", ".xml", "b.txt", "bxml"}) WriteFile(d + "/" + f, "");
  mkdir((d + "/sub").c_str(), 0755);
  WriteFile(d + "/sub/c.xml", "");
  mkdir((d + "/e.xml").c_str(), 0755);
  WriteFile(d + "/e.xml/f.xml", "");
  mkdir((d + "/outside").c_str(), 0755);
  WriteFile(d + "/outside/o.xml", "");
  symlink((d + "/outside").c_str(), (d + "/sub/linked").c_str());
  symlink((d + "/a.xml").c_str(), (d + "/l.xml").c_str());

  // The "kept" entry shows that results are appended to the caller's list and do not replace it.
  // Without recursion the link "l.xml" is listed, but the folder "e.xml" is not.
  std::vector<std::string> flat{"kept"};
  EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(d, "xml", flat, false));
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<std::string>{d + "/a.xml", d + "/l.xml", "kept"}));

  std::vector<std::string> deep;
  EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(d, ".xml", deep, true));
  // Sorting frees the comparison from the order of the walk. "o.xml" may appear only once, under
  // "outside"; a second entry under "sub/linked" would mean that the link was entered.
  std::sort(deep.begin(), deep.end());
  // A folder named like the extension is listed and entered; a linked folder is not entered.
  EXPECT_EQ(deep, (std::vector<std::string>{d + "/a.xml", d + "/e.xml", d + "/e.xml/f.xml",
                                            d + "/l.xml", d + "/outside/o.xml",
                                            d + "/sub/c.xml"}));

  std::vector<std::string> none{"kept"};
  // A missing folder counts as an empty search: the call succeeds and adds nothing.
  EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(d + "/missing", "xml", none, true));
  EXPECT_EQ(none, std::vector<std::string>{"kept"});
}
