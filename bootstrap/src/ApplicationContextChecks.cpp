// Mode choice and the basic sanity checks of the start-up.
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "BootstrapLog.h"
#include "StartupAlerts.h"
#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/OSUtils.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/FWPIMDBHelper.h"
#include "bootstrap/SilentFailureLine.h"
#include "bootstrap/WorkflowServices.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

using KivoUtils::FileUtils;
using KivoUtils::OSUtils;

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr uint64_t kMinimumFreeBytes = 104857600;  // 100 MiB in the temporary folder
// Both the version test in checkSystemRequirements and the system name shown in the alert are
// derived from this one text, so a change here keeps the two in step.
constexpr const char* kMinimumOSVersion = "10.12.0";

// "products/<name>" beside the bundle; throws when the bundle's folder is unknown.
std::string ProductsFile(const char* name) {
  // The path is built without testing whether anything exists there; callers do that themselves.
  // An unknown folder throws here, whereas checkDriverXml reports the same condition by returning
  // false.
  std::string folder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(folder) || folder.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Failed to get current application directory path.");
    throw std::runtime_error("Failed to get current application directory path.");
  }
  FileUtils::AppendPath(folder, "products");
  FileUtils::AppendPath(folder, name);
  return folder;
}

// The name of the oldest OS the installer runs on, as the alert of an older one gives it.
std::string MinimumOSName() {
  OSUtils::OSVersion minimum;
  OSUtils::GetOSVersionFromOSVersionString(kMinimumOSVersion, minimum);
  std::string name;
  // The minimum version is passed in, so the name belongs to that version and not to the system
  // that is running.
  OSUtils::GetCurrentOSName(minimum, name);
  return name;
}

// The driver file is spelt "Driver.xml" and "driver.xml": either spelling is found.
bool BundleFileExists(std::string path) {
  // The exact spelling is tried first, and the folder search runs only when that misses. The path
  // is taken by value, so whatever the search does to it stays in this function.
  return FileUtils::PathExists(path) || FWBSUtils::findBundleFile(path);
}

// Whether the installer's location (folder kind 19) is a bundle folder: <name>/Contents/MacOS holds
// the program. A program started from anywhere else is its own location.
bool IsBundleFolder(const std::string& location) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. An empty location is refused
  // first, since it would otherwise turn into the absolute path /Contents/MacOS.
  return !location.empty() && ::stat((location + "/Contents/MacOS").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a failed code-signature check of the installer found: in the log's words, and as the
// dictionary key and values of the failure's line. `ownReason` tells whether that is a reason the
// alert's words do not give (a program outside a bundle, a signing tool that is refused), which then
// leads the failure's line.
struct CheckDetail {
  std::string text;
  // A borrowed pointer that is not released with the struct: SignatureCheckDetail fills it with
  // string literals, which live as long as the program.
  const char* lineKey;
  std::vector<std::string> values;
  bool ownReason;
};

// Finds the reason by testing the more specific ones first: no bundle at all, then a refused
// signing tool, and otherwise the plain signature failure. It takes the failure as given and does
// not repeat the signature test, so it is to be called only after isInstallerSigned has returned
// false.
CheckDetail SignatureCheckDetail() {
  std::string location;
  FileUtils::GetDirectoryPath(19, location);
  if (!IsBundleFolder(location)) {
    return {"Failed start-up check: code signature of the installer bundle. The program " + location +
                " is not inside a bundle (no Contents/MacOS folder holds it): the installer runs from a bundle made "
                "by scripts/make-bundle.sh",
            "StartupCheckNotInBundle", {location}, true};
  }
  const std::string refusal = KivoUtils::CryptUtils::LastCodeSignToolRefusal();
  if (!refusal.empty()) {
    return {"Failed start-up check: code signature of the installer bundle " + location +
                ". The code-signing tool is refused: " + refusal +
                ". KIVO_CODESIGN_TOOL names the tool to use: a file that, with every folder above it, belongs to "
                "root (or to the user who runs the installer) and that no one else may change",
            "StartupCheckToolRefused", {location, refusal}, true};
  }
  return {"Failed start-up check: code signature of the installer bundle " + location, "StartupCheckSignature",
          {location}, false};
}

}  // namespace

// ---- Mode choice ----

bool ApplicationContext::setApplicationMode() {
  // The first match in a fixed order decides: pipename, uninstall, update, package data in the
  // bundle, the embeddedData option, SuiteInfo.xml, the driver file, and last the desktop manager
  // alone. With both --pipename and --uninstall given, the run is a helper. Each branch returns at
  // once, so moving one changes which mode wins. configXml must exist beforehand, because the
  // helper branch writes to it.
  BSLog(kivo::LOG_INFO, kComponent, "Setting application Mode");
  // An absent option and one given with an empty value both come out empty, so neither selects a
  // mode.
  auto option = [this](const char* name) {
    std::string value;
    commandLineParser.getValueForArgument(name, value);
    return value;
  };

  if (!option("pipename").empty()) {
    mode = kModeHelper;
    isTopLevel = false;
    BSLog(kivo::LOG_INFO, kComponent, "ESD Helper mode set.");
    const std::string sourcePath = option("sourcePath");
    configXml->setProperty(ConfigXml::kEsdSourcePath, sourcePath);
    BSLog(kivo::LOG_INFO, kComponent, "sourcePath for parent ESD %s", sourcePath.c_str());
    return true;
  }
  // Holds for every mode but the helper. runBasicSanityChecks reads it to decide whether the
  // uninstall and update arguments are checked.
  isTopLevel = true;
  if (!option("uninstall").empty()) {
    mode = kModeUninstall;
    BSLog(kivo::LOG_INFO, kComponent, "ESD Uninstall mode set.");
    return true;
  }
  if (!option("update").empty()) {
    mode = kModeUpdate;
    BSLog(kivo::LOG_INFO, kComponent, "ESD Update mode set.");
    return true;
  }
  // Data carried by the bundle itself is looked for before the embeddedData option, so the option
  // counts only when the bundle yields none.
  std::string location;
  FileUtils::GetDirectoryPath(19, location);
  std::string packageData;
  if (FWBSUtilsMac::getEmbeddedPackageData(location, packageData) && !packageData.empty()) {
    mode = kModePackageDownload;
    embeddedPackageData = packageData;
    BSLog(kivo::LOG_INFO, kComponent, "GANT Package Download mode is set.");
    return true;
  }
  const std::string embeddedData = option("embeddedData");
  if (!embeddedData.empty()) {
    mode = kModePackageDownload;
    std::string content;
    // The read is bounded by kMaxEmbeddedDataBytes. The text ends in the same member as the
    // bundle's own data, so readInstallConfiguration handles both sources alike.
    FileUtils::LoadContentOfRegularFileAtPath(embeddedData, content, kMaxEmbeddedDataBytes);
    embeddedPackageData = content;
    BSLog(kivo::LOG_INFO, kComponent, "GANT Package Download mode is set via command line %s",
          embeddedData.c_str());
    return true;
  }
  // Suite comes before product: a products folder that holds both SuiteInfo.xml and the driver
  // file makes a suite run. From here on, an unknown bundle folder ends the choice with the
  // exception from ProductsFile.
  if (FileUtils::PathExists(ProductsFile("SuiteInfo.xml"))) {
    mode = kModeSuite;
    BSLog(kivo::LOG_INFO, kComponent, "ESD Suite mode set.");
    return true;
  }
  if (BundleFileExists(ProductsFile("Driver.xml"))) {
    mode = kModeProduct;
    BSLog(kivo::LOG_INFO, kComponent, "ESD Product mode set.");
    return true;
  }
  mode = kModeDesktopManagerOnly;
  BSLog(kivo::LOG_INFO, kComponent, "DAZ Install mode set.");
  return true;
}

// ---- Sanity checks ----

bool ApplicationContext::runBasicSanityChecks() {
  // The checks run in sequence and the first failure ends them: signature, free space, system,
  // driver file, application metadata, arguments. A failed verifyAppInfoJson throws instead of
  // returning false, so a caller has to handle both outcomes.
  const bool installerSigned = isInstallerSigned();
  // A run that an interrupt reached meanwhile ends before any further check. The signing tool runs in
  // the caller's process group: the terminal's interrupt reached it as well, and a verdict it did not
  // give says nothing of the bundle (no alert).
  if (interruptedAtStart()) return false;
  if (!installerSigned) {
    BSLog(kivo::LOG_WARN, kComponent, "Binaries code signing failed.");
    ShowStartupAlert(isSilent, kAlertDamagedBundle);
    const CheckDetail detail = SignatureCheckDetail();
    reportFailedCheck(detail.text, detail.lineKey, detail.values, detail.ownReason);
    return false;
  }

  std::string temporaryFolder;
  FileUtils::GetDirectoryPath(18, temporaryFolder);
  uint64_t freeBytes = 0;
  if (!FWBSUtilsMac::hasFreeSpace(temporaryFolder, kMinimumFreeBytes, freeBytes)) {
    BSLog(kivo::LOG_WARN, kComponent, "Insufficient disk space to load. Total disk available is %llu",
          static_cast<unsigned long long>(freeBytes));
    ShowStartupAlert(isSilent, kAlertNoSpace);
    return false;
  }

  std::string message;
  if (!checkSystemRequirements(message)) {
    BSLog(kivo::LOG_WARN, kComponent, "System Requirements check failed.");
    // The two reasons of checkSystemRequirements are told apart only by the message text. Anything
    // other than the case-sensitivity text is shown as the old-system alert, so a new reason added
    // there needs its own branch here.
    if (message == kAlertCaseSensitive.text) {
      ShowStartupAlert(isSilent, kAlertCaseSensitive);
    } else {
      ShowStartupAlert(isSilent, kAlertOldOS, MinimumOSName());
    }
    return false;
  }

  // Suite mode is left out because its description is SuiteInfo.xml, whose presence
  // setApplicationMode has already tested.
  if (mode == kModeProduct && !checkDriverXml()) {
    BSLog(kivo::LOG_WARN, kComponent, "ESD Installer is corrupt.");
    ShowStartupAlert(isSilent, kAlertDriverMissing);
    return false;
  }

  if ((mode == kModeProduct || mode == kModeSuite) && !verifyAppInfoJson()) {
    ShowStartupAlert(isSilent, kAlertDamagedMetadata);
    BSLog(kivo::LOG_ERROR, kComponent, "%s", kAlertDamagedMetadata.text);
    throw FWBSException("", 162);
  }

  // Uninstall and update take their product from the command line rather than from a description
  // file, so the arguments are checked and completed here; the other modes pass.
  if (isTopLevel && (mode == kModeUninstall || mode == kModeUpdate)) {
    return checkMandatoryProductArguments();
  }
  return true;
}

void ApplicationContext::reportFailedCheck(const std::string& detail, const char* lineKey,
                                           const std::vector<std::string>& values, bool leads) {
  // The detail holds paths, so it is logged as an argument: used as the format itself, a percent
  // sign in a path would be read as a conversion.
  BSLog(kivo::LOG_ERROR, kComponent, "%s", detail.c_str());
  silent_failure::recordDetailKey(lineKey, values, detail, leads);
}

// Only logs a failure; the alert and the reason are left to runBasicSanityChecks.
// copySelfToTempAndRelaunch applies the same signature test to its temporary copy.
bool ApplicationContext::isInstallerSigned() {
  std::string location;
  FileUtils::GetDirectoryPath(19, location);
  if (FWBSUtils::isSignedByZubro(location)) return true;
  BSLog(kivo::LOG_INFO, kComponent, "Installer code sign validation failed");
  return false;
}

// Writes `message` only when it returns false. The version is tested first, so on a system that is
// too old the volumes are not queried.
bool ApplicationContext::checkSystemRequirements(std::string& message) {
  OSUtils::OSVersion minimum;
  OSUtils::OSVersion running;
  OSUtils::GetOSVersionFromOSVersionString(kMinimumOSVersion, minimum);
  OSUtils::GetCurrentOSVersion(running);
  if (OSUtils::CompareOSVersion(running, minimum) == -1) {
    BSLog(kivo::LOG_ERROR, kComponent, "you are running an incompatible os version");
    message = StartupAlertText(kAlertOldOS, MinimumOSName());
    return false;
  }

  // Volumes that distinguish letter case are refused only where the platform requires
  // case-insensitive volumes (the platform profile says so); elsewhere they are the norm.
  if (!kivo::platform::GetPlatformProfile().requireCaseInsensitive) return true;
  // utilIsDriveCaseSensitive leaves its flag alone when a volume cannot be queried, so a flag has
  // meaning only together with the returned result. Both queries must succeed before either flag
  // can refuse the run.
  bool rootSensitive = true;
  bool userSensitive = true;
  const bool rootTested = utilIsDriveCaseSensitive(kivo::platform::GetSettings().systemRoot, rootSensitive);
  std::string userFolder;
  FileUtils::GetDirectoryPath(27, userFolder);
  const bool userTested = utilIsDriveCaseSensitive(userFolder, userSensitive);
  if (rootTested && userTested) {
    if (rootSensitive) {
      BSLog(kivo::LOG_ERROR, kComponent, "Drive is Case sensitive. Cannot Install.");
      message = kAlertCaseSensitive.text;
      return false;
    }
    if (userSensitive) {
      BSLog(kivo::LOG_ERROR, kComponent, "User folder is Case sensitive. Cannot Install.");
      message = kAlertCaseSensitive.text;
      return false;
    }
  }
  return true;
}

// Tests the same file as the product branch of setApplicationMode. The lower-case spelling used
// here makes no difference, since BundleFileExists accepts either one.
bool ApplicationContext::checkDriverXml() {
  std::string folder;
  if (!FWBSUtilsMac::getCurrentAppDirectory(folder) || folder.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Failed to get current app directory.");
    return false;
  }
  FileUtils::AppendPath(folder, "products");
  FileUtils::AppendPath(folder, "driver.xml");
  if (!BundleFileExists(folder)) {
    BSLog(kivo::LOG_ERROR, kComponent, "%s", kAlertDamagedMetadata.text);
    return false;
  }
  return true;
}

// Completes the arguments as well as checking them: what the command line leaves out is looked up
// in the installed-products database and written back to commandLineParser, the object that
// readInstallConfiguration hands to initWithCommandLine. Only the first missing argument is
// reported.
bool ApplicationContext::checkMandatoryProductArguments() {
  auto option = [this](const char* name) {
    std::string value;
    commandLineParser.getValueForArgument(name, value);
    return value;
  };
  const std::string sapCode = option("sapCode");
  std::string codexVersion = option("codexVersion");
  const std::string platform = option("productPlatform");
  std::string productName = option("productName");
  std::string baseVersion = option("baseVersion");
  std::string isNonNBProduct = option("isNonNBProduct");

  if (sapCode.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Mandatory argument sapCode is empty/not-specified");
    ShowStartupAlert(isSilent, kAlertNoSapCode);
    return false;
  }
  // One version is enough, because the other can be looked up from it; with neither there is
  // nothing to start from.
  if (codexVersion.empty() && baseVersion.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Mandatory argument codexVersion/baseVersion is empty/not-specified");
    ShowStartupAlert(isSilent, kAlertNoVersion);
    return false;
  }
  if (platform.empty()) {
    BSLog(kivo::LOG_ERROR, kComponent, "Mandatory argument platform is empty/not-specified");
    ShowStartupAlert(isSilent, kAlertNoPlatform);
    return false;
  }

  // Throws FW::CException when the database cannot be opened; that ends the run.
  FWPIMDBHelper database(kDBOpenModeReadOnly, true);
  // At most one of the two version lookups runs. With only --baseVersion=12.0 given, for example,
  // codexVersion is filled from the latest installed version, and the second lookup is skipped
  // because baseVersion is already there.
  if (codexVersion.empty()) {
    database.getProductMetaInfo(sapCode, baseVersion, platform, kProductMetaLatestInstalledVersion,
                                codexVersion, false);
    commandLineParser.setValueForArgument("codexVersion", codexVersion);
  }
  if (baseVersion.empty()) {
    database.getProductMetaInfo(sapCode, codexVersion, platform, kProductMetaBaseVersion, baseVersion,
                                false);
    commandLineParser.setValueForArgument("baseVersion", baseVersion);
  }
  // Has to follow the version lookups, because the status is asked for by codexVersion. Any status
  // but 1 ends the run, so the lookups below concern an installed product.
  if (database.getProductInstallStatus(sapCode, codexVersion, platform, true) != 1) {
    BSLog(kivo::LOG_ERROR, kComponent, "Specified product is not installed on this machine. Cannot continue");
    ShowStartupAlert(isSilent, kAlertNotInstalled);
    return false;
  }
  // The name and isNonNBProduct may be left out on the command line; a value given there is kept
  // and spares the lookup.
  if (productName.empty()) {
    database.getProductMetaInfo(sapCode, codexVersion, platform, kProductMetaName, productName, false);
    commandLineParser.setValueForArgument("productName", productName);
  }
  if (isNonNBProduct.empty()) {
    database.getProductMetaInfoByName(sapCode, codexVersion, platform, "isNonNBProduct", isNonNBProduct,
                                      false);
    commandLineParser.setValueForArgument("isNonNBProduct", isNonNBProduct);
  }
  return true;
}
