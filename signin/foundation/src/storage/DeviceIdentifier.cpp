/*
 * Builds text identifiers for a device, a user or VDI by wrapping a base object in decorators, and
 * keeps the results per type for the whole process. A cache miss builds a chain in which each
 * decorator owns the next object. GetIdentifier then runs from the outermost decorator inward, and
 * the pieces are joined on the way back. Status 0 means success.
 */
#include "signin/foundation/storage/DeviceIdentifier.h"

#include "signin/foundation/platform/OSUtils.h"

namespace zubro::vek::internal {

int DeviceIdentifierImpl::GetIdentifier(std::string& out) {
  out = text_;
  return 0;
}

int DeviceIdentifierImpl::CompareIdentifier(const std::string& candidate, bool& match) {
  match = false;
  // An empty text_ matches nothing, not even an empty candidate.
  if (text_.empty()) return 1;
  if (candidate == text_) {
    match = true;
    return 0;
  }
  return 1;
}

int BaseDeviceIdentifierDecorator::CompareIdentifier(const std::string& candidate, bool& match) {
  match = false;
  // GetIdentifier fills cached_ as a side effect through Decorate, which is why the returned
  // string can be dropped here.
  if (cached_.empty()) {
    std::string ignored;
    const int status = GetIdentifier(ignored);
    if (status != 0) return status;
  }
  if (candidate == cached_) {
    match = true;
    return 0;
  }
  return 1;
}

// A failing suffix returns 1 before cached_ or out is touched. With inner text "abc", separator
// "-" and tail "u1" the result is "abc-u1"; an empty inner text gives "u1" with no separator. If
// the inner object fails or is null, the tail is left off and innerFailure becomes the status.
int BaseDeviceIdentifierDecorator::Decorate(int (*suffix)(std::string&), const char* separator,
                                            int innerFailure, std::string& out) {
  std::string tail;
  if (suffix(tail) != 0) return 1;
  std::string text;
  const int inner = inner_ ? inner_->GetIdentifier(text) : 1;
  if (inner == 0) {
    if (!text.empty()) text += separator;
    text += tail;
  }
  cached_ = text;
  out = text;
  return inner == 0 ? 0 : innerFailure;
}

int DeviceIdentifierForDevice::GetIdentifier(std::string& out) {
  return Decorate(&OSUtils::GetMachineSerialHash, ".", 0, out);
}

int DeviceIdentifierForUser::GetIdentifier(std::string& out) {
  return Decorate(&OSUtils::GetOSUserGuid, "-", 1, out);
}

int DeviceIdentifierForVDI::GetIdentifier(std::string& out) {
  return Decorate(&OSUtils::GetOSUserGuid, "-", 1, out);
}

std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierImpl() { return std::make_unique<DeviceIdentifierImpl>(); }
std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierForDevice(std::unique_ptr<DeviceIdentifier> inner) {
  return std::make_unique<DeviceIdentifierForDevice>(std::move(inner));
}
std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierForUser(std::unique_ptr<DeviceIdentifier> inner) {
  return std::make_unique<DeviceIdentifierForUser>(std::move(inner));
}
std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierForVDI(std::unique_ptr<DeviceIdentifier> inner) {
  return std::make_unique<DeviceIdentifierForVDI>(std::move(inner));
}

DeviceIdentifierCache* DeviceIdentifierCache::GetInstance() {
  // Lives until the process ends; never destroyed so that late callers at exit stay safe.
  static DeviceIdentifierCache* cache = new DeviceIdentifierCache;
  return cache;
}

int DeviceIdentifierCache::GetDeviceIdentifier(int type, std::string& out) {
  DeviceIdentifierCache* cache = GetInstance();
  if (cache == nullptr) return 1;
  if (cache->Lookup(type, out) == 0) return 0;
  return cache->ComputeIdentifier(type, out);
}

int DeviceIdentifierCache::Lookup(int type, std::string& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = identifiers_.find(type);
  if (it != identifiers_.end()) {
    out = it->second;
    // A stored empty string counts as a miss, so the identifier is computed again.
    if (!out.empty()) return 0;
  }
  out.clear();
  return 1;
}

int DeviceIdentifierCache::ComputeIdentifier(int type, std::string& out) {
  std::unique_ptr<DeviceIdentifier> chain;
  if (type == kDeviceIdentifierVDI) {
    chain = CreateDeviceIdentifierForVDI(CreateDeviceIdentifierImpl());
  } else if (type == kDeviceIdentifierUser) {
    // With an empty base text, serial hash "s" and GUID "g", this chain yields "s-g", while the
    // VDI chain yields "g".
    chain = CreateDeviceIdentifierForUser(CreateDeviceIdentifierForDevice(CreateDeviceIdentifierImpl()));
  } else {
    chain = CreateDeviceIdentifierForDevice(CreateDeviceIdentifierImpl());
  }
  const int status = chain->GetIdentifier(out);
  if (status != 0) return status;
  // The lock is taken only for the store, so two threads that miss together both compute and the
  // later write stays.
  std::lock_guard<std::mutex> guard(mutex_);
  identifiers_[type] = out;
  return 0;
}

int DeviceIdentifierCache::Clear() {
  std::lock_guard<std::mutex> guard(GetInstance()->mutex_);
  GetInstance()->identifiers_.clear();
  return 0;
}

}  // namespace zubro::vek::internal
