// The stand-in install engine (FWIM.dylib, loaded here as the helper loads it) keeping fwpim.db and
// the disk in step: after every install, update or uninstall, failed or not, each recorded version
// names the folder that holds it, and no folder the engine made is left unrecorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstallEngineLibrary.h"
#include "InstallerBundle.h"
#include "ProcessCapture.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/Sandbox.h"
#include "support/SignedPayload.h"
#include "workflow/FWIMRecords.h"

namespace {


// A made-up product: its name, code and payload folder.
struct Product {
  std::string name, sapCode, payload;
};

class InstallEngineRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useRoot(sandbox_.root());
    ::unsetenv("KIVO_FWIM_SCRIPT");
    ::setenv("KIVO_FWIM_RECORD", (sandbox_.base() + "/fwim.jsonl").c_str(), 1);
    ::setenv("KIVO_DEPLOYMENT_CONFIG", kivo::test::WriteTestDeployment(sandbox_.base()).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(engine_.load());
    lattice_ = {"Kivo Lattice", "KVLT", sandbox_.base() + "/payload/KVLT"};
    quarry_ = {"Kivo Quarry", "KVQR", sandbox_.base() + "/payload/KVQR"};
    e2e::MakeDirs(lattice_.payload);
    e2e::MakeDirs(quarry_.payload);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << e2e::ReadFile(sandbox_.base() + "/fwim.jsonl");
    ::unsetenv("KIVO_SYSTEM_ROOT");
    ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
  }

  void useRoot(const std::string& root) {
    root_ = root;
    e2e::MakeDirs(root_);
    ::setenv("KIVO_SYSTEM_ROOT", root_.c_str(), 1);
  }
  std::string database() const { return root_ + "/Library/Application Support/Zubro/caps/fwpim.db"; }
  std::string applications() const { return root_ + "/Applications"; }
  // Holds the engine's lock of a product name, as another process's engine holds it while it acts
  // on a product of that name: the descriptor (close it to let go), or -1.
  int holdNameLock(const std::string& name) const {
    char key[32];
    std::snprintf(key, sizeof key, "name-%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    const std::string lockFile = root_ + "/Library/Application Support/Zubro/caps/.action-" + key + ".lock";
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0) {
      ::close(held);
      return -1;
    }
    return held;
  }

  // The driver of one version; its payload holds version.txt naming it (signed, as its maker signs it).
  static std::string driver(const Product& p, const std::string& version, const std::string& base) {
    e2e::WriteFile(p.payload + "/version.txt", version + "\n");
    kivo::test::SignPayloadFolder(p.payload);
    return "<DriverInfo><ProductInfo><Name>" + p.name + "</Name><SAPCode>" + p.sapCode + "</SAPCode><CodexVersion>" +
           version + "</CodexVersion><Platform>osx10-64</Platform><BaseVersion>" + base +
           "</BaseVersion><EsdDirectory>" + p.payload + "</EsdDirectory></ProductInfo></DriverInfo>";
  }

  // The driver the command line builds for an uninstall: the product's code and version only.
  static std::string byCode(const Product& p, const std::string& version) {
    return "<DriverInfo><ProductInfo><SapCode>" + p.sapCode + "</SapCode><CodexVersion>" + version +
           "</CodexVersion><Platform>osx10-64</Platform></ProductInfo></DriverInfo>";
  }

  // The driver of an update to `version`, as an update feed lists it: a package (version.txt naming
  // the version) served over plain HTTP on the loopback; an update driver names no payload folder.
  std::string updateDriver(const Product& p, const std::string& version, const std::string& base) {
    if (!services_) {
      e2e::MakeDirs(sandbox_.base() + "/services");
      e2e::MakeDirs(sandbox_.base() + "/server");
      kivo::test::KivoServices::Options plain;
      plain.http = true;
      services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base() + "/services",
                                                             sandbox_.base() + "/server", plain);
    }
    const std::string name = p.sapCode + "-" + version;
    const std::string source = sandbox_.base() + "/update-source/" + name;
    e2e::MakeDirs(source);
    e2e::WriteFile(source + "/version.txt", version + "\n");
    kivo::test::PackageFiles files;
    EXPECT_TRUE(kivo::test::WritePackage(sandbox_.base() + "/server/" + name, p.sapCode + "Core",
                                         kivo::test::AssetKind::Zip, source, services_->base() + "/" + name,
                                         64 * 1024, files));
    return "<DriverInfo><ProductInfo><Name>" + p.name + "</Name><SAPCode>" + p.sapCode + "</SAPCode><CodexVersion>" +
           version + "</CodexVersion><Platform>osx10-64</Platform><BaseVersion>" + base +
           "</BaseVersion><Packages><Package><PackageName>" + p.sapCode + "Core</PackageName><PackageVersion>" +
           version + "</PackageVersion><ManifestURL>" + files.manifestURL +
           "</ManifestURL></Package></Packages></ProductInfo></DriverInfo>";
  }
  // The driver of an action: an update's as a feed lists it, any other one's with its payload folder.
  std::string driverFor(const char* action, const Product& p, const std::string& version, const std::string& base) {
    return std::string(action) == "update" ? updateDriver(p, version, base) : driver(p, version, base);
  }

  // Runs one action to its "finished"; the error codes it reported.
  std::vector<int32_t> run(const char* action, const std::string& xml, const char* location = nullptr) {
    return e2e::RunEngineAction(engine_, action, xml, location);
  }
  // Runs one action while another connection holds the database: the engine gives up waiting for
  // the lock after a short busy timeout instead of its 5 s (how long it waits is not what these
  // tests look at); the error codes it reported.
  std::vector<int32_t> runAgainstHeldDatabase(const char* action, const std::string& xml) {
    ::setenv("KIVO_FWIM_SCRIPT", R"({"busyTimeoutMs": 100})", 1);
    std::vector<int32_t> errors = run(action, xml);
    ::unsetenv("KIVO_FWIM_SCRIPT");
    return errors;
  }

  // The rows a query answers, one line each, columns joined by '|'.
  std::string query(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, sql.c_str(),
          [](void* text, int n, char** values, char**) {
            auto& rows = *static_cast<std::string*>(text);
            for (int i = 0; i < n; ++i) rows += std::string(i > 0 ? "|" : "") + (values[i] ? values[i] : "");
            rows += "\n";
            return 0;
          },
          &out, nullptr);
    }
    sqlite3_close(db);
    return out;
  }
  // Each recorded version of the product with its folder.
  std::string recorded(const Product& p) const {
    return query("SELECT ProductVersion, Value FROM product_installation_meta_info WHERE SAPCode = '" + p.sapCode +
                 "' AND Key = 'InstallDir' ORDER BY ProductVersion");
  }
  // After `action` went through: an uninstall leaves neither the folder nor a record; an install
  // leaves `version` in the folder `product`, recorded there.
  void expectWentThrough(const std::string& action, const std::string& version, const std::string& product) const {
    if (action == "uninstall") {
      EXPECT_FALSE(e2e::Exists(product));
      EXPECT_EQ(recorded(lattice_), "");
    } else {
      EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), version + "\n");
      EXPECT_EQ(recorded(lattice_), version + "|" + product + "\n");
    }
  }

  // True when process `pid` holds the engine's action lock of the product code `sapCode` (as
  // /proc/locks lists the flock of the lock file's inode).
  bool holdsProductLock(pid_t pid, const std::string& sapCode) const {
    return holdsLock(pid, root_ + "/Library/Application Support/Zubro/caps/.action-" + sapCode + ".lock", "FLOCK", "");
  }

  // True when process `pid` is in its wait for fwpim.db's write lock: it holds SQLite's pending
  // lock (a write lock of the byte at 1 GiB) that a writer takes before it waits for the readers
  // to leave, and that it keeps until it has the database or gives up.
  bool waitsForDatabase(pid_t pid) const { return holdsLock(pid, database(), "POSIX", "1073741824"); }

  // True when /proc/locks lists a granted lock of `kind` held by `pid` on the file `path`: with
  // `from`, a write lock whose range starts there.
  static bool holdsLock(pid_t pid, const std::string& path, const std::string& kind, const std::string& from) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream fields(line);
      std::string number, type, advisory, mode, owner, file, start;
      fields >> number >> type >> advisory >> mode >> owner >> file >> start;
      if (type == kind && owner == std::to_string(pid) && file.size() > inode.size() &&
          file.compare(file.size() - inode.size(), inode.size(), inode) == 0 &&
          (from.empty() || (mode == "WRITE" && start == from))) {
        return true;
      }
    }
    return false;
  }

  // Runs `body` in a child process whose system root lies on a tmpfs of its own, mounted with
  // `options` in the child's own mount namespace (nothing outside sees it, and it goes with the
  // child). The child reports its failures itself; here the test fails when it did. False when
  // this process may not mount one.
  bool onSmallVolume(const char* options, const std::function<void()>& body) {
    constexpr int kMountRefused = 97;
    const std::string volume = sandbox_.base() + "/volume";
    e2e::MakeDirs(volume);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child < 0) return true;
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        ::_exit(kMountRefused);
      }
      useRoot(volume + "/root");
      const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
      const int before = result->total_part_count();
      body();
      bool failed = false;
      for (int i = before; i < result->total_part_count(); ++i) failed = failed || result->GetTestPartResult(i).failed();
      std::fflush(nullptr);
      ::_exit(failed ? 1 : 0);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1800 && done == 0; ++i) {  // 3 minutes at most
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the action on the small volume did not end";
      return true;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kMountRefused) return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run on the small volume failed (see above)";
    return true;
  }

  kivo::test::Sandbox sandbox_;
  e2e::InstallEngineLibrary engine_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  std::string root_;
  Product lattice_, quarry_;
};

// A user who may read fwpim.db holds a read transaction open on it (a second connection, read-only)
// while an update, an uninstall or a fresh install runs: the engine's commit fails after its busy
// timeout. The action reports the database failure, and the folder is left as the database records
// it: the installed version's files for an update or an uninstall, no folder for a fresh install.
// Once the reader lets go, the same action goes through.
TEST_F(InstallEngineRecordTest, AReaderHoldingTheDatabaseLeavesTheFolderAsRecorded) {
  struct Case {
    const char* name;
    bool installedFirst;  // 3.1.0 installed before the held action
    const char* action;
    const char* version;  // of the held action
  };
  const std::vector<Case> cases = {{"update", true, "update", "3.2.0"},
                                   {"uninstall", true, "uninstall", "3.1.0"},
                                   {"fresh-install", false, "install", "3.1.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRoot(sandbox_.base() + "/" + c.name);
    const std::string product = applications() + "/" + lattice_.name;
    if (c.installedFirst) {
      ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    } else {
      // The database exists (another product's install made it) for the reader to hold.
      ASSERT_EQ(run("install", driver(quarry_, "1.0.0", "1.0")), std::vector<int32_t>{});
    }
    const std::string before = recorded(lattice_);

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM product_installation_info;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string held = driverFor(c.action, lattice_, c.version, "3.0");
    EXPECT_EQ(runAgainstHeldDatabase(c.action, held), std::vector<int32_t>{21});
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_EQ(recorded(lattice_), before);
    if (c.installedFirst) {
      EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "3.1.0\n");
    } else {
      EXPECT_FALSE(e2e::Exists(product));
    }
    for (const char* aside : {".installing", ".replaced", ".removing"}) {
      EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + aside)) << aside;
    }

    // Without the reader, the action goes through and the database follows the disk.
    EXPECT_EQ(run(c.action, held), std::vector<int32_t>{});
    expectWentThrough(c.action, c.version, product);
  }
}

// A new base version installed at the default location goes into the folder of the installed
// version of another base version (an upgrade to a new major version): that version's files are
// gone, and so are its rows. Its uninstall then finds nothing to remove, and the new version keeps
// its folder and its record.
TEST_F(InstallEngineRecordTest, AnotherBaseVersionInstalledOverAFolderTakesOverItsRecord) {
  const std::string product = applications() + "/" + lattice_.name;
  ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
  ASSERT_EQ(run("install", driver(lattice_, "4.0.0", "4.0")), std::vector<int32_t>{});
  EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "4.0.0\n");
  EXPECT_EQ(recorded(lattice_), "4.0.0|" + product + "\n");
  EXPECT_EQ(query("SELECT ProductVersion FROM product_installation_info WHERE SAPCode = 'KVLT'"), "4.0.0\n");
  EXPECT_EQ(query("SELECT ProductVersion, Value FROM product_installation_meta_info WHERE SAPCode = 'KVLT' AND "
                  "Key = 'LatestInstalledVersion'"),
            "4.0|4.0.0\n");

  EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
  EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "4.0.0\n");
  EXPECT_EQ(recorded(lattice_), "4.0.0|" + product + "\n");

  EXPECT_EQ(run("uninstall", driver(lattice_, "4.0.0", "4.0")), std::vector<int32_t>{});
  EXPECT_FALSE(e2e::Exists(product));
  EXPECT_EQ(recorded(lattice_), "");
}

// Two base versions side by side, each in a folder of its own: 4.0.1 (base 4.0) in L1 and 5.0.0
// (base 5.0) in L2. An install or an update that names 5.0.0 with another base version, or puts it
// into another folder (an update feed is a document from a server), would take over 5.0.0's rows
// and leave its folder on disk unrecorded: it is refused with the error for an unusable location,
// and nothing changes. The reinstall of 5.0.0 into its own folder goes through, and uninstalling
// both versions leaves no folder behind.
TEST_F(InstallEngineRecordTest, AVersionRecordedWithAnotherFolderOrBaseVersionIsNotTakenOver) {
  const std::string l1 = sandbox_.base() + "/L1", l2 = sandbox_.base() + "/L2";
  e2e::MakeDirs(l1);
  e2e::MakeDirs(l2);
  ASSERT_EQ(run("install", driver(lattice_, "4.0.1", "4.0"), l1.c_str()), std::vector<int32_t>{});
  ASSERT_EQ(run("install", driver(lattice_, "5.0.0", "5.0"), l2.c_str()), std::vector<int32_t>{});
  const std::string rows = "SELECT ProductVersion, Key, Value FROM product_installation_meta_info WHERE "
                           "SAPCode = 'KVLT' ORDER BY 1, 2";
  const std::string before = query(rows);
  ASSERT_NE(before, "");

  struct Case {
    const char* name;
    const char* action;
    const char* base;      // the base version the driver names for 5.0.0
    std::string location;  // empty: none named
  };
  const std::vector<Case> cases = {{"update-feed-naming-it-under-4.0", "update", "4.0", ""},
                                   {"install-under-4.0-into-L1", "install", "4.0", l1},
                                   {"install-under-4.0-into-its-folder", "install", "4.0", l2},
                                   {"install-into-L1", "install", "5.0", l1},
                                   {"install-at-the-default-location", "install", "5.0", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.action, driverFor(c.action, lattice_, "5.0.0", c.base), c.location.empty() ? nullptr : c.location.c_str()),
              std::vector<int32_t>{20});
    EXPECT_EQ(query(rows), before);
    EXPECT_EQ(e2e::ReadFile(l1 + "/" + lattice_.name + "/version.txt"), "4.0.1\n");
    EXPECT_EQ(e2e::ReadFile(l2 + "/" + lattice_.name + "/version.txt"), "5.0.0\n");
    EXPECT_FALSE(e2e::Exists(applications() + "/" + lattice_.name));
  }

  EXPECT_EQ(run("install", driver(lattice_, "5.0.0", "5.0"), l2.c_str()), std::vector<int32_t>{});
  EXPECT_EQ(query(rows), before);
  EXPECT_EQ(run("uninstall", driver(lattice_, "5.0.0", "5.0")), std::vector<int32_t>{});
  EXPECT_EQ(run("uninstall", driver(lattice_, "4.0.1", "4.0")), std::vector<int32_t>{});
  EXPECT_EQ(recorded(lattice_), "");
  EXPECT_FALSE(e2e::Exists(l1 + "/" + lattice_.name));
  EXPECT_FALSE(e2e::Exists(l2 + "/" + lattice_.name));
}

// An install killed between the two renames of its swap left the installed folder beside its place
// as ".<name>.replaced" and the new copy as ".<name>.installing"; an uninstall killed between moving
// the folder aside and committing left it as ".<name>.removing". The database still records the
// folder. The next install, update or uninstall puts the folder back before anything else, so when
// that action then fails on the database (a reader holds it), the installed version is there as
// recorded. A folder aside that is not the engine's own (another user's folder) is not put back, and
// is not removed while the action can still fail. Once the reader lets go, the action goes through
// and nothing is left beside the folder.
TEST_F(InstallEngineRecordTest, AFolderLeftAsideByAKilledSwapIsPutBackFirst) {
  struct Case {
    const char* name;
    const char* action;
    const char* version;  // of the action
    bool foreign;         // the folder aside belongs to another user
    const char* leftAs;   // the name the folder was left under, after ".<name>"
    bool byCode = false;  // the driver names only the code (as the command line builds it)
  };
  const std::vector<Case> cases = {{"install", "install", "3.1.0", false, ".replaced"},
                                   {"update", "update", "3.2.0", false, ".replaced"},
                                   {"uninstall", "uninstall", "3.1.0", false, ".replaced"},
                                   {"install-foreign", "install", "3.1.0", true, ".replaced"},
                                   {"uninstall-foreign", "uninstall", "3.1.0", true, ".replaced"},
                                   {"install-after-a-killed-uninstall", "install", "3.1.0", false, ".removing"},
                                   {"update-after-a-killed-uninstall", "update", "3.2.0", false, ".removing"},
                                   {"uninstall-after-a-killed-uninstall", "uninstall", "3.1.0", false, ".removing"},
                                   {"uninstall-after-a-killed-uninstall-foreign", "uninstall", "3.1.0", true, ".removing"},
                                   {"uninstall-by-code", "uninstall", "3.1.0", false, ".replaced", true},
                                   {"uninstall-by-code-after-a-killed-uninstall", "uninstall", "3.1.0", false, ".removing", true},
                                   {"uninstall-by-code-after-a-killed-uninstall-foreign", "uninstall", "3.1.0", true, ".removing",
                                    true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRoot(sandbox_.base() + "/" + c.name);
    const std::string product = applications() + "/" + lattice_.name;
    const std::string aside = applications() + "/." + lattice_.name + c.leftAs;
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    e2e::WriteFile(product + "/installed.txt", "the installed copy\n");
    const std::string before = recorded(lattice_);
    // Killed between the renames: the installed folder moved aside, the new copy not yet in place.
    ASSERT_EQ(std::rename(product.c_str(), aside.c_str()), 0);
    if (std::string(c.leftAs) == ".replaced") {
      e2e::MakeDirs(applications() + "/." + lattice_.name + ".installing");
      e2e::WriteFile(applications() + "/." + lattice_.name + ".installing/version.txt", "3.1.0\n");
    }
    if (c.foreign) {
      ASSERT_EQ(::lchown(aside.c_str(), 4242, 4242), 0);
    }

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM product_installation_info;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string held = c.byCode ? byCode(lattice_, c.version) : driverFor(c.action, lattice_, c.version, "3.0");
    EXPECT_EQ(runAgainstHeldDatabase(c.action, held), std::vector<int32_t>{21});
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_EQ(recorded(lattice_), before);
    if (c.foreign) {
      EXPECT_EQ(e2e::ReadFile(aside + "/installed.txt"), "the installed copy\n");
      EXPECT_FALSE(e2e::Exists(product));
    } else {
      EXPECT_EQ(e2e::ReadFile(product + "/installed.txt"), "the installed copy\n");
      EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "3.1.0\n");
      EXPECT_FALSE(e2e::Exists(aside));
    }

    EXPECT_EQ(run(c.action, held), std::vector<int32_t>{});
    expectWentThrough(c.action, c.version, product);
    for (const char* leftover : {".installing", ".replaced", ".removing"}) {
      EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + leftover)) << leftover;
    }
  }
}

// A product whose folder would lie inside another product's recorded folder (named directly, with
// extra names in the path, or through a link to it) would be removed by that product's update or
// uninstall while it stays recorded: its install is refused with the error for an unusable
// location, and nothing is made or recorded. A location beside it is accepted, and survives the
// other product's update and uninstall.
TEST_F(InstallEngineRecordTest, AProductInsideAnotherProductsFolderIsRefused) {
  const std::string lattice = applications() + "/" + lattice_.name;
  ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
  const std::string link = sandbox_.base() + "/to-lattice";
  ASSERT_EQ(::symlink(lattice.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::string location;
    std::string made;  // where the product would have gone
  };
  const std::vector<Case> cases = {
      {"through-a-link", link + "/.", lattice + "/" + quarry_.name},
      {"through-a-link-to-folders-yet-to-be-made", link + "/sub/deeper", lattice + "/sub"},
      {"inside", lattice, lattice + "/" + quarry_.name},
      {"deeper", applications() + "/./" + lattice_.name + "/Contents/Plugins", lattice + "/Contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("install", driver(quarry_, "1.0.0", "1.0"), c.location.c_str()), std::vector<int32_t>{20});
    EXPECT_FALSE(e2e::Exists(c.made));
    EXPECT_EQ(recorded(quarry_), "");
  }

  ASSERT_EQ(run("install", driver(quarry_, "1.0.0", "1.0"), applications().c_str()), std::vector<int32_t>{});
  const std::string quarry = applications() + "/" + quarry_.name;
  EXPECT_EQ(run("update", updateDriver(lattice_, "3.2.0", "3.0")), std::vector<int32_t>{});
  EXPECT_EQ(run("uninstall", driver(lattice_, "3.2.0", "3.0")), std::vector<int32_t>{});
  EXPECT_FALSE(e2e::Exists(lattice));
  EXPECT_EQ(e2e::ReadFile(quarry + "/version.txt"), "1.0.0\n");
  EXPECT_EQ(recorded(quarry_), "1.0.0|" + quarry + "\n");
}

// The engine keeps folders of its own beside a product's (".<name>.installing", ".<name>.replaced",
// ".<name>.removing") and removes them: a product named like one of them would be removed by the other
// product's install or uninstall, so a hidden name is refused. What an install that was killed before
// its record left there goes with the product's uninstall.
TEST_F(InstallEngineRecordTest, HiddenNamesAreTheEnginesOwnAndItsLeftoversGoWithTheUninstall) {
  const std::string lattice = applications() + "/" + lattice_.name;
  ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
  for (const char* aside : {".removing", ".replaced", ".installing"}) {
    SCOPED_TRACE(aside);
    Product hidden{"." + lattice_.name + aside, "KVHD", sandbox_.base() + "/payload/KVHD"};
    e2e::MakeDirs(hidden.payload);
    EXPECT_EQ(run("install", driver(hidden, "1.0.0", "1.0"), applications().c_str()), std::vector<int32_t>{20});
    EXPECT_FALSE(e2e::Exists(applications() + "/" + hidden.name));
    EXPECT_EQ(recorded(hidden), "");
  }

  // An install killed between its swap and its record left the replaced version beside the folder.
  e2e::MakeDirs(applications() + "/." + lattice_.name + ".replaced/Contents");
  e2e::WriteFile(applications() + "/." + lattice_.name + ".replaced/Contents/version.txt", "3.0.9\n");
  e2e::MakeDirs(applications() + "/." + lattice_.name + ".installing");
  EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
  EXPECT_FALSE(e2e::Exists(lattice));
  EXPECT_EQ(recorded(lattice_), "");
  for (const char* aside : {".removing", ".replaced", ".installing"}) {
    EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + aside)) << aside;
  }
}

// An uninstall killed after its commit left the folder it was removing beside its place as
// ".<name>.removing", recorded no more. An install into that place, fresh or over the folder of
// another version, removes it once its own record has committed: nothing but the recorded folder
// stays, and no copy is left aside that a later action could take for the recorded one.
TEST_F(InstallEngineRecordTest, AFolderLeftAsideByAnUninstallKilledAfterItsCommitGoesWithTheNextInstall) {
  for (const char* installed : {"", "3.1.0"}) {
    SCOPED_TRACE(*installed == '\0' ? "fresh-install" : "install-over-another-version");
    useRoot(sandbox_.base() + "/installed-" + installed);
    const std::string product = applications() + "/" + lattice_.name;
    const std::string aside = applications() + "/." + lattice_.name + ".removing";
    ASSERT_EQ(run("install", driver(lattice_, "3.0.5", "3.0")), std::vector<int32_t>{});
    ASSERT_EQ(run("uninstall", driver(lattice_, "3.0.5", "3.0")), std::vector<int32_t>{});
    if (*installed != '\0') {
      ASSERT_EQ(run("install", driver(lattice_, installed, "3.0")), std::vector<int32_t>{});
    }
    e2e::MakeDirs(aside);
    e2e::WriteFile(aside + "/version.txt", "3.0.5\n");

    EXPECT_EQ(run("install", driver(lattice_, "3.5.0", "3.0")), std::vector<int32_t>{});
    expectWentThrough("install", "3.5.0", product);
    for (const char* leftover : {".installing", ".replaced", ".removing"}) {
      EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + leftover)) << leftover;
    }
  }
}

// fwpim.db, or its folder, belongs to another user or may be written by group or others: that user
// could have rewritten a record (here: the folder an uninstall removes). The engine acts on no such
// record: the action reports the database failure and changes nothing. Once only the engine's user can
// write them again, the action goes through.
TEST_F(InstallEngineRecordTest, ADatabaseAnotherUserCanWriteIsNotActedOn) {
  const auto caps = [&] { return root_ + "/Library/Application Support/Zubro/caps"; };
  struct Case {
    const char* name;
    std::function<std::string()> path;  // the database or its folder
    uid_t owner;                        // given to it (-1: kept)
    mode_t mode;                        // given to it (0: kept)
  };
  const std::vector<Case> cases = {
      {"database-of-another-user", [&] { return database(); }, 4242, 0},
      {"database-writable-by-others", [&] { return database(); }, static_cast<uid_t>(-1), 0666},
      {"database-writable-by-its-group", [&] { return database(); }, static_cast<uid_t>(-1), 0664},
      {"folder-of-another-user", caps, 4242, 0},
      {"folder-writable-by-its-group", caps, static_cast<uid_t>(-1), 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRoot(sandbox_.base() + "/" + c.name);
    const std::string product = applications() + "/" + lattice_.name;
    const std::string victim = root_ + "/Users/Shared/Keep";
    e2e::MakeDirs(victim);
    e2e::WriteFile(victim + "/data.txt", "kept\n");
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    const std::string before = recorded(lattice_);
    const auto setInstallDir = [&](const std::string& folder) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      char* sql = sqlite3_mprintf(
          "UPDATE product_installation_meta_info SET Value = %Q WHERE SAPCode = 'KVLT' AND Key = 'InstallDir'",
          folder.c_str());
      EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_free(sql);
      sqlite3_close(db);
    };
    struct stat was {};
    ASSERT_EQ(::stat(c.path().c_str(), &was), 0);
    ASSERT_EQ(::chown(c.path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(c.path().c_str(), c.mode), 0);
    }
    // What the other user may do: name a folder of someone else's as the product's.
    setInstallDir(victim);

    EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{21});
    EXPECT_EQ(run("install", driver(lattice_, "3.5.0", "3.0")), std::vector<int32_t>{21});
    EXPECT_EQ(e2e::ReadFile(victim + "/data.txt"), "kept\n");
    EXPECT_EQ(recorded(lattice_), "3.1.0|" + victim + "\n");
    EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "3.1.0\n");

    setInstallDir(product);
    ASSERT_EQ(::chown(c.path().c_str(), was.st_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.path().c_str(), was.st_mode & 07777), 0);
    EXPECT_EQ(recorded(lattice_), before);
    EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    expectWentThrough("uninstall", "3.1.0", product);
    EXPECT_EQ(e2e::ReadFile(victim + "/data.txt"), "kept\n");
  }
}

// Products of other codes but one name share the folders the engine keeps beside a product's folder:
// while an action on a product of that name runs (here: its lock held, as another process's engine
// holds it), an install of the other product is refused and changes nothing.
TEST_F(InstallEngineRecordTest, AnActionOnAProductOfTheSameNameIsNotRunAtOnce) {
  ASSERT_EQ(run("install", driver(quarry_, "1.0.0", "1.0")), std::vector<int32_t>{});  // makes the caps folder
  const int held = holdNameLock(lattice_.name);
  ASSERT_GE(held, 0);
  Product other{lattice_.name, "KVOT", sandbox_.base() + "/payload/KVOT"};
  e2e::MakeDirs(other.payload);
  EXPECT_EQ(run("install", driver(other, "2.0.0", "2.0")), std::vector<int32_t>{20});
  EXPECT_FALSE(e2e::Exists(applications() + "/" + lattice_.name));
  EXPECT_EQ(recorded(other), "");
  ::close(held);
  EXPECT_EQ(run("install", driver(other, "2.0.0", "2.0")), std::vector<int32_t>{});
  EXPECT_EQ(e2e::ReadFile(applications() + "/" + lattice_.name + "/version.txt"), "2.0.0\n");
}

// An uninstall given only the product's code (the driver the command line builds for an uninstall)
// still moves the product's recorded folder aside beside it, in the folders that products of that
// folder's name share: while an install of another code of that name runs (here: its lock held, as
// another process's engine holds it), the uninstall is refused and changes nothing; afterwards it
// goes through.
TEST_F(InstallEngineRecordTest, AnUninstallWithoutTheProductsNameIsNotRunAtOnceWithAnActionOnThatName) {
  const std::string product = applications() + "/" + lattice_.name;
  ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
  const std::string before = recorded(lattice_);
  const int held = holdNameLock(lattice_.name);
  ASSERT_GE(held, 0);
  const std::string nameless = "<DriverInfo><ProductInfo><SapCode>" + lattice_.sapCode +
                               "</SapCode><CodexVersion>3.1.0</CodexVersion><Platform>osx10-64</Platform>"
                               "</ProductInfo></DriverInfo>";
  EXPECT_EQ(run("uninstall", nameless), std::vector<int32_t>{20});
  EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "3.1.0\n");
  EXPECT_EQ(recorded(lattice_), before);
  EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + ".removing"));
  ::close(held);
  EXPECT_EQ(run("uninstall", nameless), std::vector<int32_t>{});
  EXPECT_FALSE(e2e::Exists(product));
  EXPECT_EQ(recorded(lattice_), "");
}

// Another connection holds fwpim.db for writing (BEGIN EXCLUSIVE) through an uninstall's or a
// reinstall's look-ups of the product's record, and lets go while the action still runs (here when
// it has ended, or after 27.5 s at most): a look-up that gets no answer is no "not recorded". The
// action reports the database failure and changes nothing, so the product stays recorded with its
// folder (before, the uninstall removed the rows and reported success with the folder left behind,
// unrecorded). Once the writer has let go, the same action goes through.
TEST_F(InstallEngineRecordTest, AnActionWhoseRecordCannotBeReadChangesNothing) {
  for (const char* action : {"uninstall", "install"}) {
    SCOPED_TRACE(action);
    useRoot(sandbox_.base() + "/" + action);
    const std::string product = applications() + "/" + lattice_.name;
    const std::string xml = driver(lattice_, "3.1.0", "3.0");
    ASSERT_EQ(run("install", xml), std::vector<int32_t>{});
    e2e::WriteFile(product + "/installed.txt", "the installed copy\n");
    const std::string before = recorded(lattice_);

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, done = false;
    std::thread writer([&] {
      sqlite3* db = nullptr;
      const bool opened = sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
      const bool held = opened && sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
      std::unique_lock<std::mutex> lock(mutex);
      holding = held;
      changed.notify_all();
      if (held) changed.wait_for(lock, std::chrono::milliseconds(27500), [&] { return done; });
      lock.unlock();
      if (held) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      std::lock_guard<std::mutex> again(mutex);
      done = true;
      changed.notify_all();
    });
    bool held = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding || done; });
      held = holding;
    }
    std::vector<int32_t> errors;
    if (held) errors = runAgainstHeldDatabase(action, xml);
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      changed.notify_all();
    }
    writer.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(errors, std::vector<int32_t>{21});
    EXPECT_EQ(recorded(lattice_), before);
    EXPECT_EQ(e2e::ReadFile(product + "/installed.txt"), "the installed copy\n");
    for (const char* aside : {".installing", ".replaced", ".removing"}) {
      EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + aside)) << aside;
    }

    EXPECT_EQ(run(action, xml), std::vector<int32_t>{});
    if (std::string(action) == "uninstall") {
      EXPECT_FALSE(e2e::Exists(product));
      EXPECT_EQ(recorded(lattice_), "");
    } else {
      EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "3.1.0\n");
      EXPECT_FALSE(e2e::Exists(product + "/installed.txt"));
      EXPECT_EQ(recorded(lattice_), before);
    }
  }
}

// An action killed (SIGKILL, as a shutdown or a kill of the helper ends it) while it waits for
// fwpim.db, which another connection holds (a read transaction): the killed action had moved
// nothing yet, so the folder is as the database records it (before, an uninstall left the recorded
// product without its folder, a fresh install an unrecorded folder that refused every later install,
// and an install over another version the new files under the old version's record). The next
// action on the product goes through.
TEST_F(InstallEngineRecordTest, AnActionKilledWhileItWaitsForTheDatabaseLeavesTheFolderAsRecorded) {
  struct Case {
    const char* name;
    const char* installed;  // the version installed before (base 3.0), or none
    const char* action;
    const char* version;  // of the killed action (base 3.0)
  };
  const std::vector<Case> cases = {{"uninstall", "3.1.0", "uninstall", "3.1.0"},
                                   {"fresh-install", nullptr, "install", "3.1.0"},
                                   {"install-over-another-version", "3.1.0", "install", "3.5.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRoot(sandbox_.base() + "/" + c.name);
    const std::string product = applications() + "/" + lattice_.name;
    if (c.installed != nullptr) {
      ASSERT_EQ(run("install", driver(lattice_, c.installed, "3.0")), std::vector<int32_t>{});
    } else {
      // The database exists (another product's install made it) for the reader to hold.
      ASSERT_EQ(run("install", driver(quarry_, "1.0.0", "1.0")), std::vector<int32_t>{});
    }
    const std::string before = recorded(lattice_);
    const std::string xml = driver(lattice_, c.version, "3.0");

    // The child starts its action once the reader holds the database (no connection crosses the fork).
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) == 1) e2e::RunEngineAction(engine_, c.action, xml, nullptr);
      ::_exit(0);
    }
    ::close(go[0]);
    sqlite3* reader = nullptr;
    const bool reading =
        sqlite3_open_v2(database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM product_installation_info;", nullptr, nullptr, nullptr) ==
            SQLITE_OK;
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    // The kill comes while the child holds the product's lock and waits for the database (its wait
    // lasts up to 5 s, and the reader keeps it waiting).
    bool locked = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!locked && std::chrono::steady_clock::now() < deadline) {
      locked = holdsProductLock(child, lattice_.sapCode) && waitsForDatabase(child);
      if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(locked) << "the action was not seen waiting for the database";

    EXPECT_EQ(recorded(lattice_), before);
    if (c.installed != nullptr) {
      EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), std::string(c.installed) + "\n");
    } else {
      EXPECT_FALSE(e2e::Exists(product));
    }
    for (const char* aside : {".replaced", ".removing"}) {
      EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + aside)) << aside;
    }

    EXPECT_EQ(run(c.action, xml), std::vector<int32_t>{});
    expectWentThrough(c.action, c.version, product);
  }
}

// A volume without space or without an inode left: the action reports the full volume (120), not a
// busy product (20, as when the lock file cannot be made) or a database failure (21, as when the
// uninstall's delete cannot write its journal), and the installed product stays as recorded. Each
// case runs on a small tmpfs of its own as the system root.
TEST_F(InstallEngineRecordTest, AFullVolumeIsReportedAsFullAndChangesNothing) {
  if (!e2e::CanMountPrivateTmpfs(sandbox_.base())) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const auto fill = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 4096 && fd >= 0 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    if (fd >= 0) ::close(fd);
  };
  const auto inPlace = [&](const std::string& version) {
    EXPECT_EQ(recorded(lattice_), version + "|" + applications() + "/" + lattice_.name + "\n");
    EXPECT_EQ(e2e::ReadFile(applications() + "/" + lattice_.name + "/version.txt"), version + "\n");
    for (const char* aside : {".installing", ".replaced", ".removing"}) {
      EXPECT_FALSE(e2e::Exists(applications() + "/." + lattice_.name + aside)) << aside;
    }
  };

  // No inode left for the product's lock file.
  EXPECT_TRUE(onSmallVolume("size=8m,nr_inodes=64", [&] {
    SCOPED_TRACE("no-inode-for-the-lock");
    ASSERT_EQ(run("install", driver(quarry_, "1.0.0", "1.0")), std::vector<int32_t>{});
    for (int i = 0; i < 100; ++i) e2e::WriteFile(root_ + "/../inode-" + std::to_string(i), "");
    EXPECT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{120});
    EXPECT_FALSE(e2e::Exists(applications() + "/" + lattice_.name));
    EXPECT_EQ(recorded(lattice_), "");
  }));
  // No space left for the uninstall's journal.
  EXPECT_TRUE(onSmallVolume("size=4m", [&] {
    SCOPED_TRACE("uninstall-on-a-full-volume");
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    fill(root_ + "/../filler");
    EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{120});
    inPlace("3.1.0");
  }));
  // An uninstall killed after moving the folder aside left it as the only copy; the next uninstall,
  // whose driver names only the code, puts it back before anything else and removes nothing before
  // its commit, which fails.
  EXPECT_TRUE(onSmallVolume("size=4m", [&] {
    SCOPED_TRACE("uninstall-by-code-after-a-killed-uninstall-on-a-full-volume");
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    const std::string product = applications() + "/" + lattice_.name;
    ASSERT_EQ(std::rename(product.c_str(), (applications() + "/." + lattice_.name + ".removing").c_str()), 0);
    fill(root_ + "/../filler");
    EXPECT_EQ(run("uninstall", byCode(lattice_, "3.1.0")), std::vector<int32_t>{120});
    inPlace("3.1.0");
  }));
  // Beside the folder in place, what an install that ended after its record left (the version it
  // replaced, its staging folder) goes before the uninstall moves the folder aside: an uninstall that
  // does not reach its commit (here: the volume is full) leaves no second copy aside that the next
  // action could take for the recorded one.
  EXPECT_TRUE(onSmallVolume("size=4m", [&] {
    SCOPED_TRACE("uninstall-beside-leftovers-on-a-full-volume");
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    for (const char* leftover : {".replaced", ".installing"}) {
      e2e::MakeDirs(applications() + "/." + lattice_.name + leftover);
      e2e::WriteFile(applications() + "/." + lattice_.name + leftover + "/version.txt", "3.0.9\n");
    }
    fill(root_ + "/../filler");
    EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{120});
    inPlace("3.1.0");
  }));
  // Room for one copy of the product, not for two: another version's install cannot be made.
  EXPECT_TRUE(onSmallVolume("size=4m", [&] {
    SCOPED_TRACE("install-over-another-version-on-a-full-volume");
    e2e::WriteFile(lattice_.payload + "/big.bin", std::string(2500 * 1024, 'x'));
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    EXPECT_EQ(run("install", driver(lattice_, "3.5.0", "3.0")), std::vector<int32_t>{120});
    inPlace("3.1.0");
  }));
}

// When the copy of the product's payload meets a full volume, the error tells how many bytes more the
// whole install needs there only when the engine knows every part of it: no package follows the
// payload (the driver lists none, and the payload's Application.json, checked against its maker's
// signature on the very bytes read, lists none, or the payload has none). The volume made larger by
// that much (in whole MB, as the installer's words ask for it) lets the same install through. A
// package to come, or an Application.json that is not the one its maker signed, gives no figure.
TEST_F(InstallEngineRecordTest, AFullVolumeTellsWhatTheInstallLacksOnlyWhenEveryPartIsKnown) {
  if (!e2e::CanMountPrivateTmpfs(sandbox_.base())) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kVolume = 4 * kMiB;
  constexpr uint64_t kPayload = 5 * kMiB;  // a file of the payload larger than the volume
  const std::string list = R"({"SAPCode": "KVLT"})";
  const std::string package =
      "<PackageName>KVLTExtra</PackageName><PackageVersion>3.1.0</PackageVersion>"
      "<ManifestURL>http://127.0.0.1:9/KVLTExtra/manifest.xml</ManifestURL>";
  struct Case {
    const char* name;
    std::string json;      // the payload's Application.json as signed; empty for none
    std::string changed;   // what it holds once signed (of the same size); empty when unchanged
    bool driverPackage;    // the driver lists a package
    bool figure;
  };
  const Case cases[] = {
      {"no Application.json", "", "", false, true},
      {"an Application.json without packages", list, "", false, true},
      {"an Application.json with a package",
       R"({"Packages": {"Package": [{"PackageName": "KVLTExtra", "PackageVersion": "3.1.0", )"
       R"("ManifestURL": "http://127.0.0.1:9/KVLTExtra/manifest.xml"}]}})",
       "", false, false},
      {"an Application.json changed after it was signed", list, R"({"SAPCode": "KVLU"})", false, false},
      {"a driver with a package", "", "", true, false},
  };
  e2e::WriteFile(lattice_.payload + "/big.bin", std::string(kPayload, 'x'));
  for (const Case& c : cases) {
    const std::string application = lattice_.payload + "/Application.json";
    ::unlink(application.c_str());
    if (!c.json.empty()) e2e::WriteFile(application, c.json);
    std::string xml = driver(lattice_, "3.1.0", "3.0");  // signs the payload
    if (!c.changed.empty()) {
      ASSERT_EQ(c.changed.size(), c.json.size());
      ::unlink(application.c_str());
      e2e::WriteFile(application, c.changed);
    }
    if (c.driverPackage) {
      xml.insert(xml.find("</ProductInfo>"), "<Packages><Package>" + package + "</Package></Packages>");
    }
    EXPECT_TRUE(onSmallVolume("size=4m", [&] {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(run("install", xml), std::vector<int32_t>{120});
      std::string param;
      {
        std::lock_guard<std::mutex> lock(e2e::gEngineCallbacks.mutex);
        ASSERT_EQ(e2e::gEngineCallbacks.errorParams.size(), 1u);
        param = e2e::gEngineCallbacks.errorParams.front();
      }
      EXPECT_NE(param.find("<driveName>" + applications() + "</driveName>"), std::string::npos) << param;
      const size_t at = param.find("<bytesShort>");
      ASSERT_EQ(at != std::string::npos, c.figure) << param;
      EXPECT_FALSE(e2e::Exists(applications() + "/" + lattice_.name));
      if (!c.figure) return;
      const uint64_t bytes = std::stoull(param.substr(at + 12));
      // The payload's file beyond what the volume has: more than that, less than the file itself.
      EXPECT_GT(bytes, kPayload - kVolume) << param;
      EXPECT_LT(bytes, kPayload) << param;
      const uint64_t megabytes = (bytes + kMiB - 1) / kMiB;
      const std::string size = "size=" + std::to_string((kVolume / kMiB + megabytes)) + "m";
      const std::string volume = sandbox_.base() + "/volume";
      ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()), 0)
          << std::strerror(errno);
      EXPECT_EQ(run("install", xml), std::vector<int32_t>{}) << "with " << megabytes << " MB more";
      EXPECT_EQ(recorded(lattice_), "3.1.0|" + applications() + "/" + lattice_.name + "\n");
    }));
  }
}

// The product's lock file cannot be opened for a reason other than another action holding it: the
// volume of fwpim.db is read-only, or something that is no lock file (a folder, a link) lies at its
// name. The action reports the database failure (21), not a busy product (20, which only a held lock
// gives), and the installed product stays as recorded. Once the lock file can be used, the action goes
// through.
TEST_F(InstallEngineRecordTest, ALockFileThatCannotBeOpenedIsADatabaseFailureNotABusyProduct) {
  const auto lockFile = [&] {
    return root_ + "/Library/Application Support/Zubro/caps/.action-" + lattice_.sapCode + ".lock";
  };
  struct Case {
    const char* name;
    std::function<void()> block;  // puts something at the lock file's name
  };
  const std::vector<Case> cases = {
      {"a-folder", [&] { e2e::MakeDirs(lockFile()); }},
      {"a-link", [&] { ASSERT_EQ(::symlink((root_ + "/elsewhere.lock").c_str(), lockFile().c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useRoot(sandbox_.base() + "/" + c.name);
    const std::string product = applications() + "/" + lattice_.name;
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    const std::string before = recorded(lattice_);
    ASSERT_EQ(std::remove(lockFile().c_str()), 0);
    c.block();
    for (const char* action : {"uninstall", "install"}) {
      EXPECT_EQ(run(action, driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{21}) << action;
    }
    EXPECT_EQ(recorded(lattice_), before);
    EXPECT_EQ(e2e::ReadFile(product + "/version.txt"), "3.1.0\n");
    ASSERT_EQ(std::remove(lockFile().c_str()), 0);
    EXPECT_EQ(run("uninstall", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    expectWentThrough("uninstall", "3.1.0", product);
  }

  if (!e2e::CanMountPrivateTmpfs(sandbox_.base())) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::string volume = sandbox_.base() + "/volume";
  EXPECT_TRUE(onSmallVolume("size=8m", [&] {
    SCOPED_TRACE("a-read-only-volume");
    ASSERT_EQ(run("install", driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{});
    const std::string before = recorded(lattice_);
    ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    for (const char* action : {"uninstall", "install"}) {
      EXPECT_EQ(run(action, driver(lattice_, "3.1.0", "3.0")), std::vector<int32_t>{21}) << action;
    }
    EXPECT_EQ(recorded(lattice_), before);
    EXPECT_EQ(e2e::ReadFile(applications() + "/" + lattice_.name + "/version.txt"), "3.1.0\n");
  }));
}

}  // namespace
