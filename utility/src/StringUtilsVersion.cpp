// Dotted versions: the fixed five-part PackageVersion and free-length numerical version strings.
//
// The two follow different rules on purpose. A PackageVersion has five parts and missing parts are
// 0, so 1.2 equals 1.2.0. A numerical version string has as many parts as it has fields, and when
// one is a prefix of the other the longer one is higher, so 1.2 is lower than 1.2.0.
#include <string>
#include <vector>

#include "KivoUtils/StringUtils.h"

namespace KivoUtils {

bool StringUtils::GetPackageVersionFromPackageVersionString(const std::string& text,
                                                            PackageVersion& version) {
  std::vector<std::string> fields;
  SplitStrings(fields, text, ".");
  for (size_t i = 0; i < fields.size() && i < version.parts.size(); ++i) {
    version.parts[i] = NativeStringToInt(fields[i]);
  }
  return true;
}

bool StringUtils::GetPackageVersionStringFromPackageVersion(const PackageVersion& version,
                                                            std::string& out) {
  std::string text;
  for (size_t i = 0; i < version.parts.size(); ++i) {
    std::string part;
    LongToNativeString(version.parts[i], part);
    if (i > 0) text += ".";
    text += part;
  }
  out = std::move(text);
  return true;
}

int32_t StringUtils::ComparePackageVersion(const PackageVersion& a, const PackageVersion& b) {
  for (size_t i = 0; i < a.parts.size(); ++i) {
    if (a.parts[i] < b.parts[i]) return -1;
    if (a.parts[i] > b.parts[i]) return 1;
  }
  return 0;
}

std::vector<int64_t> GetVersionAsArray(const std::string& text) {
  std::vector<std::string> fields;
  StringUtils::SplitStrings(fields, text, ".");
  std::vector<int64_t> numbers;
  numbers.reserve(fields.size());
  for (const std::string& field : fields) numbers.push_back(StringUtils::NativeStringToLong(field));
  return numbers;
}

int32_t StringUtils::CompareNumericalVersionStrings(const std::string& a, std::string b) {
  const std::vector<int64_t> left = GetVersionAsArray(a);
  const std::vector<int64_t> right = GetVersionAsArray(b);
  const size_t common = left.size() < right.size() ? left.size() : right.size();
  for (size_t i = 0; i < common; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace KivoUtils
