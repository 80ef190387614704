/*
 * Looks up a JSON value by dotted path and turns it into text, singly or as a map of an object's
 * members. Both rendering methods start at GetValueAtPath, so a path that leads nowhere reaches
 * them as null and not as an error. Flattening recurses through GetValueAsString with an empty
 * path, each level filling its own string.
 */
#include "signin_integration/JSONUtils.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* kJoin = "{|}";

// Gives at least one segment, and keeps the empty ones for the caller to skip: "a..b" becomes "a",
// "", "b".
std::vector<std::string> SplitAtDots(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

const Json::Value& NotFound() {
  static const Json::Value kNull;  // shared, lives for the whole process
  return kNull;
}

// Text already in `out` counts as an earlier item: "pre" and then "1" gives "pre{|}1".
void AppendItem(std::string& out, const std::string& item) {
  if (!out.empty()) out += kJoin;
  out += item;
}

}  // namespace

const Json::Value& JSONUtils::GetValueAtPath(const Json::Value& root, const std::string& path) {
  if (path.empty() || path == ".") return root;
  const Json::Value* current = &root;
  for (const std::string& segment : SplitAtDots(path)) {
    if (segment.empty()) continue;
    // Json::Value::find accepts only objects and null, so a scalar or an array on the way must end
    // the walk first.
    if (!current->isObject()) return NotFound();
    current = current->find(segment.data(), segment.data() + segment.size());
    if (current == nullptr) return NotFound();
  }
  return *current;
}

bool JSONUtils::GetValueAsString(const Json::Value& root, std::string& out, const std::string& path,
                                 bool flatten) {
  const Json::Value& value = GetValueAtPath(root, path);
  char buffer[64];
  switch (value.type()) {
    case Json::nullValue:
      out.clear();
      return true;
    case Json::intValue:
      std::snprintf(buffer, sizeof buffer, "%" PRId64, static_cast<int64_t>(value.asInt64()));
      out = buffer;
      return true;
    case Json::uintValue:
      std::snprintf(buffer, sizeof buffer, "%" PRIu64, static_cast<uint64_t>(value.asUInt64()));
      out = buffer;
      return true;
    case Json::realValue: {
      // snprintf returns the full length even when it truncates. A double near 1e308 needs over
      // 300 characters, so such values are printed again into a string of that size, plus one for
      // the terminator.
      int n = std::snprintf(buffer, sizeof buffer, "%.3f", value.asDouble());
      if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
        out = buffer;
      } else {
        std::string large(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(large.data(), large.size(), "%.3f", value.asDouble());
        large.resize(static_cast<size_t>(n));
        out = large;
      }
      return true;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The begin and end pointers keep any NUL characters inside the string.
      value.getString(&begin, &end);
      out.assign(begin ? begin : "", begin ? static_cast<size_t>(end - begin) : 0);
      return true;
    }
    case Json::booleanValue:
      out = value.asBool() ? "true" : "false";
      return true;
    case Json::arrayValue:
      if (flatten) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
          std::string item;
          // The result is ignored because a nested container answers false although it has filled
          // `item`.
          GetValueAsString(value[i], item, "", true);
          if (!item.empty()) AppendItem(out, item);
        }
      }
      return false;
    case Json::objectValue:
      if (flatten) {
        for (const std::string& name : value.getMemberNames()) {
          std::string item;
          GetValueAsString(value[name], item, "", true);
          // Unlike an empty array item, an empty member still leaves its name: {"k":"v","e":""}
          // gives "e{|}k=v".
          AppendItem(out, item.empty() ? name : name + "=" + item);
        }
      }
      return false;
  }
  return false;
}

bool JSONUtils::GetMembersAsMap(const Json::Value& root, std::map<std::string, std::string>& out,
                                const std::string& path, int flags) {
  const Json::Value& node = GetValueAtPath(root, path);
  if (!node.isObject()) return false;
  const std::string prefix = (path.empty() || path == ".") ? std::string() : path;
  bool stored = false;
  for (const std::string& name : node.getMemberNames()) {
    std::string text;
    // Containers answer false with or without kFlatten, so they are skipped here.
    if (!GetValueAsString(node[name], text, "", (flags & kFlatten) != 0)) continue;
    // The path is used as written, so empty segments in it stay in the stored name.
    out[((flags & kPrefixPath) && !prefix.empty()) ? prefix + "." + name : name] = std::move(text);
    stored = true;
  }
  return stored;
}
