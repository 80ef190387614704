/*
 * Keeps the run's settings as text in one map under one mutex, and builds the service addresses
 * that depend on them. Values come from the constructor's defaults, the setters and the UIConfig
 * part of an XML text; flags stay text and become booleans at each read. The environment setting
 * selects a host key, DeploymentConfig supplies the host, and the address methods append their
 * paths to it. The mutex is not recursive, so a method that holds it works on the map directly and
 * not through setProperty or the getters.
 */
#include "bootstrap/ConfigXml.h"

#include "BootstrapLog.h"
#include "KivoUtils/OSUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/LogRedaction.h"

using KivoUtils::StringUtils;
using KivoUtils::XMLParser1;

namespace {
constexpr const char* kComponent = "ConfigXml";
}  // namespace

// "PROD" ends in the Production branch of selectEnvironment, so an object that nobody has
// configured yet gives production addresses.
ConfigXml::ConfigXml() {
  settings_[kEnvironment] = "PROD";
  settings_[kAppLocale] = "en_US";
}

void ConfigXml::setProperty(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  settings_[key] = value;
}

// Uses find, so unlike readInserting it leaves the map unchanged and can be const. An unknown key
// and a stored empty value look the same to the caller.
std::string ConfigXml::getProperty(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = settings_.find(key);
  return it == settings_.end() ? std::string() : it->second;
}

// operator[] adds an empty entry for an unknown key, so even this read changes the map and needs
// the lock.
std::string ConfigXml::readInserting(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  return settings_[key];
}

// Letter case is ignored, so "True" counts; a missing or empty value, "1" and "yes" all read as
// false.
bool ConfigXml::readFlag(const std::string& key) {
  return StringUtils::ToLower(readInserting(key)) == "true";
}

void ConfigXml::setAppLocale(const std::string& value) { setProperty(kAppLocale, value); }
std::string ConfigXml::getAppLocale() { return readInserting(kAppLocale); }
std::string ConfigXml::getEnvironment() { return readInserting(kEnvironment); }
void ConfigXml::setProductInstallLocation(const std::string& value) {
  setProperty(kProductInstallLocation, value);
}
std::string ConfigXml::getProductInstallLocation() { return readInserting(kProductInstallLocation); }
void ConfigXml::setProductDownloadLocation(const std::string& value) {
  setProperty(kProductDownloadLocation, value);
}
std::string ConfigXml::getProductDownloadLocation() { return readInserting(kProductDownloadLocation); }
// Both entries change under one lock, so no reader sees the new location without its marker.
// Calling setProperty here would lock the mutex a second time.
void ConfigXml::setProductDownloadLocationFromCommandLine(const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  settings_[kProductDownloadLocation] = value;
  settings_[kCommandLineDownloadLocation] = value;
}
// Holds only while the current location still equals the one given on the command line: after "/a"
// from the command line, a later setProductDownloadLocation("/b") makes this false.
bool ConfigXml::isProductDownloadLocationFromCommandLine() {
  std::lock_guard<std::mutex> guard(mutex_);
  auto given = settings_.find(kCommandLineDownloadLocation);
  auto location = settings_.find(kProductDownloadLocation);
  return given != settings_.end() && location != settings_.end() && !given->second.empty() &&
         given->second == location->second;
}
void ConfigXml::setProductInstallLanguage(const std::string& value) {
  setProperty(kProductInstallLanguage, value);
}
std::string ConfigXml::getProductInstallLanguage() { return readInserting(kProductInstallLanguage); }
std::string ConfigXml::getCarouselType() { return readInserting(kCarouselType); }

bool ConfigXml::isHideVersion() { return readFlag(kHideVersion); }
bool ConfigXml::isSkipLaunch() { return readFlag(kSkipLaunch); }
bool ConfigXml::isSkipZnbLaunch() { return readFlag(kSkipZnbLaunch); }
bool ConfigXml::isHidePIIScreen() { return readFlag(kHidePIIScreen); }
bool ConfigXml::isShowInstallOptions() { return readFlag(kShowInstallOptions); }
bool ConfigXml::isSkipUpdateInfo() { return readFlag(kSkipUpdateInfo); }
bool ConfigXml::isHideProductLaunch() { return readFlag(kHideProductLaunch); }

bool ConfigXml::parseUIConfig(const std::string& configXmlText) {
  XMLParser1 parser;
  // Text that does not parse leaves the settings as they were.
  if (!parser.initWithXMLString(configXmlText)) return false;

  struct Entry {
    const char* query;
    const char* key;
  };
  static const Entry kValues[] = {
      {"/Config/UIConfig/HideVersion", kHideVersion},
      {"/Config/UIConfig/SkipLaunch", kSkipLaunch},
      {"/Config/UIConfig/SkipZnbLaunch", kSkipZnbLaunch},
      {"/Config/UIConfig/HidePIIScreen", kHidePIIScreen},
      {"/Config/UIConfig/ShowInstallOptions", kShowInstallOptions},
      {"/Config/UIConfig/CarouselType", kCarouselType},
      {"/Config/UIConfig/HideProductLaunch", kHideProductLaunch},
  };
  // Collected here first, so the mutex is held only for the copy and the values of one
  // configuration appear together.
  std::map<std::string, std::string> read;
  for (const Entry& e : kValues) {
    std::string value;
    XMLParser1::ZBNode node = parser.getNodeForXQuery(e.query);
    if (node != nullptr && !parser.getNodeXMLString(node, value)) value.clear();
    // A missing element is stored as empty text, so it replaces a value from an earlier
    // configuration.
    read[e.key] = value;
  }
  std::string launchDetail;
  XMLParser1::ZBNode detail = parser.getNodeForXQuery("/Config/UIConfig/LaunchProductDetail/ProductInfo");
  if (detail != nullptr && !parser.getXMLStringOfNode(detail, launchDetail)) launchDetail.clear();
  read[kLaunchProductDetail] = launchDetail;

  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [key, value] : read) settings_[key] = value;
  }
  // Logs from the local map, which needs no lock.
  BSLog(kivo::LOG_INFO, kComponent, "UI configuration read: hideVersion = '%s', skipLaunch = '%s'",
        read[kHideVersion].c_str(), read[kSkipLaunch].c_str());
  return true;
}

// Keeps only the pointer, so the caller's argument array must outlive its use through
// getCommandLineArgs.
void ConfigXml::setCommandLineArgs(int argc, char** argv) {
  std::lock_guard<std::mutex> guard(mutex_);
  argc_ = argc;
  argv_ = argv;
}

std::pair<int, char**> ConfigXml::getCommandLineArgs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return {argc_, argv_};
}

// The comparison is exact: "stage" in lower case, like any unknown text, selects Production.
ConfigXml::Environment ConfigXml::selectEnvironment() {
  const std::string environment = getEnvironment();
  if (environment == "STG" || environment == "STAGE") return Environment::Stage;
  if (environment == "QE") return Environment::QE;
  return Environment::Production;
}

std::string ConfigXml::getREZServiceURL() {
  const char* key = DeploymentConfig::kREZServiceHostProduction;
  switch (selectEnvironment()) {
    case Environment::Stage: key = DeploymentConfig::kREZServiceHostStage; break;
    case Environment::QE: key = DeploymentConfig::kREZServiceHostQE; break;
    case Environment::Production: break;
  }
  return "https://" + DeploymentConfig::Get(key) + "/zubro-rez-external";
}

std::string ConfigXml::getFFCCDNURL() {
  const char* key = DeploymentConfig::kREZCDNHostProduction;
  switch (selectEnvironment()) {
    case Environment::Stage: key = DeploymentConfig::kREZCDNHostStage; break;
    case Environment::QE: key = DeploymentConfig::kREZCDNHostQE; break;
    case Environment::Production: break;
  }
  return "https://" + DeploymentConfig::Get(key);
}

std::string ConfigXml::getApplicationsURL() { return getFFCCDNURL() + "/core/v1/applications"; }
std::string ConfigXml::getProductsURL() { return getFFCCDNURL() + "/core/v5/products/all"; }
std::string ConfigXml::getFeaturesServiceURL() { return getREZServiceURL() + "/core/v3/features"; }

std::string ConfigXml::getPackageServiceURL() {
  std::string platform;
  FWBSUtils::getPlatform(platform);
  KivoUtils::OSUtils::OSVersion version;
  KivoUtils::OSUtils::GetCurrentOSVersion(version);
  std::string osVersion;
  KivoUtils::OSUtils::GetOSVersionStringFromOSVersion(version, osVersion);
  // Values never change the address's meaning: each is percent-encoded.
  StringUtils::GetURLEncodedString(platform);
  StringUtils::GetURLEncodedString(osVersion);

  // A multimap, because "name" occurs twice; a plain map would keep only the first.
  std::multimap<std::string, std::string> params;
  params.emplace("name", "Nimbrel");
  params.emplace("name", "VADER");
  params.emplace("platform", platform);
  params.emplace("osVersion", osVersion);
  const std::string url = KivoUtils::URLUtils::addQueryParamsToUrl(getApplicationsURL(), params);
  BSLog(kivo::LOG_INFO, kComponent, "The resolved URL for package service is %s",
        kivo::platform::UrlForLog(url).c_str());
  return url;
}
