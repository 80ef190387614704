#include "platform/LogRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace kivo::platform {
namespace {

// Names whose value is a secret, with the forms they take in log text; the names of pairs also name
// secret XML elements and attributes.
struct SecretName {
  const char* name;           // lower case
  bool pair = false;          // "name=value" (query, form)
  bool header = false;        // "Name: value" (a header line)
  bool keepScheme = false;    // header: the first word of the value ("Bearer", "Basic") stays
  bool strict = false;        // a pair only as "name=value": an everyday word ("code", "token"), or a
                              // JSON member's name, which prose uses too ("storing deviceToken: 401")
};
constexpr SecretName kNames[] = {
    {"device_token", true, false, false},        {"access_token", true, false, false},
    {"refresh_token", true, false, false},       {"id_token", true, false, false},
    {"token", true, false, false, true},         {"code", true, false, false, true},
    {"password", true, false, false},            {"username", true, false, false},
    {"passwd", true, false, false},              {"auth_code", true, false, false},
    {"authcode", true, false, false},
    {"bearer_token", true, false, false},        {"client_secret", true, false, false},
    {"jump", true, false, false, true},          {"api_key", true, false, false},
    {"authorization", false, true, true},        {"proxy-authorization", false, true, true},
    {"cookie", false, true, false},              {"set-cookie", false, true, false},
    {"x-api-key", false, true, false},           {"x-user-token", false, true, false},
    {"x-session-id", false, true, false},
    // Signed addresses: the signature and the credentials it is made with.
    {"sig", true, false, false, true},           {"signature", true, false, false, true},
    {"x-amz-signature", true, false, false},     {"x-amz-credential", true, false, false},
    {"x-amz-security-token", true, true, false},
    // Names of JSON members.
    {"accesstoken", true, false, false, true},   {"refreshtoken", true, false, false, true},
    {"clientsecret", true, false, false, true},  {"devicetoken", true, false, false, true},
    {"proxypassword", true, false, false, true}, {"idtoken", true, false, false, true},
    // Other spellings of the proxy password and the user's token in the installer's messages.
    {"proxy-password", true, false, false},      {"proxypass", true, false, false},
    {"userauthenticationtoken", true, false, false},
};
// Every name above, and "bearer", begins with one of these letters.
constexpr const char* kFirstLetters = "abcdijprstux";

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool MatchesAt(std::string_view text, size_t at, const char* word) {
  const size_t n = std::strlen(word);
  if (at + n > text.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// End of a query or form value.
bool EndsFormValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || IsSpace(c);
}

// End of a path token.
bool EndsPathValue(char c) { return c == '?' || EndsFormValue(c); }

// End of an address's authority.
bool EndsAuthority(char c) { return c == '/' || c == '?' || EndsFormValue(c); }

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

size_t SkipSpaces(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// For a JSON member whose name ends before `at` (at the closing quote, possibly escaped): the range of
// its value, or false when no value follows. With `quote` '\'' the same for a member in single quotes
// ({'name': 'value'}, as a dictionary is printed).
bool JsonValueRange(std::string_view text, size_t at, size_t& begin, size_t& end, char quote = '"') {
  bool escapedQuotes = false;
  if (quote == '"' && at < text.size() && text[at] == '\\') {
    escapedQuotes = true;
    ++at;
  }
  if (at >= text.size() || text[at] != quote) return false;
  at = SkipSpaces(text, at + 1);
  if (at >= text.size() || text[at] != ':') return false;
  at = SkipSpaces(text, at + 1);
  if (at >= text.size()) return false;
  if (escapedQuotes && text.compare(at, 2, "\\\"") == 0) {
    begin = at + 2;
    const size_t close = text.find("\\\"", begin);
    end = close == std::string_view::npos ? text.size() : close;
    return true;
  }
  if (text[at] == quote) {
    begin = at + 1;
    size_t i = begin;
    while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
    end = i < text.size() ? i : text.size();
    return true;
  }
  // A number, literal or nested value: up to the end of the member.
  begin = at;
  size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '\\' &&
         !IsSpace(text[i]))
    ++i;
  end = i;
  return end > begin;
}

// Whether a header name at `i` stands where a header does: first on its line, or after a separator
// (": ", "|| ", ", " and the like), not inside a sentence ("Failed Process Authorization: 254").
bool AtHeaderPosition(std::string_view text, size_t i) {
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  return i == 0 || std::strchr("\r\n:|,;{[(", text[i - 1]) != nullptr;
}

// Whether a percent-encoded "&", "#" or blank, which end a value inside encoded text, stands at `at`.
bool EncodedValueEnd(std::string_view text, size_t at) {
  return MatchesAt(text, at, "%26") || MatchesAt(text, at, "%23") || MatchesAt(text, at, "%20");
}

// Where the value of a pair begins after the name that ends at `after`, or npos: "name=value" and,
// inside percent-encoded text, "name%3Dvalue"; a name that is not strict also with blanks around "="
// and as "name: value" (a header's name has its own line form).
size_t PairValueStart(std::string_view text, size_t after, const SecretName& name, bool& encoded) {
  encoded = false;
  if (after < text.size() && text[after] == '=') return after + 1;
  if (MatchesAt(text, after, "%3d")) {
    encoded = true;
    return after + 3;
  }
  if (name.strict) return std::string_view::npos;
  const size_t at = SkipBlanks(text, after);
  if (at < text.size() && (text[at] == '=' || (text[at] == ':' && !name.header))) return SkipBlanks(text, at + 1);
  return std::string_view::npos;
}

// The range to mask for a secret name found at `i` (whole name, followed at `after`); false when
// the name is not used in one of its forms there.
bool SecretValueRange(std::string_view text, size_t i, size_t after, const SecretName& name, size_t& begin,
                      size_t& end) {
  if (after < text.size() && IsNameChar(text[after])) return false;  // a longer name
  bool encoded = false;
  if (const size_t start = name.pair ? PairValueStart(text, after, name, encoded) : std::string_view::npos;
      start != std::string_view::npos) {
    begin = end = start;
    if (!encoded && !name.strict && begin < text.size() && (text[begin] == '"' || text[begin] == '\'')) {
      // A quoted value: up to its closing quote on the same line (not for a strict name: an
      // attribute such as code="500" is no secret).
      const char quote = text[begin];
      begin = end = begin + 1;
      while (end < text.size() && text[end] != quote && text[end] != '\r' && text[end] != '\n') ++end;
      return true;
    }
    while (end < text.size() && !EndsFormValue(text[end]) && !(encoded && EncodedValueEnd(text, end))) ++end;
    return true;
  }
  // A header line, also as "Name : value".
  if (const size_t colon = SkipBlanks(text, after);
      name.header && colon < text.size() && text[colon] == ':' && AtHeaderPosition(text, i)) {
    begin = SkipBlanks(text, colon + 1);
    end = begin;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (name.keepScheme) {
      size_t space = begin;
      while (space < end && text[space] != ' ') ++space;
      if (space < end) begin = SkipBlanks(text, space);
    }
    return true;
  }
  if (i > 0 && text[i - 1] == '\'') return JsonValueRange(text, after, begin, end, '\'');
  return i > 0 && text[i - 1] == '"' && JsonValueRange(text, after, begin, end);
}

// Whether a name at `i`, after a name character, still starts a name of its own: the name of an
// option after its one or two dashes ("--proxyPassword="), or a name after a percent-encoded "?" or
// "&" inside encoded text ("%3Faccess_token%3D").
bool StartsNameAfterPrefix(std::string_view text, size_t i) {
  size_t dashes = i;
  while (dashes > 0 && i - dashes < 2 && text[dashes - 1] == '-') --dashes;
  if (dashes < i && (dashes == 0 || !IsNameChar(text[dashes - 1]))) return true;
  return i >= 3 && (MatchesAt(text, i - 3, "%3f") || MatchesAt(text, i - 3, "%26"));
}

// ---- Secret XML elements and attributes ----

// How markup is written: as itself, or escaped inside another document's text ("&lt;name&gt;").
struct MarkupForm {
  std::string_view open;   // "<" or "&lt;"
  std::string_view close;  // ">" or "&gt;"
  bool escaped;
};
constexpr MarkupForm kPlainMarkup{"<", ">", false};
constexpr MarkupForm kEscapedMarkup{"&lt;", "&gt;", true};

bool IsMarkupNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}

// Whether an element or attribute name (with or without a namespace prefix) names a secret.
bool IsSecretMarkupName(std::string_view qualified) {
  const size_t colon = qualified.rfind(':');
  const std::string_view local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
  for (const SecretName& name : kNames) {
    if (name.pair && local.size() == std::strlen(name.name) && MatchesAt(local, 0, name.name)) return true;
  }
  return false;
}

bool MatchesNoCase(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  }
  return true;
}

// Where the closing tag of the element `qualified` begins at or after `from` (CDATA sections and
// comments skipped; "<\/name>" as JSON text writes it counts too), or npos.
size_t FindClosingTag(std::string_view text, size_t from, std::string_view qualified, const MarkupForm& form) {
  for (size_t at = text.find(form.open, from); at != std::string_view::npos; at = text.find(form.open, at + 1)) {
    size_t p = at + form.open.size();
    if (!form.escaped && text.compare(p, 8, "![CDATA[") == 0) {
      const size_t end = text.find("]]>", p);
      if (end == std::string_view::npos) return std::string_view::npos;
      at = end + 2;
      continue;
    }
    if (!form.escaped && text.compare(p, 3, "!--") == 0) {
      const size_t end = text.find("-->", p);
      if (end == std::string_view::npos) return std::string_view::npos;
      at = end + 2;
      continue;
    }
    if (!form.escaped && p < text.size() && text[p] == '\\') ++p;
    if (p >= text.size() || text[p] != '/' || !MatchesNoCase(text, p + 1, qualified)) continue;
    p = SkipSpaces(text, p + 1 + qualified.size());
    if (text.compare(p, form.close.size(), form.close) == 0) return at;
  }
  return std::string_view::npos;
}

// The quote that opens an attribute's value at `at` ("\"", "'", the escaped "\\\"" of JSON text, or
// "&quot;" and "&apos;" in escaped markup); empty when the value is not quoted.
std::string_view ValueQuote(std::string_view text, size_t at, const MarkupForm& form) {
  if (at >= text.size()) return {};
  if (text[at] == '"' || text[at] == '\'') return text.substr(at, 1);
  if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\'')) return text.substr(at, 2);
  if (form.escaped && (text.compare(at, 6, "&quot;") == 0 || text.compare(at, 6, "&apos;") == 0))
    return text.substr(at, 6);
  return {};
}

// `text` with the value of every secret attribute and the content of every secret element masked,
// in markup written in `form`. An element or a value cut off before its end is masked to the end of
// the text; an empty one stays empty, and one made of asterisks alone is masked already.
std::string MaskMarkup(std::string_view text, const MarkupForm& form) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  auto mask = [&](size_t begin, size_t end) {
    if (end <= begin || text.substr(begin, end - begin).find_first_not_of('*') == std::string_view::npos) return;
    out.append(text, copied, begin - copied);
    out += kRedactionMask;
    copied = end;
  };
  size_t i = 0;
  while ((i = text.find(form.open, i)) != std::string_view::npos) {
    const size_t nameStart = i + form.open.size();
    size_t p = nameStart;
    if (p >= text.size() || (std::isalpha(static_cast<unsigned char>(text[p])) == 0 && text[p] != '_')) {
      i = nameStart;  // a closing tag, a declaration or no markup at all ("a < b")
      continue;
    }
    while (p < text.size() && IsMarkupNameChar(text[p])) ++p;
    const std::string_view element = text.substr(nameStart, p - nameStart);
    // The opening tag's attributes, up to its end.
    size_t tagEnd = std::string_view::npos;  // where the tag's closing ">" begins
    bool selfClosing = false;
    while (true) {
      p = SkipSpaces(text, p);
      if (p >= text.size()) break;
      if (text.compare(p, form.close.size(), form.close) == 0) {
        tagEnd = p;
        break;
      }
      if (text[p] == '/' && text.compare(p + 1, form.close.size(), form.close) == 0) {
        selfClosing = true;
        tagEnd = p + 1;
        break;
      }
      if (text.compare(p, form.open.size(), form.open) == 0) break;  // another tag: this one never ended
      const size_t attributeStart = p;
      while (p < text.size() && IsMarkupNameChar(text[p])) ++p;
      if (p == attributeStart) {
        ++p;
        continue;
      }
      const std::string_view attribute = text.substr(attributeStart, p - attributeStart);
      size_t at = SkipSpaces(text, p);
      if (at >= text.size() || text[at] != '=') continue;  // an attribute without a value
      at = SkipSpaces(text, at + 1);
      size_t begin = at, end = at;
      if (const std::string_view quote = ValueQuote(text, at, form); !quote.empty()) {
        begin = at + quote.size();
        end = std::min(text.find(quote, begin), text.size());
        p = std::min(end + quote.size(), text.size());
      } else {
        while (end < text.size() && !IsSpace(text[end]) && text.compare(end, form.close.size(), form.close) != 0 &&
               text.compare(end, form.open.size(), form.open) != 0 &&
               !(text[end] == '/' && text.compare(end + 1, form.close.size(), form.close) == 0))
          ++end;
        p = end;
      }
      if (IsSecretMarkupName(attribute)) mask(begin, end);
    }
    if (tagEnd == std::string_view::npos) {
      i = p;
      continue;
    }
    const size_t contentStart = tagEnd + form.close.size();
    if (selfClosing || !IsSecretMarkupName(element)) {
      i = contentStart;
      continue;
    }
    const size_t closing = std::min(FindClosingTag(text, contentStart, element, form), text.size());
    mask(contentStart, closing);
    i = closing;
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  // Secret elements and attributes first, plain and escaped; the forms below then find their values
  // masked already.
  std::string marked;
  if (text.find('<') != std::string_view::npos) {
    marked = MaskMarkup(text, kPlainMarkup);
    text = marked;
  }
  if (text.find("&lt;") != std::string_view::npos) {
    std::string escaped = MaskMarkup(text, kEscapedMarkup);
    marked = std::move(escaped);
    text = marked;
  }
  // Characters where a credential can begin: the first letters of the names (both cases), and the
  // "/", "%" and ":" of jump paths and addresses. Runs of other characters are copied whole.
  static const auto kStarts = [] {
    std::array<bool, 256> starts{};
    for (const char* p = kFirstLetters; *p != '\0'; ++p) {
      starts[static_cast<unsigned char>(*p)] = true;
      starts[static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*p)))] = true;
    }
    for (char c : {'/', '%', ':'}) starts[static_cast<unsigned char>(c)] = true;
    return starts;
  }();
  std::string out;
  out.reserve(text.size() + 8);
  size_t copied = 0;  // text before this position is in `out`
  size_t i = 0;
  // Copies text up to `begin`, the mask for a non-empty [begin, end), and goes on at `end`.
  auto mask = [&](size_t begin, size_t end) {
    out.append(text, copied, begin - copied);
    if (end > begin) out += kRedactionMask;
    i = copied = end;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (!kStarts[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    // The password of an address's user information: "scheme://user:password@host".
    if (c == ':') {
      if (text.compare(i, 3, "://") != 0) {
        ++i;
        continue;
      }
      const size_t start = i + 3;
      size_t end = start;
      while (end < text.size() && !EndsAuthority(text[end])) ++end;
      const size_t at = text.substr(start, end - start).rfind('@');
      const size_t colon = at == std::string_view::npos ? std::string_view::npos : text.substr(start, at).find(':');
      if (colon != std::string_view::npos)
        mask(start + colon + 1, start + at);
      else
        i = start;
      continue;
    }
    // The one-time token of a jump address, plain or percent-encoded inside another value.
    if (c == '/' || c == '%') {
      const bool plain = c == '/' && MatchesAt(text, i, "/jump/");
      if (plain || (c == '%' && MatchesAt(text, i, "%2fjump%2f"))) {
        const size_t begin = i + (plain ? 6 : 10);
        size_t end = begin;
        while (end < text.size() && !EndsPathValue(text[end])) ++end;
        mask(begin, end);
      } else {
        ++i;
      }
      continue;
    }
    if (i > 0 && IsNameChar(text[i - 1]) && !StartsNameAfterPrefix(text, i)) {  // inside a longer word
      ++i;
      continue;
    }
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Credentials after "Bearer ".
    if (first == 'b' && MatchesAt(text, i, "bearer ")) {
      const size_t begin = SkipSpaces(text, i + 7);
      size_t end = begin;
      while (end < text.size() && !EndsFormValue(text[end]) && text[end] != ',') ++end;
      if (end > begin) {
        mask(begin, end);
        continue;
      }
    }
    bool masked = false;
    for (const SecretName& name : kNames) {
      if (name.name[0] != first || !MatchesAt(text, i, name.name)) continue;
      size_t begin = 0, end = 0;
      if (!SecretValueRange(text, i, i + std::strlen(name.name), name, begin, end)) continue;
      mask(begin, end);
      masked = true;
      break;
    }
    if (!masked) ++i;
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

namespace {

// A query or path parameter with its value masked: "name=***", or "***" for one without "=".
void AppendMaskedParameter(std::string& out, std::string_view parameter) {
  const size_t equals = parameter.find('=');
  if (equals == std::string_view::npos) {
    if (!parameter.empty()) out += kRedactionMask;
    return;
  }
  out.append(parameter.substr(0, equals + 1));
  if (equals + 1 < parameter.size()) out += kRedactionMask;
}

// `text` with the value of every parameter masked; parameters are separated by any of `separators`,
// which stay.
void AppendMaskedParameters(std::string& out, std::string_view text, const char* separators) {
  while (!text.empty()) {
    const size_t end = std::min(text.find_first_of(separators), text.size());
    AppendMaskedParameter(out, text.substr(0, end));
    if (end == text.size()) break;
    out += text[end];
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string UrlForLog(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 16);
  // The scheme: a letter, then letters, digits, "+", "-" and ".", before "://".
  size_t authority = 0;
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0])) != 0) {
    size_t end = 1;
    while (end < url.size() && (std::isalnum(static_cast<unsigned char>(url[end])) != 0 || url[end] == '+' ||
                                url[end] == '-' || url[end] == '.'))
      ++end;
    if (url.compare(end, 3, "://") == 0) authority = end + 3;
  }
  out.append(url.substr(0, authority));
  // The authority: the user information before its last "@" is masked, host and port stay.
  const size_t pathStart = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host = url.substr(authority, pathStart - authority);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    out += kRedactionMask;
    out.append(host.substr(at));
  } else {
    out.append(host);
  }
  // The path: its segments stay, their parameters (after ";") are masked.
  const size_t queryStart = std::min(url.find_first_of("?#", pathStart), url.size());
  for (std::string_view path = url.substr(pathStart, queryStart - pathStart); !path.empty();) {
    const size_t parameters = std::min(path.find(';'), path.size());
    out.append(path.substr(0, parameters));
    if (parameters == path.size()) break;
    const size_t segmentEnd = std::min(path.find('/', parameters), path.size());
    out += ';';
    AppendMaskedParameters(out, path.substr(parameters + 1, segmentEnd - parameters - 1), ";");
    path.remove_prefix(segmentEnd);
  }
  // The query and the fragment.
  const size_t fragmentStart = std::min(url.find('#', queryStart), url.size());
  if (queryStart < fragmentStart) {
    out += '?';
    AppendMaskedParameters(out, url.substr(queryStart + 1, fragmentStart - queryStart - 1), "&;");
  }
  if (fragmentStart < url.size()) {
    out += '#';
    if (fragmentStart + 1 < url.size()) out += kRedactionMask;
  }
  return RedactSecrets(out);
}

std::string AddressesForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != 'h' && text[i] != 'H') continue;
    if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0) continue;  // inside a word
    size_t at = i + 4;
    if (!MatchesAt(text, i, "http")) continue;
    if (at < text.size() && (text[at] == 's' || text[at] == 'S')) ++at;
    if (at >= text.size() || text[at] != ':') continue;
    if (text.compare(at + 1, 2, "//") != 0 && text.compare(at + 1, 4, "\\/\\/") != 0) continue;
    size_t end = at + 1;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '\\' && end + 1 < text.size() && text[end + 1] == '/') {
        end += 2;
        continue;
      }
      if (IsSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') break;
      ++end;
    }
    out.append(text, copied, i - copied);
    // In XML text the address's "&" is written "&amp;": its parameters are those of the address.
    std::string address(text.substr(i, end - i));
    const bool escaped = address.find("&amp;") != std::string::npos;
    for (size_t pos = 0; escaped && (pos = address.find("&amp;", pos)) != std::string::npos; ++pos)
      address.erase(pos + 1, 4);
    std::string shown = UrlForLog(address);
    for (size_t pos = 0; escaped && (pos = shown.find('&', pos)) != std::string::npos; pos += 5)
      shown.insert(pos + 1, "amp;");
    out += shown;
    copied = end;
    i = end - 1;
  }
  out.append(text, copied, std::string_view::npos);
  return RedactSecrets(out);
}

bool IsBidirectionalControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

size_t DecodeUtf8At(std::string_view text, size_t at, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t extra = 0;
  char32_t c = 0, least = 0;  // the smallest code point the sequence's length may carry
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  codePoint = c;
  return extra + 1;
}

std::string EscapeControlCharacters(std::string_view text, bool escapeTabs) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += escapeTabs ? "\\t" : "\t";
      } else if (byte < 0x20 || byte == 0x7F) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    const size_t length = DecodeUtf8At(text, i, c);
    if (length == 0) {
      // A byte that starts no well-formed UTF-8 sequence: a terminal could take it for a C1
      // control, and a reader cannot tell what it stood for.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      ++i;
    } else if ((c >= 0x80 && c <= 0x9F) || IsBidirectionalControl(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kivo::platform
