/*
 * Answers queries about installed products from an SQLite database and hands the results out as
 * C-style records. DBSessionManager maps a text handle to a session, whose communicator fills a
 * column map, lets wrapper_ run it as a WHERE clause and reads the rows back by column position.
 * Records and lists belong to the communicator's pool and die in finalize, which removeSession
 * runs, so callers create a session, query through its handle, copy what they want to keep and
 * remove the session last.
 */
#include "PIMWrapper.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"

namespace PIMWrapper {
namespace {

// The WHERE builder puts these between names and quoted values exactly as they stand, so kAnd
// needs its spaces: SAPCode == 'X' AND ProductVersion == '1'.
constexpr const char* kEqual = " == ";
constexpr const char* kAnd = " AND ";

// Uses malloc because the pool and removeSession release blocks with std::free. A size of 0 is
// raised to 1, since malloc(0) may return null and would then look like exhausted memory.
void* AllocateOrThrow(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// A pooled product record.
FWProdRefStruct* NewRecord(const std::string& sapCode, const std::string& productVersion,
                           int32_t family, const std::string& fourth, MemoryManager& pool) {
  auto* record = static_cast<FWProdRefStruct*>(AllocateOrThrow(sizeof(FWProdRefStruct)));
  // Registered before the texts are copied, so a copy that throws leaves the record to the pool
  // instead of leaking it.
  pool.addToMemoryPool(record);
  record->sapCode = copyStringAndAddToMemPool(sapCode, pool);
  record->productVersion = copyStringAndAddToMemPool(productVersion, pool);
  record->processorFamily = family;
  // The fourth text is the Type column for referencing products and the Status column for
  // top-level products.
  record->productStatus = copyStringAndAddToMemPool(fourth, pool);
  return record;
}

// Pooled list storage: a count and an array of `n` record pointers.
void NewList(size_t n, MemoryManager& pool, FWProdRefStruct*** list, int32_t** count) {
  // The array's pointers start out uninitialised; a caller has to fill all n of them before
  // handing the list on.
  auto* array = static_cast<FWProdRefStruct**>(AllocateOrThrow(n * sizeof(FWProdRefStruct*)));
  pool.addToMemoryPool(array);
  auto* number = static_cast<int32_t*>(AllocateOrThrow(sizeof(int32_t)));
  pool.addToMemoryPool(number);
  *number = static_cast<int32_t>(n);
  *list = array;
  *count = number;
}

// The range must stay in step with the cases of toProcessorFamilyString. Values outside it, such
// as -1, mean that no family is given.
bool ValidFamily(int32_t family) { return family >= 0 && family <= 2; }

}  // namespace

// ---- MemoryManager ----

void MemoryManager::addToMemoryPool(void* block) {
  // The pool takes ownership: a block must come from malloc and be added once, because
  // destroyMemoryPool frees each entry and a duplicate would be freed twice.
  if (block != nullptr) blocks_.push_back(block);
}

// Invalidates every pointer handed out from this pool. The emptied pool can be filled again, and a
// second call frees nothing.
void MemoryManager::destroyMemoryPool() {
  for (void*& block : blocks_) {
    std::free(block);
    block = nullptr;
  }
  blocks_.clear();
}

// The extra byte carries the terminating zero. The caller owns the copy and releases it with
// std::free, unless a pool takes it over.
char* pimCopyString(const std::string& text) {
  auto* copy = static_cast<char*>(AllocateOrThrow(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char* copyStringAndAddToMemPool(const std::string& text, MemoryManager& pool) {
  char* copy = pimCopyString(text);
  pool.addToMemoryPool(copy);
  return copy;
}

// ---- PIMDBCommunicator ----

PIMDBCommunicator::~PIMDBCommunicator() { finalize(); }

// Makes the missing folders but not the database file, which is left to the open. The output is
// assigned only after the last step, so after a failure path_ stays empty and the next init tries
// again.
bool PIMDBCommunicator::databasePath(std::string& path) {
  using KivoUtils::FileUtils;
  std::string folder;
  if (!FileUtils::GetDirectoryPath(3, folder)) return false;
  if (!FileUtils::AppendPath(folder, "Zubro") || !FileUtils::AppendPath(folder, "caps")) return false;
  if (!FileUtils::PathExists(folder) && !FileUtils::CreateDirectoryAtPath(folder, false)) return false;
  if (!FileUtils::AppendPath(folder, "fwpim.db")) return false;
  path = folder;
  return true;
}

// The wrapper can also return false without running any SQL, for instance when no database is
// open, so its last code may not describe the failure.
int32_t PIMDBCommunicator::lastMappedError() const {
  const int32_t status = mapSqliteErrorToPIMDBWrapperStatus(wrapper_.getLastSqliteError());
  // A failure never reads as success, whatever code SQLite left behind.
  return status == kPIMDBSuccess ? kPIMDBOtherError : status;
}

int32_t PIMDBCommunicator::init(DBOpenMode mode) {
  if (path_.empty() && !databasePath(path_)) return kPIMDBCantOpen;
  // A repeated init on an open connection succeeds at once, and its mode has no effect.
  if (wrapper_.isInitialized()) return kPIMDBSuccess;
  if (wrapper_.initWithDBPath(path_.c_str(), mode)) return kPIMDBSuccess;
  // Read before closeDB, which overwrites the last SQLite code. The close is needed because
  // initWithDBPath can fail in its schema step with the connection already open.
  const int32_t status = lastMappedError();
  wrapper_.closeDB();
  return status;
}

// The pool is emptied even when the close fails, so lists and records from earlier queries are
// gone whatever is returned. After a successful close, another call succeeds too, which lets the
// destructor follow removeSession.
int32_t PIMDBCommunicator::finalize() {
  const bool closed = wrapper_.closeDB();
  pool_.destroyMemoryPool();
  return closed ? kPIMDBSuccess : kPIMDBCloseFailed;
}

// These texts are compared with the stored column values, so changing one stops existing rows from
// matching. toProcessorFamilyEnum must accept the same spellings.
std::string PIMDBCommunicator::toProcessorFamilyString(int32_t family) {
  switch (family) {
    case 0: return "32Bit";
    case 1: return "64Bit";
    case 2: return "Arm64Bit";
    default: return "";
  }
}

// The match is exact, including case; an empty or unfamiliar text gives the unknown value.
int32_t PIMDBCommunicator::toProcessorFamilyEnum(const std::string& text) {
  if (text == "32Bit") return 0;
  if (text == "64Bit") return 1;
  if (text == "Arm64Bit") return 2;
  return kFWProcessorFamilyUnknown;
}

std::string PIMDBCommunicator::metaInfoKeyName(int32_t key) {
  // The key is the position in this table, so inserting or reordering names changes what existing
  // keys select; 4 gives "Platform".
  static const char* const kNames[] = {
      "AppLaunch",       "InstallLang",           "LatestInstalledVersion",
      "BaseVersion",     "Platform",              "ConflictingProcesses",
      "ConflictingProcessesXML", "Name",          "BuildVersion",
      "EngineReserved",
  };
  if (key < 0 || key >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "";
  return kNames[key];
}

int32_t PIMDBCommunicator::mapSqliteErrorToPIMDBWrapperStatus(int sqliteCode) {
  // Extended SQLite codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and 266
  // & 0xff is 10, SQLITE_IOERR.
  switch (sqliteCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return kPIMDBSuccess;
    case SQLITE_NOMEM: return kPIMDBNoMemory;
    case SQLITE_IOERR:
    case SQLITE_FULL: return kPIMDBIOError;
    case SQLITE_CORRUPT: return kPIMDBCorrupt;
    case SQLITE_CONSTRAINT: return kPIMDBConstraint;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY: return kPIMDBNotFound;
    case SQLITE_PERM:
    case SQLITE_AUTH: return kPIMDBPermission;
    case SQLITE_BUSY: return kPIMDBBusy;
    case SQLITE_READONLY: return kPIMDBReadOnly;
    case SQLITE_CANTOPEN: return kPIMDBCantOpen;
    case SQLITE_NOTADB: return kPIMDBNotADatabase;
    case SQLITE_MISMATCH: return kPIMDBMismatch;
    case SQLITE_FORMAT: return kPIMDBFormat;
    default: return kPIMDBOtherError;
  }
}

// A null text or an out-of-range family adds no condition and so widens the query, while an empty
// text is still a condition.
void PIMDBCommunicator::insertIntoQueryMap(PIMColumnMap& map, const char* sapCode,
                                           const char* productVersion, int32_t family,
                                           const char* packageName, const char* packageVersion,
                                           const char* key, const char* referencingSapCode,
                                           const char* referencingProductVersion,
                                           int32_t referencingFamily) {
  if (sapCode != nullptr) map["SAPCode"] = sapCode;
  if (productVersion != nullptr) map["ProductVersion"] = productVersion;
  if (ValidFamily(family)) map["ProcessorFamily"] = toProcessorFamilyString(family);
  if (packageName != nullptr) map["PackageName"] = packageName;
  if (packageVersion != nullptr) map["PackageVersion"] = packageVersion;
  if (key != nullptr) map["Key"] = key;
  if (referencingSapCode != nullptr) map["ReferencingSAPCode"] = referencingSapCode;
  if (referencingProductVersion != nullptr) {
    map["ReferencingProductVersion"] = referencingProductVersion;
  }
  if (ValidFamily(referencingFamily)) {
    map["ReferencingProcessorFamily"] = toProcessorFamilyString(referencingFamily);
  }
}

int32_t PIMDBCommunicator::getProductInstallStatus(const char* sapCode, const char* productVersion,
                                                   int32_t family, FWInstallStatus* status) {
  // The family has to be checked here: insertIntoQueryMap would silently drop a bad one, and the
  // query would then match rows of any family.
  if (sapCode == nullptr || productVersion == nullptr || !ValidFamily(family)) {
    return kPIMDBInvalidArgument;
  }
  PIMColumnMap where;
  insertIntoQueryMap(where, sapCode, productVersion, family, nullptr, nullptr, nullptr, nullptr,
                     nullptr, -1);
  // The names given to ResultSet become the SELECT list, so column 0 below is Status. The three
  // conditions cover the table's whole primary key, so one row at most matches.
  ResultSet rows({"Status"});
  if (!wrapper_.getResultSetFromTableWithMapAndPredicates(where, kEqual, kAnd,
                                                          "product_installation_info", rows)) {
    return lastMappedError();
  }
  std::string text;
  const bool found = rows.getValueAtRowAndColumn(0, 0, text);
  if (status != nullptr) {
    // The status stays at this default for a missing row, an empty text or a number outside 0 to
    // 2. The return value tells these apart: a stored 7 gives not installed with kPIMDBSuccess, a
    // missing row the same status with kPIMDBNotFound.
    FWInstallStatus value = kFWInstallStatusNotInstalled;
    if (found && !text.empty()) {
      const int32_t parsed = KivoUtils::StringUtils::NativeStringToInt(text);
      if (parsed >= 0 && parsed <= 2) value = parsed;
    }
    *status = value;
  }
  return found ? kPIMDBSuccess : kPIMDBNotFound;
}

int32_t PIMDBCommunicator::getProductMetaInfo(const char* sapCode, const char* productVersion,
                                              int32_t family, int32_t key, std::string& value) {
  const std::string keyName = metaInfoKeyName(key);
  // An out-of-range key is not rejected: its empty name is used in the query like any other.
  return getProductMetaInfo(sapCode, productVersion, family, keyName.c_str(), value);
}

int32_t PIMDBCommunicator::getProductMetaInfo(const char* sapCode, const char* productVersion,
                                              int32_t family, const char* keyName,
                                              std::string& value) {
  // Cleared before the checks, so an early return does not leave the caller with a value from a
  // previous call.
  value.clear();
  if (sapCode == nullptr || productVersion == nullptr || keyName == nullptr || !ValidFamily(family)) {
    return kPIMDBInvalidArgument;
  }
  PIMColumnMap where;
  insertIntoQueryMap(where, sapCode, productVersion, family, nullptr, nullptr, keyName, nullptr,
                     nullptr, -1);
  ResultSet rows({"Value"});
  if (!wrapper_.getResultSetFromTableWithMapAndPredicates(where, kEqual, kAnd,
                                                          "product_installation_meta_info", rows)) {
    return lastMappedError();
  }
  return rows.getValueAtRowAndColumn(0, 0, value) ? kPIMDBSuccess : kPIMDBNotFound;
}

int32_t PIMDBCommunicator::getProductReferenceProductList(const char* sapCode,
                                                          const char* productVersion,
                                                          int32_t family, FWProdRefStruct*** list,
                                                          int32_t** count) {
  if (sapCode == nullptr || productVersion == nullptr || !ValidFamily(family) || list == nullptr ||
      count == nullptr) {
    return kPIMDBInvalidArgument;
  }
  PIMColumnMap where;
  insertIntoQueryMap(where, sapCode, productVersion, family, nullptr, nullptr, nullptr, nullptr,
                     nullptr, -1);
  // The order here fixes the column numbers 0 to 3 read in the loop below.
  ResultSet rows({"ReferencingSAPCode", "ReferencingProductVersion", "ReferencingProcessorFamily",
                  "Type"});
  if (!wrapper_.getResultSetFromTableWithMapAndPredicates(where, kEqual, kAnd,
                                                          "product_reference_info", rows)) {
    return lastMappedError();
  }
  const int n = rows.getNumberOfRows();
  // On this result list and count are left untouched. getAllTopLevelProductsList depends on
  // getting this code, and not an empty list, for a product without references.
  if (n == 0) return kPIMDBNotFound;
  NewList(static_cast<size_t>(n), pool_, list, count);
  for (int row = 0; row < n; ++row) {
    std::string sap, version, familyText, type;
    rows.getValueAtRowAndColumn(row, 0, sap);
    rows.getValueAtRowAndColumn(row, 1, version);
    rows.getValueAtRowAndColumn(row, 2, familyText);
    rows.getValueAtRowAndColumn(row, 3, type);
    (*list)[row] = NewRecord(sap, version, toProcessorFamilyEnum(familyText), type, pool_);
  }
  return kPIMDBSuccess;
}

// Reads the whole product table and runs one reference query per row. With products A and B and
// one reference row whose SAPCode is A, the query for A finds that row and the query for B finds
// nothing, so the list holds B and the count is 1.
int32_t PIMDBCommunicator::getAllTopLevelProductsList(FWProdRefStruct*** list, int32_t** count) {
  if (list == nullptr || count == nullptr) return kPIMDBInvalidArgument;
  ResultSet rows({"SAPCode", "ProductVersion", "ProcessorFamily", "Status"});
  if (!wrapper_.getResultSetFromTableWithMapAndPredicates({}, kEqual, kAnd,
                                                          "product_installation_info", rows)) {
    return lastMappedError();
  }
  const int n = rows.getNumberOfRows();
  if (n == 0) return kPIMDBNotFound;

  // Rows are held here first because the pooled array needs its final size, which is known only
  // after all products have been tested.
  struct Product {
    std::string sap, version, familyText, status;
  };
  std::vector<Product> topLevel;
  for (int row = 0; row < n; ++row) {
    Product p;
    rows.getValueAtRowAndColumn(row, 0, p.sap);
    rows.getValueAtRowAndColumn(row, 1, p.version);
    rows.getValueAtRowAndColumn(row, 2, p.familyText);
    rows.getValueAtRowAndColumn(row, 3, p.status);
    // These results are not read, only the return code is; lists made for products with references
    // stay in pool_ until finalize.
    FWProdRefStruct** referencing = nullptr;
    int32_t* referencingCount = nullptr;
    // Top-level exactly when the reference query finds nothing (an unrecognised family never is).
    if (getProductReferenceProductList(p.sap.c_str(), p.version.c_str(),
                                       toProcessorFamilyEnum(p.familyText), &referencing,
                                       &referencingCount) == kPIMDBNotFound) {
      topLevel.push_back(std::move(p));
    }
  }
  if (topLevel.empty()) return kPIMDBNotFound;
  NewList(topLevel.size(), pool_, list, count);
  for (size_t i = 0; i < topLevel.size(); ++i) {
    const Product& p = topLevel[i];
    (*list)[i] = NewRecord(p.sap, p.version, toProcessorFamilyEnum(p.familyText), p.status, pool_);
  }
  return kPIMDBSuccess;
}

// SQLite ignores the name and does not nest transactions, so a second begin before the end fails.
int32_t PIMDBCommunicator::beginTransction(const char* name) {
  if (name == nullptr) return kPIMDBInvalidArgument;
  return wrapper_.beginTransction(name) ? kPIMDBSuccess : lastMappedError();
}

// A successful end also makes closeDB keep a database file that this session created.
int32_t PIMDBCommunicator::endTransaction(const char* name) {
  if (name == nullptr) return kPIMDBInvalidArgument;
  return wrapper_.endTransaction(name) ? kPIMDBSuccess : lastMappedError();
}

// ---- DBSessionManager ----

DBSessionManager& DBSessionManager::getInstance() {
  // Lives until the process ends, so sessions never closed stay usable to the very end.
  static DBSessionManager* instance = new DBSessionManager();
  return *instance;
}

int32_t DBSessionManager::createSession(DBOpenMode mode, const char** handle) {
  if (handle == nullptr) return kPIMDBInvalidArgument;
  std::string guid;
  if (!KivoUtils::StringUtils::GUIDString(guid)) return kPIMDBOtherError;
  auto session = std::make_unique<FWPIMDBSession>();
  // Opening runs before lock_ is taken, so a wait on a busy database does not hold up lookups of
  // other sessions.
  const int32_t status = session->init(mode);
  if (status != kPIMDBSuccess) return status;  // the session and its connection are released here
  // The same block serves as map key and as the caller's handle. The caller must not free it;
  // removeSession does.
  char* text = pimCopyString(guid);
  {
    std::lock_guard<std::mutex> guard(lock_);
    sessions_[text] = std::move(session);
  }
  *handle = text;
  return kPIMDBSuccess;
}

// The lock covers the lookup only, and the pointer is borrowed: it dangles once removeSession runs
// for this handle, so callers must not remove a session that is still in use.
FWPIMDBSession* DBSessionManager::getSession(const char* handle) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(handle);
  return it != sessions_.end() ? it->second.get() : nullptr;
}

bool DBSessionManager::isSessionActive(const char* handle) { return getSession(handle) != nullptr; }

int32_t DBSessionManager::removeSession(const char* handle) {
  if (handle == nullptr) return kPIMDBInvalidArgument;
  std::unique_ptr<FWPIMDBSession> session;
  const char* key = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return kPIMDBNoSession;
    // Key and session are taken out before the erase, which invalidates the iterator. Closing can
    // sleep between retries, so it happens after the lock is released.
    key = it->first;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // A failed close is not reported: the session is released all the same.
  session->getPIMDBCommicator()->finalize();
  session.reset();
  // Freed only once the map entry that used it as key is gone. The handle from createSession is
  // this very block, so it must not be used after this call.
  std::free(const_cast<char*>(key));
  return kPIMDBSuccess;
}

FWPIMDBSession* getFWPIMSession(const char* handle) {
  return DBSessionManager::getInstance().getSession(handle);
}

}  // namespace PIMWrapper
