// FileUtils: folder creation, copies, the special-path guard and the deletion of folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "platform/ConsoleUser.h"
#include "support/FileUtilsTestSupport.h"
#include "support/Sandbox.h"

using KivoUtils::FileUtils;
using kivo::test::Exists;
using kivo::test::IsLink;
using kivo::test::LinkTarget;
using kivo::test::ModeOf;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

namespace {

// Reads the entry with lstat, so for a link it gives the owner of the link itself and not of what
// it points to; the ownership test relies on this for its "/link" items.
uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_uid;
}

gid_t GroupOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_gid;
}

// The mask can only be read by setting it, so it is set to 022 for a moment and then put back. The
// mask belongs to the whole process, so a file made by another thread between the two calls would
// get the wrong mode.
mode_t CurrentUmask() {
  const mode_t m = umask(022);
  umask(m);
  return m;
}

// ASSERT_TRUE may only stand in a function that returns void, and a failure leaves this helper
// alone: the calling test records the failure but runs on.
void MakeFolders(const std::string& path) {
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(path)) << path;
}

}  // namespace

// ---- folder creation ----

TEST(FileUtilsFolders, ExistentParentIsTheNearestExistingFolder) {
  kivo::test::Sandbox sb;
  const std::string d = sb.base();
  WriteFile(d + "/file", "x");
  // The climb stops at the first entry that exists, whatever its kind: "/file/below" gives the
  // plain file "/file". A missing absolute path ends at the sandbox folder, a relative one with no
  // existing part ends at ".", and an empty path stays empty.
  struct Case { std::string in, out; } cases[] = {
      {d, d},
      {d + "/a/b/c", d},
      {d + "/file", d + "/file"},
      {d + "/file/below", d + "/file"},
      {"", ""},
      {"no/such/relative/thing", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUtils::GetExistentParentDirectory(c.in), c.out) << c.in;
}

TEST(FileUtilsFolders, CreateMakesEveryMissingFolderAndAcceptsAnExistingOne) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  const std::string d = sb.base() + "/one/two/three";
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPathEx(d));
  // New folders get the plain creation mode cut by the umask, the intermediate ones too: with a
  // mask of 022 that is 0777 & ~022 = 0755.
  EXPECT_EQ(ModeOf(d), 0777 & ~CurrentUmask());
  EXPECT_EQ(ModeOf(sb.base() + "/one"), 0777 & ~CurrentUmask());
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(d, false));
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(d + "/", true));

  // A regular file blocks creation both as a parent and as the final path: an existing entry is
  // accepted only if it is a folder. An empty path fails too.
  WriteFile(sb.base() + "/blocker", "x");
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(sb.base() + "/blocker/sub"));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(sb.base() + "/blocker"));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(""));
  // The expected text ends with a space after the path, which is part of the logged message.
  EXPECT_TRUE(log.Has(kivo::LOG_ERROR,
                      "Failed to create directory at path ex " + sb.base() + "/blocker/sub "))
      << log.Dump();
}

TEST(FileUtilsFolders, SetPermissionsGivesNewFoldersTheParentsOwnerAndMode0775) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  const std::string parent = sb.base() + "/shared";
  // The parent's 0755 differs on purpose from the 0775 expected below, so a mode copied from the
  // parent would fail. Under a umask of 022 a bare mkdir would not give 0775 either, since 0775 &
  // ~022 is 0755; the mode has to be set explicitly.
  mkdir(parent.c_str(), 0755);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (geteuid() == 0) {  // a privileged run hands the folders to another owner
    uid = 4321;
    gid = 4322;
    ASSERT_EQ(chown(parent.c_str(), uid, gid), 0);
  }
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(parent + "/x/y", nullptr, true));
  // Both levels are checked, because the owner and the mode must reach the intermediate folder as
  // well as the last one.
  for (const std::string& p : {parent + "/x", parent + "/x/y"}) {
    EXPECT_EQ(ModeOf(p), 0775u) << p;
    EXPECT_EQ(OwnerOf(p), uid) << p;
    EXPECT_EQ(GroupOf(p), gid) << p;
  }
  EXPECT_EQ(ModeOf(parent), 0755u);  // the existing folder is not changed
  // The parent named in the log is the nearest folder that existed before the call: for
  // "/shared/x/y" that is "/shared", not "/shared/x".
  EXPECT_TRUE(log.Has(kivo::LOG_INFO,
                      " shouldSetPermission is true, parent folder found  =  " + parent + " "))
      << log.Dump();
  EXPECT_TRUE(log.Has(kivo::LOG_INFO, "shouldSetPermission is true,owner =" + std::to_string(uid) +
                                          ",group =" + std::to_string(gid)))
      << log.Dump();
}

TEST(FileUtilsFolders, CreateByKindHandsTheUsersFolderToTheConsoleUser) {
  kivo::test::Sandbox sb;
  kivo::platform::ConsoleUser user{"someone", getuid(), getgid(), sb.home()};
  // Only root can give files away, so an unprivileged run keeps the process's own ids and checks
  // less: there the expected owner is the same as the default one.
  if (geteuid() == 0) {
    user.uid = 4321;
    user.gid = 4322;
    ASSERT_EQ(chmod(sb.base().c_str(), 0755), 0);  // the user must reach its home folder
    ASSERT_EQ(chown(sb.home().c_str(), user.uid, user.gid), 0);
  }
  // The override has to be in place before the calls by kind, because the user's home folder and
  // ids are taken from it.
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));

  std::string path;
  // The path is an out parameter: it starts empty and holds the folder chosen for the kind once
  // the call succeeds.
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(24, path, true));
  EXPECT_EQ(path, sb.home() + "/Library/Application Support/Zubro");
  EXPECT_EQ(ModeOf(path), 0755u);
  EXPECT_EQ(OwnerOf(path), user.uid);
  EXPECT_EQ(GroupOf(path), user.gid);

  // An existing folder is left as it is.
  chmod(path.c_str(), 0700);
  // The mode was changed to 0700 first, so a call that set 0755 again on an existing folder would
  // show up here.
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(24, path, true));
  EXPECT_EQ(ModeOf(path), 0700u);

  // A machine-wide kind is created like any folder.
  std::string shared;
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(25, shared, false));
  EXPECT_EQ(shared, sb.root() + "/Users/Shared/Zubro");
  EXPECT_TRUE(Exists(shared));

  // A kind that has no folder gives false and must not touch the caller's string, which is filled
  // beforehand to prove it.
  std::string untouched = "caller";
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(1, untouched, true));
  EXPECT_EQ(untouched, "caller");

  // A link planted in the chain below the home folder is not entered: nothing is made through it.
  const std::string outside = sb.base() + "/outside";
  // The order matters: the folder made above is still empty, so rmdir can remove it, and the link
  // then takes its exact name. Kind 27 lies below that name, so creating it by following the link
  // would leave a "Kivo" folder in "outside".
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
  std::string kivoFolder;
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(27, kivoFolder, true));
  EXPECT_FALSE(Exists(outside + "/Kivo"));
}

TEST(FileUtilsFolders, UserFoldersAreMadeOnlyInTheHomeFolderAndForItsUser) {
  kivo::test::Sandbox sb;
  kivo::platform::ConsoleUser user{"someone", getuid(), getgid(), sb.home()};
  if (geteuid() == 0) {
    user.uid = 4321;
    user.gid = 4322;
  }
  kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(user));
  const std::string folder = sb.home() + "/Library/Logs/Nimbrel/ZNB/ZubroDownload";
  ASSERT_TRUE(FileUtils::CreateUserDirectoryAtPath(folder, 0700));
  // GetParentDirectory shortens p in place, so the loop climbs from ZubroDownload through ZNB,
  // Nimbrel and Logs to Library and stops before the home folder. It ends only because the folder
  // was built by appending to that same home string.
  for (std::string p = folder; p != sb.home(); FileUtils::GetParentDirectory(p)) {
    EXPECT_EQ(ModeOf(p), 0700u) << p;
    EXPECT_EQ(OwnerOf(p), user.uid) << p;
    EXPECT_EQ(GroupOf(p), user.gid) << p;
  }
  // This path has the same shape but lies under the sandbox root instead of the home folder, so it
  // must be refused before anything is created, which the next check confirms.
  EXPECT_FALSE(FileUtils::CreateUserDirectoryAtPath(sb.root() + "/Library/Logs", 0700)) << "not in the home folder";
  EXPECT_FALSE(Exists(sb.root() + "/Library/Logs"));
}

// ---- copies ----

TEST(FileUtilsCopies, FileCopyKeepsContentModeAndAttributesAndMakesTheFolders) {
  kivo::test::Sandbox sb;
  const std::string src = sb.base() + "/src.bin";
  // The length is given because the content holds a zero byte: 7 + 1 + 4 = 12 bytes. Without it
  // the string would end at "payload", and a copy that stops at a zero byte would go unnoticed.
  WriteFile(src, std::string("payload\0tail", 12));
  // 0751 is a mode that ordinary file creation does not produce, so finding it on the copy shows
  // that it was carried over.
  chmod(src.c_str(), 0751);
  // Some file systems refuse user attributes, so the attribute is checked on the copy only where
  // it could be set on the source.
  const bool xattrs = setxattr(src.c_str(), "user.kivo.test", "v1", 2, 0) == 0;

  const std::string dst = sb.base() + "/new/folders/dst.bin";
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(src, dst, false));
  EXPECT_EQ(ReadFile(dst), std::string("payload\0tail", 12));
  EXPECT_EQ(ModeOf(dst), 0751u);
  if (xattrs) {
    // The attribute is stored as two bytes without a terminator; the zeroed buffer supplies one,
    // so the value can be read as a C string.
    char value[8] = {};
    EXPECT_EQ(getxattr(dst.c_str(), "user.kivo.test", value, sizeof value), 2);
    EXPECT_EQ(std::string(value), "v1");
  }
}

TEST(FileUtilsCopies, OverwriteDecidesWhetherAnExistingDestinationIsReplaced) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  const std::string src = sb.base() + "/src", dst = sb.base() + "/dst";
  WriteFile(src, "new");
  WriteFile(dst, "old");

  // Without overwrite an existing destination makes the copy fail, and the old content must
  // survive the attempt.
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(src, dst, false));
  EXPECT_EQ(ReadFile(dst), "old");
  EXPECT_TRUE(log.Has(kivo::LOG_ERROR,
                      "Error Failed to copy src file '" + src + "' to dst file '" + dst + "'."))
      << log.Dump();

  EXPECT_TRUE(FileUtils::CopyFileFromSourceToDestination(src, dst, true));
  EXPECT_EQ(ReadFile(dst), "new");

  // A folder that cannot be removed in the way of the copy is reported.
  mkdir((sb.base() + "/full").c_str(), 0755);
  // The file inside is what makes the folder impossible to remove: overwrite replaces a single
  // entry and does not empty a folder to make room.
  WriteFile(sb.base() + "/full/f", "x");
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(src, sb.base() + "/full", true));
  EXPECT_TRUE(log.Has(kivo::LOG_ERROR, "Unable to delete destination file '" + sb.base() + "/full'."))
      << log.Dump();
}

TEST(FileUtilsCopies, ACopyNeverWritesThroughALinkAtTheDestination) {
  kivo::test::Sandbox sb;
  const std::string outside = sb.base() + "/precious";
  WriteFile(outside, "precious");
  WriteFile(sb.base() + "/src", "new");
  const std::string dst = sb.base() + "/dst";
  // Opening the destination for writing in the plain way would follow this link and truncate
  // "precious", which is the damage both copies below must avoid.
  symlink(outside.c_str(), dst.c_str());

  // A link counts as an existing destination, so the copy without overwrite fails instead of
  // writing to the link's target.
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(sb.base() + "/src", dst, false));
  EXPECT_EQ(ReadFile(outside), "precious");
  // With overwrite the link itself is removed and a regular file takes its place.
  EXPECT_TRUE(FileUtils::CopyFileFromSourceToDestination(sb.base() + "/src", dst, true));
  EXPECT_FALSE(IsLink(dst));
  EXPECT_EQ(ReadFile(dst), "new");
  EXPECT_EQ(ReadFile(outside), "precious");
}

TEST(FileUtilsCopies, FolderCopyKeepsLinksAsLinksAndModes) {
  kivo::test::Sandbox sb;
  const std::string app = sb.base() + "/Install.app";
  MakeFolders(app + "/Contents/MacOS");
  WriteFile(app + "/Contents/MacOS/Install", "#!");
  chmod((app + "/Contents/MacOS/Install").c_str(), 0755);
  chmod((app + "/Contents").c_str(), 0750);
  // The three links cover a relative target, an absolute one outside the folder, and one that
  // leads back to the top of the source. A copy that followed links would go round the last one
  // without end.
  symlink("MacOS/Install", (app + "/Contents/relative").c_str());
  symlink("/etc/hostname", (app + "/Contents/absolute").c_str());
  symlink(app.c_str(), (app + "/Contents/loop").c_str());

  const std::string copy = sb.base() + "/tmpcopy/GUID/Install.app";
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(app, copy, true));
  EXPECT_EQ(ReadFile(copy + "/Contents/MacOS/Install"), "#!");
  EXPECT_EQ(ModeOf(copy + "/Contents/MacOS/Install"), 0755u);
  EXPECT_EQ(ModeOf(copy + "/Contents"), 0750u);
  // Link targets are compared as text: they are copied unchanged and not adjusted to the new
  // place, so "loop" in the copy still names the original folder.
  EXPECT_EQ(LinkTarget(copy + "/Contents/relative"), "MacOS/Install");
  EXPECT_EQ(LinkTarget(copy + "/Contents/absolute"), "/etc/hostname");
  EXPECT_EQ(LinkTarget(copy + "/Contents/loop"), app);

  // A folder copy never merges into an existing destination.
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(app, copy, true));
}

TEST(FileUtilsCopies, FolderCopyIntoItselfEnds) {
  kivo::test::Sandbox sb;
  const std::string src = sb.base() + "/folder";
  MakeFolders(src + "/sub");
  WriteFile(src + "/sub/f", "x");
  // The destination lies inside the source, so the walk over the source can meet the folder it is
  // filling. The copy must not descend into it, or it would create "copy/copy" and so on; the last
  // check shows that it does not.
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(src, src + "/copy", false));
  EXPECT_EQ(ReadFile(src + "/copy/sub/f"), "x");
  EXPECT_FALSE(Exists(src + "/copy/copy"));
}

TEST(FileUtilsCopies, CopyToDirectoryUsesTheSourcesName) {
  kivo::test::Sandbox sb;
  WriteFile(sb.base() + "/a.txt", "a");
  ASSERT_TRUE(FileUtils::CopyFileToDirectory(sb.base() + "/a.txt", sb.base() + "/into", false));
  EXPECT_EQ(ReadFile(sb.base() + "/into/a.txt"), "a");
  // A bare file name as the source and an empty target folder both give false, even with overwrite
  // on.
  EXPECT_FALSE(FileUtils::CopyFileToDirectory("a.txt", sb.base() + "/into", true));
  EXPECT_FALSE(FileUtils::CopyFileToDirectory(sb.base() + "/a.txt", "", true));
}

TEST(FileUtilsCopies, FolderMergeReplacesFilesAndKeepsTheRest) {
  kivo::test::Sandbox sb;
  const std::string src = sb.base() + "/src", dst = sb.base() + "/dst";
  // The source and destination overlap in "same" only: it has to be replaced, "own" has to stay,
  // and "sub" and the link have to be added.
  MakeFolders(src + "/sub");
  WriteFile(src + "/same", "new");
  WriteFile(src + "/sub/inner", "inner");
  symlink("same", (src + "/link").c_str());
  MakeFolders(dst);
  WriteFile(dst + "/same", "old");
  WriteFile(dst + "/own", "own");

  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dst, false, false));
  EXPECT_EQ(ReadFile(dst + "/same"), "new");
  EXPECT_EQ(ReadFile(dst + "/own"), "own");
  EXPECT_EQ(ReadFile(dst + "/sub/inner"), "inner");
  EXPECT_EQ(LinkTarget(dst + "/link"), "same");

  // A missing destination is created; a second merge is idempotent.
  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, sb.base() + "/made/here", false, false));
  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, sb.base() + "/made/here", false, false));
  EXPECT_EQ(ReadFile(sb.base() + "/made/here/sub/inner"), "inner");

  // Merging a folder into itself loses nothing.
  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, src, false, false));
  // With the same folder on both sides, removing a destination file before reading its source
  // would destroy the only copy, so the content is checked as well as the result.
  EXPECT_EQ(ReadFile(src + "/same"), "new");

  // A merge needs a folder as its source: a regular file and a missing path both give false.
  EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(src + "/same", dst, false, false));
  EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(sb.base() + "/missing", dst, false, false));
}

// A folder copy takes files, folders and links; a FIFO in the source (which a page server would
// wait on for ever) is left out, and the rest is copied all the same.
TEST(FileUtilsCopies, FolderCopyLeavesOutFifos) {
  kivo::test::Sandbox sb;
  const std::string src = sb.base() + "/src", dst = sb.base() + "/dst";
  MakeFolders(src + "/sub");
  WriteFile(src + "/index.html", "index");
  WriteFile(src + "/sub/slide.png", "slide");
  symlink("index.html", (src + "/link").c_str());
  // One FIFO lies at the top and one in a subfolder, so the skipping is tested at both levels.
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(0, mkfifo((src + "/pipe.png").c_str(), 0644));
  ASSERT_EQ(0, mkfifo((src + "/sub/pipe").c_str(), 0644));

  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dst, false, false));
  EXPECT_EQ(ReadFile(dst + "/index.html"), "index");
  EXPECT_EQ(ReadFile(dst + "/sub/slide.png"), "slide");
  EXPECT_EQ(LinkTarget(dst + "/link"), "index.html");
  // lstat only looks at the entry and never opens it, so a FIFO that was copied by mistake fails
  // the check instead of blocking the test.
  struct stat st {};
  EXPECT_NE(0, lstat((dst + "/pipe.png").c_str(), &st));
  EXPECT_NE(0, lstat((dst + "/sub/pipe").c_str(), &st));
}

// A FIFO that takes a file's place between the copy's look at it and its open never holds the copy
// (root copies files of a bundle that its owner can change while the copy runs). The swaps run in
// a child with an alarm, so that an open left waiting ends the child instead of the test run.
TEST(FileUtilsCopies, AFifoSwappedInForAFileNeverHoldsTheCopy) {
  kivo::test::Sandbox sb;
  const std::string file = sb.base() + "/icon.png", fifo = sb.base() + "/other", dst = sb.base() + "/copy.png";
  WriteFile(file, "icon");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // The fork comes before the swapping thread is started, so the thread lives only in the child
  // and ends with it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGALRM ends a process by default, so a child stuck in an open is killed after 60 seconds
    // and the parent's waitpid returns.
    alarm(60);
    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps the two names in one step, so "icon.png" always exists but is the
    // regular file at one moment and the FIFO at the next. Two plain renames would leave gaps in
    // which the copy would merely find nothing.
    std::thread swapper([&] {
      while (!done.load()) syscall(SYS_renameat2, AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
    });
    // The result is ignored because a copy that meets the FIFO may well fail; what matters is that
    // each call returns. The many rounds give the swap a chance to fall between the look and the
    // open.
    for (int i = 0; i < 3000; ++i) (void)FileUtils::CopyFileFromSourceToDestination(file, dst, true);
    // The flag has to be set before the join, since the thread loops until it sees it. _exit then
    // ends the child without running the sandbox's destructor or the test runner's exit work,
    // which belong to the parent.
    done = true;
    swapper.join();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the copies did not end: " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "status");
}

// The copy of an open file takes no more than its limit, from the offsets the descriptors have, and
// asks its stop before every block: a stop ends it (false) with what was copied until then.
TEST(FileUtilsCopies, AnOpenFileCopyKeepsToItsLimitAndEndsWhenStopped) {
  kivo::test::Sandbox sb;
  const std::string source = sb.base() + "/source", copy = sb.base() + "/copy";
  // Three times 1 MiB plus 17 bytes gives several full blocks and a short last one if blocks are 1
  // MiB, so an error at a block's end or in the remainder shows.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, and 1 MiB is not a multiple of that (the remainder is
  // 149), so a block that is repeated, skipped or misplaced does not match the source.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  WriteFile(source, bytes);
  struct Case {
    const char* what;
    uint64_t limit;
    int stopAtAsk;  // the ask that answers "stop" (1 = the first), 0 for none
    bool ok;
    size_t copied;  // the bytes the copy holds afterwards; SIZE_MAX: at most a block of them
  } cases[] = {
      {"no limit", UINT64_MAX, 0, true, bytes.size()},
      {"the file's own size", bytes.size(), 0, true, bytes.size()},
      {"a few bytes", 5, 0, true, 5},
      {"nothing", 0, 0, true, 0},
      {"a limit past a block's end", (1 << 20) + 3, 0, true, (1 << 20) + 3},
      {"stopped at once", UINT64_MAX, 1, false, 0},
      {"stopped after one block", UINT64_MAX, 2, false, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are opened afresh for each case, so the offsets start at 0; O_TRUNC clears what
    // the previous case left, which would otherwise falsify the size check.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    struct Asks {
      int count = 0, stopAt = 0;
    } asks{0, c.stopAtAsk};
    // The lambda captures nothing, so it can be passed as a plain function pointer, and its state
    // travels through the context. With stopAt 2 the first ask counts 1 and goes on, and the
    // second counts 2 and stops. With stopAt 0 the count is already 1 at the first ask, so it
    // never matches.
    auto stop = [](void* context) {
      Asks* a = static_cast<Asks*>(context);
      return ++a->count == a->stopAt;
    };
    EXPECT_EQ(FileUtils::CopyOpenFile(in, out, c.limit, stop, &asks), c.ok);
    ::close(in);
    ::close(out);
    const std::string held = ReadFile(copy);
    // The size of a block is the copy's own choice, so this case only demands that something was
    // copied and that it was no more than 1 MiB.
    if (c.copied == SIZE_MAX) {
      EXPECT_GT(held.size(), 0u);
      EXPECT_LE(held.size(), size_t{1} << 20);
    } else {
      EXPECT_EQ(held.size(), c.copied);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data. A shorter
    // copy must equal the start of the source, whatever length it reached.
    EXPECT_TRUE(held == bytes.substr(0, held.size())) << "the copy holds the file's first bytes";
  }
}

// A copy that fills its volume part-way takes back the partial file or folder it made, so that a
// later copy to the same name, without overwrite, succeeds. Runs in a child of its own, in a mount
// namespace of its own with a small tmpfs as the volume.
TEST(FileUtilsCopies, ACopyStoppedByAFullVolumeLeavesNoPartialDestination) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  kivo::test::Sandbox sb;
  const std::string volume = sb.base() + "/volume", big = sb.base() + "/big", small = sb.base() + "/small";
  ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
  // The volume below holds 256 KiB, so the 1 MiB file cannot fit, while the 20000-byte one does.
  WriteFile(big, std::string(1 << 20, 'b'));
  WriteFile(small, std::string(20000, 's'));
  // Both trees hold the small a.txt, but only "bigtree" gets the large file, so its copy can fail
  // after the folder and a first file have already been made.
  for (const char* folder : {"/bigtree", "/smalltree"}) {
    ASSERT_EQ(mkdir((sb.base() + folder).c_str(), 0755), 0);
    WriteFile(sb.base() + folder + "/a.txt", "first");
  }
  WriteFile(sb.base() + "/bigtree/z.bin", std::string(1 << 20, 'z'));
  // "source" is too big for the volume and has to fail; "retry" fits and is then copied to the
  // same name.
  struct Case {
    const char* what;
    std::string source, retry, name;
  } cases[] = {
      {"a file", big, small, "/copy.bin"},
      {"a folder", sb.base() + "/bigtree", sb.base() + "/smalltree", "/tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string destination = volume + c.name;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Each case gets its own child, and the tmpfs disappears with the child's namespace, so the
    // next case starts with an empty volume. The mounts are made private first, because otherwise
    // the tmpfs could propagate to the parent's namespace.
    if (child == 0) {
      // 1: no namespace or tmpfs; 2: the copy did not fail; 3: its partial destination stayed;
      // 4: the later copy failed; 5: it does not hold the source's bytes.
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k") != 0)
        _exit(1);
      if (FileUtils::CopyFileFromSourceToDestination(c.source, destination, false)) _exit(2);
      // This check has to come before the second copy, which would hide a leftover by creating the
      // same name itself.
      if (Exists(destination)) _exit(3);
      // Overwrite is off, so this copy succeeds only if nothing of the failed one remains.
      if (!FileUtils::CopyFileFromSourceToDestination(c.retry, destination, false)) _exit(4);
      const bool folder = c.name == std::string("/tree");
      // A folder is judged by the small file it must contain, a plain file by its whole content.
      if (folder ? ReadFile(destination + "/a.txt") != "first" : ReadFile(destination) != ReadFile(c.retry)) _exit(5);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // Code 1 means that the environment did not allow the mounts, not that a copy went wrong. The
    // skip leaves the whole test, so the remaining case is not tried either.
    if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "no right to mount a tmpfs in a mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's exit codes";
  }
}

TEST(FileUtilsCopies, FolderMergeReplacesALinkInTheDestinationInsteadOfFollowingIt) {
  kivo::test::Sandbox sb;
  const std::string src = sb.base() + "/src", dst = sb.base() + "/dst", out = sb.base() + "/out";
  MakeFolders(src + "/Resources");
  WriteFile(src + "/Resources/file", "new");
  WriteFile(src + "/plain", "new");
  MakeFolders(out);
  WriteFile(out + "/file", "precious");
  WriteFile(out + "/target", "precious");
  MakeFolders(dst);
  // The source has a real folder under this name. If the merge entered the link instead of
  // replacing it, "Resources/file" would be written over "out/file"; the second link sets the same
  // trap for a plain file.
  symlink(out.c_str(), (dst + "/Resources").c_str());
  symlink((out + "/target").c_str(), (dst + "/plain").c_str());

  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dst, false, false));
  EXPECT_FALSE(IsLink(dst + "/Resources"));
  EXPECT_FALSE(IsLink(dst + "/plain"));
  EXPECT_EQ(ReadFile(dst + "/Resources/file"), "new");
  EXPECT_EQ(ReadFile(out + "/file"), "precious");
  EXPECT_EQ(ReadFile(out + "/target"), "precious");
}

// A folder copy whose source path is a link (put there after the caller looked at the folder) does
// not copy what the link leads to, with or without a trailing '/'.
TEST(FileUtilsCopies, FolderCopyRefusesALinkAtTheSourcePath) {
  kivo::test::Sandbox sb;
  const std::string secret = sb.base() + "/secret", linked = sb.base() + "/icons/old", dst = sb.base() + "/icons/new";
  MakeFolders(secret);
  MakeFolders(sb.base() + "/icons");
  WriteFile(secret + "/key.txt", "secret");
  ASSERT_EQ(0, symlink(secret.c_str(), linked.c_str()));
  // With a trailing '/' the system resolves the link, so even lstat reports a folder. The refusal
  // therefore has to hold for every spelling, not just the bare name.
  for (const std::string& source : {linked, linked + "/", linked + "//"}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(source, dst, false, false));
    EXPECT_FALSE(Exists(dst + "/key.txt"));
  }
  // The real folder itself, named with a trailing '/', is still copied.
  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(secret + "/", dst, false, false));
  EXPECT_EQ(ReadFile(dst + "/key.txt"), "secret");
}

// A privileged copy hands the source's owner on, as a system copy tool does; one made for the
// process's own use is the process's, without set-id bits, through a file, a folder copy and a
// folder merge alike (the folder merged into keeps its own owner either way).
TEST(FileUtilsCopies, APrivilegedCopyKeepsTheSourcesOwnerUnlessItIsMadeForTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  kivo::test::Sandbox sb;
  const std::string src = sb.base() + "/src";
  MakeFolders(src + "/sub");
  WriteFile(src + "/sub/page.html", "page");
  WriteFile(src + "/run", "#!");
  ASSERT_EQ(0, symlink("run", (src + "/link").c_str()));
  // lchown changes the link itself; chown would follow "link" to "run" and leave the link owned by
  // root.
  for (const std::string& item : {src, src + "/sub", src + "/sub/page.html", src + "/run", src + "/link"}) {
    ASSERT_EQ(0, lchown(item.c_str(), nobody->uid, nobody->gid)) << item;
  }
  ASSERT_EQ(0, chmod((src + "/run").c_str(), 06755));  // after chown, which clears it

  using Owner = FileUtils::CopyOwner;
  for (const Owner owner : {Owner::kSource, Owner::kProcess}) {
    const bool kept = owner == Owner::kSource;
    SCOPED_TRACE(kept ? "source's owner" : "this process's");
    const std::string out = sb.base() + (kept ? "/kept" : "/own");
    // The source is copied in four ways: as a single file, as a whole folder, merged into folders
    // that exist, and merged into one the call has to make. Each owner choice has its own output
    // folder, so the rounds do not meet.
    ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(src + "/run", out + "/file/run", false, owner));
    ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(src, out + "/tree", false, owner));
    // These folders are made by root beforehand, so the checks below can tell what a merge does to
    // the owner of folders it finds.
    MakeFolders(out + "/merged/sub");
    ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, out + "/merged", owner));
    ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, out + "/made", owner));
    const uid_t expected = kept ? nobody->uid : geteuid();
    for (const char* item : {"/file/run", "/tree", "/tree/sub", "/tree/sub/page.html", "/tree/run", "/tree/link",
                                    "/merged/sub/page.html", "/merged/run", "/merged/link", "/made", "/made/sub",
                                    "/made/run"}) {
      EXPECT_EQ(OwnerOf(out + item), expected) << item;
    }
    EXPECT_EQ(OwnerOf(out + "/merged"), geteuid()) << "a folder merged into keeps its owner";
    // Only the top folder of a merge keeps its owner: the existing "sub" takes over the source's
    // owner when that is asked for.
    EXPECT_EQ(OwnerOf(out + "/merged/sub"), kept ? nobody->uid : geteuid());
    for (const char* item : {"/file/run", "/tree/run", "/merged/run", "/made/run"}) {
      // 06755 is 0755 plus the set-uid and set-gid bits. They are dropped when the copy belongs to
      // the process, because a set-uid file owned by root would run as root.
      EXPECT_EQ(ModeOf(out + item), kept ? 06755u : 0755u) << item;
    }
    EXPECT_EQ(ReadFile(out + "/merged/sub/page.html"), "page");
  }
  // The calls without the choice hand the owner on, as before.
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(src + "/run", sb.base() + "/plain", false));
  EXPECT_EQ(OwnerOf(sb.base() + "/plain"), nobody->uid);
}

// ---- the special-path guard ----

TEST(FileUtilsGuard, VolumeRootIsTheMountPointAsWritten) {
  kivo::test::Sandbox sb;
  EXPECT_TRUE(FileUtils::IsVolumeRoot("/"));
  EXPECT_FALSE(FileUtils::IsVolumeRoot(sb.base()));
  // A path that does not exist is not a volume root, even though its nearest existing parent lies
  // on some volume.
  EXPECT_FALSE(FileUtils::IsVolumeRoot(sb.base() + "/not/yet"));
  EXPECT_FALSE(FileUtils::IsVolumeRoot("."));
  EXPECT_FALSE(FileUtils::IsVolumeRoot(""));
  // "//" reaches the same folder as "/", but the comparison is with the mount point's exact
  // spelling, so it does not match.
  EXPECT_FALSE(FileUtils::IsVolumeRoot("//"));
  // Differing device numbers show that /proc is a mount of its own; where it is not, there is no
  // second volume root to test and the block is passed over.
  struct stat root {}, proc {};
  if (stat("/", &root) == 0 && stat("/proc", &proc) == 0 && root.st_dev != proc.st_dev) {
    EXPECT_TRUE(FileUtils::IsVolumeRoot("/proc"));
    EXPECT_FALSE(FileUtils::IsVolumeRoot("/proc/"));
    EXPECT_TRUE(FileUtils::IsOSSpecialPath("/proc/"));  // the guard compares the folder reached
  }
}

TEST(FileUtilsGuard, ProtectedFoldersInAnySpellingAreSpecial) {
  kivo::test::Sandbox sb;
  const std::string R = sb.root(), H = sb.home();
  // The folders have to exist so that spellings with "." and ".." and paths through the link can
  // be resolved to the folder they reach.
  MakeFolders(R + "/Library/Application Support");
  MakeFolders(R + "/Users/Shared");
  symlink((R + "/Library").c_str(), (sb.base() + "/liblink").c_str());

  // What counts is the folder a path reaches: "/usr/local/.." is "/usr", and "/liblink/." is the
  // protected Library. Protection is for the folders themselves and does not spread to everything
  // below, so "/Library/Caches" and "Zubro" are not special.
  struct Case { std::string path; bool special; } cases[] = {
      {"/", true},
      {"/usr/local", true},
      {"/etc/", true},
      {"/usr/local/..", true},
      {R, true},  // the folder that stands for "/"
      {R + "/Applications", true},
      {R + "/Library/", true},
      {R + "/Library/Application Support/.", true},
      {R + "/Library/Preferences", true},
      {R + "/Users/Shared/..", true},
      {R + "//System", true},
      {R + "/private", true},
      {H, true},
      {H + "/", true},
      {sb.base() + "/liblink/.", true},
      {sb.base() + "/liblink/Application Support", true},
      {R + "/Users/Shared", false},
      {R + "/Library/Caches", false},
      {R + "/Library/Application Support/Zubro", false},
      {H + "/Library", false},
      {sb.base() + "/liblink", false},  // the link itself, not the folder it points to
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUtils::IsOSSpecialPath(c.path), c.special) << c.path;
}

TEST(FileUtilsGuard, SpecialPathMessagesNameTheReason) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  // The results are not needed here, only the warnings the calls log, so the capture has to exist
  // before them.
  FileUtils::IsOSSpecialPath("/");
  FileUtils::IsOSSpecialPath("/usr");
  FileUtils::IsOSSpecialPath(sb.home());
  EXPECT_TRUE(log.Has(kivo::LOG_WARN, "Path / is a special path: Volume Root")) << log.Dump();
  EXPECT_TRUE(log.Has(kivo::LOG_WARN, "Path /usr is a special path: System path")) << log.Dump();
  EXPECT_TRUE(log.Has(kivo::LOG_WARN, "Path " + sb.home() + " is a special path: User home folder"))
      << log.Dump();
}

// ---- deletion ----

TEST(FileUtilsDelete, GuardedDeletionRefusesProtectedFoldersAndLeavesThemIntact) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  const std::string R = sb.root(), H = sb.home();
  // Each folder gets a "keep" file, so a recursive deletion that got past the guard would leave a
  // visible gap.
  for (const std::string& p : {R + "/Applications/App.app", R + "/Library/Application Support/Zubro",
                              R + "/Library/Preferences", R + "/Users/Shared", H + "/Documents"}) {
    MakeFolders(p);
    WriteFile(p + "/keep", "x");
  }
  symlink((R + "/Library").c_str(), (sb.base() + "/liblink").c_str());

  // Each path is another spelling of a protected folder; "/Users/Shared/.." for instance reaches
  // "/Users", although "/Users/Shared" by itself may be deleted.
  for (const std::string& p : {R + "/Applications/", R + "/Library/.", R + "/Library/Preferences//",
                              R + "/Users/Shared/..", H, H + "/./", R, sb.base() + "/liblink/."}) {
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(p, true, false, nullptr, true, true)) << p;
    // The warning quotes the path exactly as the caller wrote it, not the folder it was resolved
    // to.
    EXPECT_TRUE(log.Has(kivo::LOG_WARN, "Directory to delete: " + p + " is a special path, skipping."))
        << log.Dump();
  }
  for (const std::string& p : {R + "/Applications/App.app/keep", R + "/Library/Preferences/keep",
                              R + "/Library/Application Support/Zubro/keep", H + "/Documents/keep"}) {
    EXPECT_TRUE(Exists(p)) << p;
  }

  // Folders below the protected ones are not special; nor is a link that points at one.
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(R + "/Users/Shared", true, false, nullptr, true, true));
  EXPECT_FALSE(Exists(R + "/Users/Shared"));
  // With a trailing '/' the path still means the link and only the link goes, while "/liblink/."
  // in the list above means the folder behind it and is refused.
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(sb.base() + "/liblink/", true, false, nullptr, true, true));
  EXPECT_FALSE(Exists(sb.base() + "/liblink"));
  EXPECT_TRUE(Exists(R + "/Library/Preferences/keep"));
  // Without the guard flag the caller's folder is removed.
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(H + "/Documents", true, false, nullptr, false, false));
  EXPECT_FALSE(Exists(H + "/Documents"));
}

TEST(FileUtilsDelete, DeletionNeverFollowsALink) {
  kivo::test::Sandbox sb;
  const std::string outside = sb.base() + "/outside", victim = sb.base() + "/victim";
  MakeFolders(outside + "/deep");
  WriteFile(outside + "/deep/file", "precious");
  WriteFile(outside + "/single", "precious");
  MakeFolders(victim + "/a/b");
  WriteFile(victim + "/a/b/f", "x");
  // The links are a folder link, a file link and a relative one. From victim/a/b the three ".."
  // steps lead through "a" and "victim" to the sandbox folder, so the relative link reaches the
  // same "outside".
  symlink(outside.c_str(), (victim + "/a/dirlink").c_str());
  symlink((outside + "/single").c_str(), (victim + "/a/b/filelink").c_str());
  symlink("../../../outside", (victim + "/a/b/relative").c_str());

  ASSERT_TRUE(FileUtils::DeleteDirectoryAtPath(victim, true, false, nullptr, true, true));
  EXPECT_FALSE(Exists(victim));
  EXPECT_EQ(ReadFile(outside + "/deep/file"), "precious");
  EXPECT_EQ(ReadFile(outside + "/single"), "precious");

  // A path that is itself a link to a folder removes the link only.
  symlink(outside.c_str(), (sb.base() + "/alias").c_str());
  // The deletion is recursive, so following the alias would empty "outside"; the file read below
  // shows that it was not entered.
  ASSERT_TRUE(FileUtils::DeleteDirectoryAtPath(sb.base() + "/alias", true, false, nullptr, false, true));
  EXPECT_FALSE(Exists(sb.base() + "/alias"));
  EXPECT_EQ(ReadFile(outside + "/deep/file"), "precious");
}

TEST(FileUtilsDelete, RecursiveFlagAndOutcomes) {
  kivo::test::Sandbox sb;
  kivo::test::LogCapture log;
  const std::string d = sb.base();
  MakeFolders(d + "/empty");
  MakeFolders(d + "/full");
  WriteFile(d + "/full/f", "x");
  WriteFile(d + "/file", "x");

  // The rows run in order on the same files: "full" must survive the deletion without the
  // recursive flag so that the last row can remove it with the flag. A plain file can be deleted
  // without the flag.
  struct Case { std::string path; bool recursive, ok, remains; } cases[] = {
      {d + "/empty", false, true, false},
      {d + "/full", false, false, true},
      {d + "/file", false, true, false},
      {d + "/full", true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileUtils::DeleteDirectoryAtPath(c.path, {"ignored"}, c.recursive, false, nullptr, true,
                                               true),
              c.ok)
        << c.path << " recursive=" << c.recursive;
    // The disk is checked apart from the result, so a call that reports failure after removing
    // something, or success without removing it, is caught.
    EXPECT_EQ(Exists(c.path), c.remains) << c.path;
  }
  EXPECT_TRUE(log.Has(kivo::LOG_INFO,
                      "Successfully deleted directory from path: " + d + "/empty. Recursive: 0"))
      << log.Dump();
  EXPECT_TRUE(log.Has(kivo::LOG_INFO,
                      "Successfully deleted directory from path: " + d + "/full. Recursive: 1"))
      << log.Dump();

  // A missing path is a failure and not a silent success, and the system's error text has to
  // appear in the warning.
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(d + "/missing", true, false, nullptr, true, true));
  EXPECT_TRUE(log.Has(kivo::LOG_WARN, "Failed to remove file. Error: No such file or directory"))
      << log.Dump();
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("", true, false, nullptr, true, false));
}
