#pragma once
// The one redaction of sign-in log text: every log line that carries a URL, a form, a workflow or an
// identity-service answer goes through it before it is written, and the library logger applies it to
// every record.
#include <string>

namespace zubro::vek::internal {

// The text with the value of every secret element masked as "***": device_token, access_token,
// refresh_token, id_token, code, password, username, bearer_token, client_secret and jump, as query or form pairs
// ("name=value", up to "&", white space, a quote or an angle bracket), as JSON members ("name": value,
// also inside escaped JSON text), and the credentials after "Bearer ". Names are matched without
// letter case and only as whole names ("auth_code=" is not "code=").
std::string RedactLogText(const std::string& text);

}  // namespace zubro::vek::internal
