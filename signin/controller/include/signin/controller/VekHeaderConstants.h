/*
 * Supplies fixed texts as null-terminated C strings, each defined inline so that all translation
 * units including the header share one pointer object. Compare them by content, for example
 * through std::string, because == between two const char* values compares addresses.
 */
#pragma once
// Text constants shared by the sign-in library and the controller.
#include <string>

namespace zubro::vekcontroller::VekHeaderConstants {

// Separators and punctuation.
inline constexpr const char* kDot = ".";
inline constexpr const char* kDash = "-";
inline constexpr const char* kBlank = " ";
// Begins with the same three characters as kListSeparator, so splitting "a{|}ATTRIBUTES" at that
// separator gives "a" and "ATTRIBUTES"; a change to one text has to be made in the other too.
inline constexpr const char* kAttributesSuffix = "{|}ATTRIBUTES";
inline constexpr const char* kListSeparator = "{|}";
inline constexpr const char* kTripleColon = ":::";
inline constexpr const char* kQuestionMark = "?";
// Parses as a JSON object without members, whereas an empty text is not valid JSON.
inline constexpr const char* kEmptyJsonObject = "{}";
inline constexpr const char* kOpenParenthesis = "(";
inline constexpr const char* kCloseParenthesis = ")";
inline constexpr const char* kPart = "Part";
// Library states.
inline constexpr const char* kWorkflowState = "WORKFLOW_STATE";
inline constexpr const char* kInitState = "INIT_STATE";
inline constexpr const char* kShutdownState = "SHUTDOWN_STATE";
// Sign-in state flag values and further texts.
inline constexpr const char* kSignIn = "SIGNIN";
// VekSSOHandler::kFlagSignOut holds the same text as a separate constant, so editing one leaves
// the other unchanged.
inline constexpr const char* kSignOut = "SIGNOUT";
inline constexpr const char* kPrefetch = "PREFETCH";
inline constexpr const char* kProfileRefresh = "PROFILE_REFRESH";
// Names.
inline constexpr const char* kMakerName = "Zubro";
inline constexpr const char* kLibraryName = "Vek";
// HTTP header names.
inline constexpr const char* kAuthorization = "Authorization";
inline constexpr const char* kContentType = "Content-Type";
inline constexpr const char* kAccept = "Accept";
inline constexpr const char* kRequestId = "X-Request-Id";
inline constexpr const char* kApiKey = "X-Api-Key";
inline constexpr const char* kSessionId = "X-Session-Id";
inline constexpr const char* kUserToken = "x-user-token";
inline constexpr const char* kClientVersion = "X-Client-Version";
inline constexpr const char* kContentLength = "Content-Length";
inline constexpr const char* kUserAgent = "User-Agent";
inline constexpr const char* kRetryAfter = "Retry-After";
// Differs from kRequestId only in case: HTTP treats both as one header, but a case-sensitive
// string map keeps them as two keys.
inline constexpr const char* kRequestIdLower = "x-request-id";
// Content types.
inline constexpr const char* kApplicationJson = "application/json";
// Equal in content to kApplicationJson but defined on its own, so a change to one does not reach
// users of the other.
inline constexpr const char* kJsonContentType = "application/json";
inline constexpr const char* kCaCertContentType = "application/x-x509-ca-cert";
// The library's log file name prefix.
inline constexpr const char* kLogFilePrefix = "VekClient_";

}  // namespace zubro::vekcontroller::VekHeaderConstants
