#pragma once
// A signing key made for one test, and the signatures the installer checks on signed files: an RSA
// signature with message recovery (PSS-R, SHA-1) over the digest of the file's sampled content,
// in Base64. The key is small (tests need speed, not strength) and lives only in memory.
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "KivoUtils/CryptUtils.h"

namespace kivo::test {

class MetadataSigner {
 public:
  explicit MetadataSigner(unsigned bits = 1024) {
    CryptoPP::AutoSeededRandomPool rng;
    key_.Initialize(rng, bits, 65537);
  }

  // Base64 SubjectPublicKeyInfo, as the deployment settings hold it.
  std::string publicKey() const {
    std::string der;
    CryptoPP::StringSink sink(der);
    CryptoPP::RSA::PublicKey(key_).DEREncode(sink);
    return Base64(der);
  }
  // Base64 PKCS #1 RSAPrivateKey.
  std::string privateKey() const {
    std::string der;
    CryptoPP::StringSink sink(der);
    key_.DEREncodePrivateKey(sink);
    return Base64(der);
  }

  // The signature of the file's sampled digest (SHA-256 by default, MD5 for OCE_MD5_FILE).
  std::string signFile(const std::string& path,
                       KivoUtils::CryptUtils::OCE_CryptType type = KivoUtils::CryptUtils::OCE_SHA256_FILE) const {
    uint64_t size = 0, length = 0;
    unsigned char* digest = nullptr;
    if (KivoUtils::CryptUtils::getFileHash(path, size, digest, length, type) != 0) {
      throw std::runtime_error("cannot hash " + path);
    }
    std::unique_ptr<unsigned char[]> owner(digest);
    return signBytes(std::string(reinterpret_cast<const char*>(digest), static_cast<size_t>(length)));
  }

  // The signature that recovers exactly these bytes.
  std::string signBytes(const std::string& message) const {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key_);
    std::string signature(signer.MaxSignatureLength(), '\0');
    const size_t n = signer.SignMessageWithRecovery(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                                    message.size(), nullptr, 0,
                                                    reinterpret_cast<CryptoPP::byte*>(signature.data()));
    signature.resize(n);
    return Base64(signature);
  }

 private:
  static std::string Base64(const std::string& bytes) {
    std::string out;
    CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
  }

  CryptoPP::RSA::PrivateKey key_;
};

}  // namespace kivo::test
