// The library facade's access tokens against the identity stand-in (kivo_services over HTTPS):
//   1. a forced access token with the user's profile (the token grant and the profile request, each on
//      a new connection) through the facade, beside curl sending the same two POSTs for each
//      operation (one curl process per round for all of its requests); goal: the library's median
//      time per operation at most 1.5 times curl's;
//   2. TyxAccessToken answered from the cache against the forced one; goal: at most 0.01 of its time,
//      and no request reaches the stand-in.
// Rounds are interleaved (library, curl, cached; the order turns every round); medians and spreads
// (lowest..highest) of the per-operation times are printed.
//
//   bench_signin_facade [ROUNDS]   (default 11)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/WorkflowEntity.h"
#include "support/KivoServices.h"
#include "support/BenchProgram.h"

using namespace zubro::vek;
using namespace zubro::vek::internal;
using Clock = std::chrono::steady_clock;

namespace {

// The curl config is written from the same count, 2 x 20 = 40 transfers, and both sides divide a
// round's time by it, so the per-operation times stay comparable when it changes.
constexpr int kOperations = 20;  // forced operations per round (each: two requests)
constexpr int kCached = 2000;    // cached look-ups per round

// Sorts its own copy, so the caller's vector keeps its round order. An even count gives the upper
// of the two middle values: with 4 values, index 2, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Needs at least one value, since both iterators are dereferenced unchecked; main's minimum of 3
// rounds, each adding one value, provides that.
std::string Spread(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f..%.4f", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

std::string Encoded(const std::string& text) {
  std::string out;
  QueryStringUtils::UrlEncodeString(text, out);
  return out;
}

// Text that does not parse, JSON that is not an object and a missing member all give an empty
// string, so callers need only test for empty.
std::string Member(const std::string& json, const char* name) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The object check has to come before the look-up by name, which JsonCpp allows only on an
  // object or a null value.
  if (!reader->parse(json.data(), json.data() + json.size(), &root, nullptr) || !root.isObject()) return "";
  return root[name].asString();
}

// Builds a token of three parts joined by dots: two JSON texts in base64url and a fixed ending
// that is not computed from them. The client_id inside is the one main puts in the library's
// config and in curl's forms.
std::string DeviceToken() {
  EncodingUtils e;
  auto b64 = [&e](const std::string& t) {
    return e.Base64UrlEncode(reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()), false);
  };
  return b64("{\"alg\":\"none\"}") + "." +
         b64("{\"user_id\":\"KSKT-bench\",\"device_id\":\"d\",\"client_id\":\"KSKT1\",\"id\":\"b\"}") + ".c2ln";
}

}  // namespace

const char* const kUsage =
    "usage: bench_signin_facade [ROUNDS]   (default 11)\n"
    "  Forced access tokens with the profile through the library facade, beside curl sending the same\n"
    "  two POSTs, against the identity stand-in (kivo_services over HTTPS); and cached access tokens\n"
    "  against forced ones. Interleaved rounds, medians and spreads. Needs curl; works in a scratch\n"
    "  folder under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  // Text that is not a number reads as 0 and so becomes 3 rounds, as does any smaller count.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 11;
  const std::string folder = kivo::bench::MakeScratchFolder("kivo-bench-facade-");
  if (folder.empty()) return 1;
  // The folders are made and the variables set before the services and the library are first used,
  // so whatever these read from the variables already points into the scratch folder.
  for (const char* sub : {"/home", "/root"}) ::mkdir((folder + sub).c_str(), 0700);
  ::setenv("KIVO_HOME", (folder + "/home").c_str(), 1);
  ::setenv("KIVO_SYSTEM_ROOT", (folder + "/root").c_str(), 1);
  ::setenv("KIVO_MACHINE_ID_FILE", (folder + "/machine-id").c_str(), 1);
  ::setenv("HOME", (folder + "/home").c_str(), 1);
  int result = 0;
  {
    // Lives only to the end of this block, so it is destroyed before the folder it works in is
    // removed.
    kivo::test::KivoServices services(folder, folder + "/root");
    services.trustInThisProcess();
    // The port is known only once the services object exists, so the host is set here, ahead of
    // the first use of the library.
    DeploymentConfig::Set(DeploymentConfig::kVekTyxHostProduction, "127.0.0.1:" + std::to_string(services.port()));
    // The same origin begins the response URL given to ProcessAuthorizationResult below; change
    // the two together.
    DeploymentConfig::Set(DeploymentConfig::kVekRedirectOrigin, "https://127.0.0.1:9");
    VekAppLib* lib = VekAppLib::GetInstance();
    VekAppLibConfig config;
    config.appId = "KSKTBench";
    config.appVersion = "1.0";
    config.clientId = "KSKT1";
    config.clientSecret = "kskt-bench-secret";
    config.scope = "openid,profile";
    config.environment = 5;
    lib->SetConfig(config);
    const std::string device = DeviceToken();
    // Hands the library a finished sign-in whose response URL carries the device token, so no
    // browser takes part. The token requests below come after it.
    lib->ProcessAuthorizationResult(
        WorkflowResult("signin", "b", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://127.0.0.1:9/?device_token=" + device));
    // An untimed forced call that shows the setup works and yields the access token for curl's
    // profile form, so it must precede the writing of that form.
    auto warm = lib->TyxAccessToken(true, false);
    const std::string access = warm.result ? Member(warm.result->accessTokenResponse, "access_token") : "";
    if (warm.status.value() != 0 || access.empty()) {
      std::fprintf(stderr, "bench_signin_facade: no access token (status %d)\n", warm.status.value());
      return 1;
    }

    // curl: the grant and the profile POST per operation, each on a new connection.
    const std::string grantForm = folder + "/grant.txt", profileForm = folder + "/profile.txt";
    // The temporary stream closes at the end of the statement, so the form is complete on disk
    // before curl reads it. The scope is encoded because it contains a comma.
    std::ofstream(grantForm) << "grant_type=device&device_id=d&device_token=" << device
                             << "&client_id=KSKT1&client_secret=kskt-bench-secret&scope=" << Encoded("openid,profile")
                             << "&locale=en_US";
    // curl sends this one token in every round, while each library operation fetches its profile
    // with the token it has just received.
    std::ofstream(profileForm) << "bearer_token=" << access << "&client_id=KSKT1&locale=en_US";
    const std::string curlConfig = folder + "/curl.cfg";
    {
      std::ofstream out(curlConfig);
      bool first = true;
      for (int i = 0; i < kOperations; ++i) {
        for (const auto& [path, form] : {std::pair{"/tyx/token/v1", grantForm}, std::pair{"/tyx/profile/v1", profileForm}}) {
          // The library's headers: the grant asks the server to close the connection, the profile does not.
          const bool grant = form == grantForm;
          // "next" separates transfers and resets curl's per-transfer options, which is why each
          // block repeats its headers, CA file and output. 20 operations give 40 blocks with 39
          // separators.
          out << (first ? "" : "next\n") << "url = \"" << services.url(path) << "\"\ndata-binary = \"@" << form << "\"\n"
              << "header = \"Content-Type: application/x-www-form-urlencoded\"\n"
              << (grant ? "header = \"Connection: close\"\n" : "")
              << "cacert = \"" << services.caFile() << "\"\noutput = \"/dev/null\"\nfail\nsilent\n";
          first = false;
        }
      }
    }
    const std::string curl = "curl --config '" + curlConfig + "'";

    std::vector<double> forced, curlTimes, cached;
    size_t cachedRequests = 0;
    // Each operation feeds its new token to the profile request, so the two run strictly in
    // sequence. A failure returns before the time is stored, leaving only complete rounds in the
    // vector.
    auto runForced = [&]() -> bool {
      const auto start = Clock::now();
      for (int i = 0; i < kOperations; ++i) {
        auto token = lib->TyxAccessToken(true, false);
        const std::string at = token.result ? Member(token.result->accessTokenResponse, "access_token") : "";
        std::string profile;
        if (token.status.value() != 0 || at.empty() ||
            VekLibFactory::GetInstance()->CreateTyxConnector("", "", "")->FetchProfile(at, profile, true) != 0) {
          return false;
        }
      }
      forced.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kOperations);
      return true;
    };
    auto runCurl = [&]() -> bool {
      // The time includes starting the shell and curl, spread over the round: a 10 ms start would
      // add 10 / 20 = 0.5 ms per operation.
      const auto start = Clock::now();
      if (std::system(curl.c_str()) != 0) return false;
      curlTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kOperations);
      return true;
    };
    auto runCached = [&]() -> bool {
      lib->TyxAccessToken(false, false);  // the cache holds the last forced token
      // Counted after the untimed call above, so a request made by that call is not charged to the
      // cached look-ups.
      const size_t before = services.requests().size();
      const auto start = Clock::now();
      for (int i = 0; i < kCached; ++i) {
        if (lib->TyxAccessToken(false, false).status.value() != 0) return false;
      }
      cached.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kCached);
      // Summed over all rounds, so a single request in any of them shows in the final count.
      cachedRequests += services.requests().size() - before;
      return true;
    };
    // Even rounds run library, curl, cached; odd rounds run curl, cached, library. In an odd round
    // the cached calls therefore follow the forced token of the round before, and round 0 starts
    // with the forced run so that one exists. The first failure skips the rest of the round.
    for (int r = 0; r < rounds; ++r) {
      const bool ok = r % 2 == 0 ? runForced() && runCurl() && runCached() : runCurl() && runCached() && runForced();
      if (!ok) {
        std::fprintf(stderr, "bench_signin_facade: a request failed in round %d\n", r);
        return 1;
      }
    }
    const double lib_ms = Median(forced), curl_ms = Median(curlTimes), cached_ms = Median(cached);
    std::printf("forced access token + profile, ms per operation over %d rounds of %d:\n", rounds, kOperations);
    std::printf("  library  median %.4f  spread %s\n", lib_ms, Spread(forced).c_str());
    std::printf("  curl     median %.4f  spread %s\n", curl_ms, Spread(curlTimes).c_str());
    std::printf("  ratio library/curl %.3f (goal <= 1.5)\n", lib_ms / curl_ms);
    std::printf("cached TyxAccessToken, ms per call over %d rounds of %d:\n", rounds, kCached);
    std::printf("  cached   median %.5f  spread %s\n", cached_ms, Spread(cached).c_str());
    // Both medians are in milliseconds, one per call and one per operation: 0.02 against 5 would
    // print 0.00400.
    std::printf("  ratio cached/forced %.5f (goal <= 0.01); requests logged during cached calls: %zu\n",
                cached_ms / lib_ms, cachedRequests);
    // Only requests seen during cached calls make the exit status 1 here; the timing ratios are
    // printed but do not affect it.
    result = cachedRequests == 0 ? 0 : 1;
  }
  VekAppLib::ReInit();
  std::system(("rm -rf '" + folder + "'").c_str());
  return result;
}
