#pragma once
// Base64, URL and query-string encoding, splitting and comparing text.
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zubro::vek::internal {

class EncodingUtils {
 public:
  std::string Base64Encode(const unsigned char* bytes, int length) const;
  std::string Base64Decode(const std::string& text) const;
  std::string Base64UrlEncode(const unsigned char* bytes, int length, bool pad) const;
};

class QueryStringUtils {
 public:
  static bool UrlEncode(const char* input, std::string& output);
  static bool UrlEncodeString(const std::string& input, std::string& output);
  static std::string BuildQueryFromMap(const std::map<std::string, std::string>& map);
  static void EncodeUrlQuery(const std::string& url, std::string& output);
  static void GetQueryParameters(const std::string& url,
                                 std::unordered_map<std::string, std::string>& map);
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class TextUtils {
 public:
  // Pieces between the matches of the pattern (an ECMAScript regular expression; plain and escaped
  // single characters such as "&" or "\\." are matched without the regular-expression engine).
  static std::vector<std::string> Split(const std::string& text, const std::string& pattern);
  static bool FromUtf8(const std::string& utf8, std::string& out);
  static bool ToUtf8(const std::string& text, std::string& out);
  static bool EqualsIgnoreCase(std::string a, std::string b);
  static bool BuildQueryString(const QueryPairs* pairs, std::string& output);
  static bool ParseQueryString(const std::string& query, QueryPairs* pairs);
  // Replaces every percent escape; true only for an empty input. Invalid escapes or invalid UTF-8
  // leave the output unchanged.
  static bool UrlDecode(const std::string& text, std::string& output);
  static bool IsValidUtf8(const std::string& text);
};

}  // namespace zubro::vek::internal
