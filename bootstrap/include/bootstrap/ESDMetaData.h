#pragma once
// ESDMetaData: what this run installs, updates or removes: one product (from a driver file or the
// command line), a suite of products (from a suite file), or, in package-download mode, one
// administrator-built package (its JSON package description). Created once with the settings
// store, filled by exactly one of the init operations, checked once with validateConfiguration,
// then read by the workflow, the user interface and analytics. No lock: the workflow thread is the
// only writer after start-up.
//
// Log component "ESDProductData".
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bootstrap/FWProperty.h"
#include "bootstrap/ViewErrorState.h"

class ConfigXml;
namespace KivoUtils {
class CommandLineParser;
class WaitClock;
class XMLParser1;
}

// The install or launch command of another vendor's installer.
struct ThirdPartyCommand {
  std::string path;                           // the program to run
  std::vector<std::string> arguments;         // in order
  std::vector<std::string> successExitCodes;  // exit codes that count as success

  // Reads an <InstallCommand> or <LaunchCommand> element's text (children Path,
  // Arguments/Argument, SuccessExitCodes/ExitCode). False when Path is empty.
  bool initWithXml(const std::string& xml);
};

// One product of the run.
struct ESDProductInfo {
  explicit ESDProductInfo(ConfigXml* config);

  int32_t position = -1;   // 1-based place in its file; -1 until read successfully
  int32_t progress = 0;    // install progress in percent
  bool completed = false;
  bool skipped = false;
  std::string sapCode;
  std::string codexVersion;
  std::string baseVersion;
  std::string platform;
  std::string productName;
  std::string esdDirectory;  // relative to the bundle's products folder, or absolute
  std::string installSize;   // decimal text
  std::string moreInfoUrl;   // other vendors' products: more information for the environment
  std::string isSelected = "true";
  std::string hideProductLaunch = "false";
  std::string conflictingProcesses;  // XML text of <ConflictingProcesses>
  float installWeight = 1.0f;
  int32_t installerType = 0;  // 0 "FW", 1 "Pelt", 2 "ThirdParty"
  std::map<std::string, std::string> icons;  // size name -> file path
  ThirdPartyCommand installCommand;
  ThirdPartyCommand launchCommand;
  ViewErrorState errorState;
  ConfigXml* configXml = nullptr;  // not owned
  FWProperty properties;           // case-insensitive keys

  bool initWithDriverXml(const std::string& driverPath);
  void initWithCommandLine(const KivoUtils::CommandLineParser& parser);
  bool initWithSuiteProductXml(const std::string& productInfoXml);

  static constexpr const char* kDriverXMLData = "driverXMLData";
};

// The package description of package-download mode.
struct GantPackageInfo {
  std::string packageName;
  std::string packageId;
  std::string orgName;
  std::string orgId;
  std::string expiryTimestamp;   // milliseconds since the epoch
  std::string downloadUrl;
  std::string headUrl;
  std::string downloadFileSize;  // bytes
  std::string downloadFileName;
  std::string adminConsoleUrl;
  ConfigXml* configXml = nullptr;  // not owned
};

class ESDMetaData {
 public:
  using ProductList = std::vector<ESDProductInfo*>;

  explicit ESDMetaData(ConfigXml* config);
  ~ESDMetaData();
  ESDMetaData(const ESDMetaData&) = delete;
  ESDMetaData& operator=(const ESDMetaData&) = delete;

  // A new product record, appended and made current.
  ESDProductInfo* addProduct();
  // Product and desktop-manager-only modes: one product from a driver file.
  bool initWithDriverXml(const std::string& driverPath);
  // Uninstall and update modes: one product from the command line.
  bool initWithCommandLine(const KivoUtils::CommandLineParser& parser);
  // Suite mode: the suite and its products from a suite file.
  bool initWithSuiteXml(const std::string& suitePath);
  // Package-download mode: the package description (JSON).
  bool initWithGantPackageJson(const std::string& json);
  void setHideProductLaunch(const std::string& value);
  // The longest the catalogue download may take, on the catalogue clock.
  static constexpr std::chrono::minutes kCatalogueDownloadLimit{10};
  // Desktop-manager-only mode: downloads the product catalogue into a private folder (removed
  // again on every path) and writes the chosen builds of the current product and its dependencies
  // into its driver document and record. Blocks until the download has ended, polling it on the
  // catalogue clock; the download is stopped when `cancelled` answers true at a poll (the run
  // ends or is cancelled) or when it passes kCatalogueDownloadLimit. On any failure, a stop
  // included, the metadata stays as it was.
  void updateProductInfoFromREZ(const std::function<bool()>& cancelled = nullptr);
  // The folder in which the catalogue's private download folder is made: "/tmp" (folder kind 18)
  // unless set. Tests give each run a folder of its own.
  void setCatalogueTemporaryFolder(const std::string& folder) { catalogueTemporaryFolder = folder; }
  // The clock of the catalogue poll's pauses (the process's steady clock when null); tests install
  // a faster one.
  void setCatalogueClock(KivoUtils::WaitClock* clock) { catalogueClock = clock; }

  // Path of the config.xml with the product's UI configuration for the mode; may be empty. Throws
  // a standard exception in desktop-manager-only mode when the own location is unknown.
  std::string getConfigXmlPath(int mode);
  // Architecture check (all modes) and the allowed locations of the package description (mode 6).
  // Throws FWBSException (code 1) when the product cannot run on this machine's processor.
  bool validateConfiguration(int mode);
  bool isArchitectureSupported(int mode);

  ProductList::iterator getProductsBegin() { return products.begin(); }
  ProductList::iterator getProductsEnd() { return products.end(); }
  uint32_t getSelectedProductCount() const;
  uint32_t getCompletedProductCount() const;
  uint32_t getSkippedProductCount() const;
  bool isNonNBProduct() const { return isNonNBProductFlag; }
  bool isQRMRequired() const { return isQRMRequiredFlag; }
  bool isNBDRequired() const { return isNBDRequiredFlag; }
  int32_t getSignInWorkflowType() const { return signInWorkflowType; }
  // installWeight of each selected product = its size / the selected products' total size; equal
  // shares when the total is not above zero.
  void computeProductInstallWeights();

  static const std::vector<std::string>& defaultSupportedLanguages();
  // Icons of an <Icons> node: child tag -> its "path" attribute, normalised (a later child with the
  // same tag wins). Nothing for a null node.
  static void readIcons(std::map<std::string, std::string>& icons, KivoUtils::XMLParser1& parser,
                        void* iconsNode);

  std::string name;
  std::string codexVersion;
  std::map<std::string, std::string> icons;
  std::vector<std::string> supportedLanguages;
  ConfigXml* configXml = nullptr;  // not owned
  ProductList products;            // owned
  ESDProductInfo* currentProduct = nullptr;
  GantPackageInfo* packageInfo = nullptr;  // owned; package-download mode only
  int32_t signInWorkflowType = 0;
  std::string minimumSupportedRuntimeVersion;
  bool isNonNBProductFlag = false;
  bool isQRMRequiredFlag = true;
  bool isNBDRequiredFlag = false;

 private:
  void readSupportedLanguagesFromAppJson();
  void applyLanguageSet(const std::vector<std::string>& locales);

  std::string catalogueTemporaryFolder;
  KivoUtils::WaitClock* catalogueClock = nullptr;  // not owned
};
