#pragma once
// The process-wide application context: the run's mode and flags, the parsed command line, the
// objects it owns for the whole run, and the operations that start, run and end the installer.
//
// The first getInstance opens the installer log and creates the gateway, the settings store and the
// metadata; initialize chooses the mode, runs the checks and relaunches from a temporary copy where the
// mode asks for it; run drives the helper workflow or the front process's workflow and view mediator;
// cleanup and destroyInstance end the run. The types it points to are declared here only: the
// workflow, the view mediators and analytics are made through the factory functions of
// bootstrap/NeighbourFactories.h, which their own subsystems define.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KivoUtils/CommandLineParser.h"
#include "KivoUtils/MemberContent.h"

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
  // Signed member file -> its entry's content signature: what files taken from the bundle for the
  // page and the shared folder are checked against.
  std::map<std::string, KivoUtils::SignedMember> memberContents;
  WorkFlowBase* workflow = nullptr;              // owned; null until run
  ViewMediatorBase* viewMediator = nullptr;      // owned; front process only
  AnalyticsManager* analyticsManager = nullptr;  // owned; null in the helper process
  kivo::LogTargetDefault* logTarget = nullptr;   // owned: the installer log's file target
  kivo::Logger* logger = nullptr;                // owned: the logger behind logSink

  // ---- Life of the run ----

  // The context; the first call creates it (log, gateway, settings store, metadata).
  static ApplicationContext* getInstance();
  // Deletes the context and clears the process-wide pointer; nothing when there is none.
  static void destroyInstance();
  // The end of a run that an exception ended while the context still exists: the log's end banner,
  // then the log file is closed, so that no line of what still runs follows the banner. The context
  // itself stays (threads of the run may still use it). Nothing when there is no context.
  static void closeLogAfterFailure();

  // The start-up steps. True to go on: either `relaunched` is set (a temporary copy did the run and
  // this process ends with relaunchExitStatus) or everything is ready for run. False when a check
  // failed. May throw FWBSException (162: damaged installer files) or a standard exception.
  bool initialize(int argc, char** argv, bool& relaunched);
  // The helper workflow, or the front process's configuration, workflow and view mediator. Passes
  // exceptions on after an alert.
  void run();
  // Tells the peer to quit (front process), closes the pipe, removes the temporary copy.
  void cleanup();
  // The view mediator's exit code; 0 without a view mediator, 1 when creating or running the view
  // mediator ended with an exception (unless the mediator holds a failure code already), and 1 for
  // a run that an interrupt ended while it started (startInterrupted).
  int32_t getExitCode() const;
  // Creates the view mediator and runs it until the run is over (the end of run). An exception
  // ends it as a failure of the run (viewMediatorFailed); it is not passed on.
  void createAndRunViewMediator();
  bool viewMediatorFailed = false;

  // ---- Interrupts while the run starts ----
  // A front run that SIGINT, SIGTERM or SIGHUP reached while it started, before the part of the run
  // that ends it its own way took the signal (the view mediator; for an update or uninstall, the
  // wait for its relaunched copy), ends at the next start-up step that asks: nothing more is made
  // or started (no copy, no workflow, no page), and it ends as an interrupted silent run does: exit
  // code 1, the line "The run was interrupted before it ended" on standard error, and "Exit Code: 1"
  // in a silent run. A start-up check that fails meanwhile (its tool, in the caller's process group,
  // got the terminal's interrupt as well) shows no alert. True once the run is so ended (logged and
  // recorded once). The helper copy is never ended here: a signal ends it as its "quit" does.
  bool interruptedAtStart();
  bool startInterrupted = false;

  // ---- Options ----
  // Names every ignored option (one the installer does not read, CommandLineParser::IsInstallerOption)
  // on the caller's standard error, one line each in the run's language (and in the log), so that a
  // misspelt option is seen; its value is never shown (CommandLineParser::ValueMayBeShown). Then
  // every argument that is no option (CommandLineParser::ignoredArguments), by its position alone.
  void reportIgnoredOptions();

  // ---- Mode choice and sanity checks ----
  bool setApplicationMode();
  // The largest package description read from the file named by the option embeddedData; only a
  // regular file is read (a FIFO or a device gives an empty description, without waiting).
  static constexpr uint64_t kMaxEmbeddedDataBytes = 16ull << 20;
  bool runBasicSanityChecks();
  bool isInstallerSigned();
  bool checkSystemRequirements(std::string& message);
  bool checkDriverXml();
  // Which start-up check failed and what it found, after the alert that was shown: in the log
  // (`detail`), and on the failure line of standard error in the run's language (the dictionary
  // key `lineKey`, its "{n}" taking `values`; `detail` where no dictionary holds it), after the
  // alert's words (before them when `leads`: a reason of its own that the alert's words do not give).
  static void reportFailedCheck(const std::string& detail, const char* lineKey, const std::vector<std::string>& values,
                                bool leads = false);

  // ---- Relaunch from a temporary copy ----
  // Uninstall and update runs: copy the bundle to "/tmp/<GUID>/", start the copy and wait for it
  // (SIGINT and SIGTERM received meanwhile are passed on to it). True when the copy was started;
  // relaunchExitStatus then holds the status this process ends with: the copy's, or 1 when a signal
  // ended the copy or its end could not be read.
  // The copy is started only once its own code signature verifies and its executable, opened as
  // a trusted file (platform/TrustedFile.h), is what runs: the bundle the first process checked
  // may have changed before it was copied. When either fails, nothing is started, the alert of a
  // failed start-up signature check is shown, relaunchRefused is set and the result is false
  // (initialize then fails as for that check). A run as root whose copy cannot be made at all, or
  // cannot be started, is refused the same way; any other run then goes on from the bundle where it
  // lies (false, without relaunchRefused).
  bool copySelfToTempAndRelaunch();
  // Whether this process is such a copy: its bundle lies in a private "<GUID>" folder of the
  // temporary folder.
  static bool runsFromTemporaryCopy();
  int32_t relaunchExitStatus = 0;
  bool relaunchRefused = false;
  // The environment variable through which the relaunched copy receives the credential options
  // (CommandLineParser::IsCredentialOption: proxyPassword, password, proxyUserName and the like), so
  // that they never stand on the copy's command line, which every user may read. Its value is
  // "name=value" pairs joined by "&", names and values percent-encoded. Read and removed at start
  // (takeRelaunchCredentials); an option given on the command line itself wins.
  static constexpr const char* kRelaunchCredentialsVariable = "KIVO_RELAUNCH_CREDENTIALS";
  void takeRelaunchCredentials();

  // The process-wide context; null while none exists.
  static ApplicationContext* current();
  // Installs or clears the process-wide context (creation and destruction of the context; tests).
  // Clearing waits until no line is being written through the sink.
  static void setCurrent(ApplicationContext* context);

  // One line through `logger` as one guarded step: the shared logger's sub-domain and component are
  // set for this line only, so concurrent callers never mix their context fields. Used by logSink.
  static void logLine(int32_t level, const char* subDomain, const char* component, const char* tag,
                      const char* format, va_list args);
  // The gateway's dispatcher: parses the envelope and delivers it on this thread: target 2 to the
  // gateway's writeToPipe unchanged, targets 1 and 0 with name and data to their receivers
  // (bootstrap/GatewayReceivers.h), which keep messages while they do not exist yet; others are
  // dropped. An envelope that is not XML throws FWBSException with code 1 to the caller.
  static void onGatewayMessage(int32_t target, const std::string& envelope);

  // The lock of that step; whoever else writes through `logger` directly (the start and end
  // banners) holds it too.
  static std::mutex& loggerMutex();

 private:
  void failViewMediatorRun();
  // The end of run() for a run that an interrupt ended while it started.
  void endInterruptedStart();
  bool checkMandatoryProductArguments();
  // Publish the workflow or the view mediator as a receiver of the dispatcher, after handing it the
  // messages that were kept for it while it did not exist.
  void publishWorkflow(WorkFlowBase* created);
  void publishViewMediator(ViewMediatorBase* created);

 public:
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

  // Reads resources/AppInfo.json into metadataSignatures and memberContents and checks the signature of every file
  // the mode requires. False (after a fatal log line) on the first file missing from the list or
  // failing its check.
  bool verifyAppInfoJson();
  // Modes 0 and 4: the signature of the bundle's ApplicationInfo.xml (FWBSException 162) and the
  // code signature of the desktop manager's installer library (standard exception).
  void verifyApplicationInfo();
};
