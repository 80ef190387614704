// The installed-products query library.
#include "workflow/NBAppsLib.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/XMLParser1.h"
#include "kivo/LogLevel.h"
#include "workflow/CapsiDataStore.h"
#include "workflow/FWPIMInterfaceHelper.h"
#include "workflow/NativeInstallState.h"
#include "PIMWrapper.h"

using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;

namespace NBAppsLib {
namespace {

// Works out which catalogue products are installed on this machine and, from that, whether the
// desktop manager may be uninstalled. A ProductInstallationInfo opens a pdb session and a products
// database session, and keeps a failed open as an error code. getProductCodes turns the cached
// catalogue XML into ids with a package type, and that type picks the source isProductInstalled
// asks: the products database, pdb.db or the native application lookup. CanUninstallVorn walks
// those catalogue products first, then the top-level products recorded in the products database,
// and stops at the first one that blocks the uninstall.
constexpr const char* kComponent = "NBAppsLib";
constexpr FileUtils::PathType kSharedFrameworkKind = 28;
constexpr int32_t kAllUsersScope = 1;
// SQLite's read-write (2) and create (4) open flags together. The read-only bit, 1, is not part of
// 6, so pdbOpenSession opens the store for writing.
constexpr int kSqliteOpenReadWriteCreate = 6;
constexpr const char* kReadTransaction = "NBAppsLib-read";

// The catalogue's products of one kind; exclusions are compared in code (see getProductCodes).
constexpr const char* kChannels = "/channels/channel";
// In XPath a comparison with a missing attribute is false, so a channel without a name is dropped
// along with the one named 'sti'.
constexpr const char* kSkipSti = "[@name!='sti']";
constexpr const char* kProducts = "/products/product";
// Either condition is enough: an autoInstall value of 'true', or an installCondition entry
// whatever its value.
constexpr const char* kAutoOrConditional =
    "[custom-data/custom-entry[@key='autoInstall']/value='true' or "
    "custom-data/custom-entry[@key='installCondition']]";
// Both conditions must hold: autoInstall is absent or has a value other than 'true', and there is
// no installCondition entry at all.
constexpr const char* kOrdinary =
    "[(not(custom-data/custom-entry[@key='autoInstall']) or "
    "custom-data/custom-entry[@key='autoInstall'][value!='true']) and "
    "(not(custom-data/custom-entry[@key='installCondition']))]";
constexpr const char* kExclusions =
    "/channels/channel/custom-data/custom-entry[@key=\"UninstallExclusion\"]/value";

// A missing attribute and an empty one both come back as an empty text, so callers need a single
// test for the two.
std::string Attribute(const std::map<std::string, std::string>& attributes, const char* name) {
  auto it = attributes.find(name);
  return it == attributes.end() ? std::string() : it->second;
}

// The pieces between the separators, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    // The result has at least one piece, even for an empty text. "A-1.0-" split at '-' gives "A",
    // "1.0" and an empty third piece, so a piece count alone does not prove that the pieces hold
    // text.
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// Element children with the given tag, in document order.
std::vector<XMLParser1::ZBNode> ChildElements(XMLParser1& xml, XMLParser1::ZBNode node,
                                              const char* tag) {
  std::vector<XMLParser1::ZBNode> out;
  int32_t count = 0;
  XMLParser1::ZBNodeList children = xml.getChildrenNodeList(node, &count);
  for (int32_t i = 0; i < count; ++i) {
    XMLParser1::ZBNode child = xml.getNodeAtIndexFromNodeList(children, i);
    std::string name;
    if (child == nullptr || !xml.getNodeTag(child, name)) continue;
    // A null tag accepts every child whose tag can be read. getProductCodes relies on this for the
    // elements below a platform, which it tells apart by their attributes.
    if (tag == nullptr || name == tag) out.push_back(child);
  }
  return out;
}

// Reads a product's meta value by key name; the call's code, and the value when it gave one.
int32_t ReadMeta(const char* session, const char* sap, const char* version, int32_t family,
                 const char* key, std::string& value) {
  char* text = nullptr;
  const int32_t result = pimDbGetProductMetaInfoC(session, sap, version, family, key, &text);
  // The text is copied out of the interface's buffer. A failed read empties value, so no caller
  // goes on with what it held before.
  value = (result == kPIMDBSuccess && text != nullptr) ? text : "";
  return result;
}

// Only the exact text "true" counts: "True", "1", an empty value and a failed read all give false.
// The optional outputs let a caller log which of these it was.
bool MetaIsTrue(const char* session, const char* sap, const char* version, int32_t family,
                const char* key, int32_t* code = nullptr, std::string* value = nullptr) {
  std::string text;
  const int32_t result = ReadMeta(session, sap, version, family, key, text);
  if (code != nullptr) *code = result;
  if (value != nullptr) *value = text;
  return result == kPIMDBSuccess && text == "true";
}

// Whether nothing is at the place of fwpim.db (the entry itself: a link there is something). When
// the place cannot be worked out, it is not missing.
bool ProductsDatabaseMissing() {
  std::string path;
  if (!PIMWrapper::PIMDBCommunicator::databasePath(path)) return false;
  struct stat st {};
  // errno means something only after lstat has failed, hence the order of the tests. ENOTDIR says
  // that a parent in the path is not a folder, so no file can be there; an error such as EACCES
  // leaves the question open and gives false.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

ProductInstallationInfo::ProductInstallationInfo(std::unique_ptr<Logger> logger)
    : logger_(std::move(logger)) {
  const int32_t pdb = pdbOpenSessionNoCreate(&pdbSession_, kSqliteOpenReadWriteCreate);
  if (pdb != kCapsiSuccess) {
    pdbSession_ = nullptr;
    // An absent pdb.db is not kept as an error: the null session makes product-code lookups answer
    // 0. Any other code is kept for CanUninstallVorn, which refuses to decide once it needs that
    // database.
    if (pdb != kCapsiNotFound) pdbOpenError_ = pdb;
    log(kivo::LOG_ERROR, pdb == kCapsiNotFound ? "Product_PDB_NOT_FOUND" : "Product_OPEN_PDB_FAILED");
  }
  const int32_t pim = pimDbCreateSession(&pimSession_, kDBOpenModeReadOnly);
  if (pim != kPIMDBSuccess) {
    pimSession_ = nullptr;
    // A read-only open of a file that is not there fails with "cannot open": no products recorded.
    // Any other failure is a database that is there and cannot be read.
    if (pim != kPIMDBCantOpen || !ProductsDatabaseMissing()) pimOpenError_ = pim;
    log(kivo::LOG_ERROR, "pimDbCreateSession returned error = %d", pim);
  }
}

// A null pointer marks a session that did not open, so only opened ones are closed. Logging still
// works here because members such as logger_ are destroyed after this body has run.
ProductInstallationInfo::~ProductInstallationInfo() {
  if (pdbSession_ != nullptr && pdbCloseSession(pdbSession_) != kCapsiSuccess) {
    log(kivo::LOG_ERROR, "Failed to close the pdb session.");
  }
  if (pimSession_ != nullptr && pimDbCloseSession(pimSession_) != kPIMDBSuccess) {
    log(kivo::LOG_ERROR, "Failed to close the pimdb session.");
  }
}

void ProductInstallationInfo::log(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (logger_ != nullptr) {
    logger_->logV(level, "", kComponent, format, args);
  } else {
    KivoUtils::LogMessageV(nullptr, kComponent, level, format, args);
  }
  // Every va_start needs its va_end in the same function, so neither branch above may return
  // early.
  va_end(args);
}

std::string ProductInstallationInfo::getCachedREZXml() {
  // An empty text means "not cached yet". A failed read is therefore tried again on the next call,
  // while a catalogue that was read is kept as long as the object lives.
  if (!cachedCatalogue_.empty()) return cachedCatalogue_;
  std::string path;
  if (!FileUtils::GetDirectoryPath(kSharedFrameworkKind, path) || !FileUtils::AppendPath(path, "rez") ||
      !FileUtils::PathExists(path)) {
    log(kivo::LOG_ERROR, "cached rezXml doest not exists");
    return std::string();
  }
  // Only a regular file within the limit is read, from the descriptor that was checked: a FIFO in
  // its place would hold the read for good, and a device such as /dev/zero never ends.
  std::string text;
  if (!FileUtils::LoadContentOfRegularFileAtPath(path, text, kMaxCatalogueBytes)) {
    log(kivo::LOG_ERROR, "unable to read rez xml from the shared location");
    return std::string();
  }
  cachedCatalogue_ = std::move(text);
  return cachedCatalogue_;
}

// Goes from product to platforms, platform and package element, and gives each package one of
// three key shapes: a product code alone, a bundle id with version, or a SAP code with version and
// platform. Equal keys merge into one entry, and the type written last stays. A catalogue that
// cannot be parsed gives an empty map.
std::map<ProductID, ProductPackageType> ProductInstallationInfo::getProductCodes(bool skipSti,
                                                                                 ProductType type) {
  std::map<ProductID, ProductPackageType> codes;
  XMLParser1 xml;
  if (!xml.initWithXMLString(getCachedREZXml())) {
    log(kivo::LOG_ERROR, "failed to initialize xmlparser using the rez xml");
    return codes;
  }
  std::vector<std::string> exclusionList;
  xml.stringValueListForXQuery(kExclusions, exclusionList);
  const std::set<std::string> exclusions(exclusionList.begin(), exclusionList.end());

  // The query is fixed text. Excluded ids are compared here, product by product, rather than
  // pasted into the query, so an id holding a quote cannot change what is selected. As with an
  // "@id != ..." test, a product without an id is left out whenever there are exclusions.
  std::string query = kChannels;
  // A filter restricts the step right before it, so these appends must stay in this order. With
  // skipSti and no type filter the query is /channels/channel[@name!='sti']/products/product. A
  // type other than the two tested here selects products of every kind.
  if (skipSti) query += kSkipSti;
  query += kProducts;
  if (type == kProductAutoOrConditional) query += kAutoOrConditional;
  if (type == kProductOrdinary) query += kOrdinary;

  int32_t productCount = 0;
  XMLParser1::ZBNodeList products = xml.getNodeListForXQuery(query, &productCount);
  for (int32_t p = 0; p < productCount; ++p) {
    XMLParser1::ZBNode product = xml.getNodeAtIndexFromNodeList(products, p);
    if (product == nullptr) continue;
    if (!exclusions.empty()) {
      const auto attributes = xml.getAttrsMapOfNode(product);
      auto id = attributes.find("id");
      if (id == attributes.end() || exclusions.count(id->second) != 0) continue;
    }
    for (XMLParser1::ZBNode platforms : ChildElements(xml, product, "platforms")) {
      for (XMLParser1::ZBNode platform : ChildElements(xml, platforms, "platform")) {
        const std::string platformId = Attribute(xml.getAttrsMapOfNode(platform), "id");
        for (XMLParser1::ZBNode element : ChildElements(xml, platform, nullptr)) {
          const auto attributes = xml.getAttrsMapOfNode(element);
          const std::string productCode = Attribute(attributes, "productCode");
          if (productCode.empty()) continue;
          if (productCode != "zubroCode_NonPelt") {
            // The code alone identifies this package, so the other two parts stay empty and the
            // same code under several platforms makes one entry.
            codes[ProductID{productCode, "", ""}] = kPackageProductCode;
            continue;
          }
          if (Attribute(attributes, "packageType") != "fwPackage") {
            // The platform is left out of the key here too, so one bundle id and version listed
            // under two platforms is looked up once.
            codes[ProductID{Attribute(attributes, "bundleID"), Attribute(attributes, "bundleVersion"),
                            ""}] = kPackageBundle;
            continue;
          }
          // "{SAP-version-platform}": the braces dropped, then split at '-'.
          const std::string packageCode = Attribute(attributes, "packageCode");
          // Two braces and at least one character between them. The test also keeps size() - 2
          // below from wrapping round to a huge unsigned value.
          if (packageCode.size() < 3) continue;
          const std::vector<std::string> parts =
              Split(packageCode.substr(1, packageCode.size() - 2), '-');
          if (parts.size() < 3) continue;
          // Four pieces carry the platform in the third: "{ABC-1.0-osx10-64}" gives ABC, 1.0 and
          // osx10. With any other count the id of the enclosing platform element is used, so
          // "{ABC-1.0-win32}" gives ABC, 1.0 and that id.
          codes[ProductID{parts[0], parts[1], parts.size() == 4 ? parts[2] : platformId}] = kPackageFW;
        }
      }
    }
  }
  return codes;
}

// Gives 0 for not installed, 2 for an installed FW or bundle package, and the state recorded in
// pdb.db for a product code. A lookup that fails gives 0 as well, so a caller that must tell an
// unreadable database from an absent product has to check the open errors itself, as
// CanUninstallVorn does.
int ProductInstallationInfo::isProductInstalled(const ProductID& id, ProductPackageType type) {
  switch (type) {
    case kPackageFW: {
      if (pimSession_ == nullptr) return 0;
      const char* sap = id.first.c_str();
      const char* version = id.second.c_str();
      const FWProcessorFamily family = platformToProcessorFamilyEnum(id.third);
      FWInstallStatus status = 0;
      // A product recorded as not installed, or not at all, is not installed whatever its folder:
      // only products recorded as installed have their install folder looked up.
      const int32_t recorded =
          pimDbGetProductInstallStatusDBOnly(pimSession_, sap, version, family, &status);
      // Status 1 and 2 both count as installed. A read that failed for a reason other than "not
      // found" is not settled here: it goes on to the fuller call below, which logs its error.
      if (recorded == kPIMDBSuccess && status != 1 && status != 2) return 0;
      if (recorded == kPIMDBNotFound) return 0;
      // Unlike the first call, this one also resolves the install folder and answers "not found"
      // when the folder is gone. It writes status again, which is why status is tested a second
      // time.
      const int32_t result = pimDbGetProductInstallStatus(pimSession_, sap, version, family, &status);
      if (result == kPIMDBNotFound) return 0;
      if (result != kPIMDBSuccess) {
        log(kivo::LOG_ERROR, "pimDbGetProductInstallStatus returned error = %d", result);
        return 0;
      }
      if (status != 1 && status != 2) return 0;
      std::string isUWP;
      const int32_t metaResult = ReadMeta(pimSession_, sap, version, family, "isUWPProduct", isUWP);
      // For a UWP product the database record is not enough: the helper must confirm the install
      // too. When the flag is not "true" or cannot be read, the record and its folder decide
      // alone.
      if (metaResult == kPIMDBSuccess && isUWP == "true") {
        if (!FWPIMInterfaceHelper::getInstance("")->getProductInstallStatus(id.first, id.second, id.third,
                                                                           "", kAllUsersScope)) {
          return 0;
        }
        log(kivo::LOG_DEBUG,
            "Inside isProductInstalled | UWP product is installed on machine. Sap Code %s | Prod "
            "Version %s | Platform %s",
            sap, version, id.third.c_str());
      }
      log(kivo::LOG_DEBUG,
          "Inside isProductInstalled | Returning Status as installed for product with Sap Code: %s | "
          "Prod Version: %s | Platform: %s. Error occurred %d or Value of isUWPProductStr: %s ",
          sap, version, id.third.c_str(), metaResult, isUWP.c_str());
      return 2;
    }
    case kPackageProductCode: {
      if (pdbSession_ == nullptr) return 0;
      int32_t state = 0;
      if (pdbGetInstallState(pdbSession_, id.first.c_str(), &state) != kCapsiSuccess) return 0;
      return state;
    }
    case kPackageBundle: {
      // info only borrows the texts of id, which outlive the call. The braces leave
      // documentExtension null, so nrGetNative_InstallState searches by bundle identifier and not
      // by file extension.
      NativeProductInfo info{};
      info.bundleIdentifier = id.first.c_str();
      info.version = id.second.c_str();
      // A return of 0 only says that the lookup ran; installed holds the answer. The version is
      // compared as a prefix, so a wanted "12.1" accepts an installed "12.1.3".
      if (nrGetNative_InstallState(&info) == 0 && info.installed != 0) {
        log(kivo::LOG_DEBUG,
            "Inside isProductInstalled | NONPELT product is installed on machine. bundleID %s | "
            "bundle Version %s",
            info.bundleIdentifier, info.version);
        return 2;
      }
      return 0;
    }
    default:
      return 0;
  }
}

FWProcessorFamily ProductInstallationInfo::platformToProcessorFamilyEnum(const std::string& platform) {
  std::string upper = platform;
  // toupper takes only values of unsigned char or EOF, so without the cast a byte above 127 would
  // be undefined behaviour where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "WIN32" || upper == "32") return kFWProcessorFamily32Bit;
  if (upper == "WINARM64") return kFWProcessorFamilyArm64Bit;
  // Every other text, "MACARM64" included, is taken as 64-bit.
  return kFWProcessorFamily64Bit;
}

// True means that neither walk found a product that blocks the uninstall. False with *undecided
// false means one was found; false with *undecided true means a database could not be read.
// undecided may be null when the caller does not need the difference.
bool CanUninstallVorn(std::unique_ptr<Logger> logger, bool* undecided) {
  if (undecided != nullptr) *undecided = false;
  // A database the answer needs that cannot be read leaves the question open: products may be
  // recorded in it, so the desktop manager stays.
  auto cannotDecide = [undecided]() {
    if (undecided != nullptr) *undecided = true;
    return false;
  };
  ProductInstallationInfo info(std::move(logger));
  info.log(kivo::LOG_DEBUG, "Inside CanUninstallVorn");
  if (info.pimOpenError() != 0) {
    info.log(kivo::LOG_ERROR,
             "Inside CanUninstallVorn | Cannot proceed with uninstallation. The products database could "
             "not be read. Error occurred %d",
             info.pimOpenError());
    return cannotDecide();
  }
  // Every read of the products database in one read transaction: it is locked once, not once per
  // query, and the answer comes from one consistent state.
  struct ReadTransaction {
    const char* session;
    bool open;
    explicit ReadTransaction(const char* s)
        : session(s), open(s != nullptr && pimDbBeginTransaction(s, kReadTransaction) == kPIMDBSuccess) {}
    // transaction is declared after info and so is destroyed before it: on every return path the
    // transaction ends while the session is still open. When the begin failed, open is false,
    // nothing is ended here, and the reads run without a shared transaction.
    ~ReadTransaction() {
      if (open) pimDbEndTransaction(session, kReadTransaction);
    }
  } transaction(info.pimSession());

  // Only ordinary products are asked for, so an auto-installed or conditional catalogue product
  // does not block the uninstall in this walk.
  for (const auto& [id, type] : info.getProductCodes(false, kProductOrdinary)) {
    // Checked for each product and not up front, so an unreadable pdb.db matters only when the
    // catalogue really has a product code to look up in it.
    if (type == kPackageProductCode && info.pdbOpenError() != 0) {
      info.log(kivo::LOG_ERROR,
               "Inside CanUninstallVorn | Cannot proceed with uninstallation. pdb.db could not be read "
               "for product code %s. Error occurred %d",
               id.first.c_str(), info.pdbOpenError());
      return cannotDecide();
    }
    const int status = info.isProductInstalled(id, type);
    // The same two values as in isProductInstalled count as installed. This is a definite no, so
    // *undecided stays false.
    if (status == 1 || status == 2) return false;
  }
  info.log(kivo::LOG_DEBUG, "Inside CanUninstallVorn |No REZ products installed.");

  const char* session = info.pimSession();
  if (session != nullptr) {
    FWProdRefStruct** list = nullptr;
    int32_t* count = nullptr;
    const int32_t listed = pimDbGetAllTopLevelProducts(session, &list, &count);
    // "Not found" is a valid answer here, namely that no products are recorded. Other failures
    // might hide recorded products, so they leave the question open.
    if (listed != kPIMDBSuccess && listed != kPIMDBNotFound) {
      info.log(kivo::LOG_ERROR,
               "Inside CanUninstallVorn | Cannot proceed with uninstallation. "
               "pimDbGetAllTopLevelProducts returned error = %d",
               listed);
      return cannotDecide();
    }
    const int32_t n = (list != nullptr && count != nullptr) ? *count : 0;
    info.log(kivo::LOG_DEBUG, "Inside CanUninstallVorn | No. of Product(s) found:: %d", n);
    for (int32_t i = 0; i < n; ++i) {
      FWProdRefStruct* product = list[i];
      if (product == nullptr) continue;
      const char* sap = product->sapCode ? product->sapCode : "";
      const char* version = product->productVersion ? product->productVersion : "";
      const int32_t family = product->processorFamily;

      // From here on each continue is a reason why a recorded product does not stand in the way.
      // One that passes all the tests blocks the uninstall at the end of the loop body.
      if (MetaIsTrue(session, sap, version, family, "isNonNBProduct")) continue;

      std::string isUWP;
      if (MetaIsTrue(session, sap, version, family, "isUWPProduct", nullptr, &isUWP)) {
        const std::string platform = getPlatformForProduct(session, product);
        // A UWP product that is recorded but that the helper does not find is passed over. One
        // that is found still has to go through the autoInstall and isSelfReference tests.
        if (!FWPIMInterfaceHelper::getInstance("")->getProductInstallStatus(sap, version, platform, "",
                                                                           kAllUsersScope)) {
          continue;
        }
        info.log(kivo::LOG_DEBUG,
                 "Inside CanUninstallVorn | UWP product is installed on machine. Sap Code %s | Prod "
                 "Version %s | Platform %s",
                 sap, version, platform.c_str());
      }
      if (MetaIsTrue(session, sap, version, family, "autoInstall")) {
        info.log(kivo::LOG_DEBUG,
                 "Inside CanUninstallVorn | AutoInstall product is installed on machine. Sap Code %s | "
                 "Prod Version %s | Platform %s",
                 sap, version, getPlatformForProduct(session, product).c_str());
        continue;
      }
      // Kept for the last log line, where it tells a flag that was read but is not "true" from one
      // that could not be read.
      int32_t selfReferenceCode = 0;
      if (MetaIsTrue(session, sap, version, family, "isSelfReference", &selfReferenceCode)) {
        info.log(kivo::LOG_DEBUG,
                 "Inside CanUninstallVorn | SelfReference product is installed on machine. Sap Code %s "
                 "| Prod Version %s | Platform %s",
                 sap, version, getPlatformForProduct(session, product).c_str());
        continue;
      }
      info.log(kivo::LOG_DEBUG,
               "Inside CanUninstallVorn | Cannot proceed with uninstallation. Error occurred %d or "
               "Value of isUWPProductStr: %s ",
               selfReferenceCode, isUWP.c_str());
      return false;
    }
  }
  info.log(kivo::LOG_DEBUG, "Inside CanUninstallVorn | Uninstallation can proceed.");
  return true;
}

}  // namespace NBAppsLib

// Prefers the platform text recorded for the product and falls back to a name derived from its
// processor family when the read fails or gives an empty text. A null product gives an empty text.
// The result is a copy, so it does not depend on the session's memory.
std::string getPlatformForProduct(const char* pimSession, FWProdRefStruct* product) {
  if (product == nullptr) return std::string();
  char* value = nullptr;
  if (pimDbGetProductMetaInfo(pimSession, product->sapCode, product->productVersion,
                              product->processorFamily, kProductMetaPlatform, &value) == kPIMDBSuccess &&
      value != nullptr && *value != '\0') {
    return value;
  }
  switch (product->processorFamily) {
    case kFWProcessorFamilyArm64Bit: return "macarm64";
    case kFWProcessorFamily32Bit: return "osx10";
    default: return "osx10-64";
  }
}
