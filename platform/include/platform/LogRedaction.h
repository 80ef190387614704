#pragma once
// The one masking of credentials in log text. Every log of the system (the installer's and the
// download engine's file targets, the sign-in library's log and the sign-in tools) passes each line
// through it before the line is written.
#include <string>
#include <string_view>

namespace kivo::platform {

// What a masked value becomes.
inline constexpr const char* kRedactionMask = "***";

// The text with every credential replaced by kRedactionMask:
// - the values of the names api_key, access_token, refresh_token, id_token, device_token, token,
//   code, password, username, bearer_token, client_secret, jump, accessToken, refreshToken,
//   clientSecret, deviceToken, proxyPassword and of the signature parameters sig, signature,
//   X-Amz-Signature, X-Amz-Credential and X-Amz-Security-Token, as query or form pairs
//   ("name=value", up to "&", "#", white space, a quote, a backslash or an angle bracket) and as JSON
//   members ("name": value, also inside escaped JSON text); names are matched without letter case
//   and only as whole names ("auth_code=" is not "code=");
// - the credentials of the headers Authorization and Proxy-Authorization (the scheme word stays),
//   Cookie, Set-Cookie, X-Api-Key, X-User-Token, X-Session-Id and X-Amz-Security-Token ("Name: value"
//   up to the end of the line, where the name is first on its line or follows a separator such as
//   ": " or "|| "), and the credentials after "Bearer ";
// - the one-time token of a jump address: the rest of the path after a "/jump/" segment;
// - the password of an address's user information ("scheme://user:password@host").
std::string RedactSecrets(std::string_view text);

}  // namespace kivo::platform
