// Sign-in pages: what the identity service shows in the installer's sign-in views and where it sends
// them when they end. Every finish redirects to the intercept folder "/oobe/" of this server (the
// installer's intercept prefix in tests is "https://127.0.0.1:<port>/oobe/"):
//   GET /signin/page                  an ordinary sign-in page
//   GET /signin/external              the page a delegation opens in the system browser
//   GET /signin/finish/token          -> /oobe/?device_token=T&x=1
//   GET /signin/finish/code           -> /oobe/?code=C&state=s
//   GET /signin/finish/cancel         -> /oobe/?error=user_cancelled
//   GET /signin/finish/cancel_more    -> /oobe/?error=user_cancelled&x=1
//   GET /signin/finish/type3          -> /oobe/type3?redirect_uri=<this server's /signin/page, encoded>
//   GET /signin/finish/delegation_start, delegation_end, delegation_error
//                                     -> /oobe/<form>?internal_url=<encoded>[&external_url=<encoded>]
//   GET /signin/status/500, /signin/status/401   an error page with that status
//   GET /oobe/...                     the intercept page itself
// An instance started with --pages stands for the sign-in page origins (the redirect origin, the
// installer's intercept URL, the intercept origin): any GET answers a small page.
#include <cctype>

#include "Services.h"

namespace kivo::services {

std::string LoopbackOrigin(const httplib::Request& request, const Context& context) {
  const std::string host = request.get_header_value("Host");
  const std::string loopback = "127.0.0.1:";
  if (host.size() <= loopback.size() || host.compare(0, loopback.size(), loopback) != 0 || host.size() > 16) {
    return "";
  }
  for (size_t i = loopback.size(); i < host.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(host[i]))) return "";
  }
  return (context.plainHttp ? "http://" : "https://") + host;
}

namespace {

std::string Page(const std::string& title) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><p>" +
         title + "</p></body></html>\n";
}

}  // namespace

bool HandleSignInPages(const httplib::Request& request, const std::string& path, Context& context, Reply& reply) {
  const bool signIn = path.rfind("/signin/", 0) == 0;
  if (!signIn && path.rfind("/oobe/", 0) != 0) return false;
  if (request.method != "GET") {
    reply.text(405, "method not allowed\n");
    return true;
  }
  if (!signIn) {
    reply.text(200, Page("Signed in"), "text/html");
    return true;
  }
  const std::string origin = LoopbackOrigin(request, context);
  if (origin.empty()) {
    reply.text(400, "bad host\n");
    return true;
  }
  const std::string intercept = origin + "/oobe/";
  const std::string page = origin + "/signin/page";
  std::string target;
  if (path == "/signin/page") {
    reply.text(200, Page("Sign in"), "text/html");
    return true;
  } else if (path == "/signin/external") {
    reply.text(200, Page("Sign in elsewhere"), "text/html");
    return true;
  } else if (path == "/signin/status/500") {
    reply.text(500, Page("Service failure"), "text/html");
    return true;
  } else if (path == "/signin/status/401") {
    reply.text(401, Page("Not signed in"), "text/html");
    return true;
  } else if (path == "/signin/finish/token") {
    target = intercept + "?device_token=T&x=1";
  } else if (path == "/signin/finish/code") {
    target = intercept + "?code=C&state=s";
  } else if (path == "/signin/finish/cancel") {
    target = intercept + "?error=user_cancelled";
  } else if (path == "/signin/finish/cancel_more") {
    target = intercept + "?error=user_cancelled&x=1";
  } else if (path == "/signin/finish/type3") {
    target = intercept + "type3?redirect_uri=" + PercentEncoded(page + "?window=type3");
  } else if (path == "/signin/finish/delegation_start") {
    target = intercept + "delegation_start?internal_url=" + PercentEncoded(page + "?step=internal&a=1") +
             "&external_url=" + PercentEncoded(origin + "/signin/external?b=2");
  } else if (path == "/signin/finish/delegation_end") {
    target = intercept + "delegation_end?internal_url=" + PercentEncoded(page + "?step=end");
  } else if (path == "/signin/finish/delegation_error") {
    target = intercept + "delegation_error?internal_url=" + PercentEncoded(page + "?step=error");
  } else {
    reply.text(404, "not found\n");
    return true;
  }
  reply.status = 302;
  reply.headers.emplace_back("Location", target);
  reply.contentType = "text/plain";
  reply.body = "redirect\n";
  return true;
}

bool HandlePageOrigin(const httplib::Request& request, const std::string& path, Context&, Reply& reply) {
  if (request.method != "GET") {
    reply.text(405, "method not allowed\n");
    return true;
  }
  std::string shown;
  for (char c : path) shown += std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' ? c : '.';
  reply.text(200, Page("Page origin " + shown), "text/html");
  return true;
}

}  // namespace kivo::services
