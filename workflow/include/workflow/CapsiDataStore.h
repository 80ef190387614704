#pragma once
// CapsiDataStore: one SQLite connection to a store of the older installer technology (the legacy
// payload database "pdb.db"), with its schema table, its status code and the pool that owns the
// texts handed out by querySingle. Plus the store's path helpers (capsi*).
//
// Every operation answers a status code (kCapsi*); nothing is thrown and nothing is logged.
// Statement texts are formatted by SQLite's own formatter, so "%q" doubles single quotes and a
// value from outside never changes what a statement does.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Status codes of the store and of the flat pdb interface.
enum : int32_t {
  kCapsiSuccess = 0,
  kCapsiError = 1,            // path not a regular file; no connection; a schema statement failed
  kCapsiNoMemory = 3,         // SQLITE_NOMEM
  kCapsiIOError = 4,          // IOERR, CORRUPT, FULL, NOTADB; a folder that cannot be made
  kCapsiNoSchema = 5,         // no statement list for a schema version
  kCapsiConstraint = 6,       // SQLITE_CONSTRAINT
  kCapsiNotFound = 8,         // no row, store not open for a SELECT, file absent
  kCapsiInvalidArgument = 10, // null pointer, negative version, path or name too long
  kCapsiPermission = 11,      // PERM, READONLY, CANTOPEN, AUTH; not the superuser
  kCapsiOtherError = 12,      // any other SQLite code
  kCapsiIncompatible = 13,    // stored compatibility version newer than the latest known
  kCapsiBusy = 14,            // SQLITE_BUSY
};

// Longest joined path (bytes) the path helpers build.
constexpr size_t kCapsiMaxPath = 1024;
// Busy time-out of every connection.
constexpr int kCapsiBusyTimeoutMs = 2000;

// One schema version: its statements in order. A table of versions is indexed by version - 1; a
// null entry ends the versions that exist.
using CapsiSchema = const std::vector<std::string>*;
using CapsiSchemaTable = std::vector<CapsiSchema>;

// The schema of "pdb.db", version 1, and the table of its versions.
const std::vector<std::string>& gpdbSchema_v1();
const CapsiSchemaTable& gPdbSchemas();

// Schema kinds: the version assumed when "pcd_meta" cannot be read, and the latest version known.
struct CapsiSchemaVersions {
  int32_t defaultVersion;
  int32_t defaultCompatibilityVersion;
  int32_t latestVersion;
};
CapsiSchemaVersions capsiSchemaVersionsOfKind(int32_t schemaType);

// The status code of an SQLite result code (primary or extended).
int32_t capsiMapSqliteCode(int sqliteCode);

// Blocks handed out by querySingle; all freed together with the pool.
class CapsiPool {
 public:
  const char* add(const char* text, size_t length);
  size_t blockCount() const { return blocks_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

class CapsiDataStore {
 public:
  // Opens at once (dbOpen); status() is the outcome. After a successful open of a store that is not
  // read-only, capsiSetDbAccess(folder, fileName, worldWritable) is applied.
  CapsiDataStore(const std::string& folder, const std::string& fileName,
                 const CapsiSchemaTable* schemas, bool worldWritable, bool readOnly,
                 int32_t schemaType, bool checkSchema, int openFlags);
  ~CapsiDataStore();
  CapsiDataStore(const CapsiDataStore&) = delete;
  CapsiDataStore& operator=(const CapsiDataStore&) = delete;

  // 0 while open; otherwise the code of the failed open, or 1 after a close.
  int32_t status() const { return status_; }
  bool isOpen() const { return status_ == kCapsiSuccess && db_ != nullptr; }

  int32_t dbOpen(int flags);
  int32_t dbClose();
  // A single value: *out is a text owned by the store's pool (null for an SQL NULL), or a static
  // empty text when the statement could not be prepared.
  int32_t querySingle(const char** out, const char* format, ...);
  // A statement whose rows, if any, are not read.
  int32_t queryNR(const char* format, ...);
  int32_t loadSchema(int32_t version);
  int32_t commit();

  size_t poolBlockCount() const { return pool_.blockCount(); }
  sqlite3* connectionForTesting() const { return db_; }

 private:
  // Formats and prepares; *stmt is null on failure. The code of an implicit BEGIN, if any.
  int32_t prepare(sqlite3_stmt** stmt, const char* format, va_list args);
  int32_t exec(const char* sql);

  int32_t status_ = kCapsiError;
  sqlite3* db_ = nullptr;
  bool noImplicitTransaction_ = false;
  CapsiPool pool_;
  std::string folder_;
  std::string fileName_;
  const CapsiSchemaTable* schemas_;
  bool checkSchema_;
  int32_t schemaType_;
};

// ---- Paths ----
// The maker's folder in the machine-wide application-support folder ("<...>/Zubro"); not created.
bool capsiDbPath(std::string& out);
// base + "/" (unless base ends with one) + part without its leading '/'. False when the two lengths
// add up to more than kCapsiMaxPath.
bool capsiPathAppend(const std::string& base, const std::string& part, std::string& out);
bool capsiPathParent(const std::string& path, std::string& out);
// The entry itself (links not followed): exists at all, is a regular file, is a directory.
bool capsiPathExists(const std::string& path);
bool capsiFileExists(const std::string& path);
bool capsiDirectoryExists(const std::string& path);
// Creates the folder and its missing parents; a code.
int32_t capsiCreatePath(const std::string& path);
// One folder, mode 0777 under a umask of 002; 11 unless running as the superuser.
int32_t capsiCreateDirectory(const std::string& path);
// Owner 0:80 (as the superuser) and modes 0755/0644, or 01777/0666 when world-writable, for the
// folder and then the file. Entries are changed through descriptors opened without following links.
// Always 0.
int32_t capsiSetDbAccess(const std::string& folder, const std::string& fileName, bool worldWritable);
// Does nothing.
void capsiFlushFileBuffers(const std::string& path);
