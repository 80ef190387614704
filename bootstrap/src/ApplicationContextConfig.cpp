// Start-up configuration of the front process: the product or suite identity, the bundle's
// interface options, the desktop manager's signed settings, the page's locale and the default
// install language.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApplicationContextConfigInternal.h"
#include "BootstrapLog.h"
#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LocalizationUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/VerificationKey.h"
#include "bootstrap/WorkflowServices.h"
#include "platform/LogRedaction.h"

using KivoUtils::CryptUtils;
using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;

namespace config_internal {

// Kept as one comma-separated string because AppLocaleFor searches it as plain text. An added
// entry has to be spelt exactly like the system locale it is meant to match, letter case included.
const char* const kSupportedAppLocales =
    "cs_CZ,da_DK,de_DE,en_US,es_ES,es_MX,fi_FI,fr_CA,fr_FR,it_IT,ja_JP,ko_KR,nb_NO,nl_NL,pl_PL,pt_BR,ru_RU,"
    "sv_SE,tr_TR,zh_CN,zh_TW";

// For example, de_DE is in the list and comes back unchanged, sv_FI is not and becomes en_US, and
// an empty text skips the search and stays empty.
std::string AppLocaleFor(const std::string& systemLocale) {
  if (!systemLocale.empty() && std::string(kSupportedAppLocales).find(systemLocale) == std::string::npos) {
    return "en_US";
  }
  return systemLocale;
}

std::string SystemAppLocale() {
  // The preset value is what AppLocaleFor receives should GetOSLocale leave the string untouched.
  std::string locale = "en_US";
  KivoUtils::LocalizationUtils::GetOSLocale(locale);
  return AppLocaleFor(locale);
}

unsigned long long ParseFileSize(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Base 0 lets the prefix choose the notation: 100 is a hundred, 0x10 is 16 and 010 is 8. When no
  // number is found, strtoull leaves `end` at `begin`, so the empty text of a missing FileSize
  // gives 0.
  const unsigned long long value = std::strtoull(begin, &end, 0);
  return end == begin ? 0 : value;
}

// Judges the path as text first, then walks from `base` downwards and tests each item on disk. The
// folders matter as much as the file, because whoever may write to a folder can replace what lies
// in it.
bool IsTrustedSharedFile(const std::string& base, const std::string& path) {
  // The character after the base must be a slash, so /data/shared2/a does not count as lying below
  // /data/shared. For the same reason `base` has to come without a trailing slash.
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/') {
    return false;
  }
  const auto trusted = [](const std::string& item, bool folder) {
    struct stat st {};
    // lstat looks at the item itself, so a link is neither a folder nor a regular file and fails
    // the next test.
    if (::lstat(item.c_str(), &st) != 0) return false;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    // 022 covers the write bits of group and others: mode 0644 leaves 0 and passes, while 0664
    // leaves 020 and is refused.
    return (st.st_mode & 022) == 0;
  };
  if (!trusted(base, true)) return false;
  std::string walked = base;
  size_t at = base.size() + 1;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Dot components could lead out of `base` although the text still starts with it; an empty
    // name comes from a doubled slash.
    if (name.empty() || name == "." || name == "..") return false;
    walked += "/" + name;
    const bool last = slash == std::string::npos;
    if (!trusted(walked, !last)) return false;
    if (last) break;
    at = slash + 1;
  }
  return true;
}

}  // namespace config_internal

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr const char* kNoAppDirectory = "Failed to get current application directory path.";
constexpr const char* kC3PropertiesQuery = "/C3Config/config/namespace[@name='daz.bootstrapper']/property";

// Gives an empty text for an absent option as well as for an empty one. Where the difference
// matters, as for skipUpdateInfo, the parser is asked directly.
std::string Option(const KivoUtils::CommandLineParser& parser, const char* name) {
  std::string value;
  parser.getValueForArgument(name, value);
  return value;
}

[[noreturn]] void Fail(const char* text) {
  BSLog(kivo::LOG_ERROR, kComponent, "%s", text);
  throw std::runtime_error(text);
}

}  // namespace

// The order matters: the metadata filled by the first step supplies the path of the product's
// configuration file and the supported languages, and the language default comes last so that it
// only fills what the earlier steps left empty.
void ApplicationContext::readConfiguration() {
  readInstallConfiguration();
  readProductConfigXml();
  readC3Config();
  readLocaleAndLanguage();
}

void ApplicationContext::readInstallConfiguration() {
  // Without these two objects nothing can be recorded, so this step throws; the later steps simply
  // return when an object they need is missing.
  if (esdMetaData == nullptr || configXml == nullptr) throw std::runtime_error("No metadata or settings store.");

  switch (mode) {
    case kModeProduct:
    case kModeSuite:
    case kModeDesktopManagerOnly: {
      const bool suite = mode == kModeSuite;
      const bool desktopManager = mode == kModeDesktopManagerOnly;
      // A product or suite description lies in the products folder beside the bundle, whereas the
      // desktop manager's own Driver.xml lies inside the bundle under Contents/Resources. Both
      // driver files are read by initWithDriverXml; only a suite uses initWithSuiteXml.
      std::string path;
      if (!desktopManager) {
        BSLog(kivo::LOG_INFO, kComponent, "Reading configuration from driver XML for ESD mode installation");
        if (!FWBSUtilsMac::getCurrentAppDirectory(path) || path.empty()) Fail(kNoAppDirectory);
        FileUtils::AppendPath(path, "products");
        FileUtils::AppendPath(path, suite ? "SuiteInfo.xml" : "driver.xml");
      } else {
        if (!FileUtils::GetDirectoryPath(19, path) || path.empty()) Fail(kNoAppDirectory);
        FileUtils::AppendPath(path, "Contents");
        FileUtils::AppendPath(path, "Resources");
        FileUtils::AppendPath(path, "Driver.xml");
      }
      // Bundle file names are matched as on a case-insensitive volume.
      if (!FWBSUtils::findBundleFile(path)) {
        const char* missing = suite            ? "Suite XML does not exist at: '%s'"
                              : desktopManager ? "DAZ Driver XML does not exist at: '%s'"
                                               : "Driver XML does not exist at: '%s'";
        BSLog(kivo::LOG_WARN, kComponent, missing, path.c_str());
        throw std::runtime_error("The installer's description file is missing.");
      }
      const bool read = suite ? esdMetaData->initWithSuiteXml(path) : esdMetaData->initWithDriverXml(path);
      if (!read) {
        // A description that does not parse names no product: nothing could be installed from it.
        BSLog(kivo::LOG_ERROR, kComponent, "Failed to read install configuration at: '%s'", path.c_str());
        throw std::runtime_error("The installer's description file cannot be read.");
      }
      const char* done = suite            ? "Install configuration read from suite xml at path: '%s'"
                         : desktopManager ? "DAZ Install configuration read from driver xml at path: '%s'"
                                          : "Install configuration read from driver xml at path: '%s'";
      BSLog(kivo::LOG_INFO, kComponent, done, path.c_str());
      break;
    }
    case kModeUninstall:
    case kModeUpdate: {
      const bool uninstall = mode == kModeUninstall;
      BSLog(kivo::LOG_INFO, kComponent, "%s",
            uninstall ? "Reading configuration from command line for ESD mode uninstallation"
                      : "Reading configuration from command line for ESD update mode");
      if (!esdMetaData->initWithCommandLine(commandLineParser)) {
        Fail("Failed to initialize with command line arguments.");
      }
      if (uninstall) {
        configXml->setProperty(ConfigXml::kDeleteUserPreferences, Option(commandLineParser, "deleteUserPreferences"));
        BSLog(kivo::LOG_INFO, kComponent, "Uninstall configuration read from command line.");
      } else {
        std::string skip;
        // Stored only when the option was given, so the store can tell an absent skipUpdateInfo
        // from an empty one. deleteUserPreferences above is stored in either case.
        if (commandLineParser.getValueForArgument("skipUpdateInfo", skip)) {
          configXml->setProperty(ConfigXml::kSkipUpdateInfo, skip);
        }
        BSLog(kivo::LOG_INFO, kComponent, "Update configuration read from command line.");
      }
      break;
    }
    case kModePackageDownload:
      esdMetaData->initWithGantPackageJson(embeddedPackageData);
      BSLog(kivo::LOG_INFO, kComponent, "GANT package download configuration read from embedded JSON : '%s'",
            kivo::platform::AddressesForLog(embeddedPackageData).c_str());
      break;
    // Helper mode ends up here: no description is read, but validateConfiguration below still runs
    // for it.
    default:
      break;
  }

  // FWBSException of the architecture check passes unchanged.
  if (!esdMetaData->validateConfiguration(mode)) Fail("Sanity failed on configuration files.");

  // Read from the parser, so credentials that takeRelaunchCredentials restores from the
  // environment are seen here only if it has run before.
  configXml->setProperty(ConfigXml::kProxyUserName, Option(commandLineParser, "proxyUserName"));
  configXml->setProperty(ConfigXml::kProxyPassword, Option(commandLineParser, "proxyPassword"));
}

// The file is optional: when it is absent, unreadable or refused, the method returns and the run
// goes on without it.
void ApplicationContext::readProductConfigXml() {
  if (esdMetaData == nullptr || configXml == nullptr) return;
  std::string path;
  try {
    path = esdMetaData->getConfigXmlPath(mode);
  } catch (const std::exception&) {
    return;  // no own location: no configuration file either
  }
  if (path.empty() || !FileUtils::PathExists(path)) return;
  std::string shared;
  // In these two modes the path must lie below the shared folder and pass the ownership walk
  // before anything is read. When the shared folder itself cannot be determined, the file is not
  // used either.
  if ((mode == 1 || mode == 2) &&
      (!FileUtils::GetDirectoryPath(25, shared) || !config_internal::IsTrustedSharedFile(shared, path))) {
    BSLog(kivo::LOG_WARN, kComponent, "Configuration at '%s' may have been changed by another user; not used",
          path.c_str());
    return;
  }

  std::string text;
  // A regular file, never a link (the bundle has none; the shared copy was checked above).
  if (!FileUtils::LoadContentOfRegularFileAtPath(path, text, XMLParser1::kMaxDocumentFileBytes, false)) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to load file content at: '%s'", path.c_str());
    return;
  }
  if (!configXml->parseUIConfig(text)) {
    BSLog(kivo::LOG_WARN, kComponent, "Failed to initialize with config xml at: '%s'", path.c_str());
    return;
  }
  // An empty property means that the file says nothing about it, and the metadata keeps the value
  // it had.
  const std::string hide = configXml->getProperty(ConfigXml::kHideProductLaunch);
  if (!hide.empty()) esdMetaData->setHideProductLaunch(hide);
}

// Copies the properties of one namespace from C3Config.xml into configXml, but only after the file
// has verified against C3Config.sig. When either file is absent the method returns without a
// warning, since these settings are optional.
void ApplicationContext::readC3Config() {
  if (configXml == nullptr) return;
  std::string folder;
  if (!FileUtils::GetDirectoryPath(37, folder) || folder.empty()) return;
  std::string settingsPath = folder;
  FileUtils::AppendPath(settingsPath, "C3Config.xml");
  std::string signaturePath = folder;
  FileUtils::AppendPath(signaturePath, "C3Config.sig");
  if (!FileUtils::PathExists(settingsPath) || !FileUtils::PathExists(signaturePath)) return;

  XMLParser1 signatureDocument;
  if (!signatureDocument.initWithXMLPath(signaturePath)) {
    BSLog(kivo::LOG_WARN, kComponent, "Could not initialize C3Config sig file as XML data");
    return;
  }
  // A missing element becomes an empty text, not an early return: the size is then 0 and the
  // signature empty, and CheckSignature gives the verdict.
  std::string sizeText, checkSum;
  if (!signatureDocument.stringValueForXQuery("/Signature/FileSize", sizeText)) sizeText.clear();
  if (!signatureDocument.stringValueForXQuery("/Signature/CheckSum", checkSum)) checkSum.clear();

  // The maker's key for these settings is a deployment setting, like the metadata key.
  CryptUtils::OCEKey key;
  makeVerificationKey(key, DeploymentConfig::Get(DeploymentConfig::kC3ConfigPublicKey), false);
  CryptUtils::CryptData data;
  data.hashType = CryptUtils::OCE_MD5_FILE;
  data.filePath = settingsPath;
  data.dataSize = config_internal::ParseFileSize(sizeText);
  // `data` only borrows the arrays of `key`, so the key must stay alive until CheckSignature has
  // returned.
  data.modulus = key.modulus;
  data.modulusLength = key.modulusLength;
  data.publicExponent = key.publicExponent;
  data.publicExponentLength = key.publicExponentLength;
  data.signature = checkSum;
  const int status = CryptUtils::CheckSignature(data);
  // Released before the status is looked at, so that the failure return and the normal path both
  // free the arrays; `data` must not be used after this.
  clearVerificationKey(key);
  if (status != 0) {
    BSLog(kivo::LOG_WARN, kComponent, "Signature validation failed for C3Config file! OCE Return status : %lu",
          static_cast<unsigned long>(status));
    return;
  }

  // The settings are parsed only now, so no content of a file that failed the check reaches the
  // store.
  XMLParser1 settings;
  if (!settings.initWithXMLPath(settingsPath)) {
    BSLog(kivo::LOG_WARN, kComponent, "Could not initialize C3Config xml");
    return;
  }
  int32_t count = 0;
  XMLParser1::ZBNodeList properties = settings.getNodeListForXQuery(kC3PropertiesQuery, &count);
  if (properties == nullptr || count <= 0) {
    BSLog(kivo::LOG_WARN, kComponent, "No daz property node found in C3Config xml");
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    XMLParser1::ZBNode property = settings.getNodeAtIndexFromNodeList(properties, i);
    const auto attributes = settings.getAttrsMapOfNode(property);
    auto name = attributes.find("name");
    std::string value;
    // A property whose value cannot be read is still set, with an empty value.
    if (!settings.getNodeXMLString(property, value)) value.clear();
    configXml->setProperty(name == attributes.end() ? std::string() : name->second, value);
  }
}

void ApplicationContext::readLocaleAndLanguage() {
  if (configXml == nullptr) return;
  configXml->setAppLocale(config_internal::SystemAppLocale());
  // A language that is already set stays; the default is worked out only when there is none.
  if (configXml->getProductInstallLanguage().empty()) {
    configXml->setProductInstallLanguage(getDefaultInstallLanguage());
  }
}

std::string ApplicationContext::getDefaultInstallLanguage() {
  const std::vector<std::string> languages =
      esdMetaData != nullptr ? esdMetaData->supportedLanguages : std::vector<std::string>();
  // The array holds pointers into `languages`, which must therefore neither change nor go away
  // while it is used. sortSupportedLocales moves only the pointers and finds the end by the
  // closing null.
  std::vector<const char*> array;
  array.reserve(languages.size() + 1);
  for (const std::string& language : languages) array.push_back(language.c_str());
  array.push_back(nullptr);
  // With de_DE, en_US and fr_FR supported, a user who prefers French gets fr_FR. When no
  // preference matches, the loop below picks en_US. The returned pointer is copied into a string
  // before `languages` is destroyed.
  if (!languages.empty() && sortSupportedLocales(array.data()) > 0 && array.front() != nullptr) {
    return array.front();
  }
  for (const std::string& language : languages) {
    if (language == "en_US") return language;
  }
  // Reached when en_US is not supported: de_DE and fr_FR without a match give de_DE, the first in
  // the list. An empty list still yields en_US, so the result is not empty for want of metadata.
  return languages.empty() ? std::string("en_US") : languages.front();
}
