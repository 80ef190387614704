// The installer's signed member files: the list of signatures in resources/AppInfo.json, the files
// each mode requires to be signed, and the checks of the start-up files and ApplicationInfo.xml.
#include <dirent.h>
#include <json/reader.h>
#include <json/value.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BootstrapLog.h"
#include "ESDMetaDataInternal.h"
#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/FWUtils.h"
#include "bootstrap/VerificationKey.h"
#include "platform/JsonText.h"

using KivoUtils::CryptUtils;
using KivoUtils::FileUtils;
using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr const char* kUtilsComponent = "FWBSUtils";
constexpr const char* kCorruptInstaller = "Installer is corrupt. Please re-download the installer and try again.";
// The signature list is a short text file; anything larger is not one.
constexpr uint64_t kMaxAppInfoBytes = 4 * 1024 * 1024;

// The file that stands at `path` on a case-insensitive volume: the path itself, or the one entry
// of its folder whose name equals the last component ignoring ASCII letter case. False when there
// is none, or more than one (two spellings side by side: which one a reader opens is not defined).
bool ResolveMemberFile(std::string& path) {
  std::string name;
  FileUtils::GetFileNameFromPath(path, name);
  std::string folder = path;
  FileUtils::GetParentDirectory(folder);
  if (name.empty() || name == path) return FileUtils::PathExists(path);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> matches;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) matches.emplace_back(entry->d_name);
  }
  closedir(dir);
  if (matches.size() != 1) return false;
  std::string found = folder;
  FileUtils::AppendPath(found, matches.front());
  if (!FileUtils::PathExists(found)) return false;
  path = found;
  return true;
}

}  // namespace

// ---- Verification key ----

void clearVerificationKey(CryptUtils::OCEKey& key) {
  delete[] key.modulus;
  delete[] key.publicExponent;
  delete[] key.privateExponent;
  key.modulus = nullptr;
  key.modulusLength = 0;
  key.publicExponent = nullptr;
  key.publicExponentLength = 0;
  key.privateExponent = nullptr;
  key.privateExponentLength = 0;
}

void makeVerificationKey(CryptUtils::OCEKey& key, const std::string& keyText, bool privateKey) {
  clearVerificationKey(key);
  if (CryptUtils::GetRSAKeyFromString(key, keyText, privateKey) != 0) clearVerificationKey(key);
}

bool verifyFileSignature(const CryptUtils::OCEKey& key, const std::string& path, const std::string& signature) {
  std::string file = path;
  if (!ResolveMemberFile(file)) return false;
  uint64_t size = 0;
  FileUtils::GetFileSize(file, size);
  CryptUtils::CryptData data;
  data.hashType = CryptUtils::OCE_SHA256_FILE;
  data.filePath = file;
  data.dataSize = size;
  data.modulus = key.modulus;
  data.modulusLength = key.modulusLength;
  data.publicExponent = key.publicExponent;
  data.publicExponentLength = key.publicExponentLength;
  data.privateExponent = key.privateExponent;
  data.privateExponentLength = key.privateExponentLength;
  data.signature = signature;
  return CryptUtils::CheckSignature(data) == 0;
}

// ---- The files each mode requires ----

void FWBSUtils::getSignedMetadataFiles(const int32_t* mode, std::vector<std::string>& files) {
  const bool suite = mode != nullptr && *mode == ApplicationContext::kModeSuite;

  std::string executable;
  FWBSUtilsMac::getSelfAppPath(executable);
  FileUtils::AppendPath(executable, "Contents/MacOS/Install");
  files.push_back(executable);

  std::string folder;
  FWBSUtilsMac::getCurrentAppDirectory(folder);
  std::string products = folder;
  FileUtils::AppendPath(products, "products");
  std::string description = products;
  FileUtils::AppendPath(description, suite ? "SuiteInfo.xml" : "Driver.xml");
  files.push_back(description);

  std::vector<std::string> names;
  std::string readable = description;
  XMLParser1 parser;
  if (FWBSUtils::findBundleFile(readable) && parser.initWithXMLPath(readable)) {
    if (suite) {
      parser.stringValueListForXQuery("SuiteInfo/ProductInfos/ProductInfo/InstallData/FWData/EsdDirectory", names);
      parser.stringValueListForXQuery(
          "SuiteInfo/ProductInfos/ProductInfo/InstallData/FWData/Dependencies/Dependency/EsdDirectory", names);
    } else {
      parser.stringValueListForXQuery("/DriverInfo/ProductInfo/EsdDirectory", names);
      parser.stringValueListForXQuery("DriverInfo/ProductInfo/Dependencies/Dependency/EsdDirectory", names);
    }
  }
  for (std::string name : names) {
    StringUtils::Replace(name, suite ? "./products/" : "./", "");
    StringUtils::Replace(name, "/", "");
    std::string productFolder = products;
    FileUtils::AppendPath(productFolder, name);
    // The name comes from the description: it names a folder of "products", never a way out of it.
    if (name == ".." || !esd_internal::ResolvesInside(products, productFolder)) {
      BSLog(kivo::LOG_WARN, kUtilsComponent, "Product folder '%s' does not lie in the products folder; skipped",
            name.c_str());
      continue;
    }
    std::string application = productFolder;
    FileUtils::AppendPath(application, "Application.json");
    if (FileUtils::PathExists(application)) files.push_back(application);
  }

  std::string settings = folder;
  FileUtils::AppendPath(settings, "resources");
  FileUtils::AppendPath(settings, "Config.xml");
  files.push_back(settings);
}

// ---- Checks of the context ----

bool ApplicationContext::verifyAppInfoJson() {
  std::string folder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(folder) || folder.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Failed to get Path of the App Running.");
    return false;
  }

  std::string failure;
  std::string listPath = folder;
  FileUtils::AppendPath(listPath, "resources");
  FileUtils::AppendPath(listPath, "AppInfo.json");
  std::string text;
  Json::Value root;
  bool parsed = false;
  // A file of the bundle is a regular file, never a link: anything else counts as missing.
  if (FileUtils::LoadContentOfRegularFileAtPath(listPath, text, kMaxAppInfoBytes, false)) {
    parsed = kivo::platform::ParseJsonText(text, root) && root.isObject();
  }
  if (!parsed) failure = "The AppInfo.json file is missing";

  CryptUtils::OCEKey key;
  if (failure.empty()) {
    // Every content signature of the list holds only with the list's own identity.
    const Json::Value& listValue = root[KivoUtils::MemberContent::kListIdKey];
    const std::string listId = listValue.isString() ? listValue.asString() : std::string();
    const Json::Value& members = root["MemberGUIDS"];
    if (members.isArray()) {
      for (const Json::Value& member : members) {
        if (!member.isObject()) continue;
        const Json::Value& pathValue = member["MemberPath"];
        const Json::Value& signatureValue = member["MemberGUID"];
        const std::string relative = pathValue.isString() ? pathValue.asString() : std::string();
        const std::string signature = signatureValue.isString() ? signatureValue.asString() : std::string();
        // The joined path is only a key: it is compared as text with the paths of the files the
        // mode requires, which the installer builds itself, and never opened.
        std::string absolute = folder;
        FileUtils::AppendPath(absolute, relative);
        metadataSignatures.emplace(absolute, signature);  // the first entry for a path stays
        const Json::Value& contentValue = member["MemberContentGUID"];
        memberContents.emplace(
            absolute,
            KivoUtils::SignedMember{relative, contentValue.isString() ? contentValue.asString() : std::string(), listId});
      }
    }

    std::string keyText;
    FW::getMetadataPublicKey(keyText);
    makeVerificationKey(key, keyText, false);

    std::vector<std::string> files;
    FWBSUtils::getSignedMetadataFiles(&mode, files);
    for (const std::string& file : files) {
      auto it = metadataSignatures.find(file);
      if (it == metadataSignatures.end()) {
        failure = "Metadata file does not exist at path " + file;
        break;
      }
      if (!verifyFileSignature(key, file, it->second)) {
        failure = "Verification failed for file " + file;
        break;
      }
    }
    clearVerificationKey(key);
  }

  if (!failure.empty()) {
    BSLog(kivo::LOG_FATAL, kComponent, "%s", failure.c_str());
    return false;
  }
  return true;
}

void ApplicationContext::verifyApplicationInfo() {
  if (mode != kModeProduct && mode != kModeSuite) return;
  std::string path;
  if (!FWBSUtilsMac::getCurrentAppDirectory(path) || path.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Failed to get current app directory.");
    throw std::runtime_error("Failed to get current app directory.");
  }
  std::string platform;
  FWBSUtils::getPlatform(platform);
  FileUtils::AppendPath(path, "common");
  FileUtils::AppendPath(path, platform);
  FileUtils::AppendPath(path, "packages");
  FileUtils::AppendPath(path, "ApplicationInfo.xml");

  auto it = metadataSignatures.find(path);
  if (it == metadataSignatures.end()) {
    BSLog(kivo::LOG_FATAL, kComponent, "Metadata file does not exist at path %s", path.c_str());
    throw FWBSException(kCorruptInstaller, 162);
  }
  std::string keyText;
  FW::getMetadataPublicKey(keyText);
  CryptUtils::OCEKey key;
  makeVerificationKey(key, keyText, false);
  const bool verified = verifyFileSignature(key, path, it->second);
  clearVerificationKey(key);
  if (!verified) {
    BSLog(kivo::LOG_FATAL, kComponent, "Verification failed for file %s", path.c_str());
    throw FWBSException(kCorruptInstaller, 162);
  }

  std::string library;
  if (FWBSUtils::getZubroPIMLibraryPath(library) && !library.empty() && FWBSUtils::isSignedByZubro(library)) return;
  BSLog(kivo::LOG_INFO, kComponent, "ZubroPIM code sign validation failed");
  throw std::runtime_error("ZubroPIM code sign validation failed");
}
