// The controller's synchronous identity queries: proxy credentials, the signed-in user's GUID, the
// device identifiers and the device token of the stored principal.
#include "signin/controller/VekController.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"

namespace zubro::vekcontroller {

namespace vek = zubro::vek;
using vek::internal::kLogInfo;
using vek::internal::VekLibFactory;

namespace {

// The mutex is allocated once and not deleted, so it stays usable for calls made while static
// objects are being destroyed.
std::mutex& LastGuidMutex() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Read and written under LastGuidMutex. It is kept alive in the same way as the mutex.
std::string& LastReportedGuid() {
  static auto* guid = new std::string;
  return *guid;
}

// Pairs an identifier with its status: 503 for an empty text, 0 otherwise. The status is worked
// out before the text is moved into the pair.
std::pair<std::error_code, std::string> Identifier(std::string text) {
  const int status = text.empty() ? 503 : 0;
  return {std::error_code(status, vek::GetVekStatusCodeCategory()), std::move(text)};
}

}  // namespace

std::error_code VekController::SetProxyCredentials(const std::string& user, const std::string& password,
                                                   bool persist) {
  Log(kLogInfo, "", "%s: invoked", "SetProxyCredentials");
  return libraryEntry->SetProxyCredentials(user, password, persist);
}

vek::APIStatusResult<vek::GetProxyCredentialsApiResult> VekController::GetProxyCredentials() {
  Log(kLogInfo, "", "%s: invoked", "GetProxyCredentials");
  return libraryEntry->GetProxyCredentials();
}

// Returns the user id from the in-memory profile and sends a profile event when it differs from
// the last one reported. Repeated calls for the same user send one event, and an empty id at the
// start sends none. Both GetCurrentUserId(false) and GetInMemoryResult lock profileMutex, so the
// caller must not hold it.
std::string VekController::GetCurrentUserGuid() {
  Log(kLogInfo, "", "%s: invoked", "GetCurrentUserGuid");
  const std::string guid = GetCurrentUserId(false);
  std::lock_guard<std::mutex> guard(LastGuidMutex());
  if (guid != LastReportedGuid()) {
    const ProfileResult current = GetInMemoryResult();
    vek::internal::SendProfileIngestEvent(3, current, 2);
    LastReportedGuid() = guid;
  }
  return guid;
}

void VekController::ResetLastReportedGuidForTesting() {
  std::lock_guard<std::mutex> guard(LastGuidMutex());
  LastReportedGuid().clear();
}

std::pair<std::error_code, std::string> VekController::GetDeviceId() {
  return Identifier(VekLibFactory::GetInstance()->GetDeviceId());
}

std::pair<std::error_code, std::string> VekController::GetDeviceName() {
  return Identifier(VekLibFactory::GetInstance()->GetMachineName());
}

std::pair<std::error_code, std::string> VekController::GetTyxDeviceID() {
  return Identifier(VekLibFactory::GetInstance()->GetIdentifierForTyxInteraction(false));
}

// On false the caller's token is left as it was. True means that a principal was read; its token
// may still be empty.
bool VekController::GetPrincipalDeviceToken(std::string& token) {
  const auto principal = libraryEntry->GetPrincipal();
  if (!vek::IsVekSuccess(principal.status) || !principal.result) return false;
  token = principal.result->deviceToken;
  return true;
}

}  // namespace zubro::vekcontroller
