/*
 * Checks the SQLite wrapper from the SQL texts it builds up to opening, upgrading, querying and
 * closing a database file. The builder tests compare strings and need no file; the others share a
 * fixture with a sandbox and a database path. Mode 1 opens for writing and mode 0 for reading.
 * RawDb is a separate connection that prepares files, plays another process and inspects what the
 * wrapper left. Much of the code guards one rule: close removes a file only if this session
 * created it and nobody has used it since.
 */
#include "workflow/PIMSqliteWrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/PIMTestSupport.h"
#include "support/Sandbox.h"

namespace {

using pimtest::Exists;
using pimtest::RawDb;

// ---- Builders ----

TEST(PIMSqliteBuilders, WhereClauseListsColumnsInNameOrderAndQuotesValues) {
  struct Case {
    PIMColumnMap where;
    std::string prefix;
    std::string expected;
  };
  // Columns come out sorted by name, so ProductVersion precedes SAPCode although the case lists it
  // second. An empty map adds no WHERE at all, and a quote inside a value is doubled: a'b becomes
  // 'a''b'.
  const Case cases[] = {
      {{{"SAPCode", "AAA"}, {"ProductVersion", "1.0"}}, "",
       " WHERE ProductVersion == '1.0' AND SAPCode == 'AAA'"},
      {{}, "SELECT x", ""},
      {{{"Key", "a'b"}}, "SELECT x", "SELECT x WHERE Key == 'a''b'"},
      {{{"Key", "x' OR '1'='1"}}, "", " WHERE Key == 'x'' OR ''1''=''1'"},
  };
  for (const Case& c : cases) {
    // The builder appends to the text it is given, so the prefix must survive in front of the
    // clause.
    std::string out = c.prefix;
    PIMSqliteWrapper::constructWhereSQLQueryFromMapAndPredicates(c.where, " == ", " AND ", out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(PIMSqliteBuilders, ColumnListAndInsertStatement) {
  std::string columns = "unchanged";
  PIMSqliteWrapper::constructSelectStringFromMap({}, columns);
  EXPECT_EQ(columns, "unchanged");
  // Unlike the WHERE builder, this one replaces the old text, and it keeps the order given: Status
  // stays before SAPCode.
  PIMSqliteWrapper::constructSelectStringFromMap({"Status", "SAPCode"}, columns);
  EXPECT_EQ(columns, " Status, SAPCode ");

  std::string sql;
  PIMSqliteWrapper::constructInsertORReplaceRecordSQLQueryWithMapForTable(
      {{"Value", "it's"}, {"Key", "k"}}, "pim_meta", "INSERT OR REPLACE INTO ", sql);
  // Names and values both follow the sorted map, which keeps Key paired with 'k' even though Value
  // was listed first.
  EXPECT_EQ(sql, "INSERT OR REPLACE INTO pim_meta( Key, Value ) VALUES ( 'k', 'it''s' )");
}

TEST(PIMSqliteBuilders, UpgradeHasFortyStatementsEndingInRenames) {
  const auto statements = PIMSqliteWrapper::upgradeStatements();
  // An ASSERT, because the checks below index as far as 39.
  ASSERT_EQ(statements.size(), 40u);
  EXPECT_EQ(statements[4],
            "CREATE TABLE product_installation_info_new ( SAPCode varchar(36), ProductVersion "
            "varchar(36), ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY "
            "(SAPCode, ProductVersion, ProcessorFamily) )");
  // SQLite reads a double-quoted word as text when no column has that name, unless it was built
  // without that fallback.
  EXPECT_EQ(statements[6], "UPDATE product_installation_info_new SET ProcessorFamily = \"64Bit\"");
  EXPECT_EQ(statements[27],
            "UPDATE product_reference_info_new SET ReferencingProcessorFamily = \"64Bit\"");
  // The new tables are built under names ending in _new and take over the old names only at the
  // end.
  EXPECT_EQ(statements[39], "ALTER TABLE user_action_info_new RENAME TO user_action_info");
}

// ---- Opening, schema and closing ----

class PIMSqliteWrapperTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox_;
  pimtest::FastBusyWaits fast_;
  // Initialized last, when the sandbox and the shortened waits are already in place.
  std::string path_ = pimtest::DatabasePath();
};

TEST_F(PIMSqliteWrapperTest, FreshFileGetsTheSchemaAndVersionRows) {
  PIMSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
  ASSERT_TRUE(wrapper.beginTransction("t"));
  ASSERT_TRUE(wrapper.endTransaction("t"));

  RawDb raw(path_);
  // SQLite keeps a CREATE TABLE text as it was written, so even the doubled spaces in two of these
  // statements have to match.
  std::vector<std::string> expected = {
      "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily) )",
      "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )",
      "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, Key) )",
      "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion, Key) )",
      "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), ReferencingSAPCode varchar(36), ReferencingProductVersion varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, ReferencingProcessorFamily) )",
      "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  constraint pk PRIMARY KEY (PackageName, PackageVersion, SAPCode, ProductVersion, ProcessorFamily) )",
      "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36) , ProcessorFamily varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, Action, TimeOfAction) )",
      "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )",
  };
  // Ordering by rowid gives the order in which the tables were created, so that order is part of
  // the check.
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"), expected);
  EXPECT_EQ(raw.rows("SELECT Key, Value FROM pim_meta ORDER BY rowid"),
            (std::vector<std::string>{"schema_version|2", "schema_compatibility_version|1"}));
}

TEST_F(PIMSqliteWrapperTest, NewFileIsRemovedAtCloseUnlessKept) {
  {  // Only the schema was created: nothing is left behind.
    PIMSqliteWrapper wrapper;
    ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
    // The file exists while the session is open; its removal is decided at close.
    EXPECT_TRUE(Exists(path_));
    EXPECT_TRUE(wrapper.closeDB());
    EXPECT_FALSE(Exists(path_));
  }
  {  // A transaction ended on it keeps it.
    PIMSqliteWrapper wrapper;
    ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
    ASSERT_TRUE(wrapper.beginTransction("FWPIMDLL-transaction"));
    ASSERT_TRUE(wrapper.endTransaction("FWPIMDLL-transaction"));
    EXPECT_TRUE(wrapper.closeDB());
    EXPECT_TRUE(Exists(path_));
  }
  // Clears the file kept by the block above, so that the next wrapper again creates a new one.
  ASSERT_EQ(::remove(path_.c_str()), 0);
  {  // Another connection recorded a product meanwhile: its data is not thrown away.
    PIMSqliteWrapper wrapper;
    ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
    // The wrapper itself ends no transaction here, so the foreign row is the only reason to keep
    // the file.
    RawDb(path_).exec("INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1)");
    EXPECT_TRUE(wrapper.closeDB());
    ASSERT_TRUE(Exists(path_));
    EXPECT_EQ(RawDb(path_).value("SELECT SAPCode FROM product_installation_info"), "AAA");
  }
}

// Another connection that is using the new file (here: a read transaction open on it) may be about
// to commit to it: the file is kept, and what that connection then writes stays in it.
TEST_F(PIMSqliteWrapperTest, NewFileInUseByAnotherConnectionIsNotRemovedAtClose) {
  PIMSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
  RawDb other(path_);
  // BEGIN alone takes no lock in SQLite; the SELECT takes a shared lock that lasts until COMMIT.
  // The table is still empty, so only this lock can tell the wrapper that the file is in use.
  other.exec("BEGIN; SELECT count(*) FROM product_installation_info;");
  EXPECT_TRUE(wrapper.closeDB());
  ASSERT_TRUE(Exists(path_));
  other.exec("COMMIT; INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1);");
  // Opened afresh by path: had the file been unlinked at close, the insert would have gone to a
  // file without a name and this read would fail.
  EXPECT_EQ(RawDb(path_).value("SELECT SAPCode FROM product_installation_info"), "AAA");
}

// Another process records a product just as the session opens: the session found no file, but
// the one it opens is the other process's, and that file and its record outlive the session.
TEST_F(PIMSqliteWrapperTest, FileMadeByAnotherConnectionAtTheOpenIsKept) {
  // A failing ASSERT returns from the test at once. The destructor still resets the hook, which
  // holds a pointer to this test object.
  struct ClearHook {
    ~ClearHook() { PIMSqliteWrapper::setBeforeOpenHookForTesting(nullptr); }
  } clearHook;
  PIMSqliteWrapper::setBeforeOpenHookForTesting([this] {
    PIMSqliteWrapper::setBeforeOpenHookForTesting(nullptr);
    pimtest::CreateCurrentSchema(path_);
    RawDb(path_).exec("INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1)");
  });
  PIMSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
  EXPECT_TRUE(wrapper.closeDB());
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ(RawDb(path_).value("SELECT SAPCode FROM product_installation_info"), "AAA");
}

// The file the session created is replaced while the session runs (removed, and another process
// makes a database of its own there): the session's close leaves the newcomer alone.
TEST_F(PIMSqliteWrapperTest, FileThatReplacedTheNewFileIsNotRemovedAtClose) {
  struct Case {
    const char* name;
    bool withProduct;
  };
  // The second case is the harder one: the newcomer has no rows, just like an unused file of the
  // session's own, so its content cannot show that it is a different file.
  for (const Case& c : {Case{"with a product", true}, Case{"schema only", false}}) {
    SCOPED_TRACE(c.name);
    PIMSqliteWrapper wrapper;
    ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
    // Removes only the name; the wrapper's connection still refers to the file it opened.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    pimtest::CreateCurrentSchema(path_);
    if (c.withProduct) {
      RawDb(path_).exec("INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1)");
    }
    EXPECT_TRUE(wrapper.closeDB());
    ASSERT_TRUE(Exists(path_));
    EXPECT_EQ(RawDb(path_).value("SELECT count(*) FROM product_installation_info"),
              c.withProduct ? "1" : "0");
    // The next case needs a missing file again, so that its session creates one.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
}

TEST_F(PIMSqliteWrapperTest, ReadOnlyOpenOfMissingFileFailsAndCreatesNothing) {
  PIMSqliteWrapper wrapper;
  EXPECT_FALSE(wrapper.initWithDBPath(path_.c_str(), 0));
  // The error stays readable after the failed open, and the wrapper does not count as initialized.
  EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_CANTOPEN);
  EXPECT_FALSE(wrapper.isInitialized());
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(wrapper.initWithDBPath(nullptr, 1));
}

TEST_F(PIMSqliteWrapperTest, FifoInPlaceOfTheFileFailsAtOnceAsAMissingFile) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits until a writer appears, so both modes are tried.
  for (PIMDBOpenMode mode : {0, 1}) {
    SCOPED_TRACE(mode);
    PIMSqliteWrapper wrapper;
    // Protects done and releasedByGuard, which the test thread and the guard thread share.
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false, releasedByGuard = false;
    // An open that waits for a writer is let go after a long while by writing to the FIFO (it may
    // wait in the open or in its first read); the test then fails instead of hanging.
    std::thread guard([&] {
      std::unique_lock<std::mutex> lock(mutex);
      // Returns the value of done: true ends the loop, false means 30 seconds passed without the
      // open returning, and the body then tries to release it.
      while (!returned.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
        releasedByGuard = true;
        // Lets go of the mutex during the file calls, so the test thread can set done in the
        // meantime.
        lock.unlock();
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once, so the guard cannot
        // get stuck itself and simply waits another round.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          const std::string junk(4096, 'x');
          (void)!::write(fd, junk.data(), junk.size());
          ::close(fd);
        }
        lock.lock();
      }
    });
    const bool opened = wrapper.initWithDBPath(path_.c_str(), mode);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex, so the change cannot slip in between the guard's check of done and
      // its going to sleep, which would lose the wake-up.
      done = true;
    }
    returned.notify_all();
    guard.join();
    // No lock is needed any more, because the guard thread has been joined.
    EXPECT_FALSE(releasedByGuard) << "the open waited for a writer";
    EXPECT_FALSE(opened);
    EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_CANTOPEN);
    EXPECT_FALSE(wrapper.isInitialized());
    // Closing after a failed open must not remove what is at the path; the lstat below confirms
    // it.
    wrapper.closeDB();
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
  }
}

TEST_F(PIMSqliteWrapperTest, FileThatIsNoDatabaseIsReportedAndLeftAlone) {
  { std::ofstream(path_) << std::string(4096, 'x'); }
  PIMSqliteWrapper wrapper;
  EXPECT_FALSE(wrapper.initWithDBPath(path_.c_str(), 1));
  EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_NOTADB);
  // Mode 1 may create and remove files, so the close is part of the test: it must not treat this
  // file as its own.
  wrapper.closeDB();
  std::ifstream in(path_);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(4096, 'x'));
}

// ---- Upgrades ----

TEST_F(PIMSqliteWrapperTest, OldSchemasAreUpgradedInPlace) {
  // Version 0 stands for a database without pim_meta, version 1 for one whose pim_meta says 1.
  // Both start from the same old tables and have to end up alike.
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    ::remove(path_.c_str());
    {
      RawDb raw(path_);
      pimtest::CreateOldSchema(raw);
      if (version == 1) {
        raw.exec("CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) );"
                 "INSERT INTO pim_meta VALUES ('schema_version', '1'), "
                 "('schema_compatibility_version', '1');");
      }
    }
    PIMSqliteWrapper wrapper;
    ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
    // Closed before the raw connection looks, so the checks see what really reached the file.
    ASSERT_TRUE(wrapper.closeDB());
    ASSERT_TRUE(Exists(path_)) << "an existing file is never removed";

    RawDb raw(path_);
    // The old rows are kept and gain the processor family '64Bit', which the upgrade statements
    // set for every row.
    EXPECT_EQ(raw.rows("SELECT * FROM product_installation_info ORDER BY SAPCode"),
              (std::vector<std::string>{"AAA|1.0|64Bit|1", "BBB|2.0|64Bit|2"}));
    EXPECT_EQ(raw.value("SELECT * FROM product_installation_meta_info"), "AAA|1.0|64Bit|Name|Product A");
    EXPECT_EQ(raw.value("SELECT * FROM package_installation_info"), "AAA|1.0|64Bit|core|1.0");
    EXPECT_EQ(raw.value("SELECT * FROM package_installation_meta_info"), "AAA|1.0|64Bit|core|1.0|k|v");
    // Here the family is filled in twice, for the product and for the product that references it.
    EXPECT_EQ(raw.value("SELECT * FROM product_reference_info"), "BBB|2.0|64Bit|AAA|1.0|64Bit|dep");
    EXPECT_EQ(raw.value("SELECT * FROM Package_reference_info"), "core|1.0|AAA|1.0|64Bit|owned");
    EXPECT_EQ(raw.value("SELECT * FROM user_action_info"), "AAA|1.0|64Bit|install|2020");
    EXPECT_EQ(raw.rows("SELECT Key, Value FROM pim_meta ORDER BY Key"),
              (std::vector<std::string>{"schema_compatibility_version|1", "schema_version|2"}));
    // No half-built table may remain. In LIKE the underscore stands for any one character, so this
    // catches every longer name ending in "new".
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE '%_new'"),
              "0");
  }
}

// Everything the test's own connection sees of a database, to compare before and after.
std::vector<std::string> Snapshot(const std::string& path) {
  RawDb raw(path);
  // The stored SQL is included, so an added, dropped or altered table or index changes the
  // snapshot even when no row does.
  std::vector<std::string> out = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  for (const char* table : {"product_installation_info", "product_reference_info", "user_action_info"}) {
    for (const auto& row : raw.rows(std::string("SELECT * FROM ") + table)) out.push_back(row);
  }
  return out;
}

TEST_F(PIMSqliteWrapperTest, FailedUpgradeLeavesTheDatabaseAsItWas) {
  // An index the upgrade drops is missing, so one of its statements fails half-way.
  {
    RawDb raw(path_);
    pimtest::CreateOldSchema(raw);
    raw.exec("DROP INDEX ProductInstallationMetaInfo_index_all");
  }
  const auto before = Snapshot(path_);
  // The second attempt has to fail in the same way. If the first had left part of its work behind,
  // the second would start from another state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PIMSqliteWrapper wrapper;
    EXPECT_FALSE(wrapper.initWithDBPath(path_.c_str(), 1));
    EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_ERROR);
    wrapper.closeDB();
    // Never marked as upgraded: no pim_meta, old tables untouched; the next open tries again.
    EXPECT_EQ(Snapshot(path_), before);
  }
}

TEST_F(PIMSqliteWrapperTest, ReadOnlyOpenOfOldSchemaFailsWithoutChangingIt) {
  {
    RawDb raw(path_);
    pimtest::CreateOldSchema(raw);
  }
  const auto before = Snapshot(path_);
  PIMSqliteWrapper wrapper;
  EXPECT_FALSE(wrapper.initWithDBPath(path_.c_str(), 0));
  // A different error from the SQLITE_CANTOPEN of a missing file, so callers can tell an outdated
  // database from an absent one.
  EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_READONLY);
  wrapper.closeDB();
  EXPECT_EQ(Snapshot(path_), before);
}

TEST_F(PIMSqliteWrapperTest, LaterSchemaVersionIsLeftUntouched) {
  pimtest::CreateCurrentSchema(path_);
  // One more than the version 2 that a new database gets.
  RawDb(path_).exec("UPDATE pim_meta SET Value = '3' WHERE Key = 'schema_version'");
  const auto before = Snapshot(path_);
  PIMSqliteWrapper wrapper;
  // A later schema is neither refused nor rewritten; the open succeeds and the version is left for
  // the caller to read.
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
  int version = 0, compatibility = 0;
  ASSERT_TRUE(wrapper.getPIMDbSchemaVersion(version, compatibility));
  EXPECT_EQ(version, 3);
  EXPECT_EQ(compatibility, 1);
  wrapper.closeDB();
  EXPECT_EQ(Snapshot(path_), before);
}

// ---- Queries ----

TEST_F(PIMSqliteWrapperTest, ResultSetAndMapQueries) {
  pimtest::CreateCurrentSchema(path_);
  RawDb(path_).exec(
      "INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1), "
      "('AAA', '1.0', '32Bit', NULL), ('AAA', '1.0', 'Arm64Bit', 2), ('BBB', '1.0', '64Bit', 0);"
      "INSERT INTO pim_meta VALUES ('nothing', NULL);");
  PIMSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 0));

  ResultSet statuses({"Status"});
  // The BBB row is filtered out by the WHERE map. SQLite sorts NULL below every number, so in
  // descending order the NULL row comes last.
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicatesOrderBy(
      {{"SAPCode", "AAA"}}, " == ", " AND ", "product_installation_info", "Status", 2, statuses));
  std::vector<std::string> values;
  for (int row = 0; row < statuses.getNumberOfRows(); ++row) {
    std::string value;
    // Rows and columns count from 0; column 0 is Status, the only one this set asked for.
    EXPECT_TRUE(statuses.getValueAtRowAndColumn(row, 0, value));
    values.push_back(value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"2", "1", ""})) << "descending; NULL reads as empty";

  // A set without columns selects everything and keeps rows, dropping every column.
  ResultSet noColumns({});
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicates({}, " == ", " AND ",
                                                                "product_installation_info",
                                                                noColumns));
  EXPECT_EQ(noColumns.getNumberOfRows(), 4);

  // Map query: only the keys asked for, last row wins; NULL reads as empty.
  PIMColumnMap out = {{"Status", "x"}, {"Absent", "kept"}};
  // "Absent" is no column of the table. It keeps its old text and the call still succeeds, so
  // success does not mean that every key was filled.
  ASSERT_TRUE(wrapper.getMapValuesWithMapAndPredicatesFromTable({{"SAPCode", "BBB"}}, " == ", " AND ",
                                                                "product_installation_info", out));
  EXPECT_EQ(out, (PIMColumnMap{{"Status", "0"}, {"Absent", "kept"}}));
  PIMColumnMap nullValue = {{"Value", "x"}};
  ASSERT_TRUE(wrapper.getMapValuesWithMapAndPredicatesFromTable({{"Key", "nothing"}}, " == ", " AND ",
                                                                "pim_meta", nullValue));
  EXPECT_EQ(nullValue["Value"], "");

  // A value with quotes is only ever a value.
  ResultSet none({"Status"});
  // Finding no row is not an error: the call returns true and the set stays empty.
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicates(
      {{"SAPCode", "AAA' OR '1'='1"}}, " == ", " AND ", "product_installation_info", none));
  EXPECT_EQ(none.getNumberOfRows(), 0);

  EXPECT_FALSE(wrapper.getMapValuesWithMapAndPredicatesFromTable({}, " == ", " AND ", nullptr, out));
  // An empty map is fine for a query, where it means no condition, but an insert would have no
  // columns to write.
  EXPECT_FALSE(wrapper.insertOrReplaceRecordWithMapIntoTable({}, "pim_meta"));
  EXPECT_FALSE(wrapper.insertOrReplaceRecordWithMapIntoTable({{"Key", "k"}}, nullptr));
}

TEST_F(PIMSqliteWrapperTest, TransactionNamesAreQuotedIdentifiers) {
  pimtest::CreateCurrentSchema(path_);
  PIMSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 1));
  // Unless the quote is doubled, the identifier would end after the a, and the DROP would run as a
  // statement of its own.
  const char* name = "a\" ; DROP TABLE pim_meta; --";
  ASSERT_TRUE(wrapper.beginTransction(name));
  ASSERT_TRUE(wrapper.endTransaction(name));
  wrapper.closeDB();
  // Two rows: the schema version and the compatibility version.
  EXPECT_EQ(RawDb(path_).value("SELECT count(*) FROM pim_meta"), "2");
}

TEST_F(PIMSqliteWrapperTest, ClosedWrapperRunsNothing) {
  PIMSqliteWrapper wrapper;
  // Closing a wrapper that was never opened counts as success.
  EXPECT_TRUE(wrapper.closeDB());
  EXPECT_FALSE(wrapper.executeGeneralSQLQueryWithCallbackAndContext("select 1", nullptr, nullptr));
  // The query was turned down before it reached SQLite, so no error code is recorded.
  EXPECT_EQ(wrapper.getLastSqliteError(), 0);
}

// ---- Busy database ----

TEST_F(PIMSqliteWrapperTest, BusyDatabaseIsRetriedThenReportedAndStaysIntact) {
  pimtest::CreateCurrentSchema(path_);
  RawDb writer(path_);
  // The lock is held until after the wrapper has given up, so no retry can succeed.
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1);");

  PIMSqliteWrapper wrapper;
  // Six attempts, each waiting the shortened busy time-out.
  EXPECT_FALSE(wrapper.initWithDBPath(path_.c_str(), 1));
  EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_BUSY);
  wrapper.closeDB();

  writer.exec("COMMIT");
  EXPECT_EQ(writer.value("PRAGMA integrity_check"), "ok");
  // The writer's own transaction was not disturbed by the attempts and commits as usual.
  EXPECT_EQ(writer.value("SELECT SAPCode FROM product_installation_info"), "AAA");
}

TEST_F(PIMSqliteWrapperTest, BusyDatabaseReleasedWithinTheTimeOutIsWaitedFor) {
  // Takes the place of the fixture's short waits; the wait must outlast the 50 milliseconds for
  // which the lock is held.
  pimtest::FastBusyWaits patient(10000);
  pimtest::CreateCurrentSchema(path_);
  RawDb writer(path_);
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1);");
  // Until the join, only this thread uses the writer connection.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer.exec("COMMIT");
  });
  PIMSqliteWrapper wrapper;
  const bool opened = wrapper.initWithDBPath(path_.c_str(), 0);
  // Comes before the ASSERT on purpose: leaving the test with a thread not yet joined would end
  // the whole program.
  release.join();
  ASSERT_TRUE(opened);
  ResultSet rows({"SAPCode"});
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicates({}, " == ", " AND ",
                                                                "product_installation_info", rows));
  EXPECT_EQ(rows.getNumberOfRows(), 1);
}

TEST_F(PIMSqliteWrapperTest, CloseRetriesWhileBusyAndKeepsTheConnection) {
  pimtest::CreateCurrentSchema(path_);
  PIMSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path_.c_str(), 0));
  // A statement still open on the connection keeps sqlite3_close answering BUSY.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(wrapper.connectionForTesting(), "select 1", -1, &statement, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(wrapper.closeDB());
  EXPECT_EQ(wrapper.getLastSqliteError(), SQLITE_BUSY);
  // The connection is kept after the failed close, so the caller can remove the obstacle and close
  // again.
  EXPECT_TRUE(wrapper.isInitialized());
  // Five pauses of 500 each; the parentheses make this a count and a value, where braces would
  // give the two elements 5 and 500.
  EXPECT_EQ(pimtest::FastBusyWaits::Pauses(), std::vector<int>(5, 500));

  // Releases what blocked the close, so the same wrapper now closes without being reopened.
  sqlite3_finalize(statement);
  EXPECT_TRUE(wrapper.closeDB());
  EXPECT_FALSE(wrapper.isInitialized());
}

}  // namespace
