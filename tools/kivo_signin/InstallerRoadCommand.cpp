// kivo_signin installer-road: the installer's sign-in as its workflow engine plays it, through the
// user-profile wrapper with the sign-in controller's profile selected:
//   init, isUserSignedIn, getSignInUrl, getWebSSOUrls, the identity service's authorize form
//   submitted for a code (as the browser would, to the installer's intercept URL),
//   signInWithAuthCode with that code, isUserSignedIn.
// Prints one "name=value" line per step and the signed-in user's id and e-mail address; URLs are
// shown as the logs show them (without their query values); tokens, codes and secrets are never
// printed.
//
//   installer-road [--environment E] [--wait-ms MS]   (E: the installer's environment text, default
//                                                   "STAGE"; MS bounds every wait on the controller)
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "../common/ToolArguments.h"
#include "KivoUtils/HTTPConnector.h"
#include "platform/DeploymentConfig.h"
#include "platform/LogRedaction.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin_integration/UserProfileWrapper.h"
#include "signin_integration/VekUserProfile.h"
#include "signin_integration/VekWrapper.h"

namespace {

const char* kRoadUsage = "usage: kivo_signin installer-road [--environment E] [--wait-ms MS]\n";

int RoadUsage(const std::string& problem) { return kivo_tools::UsageError("kivo_signin", problem, kRoadUsage); }

// An address as the logs show it.
std::string Shown(const std::string& url) { return kivo::platform::UrlForLog(url); }

std::string FormEncoded(const std::string& text) {
  std::string out;
  zubro::vek::internal::QueryStringUtils::UrlEncodeString(text, out);
  return out;
}

// The value of a query parameter of a URL; empty when absent.
std::string QueryValue(const std::string& url, const std::string& name) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return {};
  size_t at = query + 1;
  while (at < url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// Submits the identity service's authorize form asking for a code, as a browser would after the
// user signed in; the code from the redirect to the intercept URL, or empty.
std::string AuthorizeFormCode(const BaseUserProfile& profile, const std::string& locale) {
  const std::string redirect = BaseUserProfile::RedirectUri();
  KivoUtils::HTTPRequest request;
  request.url = profile.tyxBaseUrl;
  request.path = "/tyx/authorize/v1";
  request.method = "POST";
  request.timeout = 20;
  request.maxResponseBytes = KivoUtils::kMaxSmallAnswerBytes;  // a small answer
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = "client_id=" + FormEncoded(profile.webClientId) + "&response_type=code&device_id=" +
                 FormEncoded(profile.tyxDeviceId) + "&locale=" + FormEncoded(locale) +
                 "&redirect_uri=" + FormEncoded(redirect) + "&outcome=code";
  KivoUtils::HTTPConnector connector;
  std::map<std::string, std::string> headers;
  std::string body;
  const int status = connector.sendHTTPRequest(request, &headers, body);
  std::string location;
  for (const auto& [name, value] : headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "location") location = value;
  }
  std::printf("authorize_form=%d http=%ld redirect=%s\n", status, connector.getHTTPResponseCode(),
              location.rfind(redirect, 0) == 0 ? "intercept" : "other");
  return location.rfind(redirect, 0) == 0 ? QueryValue(location, "code") : std::string();
}

}  // namespace

int CommandInstallerRoad(int argc, char** argv, int at) {
  std::string environment = "STAGE";
  long waitMs = 0;
  for (; at < argc; ++at) {
    const std::string arg = argv[at];
    if (arg == "--environment" || arg == "--wait-ms") {
      if (at + 1 >= argc) return RoadUsage(kivo_tools::NeedsValue(arg));
      const std::string value = argv[++at];
      if (arg == "--environment") {
        environment = value;
      } else {
        char* end = nullptr;
        waitMs = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || waitMs <= 0) {
          return RoadUsage("--wait-ms " + value + " is not a positive number");
        }
      }
    } else {
      return RoadUsage(arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unexpected argument " + arg);
    }
  }
  const std::string locale = "en_US";
  int result = 1;
  {
    UserProfileWrapper wrapper;
    if (waitMs > 0) {
      const std::chrono::milliseconds limit(waitMs);
      VekWrapper::SetInitialWaitLimit(limit);
      if (auto* vek = dynamic_cast<VekUserProfile*>(&wrapper.vek())) vek->setWaitLimits({limit, limit, limit});
    }
    wrapper.init(0, environment);
    BaseUserProfile& profile = *wrapper.selected();
    std::printf("environment=%s\n", profile.environment.c_str());
    std::printf("signed_in=%d\n", wrapper.isUserSignedIn() ? 1 : 0);
    std::printf("device_id=%s\n", profile.tyxDeviceId.empty() ? "absent" : "present");
    const std::string signInUrl = wrapper.getSignInUrl(locale);
    std::printf("sign_in_url=%s\n", Shown(signInUrl).c_str());
    std::string internalUrl, externalUrl;
    const bool urls = wrapper.getWebSSOUrls(locale, internalUrl, externalUrl);
    std::printf("web_sso_urls=%d\ninternal_url=%s\nexternal_url=%s\n", urls ? 1 : 0, Shown(internalUrl).c_str(),
                Shown(externalUrl).c_str());
    const std::string code = AuthorizeFormCode(profile, locale);
    std::printf("code=%s\n", code.empty() ? "absent" : "present");
    const bool signedIn = !code.empty() && wrapper.signInWithAuthCode(code);
    std::printf("sign_in_with_auth_code=%d\n", signedIn ? 1 : 0);
    const bool after = wrapper.isUserSignedIn();
    std::printf("signed_in=%d\n", after ? 1 : 0);
    std::printf("userId=%s\nemail=%s\n", profile.userId.c_str(), profile.email.c_str());
    std::printf("access_token=%s\n", profile.accessToken.empty() ? "absent" : "present");
    result = after ? 0 : 1;
  }
  return result;
}
