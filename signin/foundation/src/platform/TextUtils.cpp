/*
 * Encodes and decodes Base64 and URL text, builds and parses query strings, splits text by a
 * pattern, and checks UTF-8. The file-local helpers do the byte work, and the public methods
 * choose the alphabet, the padding and what happens to the output string. Parsing a query runs
 * through Split twice, first on "&" and then on "=", so Split's treatment of empty pieces decides
 * which pairs survive. The lookup tables are filled once and only read afterwards.
 */
#include "signin/foundation/platform/TextUtils.h"

#include <cctype>
#include <cstring>
#include <regex>

namespace zubro::vek::internal {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value for both alphabets at once, so Base64Decode needs no
// alphabet argument. Characters outside the alphabets keep the value 0, the same as 'A', so they
// are not reported as errors.
struct DecodeTable {
  unsigned char values[256] = {};
  DecodeTable() {
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kStandard[i])] = static_cast<unsigned char>(i);
    values[static_cast<unsigned char>('-')] = 62;
    values[static_cast<unsigned char>('_')] = 63;
  }
};
const DecodeTable kDecode;

// Two output characters for every 12-bit value, per alphabet: one table look-up per 12 input bits.
struct PairTable {
  char pairs[4096][2];
  explicit PairTable(const char* alphabet) {
    for (int v = 0; v < 4096; ++v) {
      // The high six bits choose the first character and the low six the second.
      pairs[v][0] = alphabet[v >> 6];
      pairs[v][1] = alphabet[v & 63];
    }
  }
};

// Shared by both encoders. A null pointer or a length of zero or less gives an empty string.
std::string Encode64(const unsigned char* bytes, int length, const char* alphabet, bool pad) {
  if (bytes == nullptr || length <= 0) return std::string();
  static const PairTable kStandardPairs(kStandard);
  static const PairTable kUrlSafePairs(kUrlSafe);
  // The alphabet is recognised by its address, not its content, so callers must pass kStandard or
  // kUrlSafe itself; any other pointer would select the URL-safe pairs.
  const PairTable& table = alphabet == kStandard ? kStandardPairs : kUrlSafePairs;
  const size_t n = static_cast<size_t>(length);
  const size_t full = n / 3;
  const size_t rest = n % 3;
  size_t size = full * 4;
  // Without padding, one left-over byte takes two characters and two left-over bytes take three.
  if (rest != 0) size += pad ? 4 : rest + 1;
  std::string out(size, '\0');
  char* o = out.data();
  const unsigned char* p = bytes;
  for (size_t g = 0; g < full; ++g, p += 3, o += 4) {
    // Three bytes form 24 bits, looked up as two 12-bit halves. "Man" is 0x4D616E: 0x4D6 gives
    // "TW" and 0x16E gives "Fu".
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    std::memcpy(o, table.pairs[v >> 12], 2);
    std::memcpy(o + 2, table.pairs[v & 0xFFF], 2);
  }
  if (rest == 1) {
    const uint32_t v = uint32_t(p[0]) << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendUrlEncoded(const unsigned char* p, size_t n, std::string& output) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    // The range test comes first because isalnum depends on the locale and could accept bytes from
    // 0x80 up. Each byte of a multi-byte character gets its own escape: C3 A9 becomes %c3%a9.
    if (c < 0x80 && IsUnreserved(c)) {
      output.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      output.push_back('+');
    } else {
      output.push_back('%');
      output.push_back(kHex[c >> 4]);
      output.push_back(kHex[c & 15]);
    }
  }
}

// A pattern that stands for one literal character ("&", "=", "_", "\\."), or 0.
char LiteralPattern(const std::string& pattern) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  if (pattern.size() == 1 && kSpecial.find(pattern[0]) == std::string::npos) return pattern[0];
  if (pattern.size() == 2 && pattern[0] == '\\' && kSpecial.find(pattern[1]) != std::string::npos) {
    return pattern[1];
  }
  return 0;
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must exist, so a sequence cut off by the
    // end of the text is invalid and the loop below cannot run past it.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects values written with more bytes than they need, values above the Unicode range, and
    // surrogates. C0 AF, for example, gives 0x2F, which fits in one byte.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodingUtils::Base64Encode(const unsigned char* bytes, int length) const {
  return Encode64(bytes, length, kStandard, true);
}

std::string EncodingUtils::Base64UrlEncode(const unsigned char* bytes, int length, bool pad) const {
  return Encode64(bytes, length, kUrlSafe, pad);
}

// Accepts both alphabets, with or without padding. Missing padding is added first so that the loop
// sees whole groups of four: "TWE" becomes "TWE=" and decodes to "Ma". Text shorter than two
// characters, or padded text whose length is not a multiple of four, gives an empty string.
std::string EncodingUtils::Base64Decode(const std::string& text) const {
  size_t n = text.size();
  if (n <= 1) return std::string();
  size_t p = 0;
  if (text[n - 1] == '=') ++p;
  if (text[n - 2] == '=') ++p;
  if (p > 0 && n % 4 != 0) return std::string();
  std::string input = text;
  if (p == 0) {
    if (n % 4 == 3) {
      input += "=";
      p = 1;
    } else if (n % 4 == 2) {
      input += "==";
      p = 2;
    } else if (n % 4 == 1) {
      // A single left-over character holds only six bits, less than a byte, so it is dropped.
      input.pop_back();
    }
    n = input.size();
  }
  const unsigned char* T = kDecode.values;
  auto at = [&](size_t i) { return T[static_cast<unsigned char>(input[i])]; };
  std::string out;
  out.reserve(n / 4 * 3);
  size_t g = 0;
  // Adding p to the bound keeps a padded last group out of this loop; the branches below take the
  // one or two bytes it holds.
  for (; g + 4 + p <= n; g += 4) {
    out.push_back(static_cast<char>((at(g) << 2) | (at(g + 1) >> 4)));
    out.push_back(static_cast<char>(((at(g + 1) & 15) << 4) | (at(g + 2) >> 2)));
    out.push_back(static_cast<char>(((at(g + 2) & 3) << 6) | at(g + 3)));
  }
  if (p == 1 && g + 3 <= n) {
    out.push_back(static_cast<char>((at(g) << 2) | (at(g + 1) >> 4)));
    out.push_back(static_cast<char>(((at(g + 1) & 15) << 4) | (at(g + 2) >> 2)));
  } else if (p == 2 && g + 2 <= n) {
    out.push_back(static_cast<char>((at(g) << 2) | (at(g + 1) >> 4)));
  }
  return out;
}

bool QueryStringUtils::UrlEncode(const char* input, std::string& output) {
  if (input == nullptr) return true;
  AppendUrlEncoded(reinterpret_cast<const unsigned char*>(input), std::char_traits<char>::length(input), output);
  return true;
}

bool QueryStringUtils::UrlEncodeString(const std::string& input, std::string& output) {
  if (input.empty()) {
    output.clear();
    return true;
  }
  AppendUrlEncoded(reinterpret_cast<const unsigned char*>(input.data()), input.size(), output);
  return true;
}

// Only the values are encoded; keys are written as they are, so a key must not contain characters
// that have a meaning in a query.
std::string QueryStringUtils::BuildQueryFromMap(const std::map<std::string, std::string>& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    out += key;
    out += "=";
    AppendUrlEncoded(reinterpret_cast<const unsigned char*>(value.data()), value.size(), out);
    out += "&";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void QueryStringUtils::EncodeUrlQuery(const std::string& url, std::string& output) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) {
    output = url;
    return;
  }
  QueryPairs pairs;
  TextUtils::ParseQueryString(url.substr(mark + 1), &pairs);
  // The map sorts the parameters by name, and emplace keeps the first of several equal names:
  // "b=2&a=1&b=3" comes out as "a=1&b=2".
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : pairs) map.emplace(name, value);
  output = url.substr(0, mark) + "?" + BuildQueryFromMap(map);
}

void QueryStringUtils::GetQueryParameters(const std::string& url,
                                          std::unordered_map<std::string, std::string>& map) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return;
  QueryPairs pairs;
  TextUtils::ParseQueryString(url.substr(mark + 1), &pairs);
  // Entries already in the caller's map win over those in the URL, because emplace does not
  // replace an existing key.
  for (const auto& [name, value] : pairs) map.emplace(name, value);
}

std::vector<std::string> TextUtils::Split(const std::string& text, const std::string& pattern) {
  std::vector<std::string> pieces;
  // Single literal characters take this path and never build a regex. LiteralPattern returns 0 for
  // everything else, which falls through to the regex search.
  if (const char literal = LiteralPattern(pattern)) {
    size_t start = 0;
    for (;;) {
      const size_t at = text.find(literal, start);
      if (at == std::string::npos) break;
      pieces.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    // An empty piece at the end is dropped, while those in front or in between are kept: "a&&b&"
    // gives "a", "" and "b". Empty text still gives one empty piece, so the result is never empty.
    if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
    return pieces;
  }
  // Any other pattern: search match by match (no token iterator over the whole text).
  const std::regex re(pattern, std::regex::ECMAScript);
  size_t start = 0;
  std::smatch match;
  auto from = text.cbegin();
  while (from != text.cend() && std::regex_search(from, text.cend(), match, re)) {
    // An empty match would not move the start forward, so the search would repeat at the same
    // place for ever.
    if (match.length(0) == 0) break;
    // The match position counts from where this search began, so start is added to make it an
    // index into the whole text.
    const size_t at = static_cast<size_t>(match.position(0)) + start;
    pieces.push_back(text.substr(start, at - start));
    start = at + static_cast<size_t>(match.length(0));
    from = text.cbegin() + static_cast<std::ptrdiff_t>(start);
  }
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
  return pieces;
}

bool TextUtils::IsValidUtf8(const std::string& text) { return ValidUtf8(text); }

bool TextUtils::FromUtf8(const std::string& utf8, std::string& out) {
  out = utf8;
  return true;
}

bool TextUtils::ToUtf8(const std::string& text, std::string& out) {
  out = text;
  return true;
}

bool TextUtils::EqualsIgnoreCase(std::string a, std::string b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool TextUtils::BuildQueryString(const QueryPairs* pairs, std::string& output) {
  if (pairs == nullptr) return false;
  for (const auto& [name, value] : *pairs) {
    // Fresh strings for each pair, because UrlEncodeString appends when its input is not empty.
    std::string encodedName, encodedValue;
    QueryStringUtils::UrlEncodeString(name, encodedName);
    QueryStringUtils::UrlEncodeString(value, encodedValue);
    // Pairs are appended to whatever output already holds, so a caller can extend an existing
    // query.
    if (!output.empty()) output += "&";
    output += encodedName + "=" + encodedValue;
  }
  return true;
}

bool TextUtils::ParseQueryString(const std::string& query, QueryPairs* pairs) {
  if (pairs == nullptr) return false;
  if (query.empty()) return true;
  for (const std::string& piece : Split(query, "&")) {
    const std::vector<std::string> parts = Split(piece, "=");
    // Exactly two pieces are needed. "a=1" is kept; "a=" splits into one piece and "a=b=c" into
    // three, so both are skipped without an error. Names and values are passed on as written, with
    // escapes still in place.
    if (parts.size() == 2) pairs->emplace_back(parts[0], parts[1]);
  }
  return true;
}

bool TextUtils::UrlDecode(const std::string& text, std::string& output) {
  if (text.empty()) return true;
  if (!ValidUtf8(text)) return false;
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked again because escapes can produce bytes that the input did not show: "%C3" is plain
  // ASCII but decodes to a lead byte with nothing after it.
  if (!ValidUtf8(decoded)) return false;
  output = decoded;
  return false;
}

}  // namespace zubro::vek::internal
