#pragma once
// The record of the process-wide application context: the run's mode and flags, the parsed command
// line, and the objects it owns for the whole run. The context's operations (construction, start-up,
// run, clean-up, the message dispatcher) are added with those parts of the bootstrapper; the types it
// points to are declared here only, so the record builds before them.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "KivoUtils/CommandLineParser.h"

class MessageGateway;
class ConfigXml;
class ESDMetaData;
class WorkFlowBase;
class ViewMediatorBase;
class AnalyticsManager;

namespace kivo {
class LogTargetDefault;
class Logger;
}  // namespace kivo

class ApplicationContext {
 public:
  // Application modes.
  static constexpr int32_t kModeProduct = 0;
  static constexpr int32_t kModeUninstall = 1;
  static constexpr int32_t kModeUpdate = 2;
  static constexpr int32_t kModeHelper = 3;
  static constexpr int32_t kModeSuite = 4;
  static constexpr int32_t kModeDesktopManagerOnly = 5;
  static constexpr int32_t kModePackageDownload = 6;

  bool isTopLevel = false;             // every mode but helper mode
  bool isRunningFromTempCopy = false;  // clean-up deletes the temporary copy
  bool isSilent = false;               // option silent was exactly "1"
  int32_t mode = kModeProduct;
  KivoUtils::CommandLineParser commandLineParser;  // the parsed options
  MessageGateway* messageGateway = nullptr;      // owned
  ConfigXml* configXml = nullptr;                // owned
  ESDMetaData* esdMetaData = nullptr;            // owned
  std::string embeddedPackageData;               // package-download mode: the package description
  std::map<std::string, std::string> metadataSignatures;  // signed member file -> signature (Base64)
  WorkFlowBase* workflow = nullptr;              // owned; null until run
  ViewMediatorBase* viewMediator = nullptr;      // owned; front process only
  AnalyticsManager* analyticsManager = nullptr;  // owned; null in the helper process
  kivo::LogTargetDefault* logTarget = nullptr;   // owned: the installer log's file target
  kivo::Logger* logger = nullptr;                // owned: the logger behind logSink

  // The process-wide context; null while none exists.
  static ApplicationContext* current();
  // Installs or clears the process-wide context (creation and destruction of the context; tests).
  // Clearing waits until no line is being written through the sink.
  static void setCurrent(ApplicationContext* context);

  // One line through `logger` as one guarded step: the shared logger's sub-domain and component are
  // set for this line only, so concurrent callers never mix their context fields. Used by logSink.
  static void logLine(int32_t level, const char* subDomain, const char* component, const char* tag,
                      const char* format, va_list args);
  // The gateway's dispatcher: parses the envelope (throws FWBSException with code 1 when it is not
  // XML) and delivers it on this thread: target 2 to the gateway's writeToPipe unchanged, targets 1
  // and 0 with name and data to their receivers (bootstrap/GatewayReceivers.h); others are dropped.
  static void onGatewayMessage(int32_t target, const std::string& envelope);

  // The lock of that step; whoever else writes through `logger` directly (the start and end
  // banners) holds it too.
  static std::mutex& loggerMutex();

  // ---- Start-up configuration and signed member files ----
  // Front process, before the workflow starts: the product or suite identity into the metadata,
  // the bundle's interface options, the signed settings of the desktop manager, the page's locale
  // and the default install language. Throws a standard exception when the identity cannot be
  // read or the metadata refuses it; FWBSException from the metadata's validation passes unchanged.
  void readConfiguration();
  void readInstallConfiguration();
  // The product's config.xml into the settings; optional, never fails.
  void readProductConfigXml();
  // The signed C3Config.xml of the desktop manager into the settings; optional, never fails.
  void readC3Config();
  void readLocaleAndLanguage();
  std::string getDefaultInstallLanguage();

  // Reads resources/AppInfo.json into metadataSignatures and checks the signature of every file
  // the mode requires. False (after a fatal log line) on the first file missing from the list or
  // failing its check.
  bool verifyAppInfoJson();
  // Modes 0 and 4: the signature of the bundle's ApplicationInfo.xml (FWBSException 162) and the
  // code signature of the desktop manager's installer library (standard exception).
  void verifyApplicationInfo();
};
