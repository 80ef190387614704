// ESDMetaData::updateProductInfoFromREZ: the build of the product (and of its dependencies) chosen
// from the vendor's product catalogue in desktop-manager-only mode.
//
// The catalogue is read through fixed queries only: no value from the driver document or the
// catalogue ever becomes part of a query. Elements are selected by comparing their attributes in
// code, in document order, which gives the same nodes as the attribute predicates would.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BootstrapLog.h"
#include "ESDMetaDataInternal.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/WaitClock.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/HTTPUserAgent.h"
#include "bootstrap/PackageDownloadServices.h"
#include "platform/LogRedaction.h"

using KivoUtils::FileUtils;
using KivoUtils::OSUtils;
using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;
namespace pdm = zubro::PackageDownloadManager;

namespace {

constexpr const char* kComponent = "ESDProductData";
// Folder kind of the temporary items folder ("/tmp").
constexpr int32_t kTemporaryFolderKind = 18;
constexpr const char* kCatalogueFileName = "rez.xml";
// The catalogue is held in memory as one text; a larger file is not read (treated as empty).
constexpr uint64_t kMaxCatalogueBytes = uint64_t{32} * 1024 * 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// A language set, platform and product of the catalogue; an absent attribute is not the same as
// an empty one (an attribute predicate never matches an absent attribute).
struct Attributes {
  std::map<std::string, std::string> values;
  bool is(const char* name, const std::string& value) const {
    auto it = values.find(name);
    return it != values.end() && it->second == value;
  }
  std::string get(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};
struct CataloguePlatform {
  Attributes attributes;
  std::vector<Attributes> languageSets;
};
struct CatalogueProduct {
  Attributes attributes;
  std::vector<CataloguePlatform> platforms;
};

// The child elements of `node` named `tag`, in order.
std::vector<void*> ChildElements(XMLParser1& parser, void* node, const char* tag) {
  std::vector<void*> out;
  int32_t count = 0;
  void* list = parser.getChildrenNodeList(node, &count);
  for (int32_t i = 0; list != nullptr && i < count; ++i) {
    void* child = parser.getNodeAtIndexFromNodeList(list, i);
    std::string name;
    if (child != nullptr && parser.getNodeTag(child, name) && name == tag) out.push_back(child);
  }
  return out;
}

// The products of /channels/channel/products/product, in document order.
std::vector<CatalogueProduct> ReadCatalogue(const std::string& text) {
  std::vector<CatalogueProduct> products;
  XMLParser1 parser;
  if (text.empty() || !parser.initWithXMLString(text)) return products;
  int32_t count = 0;
  void* list = parser.getNodeListForXQuery("/channels/channel/products/product", &count);
  for (int32_t i = 0; list != nullptr && i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, i);
    if (node == nullptr) continue;
    CatalogueProduct product;
    product.attributes.values = parser.getAttrsMapOfNode(node);
    for (void* platforms : ChildElements(parser, node, "platforms")) {
      for (void* platformNode : ChildElements(parser, platforms, "platform")) {
        CataloguePlatform platform;
        platform.attributes.values = parser.getAttrsMapOfNode(platformNode);
        for (void* set : ChildElements(parser, platformNode, "languageSet"))
          platform.languageSets.push_back(Attributes{parser.getAttrsMapOfNode(set)});
        product.platforms.push_back(std::move(platform));
      }
    }
    products.push_back(std::move(product));
  }
  return products;
}

// Q1: the products with the SAP code.
std::vector<const CatalogueProduct*> ProductsWithCode(const std::vector<CatalogueProduct>& catalogue,
                                                      const std::string& sapCode) {
  std::vector<const CatalogueProduct*> out;
  for (const auto& p : catalogue)
    if (p.attributes.is("id", sapCode)) out.push_back(&p);
  return out;
}

// Q2 (with a base version) and Q4 (without): the language sets of the platform of the products
// with the SAP code and version.
std::vector<const Attributes*> LanguageSets(const std::vector<CatalogueProduct>& catalogue, const std::string& sapCode,
                                            const std::string& version, const std::string& platform,
                                            const std::string* baseVersion) {
  std::vector<const Attributes*> out;
  for (const auto& p : catalogue) {
    if (!p.attributes.is("id", sapCode) || !p.attributes.is("version", version)) continue;
    for (const auto& pl : p.platforms) {
      if (!pl.attributes.is("id", platform)) continue;
      for (const auto& set : pl.languageSets)
        if (baseVersion == nullptr || set.is("baseVersion", *baseVersion)) out.push_back(&set);
    }
  }
  return out;
}

// Whether Q2 finds a language set, among products already selected by SAP code and version.
bool HasLanguageSet(const std::vector<const CatalogueProduct*>& products, const std::string& platform,
                    const std::string& baseVersion) {
  for (const CatalogueProduct* p : products)
    for (const auto& pl : p->platforms)
      if (pl.attributes.is("id", platform))
        for (const auto& set : pl.languageSets)
          if (set.is("baseVersion", baseVersion)) return true;
  return false;
}

// Q3: the platform ids of the products with the version and SAP code.
std::vector<std::string> PlatformIds(const std::vector<CatalogueProduct>& catalogue, const std::string& version,
                                     const std::string& sapCode) {
  std::vector<std::string> out;
  for (const auto& p : catalogue) {
    if (!p.attributes.is("version", version) || !p.attributes.is("id", sapCode)) continue;
    for (const auto& pl : p.platforms) out.push_back(pl.attributes.get("id"));
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

// Every byte outside A-Z a-z 0-9 - _ . ~ as "%XX", so that a channel name cannot add parameters.
std::string PercentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

void ESDMetaData::updateProductInfoFromREZ(const std::function<bool()>& cancelled) {
  if (currentProduct == nullptr || configXml == nullptr) return;
  ESDProductInfo& product = *currentProduct;
  XMLParser1 driver;
  const bool driverParsed = driver.initWithXMLString(product.properties.getRef(ESDProductInfo::kDriverXMLData));

  // The request address: products address, channels, platforms, then the fixed tail.
  std::string url = configXml->getProductsURL();
  if (url.find('?') == std::string::npos) url += "?";
  std::string channel = driverParsed ? esd_internal::StringValue(driver, "/DriverInfo/ProductInfo/Dependencies/REZChannel")
                                     : std::string();
  if (channel.empty()) channel = "sti";
  url += "&channel=" + PercentEncoded(channel);
  url += "&channel=nbm&channel=nonb";
  std::string hostPlatform;
  FWBSUtils::getPlatform(hostPlatform);
  const bool arm = hostPlatform == "macarm64";
  url += "&platform=macuniversal";
  if (arm) url += "&platform=macarm64";
  url += "&platform=osx10&platform=osx10-64";
  BSLog(kivo::LOG_INFO, kComponent, "Going to download the rez from url %s",
        kivo::platform::UrlForLog(url).c_str());
  url += "&payload=true&productType=Desktop&_type=xml";

  std::vector<std::string> candidatePlatforms = {"macuniversal"};
  if (arm) candidatePlatforms.push_back("macarm64");
  candidatePlatforms.push_back("osx10-64");

  // A fresh private folder under /tmp, made here so that nobody else can own it.
  std::string folder = catalogueTemporaryFolder, guid;
  if ((folder.empty() && !FileUtils::GetDirectoryPath(kTemporaryFolderKind, folder)) ||
      !StringUtils::GUIDString(guid) || !FileUtils::AppendPath(folder, guid))
    return;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    BSLog(kivo::LOG_ERROR, kComponent, "Cannot create the catalogue download folder %s (errno %d)", folder.c_str(),
          errno);
    return;
  }

  pdm::VEZAssetInfo asset;
  asset.workflowType = 1;
  asset.initiatorURL = url;
  asset.operationLocation = folder;
  asset.targetFileName = kCatalogueFileName;
  asset.validateSignature = false;
  asset.addUserAgent = false;
  AssetDownloadPreferences preferences;
  preferences.proxyUserName = configXml->getProperty("proxyUserName");
  preferences.proxyPassword = configXml->getProperty("proxyPassword");
  preferences.singleStream = true;
  // The channel is percent-encoded above; decoding the address again would undo that.
  preferences.urlAlreadyEncoded = true;
  // A catalogue larger than is read is stopped while it arrives, not once it is all on disk.
  preferences.maxFileBytes = kMaxCatalogueBytes;
  preferences.customHttpHeaders = {
      {"x-zubro-app-id", "znbc-fwcore-desktop"},
      {"x-api-key", DeploymentConfig::Get(DeploymentConfig::kREZAPIKey)},
      {"User-Agent", zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ()},
  };

  pdm::AssetDownloadHandle* handle = createAssetDownloadHandle();
  pdm::VEZProgressStruct progress;
  pdm::VEZErrorStruct error(0, true, "");
  // When the workflow never starts its state never moves: the wait ends at once instead.
  const bool started = initializeAssetDownload(handle, asset, preferences) == 0 && startAssetDownload(handle) == 0;
  if (!started) {
    BSLog(kivo::LOG_ERROR, kComponent, "The catalogue download could not be started");
    deleteAssetDownloadHandle(handle);
    FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true);
    return;
  }
  KivoUtils::WaitClock& clock = catalogueClock != nullptr ? *catalogueClock : KivoUtils::WaitClock::Steady();
  // A slow server keeps the download running however long it takes: the poll also ends at the
  // deadline, or when the caller's run ends or is cancelled.
  const auto deadline = clock.now() + kCatalogueDownloadLimit;
  bool done = false;
  for (;;) {
    getAssetDownloadProgress(handle, progress);
    getAssetDownloadError(handle, error);
    done = progress.vezState == pdm::PAUSED_BY_ERROR || progress.vezState == pdm::FAILED ||
           progress.vezState == pdm::COMPLETE;
    if (done) break;
    if (cancelled && cancelled()) {
      BSLog(kivo::LOG_WARN, kComponent, "The catalogue download was stopped: the run ended.");
      break;
    }
    if (clock.now() >= deadline) {
      BSLog(kivo::LOG_ERROR, kComponent, "The catalogue download did not end in time and was stopped.");
      break;
    }
    clock.sleepFor(kPollInterval);
  }
  getAssetDownloadError(handle, error);
  // Closes the workflow and waits for its threads before the folder goes.
  deleteAssetDownloadHandle(handle);
  if (!done || error.errorType != 0) {
    FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false, true);
    return;
  }

  std::string file = folder, text;
  FileUtils::AppendPath(file, kCatalogueFileName);
  if (!FileUtils::LoadContentOfRegularFileAtPath(file, text, kMaxCatalogueBytes)) text.clear();
  FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, true, true);
  const std::vector<CatalogueProduct> catalogue = ReadCatalogue(text);

  // The product's build: the greatest version offered for its base version on a platform this
  // machine runs (the earlier element among equal versions).
  const std::string& sapCode = product.sapCode;
  const std::string& baseVersion = product.baseVersion;
  std::string chosenPlatform;
  const auto matches = ProductsWithCode(catalogue, sapCode);
  if (!matches.empty() && !baseVersion.empty()) {
    // Elements with the same version give the same answer: each version is looked at once, so a
    // catalogue of many elements costs time in proportion to its size.
    std::map<std::string, std::vector<const CatalogueProduct*>> byVersion;
    for (const CatalogueProduct* p : matches)
      if (p->attributes.values.count("version") != 0) byVersion[p->attributes.get("version")].push_back(p);
    std::map<std::string, std::string> platformOfVersion;  // version -> first candidate platform, or ""
    std::vector<std::pair<std::string, std::string>> candidates;  // (platform, version)
    for (const CatalogueProduct* p : matches) {
      const std::string version = p->attributes.get("version");
      auto known = platformOfVersion.find(version);
      if (known == platformOfVersion.end()) {
        std::string found;
        for (const auto& platform : candidatePlatforms) {
          if (HasLanguageSet(byVersion[version], platform, baseVersion)) {
            found = platform;
            break;
          }
        }
        known = platformOfVersion.emplace(version, found).first;
      }
      if (!known->second.empty()) candidates.emplace_back(known->second, version);
    }
    if (!candidates.empty()) {
      auto chosen = candidates.front();
      for (size_t i = 1; i < candidates.size(); ++i)
        if (StringUtils::CompareNumericalVersionStrings(chosen.second, candidates[i].second) < 0) chosen = candidates[i];
      const auto& [platform, version] = chosen;
      chosenPlatform = platform;
      const auto sets = LanguageSets(catalogue, sapCode, version, platform, &baseVersion);
      const std::string buildGuid = sets.empty() ? std::string() : sets.back()->get("buildGuid");
      const std::string buildVersion = sets.empty() ? std::string() : sets.back()->get("productVersion");
      if (driverParsed && driver.getNodeForXQuery("/DriverInfo/ProductInfo/CodexVersion") != nullptr) {
        driver.setValueForXQuery("/DriverInfo/ProductInfo/CodexVersion", version);
        product.codexVersion = version;
        product.platform = platform;
        if (void* info = driver.getNodeForXQuery("/DriverInfo/ProductInfo")) {
          if (void* old = driver.getNodeForXQuery("/DriverInfo/ProductInfo/Platform")) driver.deleteNode(old);
          driver.addChildToNode("Platform", platform, info);
          driver.addChildToNode("BuildGuid", buildGuid, info);
          driver.addChildToNode("BuildVersion", buildVersion, info);
        }
      }
    }
  }

  // Each dependency: its newest version and the best platform for the product's platform.
  int32_t count = 0;
  void* dependencies =
      driverParsed ? driver.getNodeListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency", &count) : nullptr;
  OSUtils::OSArchitecture architecture = OSUtils::OS_ARCHITECTURE_X86_64;
  OSUtils::GetCurrentOSArchitecture(architecture);
  const bool translated = architecture == OSUtils::OS_ARCHITECTURE_ARM64_TRANSLATED;
  for (int32_t i = 0; dependencies != nullptr && i < count; ++i) {
    void* dependency = driver.getNodeAtIndexFromNodeList(dependencies, i);
    if (dependency == nullptr) continue;
    const auto children = driver.getMapFromNode(dependency);
    const auto code = children.find("SAPCode");
    const std::string depCode = code == children.end() ? std::string() : code->second;
    const auto known = ProductsWithCode(catalogue, depCode);
    if (known.empty()) continue;
    std::string version = known.front()->attributes.get("version");
    for (size_t k = 1; k < known.size(); ++k) {
      const std::string candidate = known[k]->attributes.get("version");
      if (StringUtils::CompareNumericalVersionStrings(version, candidate) < 0) version = candidate;
    }
    const auto ids = PlatformIds(catalogue, version, depCode);
    if (ids.empty()) continue;
    std::string platform = chosenPlatform;
    if (chosenPlatform == "osx10-64" || chosenPlatform == "macuniversal" || chosenPlatform == "macarm64") {
      if (Contains(ids, "macuniversal"))
        platform = "macuniversal";
      else if (translated && Contains(ids, "macarm64"))
        platform = "macarm64";
      else if (Contains(ids, "osx10-64"))
        platform = "osx10-64";
      else if (Contains(ids, "osx10"))
        platform = "osx10";
    }
    driver.addChildToNode("Platform", platform, dependency);
    driver.addChildToNode("CodexVersion", version, dependency);
    const auto bases = ChildElements(driver, dependency, "BaseVersion");
    if (!bases.empty()) driver.deleteNode(bases.front());
    const auto sets = LanguageSets(catalogue, depCode, version, platform, nullptr);
    if (!sets.empty()) {
      driver.addChildToNode("BuildGuid", sets.back()->get("buildGuid"), dependency);
      driver.addChildToNode("BuildVersion", sets.back()->get("productVersion"), dependency);
    }
  }

  std::string serialised;
  if (driverParsed && driver.getXMLString(serialised)) product.properties.set(ESDProductInfo::kDriverXMLData, serialised);
}
