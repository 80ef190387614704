// The trusted-file check: a file whose bytes a process loads or runs counts only when nobody but a
// trusted owner can have placed or changed it or any folder above it.
#include "platform/TrustedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace {

using kivo::platform::OpenTrustedFile;
using kivo::platform::TrustOptions;

// Builds files and folders with chosen owners, modes and links in a sandbox and checks which of
// them OpenTrustedFile accepts, and with what reason it refuses the rest. A table covers the basic
// cases; further tests cover links among the folders, the extra owner in TrustOptions and a
// process that has given up root. Cases that give files to another user need root, because chown
// to a foreign id fails without it, so an ordinary user's run leaves them out.
constexpr uid_t kOther = 4242;  // a user id of nobody on this machine

// The stream is a temporary, so the text is written out and the file closed before chmod runs.
// chmod is needed because the umask cuts a new file's mode: under 022 a requested 0664 would
// become 0644, and the group-writable case would test nothing.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  // The text's length is the next offset, so the descriptor's own position does not matter: 300
  // bytes arrive as 256 at offset 0, then 44 at 256, and the read at 300 returns 0.
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// All cases of one test share this sandbox, so each needs a folder name of its own: a repeated
// name would find the earlier folder with its files still in it.
class TrustedFileTest : public ::testing::Test {
 protected:
  // A new folder of the sandbox, mode 0755.
  std::string folder(const std::string& name) {
    const std::string path = sandbox_.base() + "/" + name;
    ::mkdir(path.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  kivo::test::Sandbox sandbox_;
};

TEST_F(TrustedFileTest, OnlyFilesNobodyElseCouldHavePlacedOrChanged) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Runs inside the loop, not while the table is built, so a skipped case leaves nothing on
    // disk.
    std::function<std::string()> make;  // returns the path to check
    bool needsRoot;                      // makes files of another user
    bool trusted;
    std::string reason;  // part of the refusal's reason
  };
  const std::vector<Case> cases = {
      {"a file of this user's in this user's folders",
       [&] {
         const std::string path = folder("plain") + "/lib.dylib";
         Write(path, "library");
         return path;
       },
       false, true, ""},
      {"a sticky folder of root's open to everybody holding a file of root's",
       [&] {
         const std::string tmp = folder("tmp-sticky");
         // The sticky bit lets everybody add entries but not remove or rename those of others, so
         // root's file stays in its place.
         if (root) ::chmod(tmp.c_str(), 01777);
         const std::string path = tmp + "/lib.dylib";
         Write(path, "library");
         return path;
       },
       true, true, ""},
      {"a library planted by another user in a sticky folder",
       [&] {
         const std::string tmp = folder("tmp-planted");
         ::chmod(tmp.c_str(), 01777);
         // The sticky bit does not stop a user from adding a folder of their own, and inside it
         // they can swap the library at will.
         const std::string box = tmp + "/FWBox";
         ::mkdir(box.c_str(), 0755);
         ::chown(box.c_str(), kOther, kOther);
         const std::string path = box + "/FWPIM.dylib";
         Write(path, "planted");
         ::chown(path.c_str(), kOther, kOther);
         return path;
       },
       true, false, "may be changed by other users"},
      {"a file of another user in root's folder",
       [&] {
         const std::string path = folder("foreign-file") + "/lib.dylib";
         Write(path, "library");
         ::chown(path.c_str(), kOther, kOther);
         return path;
       },
       true, false, "belongs to another user"},
      {"a folder of another user",
       [&] {
         const std::string dir = folder("foreign-folder");
         ::chown(dir.c_str(), kOther, kOther);
         // The file itself is root's, but the folder's owner could rename it away and put another
         // in its place.
         const std::string path = dir + "/lib.dylib";
         Write(path, "library");
         return path;
       },
       true, false, "may be changed by other users"},
      {"a sticky folder of another user",
       [&] {
         // Unlike root's sticky folder above, this one is refused: the sticky bit does not bind
         // the folder's own owner, who may still remove or rename any entry.
         const std::string dir = folder("foreign-sticky");
         ::chmod(dir.c_str(), 01777);
         ::chown(dir.c_str(), kOther, kOther);
         const std::string path = dir + "/lib.dylib";
         Write(path, "library");
         return path;
       },
       true, false, "may be changed by other users"},
      {"a folder everybody may write, without the sticky bit",
       [&] {
         const std::string dir = folder("open");
         ::chmod(dir.c_str(), 0777);
         const std::string path = dir + "/lib.dylib";
         Write(path, "library");
         return path;
       },
       false, false, "may be changed by other users"},
      {"a folder the group may write, higher up",
       [&] {
         const std::string dir = folder("group-writable");
         ::mkdir((dir + "/inner").c_str(), 0755);
         ::chmod(dir.c_str(), 0775);
         // The inner folder is 0755, so only the one above it is at fault. The quote mark in the
         // expected reason ends the name there, so the message must name the outer folder, not
         // "group-writable/inner".
         const std::string path = dir + "/inner/lib.dylib";
         Write(path, "library");
         return path;
       },
       false, false, "group-writable' may be changed"},
      {"a file the group may write",
       [&] {
         const std::string path = folder("group-file") + "/lib.dylib";
         Write(path, "library", 0664);
         return path;
       },
       false, false, "may be changed by other users"},
      {"a file everybody may write",
       [&] {
         const std::string path = folder("open-file") + "/lib.dylib";
         // 0646 sets the write bit for others but not for the group, so this bit is tested alone.
         Write(path, "library", 0646);
         return path;
       },
       false, false, "may be changed by other users"},
      {"a link in the file's place",
       [&] {
         const std::string dir = folder("link");
         Write(dir + "/real.dylib", "library");
         ::symlink((dir + "/real.dylib").c_str(), (dir + "/lib.dylib").c_str());
         return dir + "/lib.dylib";
       },
       false, false, "is a link"},
      {"a folder in the file's place",
       [&] {
         const std::string dir = folder("folder-named-like-a-file");
         ::mkdir((dir + "/lib.dylib").c_str(), 0755);
         return dir + "/lib.dylib";
       },
       false, false, "not a regular file"},
      {"a named pipe in the file's place (the check does not wait on it)",
       [&] {
         // A plain read-only open of a pipe without a writer blocks, so a check that waited would
         // hang this test rather than fail it.
         const std::string path = folder("fifo") + "/lib.dylib";
         ::mkfifo(path.c_str(), 0644);
         return path;
       },
       false, false, "not a regular file"},
      {"nothing there", [&] { return folder("empty") + "/lib.dylib"; }, false, false, "cannot be opened"},
      {"a relative path", [] { return std::string("lib.dylib"); }, false, false, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    const std::string path = c.make();
    const kivo::platform::TrustedFile file = OpenTrustedFile(path);
    EXPECT_EQ(file.ok(), c.trusted) << file.reason();
    if (c.trusted) {
      // The accepted path comes back with links resolved, so this equality also needs a sandbox
      // base that has no link in it.
      EXPECT_EQ(file.path(), path);
      EXPECT_EQ(ReadAll(file.fd()), "library");
      // This name leads to the file already open, even if the path is given another file later; it
      // holds only while the descriptor stays open.
      EXPECT_EQ(file.descriptorPath(), "/proc/self/fd/" + std::to_string(file.fd()));
      EXPECT_TRUE(file.reason().empty());
    } else {
      EXPECT_LT(file.fd(), 0);
      EXPECT_NE(file.reason().find(c.reason), std::string::npos) << file.reason();
    }
  }
}

// Links among the folders are resolved once; the file is then reached through the resolved folders,
// and every one of them is checked.
TEST_F(TrustedFileTest, LinksAmongTheFoldersAreResolvedAndTheTargetChecked) {
  const std::string real = folder("real");
  Write(real + "/lib.dylib", "library");
  const std::string alias = sandbox_.base() + "/alias";
  ASSERT_EQ(::symlink(real.c_str(), alias.c_str()), 0);
  const kivo::platform::TrustedFile file = OpenTrustedFile(alias + "/lib.dylib");
  ASSERT_TRUE(file.ok()) << file.reason();
  EXPECT_EQ(file.path(), real + "/lib.dylib");

  // A link to a folder everybody may write leads to a refusal, whatever the link's own folder is.
  const std::string open = folder("open-target");
  ::chmod(open.c_str(), 0777);
  Write(open + "/lib.dylib", "library");
  const std::string toOpen = sandbox_.base() + "/to-open";
  ASSERT_EQ(::symlink(open.c_str(), toOpen.c_str()), 0);
  const kivo::platform::TrustedFile refused = OpenTrustedFile(toOpen + "/lib.dylib");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.reason().find("'" + open + "' may be changed"), std::string::npos) << refused.reason();
}

// The one further owner a caller names (the console user, where the user's copy is used) counts
// like root for the file and for its folders; nobody else does.
TEST_F(TrustedFileTest, TheNamedFurtherOwnerCountsForFileAndFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const std::string dir = folder("console");
  ::chown(dir.c_str(), kOther, kOther);
  const std::string path = dir + "/HTMLViewTester.dylib";
  Write(path, "library");
  ::chown(path.c_str(), kOther, kOther);
  // Refused without the option first, so the acceptance below can only come from alsoOwner.
  EXPECT_FALSE(OpenTrustedFile(path).ok());
  TrustOptions console;
  console.alsoOwner = kOther;
  EXPECT_TRUE(OpenTrustedFile(path, console).ok());
  TrustOptions someoneElse;
  someoneElse.alsoOwner = kOther + 1;
  EXPECT_FALSE(OpenTrustedFile(path, someoneElse).ok());
}

// A process that does not run as root trusts its own user's files too (they are its own to run), but
// still no other user's: in a child that runs as another user.
TEST_F(TrustedFileTest, AProcessOfAUserTrustsItsOwnFilesAndRootsButNoOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ::chmod(sandbox_.base().c_str(), 0755);
  const std::string own = folder("own");
  ::chown(own.c_str(), kOther, kOther);
  Write(own + "/lib.dylib", "library");
  ::chown((own + "/lib.dylib").c_str(), kOther, kOther);
  Write(folder("roots") + "/lib.dylib", "library");
  // The folder stays root's and only the file goes to user 4243, so the refusal must come from the
  // file's owner.
  const std::string third = folder("third");
  Write(third + "/lib.dylib", "library");
  ::chown((third + "/lib.dylib").c_str(), kOther + 1, kOther + 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Failed expectations in the child would not reach the parent, so it reports by exit code. _exit
  // skips the destructors, which would otherwise run on the child's copy of the fixture too.
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 10
    // lies outside the 0 to 7 that the result bits can form.
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(10);
    // One bit for each wrong answer, so a single code can tell of several: 5 means the own file
    // was refused and the third user's taken.
    int result = 0;
    if (!OpenTrustedFile(own + "/lib.dylib").ok()) result |= 1;
    if (!OpenTrustedFile(sandbox_.base() + "/roots/lib.dylib").ok()) result |= 2;
    if (OpenTrustedFile(third + "/lib.dylib").ok()) result |= 4;
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own file refused, 2: root's refused, 4: a third user's taken";
}

}  // namespace
