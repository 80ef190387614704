/*
 * Turns a string into a lowercase hexadecimal SHA-1, SHA-256 or SHA-512 digest, with the algorithm
 * picked at run time by a type number.
 */
#include "signin/foundation/storage/HashGenerator.h"

#include <cryptopp/sha.h>

namespace zubro::vek::internal {

namespace {

template <typename Digest>
std::string HexDigest(const std::string& input) {
  unsigned char digest[Digest::DIGESTSIZE];
  Digest().CalculateDigest(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sizeof digest * 2);
  for (unsigned char b : digest) {
    // The high four bits go first, so byte 0xAF becomes "af" and a 32-byte digest gives 64
    // characters.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

}  // namespace

// Empty input or an unknown type returns false and leaves output unchanged.
bool HashGenerator::GenerateHash(int type, const std::string& input, std::string& output) const {
  if (input.empty()) return false;
  switch (type) {
    case kHashSha1: output = HexDigest<CryptoPP::SHA1>(input); return true;
    case kHashSha256: output = HexDigest<CryptoPP::SHA256>(input); return true;
    case kHashSha512: output = HexDigest<CryptoPP::SHA512>(input); return true;
    default: return false;
  }
}

}  // namespace zubro::vek::internal
