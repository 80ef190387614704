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
//   code, auth_code, authcode, password, passwd, username, bearer_token, client_secret, jump,
//   accessToken, refreshToken, idToken, clientSecret, deviceToken, proxyPassword, proxy-password,
//   proxypass, userAuthenticationToken and of the signature
//   parameters sig, signature, X-Amz-Signature, X-Amz-Credential and X-Amz-Security-Token, as query or
//   form pairs ("name=value", up to "&", "#", white space, a quote, a backslash or an angle bracket;
//   "name%3Dvalue" in percent-encoded text, up to an encoded "&", "#" or blank), as JSON members
//   ("name": value, also inside escaped JSON text, and {'name': 'value'} in single quotes) and, for
//   the names that are neither everyday words (token, code, jump, sig, signature) nor written as
//   JSON members' names (accessToken and the like, which prose uses too), also as "name = value" and
//   "name: value", with a quoted value up to its closing quote; names are
//   matched without letter case and only as whole names ("auth_codes=" is not "auth_code=", and
//   "x_code=" is not "code="), where an option's dashes ("--proxyPassword=") and an encoded "?" or
//   "&" before a name do not make it part of a longer one;
// - the credentials of the headers Authorization and Proxy-Authorization (the scheme word stays),
//   Cookie, Set-Cookie, X-Api-Key, X-User-Token, X-Session-Id and X-Amz-Security-Token ("Name: value"
//   up to the end of the line, where the name is first on its line or follows a separator such as
//   ": " or "|| "), and the credentials after "Bearer ";
// - the one-time token of a jump address: the rest of the path after a "/jump/" segment;
// - the password of an address's user information ("scheme://user:password@host");
// - the content of every XML element and the value of every XML attribute named as one of the
//   names of pairs above (everyday words too), in any letter case, with or without a namespace
//   prefix ("<k:Password>", "<login deviceToken='...'>"), plain or escaped inside another document
//   ("&lt;password&gt;"), also with JSON's "<\/name>" and \" quotes; an element or a value cut off
//   before its end is masked to the end of the text, and one that is empty or made of asterisks
//   alone (masked already) stays.
std::string RedactSecrets(std::string_view text);

// The text kept on one line and shown as it is: a line break, a carriage return and every other
// control character are written as escapes ("\n", "\r", "\x1b"), C1 controls (U+0080 .. U+009F) and
// Unicode bidirectional controls (IsBidirectionalControl) as "\u0085", "\u202e", and every byte that
// is not part of well-formed UTF-8 as "\xff", so that text from a server, a page, a record, a file
// name or a command line can neither start a line of its own, nor act on a terminal, nor show its
// characters in another order than they stand. A tab stays as it is unless `escapeTabs` ("\t").
std::string EscapeControlCharacters(std::string_view text, bool escapeTabs);

// Whether a code point is a Unicode bidirectional control, which changes the order in which the text
// around it is shown ("invoice<U+202E>txt.exe" shows as "invoiceexe.txt"): U+061C, U+200E, U+200F,
// U+202A .. U+202E and U+2066 .. U+2069.
bool IsBidirectionalControl(char32_t codePoint);

// The length of the well-formed UTF-8 sequence at `at` in `text` (its code point in `codePoint`),
// or 0 when none starts there: an overlong form, a surrogate, a code point past U+10FFFF, a sequence
// cut short or a byte that cannot lead one.
size_t DecodeUtf8At(std::string_view text, size_t at, char32_t& codePoint);

// An address as it may be written to a log: its scheme, host, port and path stay, everything else
// is masked with kRedactionMask, whatever the names: the user information before the host
// ("scheme://***@host"), the value of every query parameter ("?name=***&other=***", also pairs
// separated by ";") and of every path parameter ("/file;name=***"), a parameter without a value
// as a whole ("?***"), and the fragment ("#***"). Empty values stay empty. Without a scheme the
// address's text up to its first "/", "?" or "#" is taken as its authority ("user:pw@proxy:3128").
// The result also passes through RedactSecrets (the token of a jump path, for one).
std::string UrlForLog(std::string_view url);

// A text that holds web addresses (a JSON document, an error message) as it may be written to a log:
// every "http://" or "https://" address in it, in any letter case and also with JSON's escaped
// slashes ("https:\/\/"), up to a blank, a quote, an angle bracket or another backslash, written as
// UrlForLog writes it (an address whose "&" is written "&amp;", as XML text writes it, keeps that
// form); then the whole passes through RedactSecrets.
std::string AddressesForLog(std::string_view text);

}  // namespace kivo::platform
