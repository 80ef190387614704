#pragma once
// Token and JSON helpers shared by the sign-in services' tests.
#include <json/json.h>

#include <memory>
#include <string>

#include "signin/foundation/platform/TextUtils.h"

namespace kivo::test {

inline std::string B64(const std::string& text) {
  return zubro::vek::internal::EncodingUtils().Base64UrlEncode(reinterpret_cast<const unsigned char*>(text.data()),
                                                               static_cast<int>(text.size()), false);
}

// A device token shaped as the identity service issues them (a JWT): header, payload with user_id,
// device_id, client_id and id, and a signature part.
inline std::string DeviceToken(const std::string& user) {
  return B64("{\"alg\":\"none\"}") + "." +
         B64("{\"user_id\":\"" + user + "\",\"device_id\":\"KSKT-dev\",\"client_id\":\"KSKT1\",\"id\":\"t1\"}") +
         ".c2ln";
}

// The JSON value of a text; null when it does not parse.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

}  // namespace kivo::test
