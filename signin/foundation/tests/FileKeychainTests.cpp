// The encrypted file keychain in a sandbox: what lies on disk, tampered, linked or foreign files and
// folders, a lost key, a write killed half-way, racing creates in two processes, elevated runs and
// the Secret Service.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/ConsoleUser.h"
#include "signin/foundation/platform/FileKeychain.h"
#include "signin/foundation/storage/DataStorage.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

// Flips `bits` of one byte of a file: its middle byte, or with `last` its last one.
void FlipByte(const std::string& path, bool last, char bits) {
  std::string bytes = SigninSandbox::Read(path);
  bytes[last ? bytes.size() - 1 : bytes.size() / 2] ^= bits;
  SigninSandbox::Write(path, bytes);
}

// Every regular file below a folder (links not followed).
std::vector<std::string> FilesBelow(const std::string& folder) {
  static std::vector<std::string>* found;
  std::vector<std::string> files;
  found = &files;
  nftw(folder.c_str(),
       [](const char* p, const struct stat* st, int type, struct FTW*) {
         if (type == FTW_F && S_ISREG(st->st_mode)) found->push_back(p);
         return 0;
       },
       16, FTW_PHYS);
  return files;
}

std::string Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream text;
  text << std::oct << (st.st_mode & 07777);
  return text.str();
}

struct FileKeychainTest : public ::testing::Test {
  SigninSandbox sandbox;
  std::unique_ptr<FileKeychain> keychain = std::make_unique<FileKeychain>();

  void SetUp() override {
    ::setenv("KIVO_KEYCHAIN_KEY_STORE", "file", 1);
    SetKeychainServicesForTesting(keychain.get());
  }
  void TearDown() override {
    SetKeychainServicesForTesting(nullptr);
    FileKeychain::SetBeforeRenameHookForTesting(nullptr);
    FileKeychain::SetLockWaitForTesting(FileKeychain::kLockWaitMs);
    ::unsetenv("KIVO_KEYCHAIN_KEY_STORE");
  }
  // A new process's view: a keychain that holds no key yet.
  void Restart() {
    keychain = std::make_unique<FileKeychain>();
    SetKeychainServicesForTesting(keychain.get());
  }
  std::string Items(int domain = 0) const { return FileKeychain::ItemsFolderPath(domain); }
  std::string ItemFile(const std::string& service, const std::string& account, int domain = 0) const {
    return Items(domain) + "/" + FileKeychain::ItemFileName(domain, service, account);
  }
  std::string KeyFile() const { return sandbox.home() + "/Library/Keychains/VekKey/key"; }
  int Save(const std::string& s, const std::string& a, const std::string& value) {
    return DataStorage(0, {}).SaveToUserStorage(s, a, value, nullptr, {});
  }
  int Get(const std::string& s, const std::string& a, std::string& value) {
    return DataStorage(0, {}).GetFromUserStorage(s, a, value, nullptr, {});
  }
};

TEST_F(FileKeychainTest, ItemsAreEncryptedPrivateFiles) {
  ASSERT_EQ(0, Save("KSKT Service", "kskt-user", "s3cr3t-value"));
  std::string value;
  ASSERT_EQ(0, Get("KSKT Service", "kskt-user", value));
  EXPECT_EQ("s3cr3t-value", value);
  // Nothing below the sandbox holds the value, the service or the account in the clear.
  for (const auto& file : FilesBelow(sandbox.base())) {
    const std::string bytes = SigninSandbox::Read(file);
    EXPECT_EQ(std::string::npos, bytes.find("s3cr3t")) << file;
    EXPECT_EQ(std::string::npos, bytes.find("KSKT Service")) << file;
  }
  EXPECT_EQ("700", Mode(Items()));
  EXPECT_EQ("600", Mode(ItemFile("KSKT Service", "kskt-user")));
  EXPECT_EQ("700", Mode(sandbox.home() + "/Library/Keychains/VekKey"));
  EXPECT_EQ("600", Mode(KeyFile()));
  EXPECT_EQ("key-file", keychain->ProviderOf(0));

  // A new process with the same key file reads it; the modification time is now.
  Restart();
  StorageAttributeList attributes;
  ASSERT_EQ(0, DataStorage(0, {}).GetFromUserStorage("KSKT Service", "kskt-user", value, &attributes, {}));
  ASSERT_EQ(1u, attributes.size());
  const long long ms = std::stoll(attributes[0].second);
  const long long nowMs = static_cast<long long>(::time(nullptr)) * 1000;
  EXPECT_LE(std::llabs(nowMs - ms), 5000);

  // User and device domains are apart.
  ASSERT_EQ(0, DataStorage(0, {}).SaveToDeviceStorage("KSKT Service", "kskt-user", "device", nullptr, {}));
  EXPECT_EQ(sandbox.root() + "/Library/Keychains/VekItems", Items(1));
  EXPECT_EQ("600", Mode(ItemFile("KSKT Service", "kskt-user", 1)));
  ASSERT_EQ(0, Get("KSKT Service", "kskt-user", value));
  EXPECT_EQ("s3cr3t-value", value);
  EXPECT_EQ(0, DataStorage(0, {}).DeleteFromUserStorage("KSKT Service", "kskt-user", true));
  EXPECT_EQ("missing", Mode(ItemFile("KSKT Service", "kskt-user")));
  EXPECT_EQ(8, Get("KSKT Service", "kskt-user", value));
  EXPECT_EQ(0, DataStorage(0, {}).GetFromDeviceStorage("KSKT Service", "kskt-user", value, nullptr, {}));
  EXPECT_EQ("device", value);
}

TEST_F(FileKeychainTest, TamperedItemFilesAreDenied) {
  struct Case {
    const char* name;
    std::function<void(const std::string& a, const std::string& b)> tamper;
  };
  const Case cases[] = {
      {"flipped byte", [](const std::string& a, const std::string&) { FlipByte(a, false, 0x01); }},
      {"flipped tag", [](const std::string& a, const std::string&) { FlipByte(a, true, static_cast<char>(0x80)); }},
      {"truncated", [](const std::string& a, const std::string&) { ASSERT_EQ(0, ::truncate(a.c_str(), 30)); }},
      {"empty", [](const std::string& a, const std::string&) { ASSERT_EQ(0, ::truncate(a.c_str(), 0)); }},
      {"swapped with another item", [](const std::string& a, const std::string& b) { ASSERT_EQ(0, ::rename(b.c_str(), a.c_str())); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, Save("Svc", "A", "alpha"));
    ASSERT_EQ(0, Save("Svc", "B", "bravo"));
    const std::string a = ItemFile("Svc", "A"), b = ItemFile("Svc", "B");
    c.tamper(a, b);
    ::chmod(a.c_str(), 0600);
    std::string value = "unchanged";
    EXPECT_EQ(9, Get("Svc", "A", value)) << c.name;
    EXPECT_EQ("unchanged", value) << c.name;
    ::unlink(a.c_str());
    ::unlink(b.c_str());
  }
  // An item of the device domain copied over the user domain's item of the same names does not open.
  ASSERT_EQ(0, DataStorage(0, {}).SaveToDeviceStorage("Svc", "A", "device", nullptr, {}));
  SigninSandbox::Write(ItemFile("Svc", "A"), SigninSandbox::Read(ItemFile("Svc", "A", 1)));
  ::chmod(ItemFile("Svc", "A").c_str(), 0600);
  std::string value;
  EXPECT_EQ(9, Get("Svc", "A", value));
}

TEST_F(FileKeychainTest, ForeignModesLinksAndOwnersAreDenied) {
  ASSERT_EQ(0, Save("Svc", "A", "alpha"));
  const std::string item = ItemFile("Svc", "A");
  std::string value;
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    bool needsRoot;
  };
  const std::string items = Items();
  const std::string elsewhere = sandbox.base() + "/elsewhere";
  const Case cases[] = {
      {"item readable by others", [&] { ::chmod(item.c_str(), 0644); }, [&] { ::chmod(item.c_str(), 0600); }, false},
      {"item writable by the group", [&] { ::chmod(item.c_str(), 0620); }, [&] { ::chmod(item.c_str(), 0600); }, false},
      {"folder open to others", [&] { ::chmod(items.c_str(), 0755); }, [&] { ::chmod(items.c_str(), 0700); }, false},
      {"key file readable by others", [&] { ::chmod(KeyFile().c_str(), 0644); }, [&] { ::chmod(KeyFile().c_str(), 0600); }, false},
      {"folder is a link",
       [&] {
         ASSERT_EQ(0, ::rename(items.c_str(), elsewhere.c_str()));
         ASSERT_EQ(0, ::symlink(elsewhere.c_str(), items.c_str()));
       },
       [&] {
         ::unlink(items.c_str());
         ASSERT_EQ(0, ::rename(elsewhere.c_str(), items.c_str()));
       },
       false},
      {"item is a link",
       [&] {
         ASSERT_EQ(0, ::rename(item.c_str(), elsewhere.c_str()));
         ASSERT_EQ(0, ::symlink(elsewhere.c_str(), item.c_str()));
       },
       [&] {
         ::unlink(item.c_str());
         ASSERT_EQ(0, ::rename(elsewhere.c_str(), item.c_str()));
       },
       false},
      {"item with a second name", [&] { ASSERT_EQ(0, ::link(item.c_str(), elsewhere.c_str())); },
       [&] { ::unlink(elsewhere.c_str()); }, false},
      {"lock file with a second name", [&] { ASSERT_EQ(0, ::link((items + "/.lock").c_str(), elsewhere.c_str())); },
       [&] { ::unlink(elsewhere.c_str()); }, false},
      {"item of another user", [&] { ASSERT_EQ(0, ::chown(item.c_str(), 4242, 4242)); },
       [&] { ASSERT_EQ(0, ::chown(item.c_str(), 0, 0)); }, true},
      {"folder of another user", [&] { ASSERT_EQ(0, ::chown(items.c_str(), 4242, 4242)); },
       [&] { ASSERT_EQ(0, ::chown(items.c_str(), 0, 0)); }, true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.change();
    Restart();  // the key is loaded afresh, so its file's checks apply too
    value = "unchanged";
    EXPECT_EQ(9, Get("Svc", "A", value)) << c.name;
    EXPECT_EQ("unchanged", value) << c.name;
    c.undo();
    Restart();
    ASSERT_EQ(0, Get("Svc", "A", value)) << c.name;
    EXPECT_EQ("alpha", value);
  }
  // What the link pointed at was not changed by a save through it.
  EXPECT_EQ("missing", Mode(elsewhere));
}

TEST_F(FileKeychainTest, ALostKeyNeverRecreatesTheStore) {
  ASSERT_EQ(0, Save("Svc", "A", "alpha"));
  const std::string item = ItemFile("Svc", "A");
  const std::string record = SigninSandbox::Read(Items() + "/store");
  const std::string itemBytes = SigninSandbox::Read(item);
  ASSERT_EQ(0, ::unlink(KeyFile().c_str()));
  Restart();
  std::string value;
  EXPECT_EQ(9, Get("Svc", "A", value));
  EXPECT_NE(0, Save("Svc", "A", "replaced"));
  EXPECT_NE(0, Save("Svc", "New", "new"));
  EXPECT_EQ("missing", Mode(KeyFile()));
  EXPECT_EQ(record, SigninSandbox::Read(Items() + "/store"));
  EXPECT_EQ(itemBytes, SigninSandbox::Read(item));

  // Another key of the right size, a key of the wrong size, or the store record gone while items
  // remain: the same. An item that does not open with another key is neither written over nor
  // deleted (it may well be good: the key is what is wrong).
  for (const std::string& key : {std::string(32, 'k'), std::string(31, 'k')}) {
    SigninSandbox::Write(KeyFile(), key);
    ::chmod(KeyFile().c_str(), 0600);
    Restart();
    EXPECT_EQ(9, Get("Svc", "A", value)) << key.size();
    EXPECT_NE(0, Save("Svc", "A", "replaced")) << key.size();
    EXPECT_NE(0, DataStorage(0, {}).DeleteFromUserStorage("Svc", "A", true)) << key.size();
    EXPECT_EQ(itemBytes, SigninSandbox::Read(item));
  }
  ::unlink(KeyFile().c_str());
  ASSERT_EQ(0, ::unlink((Items() + "/store").c_str()));
  Restart();
  EXPECT_EQ(9, Get("Svc", "A", value));
  EXPECT_NE(0, Save("Svc", "B", "bravo"));
  EXPECT_EQ("missing", Mode(Items() + "/store"));
  EXPECT_EQ("missing", Mode(KeyFile()));
}

TEST_F(FileKeychainTest, AWriteKilledHalfWayLeavesTheOldItem) {
  ASSERT_EQ(0, Save("Svc", "A", "old value"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileKeychain::SetBeforeRenameHookForTesting([] { ::kill(::getpid(), SIGKILL); });
    Save("Svc", "A", "new value");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(SIGKILL, WTERMSIG(status));
  // The new bytes were written to a temporary file that never took the item's place.
  int temporaries = 0;
  for (const auto& file : FilesBelow(Items())) temporaries += file.find("/.tmp-") != std::string::npos;
  EXPECT_EQ(1, temporaries);
  Restart();
  std::string value;
  ASSERT_EQ(0, Get("Svc", "A", value));
  EXPECT_EQ("old value", value);
  // The next write clears what the dead writer left.
  ASSERT_EQ(0, Save("Svc", "A", "newer value"));
  for (const auto& file : FilesBelow(Items())) EXPECT_EQ(std::string::npos, file.find("/.tmp-")) << file;
  ASSERT_EQ(0, Get("Svc", "A", value));
  EXPECT_EQ("newer value", value);
}

// A process killed while it made the store, after the key file and before the store record, leaves
// a key that sealed nothing: the next one makes the store afresh instead of refusing it for good.
TEST_F(FileKeychainTest, AStoreWhoseCreationWasKilledIsMadeAgain) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileKeychain::SetBeforeRenameHookForTesting([] { ::kill(::getpid(), SIGKILL); });
    Save("Svc", "A", "never kept");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ("600", Mode(KeyFile()));
  ASSERT_EQ("missing", Mode(Items() + "/store"));
  const std::string leftKey = SigninSandbox::Read(KeyFile());

  Restart();
  ASSERT_EQ(0, Save("Svc", "A", "alpha"));
  EXPECT_NE(leftKey, SigninSandbox::Read(KeyFile()));
  Restart();
  std::string value;
  ASSERT_EQ(0, Get("Svc", "A", value));
  EXPECT_EQ("alpha", value);
}

// Delegates to a file keychain; CreateAccess (after the look-up, before the create) says it is
// ready and waits until the test lets every waiting process go on at once.
class GatedKeychain : public FileKeychain {
 public:
  GatedKeychain(int ready, int go) : ready_(ready), go_(go) {}
  int32_t CreateAccess(const std::string& description) override {
    char c = 'r';
    if (::write(ready_, &c, 1) != 1 || ::read(go_, &c, 1) != 1) return -1;
    return FileKeychain::CreateAccess(description);
  }

 private:
  int ready_, go_;
};

// Two processes that both found no item create it at the same moment, round after round: the
// store's lock lets one create it and the other find it there (-25299, mapped to 1); neither loses
// its write to the other's clean-up of temporary files, and the item holds the winner's value.
TEST_F(FileKeychainTest, TwoProcessesCreatingOneItem) {
  constexpr int kRounds = 40;
  ASSERT_EQ(0, Save("Svc", "Other", "makes the store"));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string account = "Raced-" + std::to_string(round);
    int ready[2], go[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        GatedKeychain gated(ready[1], go[0]);
        SetKeychainServicesForTesting(&gated);
        ::_exit(Save("Svc", account, i == 0 ? "first" : "second"));
      }
    }
    ::close(ready[1]);
    ::close(go[0]);
    // Both wait at the gate before either is let go; one write releases both. A child that ends
    // before the gate is seen by the bounded wait, and closing the gate ends the other one's wait.
    char buffer[2];
    bool gated = true;
    for (int i = 0; i < 2 && gated; ++i) {
      struct pollfd waiting {ready[0], POLLIN, 0};
      gated = ::poll(&waiting, 1, 60000) == 1 && ::read(ready[0], buffer + i, 1) == 1;
    }
    const bool released = gated && ::write(go[1], "gg", 2) == 2;
    ::close(go[1]);
    ::close(ready[0]);
    int statuses[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ASSERT_EQ(children[i], ::waitpid(children[i], &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      statuses[i] = WEXITSTATUS(status);
    }
    ASSERT_TRUE(gated && released);
    // One created the item; the other's create found it there.
    ASSERT_TRUE(std::min(statuses[0], statuses[1]) == 0 && std::max(statuses[0], statuses[1]) == 1)
        << statuses[0] << " " << statuses[1];
    std::string value;
    ASSERT_EQ(0, Get("Svc", account, value));
    ASSERT_EQ(statuses[0] == 0 ? "first" : "second", value);
  }
}

TEST_F(FileKeychainTest, ElevatedRunsKeepUserItemsOwnedByTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(0, ::chown(sandbox.home().c_str(), 4242, 4242));
  kivo::platform::SetConsoleUserOverride(
      std::optional<kivo::platform::ConsoleUser>(kivo::platform::ConsoleUser{"kskt", 4242, 4242, sandbox.home()}));
  ASSERT_EQ(0, Save("Svc", "A", "alpha"));
  ASSERT_EQ(0, DataStorage(0, {}).SaveToDeviceStorage("Svc", "A", "device", nullptr, {}));
  for (const std::string& path : {sandbox.home() + "/Library", sandbox.home() + "/Library/Keychains", Items(),
                                  Items() + "/store", Items() + "/.lock", ItemFile("Svc", "A"),
                                  sandbox.home() + "/Library/Keychains/VekKey", KeyFile()}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    EXPECT_EQ(4242u, st.st_uid) << path;
    EXPECT_EQ(4242u, st.st_gid) << path;
  }
  // The device domain stays with root.
  struct stat st {};
  ASSERT_EQ(0, ::lstat(ItemFile("Svc", "A", 1).c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  std::string value;
  Restart();
  ASSERT_EQ(0, Get("Svc", "A", value));
  EXPECT_EQ("alpha", value);
  // A file root left behind in the user's store is not the user's: refused.
  const std::string planted = ItemFile("Svc", "A");
  ASSERT_EQ(0, ::chown(planted.c_str(), 0, 0));
  Restart();
  EXPECT_EQ(9, Get("Svc", "A", value));
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

// The user may plant a second name of one of root's files as the store's lock file (or an item)
// before an elevated run saves: the save is refused and root's file keeps its owner and its bytes.
TEST_F(FileKeychainTest, ElevatedSaveThroughAPlantedHardLinkChangesNoOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(0, ::chown(sandbox.home().c_str(), 4242, 4242));
  kivo::platform::SetConsoleUserOverride(
      std::optional<kivo::platform::ConsoleUser>(kivo::platform::ConsoleUser{"kskt", 4242, 4242, sandbox.home()}));
  ASSERT_EQ(0, Save("Svc", "A", "alpha"));
  const std::string rootFile = sandbox.base() + "/roots-own";
  for (const std::string& planted : {Items() + "/.lock", ItemFile("Svc", "A")}) {
    SCOPED_TRACE(planted);
    { std::ofstream(rootFile) << "root's"; }
    ASSERT_EQ(0, ::chmod(rootFile.c_str(), 0600));
    ASSERT_EQ(0, ::unlink(planted.c_str()));
    ASSERT_EQ(0, ::link(rootFile.c_str(), planted.c_str()));
    Restart();
    EXPECT_NE(0, Save("Svc", "A", "beta"));
    if (planted == Items() + "/.lock") {
      EXPECT_NE(0, Save("Svc", "B", "gamma")) << "every save needs the lock";
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(rootFile.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ("600", Mode(rootFile));
    std::ifstream in(rootFile);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("root's", text);
    ::unlink(planted.c_str());
    ::unlink(rootFile.c_str());
  }
  kivo::platform::SetConsoleUserOverride(std::nullopt);
}

// Another process that holds the items' lock for good (a stopped process of the user) costs a read
// and a write a bounded wait and an I/O error, not the caller for good; once it lets go, both work.
TEST_F(FileKeychainTest, ALockHeldForGoodCostsABoundedWait) {
  ASSERT_EQ(Save("s1", "a1", "v1"), 0);
  const int holder = ::open((Items() + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // its own open file: it conflicts with the keychain's
  FileKeychain::SetLockWaitForTesting(200);
  auto calls = std::async(std::launch::async, [this] {
    std::string value;
    return std::make_pair(Get("s1", "a1", value), Save("s2", "a2", "v2"));
  });
  // The guard only keeps a wait without end from holding the suite: the hold ends either way.
  const bool ended = calls.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(holder);
  const auto [read, write] = calls.get();
  EXPECT_TRUE(ended) << "the calls waited for the lock for good";
  EXPECT_NE(read, 0);
  EXPECT_NE(write, 0);
  std::string value;
  EXPECT_EQ(Get("s1", "a1", value), 0);
  EXPECT_EQ(value, "v1");
  EXPECT_EQ(Save("s2", "a2", "v2"), 0);
}

}  // namespace
