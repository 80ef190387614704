#pragma once
// PIMSqliteWrapper: the one connection of an installed-products database session. Runs statements
// with retries on a busy database, wraps named transactions, builds its SELECT, WHERE and
// INSERT OR REPLACE statements from column-to-value maps, and creates or upgrades the schema.
//
// Values placed into statements are always quoted by SQLite's own quoting ("%q": a single quote is
// doubled), so a value never changes what a statement does. Table and column names come from this
// code, never from outside.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "workflow/ResultSet.h"

struct sqlite3;

// 0 read-only; any other value read-write, creating the file when missing.
using PIMDBOpenMode = int32_t;

// SQLite's row callback form: (context, column count, values, names); 0 continues.
using PIMRowCallback = int (*)(void*, int, char**, char**);

using PIMColumnMap = std::map<std::string, std::string>;

class PIMSqliteWrapper {
 public:
  // How long a busy database is waited for. Process-wide; tests shorten it.
  struct BusyPolicy {
    // Busy time-out of every connection, inside each attempt of a statement.
    int busyTimeoutMs = 1000;
    // Pause between two attempts to close a connection that is still busy.
    int closeRetryDelayMs = 500;
    // How the pause is taken; null sleeps for real.
    void (*sleepMs)(int milliseconds) = nullptr;
  };
  // Attempts of a statement or of a close while SQLite answers BUSY (the first and 5 more).
  static constexpr int kBusyAttempts = 6;

  static void setBusyPolicy(const BusyPolicy& policy);
  static BusyPolicy busyPolicy();
  // Runs in every open just before SQLite opens the file; null runs nothing. Tests use it to let
  // another connection act at that moment.
  static void setBeforeOpenHookForTesting(std::function<void()> hook);

  PIMSqliteWrapper() = default;
  ~PIMSqliteWrapper();
  PIMSqliteWrapper(const PIMSqliteWrapper&) = delete;
  PIMSqliteWrapper& operator=(const PIMSqliteWrapper&) = delete;

  // Opens the file (mode 0 read-only, else read-write and create) and creates or upgrades its schema.
  bool initWithDBPath(const char* path, PIMDBOpenMode mode);
  bool closeDB();
  bool isInitialized() const { return db_ != nullptr; }
  int getLastSqliteError() const { return lastError_; }

  bool executeGeneralSQLQueryWithCallbackAndContext(const char* sql, PIMRowCallback callback,
                                                    void* context);

  bool beginTransction(const char* name);
  bool endTransaction(const char* name);

  bool insertOrReplaceRecordWithMapIntoTable(const PIMColumnMap& columnValues, const char* table);
  // Fills the values of the columns that are already keys of `out` from the matching rows (the last
  // row wins).
  bool getMapValuesWithMapAndPredicatesFromTable(const PIMColumnMap& where, const char* op,
                                                 const char* conjunction, const char* table,
                                                 PIMColumnMap& out);
  // order 2 descending, anything else ascending; a null orderColumn orders nothing.
  bool getResultSetFromTableWithMapAndPredicatesOrderBy(const PIMColumnMap& where, const char* op,
                                                        const char* conjunction, const char* table,
                                                        const char* orderColumn, int order,
                                                        ResultSet& out);
  bool getResultSetFromTableWithMapAndPredicates(const PIMColumnMap& where, const char* op,
                                                 const char* conjunction, const char* table,
                                                 ResultSet& out);

  // ---- Statement builders ----
  // out += " WHERE " + "<column><op>'<value>'" joined by the conjunction; nothing for an empty map.
  static void constructWhereSQLQueryFromMapAndPredicates(const PIMColumnMap& where, const char* op,
                                                         const char* conjunction, std::string& out);
  // out = " a, b, c "; unchanged for no names.
  static void constructSelectStringFromMap(const std::vector<std::string>& names, std::string& out);
  // "( a, b ) VALUES ( 'x', 'y' )".
  static std::string constructInssertStringFromMap(const PIMColumnMap& columnValues);
  static void constructInsertORReplaceRecordSQLQueryWithMapForTable(const PIMColumnMap& columnValues,
                                                                    const char* table,
                                                                    const char* prefix,
                                                                    std::string& out);

  // ---- Schema ----
  // The schema's version: the `pim_meta` row "schema_version".
  static constexpr int kSchemaVersion = 2;
  static constexpr int kSchemaCompatibilityVersion = 1;
  // The schema's CREATE statements, in creation order.
  static const std::vector<std::string>& schemaStatements();
  // The statements that turn a version 0 or 1 database into version 2, in order.
  static std::vector<std::string> upgradeStatements();

  bool createOrUpdatePIMDbSchema();
  bool createCompletePIMDataBase();
  bool updatePIMDbSchema();
  // False when the version row cannot be read. A database without `pim_meta` is version 0.
  bool getPIMDbSchemaVersion(int& version, int& compatibilityVersion);
  bool upgradeSchemaToLatestVersion(int fromVersion);
  bool updateCurrentVersion();

  // The open connection, or null; for tests that need to hold it in a given state.
  sqlite3* connectionForTesting() const { return db_; }

 private:
  bool runInTransaction(const char* begin, const std::vector<std::string>& statements,
                        bool withVersionRows, const char* end, const char* rollback);
  bool tableExists(const char* table, bool& exists);
  int64_t dataVersion();
  // Whether no table but `pim_meta` holds a row; false when that cannot be told.
  bool holdsNoRecords();

  sqlite3* db_ = nullptr;
  int lastError_ = 0;
  // This session created the file itself, exclusively; the device and inode of what it created.
  bool newFile_ = false;
  uint64_t createdDevice_ = 0;
  uint64_t createdInode_ = 0;
  bool transactionEnded_ = false;
  std::string path_;
  // The connection's view of other connections' commits right after the open of a file it created
  // (see closeDB); -1 when there is none.
  int64_t dataVersionAtOpen_ = -1;
};
