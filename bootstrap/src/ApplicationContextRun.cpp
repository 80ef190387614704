// The application context's life: creation with the installer log, start-up, the helper and front
// runs, clean-up, destruction and the message dispatcher.
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "BootstrapLog.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtilsMac.h"
#include "bootstrap/HTTPUserAgent.h"
#include "bootstrap/LogSink.h"
#include "bootstrap/MessageGateway.h"
#include "bootstrap/NeighbourFactories.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"

using KivoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr const char* kLogIdentifier = "Bootstrapper_Logs";
constexpr const char* kInstallerVersion = zubro::Nimbrel::HTTPUserAgent::kInstallerVersion;
constexpr const char* kDamagedInstallerText =
    "The installation cannot continue as the installer file may be damaged. Download the installer "
    "file again.";
constexpr int kTargetViewMediator = 0;
constexpr int kTargetWorkflow = 1;
constexpr int kTargetPeer = 2;
// Messages kept per receiver while it does not exist yet; later ones are dropped.
constexpr size_t kMaxKeptMessages = 256;

struct KeptMessage {
  std::string name;
  std::string data;
};

// Guards the receiver pointers as the dispatcher sees them and the messages kept for them.
std::mutex gReceiverMutex;
std::deque<KeptMessage> gKept[2];  // [0] view mediator, [1] workflow
// The thread that created the context: the only caller of the dispatcher that can handle its
// exceptions. Elsewhere (pipe listener, workflow thread) an exception would end the process.
std::thread::id gMainThread;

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
  gMainThread = std::this_thread::get_id();

  std::string folder;
  FileUtils::GetDirectoryPath(41, folder);
  for (const char* part : {"Nimbrel", "ZNB", "ZubroDownload"}) FileUtils::AppendPath(folder, part);
  FileUtils::CreateDirectoryAtPathEx(folder);
  context->logTarget = new kivo::LogTargetDefault(kLogIdentifier);
  context->logTarget->setLogFile("FWInstaller.log", folder.c_str());
  kivo::LoggingCore::getInstance()->registerTarget(context->logTarget);
  context->logger = new kivo::Logger(kLogIdentifier, "", "Bootstrapper", "Set-up", kComponent);
  context->logger->setSessionId(kivo::LoggingCore::generateSessionId().c_str());
  setCurrent(context);
  LogBanner(context, "*********************** Workflow start. Version: %s **************************");
  KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);

  context->messageGateway = new MessageGateway();
  context->configXml = new ConfigXml();
  context->esdMetaData = new ESDMetaData(context->configXml);
  return context;
}

void ApplicationContext::destroyInstance() {
  ApplicationContext* context = current();
  if (context == nullptr) return;
  WorkFlowBase* workflow = nullptr;
  ViewMediatorBase* mediator = nullptr;
  {
    std::lock_guard<std::mutex> lock(gReceiverMutex);
    workflow = context->workflow;
    mediator = context->viewMediator;
    context->workflow = nullptr;
    context->viewMediator = nullptr;
    gKept[0].clear();
    gKept[1].clear();
  }
  if (workflow != nullptr) deleteWorkflow(workflow);
  delete context->esdMetaData;
  context->esdMetaData = nullptr;
  delete context->configXml;
  context->configXml = nullptr;
  delete context->messageGateway;
  context->messageGateway = nullptr;
  if (mediator != nullptr) deleteViewMediator(mediator);
  if (context->analyticsManager != nullptr) deleteAnalyticsManager(context->analyticsManager);
  context->analyticsManager = nullptr;

  LogBanner(context, "*********************** Workflow end. Version: %s **************************");
  // No line may start through the sink from here on.
  setCurrent(nullptr);
  KivoUtils::SetLogger(nullptr, nullptr);
  kivo::LoggingCore::getInstance()->unregisterTarget(context->logTarget);
  delete context->logTarget;
  delete context->logger;
  delete context;
}

// ---- Start-up ----

bool ApplicationContext::initialize(int argc, char** argv, bool& relaunched) {
  configXml->setCommandLineArgs(argc, argv);

  commandLineParser.parseCommandLineArguments(argc, argv);
  // A relaunched copy receives the proxy password from its parent through the environment, never on
  // its command line; the variable is removed at once so that no child of this process inherits it.
  if (const char* password = std::getenv(kRelaunchProxyPasswordVariable)) {
    std::string ignored;
    if (!commandLineParser.getValueForArgument("proxyPassword", ignored)) {
      commandLineParser.setValueForArgument("proxyPassword", password);
    }
    unsetenv(kRelaunchProxyPasswordVariable);
  }
  std::string argumentsXml;
  commandLineParser.getArgumentsXML(argumentsXml);
  BSLog(kivo::LOG_INFO, kComponent, "Command line arguments as XML: %s", argumentsXml.c_str());

  std::string silent;
  commandLineParser.getValueForArgument("silent", silent);
  isSilent = silent == "1";
  configXml->setProperty(ConfigXml::kIsSilent, isSilent ? "true" : "false");

  setApplicationMode();

  if (!runBasicSanityChecks()) {
    LogTagged(kivo::LOG_ERROR, "InitError", "Basic sanity check failed.");
    return false;
  }

  if (copySelfToTempAndRelaunch()) {
    relaunched = true;
    return true;
  }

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
  if (downloadDir.empty()) FileUtils::GetDirectoryPath(45, downloadDir);
  configXml->setProductDownloadLocation(downloadDir);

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

void ApplicationContext::run() {
  if (mode > kModePackageDownload) return;
  try {
    if (mode == kModeHelper) {
      WorkFlowBase* helper = createWorkFlowHelper(configXml, mode, messageGateway);
      publishWorkflow(helper);
      startWorkflow(helper, false);
      return;
    }
    readConfiguration();
    verifyApplicationInfo();
    WorkFlowBase* manager =
        createWorkflowManager(configXml, mode, messageGateway, analyticsManager, esdMetaData);
    publishWorkflow(manager);
    startWorkflow(manager, true);
  } catch (const FWBSException& e) {
    FWBSUtilsMac::showErrorAlert(isSilent, e.message);
    throw FWBSException(e.message, e.code);
  } catch (...) {
    FWBSUtilsMac::showErrorAlert(isSilent, kDamagedInstallerText);
    throw;
  }
  createAndRunViewMediator();
}

void ApplicationContext::createAndRunViewMediator() {
  try {
    ViewMediatorBase* mediator =
        createViewMediator(isSilent, messageGateway, configXml, mode, analyticsManager, esdMetaData);
    publishViewMediator(mediator);
    runViewMediator(mediator);
  } catch (const std::exception& e) {
    BSLog(kivo::LOG_ERROR, kComponent, "View mediator ended with an exception: %s", e.what());
  } catch (...) {
    BSLog(kivo::LOG_ERROR, kComponent, "View mediator ended with an exception.");
  }
}

void ApplicationContext::publishWorkflow(WorkFlowBase* created) {
  for (;;) {
    std::deque<KeptMessage> pending;
    {
      std::lock_guard<std::mutex> lock(gReceiverMutex);
      if (gKept[kTargetWorkflow].empty()) {
        workflow = created;
        return;
      }
      pending.swap(gKept[kTargetWorkflow]);
    }
    for (const KeptMessage& message : pending) deliverWorkflowMessage(created, message.name, message.data);
  }
}

void ApplicationContext::publishViewMediator(ViewMediatorBase* created) {
  for (;;) {
    std::deque<KeptMessage> pending;
    {
      std::lock_guard<std::mutex> lock(gReceiverMutex);
      if (gKept[kTargetViewMediator].empty()) {
        viewMediator = created;
        return;
      }
      pending.swap(gKept[kTargetViewMediator]);
    }
    for (const KeptMessage& message : pending) {
      deliverViewMediatorMessage(created, message.name, message.data);
    }
  }
}

// ---- Clean-up and exit code ----

void ApplicationContext::cleanup() {
  if (isTopLevel) messageGateway->postMessage(kTargetPeer, "quit", "");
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
  std::lock_guard<std::mutex> lock(gReceiverMutex);
  return viewMediator == nullptr ? 0 : viewMediatorExitCode(viewMediator);
}

// ---- Dispatcher ----

void ApplicationContext::onGatewayMessage(int target, std::string& envelope) {
  // Never creates a context: a message that arrives after the end of the run has no receiver.
  ApplicationContext* context = current();
  if (context == nullptr) return;
  try {
    KivoUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(envelope)) {
      BSLog(kivo::LOG_ERROR, kComponent, "Failed to initialize the XMLParser for xml: '%s'",
            envelope.c_str());
      throw FWBSException("", 1);
    }
    std::string name;
    std::string data;
    if (!parser.stringValueForXQuery("/BootStrapMsg/MsgName", name)) name.clear();
    if (!parser.stringValueForXQuery("/BootStrapMsg/MsgData", data)) data.clear();

    if (target == kTargetPeer) {
      context->messageGateway->writeToPipe(envelope);
      return;
    }
    if (target != kTargetWorkflow && target != kTargetViewMediator) return;

    std::unique_lock<std::mutex> lock(gReceiverMutex);
    WorkFlowBase* workflow = context->workflow;
    ViewMediatorBase* mediator = context->viewMediator;
    const bool present = target == kTargetWorkflow ? workflow != nullptr : mediator != nullptr;
    if (!present) {
      const char* receiver = target == kTargetWorkflow ? "workflow" : "view mediator";
      if (gKept[target].size() < kMaxKeptMessages) {
        gKept[target].push_back({name, data});
        lock.unlock();
        BSLog(kivo::LOG_INFO, kComponent, "Message '%s' kept until the %s exists.", name.c_str(),
              receiver);
      } else {
        lock.unlock();
        BSLog(kivo::LOG_WARN, kComponent, "Message '%s' dropped: no %s yet and too many kept.",
              name.c_str(), receiver);
      }
      return;
    }
    lock.unlock();
    if (target == kTargetWorkflow) {
      deliverWorkflowMessage(workflow, name, data);
    } else {
      deliverViewMediatorMessage(mediator, name, data);
    }
  } catch (const std::exception& e) {
    if (std::this_thread::get_id() == gMainThread) throw;
    BSLog(kivo::LOG_ERROR, kComponent, "Message for target %d dropped after an exception: %s", target,
          e.what());
  } catch (...) {
    if (std::this_thread::get_id() == gMainThread) throw;
    BSLog(kivo::LOG_ERROR, kComponent, "Message for target %d dropped after an exception.", target);
  }
}
