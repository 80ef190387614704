#include "workflow/PIMSqliteWrapper.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"

namespace {

std::mutex& PolicyLock() {
  static std::mutex lock;
  return lock;
}

PIMSqliteWrapper::BusyPolicy& Policy() {
  static PIMSqliteWrapper::BusyPolicy policy;
  return policy;
}

std::function<void()>& BeforeOpenHook() {
  static std::function<void()> hook;
  return hook;
}

// Owns a text handed out by sqlite3_mprintf.
std::string TakeSqliteText(char* text) {
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  sqlite3_free(text);
  return out;
}

// A value as the body of an SQL string literal: every single quote doubled.
std::string QuoteValue(const std::string& value) {
  return TakeSqliteText(sqlite3_mprintf("%q", value.c_str()));
}

// A name as a double-quoted SQL identifier: every double quote doubled.
std::string QuoteName(const char* name) {
  return TakeSqliteText(sqlite3_mprintf("\"%w\"", name));
}

int NoRowsCallback(void*, int, char**, char**) { return 0; }

// Stores the single column of a row, as a decimal integer, in the int given as context.
int CountingCallback(void* context, int columns, char** values, char**) {
  if (columns == 1 && context != nullptr) {
    *static_cast<int*>(context) =
        KivoUtils::StringUtils::NativeStringToInt(values[0] != nullptr ? values[0] : "");
  }
  return 0;
}

int MapCallback(void* context, int columns, char** values, char** names) {
  auto* out = static_cast<PIMColumnMap*>(context);
  for (int i = 0; i < columns; ++i) {
    if (names[i] == nullptr) continue;
    auto it = out->find(names[i]);
    if (it != out->end()) it->second = values[i] != nullptr ? values[i] : "";
  }
  return 0;
}

int ResultSetCallback(void* context, int columns, char** values, char** names) {
  auto* out = static_cast<ResultSet*>(context);
  int row = 0;
  out->addNewRecord(row);
  for (int i = 0; i < columns; ++i) {
    if (names[i] == nullptr) continue;
    out->setValueForKeyAtRow(names[i], row, values[i] != nullptr ? values[i] : "");
  }
  return 0;
}

int Int64Callback(void* context, int columns, char** values, char**) {
  if (columns == 1 && values[0] != nullptr) {
    *static_cast<int64_t*>(context) = std::strtoll(values[0], nullptr, 10);
  }
  return 0;
}

constexpr const char* kCreateDbBegin = "BEGIN TRANSACTION \"CREATE DB\"";
constexpr const char* kCreateDbEnd = "END TRANSACTION \"CREATE DB\"";
constexpr const char* kCreateDbRollback = "ROLLBACK TRANSACTION \"CREATE DB\"";
constexpr const char* kUpgradeBegin = "BEGIN TRANSACTION ";
constexpr const char* kUpgradeEnd = "END TRANSACTION ";
constexpr const char* kUpgradeRollback = "ROLLBACK TRANSACTION ";

constexpr const char* kMetaTable = "pim_meta";
// Permissions of a database file the session creates, before the umask: those SQLite gives one.
constexpr mode_t kNewFileMode = 0644;
constexpr const char* kSchemaVersionKey = "schema_version";
constexpr const char* kCompatibilityVersionKey = "schema_compatibility_version";

// The schema's CREATE statement of `table` with only the table name replaced.
std::string RenamedCreate(const std::string& create, const std::string& table,
                          const std::string& newName) {
  const std::string head = "CREATE TABLE " + table + " ";
  return "CREATE TABLE " + newName + " " + create.substr(head.size());
}

// Whether the database path may go to SQLite: nothing is there yet, or a regular file that is not a
// link. The entry is opened without following a link and without blocking, so a FIFO or a device
// in the file's place is refused at once instead of holding up the open until a writer comes.
bool DatabaseEntryUsable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

// Whether `path` names, without following a link, the regular file of that device and inode; its
// lstat is left in `st`.
bool IsSameFile(const std::string& path, uint64_t device, uint64_t inode, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace

void PIMSqliteWrapper::setBusyPolicy(const BusyPolicy& policy) {
  std::lock_guard<std::mutex> guard(PolicyLock());
  Policy() = policy;
}

PIMSqliteWrapper::BusyPolicy PIMSqliteWrapper::busyPolicy() {
  std::lock_guard<std::mutex> guard(PolicyLock());
  return Policy();
}

void PIMSqliteWrapper::setBeforeOpenHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(PolicyLock());
  BeforeOpenHook() = std::move(hook);
}

PIMSqliteWrapper::~PIMSqliteWrapper() {
  if (!closeDB() && db_ != nullptr) {
    // Still busy after every attempt: let SQLite close it once its last statement is gone.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool PIMSqliteWrapper::initWithDBPath(const char* path, PIMDBOpenMode mode) {
  if (path == nullptr) return false;
  if (db_ != nullptr) return false;
  path_ = path;
  newFile_ = false;
  createdDevice_ = 0;
  createdInode_ = 0;
  transactionEnded_ = false;
  dataVersionAtOpen_ = -1;

  // A read-write session that finds no file creates it here, exclusively, so that it knows the file
  // is its own: one another process makes meanwhile is never taken for it (see closeDB). The empty
  // file is what SQLite itself would have created.
  if (mode != 0) {
    const int fd = ::open(path_.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        newFile_ = true;
        createdDevice_ = st.st_dev;
        createdInode_ = st.st_ino;
      }
      ::close(fd);
    }
  }

  if (!DatabaseEntryUsable(path_)) {
    lastError_ = SQLITE_CANTOPEN;
    return false;
  }

  const int flags = mode != 0 ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(PolicyLock());
    hook = BeforeOpenHook();
  }
  if (hook) hook();

  sqlite3* db = nullptr;
  lastError_ = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (lastError_ != SQLITE_OK) {
    if (db != nullptr) sqlite3_close(db);
    // The empty file created above goes again, as long as it is still that file and still empty.
    struct stat st {};
    if (newFile_ && IsSameFile(path_, createdDevice_, createdInode_, st) && st.st_size == 0) {
      ::unlink(path_.c_str());
    }
    newFile_ = false;
    return false;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, busyPolicy().busyTimeoutMs);
  // The upgrade statements spell the text 64Bit in double quotes; keep that meaning on builds that
  // switch double-quoted texts off by default.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);

  // Commits of other connections are looked for from the open on. A file that already holds a
  // schema has been written by another connection since it was created here: it is kept.
  int64_t versionAtOpen = -1;
  if (newFile_) {
    versionAtOpen = dataVersion();
    int objects = -1;
    const int saved = lastError_;
    if (!executeGeneralSQLQueryWithCallbackAndContext("select count(*) from sqlite_master",
                                                      CountingCallback, &objects) ||
        objects != 0) {
      newFile_ = false;
    }
    lastError_ = saved;
  }

  if (!createOrUpdatePIMDbSchema()) return false;
  dataVersionAtOpen_ = versionAtOpen;
  return true;
}

bool PIMSqliteWrapper::holdsNoRecords() {
  std::vector<std::string> tables;
  auto collect = [](void* context, int columns, char** values, char**) {
    if (columns == 1 && values[0] != nullptr) {
      static_cast<std::vector<std::string>*>(context)->push_back(values[0]);
    }
    return 0;
  };
  if (!executeGeneralSQLQueryWithCallbackAndContext(
          "SELECT name FROM sqlite_master WHERE type = 'table'", collect, &tables)) {
    return false;
  }
  for (const std::string& table : tables) {
    if (table == kMetaTable || table.rfind("sqlite_", 0) == 0) continue;
    int rows = -1;
    const std::string sql = "SELECT EXISTS (SELECT 1 FROM " + QuoteName(table.c_str()) + ")";
    if (!executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), CountingCallback, &rows) ||
        rows != 0) {
      return false;
    }
  }
  return true;
}

int64_t PIMSqliteWrapper::dataVersion() {
  int64_t version = -1;
  const int saved = lastError_;
  if (!executeGeneralSQLQueryWithCallbackAndContext("PRAGMA data_version", Int64Callback, &version)) {
    version = -1;
  }
  lastError_ = saved;
  return version;
}

bool PIMSqliteWrapper::closeDB() {
  if (db_ == nullptr) return true;

  // The file this session created itself (and nobody else) is removed again unless a transaction
  // was ended on it, and only while it is still that very file at the path, no other connection has
  // committed anything to it since the open, and no table but the version rows holds a row. The
  // checks and the removal are made under the database's exclusive lock, so no other connection
  // commits between them (one that opened the file before writes nothing to the removed file: SQLite
  // refuses a write to a database that has been unlinked). A lock that cannot be had within the busy
  // time-out (another connection is using the file) keeps the file.
  if (newFile_ && !transactionEnded_ && dataVersionAtOpen_ >= 0 &&
      sqlite3_next_stmt(db_, nullptr) == nullptr &&
      sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    int moved = 1;
    struct stat st {};
    if (dataVersion() == dataVersionAtOpen_ && holdsNoRecords() &&
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved == 0 && IsSameFile(path_, createdDevice_, createdInode_, st)) {
      ::unlink(path_.c_str());
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  const BusyPolicy policy = busyPolicy();
  for (int attempt = 1;; ++attempt) {
    lastError_ = sqlite3_close(db_);
    if (lastError_ != SQLITE_BUSY || attempt >= kBusyAttempts) break;
    if (policy.sleepMs != nullptr) {
      policy.sleepMs(policy.closeRetryDelayMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(policy.closeRetryDelayMs));
    }
  }
  if (lastError_ != SQLITE_OK) return false;

  db_ = nullptr;
  return true;
}

bool PIMSqliteWrapper::executeGeneralSQLQueryWithCallbackAndContext(const char* sql,
                                                                    PIMRowCallback callback,
                                                                    void* context) {
  if (db_ == nullptr || sql == nullptr) return false;
  char* error = nullptr;
  for (int attempt = 1;; ++attempt) {
    if (error != nullptr) {
      sqlite3_free(error);
      error = nullptr;
    }
    lastError_ = sqlite3_exec(db_, sql, callback, context, &error);
    if (lastError_ != SQLITE_BUSY || attempt >= kBusyAttempts) break;
  }
  if (error != nullptr) sqlite3_free(error);
  return lastError_ == SQLITE_OK;
}

bool PIMSqliteWrapper::beginTransction(const char* name) {
  if (name == nullptr) return false;
  const std::string sql = "BEGIN TRANSACTION " + QuoteName(name);
  return executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), NoRowsCallback, nullptr);
}

bool PIMSqliteWrapper::endTransaction(const char* name) {
  if (name == nullptr) return false;
  const std::string sql = "END TRANSACTION " + QuoteName(name);
  if (!executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), NoRowsCallback, nullptr)) {
    return false;
  }
  KivoUtils::FileUtils::FlushFileBuffers(path_);
  transactionEnded_ = true;
  return true;
}

// ---- Builders ----

void PIMSqliteWrapper::constructWhereSQLQueryFromMapAndPredicates(const PIMColumnMap& where,
                                                                  const char* op,
                                                                  const char* conjunction,
                                                                  std::string& out) {
  if (where.empty()) {
    out.clear();
    return;
  }
  const std::string oper = op != nullptr ? op : "";
  const std::string conj = conjunction != nullptr ? conjunction : "";
  std::string clause;
  bool first = true;
  for (const auto& [column, value] : where) {
    if (!first) clause += conj;
    first = false;
    clause += column + oper + "'" + QuoteValue(value) + "'";
  }
  out += " WHERE " + clause;
}

void PIMSqliteWrapper::constructSelectStringFromMap(const std::vector<std::string>& names,
                                                    std::string& out) {
  if (names.empty()) return;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  out = " " + list + " ";
}

std::string PIMSqliteWrapper::constructInssertStringFromMap(const PIMColumnMap& columnValues) {
  std::string columns;
  std::string values;
  bool first = true;
  for (const auto& [column, value] : columnValues) {
    if (!first) {
      columns += ", ";
      values += ", ";
    }
    first = false;
    columns += column;
    values += "'" + QuoteValue(value) + "'";
  }
  return "( " + columns + " ) VALUES ( " + values + " )";
}

void PIMSqliteWrapper::constructInsertORReplaceRecordSQLQueryWithMapForTable(
    const PIMColumnMap& columnValues, const char* table, const char* prefix, std::string& out) {
  out += std::string(prefix != nullptr ? prefix : "") + (table != nullptr ? table : "") +
         constructInssertStringFromMap(columnValues);
}

// ---- Map-based operations ----

bool PIMSqliteWrapper::insertOrReplaceRecordWithMapIntoTable(const PIMColumnMap& columnValues,
                                                             const char* table) {
  if (table == nullptr || columnValues.empty()) return false;
  std::string sql;
  constructInsertORReplaceRecordSQLQueryWithMapForTable(columnValues, table,
                                                        "INSERT OR REPLACE INTO ", sql);
  return executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), NoRowsCallback, nullptr);
}

bool PIMSqliteWrapper::getMapValuesWithMapAndPredicatesFromTable(const PIMColumnMap& where,
                                                                 const char* op,
                                                                 const char* conjunction,
                                                                 const char* table,
                                                                 PIMColumnMap& out) {
  if (table == nullptr) return false;
  std::string sql = std::string("SELECT * FROM ") + table;
  if (!where.empty()) {
    std::string clause;
    constructWhereSQLQueryFromMapAndPredicates(where, op, conjunction, clause);
    sql += clause;
  }
  return executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), MapCallback, &out);
}

bool PIMSqliteWrapper::getResultSetFromTableWithMapAndPredicatesOrderBy(
    const PIMColumnMap& where, const char* op, const char* conjunction, const char* table,
    const char* orderColumn, int order, ResultSet& out) {
  if (table == nullptr) return false;
  std::string clause;
  constructWhereSQLQueryFromMapAndPredicates(where, op, conjunction, clause);
  std::vector<std::string> names;
  out.getColumnNames(names);
  std::string columns;
  constructSelectStringFromMap(names, columns);
  if (columns.empty()) columns = " * ";
  std::string sql = "SELECT " + columns + " FROM " + table + clause;
  if (orderColumn != nullptr) {
    sql += std::string(" ORDER BY ") + orderColumn + (order == 2 ? " DESC " : " ASC ");
  }
  return executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), ResultSetCallback, &out);
}

bool PIMSqliteWrapper::getResultSetFromTableWithMapAndPredicates(const PIMColumnMap& where,
                                                                 const char* op,
                                                                 const char* conjunction,
                                                                 const char* table, ResultSet& out) {
  return getResultSetFromTableWithMapAndPredicatesOrderBy(where, op, conjunction, table, nullptr, 0,
                                                          out);
}

// ---- Schema ----

const std::vector<std::string>& PIMSqliteWrapper::schemaStatements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
      "ProcessorFamily) )",
      "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint "
      "pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )",
      "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion "
      "varchar(36), ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY "
      "(SAPCode, ProductVersion, ProcessorFamily, Key) )",
      "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion "
      "varchar(36), ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion "
      "varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
      "ProcessorFamily, PackageName, PackageVersion, Key) )",
      "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "ProcessorFamily varchar(36), ReferencingSAPCode varchar(36), ReferencingProductVersion "
      "varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY "
      "(SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, "
      "ReferencingProcessorFamily) )",
      "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
      "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  "
      "constraint pk PRIMARY KEY (PackageName, PackageVersion, SAPCode, ProductVersion, "
      "ProcessorFamily) )",
      "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36) , "
      "ProcessorFamily varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY "
      "(SAPCode, ProductVersion, ProcessorFamily, Action, TimeOfAction) )",
      "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )",
  };
  return statements;
}

std::vector<std::string> PIMSqliteWrapper::upgradeStatements() {
  // One table of the old schema: its CREATE statement (index into schemaStatements), the columns it
  // already had, and the processor-family columns that every copied row gets as "64Bit".
  struct TableUpgrade {
    const char* table;
    size_t create;
    const char* copiedColumns;
    std::vector<const char*> familyColumns;
  };
  static const TableUpgrade kTables[] = {
      {"product_installation_info", 0, "SAPCode, ProductVersion, Status", {"ProcessorFamily"}},
      {"product_installation_meta_info", 2, "SAPCode, ProductVersion, Key, Value", {"ProcessorFamily"}},
      {"package_installation_info", 1, "SAPCode, ProductVersion, PackageName, PackageVersion",
       {"ProcessorFamily"}},
      {"package_installation_meta_info", 3,
       "SAPCode, ProductVersion, PackageName, PackageVersion, Key, Value", {"ProcessorFamily"}},
      {"product_reference_info", 4,
       "SAPCode, ProductVersion, ReferencingSAPCode, ReferencingProductVersion, Type",
       {"ProcessorFamily", "ReferencingProcessorFamily"}},
      {"Package_reference_info", 5, "PackageName, PackageVersion, SAPCode, ProductVersion, Type",
       {"ProcessorFamily"}},
      {"user_action_info", 6, "SAPCode, ProductVersion, Action, TimeOfAction", {"ProcessorFamily"}},
  };

  std::vector<std::string> statements = {
      "DROP INDEX PackageInstallationInfo_index_all ",
      "DROP INDEX PackageInstallationMetaInfo_index_all ",
      "DROP INDEX ProductInstallationInfo_index_all ",
      "DROP INDEX ProductInstallationMetaInfo_index_all ",
  };
  for (const TableUpgrade& t : kTables) {
    const std::string table = t.table;
    const std::string fresh = table + "_new";
    statements.push_back(RenamedCreate(schemaStatements()[t.create], table, fresh));
    statements.push_back("INSERT INTO " + fresh + " ( " + t.copiedColumns + " ) SELECT " +
                         t.copiedColumns + " FROM " + table);
    for (const char* column : t.familyColumns) {
      statements.push_back("UPDATE " + fresh + " SET " + column + " = \"64Bit\"");
    }
    statements.push_back("DROP TABLE " + table);
    statements.push_back("ALTER TABLE " + fresh + " RENAME TO " + table);
  }
  return statements;
}

bool PIMSqliteWrapper::createOrUpdatePIMDbSchema() {
  int objects = 0;
  if (!executeGeneralSQLQueryWithCallbackAndContext("select count(*) from sqlite_master",
                                                    CountingCallback, &objects)) {
    return false;
  }
  if (objects == 0) return createCompletePIMDataBase();
  return updatePIMDbSchema();
}

bool PIMSqliteWrapper::runInTransaction(const char* begin, const std::vector<std::string>& statements,
                                        bool withVersionRows, const char* end,
                                        const char* rollback) {
  if (!executeGeneralSQLQueryWithCallbackAndContext(begin, NoRowsCallback, nullptr)) return false;
  bool ok = true;
  for (const std::string& sql : statements) {
    if (!executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), NoRowsCallback, nullptr)) {
      ok = false;
      break;
    }
  }
  if (ok && withVersionRows) ok = updateCurrentVersion();
  // A commit that does not go through leaves nothing behind either: the work is rolled back.
  if (ok && executeGeneralSQLQueryWithCallbackAndContext(end, NoRowsCallback, nullptr)) return true;

  const int failure = lastError_ != SQLITE_OK ? lastError_ : SQLITE_ERROR;
  executeGeneralSQLQueryWithCallbackAndContext(rollback, NoRowsCallback, nullptr);
  lastError_ = failure;
  return false;
}

bool PIMSqliteWrapper::createCompletePIMDataBase() {
  return runInTransaction(kCreateDbBegin, schemaStatements(), true, kCreateDbEnd, kCreateDbRollback);
}

bool PIMSqliteWrapper::updateCurrentVersion() {
  return insertOrReplaceRecordWithMapIntoTable(
             {{"Key", kSchemaVersionKey}, {"Value", std::to_string(kSchemaVersion)}}, kMetaTable) &&
         insertOrReplaceRecordWithMapIntoTable(
             {{"Key", kCompatibilityVersionKey},
              {"Value", std::to_string(kSchemaCompatibilityVersion)}},
             kMetaTable);
}

bool PIMSqliteWrapper::tableExists(const char* table, bool& exists) {
  int count = 0;
  const std::string sql =
      "select count(*) from sqlite_master where type = 'table' and name = '" + QuoteValue(table) + "'";
  if (!executeGeneralSQLQueryWithCallbackAndContext(sql.c_str(), CountingCallback, &count)) {
    return false;
  }
  exists = count > 0;
  return true;
}

bool PIMSqliteWrapper::getPIMDbSchemaVersion(int& version, int& compatibilityVersion) {
  bool hasMeta = false;
  if (!tableExists(kMetaTable, hasMeta)) return false;
  if (!hasMeta) {
    version = 0;
    compatibilityVersion = 0;
    return true;
  }
  PIMColumnMap value = {{"Value", ""}};
  if (!getMapValuesWithMapAndPredicatesFromTable({{"Key", kSchemaVersionKey}}, " == ", " AND ",
                                                 kMetaTable, value)) {
    return false;
  }
  PIMColumnMap compatibility = {{"Value", ""}};
  if (!getMapValuesWithMapAndPredicatesFromTable({{"Key", kCompatibilityVersionKey}}, " == ",
                                                 " AND ", kMetaTable, compatibility)) {
    return false;
  }
  version = KivoUtils::StringUtils::NativeStringToInt(value["Value"]);
  compatibilityVersion = KivoUtils::StringUtils::NativeStringToInt(compatibility["Value"]);
  return true;
}

bool PIMSqliteWrapper::updatePIMDbSchema() {
  int version = 0;
  int compatibility = 0;
  if (!getPIMDbSchemaVersion(version, compatibility)) return false;
  if (version == 0 || version == 1) return upgradeSchemaToLatestVersion(version);
  // Version 2 is current. A later version was written by a newer install engine: its tables are
  // read as they are and nothing is changed.
  return true;
}

bool PIMSqliteWrapper::upgradeSchemaToLatestVersion(int fromVersion) {
  if (fromVersion != 0 && fromVersion != 1) return true;
  std::vector<std::string> statements;
  bool hasMeta = true;
  if (!tableExists(kMetaTable, hasMeta)) return false;
  if (!hasMeta) statements.push_back(schemaStatements().back());
  for (std::string& sql : upgradeStatements()) statements.push_back(std::move(sql));
  // One transaction: the database is either fully upgraded and marked as version 2, or left exactly
  // as it was.
  return runInTransaction(kUpgradeBegin, statements, true, kUpgradeEnd, kUpgradeRollback);
}
