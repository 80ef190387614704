// The legacy payload database: store, schema, statements, path helpers and the flat pdb interface.
#include "workflow/CapsiDataStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PIMTestSupport.h"
#include "support/Sandbox.h"
#include "workflow/PDBInterface.h"

namespace {

using pimtest::RawDb;

// Runs a block with the effective user switched to "nobody" (only possible as root).
class AsNobody {
 public:
  AsNobody() : switched_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
  ~AsNobody() {
    if (switched_) (void)::seteuid(0);
  }
  bool switched() const { return switched_; }

 private:
  bool switched_;
};

class PdbTest : public ::testing::Test {
 protected:
  std::string Folder() const { return sandbox_.root() + "/Library/Application Support/Zubro/caps"; }
  std::string File() const { return Folder() + "/pdb.db"; }

  // A store made the way the installer makes it, with the given rows; closed again.
  void MakeStore(const std::string& sql = "") {
    PdbSession* session = nullptr;
    ASSERT_EQ(pdbOpenSession(&session, 6), 0);
    ASSERT_EQ(pdbCloseSession(session), 0);
    if (!sql.empty()) RawDb(File()).exec(sql);
  }

  kivo::test::Sandbox sandbox_;
};

TEST_F(PdbTest, NoCreateOpenNeedsARegularFile) {
  PdbSession* session = reinterpret_cast<PdbSession*>(0x1);
  EXPECT_EQ(pdbOpenSessionNoCreate(&session, 6), 8);
  EXPECT_EQ(session, nullptr);
  EXPECT_FALSE(pimtest::Exists(Folder())) << "nothing is made on the way";

  // A link in the file's place counts as missing, even when it leads to a good store.
  MakeStore();
  const std::string real = sandbox_.base() + "/elsewhere.db";
  ASSERT_EQ(::rename(File().c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), File().c_str()), 0);
  session = reinterpret_cast<PdbSession*>(0x1);
  EXPECT_EQ(pdbOpenSessionNoCreate(&session, 6), 8);
  EXPECT_EQ(session, nullptr);
  // ... and the creating open refuses it rather than writing through it.
  EXPECT_EQ(pdbOpenSession(&session, 6), 1);
  EXPECT_EQ(session, nullptr);

  ::unlink(File().c_str());
  ASSERT_EQ(::mkdir(File().c_str(), 0755), 0);
  EXPECT_EQ(pdbOpenSessionNoCreate(&session, 6), 8);
  EXPECT_EQ(pdbOpenSession(&session, 6), 1);

  EXPECT_EQ(pdbOpenSessionNoCreate(nullptr, 6), 10);
  EXPECT_EQ(pdbOpenSession(nullptr, 6), 10);
  EXPECT_EQ(pdbCloseSession(nullptr), 10);
}

TEST_F(PdbTest, NewStoreGetsTheWholeVersionOneSchema) {
  MakeStore();
  RawDb db(File());
  EXPECT_EQ(db.rows("SELECT type || ' ' || name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{
                "table pcd_meta", "index sqlite_autoindex_pcd_meta_1", "table payloads",
                "index sqlite_autoindex_payloads_1", "table dependencies",
                "index sqlite_autoindex_dependencies_1", "table dependency_type", "table payload_data",
                "index sqlite_autoindex_payload_data_1", "table upgraded_payloads",
                "index sqlite_autoindex_upgraded_payloads_1", "table user_actions",
                "trigger ctd_payloads", "trigger cti_dependencies", "trigger ctu_dependencies",
                "trigger cti_payload_data", "trigger ctu_payload_data"}));
  // Statements are stored as written: the tab in payloads, the reference to dependency_types.
  EXPECT_NE(db.value("SELECT sql FROM sqlite_master WHERE name = 'payloads'")
                .find("signature TEXT ,\tinstallState INT NOT NULL DEFAULT 0"),
            std::string::npos);
  EXPECT_NE(db.value("SELECT sql FROM sqlite_master WHERE name = 'dependencies'")
                .find("REFERENCES dependency_types(type)"),
            std::string::npos);
  EXPECT_EQ(db.rows("SELECT key || '=' || value FROM pcd_meta ORDER BY key"),
            (std::vector<std::string>{"schema_compatibility_version=1", "schema_version=1"}));
  EXPECT_EQ(db.rows("SELECT type || ' ' || description FROM dependency_type ORDER BY type"),
            (std::vector<std::string>{"0 Conflicts", "1 Upgrades", "2 Requires", "3 Required",
                                      "4 Critical", "5 Recommended", "6 loadPatch",
                                      "7 loadLangPack"}));
  EXPECT_EQ(gpdbSchema_v1().size(), 22u);

  // Opening again loads nothing more.
  PdbSession* session = nullptr;
  ASSERT_EQ(pdbOpenSessionNoCreate(&session, 6), 0);
  EXPECT_EQ(pdbCloseSession(session), 0);
  EXPECT_EQ(db.value("SELECT count(*) FROM dependency_type"), "8");
}

TEST_F(PdbTest, NewStoreAsRootBelongsToRootAndGroup80) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  MakeStore();
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 80u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 80u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The folders made above it: 0777 under a umask of 002.
  ASSERT_EQ(::stat((sandbox_.root() + "/Library/Application Support/Zubro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST_F(PdbTest, WithoutRootNoFolderIsMade) {
  AsNobody nobody;
  if (!nobody.switched() && ::geteuid() == 0) GTEST_SKIP() << "cannot leave root";
  PdbSession* session = nullptr;
  EXPECT_EQ(pdbOpenSession(&session, 6), 11);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(capsiCreateDirectory(sandbox_.base() + "/x"), 11);
}

TEST_F(PdbTest, NewerCompatibilityVersionRefusesTheStore) {
  MakeStore("UPDATE pcd_meta SET value = 2 WHERE key = 'schema_compatibility_version'");
  PdbSession* session = reinterpret_cast<PdbSession*>(0x1);
  EXPECT_EQ(pdbOpenSessionNoCreate(&session, 6), 13);
  EXPECT_EQ(session, nullptr);

  // A missing compatibility row at the latest version: the query's own code, and no store.
  RawDb(File()).exec(
      "UPDATE pcd_meta SET value = 1; DELETE FROM pcd_meta WHERE key = 'schema_compatibility_version'");
  EXPECT_EQ(pdbOpenSessionNoCreate(&session, 6), 8);
  EXPECT_EQ(session, nullptr);
}

TEST_F(PdbTest, InstallStateByPayloadId) {
  MakeStore(
      "INSERT INTO payloads (PayloadID, installState) VALUES ('PAYLOAD-X', 1), ('KSKT''S', 2), "
      "('OTHER', 5)");
  PdbSession* session = nullptr;
  ASSERT_EQ(pdbOpenSessionNoCreate(&session, 6), 0);
  struct Case {
    const char* id;
    int32_t code;
    int32_t state;
  };
  const Case cases[] = {
      {"PAYLOAD-X", 0, 1},
      {"KSKT'S", 0, 2},                  // the quote is doubled by the formatter and matches
      {"PAYLOAD-Y", 8, 0},
      {"x' OR '1'='1", 8, 0},            // never changes the statement
      {"OTHER", 0, 5},                   // stored states come back unchanged
      {"", 8, 0},
  };
  for (const Case& c : cases) {
    int32_t state = -1;
    EXPECT_EQ(pdbGetInstallState(session, c.id, &state), c.code) << c.id;
    EXPECT_EQ(state, c.state) << c.id;
  }
  int32_t state = 0;
  EXPECT_EQ(pdbGetInstallState(session, nullptr, &state), 10);
  EXPECT_EQ(pdbGetInstallState(session, "PAYLOAD-X", nullptr), 10);
  EXPECT_EQ(pdbGetInstallState(nullptr, "PAYLOAD-X", &state), 10);
  EXPECT_EQ(pdbCloseSession(session), 0);
}

TEST(CapsiStatus, SqliteCodesMap) {
  const std::pair<int, int32_t> cases[] = {
      {SQLITE_OK, 0},        {SQLITE_ROW, 0},        {SQLITE_DONE, 0},
      {SQLITE_NOMEM, 3},     {SQLITE_IOERR, 4},      {SQLITE_IOERR_READ, 4},
      {SQLITE_CORRUPT, 4},   {SQLITE_FULL, 4},       {SQLITE_NOTADB, 4},
      {SQLITE_CONSTRAINT, 6}, {SQLITE_CONSTRAINT_TRIGGER, 6},
      {SQLITE_NOTFOUND, 8},  {SQLITE_EMPTY, 8},      {SQLITE_PERM, 11},
      {SQLITE_READONLY, 11}, {SQLITE_CANTOPEN, 11},  {SQLITE_AUTH, 11},
      {SQLITE_BUSY, 14},     {SQLITE_ERROR, 12},     {SQLITE_MISMATCH, 12},
      {SQLITE_LOCKED, 12},
  };
  for (const auto& [sqlite, code] : cases) EXPECT_EQ(capsiMapSqliteCode(sqlite), code) << sqlite;
}

class CapsiStoreTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox_;
  std::string folder_ = sandbox_.base() + "/store";
};

TEST_F(CapsiStoreTest, StatementsTransactionsAndThePool) {
  CapsiDataStore store(folder_, "pdb.db", &gPdbSchemas(), false, false, 1, true, 6);
  ASSERT_EQ(store.status(), 0);
  sqlite3* db = store.connectionForTesting();

  // A write opens a transaction that stays open until the commit.
  EXPECT_EQ(store.queryNR("INSERT INTO payloads (PayloadID, installState) VALUES ('%q', %d)", "A'1", 2), 0);
  EXPECT_EQ(sqlite3_get_autocommit(db), 0);
  EXPECT_EQ(RawDb(folder_ + "/pdb.db").value("SELECT count(*) FROM payloads"), "0");
  EXPECT_EQ(store.commit(), 0);
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);
  EXPECT_EQ(RawDb(folder_ + "/pdb.db").value("SELECT installState FROM payloads"), "2");
  // Reads do not open one.
  const char* value = nullptr;
  EXPECT_EQ(store.querySingle(&value, "SELECT installState FROM payloads WHERE PayloadID = '%q'", "A'1"), 0);
  EXPECT_STREQ(value, "2");
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);

  // Texts stay in the pool, one block per value, until the store goes.
  const size_t before = store.poolBlockCount();
  const char* again = nullptr;
  EXPECT_EQ(store.querySingle(&again, "SELECT PayloadID FROM payloads"), 0);
  EXPECT_STREQ(value, "2");
  EXPECT_STREQ(again, "A'1");
  EXPECT_EQ(store.poolBlockCount(), before + 1);

  // A trigger's abort: the step reports a generic error, the finalisation the constraint.
  EXPECT_EQ(store.queryNR("INSERT INTO dependencies VALUES ('nope', 'b', 1)"), 6);
  EXPECT_EQ(store.querySingle(&value, "INSERT INTO payload_data VALUES ('nope', 'd', 'k', 'v')"), 6);
  // A statement that does not prepare leaves the static empty text.
  value = nullptr;
  EXPECT_EQ(store.querySingle(&value, "SELECT nothing FROM nowhere"), 12);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(store.querySingle(nullptr, "SELECT 1"), 10);
  // An SQL NULL comes back as no text.
  EXPECT_EQ(store.querySingle(&value, "SELECT NULL"), 0);
  EXPECT_EQ(value, nullptr);

  EXPECT_EQ(store.dbClose(), 0);
  EXPECT_EQ(store.status(), 1);
  EXPECT_EQ(store.querySingle(&value, "SELECT 1"), 8);
  EXPECT_EQ(store.queryNR("DELETE FROM payloads"), 1);
  EXPECT_EQ(store.dbClose(), 0);
  EXPECT_EQ(store.commit(), 0);
  EXPECT_EQ(store.loadSchema(1), 1);
}

TEST_F(CapsiStoreTest, SchemaLoadFailures) {
  {
    CapsiDataStore store(folder_, "plain.db", &gPdbSchemas(), false, false, 1, false, 6);
    ASSERT_EQ(store.status(), 0);
    EXPECT_EQ(store.loadSchema(-1), 10);
    EXPECT_EQ(store.loadSchema(2), 5);
    EXPECT_EQ(store.loadSchema(0), 5);
    EXPECT_EQ(RawDb(folder_ + "/plain.db").value("SELECT count(*) FROM sqlite_master"), "0");
  }
  // A statement that fails rolls the whole version back.
  RawDb(folder_ + "/half.db").exec("CREATE TABLE user_actions (x)");
  {
    CapsiDataStore store(folder_, "half.db", &gPdbSchemas(), false, false, 1, false, 6);
    EXPECT_EQ(store.loadSchema(1), 1);
    EXPECT_EQ(RawDb(folder_ + "/half.db").value("SELECT count(*) FROM sqlite_master"), "1");
  }
  // With the check on, a failed first version still leaves the store open at its old version.
  {
    CapsiDataStore store(folder_, "half.db", &gPdbSchemas(), false, false, 1, true, 6);
    EXPECT_EQ(store.status(), 0);
    EXPECT_TRUE(store.isOpen());
  }
  // Kind 0 knows version 2: a failure after the first version closes the store with its code.
  const std::vector<std::string> first = {"CREATE TABLE a (x)"};
  const std::vector<std::string> failing = {"CREATE TABLE b (x)", "CREATE TABLE a (x)"};
  const CapsiSchemaTable missingSecond = {&first, nullptr};
  const CapsiSchemaTable failingSecond = {&first, &failing};
  {
    CapsiDataStore store(folder_, "k0a.db", &missingSecond, false, false, 0, true, 6);
    EXPECT_EQ(store.status(), 5);
    EXPECT_FALSE(store.isOpen());
  }
  {
    CapsiDataStore store(folder_, "k0b.db", &failingSecond, false, false, 0, true, 6);
    EXPECT_EQ(store.status(), 1);
    EXPECT_FALSE(store.isOpen());
    // Version 1 stays committed, nothing of version 2 does.
    EXPECT_EQ(RawDb(folder_ + "/k0b.db").value("SELECT group_concat(name) FROM sqlite_master"), "a");
  }
}

TEST_F(CapsiStoreTest, OpenFailures) {
  // Read-only on a missing file: SQLite cannot open it.
  CapsiDataStore missing(folder_, "none.db", &gPdbSchemas(), false, true, 1, true, 1);
  EXPECT_EQ(missing.status(), 11);
  // Not a database.
  ::mkdir(folder_.c_str(), 0755);
  { std::ofstream(folder_ + "/junk.db") << std::string(4096, 'j'); }
  // Its schema cannot be loaded, which at the first version leaves it open; queries then fail.
  CapsiDataStore junk(folder_, "junk.db", &gPdbSchemas(), false, false, 1, true, 6);
  EXPECT_EQ(junk.status(), 0);
  const char* value = nullptr;
  EXPECT_EQ(junk.querySingle(&value, "SELECT installState FROM payloads"), 4);
  // A file where the folder should be.
  { std::ofstream(sandbox_.base() + "/file") << "x"; }
  CapsiDataStore blocked(sandbox_.base() + "/file/sub", "pdb.db", &gPdbSchemas(), false, false, 1, true, 6);
  EXPECT_EQ(blocked.status(), 4);
  // A joined path longer than the limit.
  CapsiDataStore longName(folder_, std::string(kCapsiMaxPath, 'n'), &gPdbSchemas(), false, false, 1, true, 6);
  EXPECT_EQ(longName.status(), 10);
}

TEST(CapsiPaths, Append) {
  struct Case {
    const char* base;
    const char* part;
    const char* joined;
  };
  const Case cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "//b", "/a/b"}, {"", "b", "/b"}, {"/a", "", "/a/"},
  };
  for (const Case& c : cases) {
    std::string out = "old";
    ASSERT_TRUE(capsiPathAppend(c.base, c.part, out)) << c.base << " + " << c.part;
    EXPECT_EQ(out, c.joined);
  }
  std::string out = "old";
  EXPECT_FALSE(capsiPathAppend(std::string(1000, 'a'), std::string(25, 'b'), out));
  EXPECT_EQ(out, "old");
  EXPECT_TRUE(capsiPathAppend(std::string(1000, 'a'), std::string(24, 'b'), out));
}

TEST(CapsiPaths, CreateDirectoryAndPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders are made by root only";
  kivo::test::Sandbox sandbox;
  const std::string base = sandbox.base();
  const mode_t previous = ::umask(077);
  EXPECT_EQ(capsiCreateDirectory(base + "/one"), 0);
  EXPECT_EQ(::umask(previous), 077) << "the caller's umask is restored";
  struct stat st {};
  ASSERT_EQ(::stat((base + "/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);

  EXPECT_EQ(capsiCreateDirectory(base + "/one"), 0);
  { std::ofstream(base + "/file") << "x"; }
  EXPECT_EQ(capsiCreateDirectory(base + "/file"), 4);
  EXPECT_EQ(capsiCreateDirectory(base + "/" + std::string(300, 'n')), 10);
  EXPECT_EQ(capsiCreateDirectory(base + "/missing/child"), 4);

  EXPECT_EQ(capsiCreatePath(base + "/a/b/c"), 0);
  EXPECT_TRUE(capsiDirectoryExists(base + "/a/b/c"));
  EXPECT_EQ(capsiCreatePath(base + "/file/below"), 4);
  ASSERT_EQ(::symlink((base + "/a").c_str(), (base + "/link").c_str()), 0);
  EXPECT_EQ(capsiCreatePath(base + "/link"), 4) << "a link is not a folder";
  EXPECT_FALSE(capsiFileExists(base + "/link"));
  EXPECT_TRUE(capsiPathExists(base + "/link"));
}

// The process's umask as the kernel reports it, read without changing it.
int CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
  return -1;
}

TEST(CapsiPaths, MakingFoldersNeverChangesTheUmaskOfTheOtherThreads) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders are made by root only";
  if (CurrentUmask() < 0) GTEST_SKIP() << "the kernel does not report the umask";
  kivo::test::Sandbox sandbox;
  const mode_t previous = ::umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> made{0};
  std::thread maker([&] {
    for (int i = 0; i < 400; ++i)
      if (capsiCreateDirectory(sandbox.base() + "/f" + std::to_string(i)) == 0) ++made;
    done = true;
  });
  // What this thread would create meanwhile gets its mode from the umask it sees.
  std::vector<int> seen;
  while (!done.load())
    if (const int now = CurrentUmask(); now != 022 && seen.size() < 4) seen.push_back(now);
  maker.join();
  ::umask(previous);
  EXPECT_EQ(made.load(), 400);
  EXPECT_TRUE(seen.empty()) << "another thread saw the umask " << std::oct << std::showbase << seen.front();
  struct stat st {};
  ASSERT_EQ(::stat((sandbox.base() + "/f399").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST(CapsiPaths, AccessIsNeverChangedThroughALink) {
  kivo::test::Sandbox sandbox;
  const std::string folder = sandbox.base() + "/caps";
  const std::string target = sandbox.base() + "/target";
  ::mkdir(folder.c_str(), 0700);
  { std::ofstream(target) << "x"; }
  ::chmod(target.c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/pdb.db").c_str()), 0);
  EXPECT_EQ(capsiSetDbAccess(folder, "pdb.db", true), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

}  // namespace
