#pragma once
// KivoUtils::CryptUtils: code-signature checks of files on disk, RSA signature checks of signed
// files and buffers, and the digests they rest on.
//
// Code signatures are checked with the platform's signing tool: the signature must verify against
// the trusted key ("anchor trusted") and the authority names of its chain must name the maker.
// Signed data carries an MD5 or SHA-256 digest inside an RSA signature with message recovery
// (PSS-R, SHA-1).
#include <cstdint>
#include <string>

namespace CryptoPP {
class Integer;
}

namespace KivoUtils {

class CryptUtils {
 public:
  // What a signature covers.
  enum OCE_CryptType : int32_t {
    OCE_MD5_FILE = 0,       // MD5 of a file's sampled content
    OCE_MD5_BUFFER = 1,     // MD5 of a buffer
    OCE_SHA256_BUFFER = 3,  // SHA-256 of a buffer
    OCE_SHA256_FILE = 4,    // SHA-256 of a file's sampled content
  };

  // The input of CheckSignature. The six words from `modulus` on have the order of OCEKey.
  struct CryptData {
    OCE_CryptType hashType = OCE_MD5_FILE;
    std::string filePath;    // types 0 and 4
    std::string data;        // types 1 and 3
    uint64_t dataSize = 0;   // files: the size the file must have; buffers: bytes of data hashed
    const unsigned char* modulus = nullptr;  // big-endian unsigned
    uint64_t modulusLength = 0;
    const unsigned char* publicExponent = nullptr;
    uint64_t publicExponentLength = 0;
    const unsigned char* privateExponent = nullptr;  // not used by the check
    uint64_t privateExponentLength = 0;
    std::string signature;  // Base64
  };

  // A key read by GetRSAKeyFromString. The arrays are new[] arrays owned by the caller.
  struct OCEKey {
    unsigned char* modulus = nullptr;
    uint64_t modulusLength = 0;
    unsigned char* publicExponent = nullptr;
    uint64_t publicExponentLength = 0;
    unsigned char* privateExponent = nullptr;  // null for a public key
    uint64_t privateExponentLength = 0;
  };

  // The authority names of the file's code signature joined by "{|}", appended to `chain`, when the
  // signature verifies against the trusted key; otherwise `chain` is left as it was.
  static void GetCANameChain(const std::string& path, std::string& chain);
  // Empties `chain`, fills it with GetCANameChain; 0 when it is now non-empty, else 1.
  static int GetFileDSCANameChain(const std::string& path, std::string& chain);
  // Why the signing tool was refused the last time this process was to run it (the trusted-file
  // test's reason, which names the file), or "" when that time it was not: a failed check can then
  // tell that the tool, not the file, is at fault.
  static std::string LastCodeSignToolRefusal();
  // True when the chain names the maker (letter case, commas and full stops ignored).
  static bool VerifyZubroChainCertificate(const std::string& chain);

  // 0 with the file's size, or 4 when it cannot be examined.
  static int getFileSize(const std::string& path, uint64_t& size);
  // The sampled content of a file (the whole file below 1 MiB, else 4096-byte samples at a stride
  // chosen by size class) in a new[] array of bufferLength + 1 zero-filled bytes. 0, or 4 when the
  // file is empty or cannot be read.
  static int getFilebuffer(const std::string& path, uint64_t& size, unsigned char*& buffer,
                           uint64_t& bufferLength);
  // Digests in a new[] array one byte longer than the digest (the last byte 0). Always 0.
  static int getHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                     uint64_t& digestLength);
  static int getSHAHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                        uint64_t& digestLength);
  // Digest of getFilebuffer's content: SHA-256 for OCE_SHA256_FILE, MD5 for any other type. The
  // samples are hashed as they are read, so memory does not grow with the file's size.
  static int getFileHash(const std::string& path, uint64_t& fileSize, unsigned char*& digest,
                         uint64_t& digestLength, OCE_CryptType type);
  // The integer's big-endian unsigned bytes in a new[] array of its byte count.
  static unsigned char* getByteArray(const CryptoPP::Integer& value);

  // 0 valid; 1 library error (malformed key or signature); 2 invalid arguments; 3 no message can be
  // recovered; 4 file unreadable; 5 file size differs; 6 recovered message differs from the digest.
  static int CheckSignature(const CryptData& data);
  // 0 key read; 1 decoding error; 3 private key failed validation; 7 bytes after the key structure.
  static int GetRSAKeyFromString(OCEKey& key, const std::string& keyText, bool privateKey);
};

}  // namespace KivoUtils
