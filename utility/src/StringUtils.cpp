// Conversions, numbers, identifiers, case mapping, replacing, splitting and joining.
#include "KivoUtils/StringUtils.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "KivoUtils/ErrorUtils.h"

namespace KivoUtils {
namespace {

// printf into a string of whatever length the text needs.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char small[64];
  // The first pass also measures: n is the full length even when the text was cut. 1e300 printed
  // with "%f" needs 308 characters and so takes the second pass.
  int n = std::snprintf(small, sizeof small, format, args...);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  // Drops the extra byte that snprintf needed for its terminator.
  text.resize(static_cast<size_t>(n));
  return text;
}

// strerror_r comes in two shapes; both end up as a text here.
[[maybe_unused]] const char* ErrorText(int /*xsiResult*/, const char* buffer) { return buffer; }
// The GNU strerror_r returns the text, which need not lie in the buffer; the XSI one returns an
// int and fills the buffer. The type of the result selects the overload, so one of the two stays
// unused on any platform.
[[maybe_unused]] const char* ErrorText(const char* gnuResult, const char* /*buffer*/) {
  return gnuResult;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from done. Other errors leave the rest to the fallback.
void FillRandom(unsigned char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done < count) {
    // No kernel random source: fall back to the library's non-deterministic generator.
    std::random_device device;
    for (; done < count; ++done) bytes[done] = static_cast<unsigned char>(device());
  }
}

}  // namespace

// Native text and UTF-8 are the same bytes here: the conversions copy and do not validate.
bool StringUtils::NativeToUTF8(const std::string& in, std::string& out, void* /*logger*/) {
  out = in;
  return true;
}

std::string StringUtils::NativeToUTF8(const std::string& in, void* /*logger*/) { return in; }

bool StringUtils::UTF8ToNative(const char* in, std::string& out, void* /*logger*/) {
  // Null counts as empty text, since assigning a null pointer to a string is undefined.
  if (in == nullptr) {
    out.clear();
  } else {
    out = in;
  }
  return true;
}

bool StringUtils::UTF8ToNative(const std::string& in, std::string& out, void* /*logger*/) {
  out = in;
  return true;
}

std::string StringUtils::UTF8ToNative(const std::string& in, void* /*logger*/) { return in; }

bool StringUtils::IntToNativeString(int32_t value, std::string& out, void* /*logger*/) {
  out = Format("%" PRId32, value);
  return true;
}

std::string StringUtils::IntToNativeString(int32_t value) { return Format("%" PRId32, value); }

std::string StringUtils::IntToUTF8(int32_t value) { return Format("%" PRId32, value); }

bool StringUtils::LongToNativeString(int64_t value, std::string& out) {
  out = Format("%" PRId64, value);
  return true;
}

bool StringUtils::DoubleToNativeString(double value, std::string& out) {
  // "%f" always prints six decimals: 0.1 becomes "0.100000" and 0.0000001 becomes "0.000000".
  out = Format("%f", value);
  return true;
}

bool StringUtils::PtrToNativeStr(const void* pointer, std::string& out, void* /*logger*/) {
  out = Format("%p", pointer);
  return true;
}

int32_t StringUtils::NativeStringToInt(const std::string& text, void* /*logger*/) {
  // strtoll stops at the first character that is not a digit, so "12abc" gives 12 and "abc" gives
  // 0. Values beyond 32 bits are clamped: "3000000000" gives 2147483647.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Reads decimal only: "0x1F" gives 0 here but 31 in NativeStringToLong.
int64_t StringUtils::UTF8ToLong(const std::string& text, void* /*logger*/) {
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

int64_t StringUtils::NativeStringToLong(const std::string& text, void* /*logger*/) {
  if (text.empty()) return 0;
  std::istringstream stream(text);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    stream >> std::hex;
  } else {
    stream >> std::dec;
  }
  long long value = 0;
  // On overflow extraction stores the largest or smallest value; on no number it stores 0.
  stream >> value;
  return static_cast<int64_t>(value);
}

bool StringUtils::GUIDString(std::string& out) {
  unsigned char bytes[16];
  FillRandom(bytes, sizeof bytes);
  // Keeps the low four bits and forces the high ones, so 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10xx: RFC 4122
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  out = std::move(text);
  return true;
}

// Changes ASCII letters only, whatever the process locale. Bytes of multi-byte UTF-8 characters
// pass unchanged and the length stays the same, so table keys built with it stay comparable.
std::string StringUtils::ToLower(const std::string& text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string StringUtils::ToUpper(const std::string& text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// Passing -1 selects the calling thread's errno. ENOENT gives "Error 2 No such file or directory"
// in an English locale.
std::string StringUtils::GetLastErrorString(int32_t errorNumber) {
  // Read errno before anything else can change it.
  const int number = errorNumber == -1 ? errno : errorNumber;
  char buffer[256] = {};
  const char* message = ErrorText(strerror_r(number, buffer, sizeof buffer), buffer);
  return "Error " + IntToNativeString(number) + " " + (message ? message : "");
}

void StringUtils::Replace(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position and the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping the inserted text lets a replacement contain the pattern: "a" to "aa" turns "aba"
    // into "aabaa" and stops.
    pos += to.size();
  }
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Empty text gives
// no piece at all. The text must not be an element of out, which is cleared before the text is
// read.
int32_t StringUtils::SplitStrings(std::vector<std::string>& out, const std::string& text,
                                  const std::string& delimiter) {
  out.clear();
  if (text.empty()) return 0;
  if (delimiter.empty()) {
    out.push_back(text);
    return 1;
  }
  size_t start = 0;
  size_t found;
  while ((found = text.find(delimiter, start)) != std::string::npos) {
    out.emplace_back(text, start, found - start);
    start = found + delimiter.size();
  }
  out.emplace_back(text, start);
  // The count is capped at INT32_MAX; out still holds all the pieces.
  return out.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(out.size());
}

// Puts separators only between items, so joining the pieces of SplitStrings with the same
// delimiter restores the text.
std::string StringUtils::CombineStrings(const std::vector<std::string>& items,
                                        const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) result += separator;
    result += items[i];
  }
  return result;
}

// Puts the newest error in front: adding component "A" with code 1 to "B:2" gives "A:1,B:2".
void ErrorUtils::AddComponentError(const std::string& component, int32_t code,
                                   std::string& errorText) {
  std::string codeText = StringUtils::IntToNativeString(code);
  if (!errorText.empty()) codeText += ",";
  errorText = component + ":" + codeText + errorText;
}

}  // namespace KivoUtils
