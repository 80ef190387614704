// The application context's life: creation with the installer log, start-up, the helper and front
// runs, clean-up and destruction. The dispatcher is in GatewayDispatch.cpp.
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "ApplicationContextConfigInternal.h"
#include "BootstrapLog.h"
#include "BootstrapSeams.h"
#include "StartupAlerts.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "bootstrap/AnalyticsServices.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/ExitCodeLine.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/GatewayReceivers.h"
#include "bootstrap/HTTPUserAgent.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/NeighbourFactories.h"
#include "bootstrap/QuitSignalPipe.h"
#include "bootstrap/SilentFailureLine.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "platform/LogRedaction.h"
#include "platform/UserFolders.h"

using KivoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr const char* kLogIdentifier = "Bootstrapper_Logs";
constexpr const char* kInstallerVersion = zubro::Nimbrel::HTTPUserAgent::kInstallerVersion;
constexpr const char* kEndBanner =
    "*********************** Workflow end. Version: %s **************************";
// The dispatcher's receivers: the context's workflow and view mediator.
void ToWorkflow(const std::string& name, const std::string& data) {
  ApplicationContext* context = ApplicationContext::current();
  if (context != nullptr && context->workflow != nullptr) deliverWorkflowMessage(context->workflow, name, data);
}

void ToViewMediator(const std::string& name, const std::string& data) {
  ApplicationContext* context = ApplicationContext::current();
  if (context != nullptr && context->viewMediator != nullptr) {
    deliverViewMediatorMessage(context->viewMediator, name, data);
  }
}

// What the deployment configuration reports of its reading goes to the installer log.
void LogDeploymentLine(int level, const char* message) { BSLog(level, "DeploymentConfig", "%s", message); }

void LogTagged(int32_t level, const char* tag, const char* text) {
  gLogSinkFnPtr(level, gLogSubDomain, kComponent, "", tag, "%s", text);
}

// One banner through the logger itself, under the lock of the sink's lines.
void LogBanner(ApplicationContext* context, const char* format) {
  std::lock_guard<std::mutex> lock(ApplicationContext::loggerMutex());
  if (context->logger != nullptr) context->logger->info(format, kInstallerVersion);
}

}  // namespace

// ---- Creation and destruction ----

ApplicationContext* ApplicationContext::getInstance() {
  if (ApplicationContext* existing = current()) return existing;
  auto* context = new ApplicationContext();

  std::string folder;
  FileUtils::GetDirectoryPath(41, folder);
  for (const char* part : {"Nimbrel", "ZNB", "ZubroDownload"}) FileUtils::AppendPath(folder, part);
  // Made for the console user, also by an elevated copy: the user keeps appending to this log.
  FileUtils::CreateUserDirectoryAtPath(folder, 0700);
  context->logTarget = new kivo::LogTargetDefault(kLogIdentifier);
  // A failed run names its log only when there is one: a home without a usable log folder has none.
  if (context->logTarget->setLogFile("FWInstaller.log", folder.c_str())) {
    silent_failure::setInstallerLogPath(context->logTarget->getFilePath());
  }
  kivo::LoggingCore::getInstance()->registerTarget(context->logTarget);
  context->logger = new kivo::Logger(kLogIdentifier, "", "Bootstrapper", "Set-up", kComponent);
  context->logger->setSessionId(kivo::LoggingCore::generateSessionId().c_str());
  setCurrent(context);
  LogBanner(context, "*********************** Workflow start. Version: %s **************************");
  KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  DeploymentConfig::SetLogHook(&LogDeploymentLine);

  context->messageGateway = new MessageGateway();
  context->configXml = new ConfigXml();
  context->esdMetaData = new ESDMetaData(context->configXml);
  return context;
}

void ApplicationContext::destroyInstance() {
  ApplicationContext* context = current();
  if (context == nullptr) return;
  // Nothing is delivered to the receivers from here on.
  SetGatewayReceivers(nullptr, nullptr);
  WorkFlowBase* workflow = context->workflow;
  ViewMediatorBase* mediator = context->viewMediator;
  context->workflow = nullptr;
  context->viewMediator = nullptr;
  if (workflow != nullptr) deleteWorkflow(workflow);
  delete context->esdMetaData;
  context->esdMetaData = nullptr;
  delete context->configXml;
  context->configXml = nullptr;
  delete context->messageGateway;
  context->messageGateway = nullptr;
  if (mediator != nullptr) deleteViewMediator(mediator);
  if (context->analyticsManager != nullptr) {
    // The event senders' threads are stopped before the process ends, also where no mediator heard
    // the workflow's "quit" (a run cancelled before its page was shown ends before that message).
    analyticsShutDown(context->analyticsManager);
    deleteAnalyticsManager(context->analyticsManager);
  }
  context->analyticsManager = nullptr;

  LogBanner(context, kEndBanner);
  // No line may start through the sink from here on.
  DeploymentConfig::SetLogHook(nullptr);
  setCurrent(nullptr);
  KivoUtils::SetLogger(nullptr, nullptr);
  kivo::LoggingCore::getInstance()->unregisterTarget(context->logTarget);
  delete context->logTarget;
  delete context->logger;
  delete context;
}

void ApplicationContext::closeLogAfterFailure() {
  ApplicationContext* context = current();
  if (context == nullptr) return;
  LogBanner(context, kEndBanner);
  std::lock_guard<std::mutex> lock(loggerMutex());
  // Closes the file: whatever still logs after this goes nowhere.
  if (context->logTarget != nullptr) kivo::LoggingCore::getInstance()->unregisterTarget(context->logTarget);
}

// ---- Start-up ----

void ApplicationContext::reportIgnoredOptions() {
  const int caller = silent_failure::callerStandardError();
  for (const auto& [name, value] : commandLineParser.arguments()) {
    if (KivoUtils::CommandLineParser::IsInstallerOption(name)) continue;
    BSLog(kivo::LOG_WARN, kComponent, "The option %s is not known: it is ignored.",
          silent_failure::shownOption(name, value).c_str());
    if (caller >= 0) silent_failure::writeText(caller, silent_failure::ignoredOptionLine(name, value));
  }
  // An argument that is no option is named by its position alone: its text may be a value written
  // after a blank in place of "=".
  for (const int32_t position : commandLineParser.ignoredArguments()) {
    BSLog(kivo::LOG_WARN, kComponent, "Argument %d is not an option of the form --name=value: it is ignored.",
          static_cast<int>(position));
    if (caller >= 0) silent_failure::writeText(caller, silent_failure::ignoredArgumentLine(position));
  }
}

bool ApplicationContext::initialize(int argc, char** argv, bool& relaunched) {
  configXml->setCommandLineArgs(argc, argv);

  commandLineParser.parseCommandLineArguments(argc, argv);
  // Every user of the machine can read a process's command line: the values that may not be shown
  // (credentials, and every option the installer does not know) stay in the parsed options only, and
  // an argument that is no option is shown nowhere.
  commandLineParser.hideValuesNotShown(argc, argv);
  // A relaunched copy receives the credential options from its parent through the environment, never
  // on its command line; the variable is removed at once so that no child of this process inherits it.
  takeRelaunchCredentials();
  // The log shows the options by the same rule: a value that may not be shown is masked.
  KivoUtils::CommandLineParser logged = commandLineParser;
  for (const auto& [name, value] : commandLineParser.arguments()) {
    if (!KivoUtils::CommandLineParser::ValueMayBeShown(name)) {
      logged.setValueForArgument(name, kivo::platform::kRedactionMask);
    }
  }
  std::string argumentsXml;
  logged.getArgumentsXML(argumentsXml);
  BSLog(kivo::LOG_INFO, kComponent, "Command line arguments as XML: %s", argumentsXml.c_str());

  std::string silent;
  commandLineParser.getValueForArgument("silent", silent);
  isSilent = silent == "1";
  configXml->setProperty(ConfigXml::kIsSilent, isSilent ? "true" : "false");
  // A failed run says why on standard error, silent or with its page, in the page's language; the
  // helper copy has no one to tell.
  silent_failure::setLocale(config_internal::SystemAppLocale());
  silent_failure::setSilentRun(isSilent);
  silent_failure::setPageRun(!isSilent);

  setApplicationMode();
  if (mode == kModeHelper) {
    silent_failure::setSilentRun(false);
    silent_failure::setPageRun(false);
  } else if ((mode != kModeUninstall && mode != kModeUpdate) || !runsFromTemporaryCopy()) {
    // A relaunched copy gets the options of the process that started it, which named them already.
    reportIgnoredOptions();
  }

  if (!runBasicSanityChecks()) {
    // A check that an interrupt cut short says nothing of the installer: run() ends the run.
    if (startInterrupted) return true;
    LogTagged(kivo::LOG_ERROR, "InitError", "Basic sanity check failed.");
    return false;
  }

  if (copySelfToTempAndRelaunch()) {
    relaunched = true;
    return true;
  }
  if (relaunchRefused) {
    LogTagged(kivo::LOG_ERROR, "InitError", "Basic sanity check failed.");
    return false;
  }
  // Nothing more is set up for a run that an interrupt reached meanwhile: run() ends it.
  if (interruptedAtStart()) return true;

  std::string pipeName;
  commandLineParser.getValueForArgument("pipename", pipeName);

  std::string installLanguage;
  commandLineParser.getValueForArgument("installLanguage", installLanguage);
  if (!installLanguage.empty()) configXml->setProductInstallLanguage(installLanguage);

  std::string installDir;
  commandLineParser.getValueForArgument("installDir", installDir);
  if (!installDir.empty()) configXml->setProductInstallLocation(installDir);

  std::string downloadDir;
  commandLineParser.getValueForArgument("downloadDir", downloadDir);
  if (!downloadDir.empty()) {
    configXml->setProductDownloadLocationFromCommandLine(downloadDir);
  } else if (kivo::platform::ConsoleUserServedByRoot()) {
    // Root working for the console user names the default folder in that user's home without
    // looking through it: a link the user put there is met, and refused, by the download's walk.
    std::string home;
    if (FileUtils::GetDirectoryPath(9, home) && !home.empty() && home[0] == '/') {
      downloadDir = (home == "/" ? std::string() : home) + "/Downloads";
    }
    configXml->setProductDownloadLocation(downloadDir);
  } else {
    FileUtils::GetDirectoryPath(45, downloadDir);
    configXml->setProductDownloadLocation(downloadDir);
  }

  if (isTopLevel) {
    analyticsManager = createAnalyticsManager(mode, logger, configXml, esdMetaData, nullptr);
  }

  if (messageGateway->setPipeNameAndCallback(pipeName, &ApplicationContext::onGatewayMessage)) {
    BSLog(kivo::LOG_DEBUG, kComponent, "Message gateway initialized");
    return true;
  }
  LogTagged(kivo::LOG_ERROR, "InitError", "Failed to initialize message gateway.");
  return false;
}

// ---- Run ----

bool ApplicationContext::interruptedAtStart() {
  if (startInterrupted) return true;
  if (!isTopLevel) return false;
  const int signal = kivo::QuitSignalPipe::heldSignal();
  if (signal == 0) return false;
  startInterrupted = true;
  BSLog(kivo::LOG_WARN, kComponent, "Signal %d received while the run started: the run is cancelled.", signal);
  silent_failure::recordTextKey("RunInterrupted", {}, "The run was interrupted before it ended");
  return true;
}

void ApplicationContext::endInterruptedStart() {
  // No silent mediator exists to write the run's exit-code line.
  if (isSilent) writeExitCodeLineOnce(1);
}

void ApplicationContext::run() {
  if (mode > kModePackageDownload) return;
  if (interruptedAtStart()) {
    endInterruptedStart();
    return;
  }
  try {
    if (mode == kModeHelper) {
      WorkFlowBase* helper = createWorkFlowHelper(configXml, mode, messageGateway);
      publishWorkflow(helper);
      // While the helper copy runs, SIGTERM and SIGINT end it as the front's "quit" does (the running
      // command is cancelled, the workers are joined and its private copies are removed) instead of
      // ending the process where it stands.
      const kivo::QuitSignalThread quitOnSignal([helper](int signal) {
        BSLog(kivo::LOG_INFO, kComponent, "Signal %d: the helper ends as on quit.", signal);
        deliverWorkflowMessage(helper, "quit", "");
      });
      startWorkflow(helper, false);
      return;
    }
    readConfiguration();
    verifyApplicationInfo();
    if (interruptedAtStart()) {
      endInterruptedStart();
      return;
    }
    WorkFlowBase* manager =
        createWorkflowManager(configXml, mode, messageGateway, analyticsManager, esdMetaData);
    publishWorkflow(manager);
    startWorkflow(manager, true);
  } catch (const FWBSException& e) {
    FWBSUtilsMac::showErrorAlert(isSilent, e.message);
    throw FWBSException(e.message, e.code);
  } catch (const std::exception& e) {
    // A check that an interrupt cut short (the signing tool got the terminal's interrupt as well)
    // says nothing of the installer.
    if (interruptedAtStart()) {
      endInterruptedStart();
      return;
    }
    ShowStartupAlert(isSilent, kAlertDamagedBundle);
    // A plain standard exception says nothing more than the alert.
    const std::string what = e.what();
    if (!what.empty() && what != std::exception().what()) {
      reportFailedCheck("Failed start-up check: " + what, "StartupCheckFailed", {what});
    }
    throw;
  } catch (...) {
    if (interruptedAtStart()) {
      endInterruptedStart();
      return;
    }
    ShowStartupAlert(isSilent, kAlertDamagedBundle);
    throw;
  }
  createAndRunViewMediator();
}

void ApplicationContext::createAndRunViewMediator() {
  try {
    ViewMediatorBase* mediator =
        createViewMediator(isSilent, messageGateway, configXml, mode, analyticsManager, esdMetaData,
                           memberContents);
    publishViewMediator(mediator);
    if (const auto& runner = bootstrap_seams::ViewMediatorRun()) {
      runner(mediator);
    } else {
      runViewMediator(mediator);
    }
  } catch (const std::exception& e) {
    BSLog(kivo::LOG_ERROR, kComponent, "View mediator ended with an exception: %s", e.what());
    failViewMediatorRun();
  } catch (...) {
    BSLog(kivo::LOG_ERROR, kComponent, "View mediator ended with an exception.");
    failViewMediatorRun();
  }
}

void ApplicationContext::failViewMediatorRun() {
  // The run did not end the way the mediator reports: it failed, whatever the mediator holds so far.
  viewMediatorFailed = true;
  if (viewMediator != nullptr) {
    failViewMediator(viewMediator, 1);
  } else if (isSilent) {
    // No silent mediator exists to write the run's exit-code line.
    writeExitCodeLineOnce(1);
  }
}

void ApplicationContext::publishWorkflow(WorkFlowBase* created) {
  workflow = created;
  PublishGatewayReceiver(MessageGateway::kTargetWorkflow, &ToWorkflow);
}

void ApplicationContext::publishViewMediator(ViewMediatorBase* created) {
  viewMediator = created;
  PublishGatewayReceiver(MessageGateway::kTargetUserInterface, &ToViewMediator);
}

// ---- Clean-up and exit code ----

void ApplicationContext::cleanup() {
  // A run that an interrupt ended while it started has no peer to tell.
  if (isTopLevel && !startInterrupted) messageGateway->postMessage(MessageGateway::kTargetPeer, "quit", "");
  messageGateway->closeIPC();
  if (isRunningFromTempCopy) {
    if (FWBSUtilsMac::deleteOwnTempCopy()) {
      BSLog(kivo::LOG_DEBUG, kComponent, "Successfully deleted self from temp.");
    } else {
      BSLog(kivo::LOG_WARN, kComponent, "Failed to delete self.");
    }
  }
}

int32_t ApplicationContext::getExitCode() const {
  if (startInterrupted) return 1;
  const int32_t code = viewMediator == nullptr ? 0 : viewMediatorExitCode(viewMediator);
  return code == 0 && viewMediatorFailed ? 1 : code;
}
