// Product and suite metadata: reading a driver file, the command line or a suite file.
#include "bootstrap/ESDMetaData.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "BootstrapLog.h"
#include "ESDMetaDataInternal.h"
#include "KivoUtils/CommandLineParser.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/FWUtils.h"
#include "signin_integration/JSONUtils.h"
#include "platform/JsonText.h"

using KivoUtils::FileUtils;
using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;

namespace esd_internal {

// A failed query gives empty text, so callers cannot tell a missing element from an empty one and
// need no error path of their own.
std::string StringValue(XMLParser1& parser, const std::string& query) {
  std::string value;
  if (!parser.stringValueForXQuery(query, value)) value.clear();
  return value;
}

std::string NodeXMLString(XMLParser1& parser, const std::string& query) {
  std::string value;
  if (!parser.getNodeXMLString(parser.getNodeForXQuery(query), value)) value.clear();
  return value;
}

// Compares resolved paths, so a link that leads elsewhere is judged by its target. The answer
// describes the disk at the time of the call; callers that hold a relative path from a description
// also check its text with FW::staysInsideFolder.
bool ResolvesInside(const std::string& folder, const std::string& path) {
  std::string realFolder, realPath;
  if (!FileUtils::getAbsoluteFilePath(folder, realFolder)) return true;  // nothing there to leave
  if (!FileUtils::getAbsoluteFilePath(path, realPath)) {
    // Not there (yet): the longest existing part above it must stay inside.
    const std::string existing = FileUtils::GetExistentParentDirectory(path);
    // With no existing part to resolve, there is no link that could lead out, and the path passes.
    if (existing.empty() || !FileUtils::getAbsoluteFilePath(existing, realPath)) return true;
  }
  if (realPath == realFolder) return true;
  // The closing slash keeps siblings apart: "/a/products2/x" begins with "/a/products" but not
  // with "/a/products/". The root folder already ends in a slash, and a second one would match no
  // path.
  const std::string prefix = realFolder == "/" ? realFolder : realFolder + "/";
  return realPath.compare(0, prefix.size(), prefix) == 0;
}

// One path component only. A NUL is refused because C file functions would stop reading the name
// there and open a different one.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace esd_internal

using namespace esd_internal;

namespace {

constexpr const char* kComponent = "ESDProductData";
// A product's Application.json is a short description; anything larger is not one.
constexpr uint64_t kMaxApplicationJsonBytes = 4 * 1024 * 1024;

// A new document "<DriverInfo><ProductInfo/></DriverInfo>"; the ProductInfo node in `productInfo`.
bool NewDriverDocument(XMLParser1& document, XMLParser1::ZBNode& productInfo, bool logFailures) {
  // The suite and command line readers use this to build a document of the same outline as a
  // driver file, so that kDriverXMLData can be filled without one.
  if (!document.initWithXMLString("<DriverInfo></DriverInfo>")) {
    if (logFailures) BSLog(kivo::LOG_FATAL, kComponent, "Failed to initialize xml string");
    return false;
  }
  XMLParser1::ZBNode root = nullptr;
  if (!document.getRootNode(root)) {
    if (logFailures) BSLog(kivo::LOG_FATAL, kComponent, "Failed to get root not of xml");
    return false;
  }
  return document.addChildToNode("ProductInfo", "", root, productInfo);
}

}  // namespace

// ---- ThirdPartyCommand ----

bool ThirdPartyCommand::initWithXml(const std::string& xml) {
  XMLParser1 parser;
  if (!parser.initWithXMLString(xml)) return false;
  // Fixed queries below the root element, whatever its name.
  path = StringValue(parser, "/*/Path");
  FileUtils::ConvertPathToOSPath(path);
  // A command without a path is refused before its arguments and exit codes are read.
  if (path.empty()) return false;
  parser.stringValueListForXQuery("/*/Arguments/Argument", arguments);
  parser.stringValueListForXQuery("/*/SuccessExitCodes/ExitCode", successExitCodes);
  return true;
}

// ---- ESDProductInfo ----

ESDProductInfo::ESDProductInfo(ConfigXml* config) : configXml(config) {
  // Set before the first property is stored, so that all entries follow the same key rule.
  properties.setCaseInsensitive(true);
}

// Only a file that cannot be parsed fails. Missing elements leave empty fields, and the three
// yes/no values are kept as text in the properties, where ESDMetaData::initWithDriverXml turns
// them into flags.
bool ESDProductInfo::initWithDriverXml(const std::string& driverPath) {
  XMLParser1 parser;
  if (!parser.initWithXMLPath(driverPath)) return false;
  sapCode = NodeXMLString(parser, "/DriverInfo/ProductInfo/SAPCode");
  // The name is shown to the person as text: its plain text, with the driver's entities read
  // ("Sketch &amp; Paint" is "Sketch & Paint").
  if (parser.getNodeForXQuery("/DriverInfo/ProductInfo/EsdDisplayName") != nullptr) {
    productName = StringValue(parser, "/DriverInfo/ProductInfo/EsdDisplayName");
  } else {
    productName = StringValue(parser, "/DriverInfo/ProductInfo/Name");
  }
  codexVersion = NodeXMLString(parser, "/DriverInfo/ProductInfo/CodexVersion");
  platform = StringValue(parser, "/DriverInfo/ProductInfo/Platform");
  esdDirectory = StringValue(parser, "/DriverInfo/ProductInfo/EsdDirectory");
  baseVersion = StringValue(parser, "/DriverInfo/ProductInfo/BaseVersion");
  properties.set("isNonNBProduct", StringValue(parser, "/DriverInfo/ProductInfo/IsNonNBProduct"));
  properties.set("isQRMRequired", StringValue(parser, "/DriverInfo/ProductInfo/IsQRMRequired"));
  properties.set("isNBDRequired", StringValue(parser, "/DriverInfo/ProductInfo/IsNBDRequired"));
  properties.set("minimumSupportedRuntimeVersion",
                 StringValue(parser, "/DriverInfo/ProductInfo/MinimumSupportedRuntimeVersion"));
  std::string document;
  parser.getXMLString(document);
  // Resolved before it is stored, so readers of kDriverXMLData get the processed text. The
  // esdDirectory field was read earlier and keeps the driver's own wording, which
  // readSupportedLanguagesFromAppJson joins to the products folder.
  FW::resolveEsdDirectories(driverPath, document, false);
  properties.set(kDriverXMLData, document);
  return true;
}

void ESDProductInfo::initWithCommandLine(const KivoUtils::CommandLineParser& parser) {
  parser.getValueForArgument("sapCode", sapCode);
  parser.getValueForArgument("codexVersion", codexVersion);
  parser.getValueForArgument("productName", productName);
  parser.getValueForArgument("productPlatform", platform);
  parser.getValueForArgument("baseVersion", baseVersion);
  // The name is what ESDMetaData takes over as its own, so the code stands in when no name was
  // given.
  if (productName.empty()) productName = sapCode;
  BSLog(kivo::LOG_INFO, kComponent, "SAP Code = %s, CodexVersion = %s, ProductName = %s, Platform = %s",
        sapCode.c_str(), codexVersion.c_str(), productName.c_str(), platform.c_str());
}

// Expects one ProductInfo element as a document of its own, which is why the queries start at its
// root. The common fields are read first; the installer type then decides which data block is
// read, and an unknown type returns false, which ends the reading of the whole suite.
bool ESDProductInfo::initWithSuiteProductXml(const std::string& productInfoXml) {
  XMLParser1 parser;
  if (!parser.initWithXMLString(productInfoXml)) return false;
  productName = StringValue(parser, "/ProductInfo/Name");
  isSelected = StringValue(parser, "/ProductInfo/IsSelected");
  hideProductLaunch = StringValue(parser, "/ProductInfo/HideProductLaunch");
  ESDMetaData::readIcons(icons, parser, parser.getNodeForXQuery("/ProductInfo/Icons"));
  if (XMLParser1::ZBNode conflicts = parser.getNodeForXQuery("/ProductInfo/ConflictingProcesses")) {
    parser.getXMLStringOfNode(conflicts, conflictingProcesses);
  }

  const std::string type = StringValue(parser, "/ProductInfo/InstallerType");
  if (type == "FW") {
    installerType = 0;
    const std::string data = "/ProductInfo/InstallData/FWData/";
    sapCode = StringValue(parser, data + "SAPCode");
    codexVersion = StringValue(parser, data + "CodexVersion");
    platform = StringValue(parser, data + "Platform");
    esdDirectory = StringValue(parser, data + "EsdDirectory");
    installSize = StringValue(parser, data + "InstallSize");
    // installSize becomes the product's size plus those of its dependencies: 100 with dependencies
    // of 20 and 30 is stored as "150". computeProductInstallWeights later reads this sum back as a
    // number.
    int64_t size = StringUtils::NativeStringToLong(installSize);
    std::vector<std::string> dependencySizes;
    parser.stringValueListForXQuery(data + "Dependencies/Dependency/InstallSize", dependencySizes);
    for (const std::string& s : dependencySizes) size += StringUtils::NativeStringToLong(s);
    StringUtils::LongToNativeString(size, installSize);

    // A suite has no driver file per product, so an equivalent document is put together from the
    // suite's data and stored under the same property that a real driver file fills.
    XMLParser1 driver;
    XMLParser1::ZBNode productInfo = nullptr;
    if (!NewDriverDocument(driver, productInfo, false)) return false;
    driver.addChildToNode("SAPCode", sapCode, productInfo);
    driver.addChildToNode("CodexVersion", codexVersion, productInfo);
    driver.addChildToNode("Platform", platform, productInfo);
    driver.addChildToNode("EsdDirectory", esdDirectory, productInfo);
    // The dependencies go into the document as a whole element, so their own fields need no
    // handling here.
    if (XMLParser1::ZBNode dependencies = parser.getNodeForXQuery(data + "Dependencies")) {
      driver.addChildToNode(dependencies, productInfo);
    }
    std::string document;
    driver.getXMLString(document);
    // No file of this name is read or written here; the path only tells resolveEsdDirectories
    // where the document would stand. Without an application folder the bare name is used.
    std::string driverPath;
    FWBSUtilsMac::getCurrentAppDirectory(driverPath);
    if (driverPath.empty()) {
      driverPath = "driver.xml";
    } else {
      FileUtils::AppendPath(driverPath, "driver.xml");
    }
    FW::resolveEsdDirectories(driverPath, document, false);
    properties.set(kDriverXMLData, document);
    return true;
  }
  // This type has no data block read here: it keeps the common fields only and gets no driver
  // document.
  if (type == "Pelt") {
    installerType = 1;
    return true;
  }
  if (type != "ThirdParty") return false;

  installerType = 2;
  const std::string data = "/ProductInfo/InstallData/ThirdPartyData/";
  codexVersion = StringValue(parser, data + "CodexVersion");
  platform = StringValue(parser, data + "Platform");
  esdDirectory = StringValue(parser, data + "EsdDirectory");
  installSize = StringValue(parser, data + "InstallSize");
  // Without a configuration the environment is empty and moreInfoUrl is left alone. The same holds
  // for "QE", although ConfigXml::selectEnvironment treats unknown names as production.
  const std::string environment = configXml != nullptr ? configXml->getEnvironment() : std::string();
  if (environment == "PROD" || environment == "PRODUCTION") {
    moreInfoUrl = StringValue(parser, data + "MoreInfoUrl/Prod/Language");
  } else if (environment == "STG" || environment == "STAGE") {
    moreInfoUrl = StringValue(parser, data + "MoreInfoUrl/Stage/Language");
  }
  // No code is read for this type, so one is derived from the name: "Paint Kit-2" becomes
  // "PaintKit2".
  sapCode = productName;
  StringUtils::Replace(sapCode, " ", "");
  StringUtils::Replace(sapCode, "-", "");
  properties.set("DefaultInstallDir", StringValue(parser, data + "DefaultInstallDir"));

  if (XMLParser1::ZBNode install = parser.getNodeForXQuery(data + "InstallCommand")) {
    std::string xml;
    parser.getXMLStringOfNode(install, xml);
    installCommand.initWithXml(xml);
    // The folder is made absolute before the program is joined to it, so the stored command path
    // does not depend on the working directory. This happens only when there is an install
    // command; otherwise esdDirectory stays as read.
    std::string absolute;
    FileUtils::getAbsoluteFilePath(esdDirectory, absolute);
    esdDirectory = absolute;
    // The program must lie in the product's folder: a path that climbs out of it, or a link that
    // leads out of it, is not run.
    const std::string relative = installCommand.path;
    std::string joined = esdDirectory;
    FileUtils::AppendPath(joined, relative);
    // An empty path is neither an error nor joined; joining it would make the product folder
    // itself look like the program.
    if (!relative.empty() && (!FW::staysInsideFolder(relative) || !ResolvesInside(esdDirectory, joined))) {
      BSLog(kivo::LOG_ERROR, kComponent, "Install command of %s leaves its product folder; it is not used",
            productName.c_str());
      // Only the path is dropped: the product still loads, and the command's arguments and exit
      // codes remain.
      installCommand.path.clear();
    } else if (!relative.empty()) {
      installCommand.path = joined;
    }
  }
  if (XMLParser1::ZBNode launch = parser.getNodeForXQuery(data + "LaunchCommand")) {
    std::string xml;
    parser.getXMLStringOfNode(launch, xml);
    launchCommand.initWithXml(xml);
  }
  return true;
}

// ---- ESDMetaData ----

const std::vector<std::string>& ESDMetaData::defaultSupportedLanguages() {
  // Built on the first call and shared afterwards. The constructor fills supportedLanguages from
  // it, so these locales apply until a driver, Application.json or suite supplies others.
  static const std::vector<std::string> languages = {
      "cs_CZ", "da_DK", "de_DE", "en_AE", "en_GB", "en_IL", "en_US", "es_ES", "es_MX",
      "fi_FI", "fr_CA", "fr_FR", "fr_MA", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO",
      "nl_NL", "pl_PL", "pt_BR", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW",
      "id_ID", "vi_VN", "ms_MY", "fil_PH", "th_TH", "hi_IN", "el_GR", "ro_RO"};
  return languages;
}

ESDMetaData::ESDMetaData(ConfigXml* config)
    : supportedLanguages(defaultSupportedLanguages()), configXml(config) {}

// The object owns its products and packageInfo. currentProduct points into the products list and
// is not deleted separately, and configXml is borrowed, so it must outlive this object and its
// products.
ESDMetaData::~ESDMetaData() {
  for (ESDProductInfo* product : products) delete product;
  delete packageInfo;
}

// The product joins the list before it is read, so the destructor frees it even when its reading
// fails; a failed reader therefore leaves a partly filled product behind. currentProduct is the
// one added last, which after a suite is the suite's last product.
ESDProductInfo* ESDMetaData::addProduct() {
  auto* product = new ESDProductInfo(configXml);
  products.push_back(product);
  currentProduct = product;
  return product;
}

// Maps each child element's tag to its "path" attribute and serves both suites and products. A
// null node leaves the map untouched, a missing attribute stores an empty path, and of two
// children with the same tag the later one wins.
void ESDMetaData::readIcons(std::map<std::string, std::string>& iconMap, XMLParser1& parser,
                            void* iconsNode) {
  if (iconsNode == nullptr) return;
  int32_t count = 0;
  XMLParser1::ZBNodeList children = parser.getChildrenNodeList(iconsNode, &count);
  for (int32_t i = 0; i < count; ++i) {
    XMLParser1::ZBNode child = parser.getNodeAtIndexFromNodeList(children, i);
    std::string tag;
    if (!parser.getNodeTag(child, tag)) continue;  // text between elements
    const auto attributes = parser.getAttrsMapOfNode(child);
    auto it = attributes.find("path");
    std::string path = it == attributes.end() ? std::string() : it->second;
    FileUtils::ConvertPathToOSPath(path);
    iconMap[tag] = path;
  }
}

// Passing through a set sorts the locales and removes duplicates: fr_FR, de_DE, fr_FR becomes
// de_DE, fr_FR. An empty input empties the list, whereas "mul" anywhere in it keeps the current
// list whatever else is named.
void ESDMetaData::applyLanguageSet(const std::vector<std::string>& locales) {
  const std::set<std::string> set(locales.begin(), locales.end());
  if (set.count("mul") != 0) return;  // multilingual: the current list stays
  supportedLanguages.assign(set.begin(), set.end());
}

// Reads the driver in two passes: the product takes its fields first, then the languages are read
// here. The fallback to Application.json relies on that order, because it needs the product's
// esdDirectory. That fallback can throw, so this method can too.
bool ESDMetaData::initWithDriverXml(const std::string& driverPath) {
  std::string path = driverPath;
  FWBSUtils::findBundleFile(path);
  ESDProductInfo* product = addProduct();
  if (!product->initWithDriverXml(path)) return false;
  product->position = 1;
  name = product->productName;
  codexVersion = product->codexVersion;
  // The defaults differ when an element is missing: isQRMRequired is true unless the text is
  // exactly "false", while the other two are true only for exactly "true".
  isNonNBProductFlag = product->properties.getRef("isNonNBProduct") == "true";
  isQRMRequiredFlag = product->properties.getRef("isQRMRequired") != "false";
  isNBDRequiredFlag = product->properties.getRef("isNBDRequired") == "true";
  minimumSupportedRuntimeVersion = product->properties.getRef("minimumSupportedRuntimeVersion");

  XMLParser1 parser;
  // The product has already been read by now, so a failure here still counts as success and the
  // default languages stay.
  if (!parser.initWithXMLPath(path)) return true;
  int32_t count = 0;
  XMLParser1::ZBNodeList languages =
      parser.getNodeListForXQuery("/DriverInfo/ProductInfo/SupportedLanguages/Language", &count);
  // A driver that names no languages leaves the choice to the product's Application.json.
  if (count <= 0) {
    readSupportedLanguagesFromAppJson();
    return true;
  }
  std::vector<std::string> locales;
  for (int32_t i = 0; i < count; ++i) {
    const auto attributes = parser.getAttrsMapOfNode(parser.getNodeAtIndexFromNodeList(languages, i));
    auto it = attributes.find("locale");
    locales.push_back(it == attributes.end() ? std::string() : it->second);
  }
  applyLanguageSet(locales);
  return true;
}

// Needs currentProduct to have its esdDirectory already. An unknown application folder throws; a
// path outside the products folder, an unreadable file or text that is not JSON returns and keeps
// the current languages.
void ESDMetaData::readSupportedLanguagesFromAppJson() {
  std::string folder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(folder)) {
    BSLog(kivo::LOG_ERROR, kComponent, "Failed to get current application directory path.");
    throw std::runtime_error("Failed to get current application directory path.");
  }
  // From here on this is the products folder, kept apart from the full path so that the two can be
  // compared below.
  FileUtils::AppendPath(folder, "products");
  const std::string esdDirectory = currentProduct != nullptr ? currentProduct->esdDirectory : "";
  std::string path = folder;
  FileUtils::AppendPath(path, esdDirectory);
  FileUtils::AppendPath(path, "Application.json");
  // The product's folder lies inside the bundle's products folder.
  if (!FW::staysInsideFolder(esdDirectory) || !ResolvesInside(folder, path)) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to read application json at path %s for supported languages",
          path.c_str());
    return;
  }
  std::string content;
  // A file of the bundle is a regular file, never a link.
  if (!FileUtils::LoadContentOfRegularFileAtPath(path, content, kMaxApplicationJsonBytes, false)) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to read application json at path %s for supported languages",
          path.c_str());
    return;
  }
  // The JSON parser is given UTF-8, so the native text is converted first.
  const std::string utf8 = StringUtils::NativeToUTF8(content);
  Json::Value root;
  if (!kivo::platform::ParseJsonText(utf8, root)) return;
  const Json::Value& list = JSONUtils::GetValueAtPath(root, "SupportedLanguages.Language");
  std::vector<std::string> locales;
  // If the value found is not an array, no locales are collected and applyLanguageSet empties the
  // list, unlike the early returns above.
  if (list.isArray()) {
    for (const Json::Value& entry : list) {
      std::string locale;
      JSONUtils::GetValueAsString(entry, locale, "locale", false);
      locales.push_back(locale);
    }
  }
  applyLanguageSet(locales);
}

// Describes a single product without any file, so the default languages stay in place. The
// arguments are read before the document is built, because its elements are filled from the
// product's fields.
bool ESDMetaData::initWithCommandLine(const KivoUtils::CommandLineParser& parser) {
  ESDProductInfo* product = addProduct();
  std::string nonNB;
  // The argument can only switch the flag on; any other text leaves it as it was.
  if (parser.getValueForArgument("isNonNBProduct", nonNB) && nonNB == "true") isNonNBProductFlag = true;
  product->initWithCommandLine(parser);

  XMLParser1 driver;
  XMLParser1::ZBNode productInfo = nullptr;
  if (!NewDriverDocument(driver, productInfo, true)) return false;
  driver.addChildToNode("SapCode", product->sapCode, productInfo);
  driver.addChildToNode("Platform", product->platform, productInfo);
  driver.addChildToNode("CodexVersion", product->codexVersion, productInfo);
  std::string document;
  driver.getXMLString(document);
  product->properties.set(ESDProductInfo::kDriverXMLData, document);

  product->position = 1;
  name = product->productName;
  codexVersion = product->codexVersion;
  return true;
}

// Reads the suite's own fields, then hands each ProductInfo element to a new product. The flags
// follow the same defaults as for a driver file.
bool ESDMetaData::initWithSuiteXml(const std::string& suitePath) {
  std::string path = suitePath;
  FWBSUtils::findBundleFile(path);
  XMLParser1 parser;
  if (!parser.initWithXMLPath(path)) return false;
  name = StringValue(parser, "/SuiteInfo/SuiteName");
  codexVersion = StringValue(parser, "/SuiteInfo/CodexVersion");
  isNonNBProductFlag = StringValue(parser, "/SuiteInfo/IsNonNBSuite") == "true";
  isQRMRequiredFlag = StringValue(parser, "/SuiteInfo/IsQRMRequired") != "false";
  isNBDRequiredFlag = StringValue(parser, "/SuiteInfo/IsNBDRequired") == "true";
  readIcons(icons, parser, parser.getNodeForXQuery("/SuiteInfo/Icons"));
  minimumSupportedRuntimeVersion = StringValue(parser, "/SuiteInfo/MinimumSupportedRuntimeVersion");

  // The suite's list replaces the defaults entirely. It does not pass through applyLanguageSet, so
  // the document's order and duplicates are kept and "mul" has no special meaning here.
  supportedLanguages.clear();
  int32_t count = 0;
  XMLParser1::ZBNodeList locales = parser.getNodeListForXQuery("/SuiteInfo/SupportedLanguages/Locale", &count);
  for (int32_t i = 0; i < count; ++i) {
    std::string locale;
    if (!parser.getNodeXMLString(parser.getNodeAtIndexFromNodeList(locales, i), locale)) locale.clear();
    supportedLanguages.push_back(locale);
  }

  // The query overwrites the count left over from the languages.
  XMLParser1::ZBNodeList entries = parser.getNodeListForXQuery("/SuiteInfo/ProductInfos/ProductInfo", &count);
  for (int32_t i = 0; i < count; ++i) {
    std::string xml;
    // Each entry is turned back into text because the product parses it as a separate document.
    parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(entries, i), xml);
    ESDProductInfo* product = addProduct();
    // One unreadable product fails the whole suite; those read before it stay in the list until
    // the destructor runs.
    if (!product->initWithSuiteProductXml(xml)) return false;
    // Positions count from 1 in document order, matching the 1 given to a single product.
    product->position = i + 1;
  }
  return true;
}

// Overrides what the suite said for each product. It reaches only products already in the list, so
// it has to follow the reading of the metadata.
void ESDMetaData::setHideProductLaunch(const std::string& value) {
  for (ESDProductInfo* product : products) product->hideProductLaunch = value;
}

// The selection is text compared exactly, so "True" is not counted. computeProductInstallWeights
// uses the same test.
uint32_t ESDMetaData::getSelectedProductCount() const {
  uint32_t n = 0;
  for (const ESDProductInfo* p : products) n += p->isSelected == "true" ? 1 : 0;
  return n;
}

// Looks at the completed mark alone, whether or not the product is selected.
uint32_t ESDMetaData::getCompletedProductCount() const {
  uint32_t n = 0;
  for (const ESDProductInfo* p : products) n += p->completed ? 1 : 0;
  return n;
}

uint32_t ESDMetaData::getSkippedProductCount() const {
  uint32_t n = 0;
  for (const ESDProductInfo* p : products) n += p->skipped ? 1 : 0;
  return n;
}

// Gives each selected product its share of the total size, so the weights add up to about 1: sizes
// of 300 and 100 give 0.75 and 0.25. The total has to be known first, hence two passes. Run it
// again after the selection or a size changes.
void ESDMetaData::computeProductInstallWeights() {
  int64_t total = 0;
  uint32_t selected = 0;
  for (const ESDProductInfo* p : products) {
    if (p->isSelected != "true") continue;
    total += StringUtils::NativeStringToLong(p->installSize);
    ++selected;
  }
  for (ESDProductInfo* p : products) {
    // Products that are not selected keep whatever weight they had.
    if (p->isSelected != "true") continue;
    if (total > 0) {
      p->installWeight = static_cast<float>(StringUtils::NativeStringToLong(p->installSize)) /
                         static_cast<float>(total);
    } else {
      // The divisor is at least 1 here, because the loop reaches this line only for a product that
      // the first pass counted; four such products get 0.25 each.
      p->installWeight = 1.0f / static_cast<float>(selected);  // no sizes known: equal shares
    }
  }
}
