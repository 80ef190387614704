#pragma once
// The flat interface of the two event senders. Every function returns an int result code (see
// analytics/EventDispatch.h) and never throws. Handles are text pointers owned by the senders and
// compared by address: pass back exactly the pointer that was returned. The client handle of
// etsSendEvent and the API key of ingestSendEvent must stay valid until their events have been sent.
// Send mode 2 queues the event for the sender's worker thread; any other mode sends it at once.
extern "C" {

int etsInit(void* logger, int environment, const char* proxyUser, const char* proxyPassword);
int etsSetProxyAuthentication(const char* user, const char* password);
int etsCreateCAD(const char** outHandle, const char* clientAppName, const char* clientAppVersion,
                 const char* etsPrefix);
int etsCreateEvent(const char** outHandle, const char* eventCode, const char* eventSubCode, const char* userGuid,
                   const char* eventReqActionCode, const char* userTID, const char* blob);
int etsSetEventProperty(const char* handle, const char* name, const char* value);
int etsSendEvent(const char* clientHandle, const char* handle, int sendMode);
// Sends everything queued, then ends the sender.
int etsShutDown();

int ingestInit(void* logger, int environment, const char* proxyUser, const char* proxyPassword);
int ingestSetProxyAuthentication(const char* user, const char* password);
int ingestSetAccessToken(const char* token);
int ingestCreateEvent(const char** outHandle, const char* project, const char* ingestType);
int ingestSetEventProperty(const char* handle, const char* name, const char* value);
int ingestSendEvent(const char* apiKey, const char* handle, int sendMode);
int ingestShutDown();
}
