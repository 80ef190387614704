// Package description of package-download mode, the product's config.xml per mode, and the
// configuration check after reading.
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>

#include "BootstrapLog.h"
#include "ESDMetaDataInternal.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "signin_integration/JSONUtils.h"
#include "platform/JsonText.h"

using KivoUtils::FileUtils;
using KivoUtils::StringUtils;

namespace {
constexpr const char* kComponent = "ESDProductData";
}  // namespace

// Replaces any earlier packageInfo, so pointers taken from the old one are dead after this call,
// even when it fails. Text that does not parse returns false and leaves a new packageInfo holding
// only configXml, with name and codexVersion unchanged.
bool ESDMetaData::initWithGantPackageJson(const std::string& json) {
  delete packageInfo;
  packageInfo = new GantPackageInfo();
  packageInfo->configXml = configXml;

  const std::string utf8 = StringUtils::NativeToUTF8(json);
  Json::Value root;
  if (!kivo::platform::ParseJsonText(utf8, root)) return false;

  // Pairs a JSON key with the string field it fills, so a further string member needs only one
  // more row in the table.
  struct Member {
    const char* key;
    std::string GantPackageInfo::*field;
  };
  static const Member kMembers[] = {
      {"packageName", &GantPackageInfo::packageName},
      {"packageId", &GantPackageInfo::packageId},
      {"orgName", &GantPackageInfo::orgName},
      {"orgId", &GantPackageInfo::orgId},
      {"expiryTimestamp", &GantPackageInfo::expiryTimestamp},
      {"downloadUrl", &GantPackageInfo::downloadUrl},
      {"headUrl", &GantPackageInfo::headUrl},
      {"downloadFileSize", &GantPackageInfo::downloadFileSize},
      {"downloadFileName", &GantPackageInfo::downloadFileName},
      {"adminConsoleUrl", &GantPackageInfo::adminConsoleUrl},
  };
  // The outcome of each read is not looked at, so a member that cannot be read does not by itself
  // make this return false. For mode 6, validateConfiguration later checks the addresses and the
  // file name.
  for (const Member& m : kMembers) {
    JSONUtils::GetValueAsString(root, packageInfo->*(m.field), m.key, false);
  }
  name = packageInfo->packageName;
  codexVersion = packageInfo->packageId;
  return true;
}

// Builds the path from the product's identity (modes 1 and 2) or from an application folder (0, 4
// and 5). Other modes give an empty string, as do failures, except in mode 5, which throws.
std::string ESDMetaData::getConfigXmlPath(int mode) {
  switch (mode) {
    case 1:
    case 2: {
      std::string base;
      if (!FileUtils::GetDirectoryPath(25, base)) {
        BSLog(kivo::LOG_WARN, kComponent, "Failed to get asf file path.");
        return std::string();
      }
      if (currentProduct == nullptr) return std::string();
      FileUtils::AppendPath(base, "Installer");
      FileUtils::AppendPath(base, "Icons");
      const ESDProductInfo& p = *currentProduct;
      // Tried in order, and the first existing folder wins. With sapCode "ABCD", baseVersion
      // "1.0", codexVersion "1.2" and platform "osx10-64" the order is ABCD_1.0,
      // ABCD_1.0_osx10-64, ABCD_1.2_osx10-64.
      const std::string candidates[] = {
          p.sapCode + "_" + p.baseVersion,
          p.sapCode + "_" + p.baseVersion + "_" + p.platform,
          p.sapCode + "_" + p.codexVersion + "_" + p.platform,
      };
      // Fallback when no candidate exists, "ABCD_1.2" in the same example. It is not looked up on
      // disk, so the returned path may name a missing file, and its name is still unchecked until
      // the test after the loop.
      std::string chosen = p.sapCode + "_" + p.codexVersion;
      for (const std::string& candidate : candidates) {
        // AppendPath changes its argument, so each try works on a copy and base stays at the Icons
        // folder.
        std::string folder = base;
        bool isDirectory = false;
        // The name is tested before it is joined, so a value with "/" never reaches the file
        // system.
        if (esd_internal::IsPlainName(candidate) && FileUtils::AppendPath(folder, candidate) &&
            FileUtils::PathExists(folder, isDirectory) && isDirectory) {
          chosen = candidate;
          break;
        }
      }
      // The names come from the command line: they name one folder, never a path.
      if (!esd_internal::IsPlainName(chosen)) {
        BSLog(kivo::LOG_WARN, kComponent, "Product identity does not name a configuration folder.");
        return std::string();
      }
      FileUtils::AppendPath(base, chosen);
      FileUtils::AppendPath(base, "config.xml");
      return base;
    }
    case 0:
    case 4: {
      std::string folder;
      if (!FWBSUtilsMac::getCurrentAppDirectory(folder)) {
        BSLog(kivo::LOG_WARN, kComponent, "Failed to get current application directory path.");
        return std::string();
      }
      FileUtils::AppendPath(folder, "resources");
      FileUtils::AppendPath(folder, "config.xml");
      FWBSUtils::findBundleFile(folder);
      return folder;
    }
    case 5: {
      std::string own;
      // An empty path counts as failure too; otherwise the appends below would build on nothing.
      if (!FileUtils::GetDirectoryPath(19, own) || own.empty()) {
        BSLog(kivo::LOG_ERROR, kComponent, "Failed to get current application directory path.");
        throw std::runtime_error("Failed to get current application directory path.");
      }
      FileUtils::AppendPath(own, "Contents");
      FileUtils::AppendPath(own, "Resources");
      FileUtils::AppendPath(own, "Config.xml");
      FWBSUtils::findBundleFile(own);
      return own;
    }
    default:
      return std::string();
  }
}

// Only ARM64 products can be refused; mode 5, a missing product and any other platform pass. The
// platform is upper-cased first, so "macarm64" matches as well.
bool ESDMetaData::isArchitectureSupported(int mode) {
  if (mode == 5 || currentProduct == nullptr) return true;
  const std::string platform = StringUtils::ToUpper(currentProduct->platform);
  if (platform != "MACARM64" && platform != "WINARM64") return true;
  // Starting from x86_64 means that a query which leaves the value untouched ends in refusal.
  KivoUtils::OSUtils::OSArchitecture architecture = KivoUtils::OSUtils::OS_ARCHITECTURE_X86_64;
  KivoUtils::OSUtils::GetCurrentOSArchitecture(architecture);
  if (architecture == KivoUtils::OSUtils::OS_ARCHITECTURE_ARM64_TRANSLATED) return true;
  BSLog(kivo::LOG_ERROR, kComponent, "Unable to install %s product on intel based architecture",
        platform.c_str());
  return false;
}

// Reports failure in two ways that callers must both handle: an unsupported architecture throws in
// any mode but 5, while a package that fails its checks in mode 6 returns false.
bool ESDMetaData::validateConfiguration(int mode) {
  if (!isArchitectureSupported(mode)) {
    throw FWBSException(
        "The installation failed as architecture of your OS is not compatible with the Application "
        "you are trying to install.",
        1);
  }
  if (mode != 6) return true;
  if (packageInfo == nullptr) return false;

  // Allowed locations are compared on the parsed address (scheme, host, port, path), never as text.
  const auto storage = DeploymentConfig::GetList(DeploymentConfig::kPackageStorageLocations);
  const auto consoles = DeploymentConfig::GetList(DeploymentConfig::kAdminConsoleLocations);
  if (!FWBSUtils::isURLUnderAnyLocation(packageInfo->headUrl, storage)) {
    BSLog(kivo::LOG_ERROR, kComponent, "Sanity check failed as head download url is not allowlisted");
    return false;
  }
  if (!FWBSUtils::isURLUnderAnyLocation(packageInfo->downloadUrl, storage)) {
    BSLog(kivo::LOG_ERROR, kComponent, "Sanity check failed as download url is not allowlisted");
    return false;
  }
  // The download is saved under this name: one plain file name, never a path.
  if (!packageInfo->downloadFileName.empty() &&
      !esd_internal::IsPlainName(packageInfo->downloadFileName)) {
    // An empty name does not get here and is accepted; ".." or "a/b" is refused.
    BSLog(kivo::LOG_ERROR, kComponent, "Sanity check failed as download file name is not a plain file name");
    return false;
  }
  // Unlike the two download addresses, a bad console address does not stop the run: it is replaced
  // by the first allowed location, or by an empty string when none is configured.
  if (!FWBSUtils::isURLUnderAnyLocation(packageInfo->adminConsoleUrl, consoles)) {
    BSLog(kivo::LOG_WARN, kComponent, "Sanity check failed as admin console url is not allowlisted");
    packageInfo->adminConsoleUrl = consoles.empty() ? std::string() : consoles.front();
  }
  return true;
}
