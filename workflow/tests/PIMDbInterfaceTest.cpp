/*
 * Exercises the calls that open a session on the product database and read install status, install
 * folder, meta information and top-level products through it. The tests prepare the file at path_
 * first, mostly over a raw SQLite connection, then open a session and compare the returned number
 * and the output argument. The same numbers recur: 0 for success, 1 for a bad argument, 10 for
 * nothing found, 14 for a busy database and 20 for an unknown handle. Sessions opened through the
 * fixture's Open are closed in TearDown, so a test that ends one early has to use Close.
 */
#include "bootstrap/PIMDbInterface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/PIMTestSupport.h"
#include "support/Sandbox.h"

namespace {

using pimtest::Base64;
using pimtest::Exists;
using pimtest::RawDb;

class PIMDbInterfaceTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the sessions are closed while sandbox_ still exists.
  void TearDown() override {
    for (const char* handle : open_) pimDbCloseSession(handle);
  }

  // A database with the current schema and the given rows, and a read-only session on it.
  const char* OpenWith(const std::string& sql) {
    pimtest::CreateCurrentSchema(path_);
    // The temporary connection lives only for this statement and is gone before the session opens.
    if (!sql.empty()) RawDb(path_).exec(sql);
    return Open(kDBOpenModeReadOnly);
  }
  const char* Open(DBOpenMode mode) {
    const char* handle = nullptr;
    EXPECT_EQ(pimDbCreateSession(&handle, mode), 0);
    // A failed open marks the test as failed but still returns null, so callers that read the
    // handle's text check it first.
    if (handle != nullptr) open_.push_back(handle);
    return handle;
  }
  void Close(const char* handle) {
    EXPECT_EQ(pimDbCloseSession(handle), 0);
    // Compares pointers, not texts. Without this, TearDown would close the same session a second
    // time.
    std::erase(open_, handle);
  }
  // mkdir makes one level at a time, so the path is built part by part: "Applications/App" makes
  // Applications, then Applications/App. The result of mkdir is not looked at, which lets several
  // calls share a parent that already exists.
  std::string MakeFolder(const std::string& relative) {
    std::string path = sandbox_.base();
    size_t start = 0;
    // For "a/b" the parts start at 0 and 2; after the last one start becomes 4, past the size of
    // 3, and the loop ends.
    while (start <= relative.size()) {
      size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      path += "/" + relative.substr(start, end - start);
      ::mkdir(path.c_str(), 0755);
      start = end + 1;
    }
    return path;
  }

  kivo::test::Sandbox sandbox_;
  pimtest::FastBusyWaits fast_;
  // Initialized after sandbox_ and fast_, in declaration order, so both are in place when the path
  // is asked for.
  std::string path_ = pimtest::DatabasePath();
  std::vector<const char*> open_;
};

// ---- Sessions ----

TEST_F(PIMDbInterfaceTest, SessionHandleIsAnUpperCaseGuidKnownOnlyByItsAddress) {
  const char* handle = OpenWith("");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(std::strlen(handle), 36u);
  for (size_t i = 0; i < 36; ++i) {
    // The dashes of a GUID split its 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(handle[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(handle[i])) &&
                  !std::islower(static_cast<unsigned char>(handle[i])));
    }
  }
  // Same characters at another address: the 20 below shows that a session is looked up by pointer,
  // so callers must pass back the very pointer they were given.
  const std::string copy = handle;
  FWInstallStatus status = 0;
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(copy.c_str(), "AAA", "1.0", 1, &status), 20);
  EXPECT_EQ(pimDbCloseSession(copy.c_str()), 20);
  EXPECT_EQ(pimDbCloseSession(nullptr), 1);
  EXPECT_EQ(pimDbCreateSession(nullptr, 1), 1);

  const char* second = Open(kDBOpenModeReadOnly);
  EXPECT_NE(second, handle);
  Close(handle);
  // 10 and not 20: the second session still works after the first was closed, and its table simply
  // has no such product.
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(second, "AAA", "1.0", 1, &status), 10);
}

TEST_F(PIMDbInterfaceTest, OpenModesOnAMissingFile) {
  // A marker that is never dereferenced. Starting from null could not tell "left alone" from "set
  // to null".
  const char* handle = reinterpret_cast<const char*>(0x1);
  EXPECT_EQ(pimDbCreateSession(&handle, kDBOpenModeReadOnly), 22);
  EXPECT_EQ(handle, reinterpret_cast<const char*>(0x1)) << "handle untouched on failure";
  EXPECT_FALSE(Exists(path_));

  // Read-write creates it with its tables, and removes it again when nothing was kept.
  const char* writer = Open(kDBOpenModeReadWrite);
  ASSERT_NE(writer, nullptr);
  // Read over another connection while the session is open, so the tables are already committed at
  // this point.
  EXPECT_EQ(RawDb(path_).value("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "8");
  Close(writer);
  EXPECT_FALSE(Exists(path_));

  writer = Open(7);  // any mode but 0 is read-write
  ASSERT_NE(writer, nullptr);
  // Nothing is written between begin and end; ending a transaction is enough to keep the new file.
  EXPECT_EQ(pimDbBeginTransaction(writer, "FWPIMDLL-transaction"), 0);
  EXPECT_EQ(pimDbEndTransaction(writer, "FWPIMDLL-transaction"), 0);
  Close(writer);
  EXPECT_TRUE(Exists(path_));
}

TEST_F(PIMDbInterfaceTest, FailedOpenCodes) {
  { std::ofstream(path_) << std::string(4096, 'x'); }
  const char* handle = nullptr;
  // A run of 'x' has no SQLite header. That is reported as 23, apart from the 22 of a missing
  // file.
  EXPECT_EQ(pimDbCreateSession(&handle, kDBOpenModeReadWrite), 23);
  EXPECT_EQ(handle, nullptr);

  ::remove(path_.c_str());
  {
    RawDb raw(path_);
    pimtest::CreateOldSchema(raw);
  }
  // The old tables would have to be upgraded first, which a read-only session cannot do.
  EXPECT_EQ(pimDbCreateSession(&handle, kDBOpenModeReadOnly), 21);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(PIMDbInterfaceTest, TransactionsByName) {
  pimtest::CreateCurrentSchema(path_);
  const char* handle = Open(kDBOpenModeReadWrite);
  EXPECT_EQ(pimDbBeginTransaction(handle, nullptr), 1);
  EXPECT_EQ(pimDbEndTransaction("no such session", "t"), 20);
  EXPECT_EQ(pimDbBeginTransaction(handle, "t"), 0);
  EXPECT_EQ(pimDbBeginTransaction(handle, "t"), 12) << "no transaction inside a transaction";
  EXPECT_EQ(pimDbEndTransaction(handle, "t"), 0);
  EXPECT_EQ(pimDbEndTransaction(handle, "t"), 12) << "nothing left to end";
}

// ---- Install status ----

TEST_F(PIMDbInterfaceTest, RecordedStatusIsReadFromTheTable) {
  // The same product S1 is recorded under two processor families with different states, so a
  // lookup that ignored the family would show up below.
  const char* handle = OpenWith(
      "INSERT INTO product_installation_info VALUES ('S0', '1.0', '64Bit', 0), "
      "('S1', '1.0', '64Bit', 1), ('S2', '1.0', '64Bit', 2), ('S7', '1.0', '64Bit', 7), "
      "('SE', '1.0', '64Bit', ''), ('SN', '1.0', '64Bit', NULL), ('SM', '1.0', '64Bit', -1), "
      "('S1', '1.0', 'Arm64Bit', 2)");
  struct Case {
    const char* sap;
    int family;
    int result;
    FWInstallStatus status;
  };
  // Only 0, 1 and 2 come back as recorded. The values 7, -1, empty and NULL become 3 but keep
  // result 0, because the row exists; a missing row gives 3 with result 10. Family 1 reads the
  // '64Bit' row of S1 and gets 1, family 2 the 'Arm64Bit' row and gets 2, and family 0 finds none.
  // The last code is compared as plain text and matches nothing.
  const Case cases[] = {
      {"S0", 1, 0, 0}, {"S1", 1, 0, 1}, {"S2", 1, 0, 2}, {"S7", 1, 0, 3}, {"SE", 1, 0, 3},
      {"SN", 1, 0, 3}, {"SM", 1, 0, 3}, {"S1", 2, 0, 2}, {"S1", 0, 10, 3}, {"XX", 1, 10, 3},
      {"S1' OR '1'='1", 1, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sap << " family " << c.family);
    // -5 is not an expected answer, so a status that was not written shows up.
    FWInstallStatus status = -5;
    EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, c.sap, "1.0", c.family, &status), c.result);
    EXPECT_EQ(status, c.status);
  }
  // The status pointer is optional; the result alone tells that the row was found.
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, "S1", "1.0", 1, nullptr), 0);

  // Arguments are checked after the handle.
  FWInstallStatus status = -5;
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly("nope", nullptr, "1.0", 1, &status), 20);
  // The neighbours of the accepted families 0 to 2.
  for (int family : {3, -1}) {
    EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, "S1", "1.0", family, &status), 1);
  }
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, nullptr, "1.0", 1, &status), 1);
  // None of the refused calls above wrote to the status.
  EXPECT_EQ(status, -5);
}

TEST_F(PIMDbInterfaceTest, InstallStatusIsConfirmedByTheInstallFolder) {
  const std::string folder = MakeFolder("Applications/Product A");
  // All three are recorded as installed and differ only in their folder: AAA has one that exists,
  // BBB has none recorded, and CCC names one that is not there.
  const char* handle = OpenWith(
      "INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1), "
      "('BBB', '1.0', '64Bit', 1), ('CCC', '1.0', '64Bit', 1);"
      "INSERT INTO product_installation_meta_info VALUES ('AAA', '1.0', '64Bit', 'InstallDir', '" +
      folder + "'), ('CCC', '1.0', '64Bit', 'InstallDir', '" + folder + "/gone')");
  struct Case {
    const char* sap;
    int result;
    FWInstallStatus status;
  };
  // The result does not tell the reasons apart: no recorded folder, a missing folder and an
  // unknown product all give 10 with status 3.
  for (const Case& c : {Case{"AAA", 0, 1}, Case{"BBB", 10, 3}, Case{"CCC", 10, 3}, Case{"ZZZ", 10, 3}}) {
    SCOPED_TRACE(c.sap);
    FWInstallStatus status = -5;
    EXPECT_EQ(pimDbGetProductInstallStatus(handle, c.sap, "1.0", 1, &status), c.result);
    EXPECT_EQ(status, c.status);
  }
  FWInstallStatus status = -5;
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, "BBB", "1.0", 1, &status), 0);
  EXPECT_EQ(status, 1) << "the table alone still says installed";
}

TEST_F(PIMDbInterfaceTest, RecordedInstallFolderInATrashIsNotInstalled) {
  struct Case {
    const char* folder;  // below the sandbox; created, so it exists
    bool inTrash;
  };
  // A whole path component named .Trash or .Trashes counts, at any depth. Names that merely
  // contain the word, such as .Trash2, MyTrash or App.Trash, do not.
  const Case cases[] = {
      {"home/.Trash/App", true},
      {"home/.Trash/Old Versions/App 2/Contents", true},
      {".Trash/App", true},
      {"Volumes/Disk/.Trashes/501/App", true},
      {"Volumes/Disk/.Trashes/501/nested/.Trash/App", true},
      {"home/MyTrash/App", false},
      {"home/Trash/App", false},
      {"home/.Trash2/App", false},
      {"home/.Trashcan/App", false},
      {"home/App.Trash/Contents", false},
      {"Volumes/Disk/My.Trashes/App", false},
  };
  pimtest::CreateCurrentSchema(path_);
  RawDb raw(path_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string sap = "T" + std::to_string(i);
    const std::string folder = MakeFolder(cases[i].folder);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.handle(),
                                 "INSERT INTO product_installation_meta_info VALUES (?, '1.0', "
                                 "'64Bit', 'InstallDir', ?)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and -1 tells it to read up to
    // the terminating null.
    sqlite3_bind_text(insert, 1, sap.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, folder.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    raw.exec("INSERT INTO product_installation_info VALUES ('" + sap + "', '1.0', '64Bit', 1)");
  }
  const char* handle = Open(kDBOpenModeReadOnly);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.folder);
    const std::string sap = "T" + std::to_string(i);
    FWInstallStatus status = -5;
    EXPECT_EQ(pimDbGetProductInstallStatus(handle, sap.c_str(), "1.0", 1, &status),
              c.inTrash ? 10 : 0);
    EXPECT_EQ(status, c.inTrash ? 3 : 1);
    char* folder = nullptr;
    EXPECT_EQ(pimDbGetProductInstallDir(handle, sap.c_str(), "1.0", 1, &folder), c.inTrash ? 10 : 0);
    // With a plain InstallDir the refusal is an empty text, not a null pointer.
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(std::string(folder), c.inTrash ? "" : sandbox_.base() + "/" + c.folder)
        << "a folder in a Trash is never handed out";
    status = -5;
    EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, sap.c_str(), "1.0", 1, &status), 0);
    EXPECT_EQ(status, 1) << "the table alone still says installed";
  }
}

// ---- Install folder ----

TEST_F(PIMDbInterfaceTest, InstallFolderFromRecordedReferences) {
  const std::string app = MakeFolder("Applications/App");
  const std::string other = MakeFolder("Applications/Other");
  const std::string launcher = MakeFolder("Applications/App/Launch.app");
  const std::string trashed = MakeFolder("home/.Trash/App");
  const std::string trashes = MakeFolder("Volumes/Disk/.Trashes/501/App");
  // Breaks the encoded text after 8 characters, to show that a line break in a stored bookmark
  // does not stop it from being read.
  const std::string wrapped = Base64(app).insert(8, "\n");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> meta;  // key, value
    int result;
    // Otherwise a short name that expectedFolder turns into the real path. An empty text and a
    // null pointer are different outcomes: a failed InstallDir lookup hands out a text, a failed
    // alias or bookmark hands out nothing.
    const char* folder;  // nullptr: nothing handed out
  };
  // An alias wins over a bookmark and over InstallDir. Once a non-empty alias is there it decides
  // alone: if it does not resolve, a good InstallDir beside it is not used. An empty alias counts
  // as absent. A missing InstallDir still hands out its path, with result 10. The launch
  // references never supply the folder but can veto it when their target is gone or in a Trash. An
  // empty launch alias vetoes nothing, and the stale launch bookmark next to it is then not held
  // against the product.
  const Case cases[] = {
      {"install dir", {{"InstallDir", app}}, 0, "app"},
      {"missing install dir", {{"InstallDir", app + "/gone"}}, 10, "gone"},
      {"empty install dir", {{"InstallDir", ""}}, 10, ""},
      {"nothing recorded", {}, 10, ""},
      {"alias", {{"installDirAliasData", Base64(app)}, {"InstallDir", other}}, 0, "app"},
      {"alias wins over bookmark",
       {{"installDirAliasData", Base64(app)}, {"installDirBookmarkData", Base64(other)}}, 0, "app"},
      {"bookmark", {{"installDirBookmarkData", wrapped}}, 0, "app"},
      {"alias in Trash", {{"installDirAliasData", Base64(trashed)}}, 10, nullptr},
      {"bookmark in Trashes", {{"installDirBookmarkData", Base64(trashes)}}, 10, nullptr},
      {"alias to missing folder", {{"installDirAliasData", Base64(app + "/gone")}}, 10, nullptr},
      {"alias that does not resolve",
       {{"installDirAliasData", Base64("relative/App")}, {"InstallDir", app}}, 10, nullptr},
      {"empty alias falls back", {{"installDirAliasData", ""}, {"InstallDir", other}}, 0, "other"},
      {"launch path resolves",
       {{"installDirAliasData", Base64(app)}, {"launchPathAliasData", Base64(launcher)}}, 0, "app"},
      {"launch path gone",
       {{"installDirAliasData", Base64(app)}, {"launchPathAliasData", Base64(app + "/Old.app")}}, 10,
       nullptr},
      {"launch bookmark in Trash",
       {{"installDirAliasData", Base64(app)}, {"launchPathBookmarkData", Base64(trashed)}}, 10,
       nullptr},
      {"empty launch alias",
       {{"installDirAliasData", Base64(app)}, {"launchPathAliasData", ""},
        {"launchPathBookmarkData", Base64(app + "/Old.app")}},
       0, "app"},
  };
  // Looked up with at(), so a mistyped name in the table throws instead of comparing with an empty
  // text.
  const std::map<std::string, std::string> expectedFolder = {
      {"app", app}, {"other", other}, {"gone", app + "/gone"}, {"", ""}};

  pimtest::CreateCurrentSchema(path_);
  RawDb raw(path_);
  int n = 0;
  for (const Case& c : cases) {
    const std::string sap = "P" + std::to_string(n++);
    // Only meta rows are written. No product has a row in product_installation_info, so the folder
    // must be found from the meta table alone.
    for (const auto& [key, value] : c.meta) {
      sqlite3_stmt* insert = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw.handle(),
                                   "INSERT INTO product_installation_meta_info VALUES (?, '1.0', "
                                   "'64Bit', ?, ?)",
                                   -1, &insert, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(insert, 1, sap.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, value.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_finalize(insert);
    }
  }
  const char* handle = Open(kDBOpenModeReadOnly);
  // Counts from 0 again so that each case gets the same product code as when its rows were
  // inserted.
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sap = "P" + std::to_string(n++);
    char* folder = nullptr;
    EXPECT_EQ(pimDbGetProductInstallDir(handle, sap.c_str(), "1.0", 1, &folder), c.result);
    if (c.folder == nullptr) {
      EXPECT_EQ(folder, nullptr);
    } else {
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(std::string(folder), expectedFolder.at(c.folder));
    }
  }
}

// ---- Meta information ----

TEST_F(PIMDbInterfaceTest, MetaInformationByNumberAndByName) {
  const char* handle = OpenWith(
      "INSERT INTO product_installation_meta_info VALUES "
      "('AAA', '1.0', '64Bit', 'LatestInstalledVersion', '1.0.2'), "
      "('AAA', '1.0', '64Bit', 'Name', 'Product A'), "
      "('AAA', '1.0', '64Bit', 'isNonNBProduct', 'true')");
  struct Case {
    int key;
    int result;
    const char* value;
  };
  // Number 2 reads the row LatestInstalledVersion and 7 the row Name. The other three give 10,
  // including the negative one.
  for (const Case& c : {Case{2, 0, "1.0.2"}, Case{7, 0, "Product A"}, Case{3, 10, ""},
                        Case{10, 10, ""}, Case{-1, 10, ""}}) {
    SCOPED_TRACE(c.key);
    char* value = nullptr;
    EXPECT_EQ(pimDbGetProductMetaInfo(handle, "AAA", "1.0", 1, c.key, &value), c.result);
    ASSERT_NE(value, nullptr) << "a text is handed out even when nothing was found";
    EXPECT_STREQ(value, c.value);
  }
  char* value = nullptr;
  EXPECT_EQ(pimDbGetProductMetaInfoC(handle, "AAA", "1.0", 1, "isNonNBProduct", &value), 0);
  EXPECT_STREQ(value, "true");
  // Outside texts are values, never SQL: they match nothing.
  for (const char* sap : {"AAA'", "AAA' OR '1'='1", "AAA' --"}) {
    // Reset on each pass, so the empty text below must come from this call.
    value = nullptr;
    EXPECT_EQ(pimDbGetProductMetaInfoC(handle, sap, "1.0", 1, "Name", &value), 10) << sap;
    EXPECT_STREQ(value, "");
  }
  value = nullptr;
  // Pasted into the SQL unquoted, this key would close the literal after Name and add a condition
  // that is true for the other rows too.
  EXPECT_EQ(pimDbGetProductMetaInfoC(handle, "AAA", "1.0", 1, "Name' OR Key != '", &value), 10);
}

TEST_F(PIMDbInterfaceTest, MetaArgumentsAreCheckedBeforeTheHandleAndFamilyAfterIt) {
  const char* handle = OpenWith("");
  char* value = nullptr;
  struct Case {
    const char* handle;
    const char* sap;
    const char* version;
    bool withValue;
    int family;
    int result;
  };
  // Shows the order of the checks. Null arguments give 1 even with an unknown handle; then the
  // handle is checked, so family 9 with "nope" gives 20; a bad family gives 1 only on a valid
  // session. The status calls differ: they look at the handle first.
  const Case cases[] = {
      {"nope", nullptr, "1.0", true, 1, 1}, {"nope", "AAA", nullptr, true, 1, 1},
      {"nope", "AAA", "1.0", false, 1, 1},  {"nope", "AAA", "1.0", true, 9, 20},
      {handle, "AAA", "1.0", true, 3, 1},   {handle, "AAA", "1.0", true, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pimDbGetProductMetaInfo(c.handle, c.sap, c.version, c.family, 2,
                                      c.withValue ? &value : nullptr),
              c.result);
    EXPECT_EQ(pimDbGetProductMetaInfoC(c.handle, c.sap, c.version, c.family, "Name",
                                       c.withValue ? &value : nullptr),
              c.result);
    EXPECT_EQ(pimDbGetProductInstallDir(c.handle, c.sap, c.version, c.family,
                                        c.withValue ? &value : nullptr),
              c.result);
  }
  // No refused call handed out a text that somebody would have to release.
  EXPECT_EQ(value, nullptr);
}

// ---- Top-level products ----

TEST_F(PIMDbInterfaceTest, TopLevelProductsAreThoseNobodyReferences) {
  // Six products, four of them top-level. LIB is referenced by AAA under its own family, so it
  // drops out. AAA is referenced only as '32Bit' but installed as '64Bit', so it stays. ODD has a
  // processor family without a number and is left out.
  const char* handle = OpenWith(
      "INSERT INTO product_installation_info VALUES ('EEE', '5.0', '64Bit', 1), "
      "('AAA', '1.0', '64Bit', 1), ('LIB', '1.0', 'Arm64Bit', 2), ('CCC', '3.0', '32Bit', 0), "
      "('DDD', '4.0', 'Arm64Bit', 7), ('ODD', '1.0', 'PowerPC', 1);"
      "INSERT INTO product_reference_info VALUES "
      "('LIB', '1.0', 'Arm64Bit', 'AAA', '1.0', '64Bit', 'dependency'), "
      "('AAA', '1.0', '32Bit', 'EEE', '5.0', '64Bit', 'other family')");
  FWProdRefStruct** list = nullptr;
  int32_t* count = nullptr;
  ASSERT_EQ(pimDbGetAllTopLevelProducts(handle, &list, &count), 0);
  ASSERT_NE(count, nullptr);
  // Must hold before the loop below, which uses the count to index the list.
  ASSERT_EQ(*count, 4);
  std::vector<std::string> got;
  for (int i = 0; i < *count; ++i) {
    got.push_back(std::string(list[i]->sapCode) + " " + list[i]->productVersion + " " +
                  std::to_string(list[i]->processorFamily) + " " + list[i]->productStatus);
  }
  // The order is that in which the rows were inserted, not sorted by code. The families come out
  // as 1, 0 and 2 for '64Bit', '32Bit' and 'Arm64Bit'. The status is passed on as recorded: 7
  // stays 7 here, while the status call turns it into 3.
  EXPECT_EQ(got, (std::vector<std::string>{"EEE 5.0 1 1", "AAA 1.0 1 1", "CCC 3.0 0 0", "DDD 4.0 2 7"}));

  EXPECT_EQ(pimDbGetAllTopLevelProducts(handle, nullptr, &count), 1);
  EXPECT_EQ(pimDbGetAllTopLevelProducts("nope", &list, &count), 20);
}

TEST_F(PIMDbInterfaceTest, NoTopLevelProductsGivesNotFound) {
  const char* handle = OpenWith("");
  FWProdRefStruct** list = nullptr;
  int32_t* count = nullptr;
  EXPECT_EQ(pimDbGetAllTopLevelProducts(handle, &list, &count), 10);
  EXPECT_EQ(list, nullptr);
}

// ---- Busy database ----

TEST_F(PIMDbInterfaceTest, BusyDatabaseIsReportedAndLeftIntact) {
  const char* handle = OpenWith("INSERT INTO product_installation_info VALUES ('AAA', '1.0', '64Bit', 1)");
  RawDb writer(path_);
  // The session was opened before the lock is taken, so it is the queries themselves that meet the
  // busy database.
  writer.exec("BEGIN EXCLUSIVE; UPDATE product_installation_info SET Status = 2;");

  FWInstallStatus status = -5;
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, "AAA", "1.0", 1, &status), 14);
  EXPECT_EQ(status, -5);
  char* value = nullptr;
  EXPECT_EQ(pimDbGetProductMetaInfo(handle, "AAA", "1.0", 1, 7, &value), 14);
  // Even when busy, the meta call hands out an empty text, whereas the status above stays
  // unwritten.
  EXPECT_STREQ(value, "");
  const char* second = nullptr;
  EXPECT_EQ(pimDbCreateSession(&second, kDBOpenModeReadOnly), 14);

  writer.exec("COMMIT");
  EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(handle, "AAA", "1.0", 1, &status), 0);
  // The session that was refused reads the committed value without being reopened.
  EXPECT_EQ(status, 2);
  EXPECT_EQ(writer.value("PRAGMA integrity_check"), "ok");
}

}  // namespace
