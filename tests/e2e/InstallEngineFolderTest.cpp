// The stand-in install engine (FWIM.dylib, loaded here as the helper loads it) reaching a product's
// recorded folder: a link put in place of a folder on the recorded path (by the user who owns a
// folder above it) is never followed by an uninstall or an update, which then refuse and change
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstallEngineLibrary.h"
#include "InstallerBundle.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/Sandbox.h"
#include "support/SignedPayload.h"
#include "workflow/FWIMRecords.h"

namespace {

e2e::EngineCallbacks& gCallbacks = e2e::gEngineCallbacks;
constexpr auto OnCallback = &e2e::OnEngineCallback;

class InstallEngineFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KIVO_SYSTEM_ROOT", sandbox_.root().c_str(), 1);
    ::unsetenv("KIVO_FWIM_SCRIPT");
    ::setenv("KIVO_FWIM_RECORD", (sandbox_.base() + "/fwim.jsonl").c_str(), 1);
    ::setenv("KIVO_DEPLOYMENT_CONFIG", kivo::test::WriteTestDeployment(sandbox_.base()).c_str(), 1);
    e2e::InstallEngineLibrary& engine = engine_;
    ASSERT_NO_FATAL_FAILURE(engine.load());
    start_ = engine.start;
    action_ = engine.action;
    end_ = engine.end;
    payload_ = sandbox_.base() + "/payload/KVLT";
    e2e::MakeDirs(payload_);
    writePayload("new.txt", "the update\n");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << e2e::ReadFile(sandbox_.base() + "/fwim.jsonl");
    ::unsetenv("KIVO_SYSTEM_ROOT");
    ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
  }

  // Writes a file of the payload folder and signs the folder again, as its maker would.
  void writePayload(const std::string& name, const std::string& content) {
    e2e::WriteFile(payload_ + "/" + name, content);
    kivo::test::SignPayloadFolder(payload_);
  }

  // A made-up product from the payload folder; its base version lets an update find it.
  std::string driver(const std::string& version) const {
    return "<DriverInfo><ProductInfo><Name>Kivo Lattice</Name><SAPCode>KVLT</SAPCode><CodexVersion>" + version +
           "</CodexVersion><Platform>osx10-64</Platform><BaseVersion>4.0</BaseVersion><EsdDirectory>" + payload_ +
           "</EsdDirectory></ProductInfo></DriverInfo>";
  }

  // The driver of an update of the product: as an update feed lists it, with its packages (an update
  // driver names no payload folder).
  static std::string updateDriver(const std::string& version, const std::string& packages) {
    return "<DriverInfo><ProductInfo><Name>Kivo Lattice</Name><SAPCode>KVLT</SAPCode><CodexVersion>" + version +
           "</CodexVersion><Platform>osx10-64</Platform><BaseVersion>4.0</BaseVersion><Packages>" + packages +
           "</Packages></ProductInfo></DriverInfo>";
  }

  // Runs one action to its "finished"; the error codes it reported.
  std::vector<int32_t> run(const char* action, const std::string& xml, const char* location) {
    return e2e::RunEngineAction(engine_, action, xml, location);
  }

  kivo::test::Sandbox sandbox_;
  e2e::InstallEngineLibrary engine_;
  std::string payload_;
  int32_t (*start_)(FWIMRequest*, int32_t) = nullptr;
  int32_t (*action_)(FWIMRequest*) = nullptr;
  int32_t (*end_)() = nullptr;
};

// Installed into "home/a/b", then the user who owns home moves "a" away and puts a link to
// "../victim" in its place: "home/a/b/Kivo Lattice" now names the product folder of
// victim, which no action may touch. A reinstall into "home/a/b" names the recorded folder by its
// text, but the folder it reaches is victim's: it is someone else's item, and the install is refused.
// Without the link, every action reaches the product's folder.
TEST_F(InstallEngineFolderTest, ALinkOnTheRecordedPathIsNeverFollowedByAnUninstallOrAnUpdate) {
  struct Case {
    const char* action;
    std::string version;
    bool swapped;
    int32_t error;  // with the link: the engine's error for a folder it cannot remove or write
  };
  const std::vector<Case> cases = {{"uninstall", "4.0.1", true, 22}, {"update", "4.1.0", true, 20},
                                   {"install", "4.0.1", true, 20},    {"uninstall", "4.0.1", false, 0},
                                   {"update", "4.1.0", false, 0},     {"install", "4.0.1", false, 0}};
  // The update's package ("new.txt"), served over plain HTTP on the loopback.
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices::Options plain;
  plain.http = true;
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server", plain);
  const std::string source = sandbox_.base() + "/update-source";
  e2e::MakeDirs(source);
  e2e::WriteFile(source + "/new.txt", "the update\n");
  kivo::test::PackageFiles files;
  ASSERT_TRUE(kivo::test::WritePackage(sandbox_.base() + "/server/lattice", "KVLTCore", kivo::test::AssetKind::Zip,
                                       source, services.base() + "/lattice", 64 * 1024, files));
  const std::string package = "<Package><PackageName>KVLTCore</PackageName><PackageVersion>4.1.0</PackageVersion>"
                              "<ManifestURL>" + files.manifestURL + "</ManifestURL></Package>";
  for (const Case& c : cases) {
    const std::string base = sandbox_.base() + "/" + c.action + (c.swapped ? "-swapped" : "");
    SCOPED_TRACE(base);
    // Each case on a system root of its own: a version is recorded in one folder only.
    ::setenv("KIVO_SYSTEM_ROOT", (base + "/root").c_str(), 1);
    const std::string home = base + "/home", product = home + "/a/b/Kivo Lattice";
    const std::string victim = base + "/victim/b/Kivo Lattice";
    e2e::MakeDirs(home + "/a/b");
    writePayload("installed.txt", "the installed version\n");
    ASSERT_EQ(run("install", driver("4.0.1"), (home + "/a/b").c_str()), std::vector<int32_t>{});
    ASSERT_TRUE(e2e::Exists(product + "/installed.txt"));
    ::unlink((payload_ + "/installed.txt").c_str());
    kivo::test::SignPayloadFolder(payload_);  // the maker's next version, without the file
    e2e::MakeDirs(victim);
    e2e::WriteFile(victim + "/keep.txt", "not the product's\n");

    if (c.swapped) {
      ASSERT_EQ(std::rename((home + "/a").c_str(), (home + "/a.old").c_str()), 0);
      ASSERT_EQ(::symlink("../victim", (home + "/a").c_str()), 0);
    }

    // The update names no location: it goes to the folder recorded for its base version. The
    // reinstall names the location it was installed into.
    const bool update = std::string(c.action) == "update", install = std::string(c.action) == "install";
    const std::string location = home + "/a/b";
    const std::vector<int32_t> errors = run(c.action, update ? updateDriver(c.version, package) : driver(c.version),
                                            install ? location.c_str() : nullptr);
    EXPECT_EQ(e2e::ReadFile(victim + "/keep.txt"), "not the product's\n");
    EXPECT_FALSE(e2e::Exists(victim + "/new.txt"));
    if (c.swapped) {
      EXPECT_EQ(errors, std::vector<int32_t>{c.error});
      EXPECT_TRUE(e2e::Exists(home + "/a.old/b/Kivo Lattice/installed.txt"));
      for (const char* aside : {".installing", ".replaced", ".removing"}) {
        EXPECT_FALSE(e2e::Exists(base + "/victim/b/.Kivo Lattice" + aside)) << aside;
      }
    } else if (std::string(c.action) == "uninstall") {
      EXPECT_EQ(errors, std::vector<int32_t>{});
      EXPECT_FALSE(e2e::Exists(product));
    } else {
      EXPECT_EQ(errors, std::vector<int32_t>{});
      EXPECT_TRUE(e2e::Exists(product + "/new.txt"));
      EXPECT_FALSE(e2e::Exists(product + "/installed.txt"));
    }
  }
}

// An install finds an item of the product's name in its location. Only the product's own install
// recorded at exactly that folder is replaced (a reinstall); anything else there is the user's: the
// install fails with the engine's error for an unusable location and leaves it as it was, and
// records nothing.
TEST_F(InstallEngineFolderTest, OnlyTheProductsOwnRecordedFolderIsReplacedByAnInstall) {
  struct Case {
    const char* name;
    bool ownInstall;     // the product installed there first
    bool elsewhere;      // the product installed in another location first
    bool folder;         // the user's item is a folder (else a file)
    int32_t error;
  };
  const std::vector<Case> cases = {{"foreign-folder", false, false, true, 20},
                                   {"foreign-file", false, false, false, 20},
                                   {"installed-elsewhere", false, true, true, 20},
                                   {"reinstall", true, false, true, 0}};
  for (const Case& c : cases) {
    const std::string location = sandbox_.base() + "/" + c.name, product = location + "/Kivo Lattice";
    SCOPED_TRACE(location);
    // Each case on a system root of its own: a version is recorded in one folder only.
    ::setenv("KIVO_SYSTEM_ROOT", (location + "-root").c_str(), 1);
    e2e::MakeDirs(location);
    writePayload("installed.txt", "the installed version\n");
    if (c.ownInstall) {
      ASSERT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{});
    }
    if (c.elsewhere) {
      e2e::MakeDirs(location + "-other");
      ASSERT_EQ(run("install", driver("4.0.1"), (location + "-other").c_str()), std::vector<int32_t>{});
    }
    ::unlink((payload_ + "/installed.txt").c_str());
    kivo::test::SignPayloadFolder(payload_);  // the maker's next version, without the file
    if (!c.ownInstall && c.folder) {
      e2e::MakeDirs(product + "/Contents");
      e2e::WriteFile(product + "/mydata.txt", "the user's data\n");
      e2e::WriteFile(product + "/Contents/notes.txt", "the user's notes\n");
    } else if (!c.ownInstall) {
      e2e::WriteFile(product, "the user's file\n");
    }

    EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), (c.error == 0 ? std::vector<int32_t>{}
                                                                                 : std::vector<int32_t>{c.error}));
    if (c.ownInstall) {
      EXPECT_TRUE(e2e::Exists(product + "/new.txt"));
      EXPECT_FALSE(e2e::Exists(product + "/installed.txt"));
    } else if (c.folder) {
      EXPECT_EQ(e2e::ReadFile(product + "/mydata.txt"), "the user's data\n");
      EXPECT_EQ(e2e::ReadFile(product + "/Contents/notes.txt"), "the user's notes\n");
      EXPECT_FALSE(e2e::Exists(product + "/new.txt"));
    } else {
      EXPECT_EQ(e2e::ReadFile(product), "the user's file\n");
    }
    EXPECT_FALSE(e2e::Exists(location + "/.Kivo Lattice.installing"));
    EXPECT_FALSE(e2e::Exists(location + "/.Kivo Lattice.replaced"));
    // The install that went elsewhere first is still where it was.
    if (c.elsewhere) {
      EXPECT_TRUE(e2e::Exists(location + "-other/Kivo Lattice/installed.txt"));
    }
  }
}

// One action on a product at a time, across processes: while another process runs one (here the
// test holds its lock, as a second helper's engine would), an install, an update or an uninstall of
// the product is refused at once and changes nothing; two at once shared the product's folder, and
// one of them recorded the product while its folder held only a part of it.
TEST_F(InstallEngineFolderTest, ASecondActionOnAProductWhileOneRunsIsRefused) {
  const std::string location = sandbox_.base() + "/apps", product = location + "/Kivo Lattice";
  e2e::MakeDirs(location);
  ASSERT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{});
  ASSERT_TRUE(e2e::Exists(product + "/new.txt"));
  const std::string lockPath = sandbox_.root() + "/Library/Application Support/Zubro/caps/.action-KVLT.lock";
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  writePayload("second.txt", "the second install\n");
  EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{20});
  EXPECT_EQ(run("uninstall", driver("4.0.1"), location.c_str()), std::vector<int32_t>{20});
  EXPECT_TRUE(e2e::Exists(product + "/new.txt"));
  EXPECT_FALSE(e2e::Exists(product + "/second.txt"));
  ::close(held);
  EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{});
  EXPECT_TRUE(e2e::Exists(product + "/second.txt"));
}

// The user who may change the payload swaps one of its files with a FIFO, over and over, while the
// engine copies it: a FIFO put in place between the engine's look at the file and its open never
// holds the install (the open would wait for a writer for ever, and a cancel could not end it).
// Every install ends, with the file copied or the install refused.
TEST_F(InstallEngineFolderTest, APayloadFileSwappedForAFifoNeverHoldsTheInstall) {
  for (int i = 0; i < 200; ++i) e2e::WriteFile(payload_ + "/f" + std::to_string(i), "x\n");
  const std::string file = payload_ + "/swapped", fifo = sandbox_.base() + "/spare-fifo";
  writePayload("swapped", "regular\n");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  // An open that waits on the FIFO is let go (a writer comes and goes), so the test itself ends.
  const auto release = [&] {
    for (const std::string& path : {file, fifo}) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  };
  // The first round installs, the others install again over it.
  const std::string location = sandbox_.base() + "/apps";
  e2e::MakeDirs(location);
  int held = 0;
  for (int round = 0; round < 24; ++round) {
    {
      std::lock_guard<std::mutex> lock(gCallbacks.mutex);
      gCallbacks.finished = false;
      gCallbacks.errors.clear();
    }
    const std::string xml = driver("4.0.1");
    FWIMRequest request{};
    request.callback = OnCallback;
    ASSERT_EQ(start_(&request, kFWIMModeNormal), 0);
    request.dataXml = xml.c_str();
    request.action = "install";
    request.installLocation = location.c_str();
    ASSERT_EQ(action_(&request), 0);
    std::unique_lock<std::mutex> lock(gCallbacks.mutex);
    if (!gCallbacks.changed.wait_for(lock, std::chrono::seconds(20), [] { return gCallbacks.finished; })) {
      ++held;
      while (!gCallbacks.changed.wait_for(lock, std::chrono::milliseconds(50), [] { return gCallbacks.finished; })) {
        lock.unlock();
        release();
        lock.lock();
      }
    }
    lock.unlock();
    EXPECT_EQ(end_(), 0);
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(held, 0) << "installs held on the FIFO until a writer came";
}

// Watches the install location for the engine's staging folder: each one made there is opened at
// once and its mode kept (the mode it has while the engine copies into it and checks the copy).
class StagingWatch {
 public:
  // `onMade`, when given, is called on the watch's thread with the location held open and the name,
  // each time a staging folder appears.
  StagingWatch(const std::string& location, const std::string& name,
               std::function<void(int folder, const std::string& name)> onMade = nullptr)
      : name_(name), onMade_(std::move(onMade)) {
    folder_ = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(folder_, 0);
    EXPECT_GE(watch_, 0);
    EXPECT_GE(::inotify_add_watch(watch_, location.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~StagingWatch() { stop(); }
  // Stops watching; every staging folder made until now has been seen.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    ::close(watch_);
    ::close(folder_);
  }
  int made() const { return made_; }
  // The modes of the staging folders that were opened before they went.
  const std::vector<mode_t>& modes() const { return modes_; }

 private:
  void run() {
    alignas(inotify_event) char events[4096];
    // Until stopped, and at most two minutes; what is pending when stopped is still read.
    for (int i = 0; i < 6000; ++i) {
      const bool last = stop_.load();
      pollfd readable{watch_, POLLIN, 0};
      if (::poll(&readable, 1, last ? 0 : 20) == 1) {
        const ssize_t n = ::read(watch_, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          if (event->len > 0 && name_ == event->name) {
            ++made_;
            const int fd = ::openat(folder_, event->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) modes_.push_back(st.st_mode & 07777);
            if (fd >= 0) ::close(fd);
            if (onMade_) onMade_(folder_, name_);
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        continue;
      }
      if (last) return;
    }
  }

  std::string name_;
  std::function<void(int, const std::string&)> onMade_;
  int folder_ = -1, watch_ = -1;
  std::atomic<bool> stop_{false};
  int made_ = 0;
  std::vector<mode_t> modes_;
  std::thread thread_;
};

// The engine runs as root and copies the folder a driver names (a driver the helper takes from the
// front process): a folder that is no signed bundle's payload (no signature list beside it), such
// as a folder only root may read, is never copied; not even a staging folder is made for it. A
// payload's staging folder gives no other user any access while what it holds is unchecked (it is
// the engine's own, mode 0700, until the copy passes its check): a file of the payload that its
// owner keeps from others stays kept, even when its check fails. A checked product is every user's.
TEST_F(InstallEngineFolderTest, NothingIsStagedWhereOthersCanReachItBeforeItIsChecked) {
  const std::string location = sandbox_.base() + "/apps", product = location + "/Kivo Lattice";
  const std::string staging = ".Kivo Lattice.installing";
  e2e::MakeDirs(location);
  // A private folder with no signature list beside it.
  const std::string vault = sandbox_.base() + "/private/vault/KVLT";
  e2e::MakeDirs(vault, 0700);
  e2e::WriteFile(vault + "/secret.txt", "the owner's only\n", 0640);
  {
    StagingWatch watch(location, staging);
    const std::string xml = "<DriverInfo><ProductInfo><Name>Kivo Lattice</Name><SAPCode>KVLT</SAPCode><CodexVersion>"
                            "4.0.1</CodexVersion><Platform>osx10-64</Platform><EsdDirectory>" + vault +
                            "</EsdDirectory></ProductInfo></DriverInfo>";
    EXPECT_EQ(run("install", xml, location.c_str()), std::vector<int32_t>{162});
    watch.stop();
    EXPECT_EQ(watch.made(), 0);
    EXPECT_FALSE(e2e::Exists(product));
  }
  // A signed payload with a file its owner keeps from others, changed after it was signed: the copy
  // fails its check. Enough files that the copy lasts until the watch has opened its staging folder;
  // a round whose staging folder went before it was opened is run again.
  for (int i = 0; i < 100; ++i) e2e::WriteFile(payload_ + "/part" + std::to_string(i), std::string(64 * 1024, 'p'));
  e2e::WriteFile(payload_ + "/private.conf", "token=maker\n", 0640);
  kivo::test::SignPayloadFolder(payload_);
  e2e::WriteFile(payload_ + "/private.conf", "token=changed\n", 0640);
  std::vector<mode_t> modes;
  for (int round = 0; round < 10 && modes.empty(); ++round) {
    StagingWatch watch(location, staging);
    EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{162});
    watch.stop();
    EXPECT_EQ(watch.made(), 1);
    modes = watch.modes();
    EXPECT_FALSE(e2e::Exists(product));
    EXPECT_FALSE(e2e::Exists(location + "/" + staging));
  }
  ASSERT_FALSE(modes.empty()) << "the staging folder was never seen";
  for (mode_t mode : modes) EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
  // Signed as it is, the payload installs, and the product folder is every user's to read and run.
  kivo::test::SignPayloadFolder(payload_);
  EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{});
  struct stat st {};
  ASSERT_EQ(::stat(product.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << std::oct << st.st_mode;
  EXPECT_EQ(e2e::ReadFile(product + "/private.conf"), "token=changed\n");
}

// The owner of the install location may rename what is in it. A staging folder swapped for one of
// the owner's while the engine fills and checks its own (through the folder it holds open) is never
// installed, recorded or reported as installed, and the owner's folder at the staging name is not
// the engine's to remove.
TEST_F(InstallEngineFolderTest, AStagingFolderSwappedDuringTheInstallIsNeverInstalled) {
  const std::string location = sandbox_.base() + "/apps", product = location + "/Kivo Lattice";
  const std::string staging = ".Kivo Lattice.installing";
  const std::string database = sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db";
  e2e::MakeDirs(location);
  // Enough bytes that the copy and its check last well past the swap.
  e2e::WriteFile(payload_ + "/large.bin", std::string(32 << 20, 'l'));
  kivo::test::SignPayloadFolder(payload_);
  const auto swap = [](int folder, const std::string& name) {
    ::usleep(20000);  // the engine has opened its staging folder by now
    if (::renameat(folder, name.c_str(), folder, ".kept-by-owner") != 0 || ::mkdirat(folder, name.c_str(), 0755) != 0)
      return;
    const int made = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::openat(made, "evil.sh", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (file >= 0) {
      EXPECT_EQ(::write(file, "#!/bin/sh\n", 10), 10);
    }
    ::close(file);
    ::close(made);
  };
  bool swappedWhileFilled = false;
  for (int round = 0; round < 10 && !swappedWhileFilled; ++round) {
    StagingWatch watch(location, staging, swap);
    const std::vector<int32_t> errors = run("install", driver("4.0.1"), location.c_str());
    watch.stop();
    ASSERT_FALSE(errors.empty()) << "the owner's folder was reported as installed";
    EXPECT_FALSE(e2e::Exists(product));
    EXPECT_FALSE(e2e::Exists(database) && !e2e::InstalledProducts(sandbox_.root()).empty());
    // Swapped after the engine opened its own: the checked copy is no longer what would be installed.
    swappedWhileFilled = errors == std::vector<int32_t>{162} && e2e::Exists(location + "/.kept-by-owner/large.bin");
    if (swappedWhileFilled) {
      EXPECT_TRUE(e2e::Exists(location + "/" + staging + "/evil.sh")) << "the owner's folder is the owner's";
    }
    std::filesystem::remove_all(location + "/.kept-by-owner");
    std::filesystem::remove_all(location + "/" + staging);
  }
  EXPECT_TRUE(swappedWhileFilled) << "no swap landed while the engine filled its staging folder";
}

// The engine runs as root and makes the payload a product every user runs: whoever may change the
// bundle's folder adds a file to the payload after its maker signed it, changes a signed file, or
// takes the signature list away (or puts a link in its place). The install installs nothing and
// ends with the error of damaged bundle files; once the maker has signed the payload as it is, the
// same install goes through.
TEST_F(InstallEngineFolderTest, APayloadFileTheMakerDidNotSignInstallsNothing) {
  const std::string list = sandbox_.base() + "/resources/AppInfo.json", kept = sandbox_.base() + "/AppInfo.kept";
  const std::string added = payload_ + "/Contents/added.sh";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"an added file",
       [&] {
         e2e::MakeDirs(payload_ + "/Contents");
         e2e::WriteFile(added, "#!/bin/sh\n", 0755);
       }},
      {"a changed file", [&] { e2e::WriteFile(payload_ + "/new.txt", "not the maker's\n"); }},
      {"no signature list", [&] { ::unlink(list.c_str()); }},
      {"a link for the list",
       [&] {
         ASSERT_EQ(::rename(list.c_str(), kept.c_str()), 0);
         ASSERT_EQ(::symlink(kept.c_str(), list.c_str()), 0);
       }},
  };
  const std::string location = sandbox_.base() + "/apps", product = location + "/Kivo Lattice";
  const std::string database = sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db";
  const auto recorded = [&] { return e2e::Exists(database) ? e2e::InstalledProducts(sandbox_.root()) : ""; };
  e2e::MakeDirs(location);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(added.c_str());
    writePayload("new.txt", "the update\n");
    c.spoil();
    EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{162});
    EXPECT_FALSE(e2e::Exists(product));
    EXPECT_FALSE(e2e::Exists(location + "/.Kivo Lattice.installing"));
    EXPECT_EQ(recorded(), "");
  }
  ::unlink(list.c_str());
  e2e::MakeDirs(payload_ + "/Contents");
  writePayload("Contents/added.sh", "#!/bin/sh\n");
  EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{});
  EXPECT_EQ(e2e::ReadFile(product + "/Contents/added.sh"), "#!/bin/sh\n");
  EXPECT_EQ(recorded(), "KVLT 4.0.1\n");
}

// The payload's Application.json names the product's packages and update feed, which the engine
// (running as root) fetches and records: they are taken only from the copy in the engine's staging
// folder once every staged file has passed its check. An Application.json the maker did not sign,
// put into the bundle's payload folder and taken away again as soon as the engine has read it (so
// that the copy no longer holds it), is never used: the install ends with the error of damaged
// bundle files, fetches nothing and records no feed. The same values signed by the maker are used.
TEST_F(InstallEngineFolderTest, APayloadsApplicationJsonIsUsedOnlyFromTheCheckedCopy) {
  e2e::MakeDirs(sandbox_.base() + "/services");
  e2e::MakeDirs(sandbox_.base() + "/server");
  kivo::test::KivoServices::Options plain;
  plain.http = true;
  kivo::test::KivoServices services(sandbox_.base() + "/services", sandbox_.base() + "/server", plain);
  const std::string feed = services.url("/planted/feed.xml");
  const std::string manifest = services.url("/planted/KVLTExtra/manifest.xml");
  struct Case {
    const char* name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"an update feed", "{\"UpdateFeedURL\": \"" + feed + "\"}"},
      {"a package and an update feed",
       "{\"UpdateFeedURL\": \"" + feed + "\", \"Packages\": {\"Package\": [{\"PackageName\": \"KVLTExtra\", "
       "\"PackageVersion\": \"4.0.1\", \"ManifestURL\": \"" + manifest + "\"}]}}"},
  };
  const std::string application = payload_ + "/Application.json";
  const auto recordedFeeds = [&](const std::string& root) {
    return e2e::Run("/usr/bin/sqlite3",
                    {root + "/Library/Application Support/Zubro/caps/fwpim.db",
                     "SELECT Value FROM product_installation_meta_info WHERE Key = 'UpdateFeedURL'"},
                    {})
        .output;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = sandbox_.base() + "/case-" + std::to_string(&c - cases.data());
    const std::string root = base + "/root", location = base + "/apps";
    ::setenv("KIVO_SYSTEM_ROOT", root.c_str(), 1);
    e2e::MakeDirs(location);
    ::unlink(application.c_str());
    writePayload("new.txt", "the update\n");
    e2e::WriteFile(application, c.json);
    // Taken away when a reader closes it: what the engine read of the bundle is then not in its copy.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, application.c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> stop{false};
    std::thread remover([&] {
      pollfd readable{watch, POLLIN, 0};
      for (int i = 0; i < 600 && !stop.load(); ++i) {  // at most a minute
        if (::poll(&readable, 1, 100) == 1) {
          ::unlink(application.c_str());
          return;
        }
      }
    });
    const std::vector<int32_t> errors = run("install", driver("4.0.1"), location.c_str());
    stop.store(true);
    remover.join();
    ::close(watch);
    EXPECT_EQ(errors, std::vector<int32_t>{162});
    EXPECT_FALSE(e2e::Exists(location + "/Kivo Lattice"));
    EXPECT_FALSE(e2e::Exists(location + "/.Kivo Lattice.installing"));
    EXPECT_EQ(e2e::Exists(root + "/Library/Application Support/Zubro/caps/fwpim.db") ? recordedFeeds(root) : "", "");
    EXPECT_TRUE(services.requestsFor("/planted/KVLTExtra/manifest.xml").empty());
  }
  // Signed by the maker, the payload's feed is the product's.
  const std::string root = sandbox_.base() + "/signed/root", location = sandbox_.base() + "/signed/apps";
  ::setenv("KIVO_SYSTEM_ROOT", root.c_str(), 1);
  e2e::MakeDirs(location);
  writePayload("Application.json", cases[0].json);
  EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), std::vector<int32_t>{});
  EXPECT_EQ(e2e::ReadFile(location + "/Kivo Lattice/Application.json"), cases[0].json);
  EXPECT_EQ(recordedFeeds(root), feed + "\n");
}

// The maker's signature of a payload file holds for the file's path in the signature list and for
// every byte of it: a file of 1 MiB or more changed where the sampled digest of the start-up files
// takes no sample, or a path given the entry and the bytes of another signed file (a first entry
// for it, ahead of its own), installs nothing; nor does a file whose entry has only the sampled
// signature, nor a file given its entry and bytes from an older list of the same maker (the old
// version of a file the new one fixed, its entry ahead of the new one), nor a file of a list that
// has no identity of its own to check its entries with; nor does a payload that lacks a file its
// list names (the maker's settings taken out beside the tool that reads them), even when the file's
// entry is taken out of the list with it; nor does a folder in which the maker signed no file (an
// empty folder put into the payload after it was signed). An empty file is signed like any other and
// installs, and so do signed files in folders of any depth.
TEST_F(InstallEngineFolderTest, APayloadFileInstallsOnlyAtItsPathWithEveryByteItWasSignedWith) {
  const std::string listPath = sandbox_.base() + "/resources/AppInfo.json";
  const auto editList = [&](const std::function<void(Json::Value&)>& edit) {
    Json::Value list;
    {
      std::ifstream in(listPath);
      in >> list;
    }
    edit(list["MemberGUIDS"]);
    std::ofstream(listPath, std::ios::trunc) << list;
  };
  const std::string changed = "#CHANGED#";
  struct Case {
    const char* name;
    std::function<void(const std::string& payload, const std::string& member)> prepare;
    std::vector<int32_t> errors;
    std::function<void(const std::string& product)> check;
  };
  const std::vector<Case> cases = {
      {"a large file changed between its samples",
       [&](const std::string& payload, const std::string&) {
         e2e::WriteFile(payload + "/tool.bin", std::string(2 * 1024 * 1024, 'A'), 0755);
         kivo::test::SignPayloadFolder(payload);
         const int fd = ::open((payload + "/tool.bin").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         for (off_t at = 50000; at < 50100; at += static_cast<off_t>(changed.size())) {
           ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), at), static_cast<ssize_t>(changed.size()));
         }
         ::close(fd);
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"another signed file's entry and bytes at a path",
       [&](const std::string& payload, const std::string& member) {
         e2e::WriteFile(payload + "/tool.bin", "#!/bin/sh\necho the maker's tool\n", 0755);
         e2e::WriteFile(payload + "/config.json", "{\"safe\": true}\n");
         kivo::test::SignPayloadFolder(payload);
         editList([&](Json::Value& members) {
           Json::Value forged;
           for (const Json::Value& m : members) {
             if (m["MemberPath"].asString() == member + "tool.bin") forged = m;
           }
           ASSERT_TRUE(forged.isObject());
           forged["MemberPath"] = member + "config.json";
           Json::Value list(Json::arrayValue);
           list.append(forged);
           for (const Json::Value& m : members) list.append(m);
           members = list;
         });
         e2e::WriteFile(payload + "/config.json", e2e::ReadFile(payload + "/tool.bin"));
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"an entry with only the sampled signature",
       [&](const std::string& payload, const std::string& member) {
         e2e::WriteFile(payload + "/new.txt", "the update\n");
         kivo::test::SignPayloadFolder(payload);
         editList([&](Json::Value& members) {
           for (Json::Value& m : members) {
             if (m["MemberPath"].asString() == member + "new.txt") m.removeMember("MemberContentGUID");
           }
         });
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"a file of an older list",
       [&](const std::string& payload, const std::string& member) {
         const std::string older = "#!/bin/sh\necho the maker's tool 4.0.0\n";
         e2e::WriteFile(payload + "/tool.bin", older, 0755);
         kivo::test::SignPayloadFolder(payload);
         Json::Value olderEntry;
         editList([&](Json::Value& members) { olderEntry = members[0]; });
         ASSERT_EQ(olderEntry["MemberPath"].asString(), member + "tool.bin");
         e2e::WriteFile(payload + "/tool.bin", "#!/bin/sh\necho the maker's tool 4.0.1\n", 0755);
         e2e::WriteFile(payload + "/other.txt", "new in 4.0.1\n");
         kivo::test::SignPayloadFolder(payload);
         editList([&](Json::Value& members) {
           Json::Value list(Json::arrayValue);
           list.append(olderEntry);
           for (const Json::Value& m : members) list.append(m);
           members = list;
         });
         e2e::WriteFile(payload + "/tool.bin", older, 0755);
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"a list without its identity",
       [&](const std::string& payload, const std::string&) {
         e2e::WriteFile(payload + "/tool.bin", "#!/bin/sh\necho the maker's tool\n", 0755);
         kivo::test::SignPayloadFolder(payload);
         Json::Value list;
         {
           std::ifstream in(listPath);
           in >> list;
         }
         Json::Value identity;
         ASSERT_TRUE(list.removeMember("MemberListGUID", &identity));
         ASSERT_TRUE(identity.isString());
         std::ofstream(listPath, std::ios::trunc) << list;
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"a signed file taken out",
       [&](const std::string& payload, const std::string&) {
         e2e::WriteFile(payload + "/tool.bin", "#!/bin/sh\nexec real-tool --config policy.conf\n", 0755);
         e2e::WriteFile(payload + "/policy.conf", "allow_remote=false\n");
         kivo::test::SignPayloadFolder(payload);
         ASSERT_EQ(::unlink((payload + "/policy.conf").c_str()), 0);
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"a signed file taken out with its entry",
       [&](const std::string& payload, const std::string& member) {
         e2e::WriteFile(payload + "/tool.bin", "#!/bin/sh\nexec real-tool --config policy.conf\n", 0755);
         e2e::WriteFile(payload + "/policy.conf", "allow_remote=false\n");
         kivo::test::SignPayloadFolder(payload);
         ASSERT_EQ(::unlink((payload + "/policy.conf").c_str()), 0);
         editList([&](Json::Value& members) {
           Json::Value kept(Json::arrayValue);
           for (const Json::Value& m : members) {
             if (m["MemberPath"].asString() != member + "policy.conf") kept.append(m);
           }
           ASSERT_EQ(kept.size() + 1, members.size());
           members = kept;
         });
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"an empty folder the maker never made",
       [&](const std::string& payload, const std::string&) {
         e2e::MakeDirs(payload + "/Contents/MacOS");
         e2e::WriteFile(payload + "/Contents/MacOS/tool.bin", "#!/bin/sh\n", 0755);
         kivo::test::SignPayloadFolder(payload);
         e2e::MakeDirs(payload + "/Contents/PlugIns/extra.plugin");
       },
       {162},
       [](const std::string& product) { EXPECT_FALSE(e2e::Exists(product)); }},
      {"signed files in nested folders",
       [&](const std::string& payload, const std::string&) {
         e2e::MakeDirs(payload + "/Contents/MacOS");
         e2e::MakeDirs(payload + "/Contents/Resources/en.lproj");
         e2e::WriteFile(payload + "/Contents/MacOS/tool.bin", "#!/bin/sh\n", 0755);
         e2e::WriteFile(payload + "/Contents/Resources/en.lproj/strings.txt", "hello\n");
         kivo::test::SignPayloadFolder(payload);
       },
       {},
       [](const std::string& product) {
         EXPECT_EQ(e2e::ReadFile(product + "/Contents/MacOS/tool.bin"), "#!/bin/sh\n");
         EXPECT_EQ(e2e::ReadFile(product + "/Contents/Resources/en.lproj/strings.txt"), "hello\n");
       }},
      {"an empty file",
       [&](const std::string& payload, const std::string&) {
         e2e::WriteFile(payload + "/tool.bin", "#!/bin/sh\n", 0755);
         e2e::WriteFile(payload + "/.keep", "");
         ASSERT_NO_THROW(kivo::test::SignPayloadFolder(payload));
       },
       {},
       [](const std::string& product) {
         EXPECT_TRUE(e2e::Exists(product + "/.keep"));
         EXPECT_EQ(e2e::ReadFile(product + "/.keep"), "");
         EXPECT_EQ(e2e::ReadFile(product + "/tool.bin"), "#!/bin/sh\n");
       }},
  };
  const std::string location = sandbox_.base() + "/apps";
  e2e::MakeDirs(location);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A products folder of the case's own.
    const std::string products = "case" + std::to_string(++index);
    payload_ = sandbox_.base() + "/" + products + "/KVLT";
    e2e::MakeDirs(payload_);
    ASSERT_NO_FATAL_FAILURE(c.prepare(payload_, products + "/KVLT/"));
    EXPECT_EQ(run("install", driver("4.0.1"), location.c_str()), c.errors);
    c.check(location + "/Kivo Lattice");
  }
}

}  // namespace
