/*
 * Gives tests a database file to work on and a way to look into it from outside the wrapper.
 * DatabasePath creates the folders and yields the path; the file is then made there by the wrapper
 * itself or, for an old schema, by plain SQL run on a RawDb. RawDb turns SQLite failures into
 * exceptions, tryExec apart, so a broken fixture stops the test at once. FastBusyWaits replaces
 * the wrapper's static busy policy and puts the old one back at its end, so it has to outlive the
 * wrapper calls it should speed up.
 */
#pragma once
// Helpers for tests of the installed-products database: where the file lives in a sandbox, a raw
// SQLite connection of the test's own, and the fixtures of old schemas.
#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "workflow/PIMSqliteWrapper.h"

namespace pimtest {

// The database file inside the current sandbox (its folder is created).
inline std::string DatabasePath() {
  std::string folder;
  if (!KivoUtils::FileUtils::GetDirectoryPath(3, folder)) throw std::runtime_error("no folder");
  // mkdir makes one level at a time, so the parent comes first. Its result is ignored because the
  // folder may be there from an earlier call.
  for (const char* part : {"/Zubro", "/caps"}) {
    folder += part;
    ::mkdir(folder.c_str(), 0755);
  }
  return folder + "/fwpim.db";
}

// True for a folder as well as a file; a stat that fails for any reason counts as missing.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A connection of the test itself, separate from the code under test.
class RawDb {
 public:
  // With the default flags a missing file is created. Pass flags without SQLITE_OPEN_CREATE when a
  // missing file should be an error.
  explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open failed: " + path);
    }
  }
  // The v2 close accepts null, and it puts off the real close while statements made through
  // handle() are still open.
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs statements; throws on failure.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed and only then thrown.
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in: " + sql);
    }
  }
  // For statements that are expected to fail: returns the SQLite result code, such as SQLITE_BUSY
  // when another connection holds the lock.
  int tryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // Every row of a query, columns joined by '|', NULL as "<null>".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    char* error = nullptr;
    // A lambda without captures, since SQLite takes a plain function pointer; the result vector
    // travels through ctx instead. Returning 0 keeps the query going, any other value would abort
    // it. A row of 'AAA', NULL and 1 becomes "AAA|<null>|1".
    auto cb = [](void* ctx, int n, char** values, char**) {
      std::string row;
      for (int i = 0; i < n; ++i) {
        if (i) row += '|';
        row += values[i] ? values[i] : "<null>";
      }
      static_cast<std::vector<std::string>*>(ctx)->push_back(row);
      return 0;
    };
    if (sqlite3_exec(db_, sql.c_str(), cb, &out, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in: " + sql);
    }
    return out;
  }
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A database as the current schema leaves it, made with the wrapper itself.
inline void CreateCurrentSchema(const std::string& path) {
  PIMSqliteWrapper wrapper;
  // The calls run from left to right and the first failure skips the rest.
  if (!wrapper.initWithDBPath(path.c_str(), 1) || !wrapper.beginTransction("keep") ||
      !wrapper.endTransaction("keep")) {
    throw std::runtime_error("could not create " + path);
  }
}

// The tables and indexes of the schema before processor families were recorded (version 0 and 1).
inline void CreateOldSchema(RawDb& db, bool withIndexes = true) {
  // One exec call runs all the statements, because the adjacent literals form a single string;
  // each statement therefore needs its own semicolon.
  db.exec(
      "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion) );"
      "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "PackageName varchar(36), PackageVersion varchar(36) );"
      "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion "
      "varchar(36), Key TEXT, Value TEXT );"
      "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion "
      "varchar(36), PackageName varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT );"
      "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "ReferencingSAPCode varchar(36), ReferencingProductVersion varchar(36), Type varchar );"
      "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
      "SAPCode varchar(36), ProductVersion varchar(36), Type TEXT );"
      "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36), Action "
      "TEXT, TimeOfAction TEXT );");
  if (withIndexes) {
    db.exec(
        "CREATE INDEX PackageInstallationInfo_index_all ON package_installation_info (SAPCode);"
        "CREATE INDEX PackageInstallationMetaInfo_index_all ON package_installation_meta_info "
        "(SAPCode);"
        "CREATE INDEX ProductInstallationInfo_index_all ON product_installation_info (SAPCode);"
        "CREATE INDEX ProductInstallationMetaInfo_index_all ON product_installation_meta_info "
        "(SAPCode);");
  }
  // Every table gets at least one row, so a test can check what became of each. The inserts name
  // no columns, so the values must follow the column order of the CREATE statements above.
  db.exec(
      "INSERT INTO product_installation_info VALUES ('AAA', '1.0', 1), ('BBB', '2.0', 2);"
      "INSERT INTO product_installation_meta_info VALUES ('AAA', '1.0', 'Name', 'Product A');"
      "INSERT INTO package_installation_info VALUES ('AAA', '1.0', 'core', '1.0');"
      "INSERT INTO package_installation_meta_info VALUES ('AAA', '1.0', 'core', '1.0', 'k', 'v');"
      "INSERT INTO product_reference_info VALUES ('BBB', '2.0', 'AAA', '1.0', 'dep');"
      "INSERT INTO Package_reference_info VALUES ('core', '1.0', 'AAA', '1.0', 'owned');"
      "INSERT INTO user_action_info VALUES ('AAA', '1.0', 'install', '2020');");
}

// Standard Base64 with padding; empty input gives an empty string.
inline std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise extend its sign
    // over the other bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Takes four groups of six bits, highest first. "Man" is 0x4D616E, which splits into 19, 22, 5
    // and 46 and gives "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. "M" gives "TQ==" and
  // "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Busy waits shortened for the test's lifetime; records the close pauses asked for.
class FastBusyWaits {
 public:
  // The old policy is read in the initializer list, before the body replaces it. The list of
  // pauses is static, so it is emptied here to keep an earlier test's entries out.
  explicit FastBusyWaits(int busyTimeoutMs = 5) : saved_(PIMSqliteWrapper::busyPolicy()) {
    PIMSqliteWrapper::BusyPolicy policy;
    policy.busyTimeoutMs = busyTimeoutMs;
    // Notes the pause instead of sleeping, so the wait costs no time.
    policy.sleepMs = [](int ms) { Pauses().push_back(ms); };
    PIMSqliteWrapper::setBusyPolicy(policy);
    Pauses().clear();
  }
  // Nested instances must end in reverse order, or an outdated policy is put back. The recorded
  // pauses stay readable afterwards.
  ~FastBusyWaits() { PIMSqliteWrapper::setBusyPolicy(saved_); }
  static std::vector<int>& Pauses() {
    static std::vector<int> pauses;
    return pauses;
  }

 private:
  PIMSqliteWrapper::BusyPolicy saved_;
};

}  // namespace pimtest
