#pragma once
// Sessions of the installed-products database behind the flat pimDb functions: the process-wide
// session registry, one session per handle, its database communicator and the pools that own every
// text and list handed out until the session is closed.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/PIMDbInterface.h"
#include "workflow/PIMSqliteWrapper.h"

namespace PIMWrapper {

// A growable set of malloc'd blocks, all freed together.
class MemoryManager {
 public:
  MemoryManager() = default;
  ~MemoryManager() { destroyMemoryPool(); }
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  void addToMemoryPool(void* block);
  void destroyMemoryPool();
  size_t blockCount() const { return blocks_.size(); }

 private:
  std::vector<void*> blocks_;
};

// A new malloc'd zero-terminated copy of the text (throws std::bad_alloc when memory runs out).
char* pimCopyString(const std::string& text);
// The same, owned by the pool.
char* copyStringAndAddToMemPool(const std::string& text, MemoryManager& pool);

class PIMDBCommunicator {
 public:
  PIMDBCommunicator() = default;
  virtual ~PIMDBCommunicator();
  PIMDBCommunicator(const PIMDBCommunicator&) = delete;
  PIMDBCommunicator& operator=(const PIMDBCommunicator&) = delete;

  // Opens the database file in its machine-wide folder; a status code.
  int32_t init(DBOpenMode mode);
  // Closes the database: 0, or 3 when closing failed.
  int32_t finalize();

  int32_t getProductInstallStatus(const char* sapCode, const char* productVersion, int32_t family,
                                  FWInstallStatus* status);
  int32_t getProductMetaInfo(const char* sapCode, const char* productVersion, int32_t family,
                             int32_t key, std::string& value);
  int32_t getProductMetaInfo(const char* sapCode, const char* productVersion, int32_t family,
                             const char* keyName, std::string& value);
  int32_t getProductReferenceProductList(const char* sapCode, const char* productVersion,
                                         int32_t family, FWProdRefStruct*** list, int32_t** count);
  int32_t getAllTopLevelProductsList(FWProdRefStruct*** list, int32_t** count);
  int32_t beginTransction(const char* name);
  int32_t endTransaction(const char* name);

  // "32Bit", "64Bit", "Arm64Bit" for 0 to 2; empty for anything else.
  static std::string toProcessorFamilyString(int32_t family);
  // The number of one of those three texts (exact length and case), else 3.
  static int32_t toProcessorFamilyEnum(const std::string& text);
  // The key text of a ProductMetaInfoKey number; empty for unknown numbers.
  static std::string metaInfoKeyName(int32_t key);
  static int32_t mapSqliteErrorToPIMDBWrapperStatus(int sqliteCode);
  // Adds each given item to the query map (families only when 0 to 2).
  static void insertIntoQueryMap(PIMColumnMap& map, const char* sapCode, const char* productVersion,
                                 int32_t family, const char* packageName,
                                 const char* packageVersion, const char* key,
                                 const char* referencingSapCode,
                                 const char* referencingProductVersion,
                                 int32_t referencingFamily);

  // The database file: machine-wide Application Support + "/Zubro/caps/fwpim.db".
  static bool databasePath(std::string& path);
  const std::string& path() const { return path_; }
  PIMSqliteWrapper& wrapper() { return wrapper_; }

 private:
  int32_t lastMappedError() const;

  std::string path_;
  PIMSqliteWrapper wrapper_;
  MemoryManager pool_;
};

class FWPIMDBSession {
 public:
  FWPIMDBSession() : communicator_(std::make_unique<PIMDBCommunicator>()) {}
  int32_t init(DBOpenMode mode) { return communicator_->init(mode); }
  PIMDBCommunicator* getPIMDBCommicator() { return communicator_.get(); }
  MemoryManager& getMemoryManager() { return pool_; }

 private:
  // The communicator goes first on destruction: it closes the database, then the pools go.
  MemoryManager pool_;
  std::unique_ptr<PIMDBCommunicator> communicator_;
};

// The registry of open sessions, keyed by the address of the handle text that createSession gave out.
class DBSessionManager {
 public:
  static DBSessionManager& getInstance();

  // On 0 *handle receives the new handle text.
  int32_t createSession(DBOpenMode mode, const char** handle);
  // Null when no session is registered under exactly this pointer. The session stays valid until
  // removeSession; one thread at a time uses a session.
  FWPIMDBSession* getSession(const char* handle);
  bool isSessionActive(const char* handle);
  // Closes and frees the session and its handle text: 0, or 20 when none is registered.
  int32_t removeSession(const char* handle);

 private:
  DBSessionManager() = default;
  std::mutex lock_;
  std::map<const char*, std::unique_ptr<FWPIMDBSession>> sessions_;
};

// Registry lookup by handle.
FWPIMDBSession* getFWPIMSession(const char* handle);

}  // namespace PIMWrapper
