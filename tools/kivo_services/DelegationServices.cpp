// The web sign-in delegation service: GET /darq/delegation/browser/v1/urls?client_id&redirect_uri
// &scope&locale answers {"internal_url", "external_url"}, the two pages of a browser sign-in on this
// server: the internal page (shown inside the installer) is the identity service's sign-in form for
// a code, which ends at the request's redirect_uri with "?code=" (as the installer's waiting page does
// once the browser sign-in has finished); the external page (for the system browser) is the plain
// page /signin/external. A request without client_id, redirect_uri or scope gets 400. Other answers (a member
// missing, a status of 500, a body that is not JSON) come from the scenario's rules for the path.
#include <json/writer.h>

#include <cctype>

#include "Services.h"

namespace kivo::services {

bool HandleDelegationServices(const httplib::Request& request, const std::string& path, Context& context, Reply& reply) {
  if (path.rfind("/darq/", 0) != 0) return false;
  if (path != "/darq/delegation/browser/v1/urls") {
    reply.text(404, "no such delegation operation\n");
    return true;
  }
  if (request.method != "GET") {
    reply.text(405, "GET the URLs\n");
    return true;
  }
  for (const char* name : {"client_id", "redirect_uri", "scope"}) {
    if (request.get_param_value(name).empty()) {
      reply.text(400, "{\"error\":\"invalid_request\"}", "application/json");
      return true;
    }
  }
  const std::string base = std::string(context.plainHttp ? "http" : "https") + "://127.0.0.1:" + std::to_string(request.local_port);
  // The locale goes back only as a query value of this server's own page.
  std::string locale;
  for (char c : request.get_param_value("locale"))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') locale.push_back(c);
  Json::Value body(Json::objectValue);
  body["internal_url"] = base + "/tyx/authorize/v1?client_id=" + PercentEncoded(request.get_param_value("client_id")) +
                        "&response_type=code&locale=" + locale +
                        "&redirect_uri=" + PercentEncoded(request.get_param_value("redirect_uri"));
  body["external_url"] = base + "/signin/external?locale=" + locale;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  reply.text(200, Json::writeString(builder, body), "application/json");
  return true;
}

}  // namespace kivo::services
