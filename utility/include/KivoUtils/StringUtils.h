#pragma once
// StringUtils: the installer's static text functions.
//
// Text is UTF-8 in standard strings everywhere; the "native" and "UTF-8" forms are the same bytes.
// Every function is stateless and may be called from any thread. None throws on its own.
//
// Several functions take a trailing untyped `logger` (a kivo::Logger*, or null); where a function
// logs, the line goes to that logger, else to the process-wide log entry (see LogEntry.h).
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KivoUtils {

class StringUtils {
 public:
  // ---- Conversions and numbers -------------------------------------------------------------------

  // Native text and UTF-8 are the same bytes: these copy. Always true.
  static bool NativeToUTF8(const std::string& in, std::string& out, void* logger = nullptr);
  static std::string NativeToUTF8(const std::string& in, void* logger = nullptr);
  // A null `in` gives an empty `out`.
  static bool UTF8ToNative(const char* in, std::string& out, void* logger = nullptr);
  static bool UTF8ToNative(const std::string& in, std::string& out, void* logger = nullptr);
  static std::string UTF8ToNative(const std::string& in, void* logger = nullptr);

  // Decimal text ("%d" / "%lld"). Always true.
  static bool IntToNativeString(int32_t value, std::string& out, void* logger = nullptr);
  static std::string IntToNativeString(int32_t value);
  static std::string IntToUTF8(int32_t value);
  static bool LongToNativeString(int64_t value, std::string& out);
  // Fixed-point with six decimals ("%f"): 50 becomes "50.000000". Any magnitude is written in full.
  static bool DoubleToNativeString(double value, std::string& out);
  // The C library's "%p" text of the pointer.
  static bool PtrToNativeStr(const void* pointer, std::string& out, void* logger = nullptr);

  // Leading white space, optional sign, decimal digits up to the first other character; 0 when
  // there are none. Values beyond the result's range give its largest or smallest value.
  static int32_t NativeStringToInt(const std::string& text, void* logger = nullptr);
  static int64_t UTF8ToLong(const std::string& text, void* logger = nullptr);
  // 0 for an empty text; hexadecimal when the text begins with "0x" or "0X"; decimal otherwise
  // (no octal: "010" is 10). Beyond the 64-bit range: the largest or smallest 64-bit value.
  static int64_t NativeStringToLong(const std::string& text, void* logger = nullptr);

  // ---- Identifiers, case and error texts ---------------------------------------------------------

  // A new random UUID: 36 upper-case hexadecimal characters in groups 8-4-4-4-12, no braces.
  // Always true; every call gives a new value.
  static bool GUIDString(std::string& out);
  // ASCII letters mapped; every other byte (UTF-8 sequences included) unchanged.
  static std::string ToLower(const std::string& text);
  static std::string ToUpper(const std::string& text);
  // "Error <n> <system message>"; -1 means the calling thread's current errno.
  static std::string GetLastErrorString(int32_t errorNumber);

  // ---- Replacing, splitting and joining ----------------------------------------------------------

  // Replaces every occurrence of `from`, left to right without overlap; the search resumes after
  // the inserted text. An empty `from` changes nothing.
  static void Replace(std::string& text, const std::string& from, const std::string& to);
  // Clears `out` and fills it with the fields of `text` between occurrences of `delimiter`, empty
  // fields kept. An empty text gives no field; an empty delimiter gives the whole text as one field.
  // Returns the number of fields.
  static int32_t SplitStrings(std::vector<std::string>& out, const std::string& text,
                              const std::string& delimiter);
  static std::string CombineStrings(const std::vector<std::string>& items,
                                    const std::string& separator);

  // ---- Versions ----------------------------------------------------------------------------------

  // A five-part version, most significant part first. Missing parts are 0, so 1.2 equals 1.2.0.
  struct PackageVersion {
    std::array<int64_t, 5> parts{};
  };

  // Sets part i to the atoi value of dotted field i for the first five fields; parts without a
  // field keep their value, fields after the fifth are ignored. Always true.
  static bool GetPackageVersionFromPackageVersionString(const std::string& text,
                                                        PackageVersion& version);
  // Always five parts, for example "5.2.0.0.0". Always true.
  static bool GetPackageVersionStringFromPackageVersion(const PackageVersion& version,
                                                        std::string& out);
  // -1, 0 or 1; the first differing part decides.
  static int32_t ComparePackageVersion(const PackageVersion& a, const PackageVersion& b);
  // Free-length dotted versions (see GetVersionAsArray): the first differing element decides;
  // when the common part is equal the longer one is higher, so 1.2 is lower than 1.2.0.
  static int32_t CompareNumericalVersionStrings(const std::string& a, std::string b);

  // ---- Base64 ------------------------------------------------------------------------------------

  // Decodes the zero-terminated `text` (standard alphabet; blanks, line breaks and other bytes
  // outside the alphabet's range are skipped). `length` only has to be non-zero. On failure
  // returns false and leaves the outputs unchanged.
  static bool DecodeBase64Data(const char* text, int32_t length, std::string& out,
                               void* logger = nullptr);
  // On success sets byteCount and, when `bytes` is not null and the count is above 0, *bytes to a
  // new array (release with delete[]). Nothing decoded leaves *bytes untouched.
  static bool DecodeBase64Data(const char* text, int32_t length, unsigned char** bytes,
                               int32_t& byteCount, void* logger = nullptr);

  // ---- URL text and parameters -------------------------------------------------------------------

  // Percent-encodes every byte except A-Z, a-z, 0-9 and - _ . ! ~ * ' ( ), as "%" and two upper-case
  // hexadecimal digits. False (text unchanged) when the text is not valid UTF-8.
  static bool GetURLEncodedString(std::string& text);
  // Replaces every "%" and two hexadecimal digits by that byte ("+" stays). False (text unchanged)
  // for a "%" without two hexadecimal digits or a result that is not valid UTF-8.
  static bool GetURLDecodedString(std::string& text);
  // Adds the key=value pairs after the url's first "?" to params (not cleared; last value wins;
  // nothing decoded). False only for an empty url.
  static bool GetURLQueryParamsList(const std::string& url,
                                    std::map<std::string, std::string>& params);

  // ---- Gzip --------------------------------------------------------------------------------------

  // The largest output GunzipString produces; a member that inflates to more fails.
  static constexpr size_t kMaxGunzipOutputBytes = size_t{256} * 1024 * 1024;

  // Decompresses the first gzip member (bytes after it are ignored). True only when the member
  // ended intact (checksum and length verified); damaged, truncated or non-gzip data, or output
  // above kMaxGunzipOutputBytes, give false with `out` empty. An empty `in` gives an empty `out` and true.
  static bool GunzipString(const std::string& in, std::string& out);
};

// A dotted version as numbers, one per field, each read with NativeStringToLong (so "0x" fields are
// hexadecimal). An empty text gives an empty array.
std::vector<int64_t> GetVersionAsArray(const std::string& text);

}  // namespace KivoUtils
