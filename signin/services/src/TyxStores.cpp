// The connector's process-wide stores: refresh-token, access-token and profile caches, the throttle
// states and settings, and the clocks they read.
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>

#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/SecureClock.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/TyxConnector.h"

namespace zubro::vek::internal {

namespace {
// A negative value means no override, so -1 leaves the real clock in charge while 0 already counts
// as a set time. The two overrides are independent: moving the wall time does not move the
// monotonic time.
std::atomic<int64_t> g_wallOverride{-1};
std::atomic<int64_t> g_monotonicOverride{-1};
}  // namespace

// Wall time in milliseconds, the unit in which GetProfileExpiryTime builds its expiries.
uint64_t TyxClock::NowMs() {
  const int64_t set = g_wallOverride.load();
  return set >= 0 ? static_cast<uint64_t>(set) : SecureClock::GetCurrentTimestamp(0);
}

// Throttling measures its windows with this clock because a steady clock does not jump when the
// system time is changed.
int64_t TyxClock::MonotonicNs() {
  const int64_t set = g_monotonicOverride.load();
  if (set >= 0) return set;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A negative argument removes the override, as Reset does for both clocks.
void TyxClock::SetNowMs(int64_t ms) { g_wallOverride.store(ms); }
void TyxClock::SetMonotonicNs(int64_t ns) { g_monotonicOverride.store(ns); }
void TyxClock::Reset() {
  g_wallOverride.store(-1);
  g_monotonicOverride.store(-1);
}

// ---- Caches ----

namespace {

// Kept under the refresh token that obtained it, so dropping a refresh token must also drop the
// entry filed under it.
struct AccessTokenCacheEntry {
  std::string accessToken;
  std::string response;
  uint64_t expiryTime = 0;
};

struct ProfileCacheEntry {
  std::string profile;
  uint64_t expiryTime = 0;
};

// The locks and maps are function-local statics, built on first use, so a call made during static
// initialization still finds them constructed.
std::mutex& RefreshLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& RefreshCache() {
  static std::map<std::string, std::string> m;
  return m;
}
std::mutex& AccessLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, AccessTokenCacheEntry>& AccessCache() {
  static std::map<std::string, AccessTokenCacheEntry> m;
  return m;
}
std::mutex& ProfileLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, ProfileCacheEntry>& ProfileCache() {
  static std::map<std::string, ProfileCacheEntry> m;
  return m;
}

}  // namespace

// The key is the hash as decimal text, so the client secret and device token do not appear as map
// keys. std::hash is only guaranteed stable within one run of the program, so such a key must not
// be written to storage.
std::string MakeRefreshTokenKey(const TyxConnectorConfig& config, const std::string& deviceToken) {
  const uint64_t hash =
      std::hash<std::string>{}(config.clientId + config.clientSecret + config.scope + deviceToken);
  return std::to_string(hash);
}

void AddRefreshTokenToMap(const TyxConnectorConfig& config, const std::string& deviceToken,
                          const std::string& refreshToken) {
  std::lock_guard<std::mutex> lock(RefreshLock());
  RefreshCache()[MakeRefreshTokenKey(config, deviceToken)] = refreshToken;
}

// A miss empties refreshToken, so the caller tests for an empty string instead of a return value.
void GetRefreshTokenFromMap(const TyxConnectorConfig& config, const std::string& deviceToken,
                            std::string& refreshToken) {
  std::lock_guard<std::mutex> lock(RefreshLock());
  auto it = RefreshCache().find(MakeRefreshTokenKey(config, deviceToken));
  refreshToken = it == RefreshCache().end() ? std::string() : it->second;
}

void RemoveRefreshTokenFromMap(const TyxConnectorConfig& config, const std::string& deviceToken) {
  std::lock_guard<std::mutex> lock(RefreshLock());  // then the access-token lock, never the other way
  auto it = RefreshCache().find(MakeRefreshTokenKey(config, deviceToken));
  if (it == RefreshCache().end()) return;
  // The access-token entry goes first because its key is the string inside this map node; after
  // the erase the iterator, and the token with it, would be gone.
  RemoveAccessTokenFromMap(it->second);
  RefreshCache().erase(it);
}

void ClearRefreshTokenMap() {
  std::lock_guard<std::mutex> lock(RefreshLock());
  RefreshCache().clear();
}

void AddAccessTokenToMap(const std::string& refreshToken, const std::string& accessToken, uint64_t expiryTime,
                         const std::string& response) {
  std::lock_guard<std::mutex> lock(AccessLock());
  AccessCache()[refreshToken] = AccessTokenCacheEntry{accessToken, response, expiryTime};
}

// All three outputs are overwritten on a hit and on a miss. Expiry is not checked here: an
// outdated entry is returned like a fresh one, and the caller has to compare expiryTime with the
// clock.
void GetAccessTokenFromMap(const std::string& refreshToken, std::string& accessToken, uint64_t& expiryTime,
                           std::string& response) {
  std::lock_guard<std::mutex> lock(AccessLock());
  auto it = AccessCache().find(refreshToken);
  if (it == AccessCache().end()) {
    accessToken.clear();
    expiryTime = 0;
    response.clear();
    VekLog(kLogDebug, TyxConnector::kLogTag, "", "%s - Access token not found in cache", "GetAccessTokenFromMap");
    return;
  }
  accessToken = it->second.accessToken;
  expiryTime = it->second.expiryTime;
  response = it->second.response;
  VekLog(kLogDebug, TyxConnector::kLogTag, "", "%s - Access token found in cache", "GetAccessTokenFromMap");
}

// Runs with the refresh-token lock held when RemoveRefreshTokenFromMap calls it, so it must not
// take that lock itself. An unknown token is a no-op.
void RemoveAccessTokenFromMap(const std::string& refreshToken) {
  std::lock_guard<std::mutex> lock(AccessLock());
  AccessCache().erase(refreshToken);
}

void ClearAccessTokenMap() {
  std::lock_guard<std::mutex> lock(AccessLock());
  AccessCache().clear();
}

void AddTyxProfileToMap(const std::string& accessToken, const std::string& profile, uint64_t expiryTime) {
  std::lock_guard<std::mutex> lock(ProfileLock());
  ProfileCache()[accessToken] = ProfileCacheEntry{profile, expiryTime};
}

// True means only that an entry exists, even one past its expiryTime; judging its age is left to
// the caller.
bool GetTyxProfileFromMap(const std::string& accessToken, std::string& profile, uint64_t& expiryTime) {
  std::lock_guard<std::mutex> lock(ProfileLock());
  auto it = ProfileCache().find(accessToken);
  if (it == ProfileCache().end()) {
    profile.clear();
    expiryTime = 0;
    VekLog(kLogDebug, TyxConnector::kLogTag, "", "%s - Tyx Profile not found in cache", "GetTyxProfileFromMap");
    return false;
  }
  profile = it->second.profile;
  expiryTime = it->second.expiryTime;
  VekLog(kLogDebug, TyxConnector::kLogTag, "", "%s - Tyx Profile found in cache", "GetTyxProfileFromMap");
  return true;
}

// The access token is the key, which is why GetLatestProfile calls this before it wipes the token.
void RemoveTyxProfileFromMap(const std::string& accessToken) {
  std::lock_guard<std::mutex> lock(ProfileLock());
  ProfileCache().erase(accessToken);
}

void ClearTyxProfileMap() {
  std::lock_guard<std::mutex> lock(ProfileLock());
  ProfileCache().clear();
}

// Turns the max-age of a Cache-Control header into an absolute wall time in milliseconds.
// "private, max-age=600" gives now + 600000. If several pieces carry a usable max-age, the last
// one wins.
uint64_t GetProfileExpiryTime(const HttpPairs& responseHeaders) {
  uint64_t expiry = 0;
  std::string value;
  if (FindHeaderValueUtf8(responseHeaders, "Cache-Control", value) && value.find("max-age") != std::string::npos) {
    size_t start = 0;
    while (true) {
      const size_t comma = value.find(',', start);
      std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const size_t first = piece.find_first_not_of(' ');
      // A piece of nothing but spaces becomes empty here, since substr with npos as its start
      // would throw.
      piece = first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(' ') - first + 1);
      if (piece.find("max-age") != std::string::npos) {
        const size_t eq = piece.find('=');
        // A max-age without "=" keeps its whole text, which then starts with a letter, so no
        // digits are read and the expiry stays unset.
        std::string rest = eq == std::string::npos ? piece : piece.substr(eq + 1);
        size_t i = 0;
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        size_t j = i;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j;
        // Requiring a digit keeps stoull from throwing on empty text. Fifteen digits times 1000
        // stay below 10^18, which leaves ample room in 64 bits for adding the current time.
        if (j > i && j - i <= 15) {  // longer numbers would overflow the expiry; taken as no number
          expiry = TyxClock::NowMs() + std::stoull(rest.substr(i, j - i)) * 1000;
        }
      }
      if (comma == std::string::npos) break;
      // After a trailing comma start equals the length of value; substr accepts that and yields an
      // empty piece, and the loop then ends.
      start = comma + 1;
    }
  }
  // Zero stands for "no usable max-age", and the profile then lives five minutes. A max-age=0 does
  // not end up here: it has already set the expiry to the current time.
  if (expiry == 0) expiry = TyxClock::NowMs() + 300000;
  return expiry;
}

// ---- Throttling ----

namespace {

// Counts the requests of one key from the first one on. Once the count reaches the threshold,
// requests are refused until the window and the block time after it have both passed.
struct ThrottledRequestState {
  ThrottledRequestState(std::string key, int32_t type) : requestKey(std::move(key)), requestType(type) {
    ResetState();
  }
  void ResetState() {
    std::lock_guard<std::mutex> lock(mutex);
    // The count starts at 1 because the request that creates or resets the state is itself let
    // through and counted.
    requestCount = 1;
    firstRequestTime = TyxClock::MonotonicNs();
  }
  // With a window of 30, a threshold of 10 and a block of 10, a first request at 0 s and nine more
  // soon after pass. An eleventh at 20 s is refused, as is one at 35 s, and one at 40 s passes and
  // starts a new count at 1. Refused requests change nothing, so retrying does not prolong the
  // block.
  bool ValidateNextRequest(const ThrottlingConfig& config) {
    const int64_t now = TyxClock::MonotonicNs();
    std::unique_lock<std::mutex> lock(mutex);
    // The settings are in seconds and the clock in nanoseconds, so a window of 30 becomes
    // 30000000000, which needs 64-bit arithmetic.
    const int64_t windowEnd = firstRequestTime + static_cast<int64_t>(config.windowDuration) * 1000000000LL;
    if (requestCount < config.thresholdCount) {
      if (now < windowEnd) {
        ++requestCount;
        VekLog(kLogInfo, "ThrottledRequestState", "",
               "%s: Throttle Request: %s Type: %d Req_count: %d and Max_Thershold: %d. Current time: %ld",
               "ValidateNextRequest", requestKey.c_str(), requestType, requestCount, config.thresholdCount,
               static_cast<long>(now));
        return true;
      }
      // ResetState locks the same non-recursive mutex, so it has to be released first. No other
      // request slips into the gap, because IsRequestAllowed holds the states lock during the
      // whole call.
      lock.unlock();
      ResetState();
      VekLog(kLogInfo, "ThrottledRequestState", "",
             "%s: Throttle Request: %s Type: %d reset current state. First & Current time: %ld",
             "ValidateNextRequest", requestKey.c_str(), requestType, static_cast<long>(now));
      return true;
    }
    // The block is counted from the end of the window, not from the request that reached the
    // threshold.
    const int64_t blockEnd = windowEnd + static_cast<int64_t>(config.blockDuration) * 1000000000LL;
    if (now < blockEnd) {
      VekLog(kLogInfo, "ThrottledRequestState", "",
             "%s: Throttle Request: %s Type: %d will blocked till: %ld. Current time: %ld", "ValidateNextRequest",
             requestKey.c_str(), requestType, static_cast<long>(blockEnd), static_cast<long>(now));
      return false;
    }
    lock.unlock();
    ResetState();
    VekLog(kLogInfo, "ThrottledRequestState", "",
           "%s: Throttle Request: %s Type: %d blocked status removed. First & Current time: %ld",
           "ValidateNextRequest", requestKey.c_str(), requestType, static_cast<long>(now));
    return true;
  }

  std::string requestKey;
  int32_t requestType;
  int32_t requestCount = 0;
  int64_t firstRequestTime = 0;
  std::mutex mutex;
};

// Taken before the settings lock and before a state's own mutex; code holding either of those must
// not ask for this one.
std::mutex& StatesLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<ThrottledRequestState>>& States() {
  static std::map<std::string, std::shared_ptr<ThrottledRequestState>> m;
  return m;
}

std::shared_ptr<const ThrottlingConfig> Defaults() { return std::make_shared<const ThrottlingConfig>(); }

}  // namespace

TyxThrottlingConfig::TyxThrottlingConfig()
    : defaultConfig_(Defaults()), profileConfig_(Defaults()), accessTokenConfig_(Defaults()),
      continueTokenConfig_(Defaults()) {}

TyxThrottlingConfig* TyxThrottlingConfig::GetInstance() {
  // The instance is never deleted, so code still running during static destruction can go on using
  // it.
  static TyxThrottlingConfig* instance = new TyxThrottlingConfig();  // lives until process exit
  return instance;
}

void TyxThrottlingConfig::ResetToDefaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

// Expects mutex_ to be held by the caller. DeserialiseAndReset needs this form, as calling
// ResetToDefaults from its handler would lock the mutex twice. defaultConfig_ is left as it is.
void TyxThrottlingConfig::ResetLocked() {
  profileConfig_ = Defaults();
  accessTokenConfig_ = Defaults();
  continueTokenConfig_ = Defaults();
}

// Missing keys fall back to 30, 10 and 10. Settings holding only tyxProfileThresholdCount = 5 give
// the profile type 30/5/10 and the other two 30/10/10.
void TyxThrottlingConfig::DeserialiseAndReset(const Json::Value& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  static const char* const kKeys[3][3] = {
      {"tyxProfileWindowDuration", "tyxProfileThresholdCount", "tyxProfileBlockDuration"},
      {"tyxAccessTokenWindowDuration", "tyxAccessTokenThresholdCount", "tyxAccessTokenBlockDuration"},
      {"tyxContinueTokenWindowDuration", "tyxContinueTokenThresholdCount", "tyxContinueTokenBlockDuration"}};
  // The order must match the rows of kKeys, since one index selects both the names and the slot to
  // fill.
  std::shared_ptr<const ThrottlingConfig>* slots[3] = {&profileConfig_, &accessTokenConfig_, &continueTokenConfig_};
  try {
    if (!settings.isObject()) throw Json::LogicError("settings are not an object");
    for (int type = 0; type < 3; ++type) {
      const Json::Value window = settings.get(kKeys[type][0], 30);
      const Json::Value threshold = settings.get(kKeys[type][1], 10);
      const Json::Value block = settings.get(kKeys[type][2], 10);
      auto config = std::make_shared<ThrottlingConfig>();
      // asInt throws for values it cannot convert, such as text, and the handler below then
      // discards the settings as a whole.
      config->windowDuration = window.asInt();
      config->thresholdCount = threshold.asInt();
      config->blockDuration = block.asInt();
      if (config->windowDuration < 0 || config->blockDuration < 0) {
        throw Json::LogicError("negative duration");
      }
      *slots[type] = std::move(config);
    }
  } catch (const Json::Exception&) {
    // Types handled before the failure already hold their new values, so all three are reset;
    // settings apply completely or not at all.
    ResetLocked();
    VekLog(kLogError, kLogTag, "", "Failed in parsing Tyx Throttling data %s", "DeserialiseAndReset");
  }
}

// Returns a copy made under the lock, so a later change of the settings cannot alter the values a
// caller is working with.
ThrottlingConfig TyxThrottlingConfig::GetThrottlingConfigForType(int32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (type) {
    case kThrottleProfile: return *profileConfig_;
    case kThrottleAccessToken: return *accessTokenConfig_;
    case kThrottleContinueToken: return *continueTokenConfig_;
    default: return *defaultConfig_;
  }
}

// The bars keep the parts apart: "a", "b" joins to "|a|b|" while "ab", "" joins to "|ab||", so
// shifted values do not produce the same text.
std::string MakeThrottleKey(std::initializer_list<std::string> values) {
  std::string joined = "|";
  for (const std::string& value : values) joined += value + "|";
  return std::to_string(static_cast<uint64_t>(std::hash<std::string>{}(joined)));
}

// The first request of a key passes without a look at the settings. Later ones read them afresh,
// so changed limits also apply to a count already running.
bool IsRequestAllowed(const std::string& key, int32_t type) {
  std::lock_guard<std::mutex> lock(StatesLock());
  auto it = States().find(key);
  if (it == States().end()) {
    States().emplace(key, std::make_shared<ThrottledRequestState>(key, type));
    return true;
  }
  const ThrottlingConfig config = TyxThrottlingConfig::GetInstance()->GetThrottlingConfigForType(type);
  return it->second->ValidateNextRequest(config);
}

TyxConnectorStatus ThrottleRequest(bool throttlingEnabled, const std::string& key, int32_t type) {
  // With throttling off the request is not counted either, so it does not weigh on the key once
  // throttling is on.
  if (!throttlingEnabled) return 0;
  if (IsRequestAllowed(key, type)) return 0;
  VekLog(kLogError, "VekCommonLib", "",
         "%s : Error returned %d: Too many similar request for same request key: %s Type: %d", "ThrottleRequest", 41,
         key.c_str(), type);
  return 41;
}

// Blocked keys are released at once: the next request of each creates a new state and passes.
void ClearThrottledRequestStates() {
  std::lock_guard<std::mutex> lock(StatesLock());
  States().clear();
}

}  // namespace zubro::vek::internal
