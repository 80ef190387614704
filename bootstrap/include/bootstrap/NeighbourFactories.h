#pragma once
// What the application context asks of the workflow engine, the user interface and analytics: the
// objects it creates, runs and deletes, reached through plain functions. The functions are defined by
// those subsystems (targets `workflow`, `ui`, `analytics`) and declared here, so that the
// bootstrapper never depends on them; the installer executable links all of them.
#include <cstdint>
#include <map>
#include <string>

#include "KivoUtils/MemberContent.h"

class ConfigXml;
class ESDMetaData;
class MessageGateway;
class WorkFlowBase;
class ViewMediatorBase;
class AnalyticsManager;
namespace kivo {
class Logger;
}

// ---- Workflow engine ----

// The front process's workflow (WorkflowManager).
WorkFlowBase* createWorkflowManager(ConfigXml* configXml, int32_t mode, MessageGateway* gateway,
                                    AnalyticsManager* analytics, ESDMetaData* metadata);
// The helper process's workflow (WorkFlowHelper).
WorkFlowBase* createWorkFlowHelper(ConfigXml* configXml, int32_t mode, MessageGateway* gateway);
// WorkFlowBase::StartWorkflow: true starts run on a thread of its own and returns at once; false
// runs it on the caller's thread. Throws a standard exception when the thread cannot be started.
void startWorkflow(WorkFlowBase* workflow, bool onOwnThread);
// WorkFlowBase::handleMessage on the caller's thread.
void deliverWorkflowMessage(WorkFlowBase* workflow, const std::string& name, const std::string& data);
// Deletes the workflow through its virtual destructor (which joins its thread).
void deleteWorkflow(WorkFlowBase* workflow);

// ---- User interface ----

// ViewMediatorSilent when `silent`, else the interactive mediator. `signedFiles` is the bundle's
// signature list as the context read it at start-up (signed member file -> its content signature):
// the product's files that the mediator takes from the bundle in modes 0 and 4 are checked against it.
ViewMediatorBase* createViewMediator(bool silent, MessageGateway* gateway, ConfigXml* configXml,
                                     int32_t mode, AnalyticsManager* analytics, ESDMetaData* metadata,
                                     const std::map<std::string, KivoUtils::SignedMember>& signedFiles);
// ViewMediatorBase::run: returns when the run is over.
void runViewMediator(ViewMediatorBase* mediator);
// ViewMediatorBase::handleGatewayMessage on the caller's thread.
void deliverViewMediatorMessage(ViewMediatorBase* mediator, const std::string& name,
                                const std::string& data);
// The run's exit code held by the mediator.
int32_t viewMediatorExitCode(const ViewMediatorBase* mediator);
// The mediator's run ended with an exception: its exit code becomes `code` unless it holds a failure
// already (the silent mediator writes that code on its exit-code line).
void failViewMediator(ViewMediatorBase* mediator, int32_t code);
// Deletes the mediator through its virtual destructor (the silent one writes its exit-code line).
void deleteViewMediator(ViewMediatorBase* mediator);

// ---- Analytics ----

// The front process's analytics manager; `profile` is a user profile wrapper or null.
AnalyticsManager* createAnalyticsManager(int32_t mode, kivo::Logger* logger, ConfigXml* configXml,
                                         ESDMetaData* metadata, void* profile);
void deleteAnalyticsManager(AnalyticsManager* manager);
