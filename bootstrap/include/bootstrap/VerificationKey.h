#pragma once
// The key record that verifies the installer bundle's signed member files, and the check of one
// file against its signature (an RSA signature with message recovery over the SHA-256 digest of the
// file's sampled content, Base64).
#include <string>

#include "KivoUtils/CryptUtils.h"

// Reads a Base64 key (SubjectPublicKeyInfo; PKCS #1 RSAPrivateKey with `privateKey`) into `key`.
// Whatever `key` held before is released. When the text is not a key, every field is zero, so that
// every later check with the record fails.
void makeVerificationKey(KivoUtils::CryptUtils::OCEKey& key, const std::string& keyText,
                         bool privateKey = false);
// Releases the arrays of the record and sets all six fields to zero.
void clearVerificationKey(KivoUtils::CryptUtils::OCEKey& key);
// True exactly when the file exists and the signature verifies for its content with the key.
// The installer's bundle files are found as on a case-insensitive volume: when nothing exists at
// the path, the one entry of its folder whose name differs only in letter case stands for it; a
// folder holding two such spellings of the name is refused, since either could be read.
bool verifyFileSignature(const KivoUtils::CryptUtils::OCEKey& key, const std::string& path,
                         const std::string& signature);
