// Applications list of the package service at "/core/v1/applications": the desktop manager's
// installer package ("VADER") and the desktop manager ("Nimbrel"), with a cdn element whose secure
// base is this server itself, so that the VADER manifest URL "/vader/manifest.xml" (relative, as
// the service gives it) leads back to the files under the root. The package itself is a fixture the
// caller writes under the root.
//
// Scenario member "applications": {"count": 1|2|3, "assetSize": false, "vaderVersion": "<version>"}
// (two applications, sizes present and version 5.2.0.14 by default). A 404 is a rule on the path.
#include "Services.h"

namespace kivo::services {

namespace {

constexpr const char* kApplicationsPath = "/core/v1/applications";

std::string Package(const std::string& name, const std::string& version, const std::string& manifest, bool size) {
  return "<package><name>" + name + "</name><version>" + version + "</version><manifestUrl>" + manifest +
         "</manifestUrl>" + (size ? "<assetSize>40960</assetSize>" : "") + "</package>";
}

std::string Application(const std::string& name, const std::string& package) {
  return "<application><name>" + name + "</name><packageSets><packageSet><name>core</name><packages>" + package +
         "</packages></packageSet></packageSets></application>";
}

}  // namespace

bool HandleApplicationServices(const httplib::Request& request, const std::string& path, Context& context,
                               Reply& reply) {
  if (path != kApplicationsPath) return false;
  ApplicationsScenario scenario;
  {
    std::lock_guard<std::mutex> lock(context.mutex);
    scenario = context.scenario.applications;
  }
  // The Host header is the loopback address and port the client reached; anything else is refused.
  const std::string host = request.get_header_value("Host");
  if (host.rfind("127.0.0.1:", 0) != 0 || host.find_first_not_of("0123456789", 10) != std::string::npos) {
    reply.text(400, "bad host\n");
    return true;
  }
  const std::string base = std::string(context.plainHttp ? "http" : "https") + "://" + host;
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications><cdn><secure>" + base +
                     "</secure><nonsecure>" + base + "</nonsecure></cdn>";
  body += Application("VADER", Package("VADER", scenario.vaderVersion, "/vader/manifest.xml", scenario.assetSize));
  if (scenario.count >= 2) {
    body += Application("Nimbrel", Package("Nimbrel", "9.1.0", "/nimbrel/manifest.xml", scenario.assetSize));
  }
  if (scenario.count >= 3) {
    body += Application("Quimbly", Package("Quimbly", "1.0.0", "/quimbly/manifest.xml", scenario.assetSize));
  }
  body += "</applications>\n";
  reply.text(200, body, "application/xml");
  return true;
}

}  // namespace kivo::services
