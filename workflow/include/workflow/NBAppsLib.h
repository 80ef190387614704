#pragma once
// The installed-products query library: whether the desktop manager may be uninstalled, answered
// from the desktop manager's cached catalogue ("rez"), the products database fwpim.db, the legacy
// payload database pdb.db, the application registry and, for UWP products, the installed-product
// query library. Log lines go to the record's logging object when it has one, else to the utility
// library's log function with the component "NBAppsLib".
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "bootstrap/PIMDbInterface.h"
#include "workflow/PDBInterface.h"

namespace NBAppsLib {

// 0 an application bundle (application registry), 1 a payload of the older installer technology
// (pdb.db), 2 an FW package (fwpim.db).
enum ProductPackageType : int32_t { kPackageBundle = 0, kPackageProductCode = 1, kPackageFW = 2 };

// Filter of getProductCodes: 1 ordinary products, 2 auto-installed or conditional ones; any other
// value does not filter.
enum ProductType : int32_t { kProductOrdinary = 1, kProductAutoOrConditional = 2 };

// Key of a catalogue product. FW package: SAP code, version, platform; bundle: bundle identifier,
// bundle version, ""; product code: the code, "", "".
struct ProductID {
  std::string first;
  std::string second;
  std::string third;
  bool operator<(const ProductID& other) const {
    return std::tie(first, second, third) < std::tie(other.first, other.second, other.third);
  }
  bool operator==(const ProductID& other) const = default;
};

// A logging object a caller may hand over; the record owns it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void logV(int32_t level, const char* context, const char* component, const char* format,
                    va_list args) = 0;
};

class ProductInstallationInfo {
 public:
  // Largest catalogue read; a larger file counts as unreadable.
  static constexpr size_t kMaxCatalogueBytes = size_t{64} * 1024 * 1024;

  // Opens pdb.db (only when present) and fwpim.db read-only; a failed open leaves that session none.
  // A missing file is no failure to read: it records no products.
  explicit ProductInstallationInfo(std::unique_ptr<Logger> logger = nullptr);
  // Closes both sessions.
  ~ProductInstallationInfo();
  ProductInstallationInfo(const ProductInstallationInfo&) = delete;
  ProductInstallationInfo& operator=(const ProductInstallationInfo&) = delete;

  // Catalogue products with their package types (a key found again keeps its last type).
  std::map<ProductID, ProductPackageType> getProductCodes(bool skipSti, ProductType type);
  // 0 not installed; 1 or 2 installed (a payload's stored state comes back unchanged).
  int isProductInstalled(const ProductID& id, ProductPackageType type);
  // The catalogue text ("" when missing or unreadable); the file is read at most once.
  std::string getCachedREZXml();
  // "WIN32" and "32" 0, "WINARM64" 2, anything else 1 (letter case ignored).
  static FWProcessorFamily platformToProcessorFamilyEnum(const std::string& platform);

  const char* pimSession() const { return pimSession_; }
  PdbSession* pdbSession() const { return pdbSession_; }
  // The status of a failed open of a database file that is there (fwpim.db: kPIMDB*, pdb.db:
  // kCapsi*); 0 when the session is open or the file is missing.
  int32_t pimOpenError() const { return pimOpenError_; }
  int32_t pdbOpenError() const { return pdbOpenError_; }
  void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  std::unique_ptr<Logger> logger_;
  PdbSession* pdbSession_ = nullptr;
  const char* pimSession_ = nullptr;
  int32_t pdbOpenError_ = 0;
  int32_t pimOpenError_ = 0;
  std::string cachedCatalogue_;
};

// True when no ordinary catalogue product is installed and every installed top-level product is
// non-NB, a UWP product the query library reports absent, auto-installed or self-referencing.
// False as well when a database the answer needs is there but cannot be read (busy, damaged, of a
// schema it cannot be read with); `undecided`, when given, tells that case apart (true).
bool CanUninstallVorn(std::unique_ptr<Logger> logger = nullptr, bool* undecided = nullptr);

}  // namespace NBAppsLib

// The product's recorded platform, else one from its processor family ("macarm64", "osx10",
// "osx10-64").
std::string getPlatformForProduct(const char* pimSession, FWProdRefStruct* product);
