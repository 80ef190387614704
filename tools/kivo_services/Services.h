#pragma once
// kivo_services: the loopback stand-in for the vendor's web services. Every request passes through
// one dispatcher: it is logged, the scenario rule of its path is applied, and the service groups
// are asked in turn to answer it. A group is one source file with one handler function; add a
// group by writing its file and naming its handler in ServiceGroups.cpp.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}  // namespace Json

namespace kivo::services {

// What a group answers. The body is either held in memory or a window of a file; the dispatcher
// writes it, applying the scenario's drop, corruption and rate cap on the way.
struct Reply {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "text/plain";
  std::string body;              // used when `file` is empty
  std::string file;              // path of a file whose bytes [fileOffset, fileOffset + length) are sent
  uint64_t fileOffset = 0;
  uint64_t length = 0;           // of the file window
  uint64_t resourceOffset = 0;   // where the first body byte lies in the whole resource (Range answers)

  uint64_t repeat = 1;  // the body is sent this many times over (a large answer without the memory)
  uint64_t bodyLength() const { return file.empty() ? body.size() * repeat : length; }
  void text(int code, const std::string& content, const std::string& type = "text/plain") {
    status = code;
    body = content;
    contentType = type;
    file.clear();
  }
};

// One scenario rule: applies to requests whose path starts with `prefix` (the first matching rule
// of the scenario wins), for the first `times` such requests (0: every one).
struct Rule {
  std::string prefix = "/";
  int status = 0;                 // answer this status with a short body instead of the service
  std::string body;               // answer this body (with `status`, else 200) instead of the service
  uint64_t bodyRepeat = 1;        // ... this many times over
  int64_t stallMs = 0;            // wait this long before answering
  int64_t dropAfter = -1;         // close the connection after this many body bytes
  int64_t corruptAt = -1;         // flip the resource's byte at this offset wherever it is sent
  uint64_t rateLimit = 0;         // bytes per second of each response (each connection serves one at a time)
  bool noRanges = false;          // ignore Range, answer the whole resource without Accept-Ranges
  std::string proxyUser;          // with proxyPassword: Basic proxy authentication is required
  std::string proxyPassword;
  uint64_t times = 0;
  uint64_t used = 0;              // requests this rule has applied to
};

// The applications list's switches (ApplicationServices.cpp).
struct ApplicationsScenario {
  int count = 2;          // 1: VADER only; 3: a third application
  bool assetSize = true;  // false: no package has assetSize
  std::string vaderVersion = "5.2.0.14";
};

// The scenario: the rules, the chosen catalogue fixture (a file under the root; empty: the
// built-in catalogue), how the event service acknowledges events ("" the posted event's GUID,
// "none" an empty answer, "wrong" another GUID, "malformed" text that is not XML, "huge" an
// acknowledgement of several megabytes) and the applications list's switches.
struct Scenario {
  std::vector<Rule> rules;
  std::string catalogue;
  std::string eventAck;
  ApplicationsScenario applications;
};

// Parses a JSON text whose root is an object into `out`; false for anything else.
bool ParseJsonObject(const std::string& text, Json::Value& out);

// Parses a scenario document (JSON). False with a reason when it is not one.
bool ParseScenario(const std::string& json, Scenario& scenario, std::string& error);

struct Context {
  std::string root;        // --root: the files the package servers serve
  bool plainHttp = false;  // --http
  bool pagesOnly = false;  // --pages: stands for the sign-in page origins (HandlePageOrigin only)
  std::atomic<bool>* stopping = nullptr;

  std::mutex mutex;  // guards scenario
  Scenario scenario;
  std::string catalogue() {
    std::lock_guard<std::mutex> lock(mutex);
    return scenario.catalogue;
  }
  std::string eventAck() {
    std::lock_guard<std::mutex> lock(mutex);
    return scenario.eventAck;
  }
};

// A group's handler: true when it answered the request (in `reply`), false to let the next
// group try. `path` is the request's path without scheme and host.
using GroupHandler = bool (*)(const httplib::Request& request, const std::string& path, Context& context,
                              Reply& reply);

struct ServiceGroup {
  const char* name;
  GroupHandler handle;
};

// The groups in the order they are asked.
const std::vector<ServiceGroup>& ServiceGroups();

// ---- Features service and reachability page (FeatureServices.cpp) ----
bool HandleFeatureServices(const httplib::Request& request, const std::string& path, Context& context,
                           Reply& reply);

// ---- Applications list (ApplicationServices.cpp) ----
bool HandleApplicationServices(const httplib::Request& request, const std::string& path, Context& context,
                               Reply& reply);

// ---- Identity service (IdentityServices.cpp) ----
bool HandleIdentityServices(const httplib::Request& request, const std::string& path, Context& context,
                            Reply& reply);

// ---- Web sign-in delegation service (DelegationServices.cpp) ----
bool HandleDelegationServices(const httplib::Request& request, const std::string& path, Context& context,
                              Reply& reply);
// ---- Sign-in pages and their redirects to the intercept folder (SignInPages.cpp) ----
bool HandleSignInPages(const httplib::Request& request, const std::string& path, Context& context, Reply& reply);
// This server's own origin ("https://127.0.0.1:<port>") from a Host header naming the loopback
// address; empty otherwise.
std::string LoopbackOrigin(const httplib::Request& request, const Context& context);
// Percent-encodes everything but letters, digits and "-_.~".
std::string PercentEncoded(const std::string& text);
// An instance started with --pages: any GET answers a small page naming its path.
bool HandlePageOrigin(const httplib::Request& request, const std::string& path, Context& context, Reply& reply);

// ---- Sign-in workflow service (WorkflowServices.cpp) ----
bool HandleWorkflowServices(const httplib::Request& request, const std::string& path, Context& context,
                            Reply& reply);

// ---- Package servers (PackageServices.cpp) ----
bool HandlePackageServices(const httplib::Request& request, const std::string& path, Context& context,
                           Reply& reply);

// ---- Analytics intake: the ZAD event service and the ingest service (AnalyticsServices.cpp) ----
bool HandleAnalyticsServices(const httplib::Request& request, const std::string& path, Context& context,
                             Reply& reply);
bool HandleLogCollectionServices(const httplib::Request& request, const std::string& path, Context& context, Reply& reply);  // LogCollectionServices.cpp

}  // namespace kivo::services
