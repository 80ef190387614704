/*
 * Turns header values and addresses into forms that can be compared, and converts percent escapes
 * both ways. The functions share no state and report bad input by their result instead of
 * throwing. Header names and origin parts are lowered so that case makes no difference, and the
 * parsers may have written some of their outputs when they return false.
 */
#include "HttpText.h"

#include <curl/curl.h>
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace http_text {
namespace {

// The -1 lets PercentDecode tell a bad digit from the value 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Lower(std::string text) {
  // Takes unsigned char because tolower is undefined for the negative values a plain char may
  // have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return text.substr(b, e - b);
}

// The first and last byte of a part answer, from "bytes first-last/size" (the size may be "*").
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last) {
  const size_t sp = value.find(' ');
  if (sp == std::string::npos || value.compare(0, sp, "bytes") != 0) return false;
  const char* p = value.c_str() + sp + 1;
  while (*p == ' ') ++p;
  auto number = [](const char*& at, uint64_t& out) {
    // strtoull would also accept leading spaces and a sign, so the digit is checked first.
    if (*at < '0' || *at > '9') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(at, &end, 10);
    if (errno == ERANGE) return false;
    at = end;
    return true;
  };
  if (!number(p, first) || *p != '-') return false;
  ++p;
  return number(p, last) && *p == '/';
}

bool AcceptableStatus(int32_t status) { return status == 100 || (status >= 200 && status <= 206) || status == 304; }

// Decodes every valid %XX escape.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, an "A". An escape cut short by the end, or with a bad digit, is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Escapes every byte that is not a legal URL character (unreserved and reserved characters stay).
std::string PercentEncode(const std::string& text) {
  static const char* kLegal = "-._~:/?#[]@!$&'()*+,;=";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // strchr also finds the terminating zero, hence the test for 0. A percent sign is not in the
    // list, so "%20" becomes "%2520".
    if (std::isalnum(c) || (c != 0 && std::strchr(kLegal, c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The scheme, host and port (the scheme's default when none is given) of an address.
bool ParseOrigin(const char* url, std::string& scheme, std::string& host, std::string& port) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    // After one failure the remaining parts are skipped and their outputs left alone.
    ok = ok && curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr;
    if (ok) out = Lower(text);
    curl_free(text);
  };
  part(CURLUPART_SCHEME, 0, scheme);
  part(CURLUPART_HOST, 0, host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
  curl_url_cleanup(parsed);
  return ok;
}

bool SameHostAndPort(const char* a, const char* b) {
  std::string schemeA, hostA, portA, schemeB, hostB, portB;
  return ParseOrigin(a, schemeA, hostA, portA) && ParseOrigin(b, schemeB, hostB, portB) && hostA == hostB &&
         portA == portB;
}

}  // namespace http_text
