// The private copy of an installer bundle refuses, with the staging code, a bundle it must not copy:
// something other than folders, files and links in it, folders nested too deeply, too many bytes;
// it takes nothing but a regular file as the installer; it asks nothing of a filesystem that a
// user's process serves; the installer started from it holds nothing of its starter's but its
// standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <glob.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/PrivateBundleCopy.h"
#include "crypt/CodeSignTool.h"
#include "platform/SystemFacts.h"
#include "support/OpenDescriptors.h"
#include "support/PrivateMountNamespace.h"
#include "support/RunProgram.h"
#include "support/Sandbox.h"
#include "support/SilentFuseServer.h"

namespace {

using KivoUtils::PrivateBundleCopy;

// A bundle with its installer, an executable file.
std::string MakeBundle(const std::string& base, const std::string& name = "Sketch.app") {
  const std::string bundle = base + "/" + name;
  EXPECT_EQ(0, ::mkdir(bundle.c_str(), 0755));
  EXPECT_EQ(0, ::mkdir((bundle + "/Contents").c_str(), 0755));
  EXPECT_EQ(0, ::mkdir((bundle + "/Contents/MacOS").c_str(), 0755));
  EXPECT_EQ(0, ::mkdir((bundle + "/Contents/Resources").c_str(), 0755));
  std::ofstream(bundle + "/Contents/MacOS/Install") << "#!/bin/sh\nexit 0\n";
  EXPECT_EQ(0, ::chmod((bundle + "/Contents/MacOS/Install").c_str(), 0755));
  std::ofstream(bundle + "/Contents/Resources/strings.txt") << "texts";
  return bundle;
}

TEST(PrivateBundleCopy, RefusesToStageWhatIsNoPlainBundleWithTheStagingCode) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& bundle)> prepare;  // false: could not be made
    const char* why;
    bool rootOnly = false;  // making it needs root: left out elsewhere
  };
  const Case cases[] = {
      {"a FIFO in the bundle",
       [](const std::string& bundle) { return ::mkfifo((bundle + "/Contents/Resources/pipe").c_str(), 0644) == 0; },
       "the bundle holds a file that is neither a folder, a file nor a link"},
      {"a device in the bundle",
       [](const std::string& bundle) {
         return ::mknod((bundle + "/Contents/Resources/null").c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0;
       },
       "the bundle holds a file that is neither a folder, a file nor a link", true},
      {"folders 65 levels below the bundle",
       [](const std::string& bundle) {
         std::string path = bundle + "/Contents/Resources";
         for (int level = 3; level <= 65; ++level) {
           path += "/d";
           if (::mkdir(path.c_str(), 0755) != 0) return false;
         }
         return true;
       },
       "the bundle is nested too deeply"},
      {"more than 8 GiB of files",
       [](const std::string& bundle) {
         // Sparse: the size counts before a byte is copied, and nothing is written to disk.
         const std::string big = bundle + "/Contents/Resources/big.bin";
         std::ofstream(big) << "";
         return ::truncate(big.c_str(), (8ll << 30) + 1) == 0;
       },
       "the bundle is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::test::Sandbox sandbox;
    const std::string bundle = MakeBundle(sandbox.base());
    if (c.rootOnly && ::geteuid() != 0) continue;
    ASSERT_TRUE(c.prepare(bundle)) << "the case could not be made";
    PrivateBundleCopy copy;
    copy.openInstaller(bundle + PrivateBundleCopy::kInstallerTail);
    try {
      copy.stage();
      ADD_FAILURE() << "the bundle was staged";
    } catch (const PrivateBundleCopy::Failure& failure) {
      EXPECT_EQ(PrivateBundleCopy::kStagingFailed, failure.code);
      EXPECT_EQ(9, failure.code);
      EXPECT_EQ(c.why, failure.why);
    }
    EXPECT_EQ("", copy.copyExecutable()) << "no copy to run";
  }
}

// A FIFO in the installer's place is no installer: it is refused at once, never waited on for a
// writer (a root helper that opened it so would wait for ever on whoever made it).
TEST(PrivateBundleCopy, AFifoInTheInstallersPlaceIsRefusedWithoutWaitingOnIt) {
  kivo::test::Sandbox sandbox;
  const std::string bundle = MakeBundle(sandbox.base());
  const std::string installer = bundle + PrivateBundleCopy::kInstallerTail;
  ASSERT_EQ(0, ::unlink(installer.c_str()));
  ASSERT_EQ(0, ::mkfifo(installer.c_str(), 0755));
  std::promise<int> code;
  std::future<int> refused = code.get_future();
  std::thread opening([&] {
    PrivateBundleCopy copy;
    try {
      copy.openInstaller(installer);
      code.set_value(0);
    } catch (const PrivateBundleCopy::Failure& failure) {
      code.set_value(failure.code);
    }
  });
  // An open that waits for a writer is released by one, after a bound the test never meets unless
  // it fails.
  const bool answered = refused.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (!answered) {
    const int writer = ::open(installer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  opening.join();
  EXPECT_TRUE(answered) << "the FIFO was waited on";
  EXPECT_EQ(PrivateBundleCopy::kNotAnInstaller, refused.get());
}

// Root asks nothing of a filesystem that a user's process serves (FUSE, mounted with allow_other, as
// a user's own server can be): its server answers when it wants to, differently each time, or never.
// A bundle on one (reached through a link or not), one that holds one (over a folder or a file of
// it), and one whose folder one covers once the installer was opened, are refused with the reason
// before the signature check (whose tool reads the bundle as root) or the copy asks anything of it,
// and no copy is left. The server here answers nothing at all: a request that reaches it is
// reported, and fails once the server stops.
TEST(PrivateBundleCopy, AsRootNothingIsAskedOfAFilesystemAUsersProcessServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  kivo::test::Sandbox sandbox;
  const std::string tool = KivoUtils::crypt::GetCodeSignTool().toolPath;
  const std::string keys = sandbox.base() + "/keys";
  ASSERT_EQ(0, ::mkdir(keys.c_str(), 0700));
  ASSERT_EQ(0, kivo::test::RunProgram({tool, "--generate-key", keys + "/maker.key", keys + "/maker.pub"}));
  // Named after this process, so that a copy of it left in /tmp is known as this test's.
  const std::string name = "Sketch-" + std::to_string(::getpid()) + ".app";
  const std::string apps = sandbox.base() + "/apps";
  const std::string served = sandbox.base() + "/served";
  const std::string alias = sandbox.base() + "/alias";
  ASSERT_EQ(0, ::mkdir(apps.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(served.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(served.c_str(), alias.c_str()));
  const std::string bundle = MakeBundle(apps, name);
  const std::string inside = bundle + "/Contents/Resources/served";
  const std::string strings = bundle + "/Contents/Resources/strings.txt";
  ASSERT_EQ(0, ::mkdir(inside.c_str(), 0755));
  // Signed, so that the signature check would read the bundle through: it verifies as it is.
  ASSERT_EQ(0, kivo::test::RunProgram({tool, "--sign", "--key=" + keys + "/maker.key",
                                       "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", bundle}));
  KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{tool, keys + "/maker.pub"});
  const std::string installer = bundle + PrivateBundleCopy::kInstallerTail;
  const std::string serves = " lies on a filesystem that a user's process serves (FUSE)";
  enum Step { kOpen, kCheck, kStage };
  struct Case {
    const char* what;
    std::string mountAt;
    bool overAFile;
    std::string requested;
    bool mountOnceOpened;  // mounted after openInstaller, else before it
    Step refusedBy;        // the steps up to it run: kOpen, then kCheck or kStage
    int code;
    std::string why;  // begins so
  } cases[] = {
      {"a bundle on it", served, false, served + "/" + name + PrivateBundleCopy::kInstallerTail, false, kOpen,
       PrivateBundleCopy::kNotAnInstaller, served + serves},
      {"a bundle on it, through a link", served, false, alias + "/" + name + PrivateBundleCopy::kInstallerTail, false,
       kOpen, PrivateBundleCopy::kNotAnInstaller, served + serves},
      {"a folder of the bundle on it, at the signature check", inside, false, installer, false, kCheck,
       PrivateBundleCopy::kStagingFailed, inside + serves},
      {"a folder of the bundle on it, at the copy", inside, false, installer, false, kStage,
       PrivateBundleCopy::kStagingFailed, inside + serves},
      {"a file of the bundle on it, at the signature check", strings, true, installer, false, kCheck,
       PrivateBundleCopy::kStagingFailed, strings + serves},
      {"a file of the bundle on it, at the copy", strings, true, installer, false, kStage,
       PrivateBundleCopy::kStagingFailed, strings + serves},
      {"the bundle's folder covered once it was opened, at the signature check", apps, false, installer, true, kCheck,
       PrivateBundleCopy::kNotAnInstaller, apps + serves},
      {"the bundle's folder covered once it was opened, at the copy", apps, false, installer, true, kStage,
       PrivateBundleCopy::kNotAnInstaller, apps + serves},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool mounted = false, askedFirst = false;
    std::vector<uint32_t> asked;
    std::optional<PrivateBundleCopy::Failure> failure;
    Step failedAt = kOpen;
    std::string copied;
    const bool entered = kivo::test::InPrivateMountNamespace([&] {
      PrivateBundleCopy copy;
      auto step = [&](Step which) {
        try {
          if (which == kOpen) copy.openInstaller(c.requested);
          if (which == kCheck) copy.checkOriginal();
          if (which == kStage) copy.stage();
        } catch (const PrivateBundleCopy::Failure& refused) {
          failure = refused;
          failedAt = which;
        }
        return !failure;
      };
      if (c.mountOnceOpened && !step(kOpen)) return;
      kivo::test::SilentFuseServer server;
      mounted = server.mount(c.mountAt, c.overAFile);
      if (!mounted) return;
      std::thread run([&] {
        if (c.mountOnceOpened || step(kOpen)) {
          if (c.refusedBy != kOpen) step(c.refusedBy);
        }
        server.finished();
      });
      // A request that reaches the server waits for ever: the server is stopped then, which fails
      // the request, and the step ends.
      askedFirst = server.waitUntilAskedOrFinished(std::chrono::minutes(5));
      asked = server.asked();
      server.stop();
      run.join();
      copied = copy.copyExecutable();
    });
    if (!entered) GTEST_SKIP() << "no private mount namespace on this machine";
    if (failure && !mounted) FAIL() << "refused before it was mounted: " << failure->why;
    if (!mounted) GTEST_SKIP() << "no FUSE filesystem can be mounted on this machine";
    EXPECT_FALSE(askedFirst) << "root asked the user's server before it answered";
    EXPECT_EQ(asked, std::vector<uint32_t>{}) << "opcodes of what root asked the user's server";
    ASSERT_TRUE(failure.has_value()) << "the bundle was taken";
    EXPECT_EQ(failedAt, c.refusedBy);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->why.substr(0, c.why.size()), c.why) << failure->why;
    EXPECT_EQ(failure->userServed + serves, c.why) << "the item the refusal names";
    EXPECT_EQ(copied, "");
    glob_t left{};
    const int found = ::glob(("/tmp/kivo-helper-*/" + name).c_str(), GLOB_NOSORT, nullptr, &left);
    EXPECT_EQ(found, GLOB_NOMATCH) << "a copy is left: " << (found == 0 ? left.gl_pathv[0] : "");
    ::globfree(&left);
  }
  KivoUtils::crypt::SetCodeSignToolOverride(std::nullopt);
}

// The installer named is where its path leads, as a path lookup resolves it: links on the way and in
// its own name are followed, ".." after a link goes above the link's target; a path that leads
// nowhere is no installer.
TEST(PrivateBundleCopy, OpensTheInstallerWhereItsPathLeads) {
  kivo::test::Sandbox sandbox;
  char real[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(sandbox.base().c_str(), real));
  const std::string base = real;
  ASSERT_EQ(0, ::mkdir((base + "/apps").c_str(), 0755));
  const std::string bundle = MakeBundle(base + "/apps");
  const std::string tail = PrivateBundleCopy::kInstallerTail;
  ASSERT_EQ(0, ::symlink("apps", (base + "/relative").c_str()));
  ASSERT_EQ(0, ::symlink((base + "/apps").c_str(), (base + "/absolute").c_str()));
  ASSERT_EQ(0, ::symlink("apps/Sketch.app/Contents/MacOS", (base + "/deep").c_str()));
  ASSERT_EQ(0, ::symlink("loop", (base + "/loop").c_str()));
  ASSERT_EQ(0, ::mkdir((base + "/Entry.app").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((base + "/Entry.app/Contents").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((base + "/Entry.app/Contents/MacOS").c_str(), 0755));
  ASSERT_EQ(0, ::symlink(("../../../apps/Sketch.app" + tail).c_str(), (base + "/Entry.app" + tail).c_str()));
  struct Case {
    std::string requested;
    std::string bundle;  // empty: refused as no installer
  } cases[] = {
      {bundle + tail, bundle},
      {base + "/relative/Sketch.app" + tail, bundle},
      {base + "/absolute/./Sketch.app" + tail, bundle},
      {base + "/deep/../MacOS/Install", bundle},
      {base + "/Entry.app" + tail, bundle},
      {base + "/loop/Sketch.app" + tail, ""},
      {base + "/apps/Missing.app" + tail, ""},
      {bundle + tail + "/", ""},
      {bundle + "/Contents/MacOS/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    PrivateBundleCopy copy;
    try {
      copy.openInstaller(c.requested);
      EXPECT_EQ(c.bundle, copy.originalBundle());
    } catch (const PrivateBundleCopy::Failure& failure) {
      EXPECT_EQ("", c.bundle) << failure.why;
      EXPECT_EQ(PrivateBundleCopy::kNotAnInstaller, failure.code);
    }
  }
}

// A filesystem whose server this process's mount table does not tell counts as a user's: the
// installer on it is refused before anything of it is opened.
TEST(PrivateBundleCopy, AFilesystemWhoseServerCannotBeToldIsRefused) {
  kivo::test::Sandbox sandbox;
  const std::string bundle = MakeBundle(sandbox.base());
  kivo::platform::SystemFactsOverride noMounts;
  noMounts.mountInfoText = "";
  const kivo::platform::ScopedSystemFactsOverride facts(noMounts);
  PrivateBundleCopy copy;
  try {
    copy.openInstaller(bundle + PrivateBundleCopy::kInstallerTail);
    ADD_FAILURE() << "the installer was opened";
  } catch (const PrivateBundleCopy::Failure& failure) {
    EXPECT_EQ(PrivateBundleCopy::kNotAnInstaller, failure.code);
    EXPECT_EQ("who serves the filesystem of / cannot be told", failure.why);
    EXPECT_EQ("/", failure.userServed);
  }
}

// Folders 64 levels deep stay within the limit and are copied whole.
TEST(PrivateBundleCopy, StagesABundleAtTheDepthLimit) {
  kivo::test::Sandbox sandbox;
  const std::string bundle = MakeBundle(sandbox.base());
  std::string path = bundle + "/Contents/Resources";
  for (int level = 3; level <= 64; ++level) {
    path += "/d";
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
  }
  std::ofstream(path + "/deepest.txt") << "deep";
  PrivateBundleCopy copy;
  copy.openInstaller(bundle + PrivateBundleCopy::kInstallerTail);
  ASSERT_NO_THROW(copy.stage());
  ASSERT_NE("", copy.copyExecutable());
  const std::string copied = copy.copyExecutable().substr(0, copy.copyExecutable().size() -
                                                                 std::string(PrivateBundleCopy::kInstallerTail).size());
  std::ifstream in(copied + path.substr(bundle.size()) + "/deepest.txt");
  std::string text;
  in >> text;
  EXPECT_EQ("deep", text);
  copy.remove();
  EXPECT_NE(0, ::access(copied.c_str(), F_OK));
}

// The requester may own the folders on the bundle's path and change them while the request runs.
// A link put on the path after the installer was opened refuses the staging; one put there after
// the staging does not move the folder that what goes beside the bundle is written to.
TEST(PrivateBundleCopy, TheBundlesFolderIsReachedWithoutALinkAndHeldFromTheStagingOn) {
  kivo::test::Sandbox sandbox;
  const std::string apps = sandbox.base() + "/apps";
  ASSERT_EQ(0, ::mkdir(apps.c_str(), 0755));
  const std::string bundle = MakeBundle(apps);
  const std::string elsewhere = sandbox.base() + "/elsewhere";
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
  MakeBundle(elsewhere);
  auto redirect = [&](const std::string& movedTo) {
    ASSERT_EQ(0, ::rename(apps.c_str(), movedTo.c_str()));
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), apps.c_str()));
  };
  {
    SCOPED_TRACE("a link on the path before the staging");
    PrivateBundleCopy copy;
    copy.openInstaller(bundle + PrivateBundleCopy::kInstallerTail);
    redirect(sandbox.base() + "/apps.before");
    try {
      copy.stage();
      ADD_FAILURE() << "a bundle reached through a link was staged";
    } catch (const PrivateBundleCopy::Failure& failure) {
      EXPECT_EQ(PrivateBundleCopy::kNotAnInstaller, failure.code);
    }
    EXPECT_EQ("", copy.copyExecutable());
    ASSERT_EQ(0, ::unlink(apps.c_str()));
    ASSERT_EQ(0, ::rename((sandbox.base() + "/apps.before").c_str(), apps.c_str()));
  }
  {
    SCOPED_TRACE("a link on the path after the staging");
    PrivateBundleCopy copy;
    copy.openInstaller(bundle + PrivateBundleCopy::kInstallerTail);
    ASSERT_NO_THROW(copy.stage());
    redirect(sandbox.base() + "/apps.after");
    struct stat held, original;
    ASSERT_EQ(0, ::fstat(copy.bundleFolder(), &held));
    ASSERT_EQ(0, ::stat((sandbox.base() + "/apps.after").c_str(), &original));
    EXPECT_TRUE(held.st_dev == original.st_dev && held.st_ino == original.st_ino)
        << "the folder is not the one the bundle was copied from";
  }
}

// The installer started from the checked copy gets its standard streams and nothing else of the
// process that starts it: not what that process holds without close-on-exec at 3, the first number
// above the streams. It runs from the copy, named after its file.
TEST(PrivateBundleCopy, TheStartedInstallerHoldsOnlyItsStandardStreams) {
  kivo::test::Sandbox sandbox;
  // A key of the test's own, which the signature check trusts for the test's length.
  const std::string tool = KivoUtils::crypt::GetCodeSignTool().toolPath;
  const std::string keys = sandbox.base() + "/keys";
  ASSERT_EQ(0, ::mkdir(keys.c_str(), 0700));
  ASSERT_EQ(0, kivo::test::RunProgram({tool, "--generate-key", keys + "/maker.key", keys + "/maker.pub"}));
  // The installer sleeps: once it sleeps, it holds only what its start handed it.
  const std::string bundle = MakeBundle(sandbox.base());
  const std::string installer = bundle + PrivateBundleCopy::kInstallerTail;
  ASSERT_EQ(0, ::unlink(installer.c_str()));
  std::filesystem::copy_file("/bin/sleep", installer);
  ASSERT_EQ(0, ::chmod(installer.c_str(), 0755));
  ASSERT_EQ(0, kivo::test::RunProgram({tool, "--sign", "--key=" + keys + "/maker.key",
                                       "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", bundle}));
  const kivo::test::LeakedPipe leaked;
  ASSERT_TRUE(leaked.ok());
  KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{tool, keys + "/maker.pub"});
  std::map<int, std::string> held;
  pid_t pid = -1, sleeping = -1;
  {
    PrivateBundleCopy copy;
    try {
      copy.openInstaller(installer);
      copy.checkOriginal();
      copy.stage();
      copy.checkCopy();
      pid = copy.launch({"600"}, {"PATH=/usr/bin:/bin"});
    } catch (const PrivateBundleCopy::Failure& failure) {
      ADD_FAILURE() << failure.code << " " << failure.why;
    }
    if (pid > 0) {
      sleeping = kivo::test::SleepingChild(copy.copyExecutable());
      held = kivo::test::DescriptorsOf(pid);
      ::kill(pid, SIGKILL);
      PrivateBundleCopy::waitFor(pid);
    }
  }
  KivoUtils::crypt::SetCodeSignToolOverride(std::nullopt);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sleeping, pid) << "the installer never slept, or did not run from its copy";
  std::set<int> numbers;
  for (const auto& [fd, name] : held) numbers.insert(fd);
  EXPECT_EQ(numbers, kivo::test::StandardStreamsAnd()) << "our leaked pipe: " << leaked.name();
  EXPECT_EQ(held[STDIN_FILENO], "/dev/null");
  EXPECT_EQ(held[STDOUT_FILENO], "/dev/null");
}

}  // namespace
