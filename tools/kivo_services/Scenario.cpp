// Scenario documents:
//   {"catalogue": "catalogues/intel.xml",
//    "eventAck": "wrong",
//    "rules": [{"prefix": "/pkg/", "status": 503, "times": 2, "stallMs": 0, "dropAfter": 1000,
//               "corruptAt": 4096, "rateLimit": 100000, "noRanges": true,
//               "proxyUser": "u", "proxyPassword": "p", "body": "<not-xml", "bodyRepeat": 1}]}
// Every member is optional; an unknown member is refused, so that a misspelt switch is not silently
// ignored by a test.
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <set>

#include "Services.h"

namespace kivo::services {

namespace {

// Turns JSON text into a checked Scenario, or into false with a reason. ParseScenario goes from
// the root members to the applications switches and then through the rules, fetching integers and
// strings with ReadInt and ReadText. Those two leave the output untouched when a member is absent,
// so its default survives, and fail when the type is wrong. Results gather in a local Scenario
// that replaces the caller's only after the last check, so a refused document leaves the old one
// in force. ParseJsonObject is a separate helper that reports no reason.
bool ReadInt(const Json::Value& rule, const char* name, int64_t& out, std::string& error) {
  if (!rule.isMember(name)) return true;
  if (!rule[name].isIntegral()) {
    error = std::string(name) + " is not an integer";
    return false;
  }
  out = rule[name].asInt64();
  return true;
}

bool ReadText(const Json::Value& rule, const char* name, std::string& out, std::string& error) {
  if (!rule.isMember(name)) return true;
  if (!rule[name].isString()) {
    error = std::string(name) + " is not a string";
    return false;
  }
  out = rule[name].asString();
  return true;
}

}  // namespace

bool ParseJsonObject(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The parser can also accept an array as the root, hence the extra type test. In that case out
  // has already been overwritten although the result is false.
  return reader->parse(text.data(), text.data() + text.size(), &out, nullptr) && out.isObject();
}

bool ParseScenario(const std::string& json, Scenario& scenario, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &error)) return false;
  // Tested first because the member lookups below require an object.
  if (!root.isObject()) {
    error = "the scenario is not a JSON object";
    return false;
  }
  Scenario parsed;
  for (const auto& name : root.getMemberNames()) {
    if (name != "rules" && name != "catalogue" && name != "eventAck" && name != "applications") {
      error = "unknown member " + name;
      return false;
    }
  }
  if (!ReadText(root, "catalogue", parsed.catalogue, error)) return false;
  if (!ReadText(root, "eventAck", parsed.eventAck, error)) return false;
  // The empty string belongs here because it is what an absent eventAck leaves behind.
  static const std::set<std::string> acks = {"", "none", "wrong", "malformed", "huge"};
  if (acks.count(parsed.eventAck) == 0) {
    error = "unknown eventAck " + parsed.eventAck;
    return false;
  }
  if (root.isMember("applications")) {
    const Json::Value& apps = root["applications"];
    // Written back below even when "count" is absent, so this must stay equal to the default of
    // ApplicationsScenario::count.
    int64_t count = 2;
    // The object test must come first: the readers call isMember, which is not valid on an array
    // or a string.
    if (!apps.isObject() || !ReadInt(apps, "count", count, error) ||
        !ReadText(apps, "vaderVersion", parsed.applications.vaderVersion, error)) {
      // The readers fill in error when they fail, so an empty error here means that the object
      // test failed.
      if (error.empty()) error = "applications is not an object";
      return false;
    }
    if (count < 1 || count > 3) {
      error = "applications count is out of range";
      return false;
    }
    const std::string& version = parsed.applications.vaderVersion;
    // An absent vaderVersion passes with its default, while an explicit "" is refused. Only the
    // characters are checked, not the number of parts.
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos) {
      error = "vaderVersion is not a dotted version";
      return false;
    }
    parsed.applications.count = static_cast<int>(count);
    if (apps.isMember("assetSize")) {
      if (!apps["assetSize"].isBool()) {
        error = "assetSize is not a boolean";
        return false;
      }
      parsed.applications.assetSize = apps["assetSize"].asBool();
    }
  }
  if (root.isMember("rules")) {
    if (!root["rules"].isArray()) {
      error = "rules is not an array";
      return false;
    }
    static const std::set<std::string> known = {"prefix",    "status",    "times",    "stallMs",
                                                "dropAfter", "corruptAt", "rateLimit", "noRanges",
                                                "proxyUser", "proxyPassword", "body", "bodyRepeat"};
    for (const auto& item : root["rules"]) {
      if (!item.isObject()) {
        error = "a rule is not an object";
        return false;
      }
      for (const auto& name : item.getMemberNames()) {
        if (known.count(name) == 0) {
          error = "unknown rule member " + name;
          return false;
        }
      }
      Rule rule;
      // These four are read as signed 64-bit values and converted only after the range check.
      // Converted directly, a "times" of -1 would become a huge unsigned count. The other integers
      // are int64_t in Rule and are read in place.
      int64_t status = 0, times = 0, rate = 0, repeat = 1;
      if (!ReadText(item, "prefix", rule.prefix, error) || !ReadInt(item, "status", status, error) ||
          !ReadInt(item, "times", times, error) || !ReadInt(item, "stallMs", rule.stallMs, error) ||
          !ReadInt(item, "dropAfter", rule.dropAfter, error) ||
          !ReadInt(item, "corruptAt", rule.corruptAt, error) || !ReadInt(item, "rateLimit", rate, error) ||
          !ReadText(item, "proxyUser", rule.proxyUser, error) ||
          !ReadText(item, "proxyPassword", rule.proxyPassword, error) || !ReadText(item, "body", rule.body, error) ||
          !ReadInt(item, "bodyRepeat", repeat, error))
        return false;
      if (item.isMember("noRanges")) {
        if (!item["noRanges"].isBool()) {
          error = "noRanges is not a boolean";
          return false;
        }
        rule.noRanges = item["noRanges"].asBool();
      }
      // Status 0 means that none was given, so it is exempt from the 100 to 599 range. The repeat
      // limit of 4294967296 is inclusive and keeps body size times repeat within 64 bits for
      // bodies under 4 GiB.
      if ((status != 0 && (status < 100 || status > 599)) || times < 0 || rate < 0 || rule.stallMs < 0 ||
          repeat < 1 || repeat > (int64_t{1} << 32)) {
        error = "a rule value is out of range";
        return false;
      }
      rule.status = static_cast<int>(status);
      rule.bodyRepeat = static_cast<uint64_t>(repeat);
      rule.times = static_cast<uint64_t>(times);
      rule.rateLimit = static_cast<uint64_t>(rate);
      // Document order is kept, which matters because the first matching rule wins. Each rule
      // starts with used at 0, so loading a scenario again restarts its "times" count.
      parsed.rules.push_back(rule);
    }
  }
  // Replaces the whole scenario, so members absent from the new document return to their defaults
  // and nothing is merged. No lock is taken here: a caller passing the scenario of a shared
  // Context must hold that Context's mutex.
  scenario = std::move(parsed);
  return true;
}

}  // namespace kivo::services
