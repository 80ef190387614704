// The user interface's part of the application context's factory functions.
#include "bootstrap/NeighbourFactories.h"
#include "ui/ViewMediatorSilent.h"
#include "ui/ViewMediatorUI.h"

// Picks the silent or the UI mediator and hands it out as a ViewMediatorBase, so callers can run
// it, pass it messages and read its exit code without knowing the concrete type. The caller owns
// the result and ends it with deleteViewMediator; the forwarding functions need a non-null
// pointer.
ViewMediatorBase* createViewMediator(bool silent, MessageGateway* gateway, ConfigXml* configXml,
                                     int32_t mode, AnalyticsManager* analytics, ESDMetaData* metadata,
                                     const std::map<std::string, KivoUtils::SignedMember>& signedFiles) {
  // The cast gives both branches one type, which the conditional operator needs.
  ViewMediatorBase* mediator = silent ? static_cast<ViewMediatorBase*>(
                                            new ViewMediatorSilent(gateway, configXml, mode, analytics, metadata))
                                      : new ViewMediatorUI(gateway, configXml, mode, analytics, metadata);
  mediator->setSignedFiles(signedFiles);
  return mediator;
}

void runViewMediator(ViewMediatorBase* mediator) { mediator->run(); }

void deliverViewMediatorMessage(ViewMediatorBase* mediator, const std::string& name,
                                const std::string& data) {
  mediator->handleGatewayMessage(name, data);
}

int32_t viewMediatorExitCode(const ViewMediatorBase* mediator) { return mediator->getExitCode(); }

void failViewMediator(ViewMediatorBase* mediator, int32_t code) { mediator->failRun(code); }

// The silent mediator's destructor writes the exit code line, so call this after run has returned.
void deleteViewMediator(ViewMediatorBase* mediator) { delete mediator; }
