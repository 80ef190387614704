#pragma once
// KivoUtils::MemberContent: what the content signature of a signed member file covers.
//
// Beside the signature of a file's sampled digest ("MemberGUID"), each entry of the bundle's
// signature list (resources/AppInfo.json) carries "MemberContentGUID": a signature of the
// SHA-256 of a buffer (CryptUtils::OCE_SHA256_BUFFER) that binds the entry's path, the file's size
// and the SHA-256 of every byte of it:
//
//   "kivo-member-v1" NUL <MemberPath> NUL <size, decimal> NUL <SHA-256 of the whole file, lower-case hex>
//
// so a signature holds for one path and one content only. An empty file has one too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KivoUtils/CryptUtils.h"

namespace KivoUtils {

// An entry of the signature list as the content check needs it.
struct SignedMember {
  std::string memberPath;        // "MemberPath", as the list names it
  std::string contentSignature;  // "MemberContentGUID" (Base64); empty when the entry has none
};

class MemberContent {
 public:
  // The first field of the signed buffer: its format.
  static constexpr const char* kFormat = "kivo-member-v1";
  // Bytes read at a time when a file is digested: memory does not grow with the file's size.
  static constexpr size_t kReadBlock = 64 * 1024;

  // The signed buffer of the member at `memberPath` (as the list names it) with `size` bytes whose
  // SHA-256 is `hexDigest`.
  static std::string SignedBuffer(const std::string& memberPath, uint64_t size, const std::string& hexDigest);
  // The size and lower-case hexadecimal SHA-256 of the file open on `fd`, read from its first byte
  // to its end in blocks of kReadBlock. 0, or 4 when a read fails.
  static int DigestOfDescriptor(int fd, uint64_t& size, std::string& hexDigest);
  // SignedBuffer of the file open on `fd`, listed as `memberPath`. 0, or 4 when a read fails.
  static int SignedBufferOfDescriptor(int fd, const std::string& memberPath, std::string& buffer);
  // Whether the file open on `fd`, listed as `memberPath`, verifies against the content signature
  // `signature` with `key`: 0 when it does, 4 when a read fails, -1 for an empty signature, else
  // CryptUtils::CheckSignature's status.
  static int Verify(int fd, const std::string& memberPath, const std::string& signature,
                    const CryptUtils::OCEKey& key);
};

}  // namespace KivoUtils
