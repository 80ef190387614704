#pragma once
// A signature list of the earlier format, for tests of what still reads it: kivo_metasign writes
// lists of the current format only, so a test turns one of those into one of the earlier format
// (no "MemberListFormat", no "MemberSize" or "MemberProgram" in its entries) and signs its list
// again, over the paths alone, with the build's test key (support/SignedPayload.h). The entries'
// content signatures do not depend on the list's format and stay as they are.
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <json/json.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/MemberContent.h"
#include "support/SignedPayload.h"

namespace kivo::test {

// The Base64 signature, with the build's test key, of the SHA-256 of `buffer`, as kivo_metasign
// signs a list.
inline std::string SignWithTestKey(const std::string& buffer) {
  std::ifstream in(MetadataTestPrivateKey(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) throw std::runtime_error("the build's test key is missing: " + MetadataTestPrivateKey());
  CryptoPP::ByteQueue queue;
  CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
  CryptoPP::RSA::PrivateKey key;
  key.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
  CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(buffer.data()), buffer.size());
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
  std::string signature(signer.MaxSignatureLength(), '\0');
  signature.resize(signer.SignMessageWithRecovery(rng, digest, sizeof digest, nullptr, 0,
                                                  reinterpret_cast<CryptoPP::byte*>(signature.data())));
  std::string out;
  CryptoPP::StringSource(signature, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

// Rewrites the list at `listPath`, made by kivo_metasign, in the earlier format, signed again with
// the build's test key. Throws when it cannot be read.
inline void RewriteInEarlierFormat(const std::string& listPath) {
  using KivoUtils::MemberContent;
  Json::Value list;
  {
    std::ifstream in(listPath, std::ios::binary);
    if (!(in >> list) || !list.isObject()) throw std::runtime_error("not a signature list: " + listPath);
  }
  list.removeMember(MemberContent::kListFormatKey);
  std::vector<std::string> paths;
  for (Json::Value& member : list["MemberGUIDS"]) {
    member.removeMember(MemberContent::kSizeKey);
    member.removeMember(MemberContent::kProgramKey);
    paths.push_back(member["MemberPath"].asString());
  }
  list[MemberContent::kListSignatureKey] =
      SignWithTestKey(MemberContent::ListBuffer(list[MemberContent::kListIdKey].asString(), paths));
  std::ofstream(listPath, std::ios::binary | std::ios::trunc) << list;
}

}  // namespace kivo::test
