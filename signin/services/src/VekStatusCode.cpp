/*
 * Defines the status codes' error category and texts, and translates the numbers of two other
 * layers into those codes. Connector and workflow results index a table each, the resulting
 * VekStatusCode becomes a std::error_code through make_error_code, and its message comes from one
 * map. Numbers outside the tables or the map get a generic answer instead of failing, so callers
 * can pass any int.
 */
#include "signin/services/VekStatusCode.h"

#include <map>

namespace zubro::vek {

namespace {

// Built on first use, which the language makes thread-safe, and not changed afterwards, so lookups
// need no lock. The numbering has gaps, for instance between 201 and 205; VekStatusMessage covers
// those. A duplicate key would be dropped silently, with the first text kept.
const std::map<int, const char*>& Messages() {
  static const std::map<int, const char*> messages = {
      {0, "Success"},
      {1, "Profile Result Pending"},
      {2, "Not Configured"},
      {3, "Already Configured"},
      {4, "Not Implemented"},
      {5, "Invalid Param"},
      {6, "Invalid VEK Config"},
      {7, "Invalid Notification ID"},
      {8, "Invalid Application ID Error"},
      {9, "Invalid Application Version Error"},
      {10, "Invalid Profile Status"},
      {11, "Sign In is not available"},
      {12, "This feature is not available"},
      {101, "Invalid URL"},
      {102, "Network Error"},
      {103, "Proxy Authentication Required"},
      {104, "Unauthorised Server Call"},
      {105, "HTTP Request Cancelled"},
      {106, "HTTP Request Timed Out"},
      {107, "HTTP Failure"},
      {108, "HTTP SSL Failure"},
      {109, "HTTP BAD Request"},
      {201, "Exception Retrieving Latest Profile"},
      {205, "Failed To Save VEK Profile Locally"},
      {206, "Failed To Fetch Principal"},
      {207, "Failed To Fetch Cached VEK Profile"},
      {208, "Failed To Parse Cached VEK Profile"},
      {209, "Failed To Delete Cached VEK Profile"},
      {210, "VEK Profile DAO Failure"},
      {211, "Device ID And Principal Mismatch"},
      {214, "Error Fetching Access Token"},
      {218, "Data Not Found : Principal"},
      {219, "Principal Storage Failure"},
      {220, "Error Fetching Access Token : Invalid Device Token"},
      {224, "Access Denied : Save VEK Profile"},
      {225, "Access Denied : Get Cached VEK Profile"},
      {226, "Access Denied : Delete Cached VEK Profile"},
      {227, "Access Denied : Get/Save Principal"},
      {228, "Data Not Found : Cached VEK Profile"},
      {229, "Workflow Retrieval Failed"},
      {230, "Failed To Create Request Body"},
      {231, "Error Fetching VOVO Workflow"},
      {232, "Error Fetching Workflow"},
      {233, "Error Fetching TYX Jump token"},
      {234, "Parsing Error : Workflow JSON"},
      {235, "Invalid Workflow Type In Response"},
      {236, "Parsing Error"},
      {237, "Storage Parse Error"},
      {238, "Storage Access Denied"},
      {239, "Storage Read Error"},
      {240, "Storage Write Error"},
      {241, "Storage Delete Error"},
      {242, "Storage Data Not Found"},
      {243, "Storage Error : Insufficient memory"},
      {244, "Storage Error : Insufficient size"},
      {245, "Storage Error : Data conversion failure"},
      {246, "Storage Error : Data not found"},
      {248, "Cannot fetch with VEKU nottified token temporarily"},
      {249, "Session Id mismatch"},
      {250, "Failed to load data from storage to memory"},
      {301, "TYX Error : Access Denied"},
      {302, "TYX Error : Invalid Client"},
      {303, "TYX Error : Invalid Grant"},
      {304, "TYX Error : Unauthorized Client"},
      {305, "TYX Error : Unsupported Response Type"},
      {306, "TYX Error : Invalid Scope"},
      {307, "TYX Error : Unsupported Grant Type"},
      {308, "TYX Error : Bad Request"},
      {309, "TYX Error : TOU has Changed"},
      {310, "TYX Error : Failure in Revoking Device Token"},
      {311, "TYX Error : Terms of use acceptance is not current"},
      {312, "TYX Error : Email Verification Status does not meet required policy"},
      {313, "TYX Error : Some issue with the user account requires attention/action"},
      {314, "TYX Error : Account is currently disabled"},
      {317, "TYX Error : Jump url handling required"},
      {318, "TYX Error : Password has recently been changed for the user. Need to sign in again."},
      {319, "TYX Error : Email address needs to be updated in the account."},
      {320, "TYX Error : Age confirmation is pending for the account. Need to Visit manage account to fix this"},
      {321, "TYX Error : This service is not available for non type1 accounts"},
      {322, "TYX Error : Unknown error occured at TYX end"},
      {323, "TYX Error : This service is not available for type1 accounts"},
      {326, "TYX Error : Too many TYX Client Request"},
      {401, "Workflow Required"},
      {403, "VEK Profile Unavailable"},
      {404, "Profile Denied"},
      {406, "Profile Locale Reconfigure"},
      {407, "Profile Signin"},
      {408, "Profile Signout"},
      {501, "Internal Error"},
      {502, "Runtime Error"},
      {503, "Generic Failure"},
      {504, "User Aborted"},
  };
  return messages;
}

// Indexed by connector status, 0 to 41, so position carries the meaning: inserting an entry in the
// middle shifts each status after it. Example: status 7 gives 102, "Network Error". Several
// statuses may share one code, so the mapping cannot be reversed.
constexpr int kConnectorTable[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501,
                                   239, 240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309,
                                   311, 312, 313, 314, 503, 503, 318, 319, 320, 321, 323, 322, 324, 326};
// Indexed by workflow status, 0 to 29, a separate numbering from the connector's: 2 gives 104 here
// but 238 in the table above. Use the lookup that belongs to the source of the number.
constexpr int kWorkflowTable[] = {0,   229, 104, 103, 230, 231, 232, 233, 234, 235,
                                  501, 501, 501, 501, 236, 503, 236, 503, 503, 503,
                                  301, 302, 308, 306, 303, 304, 503, 102, 503, 501};

}  // namespace

const char* VekStatusCodeCategory::name() const noexcept { return "VekStatusCode"; }

std::string VekStatusCodeCategory::message(int value) const { return VekStatusMessage(value); }

// Accepts any value: 255 has its own text outside the map, and a number without an entry, such as
// 202, yields "Unhandled Error".
std::string VekStatusMessage(int value) {
  if (value == 255) return "Unknown error reported by the helper";
  auto it = Messages().find(value);
  return it == Messages().end() ? "Unhandled Error" : it->second;
}

// std::error_code compares categories by address, so there must be exactly one instance; a second
// one would make equal codes compare as different.
const VekStatusCodeCategory& GetVekStatusCodeCategory() {
  static const VekStatusCodeCategory category;
  return category;
}

// Sits in the namespace of the enum so that argument-dependent lookup finds it, as the standard
// error_code conversion requires.
std::error_code make_error_code(VekStatusCode code) {
  return std::error_code(static_cast<int>(code), GetVekStatusCodeCategory());
}

// Compares the category as well as the value. A default-constructed std::error_code holds 0 in the
// system category and therefore does not count as success here; start from
// make_error_code(VekStatusCode::Success) instead.
bool IsVekSuccess(const std::error_code& status) { return status == make_error_code(VekStatusCode::Success); }

// The size is computed from the table, so the range check follows when entries are appended.
// Negative numbers and those from 42 up become GenericFailure. The cast is unchecked, so each
// table entry has to be a valid VekStatusCode.
VekStatusCode VekCommonLib::ToVekStatusCode(int connectorStatus) {
  constexpr int size = static_cast<int>(sizeof kConnectorTable / sizeof kConnectorTable[0]);
  if (connectorStatus < 0 || connectorStatus >= size) return VekStatusCode::GenericFailure;
  return static_cast<VekStatusCode>(kConnectorTable[connectorStatus]);
}

// Works like ToVekStatusCode on the workflow table, where the last valid status is 29. Status 27
// gives 102, while 30 and -1 give GenericFailure.
VekStatusCode VekCommonLib::WorkflowStatusToVekStatusCode(int workflowStatus) {
  constexpr int size = static_cast<int>(sizeof kWorkflowTable / sizeof kWorkflowTable[0]);
  if (workflowStatus < 0 || workflowStatus >= size) return VekStatusCode::GenericFailure;
  return static_cast<VekStatusCode>(kWorkflowTable[workflowStatus]);
}

}  // namespace zubro::vek
