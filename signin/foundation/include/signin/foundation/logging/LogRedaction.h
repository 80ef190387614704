#pragma once
// The redaction of sign-in log text: every log line that carries a URL, a form, a workflow or an
// identity-service answer goes through it before it is written, and the library logger applies it to
// every record. It is the system's one masking of credentials in log text
// (kivo::platform::RedactSecrets), under the name the sign-in code uses.
#include <string>

#include "platform/LogRedaction.h"

namespace zubro::vek::internal {

// The text with every credential masked as "***" (see kivo::platform::RedactSecrets).
inline std::string RedactLogText(const std::string& text) { return kivo::platform::RedactSecrets(text); }

}  // namespace zubro::vek::internal
