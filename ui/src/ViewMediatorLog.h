#pragma once
// The mediators' log lines, through the installer's log sink.
#include <string>

#include "bootstrap/LogSink.h"
#include "platform/LogRedaction.h"
#include "ui/ViewMediatorBase.h"

#define UILog(level, component, ...) gLogSinkFnPtr((level), gLogSubDomain, (component), "", "", __VA_ARGS__)

// A message's data as its log lines show it: the mediators' own masking, then every address in it
// (a sign-in page's, a redirect's) as the shared masking writes addresses.
inline std::string MessageDataForLog(const std::string& data) {
  return kivo::platform::AddressesForLog(ViewMediatorBase::MaskSecrets(data));
}
