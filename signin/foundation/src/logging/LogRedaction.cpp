/*
 * Masks secret values in a log text in one pass from left to right and copies the rest unchanged.
 * Wherever a word can start, RedactLogText tries "bearer " first, then each secret name followed
 * by '=' or, when the name is quoted, by a JSON colon. EndsFormValue and JsonValueRange settle
 * where the value stops, and scanning goes on from there, so names and delimiters stay in the
 * output.
 */
#include "signin/foundation/logging/LogRedaction.h"

#include <cctype>
#include <cstring>

namespace zubro::vek::internal {

namespace {

// Names must be in lower case, since MatchesAt lowers only the text, and their first letters must
// be in the string RedactLogText tests, or they are never tried.
constexpr const char* kSecretNames[] = {"device_token", "access_token", "refresh_token", "id_token", "code",
                                        "password",     "username",     "bearer_token",  "client_secret", "jump"};
constexpr const char* kMask = "***";

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

bool MatchesAt(const std::string& text, size_t at, const char* word) {
  const size_t n = std::strlen(word);
  if (at + n > text.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// End of a query or form value.
bool EndsFormValue(char c) {
  return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

size_t SkipSpaces(const std::string& text, size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  return at;
}

// For a JSON member whose name ends before `at` (at the closing quote, possibly escaped): the range of
// its value, or false when no value follows.
bool JsonValueRange(const std::string& text, size_t at, size_t& begin, size_t& end) {
  bool escapedQuotes = false;
  if (at < text.size() && text[at] == '\\') {
    escapedQuotes = true;
    ++at;
  }
  if (at >= text.size() || text[at] != '"') return false;
  at = SkipSpaces(text, at + 1);
  if (at >= text.size() || text[at] != ':') return false;
  at = SkipSpaces(text, at + 1);
  if (at >= text.size()) return false;
  if (escapedQuotes && text.compare(at, 2, "\\\"") == 0) {
    begin = at + 2;
    const size_t close = text.find("\\\"", begin);
    // A value cut off before its closing quote runs to the end of the text.
    end = close == std::string::npos ? text.size() : close;
    return true;
  }
  if (text[at] == '"') {
    begin = at + 1;
    size_t i = begin;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // Skipping an escape by two can overshoot: a lone backslash at the end of a 10-character text
    // moves i to 11, so the end is held at 10.
    end = i < text.size() ? i : text.size();
    return true;
  }
  // A number, literal or nested value: up to the end of the member.
  begin = at;
  size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '\\' &&
         std::isspace(static_cast<unsigned char>(text[i])) == 0)
    ++i;
  end = i;
  return end > begin;
}

}  // namespace

std::string RedactLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Every name, and "bearer", begins with one of these letters: other characters are copied at once.
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // strchr also finds the terminating zero, hence the separate test for it. The look back keeps
    // matches to whole names: the "code" in "barcode=7" is not one.
    if (std::strchr("darcpbjiu", first) == nullptr || first == '\0' || (i > 0 && IsNameChar(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    // Credentials after "Bearer ".
    if (MatchesAt(text, i, "bearer ")) {
      const size_t begin = SkipSpaces(text, i + 7);
      size_t end = begin;
      while (end < text.size() && !EndsFormValue(text[end]) && text[end] != ',') ++end;
      if (end > begin) {
        out.append(text, i, begin - i);
        out += kMask;
        i = end;
        continue;
      }
    }
    bool masked = false;
    {
      for (const char* name : kSecretNames) {
        if (!MatchesAt(text, i, name)) continue;
        const size_t after = i + std::strlen(name);
        if (after < text.size() && IsNameChar(text[after])) continue;  // a longer name
        size_t begin = 0, end = 0;
        if (after < text.size() && text[after] == '=') {
          begin = after + 1;
          end = begin;
          while (end < text.size() && !EndsFormValue(text[end])) ++end;
        } else if (i > 0 && text[i - 1] == '"' && JsonValueRange(text, after, begin, end)) {
          // "name": value
        } else {
          continue;
        }
        // Copies the name, the separator and any opening quote: in "code=ab&x=1" begin is 5 and
        // end is 7, which gives "code=***&x=1".
        out.append(text, i, begin - i);
        // An empty value gets no mask, so "code=&" stays as it is.
        if (end > begin) out += kMask;
        i = end;
        masked = true;
        break;
      }
    }
    if (!masked) out += text[i++];
  }
  return out;
}

}  // namespace zubro::vek::internal
