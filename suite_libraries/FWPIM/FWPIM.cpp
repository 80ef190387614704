// FWPIM.dylib stand-in: the suite's installed-product query library.
//
// fwpimGetProductInstallStatus answers from the products database "fwpim.db" under the system root
// (KIVO_SYSTEM_ROOT, default "/"): a product is installed when it is recorded with status 1 or 2 and
// its recorded install folder ("InstallDir") exists. KIVO_FWPIM_ERROR set to a non-zero number
// makes the call fail with that code, for tests of the callers' failure paths.
//
// The other functions keep the library's shape; they do no work.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>
#include <stdint.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/StandInSupport.h"
#include "../common/StandInXml.h"

#define FWPIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Status codes of the library.
enum : int32_t {
  kFwpimSuccess = 0,
  kFwpimInvalidArgument = 1,
  kFwpimNotSupported = 2,
  kFwpimBadRequest = 3,
  kFwpimDatabaseError = 4,
};

// The library's version, read by the installer from this section.
__attribute__((used, section("__info_plist"))) const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.zubro.fwpim</string>"
    "<key>CFBundleVersion</key><string>5.2.0.14</string>"
    "</dict></plist>\n";

int gSessionToken = 0;

#ifndef FWPIM_WITHOUT_STATUS
struct Request {
  std::string sapCode, version, platform;
};

using standin::Child;

bool ChildText(const xmlNode* parent, const char* name, std::string& out) {
  const xmlNode* node = Child(parent, name);
  if (node == nullptr) return false;
  xmlChar* text = xmlNodeGetContent(node);
  out = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return true;
}

bool ParseRequest(const char* xml, Request& request) {
  xmlDoc* doc = standin::ReadXml(xml);
  if (doc == nullptr) return false;
  const xmlNode* root = xmlDocGetRootElement(doc);
  bool ok = root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name), "DriverInfo") == 0;
  const xmlNode* product = ok ? Child(root, "ProductInfo") : nullptr;
  ok = product != nullptr && ChildText(product, "SAPCode", request.sapCode) &&
       ChildText(product, "CodexVersion", request.version) &&
       ChildText(product, "Platform", request.platform);
  xmlFreeDoc(doc);
  return ok;
}

std::string DatabasePath() {
  return standin::SystemRoot() + "/Library/Application Support/Zubro/caps/fwpim.db";
}

// One text column of a query on (SAPCode, ProductVersion, ProcessorFamily); false without a row.
bool QueryText(sqlite3* db, const char* sql, const Request& r, const char* family, std::string& out,
               int& error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    error = kFwpimDatabaseError;
    return false;
  }
  sqlite3_bind_text(stmt, 1, r.sapCode.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, r.version.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, family, -1, SQLITE_STATIC);
  const int step = sqlite3_step(stmt);
  bool found = false;
  if (step == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
    found = true;
  } else if (step != SQLITE_DONE) {
    error = kFwpimDatabaseError;
  }
  sqlite3_finalize(stmt);
  return found;
}
#endif

}  // namespace

FWPIM_EXPORT int32_t fwpimCreateSession(void** session) {
  if (session == nullptr) return kFwpimInvalidArgument;
  *session = &gSessionToken;
  return kFwpimSuccess;
}

FWPIM_EXPORT int32_t fwpimTerminateSession(void* /*session*/) { return kFwpimSuccess; }

FWPIM_EXPORT int32_t fwpimSetLogger(void* /*logger*/) { return kFwpimSuccess; }

FWPIM_EXPORT int32_t fwpimSetLoggerFnPtr(void* /*logFunction*/) { return kFwpimSuccess; }

#ifndef FWPIM_WITHOUT_STATUS
FWPIM_EXPORT int32_t fwpimGetProductInstallStatus(void* /*session*/, const char* requestXml,
                                                  int32_t* status) {
  if (const char* scripted = std::getenv("KIVO_FWPIM_ERROR"); scripted != nullptr) {
    const int32_t code = static_cast<int32_t>(std::strtol(scripted, nullptr, 10));
    if (code != 0) return code;
  }
  if (requestXml == nullptr || status == nullptr) return kFwpimInvalidArgument;
  Request request;
  if (!ParseRequest(requestXml, request)) return kFwpimBadRequest;
  *status = 0;

  const std::string path = DatabasePath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kFwpimSuccess;  // nothing recorded at all
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return kFwpimDatabaseError;
  }
  sqlite3_busy_timeout(db, 1000);
  const char* family = standin::FamilyOfPlatform(request.platform);
  int error = kFwpimSuccess;
  std::string recorded, folder;
  if (QueryText(db,
                "SELECT Status FROM product_installation_info WHERE SAPCode = ?1 AND "
                "ProductVersion = ?2 AND ProcessorFamily = ?3",
                request, family, recorded, error) &&
      (recorded == "1" || recorded == "2") &&
      QueryText(db,
                "SELECT Value FROM product_installation_meta_info WHERE SAPCode = ?1 AND "
                "ProductVersion = ?2 AND ProcessorFamily = ?3 AND Key = 'InstallDir'",
                request, family, folder, error) &&
      !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *status = 1;
  }
  sqlite3_close(db);
  return error;
}
#endif

FWPIM_EXPORT int32_t fwpimLaunchProduct(void* /*session*/, const char* /*requestXml*/) {
  return kFwpimNotSupported;
}

FWPIM_EXPORT int32_t fwpimGetProductInstalledVersions(void* /*session*/, const char* /*requestXml*/,
                                                      char** versions) {
  if (versions != nullptr) *versions = nullptr;
  return kFwpimNotSupported;
}

FWPIM_EXPORT int32_t fwpimGetProductReferenceInfo(void* /*session*/, const char* /*requestXml*/,
                                                  char** info) {
  if (info != nullptr) *info = nullptr;
  return kFwpimNotSupported;
}

FWPIM_EXPORT int32_t fwpimAreUpdatesEnabled(void* /*session*/, int32_t* enabled) {
  if (enabled == nullptr) return kFwpimInvalidArgument;
  *enabled = 1;
  return kFwpimSuccess;
}

FWPIM_EXPORT int32_t fwpimGetProductInstallDirIsMoved(void* /*session*/, const char* /*requestXml*/,
                                                      int32_t* moved) {
  if (moved == nullptr) return kFwpimInvalidArgument;
  *moved = 0;
  return kFwpimSuccess;
}

FWPIM_EXPORT int32_t fwpimGetInstalledProductsList(void* /*session*/, char** list) {
  if (list != nullptr) *list = nullptr;
  return kFwpimNotSupported;
}
