// The flat installed-products database interface (bootstrap/PIMDbInterface.h).
#include "bootstrap/PIMDbInterface.h"

#include <new>
#include <string>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "PIMWrapper.h"

using PIMWrapper::FWPIMDBSession;
using PIMWrapper::PIMDBCommunicator;

namespace {

// Recorded folder references: on this platform alias and bookmark data are the Base64 form of the
// item's absolute path (UTF-8, no NUL byte, shorter than the platform's 1024-byte path limit).
constexpr size_t kMaxRecordedPathBytes = 1024;

// Decodes a recorded folder reference and accepts it only as a plausible absolute path: "L0FwcHM="
// gives "/Apps". On failure path is left untouched, and an empty reference counts as a failure.
bool ResolveRecordedPath(const std::string& base64, std::string& path) {
  if (base64.empty()) return false;
  std::string bytes;
  if (!KivoUtils::StringUtils::DecodeBase64Data(base64.c_str(), static_cast<int32_t>(base64.size()),
                                                bytes)) {
    return false;
  }
  // The longest path accepted has 1023 bytes, which leaves room for the closing NUL. A NUL inside
  // the text is refused because C file calls would stop there and see a different, shorter path.
  if (bytes.empty() || bytes.front() != '/' || bytes.size() >= kMaxRecordedPathBytes ||
      bytes.find('\0') != std::string::npos) {
    return false;
  }
  path = bytes;
  return true;
}

// A path lies in a Trash when one of its folders is a user's Trash (".Trash") or a volume's
// (".Trashes").
bool LiesInTrash(const std::string& path) {
  // The slashes on both sides make this a test for a whole folder name: "/a/.Trash/b" matches,
  // "/a/.Trashed/b" does not.
  return path.find("/.Trash/") != std::string::npos || path.find("/.Trashes/") != std::string::npos;
}

// A resolved folder reference that can be used: not in a Trash, and present.
bool Usable(const std::string& path) {
  return !LiesInTrash(path) && KivoUtils::FileUtils::PathExists(path);
}

// Reads `primary`, and only when that read fails `secondary`; gives whether either was read and the
// text of the one that was.
bool ReadEitherMeta(PIMDBCommunicator& db, const char* sapCode, const char* version, int32_t family,
                    const char* primary, const char* secondary, std::string& text) {
  // A successful read ends the search even when its text is empty, so callers still have to test
  // for an empty text.
  if (db.getProductMetaInfo(sapCode, version, family, primary, text) == kPIMDBSuccess) return true;
  return db.getProductMetaInfo(sapCode, version, family, secondary, text) == kPIMDBSuccess;
}

// The install folder of a product whose arguments have been checked.
int32_t ResolveInstallDir(FWPIMDBSession& session, const char* sapCode, const char* version,
                          int32_t family, char** installDir) {
  PIMDBCommunicator& db = *session.getPIMDBCommicator();
  std::string reference;
  if (ReadEitherMeta(db, sapCode, version, family, "installDirAliasData", "installDirBookmarkData",
                     reference)) {
    std::string folder;
    if (ResolveRecordedPath(reference, folder)) {
      // Once a reference gives a path, that path decides. If it is in a Trash or gone, the product
      // is not found, and the plain InstallDir value is not tried.
      if (!Usable(folder)) return kPIMDBNotFound;
      std::string launchReference;
      const bool launchRead = ReadEitherMeta(db, sapCode, version, family, "launchPathAliasData",
                                             "launchPathBookmarkData", launchReference);
      // A launch path is optional, but a recorded one must resolve and be usable as well, or the
      // product counts as not found although its folder is there. When none is recorded, or it is
      // empty, the folder alone is enough.
      if (launchRead && !launchReference.empty()) {
        std::string launchPath;
        if (!ResolveRecordedPath(launchReference, launchPath) || !Usable(launchPath)) {
          return kPIMDBNotFound;
        }
      }
      *installDir = PIMWrapper::copyStringAndAddToMemPool(folder, session.getMemoryManager());
      return kPIMDBSuccess;
    }
    // Reached when the reference did not resolve. One that holds text is refused here; only an
    // empty or unread reference goes on to the InstallDir value below.
    if (!reference.empty()) return kPIMDBNotFound;
  }

  std::string folder;
  const int32_t status = db.getProductMetaInfo(sapCode, version, family, "InstallDir", folder);
  // A recorded folder that lies in a Trash is no install folder: not installed, and the path is
  // not handed out (an empty text is).
  if (status == kPIMDBSuccess && LiesInTrash(folder)) {
    *installDir = PIMWrapper::copyStringAndAddToMemPool(std::string(), session.getMemoryManager());
    return kPIMDBNotFound;
  }
  *installDir = PIMWrapper::copyStringAndAddToMemPool(folder, session.getMemoryManager());
  // A failed read keeps its own code, so callers can tell a database error from a folder that is
  // not there.
  if (status != kPIMDBSuccess) return status;
  // The recorded path has already been handed out at this point, so *installDir may name a folder
  // that no longer exists; the return code tells.
  return KivoUtils::FileUtils::PathExists(folder) ? kPIMDBSuccess : kPIMDBNotFound;
}

bool ValidFamily(int32_t family) { return family >= 0 && family <= 2; }

// No exception leaves the interface.
template <typename Body>
int32_t Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // This handler has to stay before the catch-all, which would otherwise report running out of
    // memory as an unspecified error.
    return kPIMDBNoMemory;
  } catch (...) {
    return kPIMDBOtherError;
  }
}

}  // namespace

extern "C" {

int32_t pimDbCreateSession(const char** handle, DBOpenMode mode) {
  return Guarded([&] {
    // The cast gives both returns the type int32_t. A lambda without a declared return type needs
    // them to agree, and the same holds for the casts in the functions below.
    if (handle == nullptr) return static_cast<int32_t>(kPIMDBInvalidArgument);
    return PIMWrapper::DBSessionManager::getInstance().createSession(mode, handle);
  });
}

int32_t pimDbCloseSession(const char* handle) {
  return Guarded([&] { return PIMWrapper::DBSessionManager::getInstance().removeSession(handle); });
}

// Reports what the database records and does not look at the disk. isProductInstalled asks this
// first, so that products not recorded as installed never have their folder looked up.
int32_t pimDbGetProductInstallStatusDBOnly(const char* handle, const char* sapCode,
                                           const char* productVersion, int32_t processorFamily,
                                           FWInstallStatus* status) {
  return Guarded([&] {
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    const int32_t result = session->getPIMDBCommicator()->getProductInstallStatus(
        sapCode, productVersion, processorFamily, status);
    if (result == kPIMDBNotFound && status != nullptr) *status = kFWInstallStatusNotInstalled;
    return result;
  });
}

int32_t pimDbGetProductInstallStatus(const char* handle, const char* sapCode,
                                     const char* productVersion, int32_t processorFamily,
                                     FWInstallStatus* status) {
  return Guarded([&] {
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    int32_t result = session->getPIMDBCommicator()->getProductInstallStatus(
        sapCode, productVersion, processorFamily, status);
    if (result == kPIMDBSuccess) {
      char* folder = nullptr;
      // The folder text is not used here, only whether it resolves. This step runs for any
      // recorded status, and a "not found" from it overrides that status just as a missing record
      // does.
      result = ResolveInstallDir(*session, sapCode, productVersion, processorFamily, &folder);
    }
    if (result == kPIMDBNotFound && status != nullptr) *status = kFWInstallStatusNotInstalled;
    return result;
  });
}

// Gives a product's meta value by key name. The text belongs to the session's memory manager, so
// callers copy it and do not free it. *value is also set when the read itself fails, but not when
// an argument or the session is refused, so the return code has to be checked first.
int32_t pimDbGetProductMetaInfoC(const char* handle, const char* sapCode, const char* productVersion,
                                 int32_t processorFamily, const char* keyName, char** value) {
  return Guarded([&] {
    if (sapCode == nullptr || productVersion == nullptr || value == nullptr) {
      return static_cast<int32_t>(kPIMDBInvalidArgument);
    }
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    if (!ValidFamily(processorFamily) || keyName == nullptr) {
      return static_cast<int32_t>(kPIMDBInvalidArgument);
    }
    std::string text;
    const int32_t result = session->getPIMDBCommicator()->getProductMetaInfo(
        sapCode, productVersion, processorFamily, keyName, text);
    *value = PIMWrapper::copyStringAndAddToMemPool(text, session->getMemoryManager());
    return result;
  });
}

int32_t pimDbGetProductMetaInfo(const char* handle, const char* sapCode, const char* productVersion,
                                int32_t processorFamily, int32_t key, char** value) {
  return Guarded([&] {
    // Turns the numeric key into its name and leaves all the checks to pimDbGetProductMetaInfoC.
    // keyName lives until that call has returned, so passing its c_str() is sound.
    const std::string keyName = PIMDBCommunicator::metaInfoKeyName(key);
    return pimDbGetProductMetaInfoC(handle, sapCode, productVersion, processorFamily,
                                    keyName.c_str(), value);
  });
}

// The caller pairs this with pimDbEndTransaction on the same handle and with the same name, as
// ReadTransaction does in CanUninstallVorn.
int32_t pimDbBeginTransaction(const char* handle, const char* name) {
  return Guarded([&] {
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    return session->getPIMDBCommicator()->beginTransction(name);
  });
}

int32_t pimDbEndTransaction(const char* handle, const char* name) {
  return Guarded([&] {
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    return session->getPIMDBCommicator()->endTransaction(name);
  });
}

int32_t pimDbGetAllTopLevelProducts(const char* handle, FWProdRefStruct*** list, int32_t** count) {
  return Guarded([&] {
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    return session->getPIMDBCommicator()->getAllTopLevelProductsList(list, count);
  });
}

// Applies the same folder rules as pimDbGetProductInstallStatus but hands out the path and does
// not read the install status. The arguments are checked here because ResolveInstallDir expects
// that to be done already.
int32_t pimDbGetProductInstallDir(const char* handle, const char* sapCode, const char* productVersion,
                                  int32_t processorFamily, char** installDir) {
  return Guarded([&] {
    if (sapCode == nullptr || productVersion == nullptr || installDir == nullptr) {
      return static_cast<int32_t>(kPIMDBInvalidArgument);
    }
    FWPIMDBSession* session = PIMWrapper::getFWPIMSession(handle);
    if (session == nullptr) return static_cast<int32_t>(kPIMDBNoSession);
    if (!ValidFamily(processorFamily)) return static_cast<int32_t>(kPIMDBInvalidArgument);
    return ResolveInstallDir(*session, sapCode, productVersion, processorFamily, installDir);
  });
}

}  // extern "C"
