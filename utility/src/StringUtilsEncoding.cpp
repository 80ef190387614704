// Base64 decoding, percent-encoding and decoding of URL text, URL query parameters and gzip.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/URLUtils.h"
#include "StringUtilsGzip.h"
#include "StringUtilsInternal.h"

namespace KivoUtils {
namespace {

constexpr const char* kClassName = "StringUtils";

// ---- Base64 ----------------------------------------------------------------------------------------

constexpr unsigned char kPad = 64;  // marks "=" in the decoding table

// Value of every byte of the standard alphabet, kPad for "=", 0 for every other byte.
constexpr std::array<unsigned char, 256> MakeBase64Table() {
  std::array<unsigned char, 256> table{};
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<unsigned char>(i);
    table['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<unsigned char>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['='] = kPad;
  return table;
}

constexpr std::array<unsigned char, 256> kBase64Table = MakeBase64Table();

// A byte takes part in decoding when it lies between "0" and "z" or is "+" or "/"; all others
// (blanks, line breaks, "-", bytes above 0x7F ...) are skipped.
constexpr bool IsTaken(unsigned char c) { return (c >= 0x30 && c <= 0x7A) || c == '+' || c == '/'; }

// Decodes the zero-terminated text into `out` (a string or a byte vector), appending. False for a
// last group of one to three characters or a misplaced "=".
template <typename Output>
bool Base64Decode(const char* text, Output& out) {
  unsigned char group[4];
  int filled = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (!IsTaken(*p)) continue;
    group[filled++] = kBase64Table[*p];
    if (filled < 4) continue;
    filled = 0;
    if (group[0] == kPad || group[1] == kPad) return false;
    if (group[2] == kPad && group[3] != kPad) return false;
    const unsigned bits = (unsigned{group[0]} << 18) | (unsigned{group[1]} << 12) |
                          (unsigned{group[2] == kPad ? 0u : group[2]} << 6) |
                          unsigned{group[3] == kPad ? 0u : group[3]};
    out.push_back(static_cast<typename Output::value_type>((bits >> 16) & 0xFF));
    if (group[2] == kPad) continue;
    out.push_back(static_cast<typename Output::value_type>((bits >> 8) & 0xFF));
    if (group[3] == kPad) continue;
    out.push_back(static_cast<typename Output::value_type>(bits & 0xFF));
  }
  return filled == 0;
}


int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool StaysUnencoded(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-_.!~*'()", c) != nullptr && c != 0;
}

// ---- Gzip ------------------------------------------------------------------------------------------

constexpr size_t kMinGunzipBuffer = 4096;

// The first size of the output buffer: the compressed size, or the unpacked size that a member's
// trailer announces (modulo 2^32), so that a large body is not copied again and again while the
// buffer grows. Only a hint: a trailer that claims more than 64 times the compressed size is not
// believed, so a forged one cannot make the buffer large for nothing.
size_t FirstGunzipBufferSize(const std::string& in) {
  size_t size = std::max(in.size(), kMinGunzipBuffer);
  if (in.size() >= 18) {  // the smallest gzip member: 10 bytes of header, 8 of trailer
    const auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t announced = static_cast<size_t>(t[0]) | static_cast<size_t>(t[1]) << 8 |
                             static_cast<size_t>(t[2]) << 16 | static_cast<size_t>(t[3]) << 24;
    if (announced > size && announced / 64 <= in.size()) size = announced;
  }
  return size;
}

}  // namespace

// ---- UTF-8 -----------------------------------------------------------------------------------------

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= extra) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

bool StringUtils::DecodeBase64Data(const char* text, int32_t length, std::string& out,
                                   void* logger) {
  if (text == nullptr || length == 0) {
    LogMessage(logger, kClassName, kivo::LOG_WARN, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  std::string decoded;
  if (!Base64Decode(text, decoded)) {
    LogMessage(logger, kClassName, kivo::LOG_WARN, "Failed to decode from base 64.");
    return false;
  }
  out = std::move(decoded);
  return true;
}

bool StringUtils::DecodeBase64Data(const char* text, int32_t length, unsigned char** bytes,
                                   int32_t& byteCount, void* logger) {
  if (text == nullptr || length == 0) {
    LogMessage(logger, kClassName, kivo::LOG_WARN, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  std::vector<unsigned char> decoded;
  if (!Base64Decode(text, decoded) || decoded.size() > static_cast<size_t>(INT32_MAX)) {
    LogMessage(logger, kClassName, kivo::LOG_WARN, "Failed to decode from base 64.");
    return false;
  }
  byteCount = static_cast<int32_t>(decoded.size());
  if (bytes != nullptr && !decoded.empty()) {
    *bytes = new unsigned char[decoded.size()];
    std::memcpy(*bytes, decoded.data(), decoded.size());
  }
  return true;
}

bool StringUtils::GetURLEncodedString(std::string& text) {
  if (!IsValidUtf8(text)) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (unsigned char c : text) {
    if (StaysUnencoded(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[c >> 4]);
      encoded.push_back(kDigits[c & 0x0F]);
    }
  }
  text = std::move(encoded);
  return true;
}

bool StringUtils::GetURLDecodedString(std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(static_cast<unsigned char>(text[i + 1]));
    const int low = HexValue(static_cast<unsigned char>(text[i + 2]));
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!IsValidUtf8(decoded)) return false;
  text = std::move(decoded);
  return true;
}

bool StringUtils::GetURLQueryParamsList(const std::string& url,
                                        std::map<std::string, std::string>& params) {
  if (url.empty()) return false;
  const size_t question = url.find('?');
  if (question == std::string::npos) return true;
  std::vector<std::string> pieces;
  SplitStrings(pieces, url.substr(question + 1), "&");
  std::vector<std::string> fields;
  for (const std::string& piece : pieces) {
    if (SplitStrings(fields, piece, "=") >= 2) params[fields[0]] = fields[1];
  }
  return true;
}

std::string URLUtils::addQueryParamsToUrl(const std::string& url,
                                          const std::multimap<std::string, std::string>& params) {
  const size_t hash = url.find('#');
  const std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);

  std::map<std::string, std::string> existing;
  StringUtils::GetURLQueryParamsList(base, existing);
  // The joiner before the first new pair: "?" when the url has no query yet. A query that has no
  // key=value pair but already holds "?" (or ends in "&") must not get a second "?".
  std::string joiner;
  if (!existing.empty()) {
    joiner = "&";
  } else if (base.find('?') == std::string::npos) {
    joiner = "?";
  } else if (base.back() != '?' && base.back() != '&') {
    joiner = "&";
  }

  std::string result = base;
  for (const auto& [key, value] : params) {
    result += joiner;
    result += key;
    result += "=";
    result += value;
    joiner = "&";
  }
  result += fragment;
  return result;
}

bool GunzipWithLimit(const std::string& in, std::string& out, size_t maxOutputBytes, bool* overLimit) {
  out.clear();
  if (overLimit) *overLimit = false;
  if (in.empty()) return true;

  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;  // gzip wrapper only

  // The buffer may reach one byte past the limit, so that output above the limit is seen even
  // when the member's trailer has not been read yet. It doubles when full: linear total copying.
  const size_t hardCap = maxOutputBytes + 1;
  std::string buffer;
  buffer.resize(std::min(hardCap, FirstGunzipBufferSize(in)));
  size_t produced = 0;
  size_t consumed = 0;
  bool ended = false;

  for (;;) {
    if (stream.avail_in == 0 && consumed < in.size()) {
      const size_t chunk = std::min<size_t>(in.size() - consumed, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
      stream.avail_in = static_cast<uInt>(chunk);
      consumed += chunk;
    }
    if (produced == buffer.size()) {
      if (buffer.size() >= hardCap) break;  // more output than allowed
      buffer.resize(std::min(hardCap, buffer.size() * 2));
    }
    const size_t room = std::min<size_t>(buffer.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (result == Z_OK) continue;
    // No progress: go on only when more room or more input can be given.
    if (result == Z_BUF_ERROR &&
        (stream.avail_out == 0 || (stream.avail_in == 0 && consumed < in.size()))) {
      continue;
    }
    break;  // damaged data, truncated member, out of memory
  }

  const bool torn = inflateEnd(&stream) == Z_OK;
  if (overLimit) *overLimit = produced > maxOutputBytes;
  if (!ended || !torn || produced > maxOutputBytes) return false;
  buffer.resize(produced);
  out = std::move(buffer);
  return true;
}

bool StringUtils::GunzipString(const std::string& in, std::string& out) {
  return GunzipWithLimit(in, out, kMaxGunzipOutputBytes);
}

}  // namespace KivoUtils
