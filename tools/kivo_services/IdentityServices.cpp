// The identity service group: the token grants (refresh token, device, authorization code, and the
// exchange of a browser sign-in's code for a device token), the
// profile, the revocation and the continue token under /tyx/. Tokens are issued from counters and
// remembered for the life of the process. Answers a test asks for come first: POST a JSON document
// {"answers": [{"path", "status", "headers": {...}, "body", "error", "jump", "times"}]} to
// /_control/identity (it replaces the list; an answer with "times" 0 stays for good). The same document
// may name scenarios, which last until the next control document:
//   "grant": "password_changed" | "access_denied" | "jump"   how the token grants (device and refresh
//            token) are refused: the password-changed or access-denied error, or an error carrying a
//            "jump" URL under /tyx/jump/
//   "profile": "failure"   the profile answers 500 and may not be cached
//   "authorize": "signin" | "device_token" | "access_denied" | "code"   the outcome of a submitted
//            sign-in form that does not choose one itself (without the scenario: "signin")
// Browser pages:
//   GET  /tyx/authorize/v1?client_id&response_type&device_id&locale&redirect_uri   a sign-in form (its
//        fields "user" and "outcome" and its button "signin-continue" carry those ids, for page walks);
//        its choices: "Sign in" (the default), "Deny" and "Code"
//   POST /tyx/authorize/v1 (the form; field "outcome" as "authorize" above, "user" the user)
//        -> redirect_uri + "?device_token=<a device token>", "?error=access_denied" or "?code=<code>".
//        "signin" signs the user in with what the form's response_type asks for: a code for "code"
//        (the page of a browser sign-in), else a device token (the installer's own sign-in view).
//   GET  /tyx/jump/<id>   redirects to the target of a jump URL this service handed out
#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <map>
#include <set>

#include "Services.h"

namespace kivo::services {

namespace {

struct CannedAnswer {
  std::string path;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t times = 1;
  uint64_t used = 0;
};

struct IdentityState {
  std::mutex mutex;
  uint64_t counter = 0;
  std::map<std::string, std::string> refreshTokens;  // refresh token -> user
  std::map<std::string, std::string> accessTokens;   // access token -> user
  std::vector<CannedAnswer> answers;
  std::string grant, profile, authorize;      // the named scenarios
  std::map<std::string, std::string> jumps;  // jump id -> target
};

IdentityState& State() {
  static IdentityState state;
  return state;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() + 0 && Hex(in[i + 1]) >= 0 && Hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The form fields of the body; a name given twice makes the form unusable (false).
bool ParseForm(const std::string& body, std::map<std::string, std::string>& fields) {
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    const size_t amp = body.find('&', start);
    const std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = pair.find('=');
    const std::string name = FormDecode(pair.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    if (!fields.emplace(name, value).second) return false;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return true;
}

std::string Base64UrlDecode(std::string in) {
  for (char& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : in) {
    const size_t pos = k.find(c);
    if (pos == std::string::npos) break;
    value = (value << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The user of a device token shaped as a JWT (header.payload.signature, the payload holding
// user_id, device_id, client_id and id); empty when it is not one.
std::string DeviceTokenUser(const std::string& token) {
  const size_t a = token.find('.');
  const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos) return "";
  Json::Value payload;
  if (!ParseJsonObject(Base64UrlDecode(token.substr(a + 1, b - a - 1)), payload)) return "";
  if (!payload["user_id"].isString()) return "";
  return payload["user_id"].asString();
}

std::string Base64UrlEncode(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(value >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(k[((value << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void Error(Reply& reply, const std::string& error) {
  Json::Value body(Json::objectValue);
  body["error"] = error;
  reply.text(400, Compact(body), "application/json");
}

void IssueTokens(IdentityState& state, const std::string& user, Reply& reply) {
  const std::string n = std::to_string(++state.counter);
  Json::Value body(Json::objectValue);
  body["access_token"] = "at-" + n;
  body["refresh_token"] = "rt-" + n;
  body["expires_in"] = Json::Int64(86400000);
  body["token_type"] = "bearer";
  body["userId"] = user;
  body["email"] = user + "@example.test";
  body["displayName"] = "Kivo Tester";
  state.refreshTokens["rt-" + n] = user;
  state.accessTokens["at-" + n] = user;
  reply.text(200, Compact(body), "application/json");
}

// A device token for the user, shaped as a JSON web token whose payload names the user, the device
// and the client (the device grant reads the user back from it).
std::string IssueDeviceToken(IdentityState& state, const std::string& user, const std::string& device,
                             const std::string& client) {
  Json::Value payload(Json::objectValue);
  payload["user_id"] = user;
  payload["device_id"] = device;
  payload["client_id"] = client;
  payload["id"] = "dt-" + std::to_string(++state.counter);
  return Base64UrlEncode("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." + Base64UrlEncode(Compact(payload)) + ".c2ln";
}

void Control(const httplib::Request& request, IdentityState& state, Reply& reply) {
  Json::Value doc;
  if (!ParseJsonObject(request.body, doc) || !(doc["answers"].isArray() || doc["answers"].isNull())) {
    return reply.text(400, "expected {\"answers\": [...]}\n");
  }
  for (const char* name : {"grant", "profile", "authorize"}) {
    if (!doc[name].isNull() && !doc[name].isString()) return reply.text(400, std::string(name) + " is a text\n");
  }
  std::vector<CannedAnswer> answers;
  try {
    for (const Json::Value& a : doc["answers"]) {
      CannedAnswer answer;
      answer.path = a.get("path", "/tyx/").asString();
      answer.status = a.get("status", 200).asInt();
      answer.times = a.get("times", 1).asUInt64();
      if (a.isMember("body")) {
        answer.body = a["body"].asString();
      } else if (a.isMember("error")) {
        Json::Value body(Json::objectValue);
        body["error"] = a["error"];
        for (const char* extra : {"jump", "redirect_uri"})
          if (a.isMember(extra)) body[extra] = a[extra];
        answer.body = Compact(body);
      }
      for (const std::string& name : a.get("headers", Json::Value(Json::objectValue)).getMemberNames())
        answer.headers.emplace_back(name, a["headers"][name].asString());
      answers.push_back(std::move(answer));
    }
  } catch (const Json::Exception& e) {
    return reply.text(400, std::string(e.what()) + "\n");
  }
  state.answers = std::move(answers);
  state.grant = doc.get("grant", "").asString();
  state.profile = doc.get("profile", "").asString();
  state.authorize = doc.get("authorize", "").asString();
  reply.text(200, "identity answers replaced\n");
}


std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}


bool IsWebAddress(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

void Redirect(Reply& reply, const std::string& target) {
  reply.text(302, "redirect\n");
  reply.headers.emplace_back("Location", target);
}

// A jump URL of this server that leads to `target`.
std::string IssueJump(IdentityState& state, const std::string& origin, const std::string& target) {
  const std::string id = "j" + std::to_string(++state.counter);
  state.jumps[id] = target;
  return origin + "/tyx/jump/" + id;
}

// GET: the sign-in form of the device authorisation; POST: its submission.
void Authorize(const httplib::Request& request, IdentityState& state, Reply& reply) {
  if (request.method == "GET") {
    const std::string redirect = request.get_param_value("redirect_uri");
    if (!IsWebAddress(redirect) || request.get_param_value("client_id").empty()) {
      return reply.text(400, "client_id and an http(s) redirect_uri are required\n");
    }
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>"
        "<form id=\"signin\" method=\"post\" action=\"/tyx/authorize/v1\">";
    for (const char* name : {"client_id", "response_type", "device_id", "locale", "redirect_uri"}) {
      page += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
              HtmlEscaped(request.get_param_value(name)) + "\">";
    }
    page +=
        "<input type=\"text\" id=\"user\" name=\"user\" value=\"form-user\">"
        "<select id=\"outcome\" name=\"outcome\"><option value=\"signin\" selected>Sign in</option>"
        "<option value=\"access_denied\">Deny</option><option value=\"code\">Code</option></select>"
        "<button type=\"submit\" id=\"signin-continue\">Continue</button></form></body></html>\n";
    return reply.text(200, page, "text/html");
  }
  if (request.method != "POST") return reply.text(405, "GET or POST\n");
  std::map<std::string, std::string> form;
  if (!ParseForm(request.body, form)) return reply.text(400, "unusable form\n");
  const std::string redirect = form["redirect_uri"];
  if (!IsWebAddress(redirect)) return reply.text(400, "an http(s) redirect_uri is required\n");
  std::string outcome = form["outcome"];
  if (outcome.empty()) outcome = state.authorize.empty() ? "signin" : state.authorize;
  if (outcome == "signin") outcome = form["response_type"] == "code" ? "code" : "device_token";
  const std::string glue = redirect.find('?') == std::string::npos ? "?" : "&";
  if (outcome == "access_denied") return Redirect(reply, redirect + glue + "error=access_denied");
  if (outcome == "code") return Redirect(reply, redirect + glue + "code=code-" + std::to_string(++state.counter));
  if (outcome != "device_token") return reply.text(400, "unknown outcome\n");
  const std::string user = form["user"].empty() ? "form-user" : form["user"];
  const std::string token = IssueDeviceToken(state, user, form["device_id"], form["client_id"]);
  Redirect(reply, redirect + glue + "device_token=" + PercentEncoded(token));
}

// The refusal of a token grant that the "grant" scenario asks for; false when there is none.
bool RefuseGrant(IdentityState& state, const std::string& origin, Reply& reply) {
  if (state.grant == "password_changed") return Error(reply, "ride_ZubroID_acct_password_update"), true;
  if (state.grant == "access_denied") return Error(reply, "access_denied"), true;
  if (state.grant == "jump") {
    Json::Value body(Json::objectValue);
    body["error"] = "ride_ZubroID_acct_actreq";
    body["jump"] = IssueJump(state, origin, origin + "/signin/page?step=account");
    reply.text(400, Compact(body), "application/json");
    return true;
  }
  return false;
}

}  // namespace

bool HandleIdentityServices(const httplib::Request& request, const std::string& path, Context& context,
                            Reply& reply) {
  IdentityState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (path == "/_control/identity") {
    if (request.method != "POST") reply.text(405, "POST answers\n");
    else Control(request, state, reply);
    return true;
  }
  if (path.rfind("/tyx/", 0) != 0) return false;
  reply.headers.emplace_back("X-DEBUG-ID", "kivo-dbg-" + std::to_string(state.counter + 1000));
  for (CannedAnswer& answer : state.answers) {
    if (path.rfind(answer.path, 0) != 0 || (answer.times != 0 && answer.used >= answer.times)) continue;
    ++answer.used;
    reply.text(answer.status, answer.body, "application/json");
    for (const auto& header : answer.headers) reply.headers.push_back(header);
    return true;
  }
  const std::string origin = LoopbackOrigin(request, context);
  if (path == "/tyx/authorize/v1") return Authorize(request, state, reply), true;
  if (path.rfind("/tyx/jump/", 0) == 0) {
    auto it = state.jumps.find(path.substr(10));
    if (request.method != "GET" || it == state.jumps.end()) return reply.text(404, "no such jump\n"), true;
    return Redirect(reply, it->second), true;
  }
  if (request.method != "POST") {
    reply.text(405, "POST a form\n");
    return true;
  }
  std::map<std::string, std::string> form;
  if (!ParseForm(request.body, form)) {
    Error(reply, "invalid_request");
    return true;
  }
  auto field = [&form](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  if (path == "/tyx/token/v1") {
    if (field("client_id").empty() || field("client_secret").empty()) return Error(reply, "invalid_client"), true;
    const std::string grant = field("grant_type");
    if ((grant == "refresh_token" || grant == "device") && RefuseGrant(state, origin, reply)) return true;
    if (grant == "refresh_token") {
      auto it = state.refreshTokens.find(field("refresh_token"));
      if (it == state.refreshTokens.end()) return Error(reply, "invalid_grant"), true;
      const std::string user = it->second;
      state.refreshTokens.erase(it);
      IssueTokens(state, user, reply);
    } else if (grant == "device") {
      const std::string user = DeviceTokenUser(field("device_token"));
      if (user.empty()) return Error(reply, "invalid_grant"), true;
      if (field("device_id").empty()) return Error(reply, "invalid_request"), true;
      IssueTokens(state, user, reply);
    } else if (grant == "bearer_authorization_code_device") {
      if (field("code").empty() || field("code") == "expired") return Error(reply, "invalid_grant"), true;
      Json::Value body(Json::objectValue);
      body["device_token"] = IssueDeviceToken(state, "code-user", field("device_id"), field("client_id"));
      reply.text(200, Compact(body), "application/json");
    } else if (grant == "authorization_code") {
      if (field("code").empty() || field("code") == "expired") return Error(reply, "invalid_grant"), true;
      IssueTokens(state, "code-user", reply);
    } else {
      Error(reply, "unsupported_grant_type");
    }
    return true;
  }
  if (path == "/tyx/profile/v1") {
    if (state.profile == "failure") {
      reply.text(500, "{\"error\":\"server_error\"}", "application/json");
      reply.headers.emplace_back("Cache-Control", "no-store");
      return true;
    }
    auto it = state.accessTokens.find(field("bearer_token"));
    if (it == state.accessTokens.end()) return reply.text(401, "{\"error\":\"invalid_token\"}", "application/json"), true;
    Json::Value body(Json::objectValue);
    body["userId"] = it->second;
    body["email"] = it->second + "@example.test";
    body["displayName"] = "Kivo Tester";
    reply.text(200, Compact(body), "application/json");
    reply.headers.emplace_back("Cache-Control", "private, max-age=600");
    return true;
  }
  if (path == "/tyx/invalidate_token/v1") {
    if (field("token").empty() || field("client_id").empty()) return Error(reply, "invalid_request"), true;
    reply.text(200, "{}", "application/json");
    return true;
  }
  if (path == "/tyx/jumptoken/v1") {
    if (state.accessTokens.count(field("bearer_token")) == 0) {
      return reply.text(401, "{\"error\":\"invalid_token\"}", "application/json"), true;
    }
    Json::Value body(Json::objectValue);
    const std::string target = IsWebAddress(field("target_redirect_uri"))
                                   ? field("target_redirect_uri")
                                   : origin + "/signin/page?client=" + PercentEncoded(field("target_client_id"));
    body["jump"] = IssueJump(state, origin, target);
    reply.text(200, Compact(body), "application/json");
    return true;
  }
  reply.text(404, "no such identity operation\n");
  return true;
}

std::string PercentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kivo::services
