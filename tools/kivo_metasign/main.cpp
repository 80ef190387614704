// kivo_metasign: key pairs and signatures for the installer's signed member files.
//
// A signature is an RSA signature with message recovery (PSS-R, SHA-1) over the digest of the
// file's sampled content, as the installer checks it: SHA-256 for the bundle's member files, MD5
// for the desktop manager's signed settings. It is written as one line of Base64.
//
// Usage:
//   kivo_metasign --generate-key [--if-missing] <private-key-file> <public-key-file>
//   kivo_metasign --sign --key=<private-key-file> [--hash=sha256|md5] <file>
//   kivo_metasign --appinfo --key=<private-key-file> --root=<folder> --out=<file> [--version=<text>]
//                 [<relative path>...]
// Keys are Base64 text: the private key as PKCS #1 RSAPrivateKey (written with mode 0600), the
// public key as X.509 SubjectPublicKeyInfo. --appinfo writes the signature list of the bundle: one
// entry per relative path (below --root, a regular file), in the order given, with two signatures:
// "MemberGUID" of the file's sampled SHA-256 digest (what the start-up checks read; left out for an
// empty file, which has no sampled content) and "MemberContentGUID" of the buffer that binds the
// list's identity, the path, the size and the SHA-256 of the whole file (KivoUtils::MemberContent;
// what the install engine and the page's resources check). The list's identity, "MemberListGUID",
// is drawn at random for every run, so that no entry of one list verifies in another. The list's own
// signature, "MemberListSignature", covers its identity and, for each of its entries, the path, the
// size ("MemberSize") and whether the file is a program ("MemberProgram": it has an exec bit when
// it is signed), in the list format "MemberListFormat" names (KivoUtils::MemberContent::ListBuffer):
// an entry taken out of the list, or added to it, or a size or a program mark changed, fails the
// check of the list. Root's private copy of another vendor's media makes the files marked as
// programs executable, and no other. A path given twice is refused; no path gives an empty list.
// Exit status: 0 success, 1 signing failed, 2 usage or input error (wrong usage is named on standard
// error with the usage; --help prints the usage on standard output).
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/MemberContent.h"

#include "../common/ToolArguments.h"
#include "../common/ToolFiles.h"

namespace {

using Failure = kivo_tools::ToolFailure;
using kivo_tools::Base64;
using kivo_tools::ReadWholeFile;
using kivo_tools::WriteFileAtomically;

using Signer = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;
constexpr unsigned kKeyBits = 3072;  // exponent 65537

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void GenerateKey(const std::string& privatePath, const std::string& publicPath, bool ifMissing) {
  const bool havePrivate = Exists(privatePath), havePublic = Exists(publicPath);
  if (ifMissing && havePrivate && havePublic) return;
  if (ifMissing && (havePrivate || havePublic)) throw Failure{2, "only one half of the key pair exists"};
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey key;
  key.Initialize(rng, kKeyBits, 65537);
  std::string privateDer, publicDer;
  CryptoPP::StringSink privateSink(privateDer);
  key.DEREncodePrivateKey(privateSink);  // PKCS #1 RSAPrivateKey
  CryptoPP::RSA::PublicKey publicKey(key);
  CryptoPP::StringSink publicSink(publicDer);
  publicKey.DEREncode(publicSink);  // SubjectPublicKeyInfo
  WriteFileAtomically(privatePath, Base64(privateDer) + "\n", 0600);
  WriteFileAtomically(publicPath, Base64(publicDer) + "\n", 0644);
}

CryptoPP::RSA::PrivateKey LoadPrivateKey(const std::string& path) {
  std::string text = ReadWholeFile(path);
  CryptoPP::ByteQueue queue;
  CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
  CryptoPP::RSA::PrivateKey key;
  try {
    key.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
  } catch (const CryptoPP::Exception&) {
    throw Failure{2, "not an RSA private key: " + path};
  }
  CryptoPP::AutoSeededRandomPool rng;
  if (!key.Validate(rng, 3)) throw Failure{2, "the private key does not validate: " + path};
  return key;
}

// The Base64 signature of a digest.
std::string SignDigest(const CryptoPP::RSA::PrivateKey& key, const unsigned char* digest, uint64_t digestLength) {
  CryptoPP::AutoSeededRandomPool rng;
  Signer signer(key);
  std::string signature(signer.MaxSignatureLength(), '\0');
  const size_t length = signer.SignMessageWithRecovery(
      rng, digest, static_cast<size_t>(digestLength), nullptr, 0,
      reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(length);
  return Base64(signature);
}

// The Base64 signature of the file's sampled digest.
std::string SignFile(const CryptoPP::RSA::PrivateKey& key, const std::string& path,
                     KivoUtils::CryptUtils::OCE_CryptType type) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Failure{2, "not a regular file: " + path};
  if (st.st_size == 0) throw Failure{2, "an empty file cannot be signed: " + path};
  uint64_t size = 0, digestLength = 0;
  unsigned char* digest = nullptr;
  if (KivoUtils::CryptUtils::getFileHash(path, size, digest, digestLength, type) != 0) {
    throw Failure{2, "cannot read " + path};
  }
  std::unique_ptr<unsigned char[]> owner(digest);
  return SignDigest(key, digest, digestLength);
}

// The Base64 content signature of the file at `path`, listed as `memberPath` in the list of identity
// `listId`: the SHA-256 of its signed buffer (KivoUtils::MemberContent), read through one descriptor
// opened without following a link. `size` receives the size of what was read, `program` whether the
// file has an exec bit.
std::string SignContent(const CryptoPP::RSA::PrivateKey& key, const std::string& path, const std::string& listId,
                        const std::string& memberPath, uint64_t& size, bool& program) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw Failure{2, "not a regular file: " + path};
  }
  program = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  std::string hexDigest;
  const int rc = KivoUtils::MemberContent::DigestOfDescriptor(fd, size, hexDigest);
  ::close(fd);
  if (rc != 0) throw Failure{2, "cannot read " + path};
  const std::string buffer = KivoUtils::MemberContent::SignedBuffer(listId, memberPath, size, hexDigest);
  unsigned char* digest = nullptr;
  uint64_t digestLength = 0;
  KivoUtils::CryptUtils::getSHAHash(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), digest,
                                    digestLength);
  std::unique_ptr<unsigned char[]> owner(digest);
  return SignDigest(key, digest, digestLength);
}

// A new list's identity: 128 random bits written as a GUID (upper-case hexadecimal, 8-4-4-4-12).
std::string NewListId() {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::byte bits[16];
  rng.GenerateBlock(bits, sizeof bits);
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (size_t i = 0; i < sizeof bits; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bits[i] >> 4]);
    id.push_back(kHex[bits[i] & 0x0f]);
  }
  return id;
}

// A member path below the root: relative, no empty, "." or ".." component.
bool IsPlainRelativePath(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

void WriteAppInfo(const CryptoPP::RSA::PrivateKey& key, const std::string& root, const std::string& out,
                  const std::string& version, const std::vector<std::string>& members) {
  Json::Value document(Json::objectValue);
  document["version"] = version;
  const std::string listId = NewListId();
  document[KivoUtils::MemberContent::kListIdKey] = listId;
  document[KivoUtils::MemberContent::kListFormatKey] = KivoUtils::MemberContent::kListFormatWithFacts;
  Json::Value list(Json::arrayValue);
  std::vector<KivoUtils::ListedFile> files;
  std::set<std::string> listed;
  for (const std::string& relative : members) {
    if (!IsPlainRelativePath(relative)) throw Failure{2, "not a plain relative path: " + relative};
    if (!listed.insert(relative).second) throw Failure{2, "given twice: " + relative};
    // Every folder on the way must be a real folder of the root, not a link leading elsewhere.
    std::string path = root;
    size_t start = 0;
    while (true) {
      const size_t end = relative.find('/', start);
      path += "/" + relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) throw Failure{2, "missing: " + path};
      if (end == std::string::npos) break;
      if (!S_ISDIR(st.st_mode)) throw Failure{2, "not a folder: " + path};
      start = end + 1;
    }
    Json::Value entry(Json::objectValue);
    entry["MemberPath"] = relative;
    uint64_t size = 0;
    bool program = false;
    const std::string content = SignContent(key, path, listId, relative, size, program);
    if (size > 0) entry["MemberGUID"] = SignFile(key, path, KivoUtils::CryptUtils::OCE_SHA256_FILE);
    entry["MemberContentGUID"] = content;
    entry[KivoUtils::MemberContent::kSizeKey] = Json::Value(static_cast<Json::UInt64>(size));
    entry[KivoUtils::MemberContent::kProgramKey] = program;
    files.push_back({relative, size, program});
    list.append(entry);
  }
  document["MemberGUIDS"] = list;
  // The list's own signature, over its identity and the path, size and kind of each of its entries.
  const std::string buffer = KivoUtils::MemberContent::ListBuffer(listId, files);
  unsigned char* digest = nullptr;
  uint64_t digestLength = 0;
  KivoUtils::CryptUtils::getSHAHash(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), digest,
                                    digestLength);
  std::unique_ptr<unsigned char[]> owner(digest);
  document[KivoUtils::MemberContent::kListSignatureKey] = SignDigest(key, digest, digestLength);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  WriteFileAtomically(out, Json::writeString(builder, document) + "\n", 0644);
}

const char* kUsage =
    "usage: kivo_metasign --generate-key [--if-missing] <private-key> <public-key>\n"
    "       kivo_metasign --sign --key=<private-key> [--hash=sha256|md5] <file>\n"
    "       kivo_metasign --appinfo --key=<private-key> --root=<folder> --out=<file> "
    "[--version=<text>] [<relative path>...]\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_metasign", problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  bool generate = false, ifMissing = false, sign = false, appInfo = false;
  std::string keyFile, hash = "sha256", root, out, version = "1.0";
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // The options with a value take it as "--name=VALUE".
    std::string* target = name == "--key" ? &keyFile : name == "--hash" ? &hash : name == "--root" ? &root
                        : name == "--out" ? &out : name == "--version" ? &version : nullptr;
    if (kivo_tools::IsHelp(a)) return kivo_tools::Help(kUsage);
    else if (a == "--generate-key") generate = true;
    else if (a == "--if-missing") ifMissing = true;
    else if (a == "--sign") sign = true;
    else if (a == "--appinfo") appInfo = true;
    else if (target != nullptr) {
      if (eq == std::string::npos || eq + 1 == a.size()) {
        return Usage(kivo_tools::NeedsValue(name) + " (" + name + "=...)");
      }
      *target = a.substr(eq + 1);
    } else if (StartsWith(a, "--")) return Usage(kivo_tools::UnknownOption(a));
    else operands.push_back(a);
  }
  if (static_cast<int>(generate) + static_cast<int>(sign) + static_cast<int>(appInfo) != 1) {
    return Usage("give one of --generate-key, --sign or --appinfo");
  }
  try {
    if (generate) {
      if (operands.size() != 2) return Usage("--generate-key needs a private and a public key file");
      GenerateKey(operands[0], operands[1], ifMissing);
      return 0;
    }
    if (keyFile.empty()) return Usage(kivo_tools::IsRequired("--key"));
    if (sign) {
      if (hash != "sha256" && hash != "md5") return Usage("--hash " + hash + " is not sha256 or md5");
      if (operands.size() != 1) return Usage("--sign needs one file");
      const auto type = hash == "md5" ? KivoUtils::CryptUtils::OCE_MD5_FILE : KivoUtils::CryptUtils::OCE_SHA256_FILE;
      std::cout << SignFile(LoadPrivateKey(keyFile), operands[0], type) << "\n";
      return 0;
    }
    if (root.empty()) return Usage(kivo_tools::IsRequired("--root") + " with --appinfo");
    if (out.empty()) return Usage(kivo_tools::IsRequired("--out") + " with --appinfo");
    WriteAppInfo(LoadPrivateKey(keyFile), root, out, version, operands);
    return 0;
  } catch (const Failure& f) {
    std::cerr << "kivo_metasign: " << f.message << "\n";
    return f.status;
  } catch (const CryptoPP::Exception& e) {
    std::cerr << "kivo_metasign: " << e.what() << "\n";
    return 1;
  }
}
