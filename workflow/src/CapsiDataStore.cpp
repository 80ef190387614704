// The legacy payload store: connection, schema check and load, statements and its path helpers.
#include "workflow/CapsiDataStore.h"

#include <fcntl.h>
#include <libgen.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Settings.h"

namespace {

// The group that owns the machine-wide store (the administrators' group of the original system).
constexpr gid_t kStoreGroup = 80;

// Case-sensitive, and the prefix must stand at the very start: prepare() sorts statements with it,
// so " select" or "insert " would not be recognised there. A text shorter than the prefix simply
// fails to match.
bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A stored version number: a decimal parse as atoi does it, clamped to 32 bits.
int32_t ParseVersion(const char* text) {
  // A null text counts as version 0. Text without leading digits also gives 0, "2b" gives 2, and
  // "5000000000" is held at INT32_MAX instead of wrapping to a wrong, possibly negative version.
  if (text == nullptr) return 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// The statements that build version 1, run by loadSchema one by one and in this order: tables come
// first because the triggers and the inserted rows need them. Each entry is executed on its own,
// so the closing semicolon is optional. The two version rows are what dbOpen reads at the next
// open; the column is TEXT, so the number 1 is stored as "1". The function-local static keeps the
// returned reference valid for the callers that hold a pointer to it.
const std::vector<std::string>& gpdbSchema_v1() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE pcd_meta ( key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (key) );",
      "CREATE TABLE payloads( PayloadID TEXT NOT NULL, productFamily TEXT ,productName TEXT , "
      "version TEXT , signature TEXT ,\tinstallState INT NOT NULL DEFAULT 0, installTime INT, "
      "PRIMARY KEY (PayloadID) );",
      // The reference names "dependency_types" while the table is "dependency_type": kept as the
      // stores already on disk have it.
      "CREATE TABLE dependencies( PayloadID TEXT NOT NULL REFERENCES payloads(PayloadID) ON DELETE "
      "CASCADE, PayloadIDb TEXT NOT NULL, type INTEGER NOT NULL REFERENCES dependency_types(type), "
      "PRIMARY KEY (PayloadID, PayloadIDb) );",
      "CREATE TABLE dependency_type( type INTEGER NOT NULL, description TEXT NOT NULL, PRIMARY KEY "
      "(type) );",
      "CREATE TABLE payload_data ( PayloadID TEXT NOT NULL REFERENCES payloads (PayloadID), domain "
      "TEXT NOT NULL, key TEXT NOT NULL, value TEXT, PRIMARY KEY (PayloadID, domain, key) );",
      "CREATE TABLE upgraded_payloads ( payloadIDOriginal TEXT NOT NULL , payloadIDUpgraded TEXT NOT "
      "NULL REFERENCES payloads (PayloadID), PRIMARY KEY (payloadIDOriginal, payloadIDUpgraded) );",
      "CREATE TABLE user_actions ( product_id TEXT NOT NULL, actor TEXT , time_action TEXT NOT "
      "NULL);",
      "CREATE TRIGGER ctd_payloads BEFORE DELETE ON payloads FOR EACH ROW BEGIN DELETE FROM "
      "dependencies WHERE PayloadID = OLD.PayloadID;DELETE FROM payload_data WHERE PayloadID = "
      "OLD.PayloadID; END;",
      "CREATE TRIGGER cti_dependencies BEFORE INSERT ON dependencies FOR EACH ROW BEGIN SELECT "
      "RAISE(ABORT, 'cti_dependencies: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads "
      "WHERE PayloadID = NEW.PayloadID) IS NULL; END;",
      "CREATE TRIGGER ctu_dependencies BEFORE UPDATE ON dependencies FOR EACH ROW BEGIN SELECT "
      "RAISE(ABORT, 'ctu_dependencies: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads "
      "WHERE PayloadID = NEW.PayloadID) IS NULL; END;",
      "CREATE TRIGGER cti_payload_data BEFORE INSERT ON payload_data FOR EACH ROW BEGIN SELECT "
      "RAISE(ABORT, 'cti_payload_data: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads "
      "WHERE PayloadID = NEW.PayloadID) IS NULL; END;",
      "CREATE TRIGGER ctu_payload_data BEFORE UPDATE ON payload_data FOR EACH ROW BEGIN SELECT "
      "RAISE(ABORT, 'ctu_payload_data: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads "
      "WHERE PayloadID = NEW.PayloadID) IS NULL; END;",
      "INSERT INTO pcd_meta (key, value) VALUES ('schema_version', 1);",
      "INSERT INTO pcd_meta (key, value) VALUES ('schema_compatibility_version', 1);",
      "INSERT INTO dependency_type VALUES (0,'Conflicts')",
      "INSERT INTO dependency_type VALUES (1,'Upgrades')",
      "INSERT INTO dependency_type VALUES (2,'Requires')",
      "INSERT INTO dependency_type VALUES (3,'Required')",
      "INSERT INTO dependency_type VALUES (4,'Critical')",
      "INSERT INTO dependency_type VALUES (5,'Recommended')",
      "INSERT INTO dependency_type VALUES (6,'loadPatch')",
      "INSERT INTO dependency_type VALUES (7,'loadLangPack')",
  };
  return statements;
}

// Indexed by version minus one: version 1 is entry 0. A null entry makes loadSchema answer
// kCapsiNoSchema for that version and for every higher one.
const CapsiSchemaTable& gPdbSchemas() {
  // Version 1 only; the empty entries mark versions that do not exist.
  static const CapsiSchemaTable table = {&gpdbSchema_v1(), nullptr, nullptr, nullptr};
  return table;
}

// Gives the versions assumed for a store that does not state its own, and the latest version
// dbOpen tries to reach. An unknown kind is treated like kind 0.
CapsiSchemaVersions capsiSchemaVersionsOfKind(int32_t schemaType) {
  switch (schemaType) {
    case 0: return {0, 0, 2};
    case 1: return {0, 0, 1};
    case 2: return {1, 1, 3};
    default: return {0, 0, 2};
  }
}

int32_t capsiMapSqliteCode(int sqliteCode) {
  // The low byte is the primary code, so extended codes fall in with their family: 266 (a read
  // error) & 0xff is 10, SQLITE_IOERR. SQLITE_ROW and SQLITE_DONE both become success, so a caller
  // that must tell a row from the end has to look at the raw code first. SQLITE_ERROR, as for a
  // missing table, lands in the default.
  switch (sqliteCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return kCapsiSuccess;
    case SQLITE_NOMEM: return kCapsiNoMemory;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_NOTADB: return kCapsiIOError;
    case SQLITE_CONSTRAINT: return kCapsiConstraint;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY: return kCapsiNotFound;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return kCapsiPermission;
    case SQLITE_BUSY: return kCapsiBusy;
    default: return kCapsiOtherError;
  }
}

// Copies the text into a block of its own, so pointers handed out earlier stay valid when further
// texts are added. Bytes after an embedded NUL are copied too, but a reader of the C string stops
// at the first one.
const char* CapsiPool::add(const char* text, size_t length) {
  auto block = std::make_unique<char[]>(length + 1);
  std::memcpy(block.get(), text, length);
  block[length] = '\0';
  blocks_.push_back(std::move(block));
  return blocks_.back().get();
}

// ---- Store ----

CapsiDataStore::CapsiDataStore(const std::string& folder, const std::string& fileName,
                               const CapsiSchemaTable* schemas, bool worldWritable, bool readOnly,
                               int32_t schemaType, bool checkSchema, int openFlags)
    : folder_(folder),
      fileName_(fileName),
      schemas_(schemas),
      checkSchema_(checkSchema),
      schemaType_(schemaType) {
  // dbOpen changes status_ itself while it works, and this assignment has the last word: after a
  // failed open status_ holds the precise reason, not the general error left by dbClose. prepare()
  // later returns that reason for statements that are not a SELECT.
  status_ = dbOpen(openFlags);
  // Comes after the open because the database file may not have existed before it.
  if (status_ == kCapsiSuccess && !readOnly) capsiSetDbAccess(folder_, fileName_, worldWritable);
}

// SQLite rolls back a transaction still open when its connection closes, so writes that must last
// need a commit() first.
CapsiDataStore::~CapsiDataStore() { dbClose(); }

// Opens the file, creating its folder if needed, then, when schema checking is on, compares the
// stored versions with the kind's latest and loads the missing schema versions one after the
// other. Failures past the successful open close the connection again, except a failure at the
// first missing version.
int32_t CapsiDataStore::dbOpen(int flags) {
  std::string path;
  if (!capsiPathAppend(folder_, fileName_, path)) return kCapsiInvalidArgument;
  // A link, folder or other non-regular entry under the name is refused with kCapsiError. Only
  // when nothing is there is the folder path created, which needs root if a folder is really
  // missing.
  if (!capsiFileExists(path)) {
    if (capsiPathExists(path)) return kCapsiError;
    const int32_t created = capsiCreatePath(folder_);
    if (created != kCapsiSuccess) return created;
  }

  // The file was checked to be a regular file (or absent); a link put in its place since is not
  // followed either.
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails, and it must be closed to free
    // it; closing a null handle does nothing.
    sqlite3_close(db);
    return capsiMapSqliteCode(opened);
  }
  db_ = db;
  // Makes a statement wait for another connection's lock up to this limit before it fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, kCapsiBusyTimeoutMs);
  // Must be set before the version queries: dbClose does nothing while status_ is not success, so
  // the failure exits below would otherwise leave the connection open.
  status_ = kCapsiSuccess;
  if (!checkSchema_) return kCapsiSuccess;

  const CapsiSchemaVersions kind = capsiSchemaVersionsOfKind(schemaType_);
  int32_t version = kind.defaultVersion;
  int32_t compatibility = kind.defaultCompatibilityVersion;
  const char* value = nullptr;
  // In a new database pcd_meta does not exist, so this query fails, the defaults stay in force and
  // the loop below builds the schema.
  int32_t queried = querySingle(&value, "SELECT value FROM pcd_meta WHERE key = 'schema_version'");
  if (queried == kCapsiSuccess) {
    if (value != nullptr) version = ParseVersion(value);
    value = nullptr;
    queried = querySingle(&value,
                          "SELECT value FROM pcd_meta WHERE key = 'schema_compatibility_version'");
    if (queried == kCapsiSuccess && value != nullptr) compatibility = ParseVersion(value);
  }

  // The compatibility version is the oldest reader the store accepts. With a latest version of 3,
  // a store at version 5 and compatibility 2 is opened as it is, while one with compatibility 4 is
  // closed and refused.
  if (kind.latestVersion < compatibility) {
    dbClose();
    return kCapsiIncompatible;
  }
  // Nothing to load. The store is still refused if the compatibility version could not be read,
  // since queried then holds that query's failure.
  if (version >= kind.latestVersion) {
    if (queried != kCapsiSuccess) dbClose();
    return queried;
  }
  // Each version is committed by itself. From version 1 with latest 3: if 2 fails, the open
  // succeeds at version 1; if 2 loads and 3 fails, the connection is closed with the error, and
  // version 2 stays in the file.
  for (int32_t next = version + 1; next <= kind.latestVersion; ++next) {
    const int32_t loaded = loadSchema(next);
    if (loaded == kCapsiSuccess) continue;
    // A failure at the first version leaves a usable store at its old version.
    if (next == version + 1) return kCapsiSuccess;
    dbClose();
    return loaded;
  }
  return kCapsiSuccess;
}

int32_t CapsiDataStore::dbClose() {
  // Makes a repeated close harmless: the first one sets status_ to kCapsiError and db_ to null.
  if (status_ != kCapsiSuccess || db_ == nullptr) return kCapsiSuccess;
  // Refuses with SQLITE_BUSY while a statement is open. That code is still what the caller gets,
  // even though the deferred close then takes over the connection.
  int closed = sqlite3_close(db_);
  // Every statement is finalised before its call returns; should one still be open, the connection
  // is closed once it is, rather than leaked.
  if (closed != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
  status_ = kCapsiError;
  return capsiMapSqliteCode(closed);
}

// Runs the SQL directly, without prepare()'s implicit BEGIN, which is why the transaction commands
// and the schema load go through here.
int32_t CapsiDataStore::exec(const char* sql) {
  return capsiMapSqliteCode(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

int32_t CapsiDataStore::prepare(sqlite3_stmt** stmt, const char* format, va_list args) {
  *stmt = nullptr;
  char* text = sqlite3_vmprintf(format, args);
  if (text == nullptr) return kCapsiNoMemory;
  int32_t result = kCapsiSuccess;
  if (!isOpen()) {
    // A store that is not open reads as empty: a SELECT finds nothing, while other statements get
    // the status.
    result = StartsWith(text, "SELECT") ? kCapsiNotFound : status_;
  } else {
    // Autocommit is non-zero only while no transaction is open. The first INSERT therefore issues
    // BEGIN, a following UPDATE finds autocommit at 0 and joins the same transaction, and commit()
    // ends it for both.
    if (!noImplicitTransaction_ && sqlite3_get_autocommit(db_) != 0 &&
        (StartsWith(text, "INSERT ") || StartsWith(text, "UPDATE ") || StartsWith(text, "DELETE "))) {
      // Stays open until the next commit (at the latest when the session closes).
      result = exec("BEGIN");
    }
    // Only the first statement in the text is compiled; what follows it is ignored. Text without a
    // statement gives SQLITE_OK and a null stmt, which the callers check for.
    const int prepared = sqlite3_prepare(db_, text, -1, stmt, nullptr);
    if (prepared != SQLITE_OK) {
      *stmt = nullptr;
      result = capsiMapSqliteCode(prepared);
      if (result == kCapsiSuccess) result = kCapsiOtherError;
    }
  }
  // The text came from SQLite's allocator and must go back to it; the compiled statement does not
  // depend on it.
  sqlite3_free(text);
  return result;
}

// Returns the first column of the first row. *out is an empty string when no statement could be
// prepared, null when there is no row or the value is NULL, and otherwise a copy in the pool that
// outlives the statement. Success can thus come with a null *out, so callers check both.
int32_t CapsiDataStore::querySingle(const char** out, const char* format, ...) {
  if (out == nullptr || format == nullptr) return kCapsiInvalidArgument;
  static const char kEmpty[] = "";
  *out = kEmpty;
  sqlite3_stmt* stmt = nullptr;
  va_list args;
  va_start(args, format);
  const int32_t prepared = prepare(&stmt, format, args);
  va_end(args);
  if (stmt == nullptr) return prepared == kCapsiSuccess ? kCapsiNotFound : prepared;

  *out = nullptr;
  int32_t result;
  const int step = sqlite3_step(stmt);
  if (step == SQLITE_ROW) {
    // Fetched before the byte count, so that the count belongs to the UTF-8 form. SQLite frees
    // this text with the statement, hence the copy.
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text != nullptr) {
      *out = pool_.add(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    result = kCapsiSuccess;
  } else if (step == SQLITE_DONE) {
    result = kCapsiNotFound;
  } else if (step == SQLITE_ERROR) {
    // The finalisation carries the specific error of the statement.
    result = kCapsiSuccess;
  } else {
    result = capsiMapSqliteCode(step);
  }
  const int finalized = sqlite3_finalize(stmt);
  // With sqlite3_prepare a step reports most failures only as SQLITE_ERROR, so the code from the
  // finalisation replaces the earlier result.
  if (finalized != SQLITE_OK) result = capsiMapSqliteCode(finalized);
  return result;
}

// For statements whose rows do not matter: steps to the end, discards any rows and reports whether
// the statement completed.
int32_t CapsiDataStore::queryNR(const char* format, ...) {
  if (format == nullptr) return kCapsiInvalidArgument;
  sqlite3_stmt* stmt = nullptr;
  va_list args;
  va_start(args, format);
  const int32_t prepared = prepare(&stmt, format, args);
  va_end(args);
  if (stmt == nullptr) return prepared;

  int step;
  do {
    step = sqlite3_step(stmt);
  } while (step == SQLITE_ROW);
  int32_t result = step == SQLITE_DONE ? kCapsiSuccess : capsiMapSqliteCode(step);
  const int finalized = sqlite3_finalize(stmt);
  // This is where a specific failure appears: when a trigger such as cti_dependencies aborts an
  // insert, the finalisation gives SQLITE_CONSTRAINT and the caller gets kCapsiConstraint.
  if (finalized != SQLITE_OK) result = capsiMapSqliteCode(finalized);
  return result;
}

// Applies exactly one version, all or nothing; the caller has to go through the versions in
// ascending order.
int32_t CapsiDataStore::loadSchema(int32_t version) {
  if (db_ == nullptr) return kCapsiError;
  if (version < 0) return kCapsiInvalidArgument;
  if (schemas_ == nullptr || version == 0) return kCapsiNoSchema;
  // Every version up to the wanted one must exist. With gPdbSchemas, version 2 stops at the null
  // entry 1, before a transaction is begun.
  for (int32_t i = 0; i < version; ++i) {
    if (static_cast<size_t>(i) >= schemas_->size() || (*schemas_)[static_cast<size_t>(i)] == nullptr) {
      return kCapsiNoSchema;
    }
  }
  const std::vector<std::string>& statements = *(*schemas_)[static_cast<size_t>(version - 1)];
  exec("BEGIN");
  for (const std::string& statement : statements) {
    if (exec(statement.c_str()) != kCapsiSuccess) {
      // SQLite undoes table and trigger creation as well, so no half-built version stays behind.
      exec("ROLLBACK");
      return kCapsiError;
    }
  }
  return exec("COMMIT");
}

// Ends the transaction that prepare() opened. A store that is not open has nothing to commit and
// counts as success.
int32_t CapsiDataStore::commit() {
  if (!isOpen()) return kCapsiSuccess;
  // A COMMIT without an open transaction is an error in SQLite, so it is sent only when there is
  // one.
  if (sqlite3_get_autocommit(db_) == 0) {
    const int32_t committed = exec("COMMIT");
    if (committed != kCapsiSuccess) return committed;
  }
  capsiFlushFileBuffers(folder_);
  return kCapsiSuccess;
}

// ---- Paths ----

bool capsiDbPath(std::string& out) {
  // The machine-wide application-support folder, found without creating it.
  const std::string support = kivo::platform::MapSystemPath("/Library/Application Support");
  // 6 is the length of "/Zubro". On failure out is left unchanged.
  if (support.size() + 6 > kCapsiMaxPath) return false;
  out = support + "/Zubro";
  return true;
}

// Joins with exactly one slash between the two: "/x/" and "//y" give "/x/y". An empty base gives
// an absolute path, "/y". out is assigned last, so it may be the same string as base or part.
bool capsiPathAppend(const std::string& base, const std::string& part, std::string& out) {
  if (base.size() + part.size() > kCapsiMaxPath) return false;
  std::string joined = base;
  if (joined.empty() || joined.back() != '/') joined += '/';
  size_t start = 0;
  while (start < part.size() && part[start] == '/') ++start;
  joined.append(part, start, std::string::npos);
  out = std::move(joined);
  return true;
}

bool capsiPathParent(const std::string& path, std::string& out) {
  // dirname may write into its argument and may return a pointer into it, so it works on a copy
  // that lives until out is assigned. "/a/b" gives "/a", "name" gives "." and "/" stays "/".
  std::string copy = path;
  out = ::dirname(copy.data());
  return true;
}

bool capsiPathExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link counts as present even if its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool capsiFileExists(const std::string& path) {
  struct stat st {};
  // A link to a regular file does not count as a file here, which is how dbOpen comes to refuse
  // it.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool capsiDirectoryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works upwards to the nearest existing ancestor, then creates folders on the way back: with only
// "/a" present, "/a/b/c" makes "/a/b" and then "/a/b/c". An ancestor that exists but is a link or
// a file ends it with kCapsiIOError.
int32_t capsiCreatePath(const std::string& path) {
  if (capsiPathExists(path)) return capsiDirectoryExists(path) ? kCapsiSuccess : kCapsiIOError;
  std::string parent;
  // A path that is its own parent, "/" or ".", would recurse for ever without this check.
  if (path.empty() || !capsiPathParent(path, parent) || parent == path) return kCapsiIOError;
  const int32_t made = capsiCreatePath(parent);
  if (made != kCapsiSuccess) return made;
  return capsiCreateDirectory(path);
}

int32_t capsiCreateDirectory(const std::string& path) {
  if (::geteuid() != 0) return kCapsiPermission;
  // The folder gets 0775, what 0777 under a umask of 002 gives. The mode is set on the new folder
  // itself, not through the umask: the umask belongs to the whole process, and the other threads
  // of an elevated run would make their files group-writable while it was changed.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The folder starts as 0700 and is opened up through its own descriptor, so the mode cannot
    // land on a link's target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool set = fd >= 0 && ::fchmod(fd, 0775) == 0;
    if (fd >= 0) ::close(fd);
    return set ? kCapsiSuccess : kCapsiIOError;
  }
  const int error = errno;
  switch (error) {
    case EACCES:
    case EPERM: return kCapsiPermission;
    case ENAMETOOLONG: return kCapsiInvalidArgument;
    // Someone else may have created the folder since the caller looked; a real directory is
    // accepted with the mode it has.
    case EEXIST: return capsiDirectoryExists(path) ? kCapsiSuccess : kCapsiIOError;
    default: return kCapsiIOError;
  }
}

namespace {

// Owner and mode of one entry, through a descriptor opened without following a link; an entry of
// the wrong type or a link is left alone.
void SetAccess(const std::string& path, bool directory, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO of that name for reading would wait until a writer came.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return;
  struct stat st {};
  // Type and owner are read from the open descriptor, so the entry checked is the one changed.
  // Only root corrects the owner; any other user still tries the mode.
  if (::fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != kStoreGroup)) {
      (void)::fchown(fd, 0, kStoreGroup);
    }
    (void)::fchmod(fd, mode);
  }
  ::close(fd);
}

}  // namespace

int32_t capsiSetDbAccess(const std::string& folder, const std::string& fileName, bool worldWritable) {
  // The sticky bit in 01777 lets everyone create files in the folder, as SQLite needs for its
  // journal beside the database, but delete or rename only their own.
  SetAccess(folder, true, worldWritable ? 01777 : 0755);
  std::string file;
  if (capsiPathAppend(folder, fileName, file)) SetAccess(file, false, worldWritable ? 0666 : 0644);
  // Best effort: an entry that could not be opened or changed is not reported.
  return kCapsiSuccess;
}

// Does nothing; what commit() makes durable rests on SQLite's own COMMIT.
void capsiFlushFileBuffers(const std::string& /*path*/) {}
