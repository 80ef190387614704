#pragma once
// Lower-case hexadecimal digests of the sign-in library.
#include <string>

namespace zubro::vek::internal {

enum HashType { kHashSha1 = 0, kHashSha256 = 1, kHashSha512 = 2 };

class HashGenerator {
 public:
  // False for an empty input or an unknown type (output unchanged).
  bool GenerateHash(int type, const std::string& input, std::string& output) const;
};

}  // namespace zubro::vek::internal
