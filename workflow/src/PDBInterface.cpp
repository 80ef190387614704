// The flat pdb interface over CapsiDataStore.
#include "workflow/PDBInterface.h"

#include <cstdlib>
#include <new>
#include <string>

#include "workflow/CapsiDataStore.h"

// Opens, queries and closes pdb.db through a small C-style session handle that owns one
// CapsiDataStore. Callers get status codes and no exceptions, because each entry point runs its
// body inside Guarded. A handle comes from one of the two open calls, serves state queries, and
// must go to pdbCloseSession once, which frees it.
struct PdbSession {
  CapsiDataStore* store = nullptr;
};

namespace {

constexpr const char* kPdbFolder = "caps";
constexpr const char* kPdbFile = "pdb.db";
constexpr int kSqliteOpenReadOnly = 1;
constexpr int32_t kPdbSchemaType = 1;

// No exception leaves the interface.
template <typename Body>
int32_t Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kCapsiNoMemory;
  } catch (...) {
    return kCapsiOtherError;
  }
}

}  // namespace

extern "C" {

int32_t pdbOpenSession(PdbSession** session, int flags) {
  return Guarded([&]() -> int32_t {
    if (session == nullptr) return kCapsiInvalidArgument;
    *session = nullptr;
    std::string base, folder;
    if (!capsiDbPath(base) || !capsiPathAppend(base, kPdbFolder, folder)) return kCapsiError;
    auto* store = new CapsiDataStore(folder, kPdbFile, &gPdbSchemas(), false,
                                     (flags & kSqliteOpenReadOnly) != 0, kPdbSchemaType, true, flags);
    const int32_t status = store->status();
    if (status != kCapsiSuccess) {
      // A store that did not open is not handed out: its status is returned and *session stays
      // null.
      delete store;
      return status;
    }
    *session = new PdbSession{store};
    return kCapsiSuccess;
  });
}

int32_t pdbOpenSessionNoCreate(PdbSession** session, int flags) {
  return Guarded([&]() -> int32_t {
    if (session == nullptr) return kCapsiInvalidArgument;
    *session = nullptr;
    std::string base, folder, file;
    if (!capsiDbPath(base) || !capsiPathAppend(base, kPdbFolder, folder) ||
        !capsiPathAppend(folder, kPdbFile, file) || !capsiFileExists(file)) {
      return kCapsiNotFound;
    }
    // The file is known to exist by now, so a create flag in flags has no new database to make.
    return pdbOpenSession(session, flags);
  });
}

int32_t pdbCloseSession(PdbSession* session) {
  return Guarded([&]() -> int32_t {
    if (session == nullptr) return kCapsiInvalidArgument;
    session->store->commit();
    // Kept in a local because the store is deleted before the code is returned. The handle is gone
    // whatever this code says.
    const int32_t closed = session->store->dbClose();
    delete session->store;
    delete session;
    return closed;
  });
}

int32_t pdbGetInstallState(PdbSession* session, const char* payloadID, int32_t* state) {
  return Guarded([&]() -> int32_t {
    if (session == nullptr || payloadID == nullptr || state == nullptr) return kCapsiInvalidArgument;
    const char* value = nullptr;
    // A missing row or an empty value gives state 0, and a stored "2" gives 2.
    const int32_t result = session->store->querySingle(
        &value, "SELECT installState FROM payloads WHERE payloadID = '%q'", payloadID);
    *state = (value != nullptr && *value != '\0')
                 ? static_cast<int32_t>(std::strtol(value, nullptr, 10))
                 : 0;
    return result;
  });
}

}  // extern "C"
