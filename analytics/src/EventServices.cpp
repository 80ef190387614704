// The flat functions of the two event senders. Each begins with its client's getInstance.
#include "analytics/EventServices.h"

#include "analytics/EventServiceClients.h"

using AnalyticsFramework::ETSManager;
using AnalyticsFramework::IngestManager;

extern "C" {

// The first call creates the client. Null proxy texts are not refused here, unlike in
// etsSetProxyAuthentication.
int etsInit(void* logger, int environment, const char* proxyUser, const char* proxyPassword) {
  ETSManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
  return 0;
}

int etsSetProxyAuthentication(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return -3;
  return ETSManager::getInstance()->setProxyAuthentication(user, password);
}

int etsCreateCAD(const char** outHandle, const char* clientAppName, const char* clientAppVersion,
                 const char* etsPrefix) {
  // createCAD builds strings from these texts without testing them, so null has to stop here.
  if (outHandle == nullptr || clientAppName == nullptr || clientAppVersion == nullptr || etsPrefix == nullptr)
    return -3;
  return ETSManager::getInstance()->createCAD(outHandle, clientAppName, clientAppVersion, etsPrefix);
}

int etsCreateEvent(const char** outHandle, const char* eventCode, const char* eventSubCode, const char* userGuid,
                   const char* eventReqActionCode, const char* userTID, const char* blob) {
  // Stricter than createEvent, which tests only for null: an empty code is refused as well. The
  // remaining texts are optional and may be null.
  if (outHandle == nullptr || eventCode == nullptr || eventSubCode == nullptr || eventCode[0] == '\0' ||
      eventSubCode[0] == '\0')
    return -3;
  return ETSManager::getInstance()->createEvent(outHandle, eventCode, eventSubCode, userGuid, eventReqActionCode,
                                                userTID, blob);
}

int etsSetEventProperty(const char* handle, const char* name, const char* value) {
  // An empty value passes; only null is refused.
  if (handle == nullptr || name == nullptr || value == nullptr) return -3;
  return ETSManager::getInstance()->addPropertyToEvent(handle, name, value);
}

// Takes the handle from etsCreateCAD and the one from etsCreateEvent. A client handle unknown to
// the table is noticed only in sendEvents, as -8.
int etsSendEvent(const char* clientHandle, const char* handle, int sendMode) {
  if (clientHandle == nullptr || handle == nullptr) return -3;
  return ETSManager::getInstance()->sendEvent(clientHandle, handle, sendMode);
}

int etsShutDown() {
  // The result is kept before the instance goes. Handles from etsCreateCAD end here, because they
  // point into the client's own table.
  const int result = ETSManager::getInstance()->shutDown();
  ETSManager::destroyInstance();
  return result;
}

int ingestInit(void* logger, int environment, const char* proxyUser, const char* proxyPassword) {
  IngestManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
  return 0;
}

int ingestSetProxyAuthentication(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return -3;
  return IngestManager::getInstance()->setProxyAuthentication(user, password);
}

// Null is refused here, so a caller clears the token with an empty string.
int ingestSetAccessToken(const char* token) {
  if (token == nullptr) return -3;
  return IngestManager::getInstance()->setAccessToken(token);
}

// Empty texts are accepted, unlike in etsCreateEvent.
int ingestCreateEvent(const char** outHandle, const char* project, const char* ingestType) {
  if (outHandle == nullptr || project == nullptr || ingestType == nullptr) return -3;
  return IngestManager::getInstance()->createEvent(outHandle, project, ingestType);
}

int ingestSetEventProperty(const char* handle, const char* name, const char* value) {
  if (handle == nullptr || name == nullptr || value == nullptr) return -3;
  return IngestManager::getInstance()->addPropertyToEvent(handle, name, value);
}

// The API key takes the place of the client handle: IngestManager::sendEvents reads it from the
// record, and skips a record whose key is empty.
int ingestSendEvent(const char* apiKey, const char* handle, int sendMode) {
  if (apiKey == nullptr || handle == nullptr) return -3;
  return IngestManager::getInstance()->sendEvent(apiKey, handle, sendMode);
}

int ingestShutDown() {
  // The worker stops first, then the instance is deleted; a later call of these functions starts
  // with a new client that needs ingestInit again.
  IngestManager::getInstance()->shutDown();
  IngestManager::destroyInstance();
  return 0;
}
}
