// kivo_codesign: signs and verifies bundle folders and single files.
//
// A signature is a manifest (format, identifier, authority names, and the SHA-256 digest of every
// file of the bundle, or of the single file) followed by an RSA-PSS (SHA-256) signature of the
// manifest in Base64. A bundle keeps it in "_CodeSignature/KivoSignature" (the folder
// "_CodeSignature" at the bundle's top is not sealed); a single file carries it at its end, followed
// by the block's length (8 bytes, little-endian) and the marker "KIVOSIG1".
//
// Usage:
//   kivo_codesign --generate-key [--if-missing] <private-key-file> <public-key-file>
//   kivo_codesign --sign --key=<private-key-file> [--identifier=<id>] [--authority=<name>]... <path>
//   kivo_codesign [--verbose] --verify [-R=anchor trusted] [--trusted-key=<file>] <path>
//   kivo_codesign -dvv [--trusted-key=<file>] <path>
// "--" ends the options: what follows is the path, even when it begins with "-".
// Keys are Base64 text: the private key as PKCS #8, the public key as X.509 SubjectPublicKeyInfo.
// Verification trusts the key given with --trusted-key, else the key this tool was built with; either
// only when it is a trusted file (platform/TrustedFile.h), or a descriptor "/proc/self/fd/N" that the
// caller checked.
// Exit status: 0 success, 1 not signed or does not verify, 2 usage or input error, 3 requirement
// not satisfied. The exit status is the answer; the text is for people. Wrong usage (an unknown option,
// an option without its value, a missing path) is named on standard error with the usage; --help
// prints the usage on standard output.
//
// Every path and file name in the output is escaped (a backslash or a control character becomes
// "\\" or "\xHH"), so no name can end a line or start one of its own: the lines
// "<path>: explicit requirement satisfied" and "Authority=<name>" come only from this tool.
// -dvv shows "Authority=" lines only when the signature was made by the trusted key and every sealed
// file verifies.
#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef KIVO_CODESIGN_TRUSTED_KEY
#define KIVO_CODESIGN_TRUSTED_KEY ""
#endif

namespace fs = std::filesystem;
using Signer = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Signer;
using Verifier = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier;

#include "../common/ToolArguments.h"
#include "../common/ToolFiles.h"
#include "platform/TrustedFile.h"

namespace {

using Failure = kivo_tools::ToolFailure;
using kivo_tools::Base64;
using kivo_tools::ReadWholeFile;
using kivo_tools::WriteFileAtomically;

constexpr const char* kSignatureFolder = "_CodeSignature";
constexpr const char* kSignatureFile = "_CodeSignature/KivoSignature";
constexpr char kTrailerMagic[8] = {'K', 'I', 'V', 'O', 'S', 'I', 'G', '1'};
// The largest signature block read, of a single file or a bundle: the manifest of a very large bundle
// (some 300,000 sealed files) with room to spare.
constexpr uint64_t kMaxSignatureBlock = 64ull << 20;
constexpr unsigned kKeyBits = 3072;

// A path or name as it may appear in the output: never a line break or another control character.
std::string Shown(const std::string& name) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out;
  CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

CryptoPP::RSA::PrivateKey LoadPrivateKey(const std::string& path) {
  CryptoPP::RSA::PrivateKey key;
  CryptoPP::StringSource src(Unbase64(ReadWholeFile(path)), true);
  key.BERDecode(src);
  return key;
}

// The key verification trusts decides what counts as signed: it is read only from a trusted file
// (platform/TrustedFile.h), one that nobody but root (or this process's own user) can have placed or
// changed. A caller that checked the file itself passes its descriptor as "/proc/self/fd/N".
CryptoPP::RSA::PublicKey LoadPublicKey(const std::string& path) {
  std::string text;
  if (path.rfind("/proc/self/fd/", 0) == 0) {
    text = ReadWholeFile(path);
  } else {
    const kivo::platform::TrustedFile file = kivo::platform::OpenTrustedFile(path);
    if (!file.ok()) throw Failure{2, "the trusted key is refused: " + file.reason()};
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure{2, "cannot read " + path};
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > (1u << 20)) throw Failure{2, path + " is too large for a key"};
    }
  }
  CryptoPP::RSA::PublicKey key;
  CryptoPP::StringSource src(Unbase64(text), true);
  key.BERDecode(src);
  return key;
}

std::string Sha256Hex(const std::string& data) {
  std::string out;
  CryptoPP::SHA256 h;
  CryptoPP::StringSource(data, true,
                         new CryptoPP::HashFilter(h, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false)));
  return out;
}

// A file the tool reads, opened once and read only through that descriptor: never through a link,
// never waiting (a FIFO put in a file's place cannot hold the tool up), and only when the opened
// object is a regular file. A file that cannot be opened fails with `status`, any other kind of
// file with 1 (it does not verify).
class InputFile {
 public:
  InputFile(const std::string& path, int status) : path_(path), status_(status) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Failure{status, "cannot read " + path};
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw Failure{1, "not a regular file: " + path};
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  // The size the open file had when it was opened.
  uint64_t size() const { return size_; }

  // Reads exactly `length` bytes at `offset`, or fails.
  void readAt(uint64_t offset, void* out, size_t length) const {
    auto* to = static_cast<char*>(out);
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, to + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure{status_, "cannot read " + path_};
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::string path_;
  int status_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Digest of the first `length` bytes of a file.
std::string Sha256HexOfFile(const InputFile& file, uint64_t length) {
  CryptoPP::SHA256 h;
  std::vector<unsigned char> buf(1 << 20);
  uint64_t at = 0;
  while (at < length) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, buf.size()));
    file.readAt(at, buf.data(), n);
    h.Update(buf.data(), n);
    at += n;
  }
  unsigned char d[CryptoPP::SHA256::DIGESTSIZE];
  h.Final(d);
  std::string out;
  CryptoPP::StringSource(d, sizeof d, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

bool IsBundle(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sealed-file lines of a bundle: "file <sha256> <relative path>" and "link <sha256 of target>
// <relative path>", sorted by path. Links are never followed.
std::vector<std::string> BundleEntries(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> entries;
  const fs::path base(root);
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(base);
    const std::string r = rel.generic_string();
    if (it.depth() == 0 && r == kSignatureFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (r.find('\n') != std::string::npos || r.find('\r') != std::string::npos)
      throw Failure{2, "file name with a line break: " + r};
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      entries.emplace_back(r, "link " + Sha256Hex(fs::read_symlink(it->path()).string()) + " " + r);
    } else if (fs::is_regular_file(st)) {
      const InputFile file(it->path().string(), 1);
      entries.emplace_back(r, "file " + Sha256HexOfFile(file, file.size()) + " " + r);
    } else if (!fs::is_directory(st)) {
      throw Failure{1, "unsupported file type: " + r};
    }
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> lines;
  for (auto& e : entries) lines.push_back(std::move(e.second));
  return lines;
}

// A single file's signature block, if it has one: the block and the length of the content before it.
std::optional<std::pair<std::string, uint64_t>> ReadTrailer(const InputFile& in) {
  const uint64_t size = in.size();
  if (size < 16) return std::nullopt;
  char tail[16];
  in.readAt(size - 16, tail, 16);
  if (std::memcmp(tail + 8, kTrailerMagic, 8) != 0) return std::nullopt;
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(tail[i]);
  if (len == 0 || len > kMaxSignatureBlock || len > size - 16) return std::nullopt;
  std::string block(static_cast<size_t>(len), '\0');
  in.readAt(size - 16 - len, block.data(), block.size());
  return std::make_pair(block, size - 16 - len);
}

struct Manifest {
  std::string format;
  std::string identifier;
  std::vector<std::string> authorities;
  std::vector<std::string> entries;
};

std::string ManifestText(const Manifest& m) {
  std::string t = "kivo-codesign 1\nformat " + m.format + "\nidentifier " + m.identifier + "\n";
  for (const auto& a : m.authorities) t += "authority " + a + "\n";
  for (const auto& e : m.entries) t += e + "\n";
  return t;
}

Manifest ParseManifest(const std::string& text) {
  Manifest m;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "kivo-codesign 1") throw Failure{1, "unknown signature format"};
  while (std::getline(in, line)) {
    auto rest = [&](const char* key) -> std::optional<std::string> {
      size_t n = std::strlen(key);
      if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ' ') return line.substr(n + 1);
      return std::nullopt;
    };
    if (auto v = rest("format")) m.format = *v;
    else if (auto v = rest("identifier")) m.identifier = *v;
    else if (auto v = rest("authority")) m.authorities.push_back(*v);
    else if (rest("file") || rest("link")) m.entries.push_back(line);
    else throw Failure{1, "damaged signature"};
  }
  return m;
}

// Checks a signature block and returns its manifest: the RSA signature must verify with `key`.
Manifest CheckBlock(const std::string& block, const CryptoPP::RSA::PublicKey& key) {
  const std::string marker = "signature ";
  size_t pos = block.rfind("\n" + marker);
  if (pos == std::string::npos) throw Failure{1, "damaged signature"};
  const std::string text = block.substr(0, pos + 1);
  std::string sigText = block.substr(pos + 1 + marker.size());
  while (!sigText.empty() && (sigText.back() == '\n' || sigText.back() == '\r')) sigText.pop_back();
  const std::string sig = Unbase64(sigText);
  Verifier verifier(key);
  if (sig.size() != verifier.SignatureLength() ||
      !verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(),
                              reinterpret_cast<const CryptoPP::byte*>(sig.data()), sig.size()))
    throw Failure{1, "invalid signature (not made by the trusted key, or modified)"};
  return ParseManifest(text);
}

// The signature block of `path` and the kind of object ("bundle" or "file"); for a file also the
// sealed-entry line of its content.
std::pair<std::string, std::string> ReadBlock(const std::string& path, std::vector<std::string>* fileEntry = nullptr) {
  if (IsBundle(path)) {
    // No more than a signature block can hold is read, whatever size the file claims.
    std::optional<InputFile> sig;
    try {
      sig.emplace(path + "/" + kSignatureFile, 1);
    } catch (const Failure&) {
      throw Failure{1, "not signed"};
    }
    if (sig->size() > kMaxSignatureBlock) throw Failure{1, "the signature is too large"};
    std::string block(static_cast<size_t>(sig->size()), '\0');
    sig->readAt(0, block.data(), block.size());
    return {block, "bundle"};
  }
  const InputFile file(path, 2);
  auto trailer = ReadTrailer(file);
  if (!trailer) throw Failure{1, "not signed"};
  if (fileEntry) fileEntry->push_back("file " + Sha256HexOfFile(file, trailer->second) + " .");
  return {trailer->first, "file"};
}

// Reads the signature of `path`, checks it with `key` (when given) and the sealed content.
Manifest VerifyPath(const std::string& path, const std::optional<CryptoPP::RSA::PublicKey>& key) {
  std::vector<std::string> actual;
  auto [block, format] = ReadBlock(path, key ? &actual : nullptr);
  if (!key) {
    // Display only: the manifest as written, unchecked.
    size_t pos = block.rfind("\nsignature ");
    return ParseManifest(pos == std::string::npos ? block : block.substr(0, pos + 1));
  }
  Manifest m = CheckBlock(block, *key);
  if (m.format != format) throw Failure{1, "signature made for another kind of object"};
  if (format == "bundle") actual = BundleEntries(path);
  if (actual != m.entries) {
    // Name the first difference.
    std::vector<std::string> diff;
    std::set_symmetric_difference(actual.begin(), actual.end(), m.entries.begin(), m.entries.end(),
                                  std::back_inserter(diff));
    std::string what = diff.empty() ? std::string("?") : diff.front().substr(diff.front().find(' ', 5) + 1);
    throw Failure{1, "a sealed file is missing, added or modified: " + what};
  }
  return m;
}

void Sign(const std::string& path, const std::string& keyFile, const std::string& identifier,
          const std::vector<std::string>& authorities) {
  Manifest m;
  m.identifier = identifier.empty() ? fs::path(path).filename().string() : identifier;
  m.authorities = authorities;
  for (const auto& a : authorities)
    if (a.find_first_of("\r\n") != std::string::npos) throw Failure{2, "authority with a line break"};
  if (m.identifier.find_first_of("\r\n") != std::string::npos) throw Failure{2, "identifier with a line break"};
  const bool bundle = IsBundle(path);
  uint64_t contentLength = 0;
  if (bundle) {
    m.format = "bundle";
    m.entries = BundleEntries(path);
  } else {
    m.format = "file";
    const InputFile file(path, 2);
    auto trailer = ReadTrailer(file);
    contentLength = trailer ? trailer->second : file.size();
    m.entries.push_back("file " + Sha256HexOfFile(file, contentLength) + " .");
  }
  const std::string text = ManifestText(m);
  CryptoPP::AutoSeededRandomPool rng;
  Signer signer(LoadPrivateKey(keyFile));
  std::string sig;
  CryptoPP::StringSource(text, true, new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(sig)));
  const std::string block = text + "signature " + Base64(sig) + "\n";
  if (bundle) {
    fs::create_directories(fs::path(path) / kSignatureFolder);
    WriteFileAtomically(path + "/" + kSignatureFile, block, 0644);
    return;
  }
  // Replace any earlier signature block at the end of the file.
  if (::truncate(path.c_str(), static_cast<off_t>(contentLength)) != 0) throw Failure{2, "cannot write " + path};
  std::ofstream out(path, std::ios::binary | std::ios::app);
  char len[8];
  uint64_t n = block.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.write(len, 8);
  out.write(kTrailerMagic, 8);
  out.flush();
  if (!out) throw Failure{2, "cannot write " + path};
}

void GenerateKey(const std::string& privateFile, const std::string& publicFile, bool ifMissing) {
  if (ifMissing && ::access(privateFile.c_str(), F_OK) == 0 && ::access(publicFile.c_str(), F_OK) == 0) return;
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey priv;
  priv.GenerateRandomWithKeySize(rng, kKeyBits);
  CryptoPP::RSA::PublicKey pub(priv);
  std::string privDer, pubDer;
  CryptoPP::StringSink ps(privDer), qs(pubDer);
  priv.DEREncode(ps);
  pub.DEREncode(qs);
  WriteFileAtomically(privateFile, Base64(privDer) + "\n", 0600);
  WriteFileAtomically(publicFile, Base64(pubDer) + "\n", 0644);
}

const char* kUsage =
    "usage: kivo_codesign --generate-key [--if-missing] <private-key> <public-key>\n"
    "       kivo_codesign --sign --key=<private-key> [--identifier=<id>] [--authority=<name>]... <path>\n"
    "       kivo_codesign [--verbose] --verify [-R=anchor trusted] [--trusted-key=<file>] <path>\n"
    "       kivo_codesign -dvv [--trusted-key=<file>] <path>\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_codesign", problem, kUsage); }

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  bool generate = false, ifMissing = false, sign = false, verify = false, display = false;
  std::string keyFile, identifier, requirement, trustedKey = KIVO_CODESIGN_TRUSTED_KEY;
  bool requirementGiven = false;
  std::vector<std::string> authorities, operands;
  bool optionsEnded = false;
  // "--key=FILE" and the like: the value, or the problem when there is none.
  auto valueOf = [](const std::string& a, const char* prefix, std::string& value) {
    value = a.substr(std::strlen(prefix));
    return value.empty() ? kivo_tools::NeedsValue(std::string(prefix, std::strlen(prefix) - 1)) + " (" + prefix + "...)"
                         : std::string();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string authority, problem;
    if (optionsEnded) operands.push_back(a);
    else if (a == "--") optionsEnded = true;
    else if (kivo_tools::IsHelp(a)) return kivo_tools::Help(kUsage);
    else if (a == "--generate-key") generate = true;
    else if (a == "--if-missing") ifMissing = true;
    else if (a == "--sign" || a == "-s") sign = true;
    else if (a == "--verify" || a == "-v") verify = true;
    else if (a == "--verbose") {
    } else if (a == "-dvv" || a == "-dv" || a == "-d" || a == "--display") display = true;
    else if (StartsWith(a, "--key=")) problem = valueOf(a, "--key=", keyFile);
    else if (StartsWith(a, "--identifier=")) problem = valueOf(a, "--identifier=", identifier);
    else if (StartsWith(a, "--authority=")) {
      problem = valueOf(a, "--authority=", authority);
      authorities.push_back(authority);
    } else if (StartsWith(a, "--trusted-key=")) problem = valueOf(a, "--trusted-key=", trustedKey);
    else if (StartsWith(a, "-R=")) {
      problem = valueOf(a, "-R=", requirement);
      requirementGiven = true;
    } else if (a == "--key" || a == "--identifier" || a == "--authority" || a == "--trusted-key" || a == "-R") {
      problem = kivo_tools::NeedsValue(a) + " (" + a + "=...)";
    } else if (StartsWith(a, "-")) problem = kivo_tools::UnknownOption(a);
    else operands.push_back(a);
    if (!problem.empty()) return Usage(problem);
  }
  try {
    if (generate + sign + verify + display != 1) {
      return Usage("give one of --generate-key, --sign, --verify or -dvv");
    }
    if (generate) {
      if (operands.size() != 2) return Usage("--generate-key needs a private and a public key file");
      GenerateKey(operands[0], operands[1], ifMissing);
      return 0;
    }
    if (operands.empty()) return Usage("a path is missing");
    if (operands.size() > 1) return Usage("more than one path: " + Shown(operands[0]) + " and " + Shown(operands[1]));
    const std::string path = operands[0];
    const std::string shown = Shown(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      std::cout << shown << ": No such file or directory\n";
      return 2;
    }
    if (sign) {
      if (keyFile.empty()) return Usage(kivo_tools::IsRequired("--key") + " with --sign");
      Sign(path, keyFile, identifier, authorities);
      std::cout << shown << ": signed " << (IsBundle(path) ? "bundle" : "file") << "\n";
      return 0;
    }
    if (display) {
      // Authority names are shown only from a signature made by the trusted key whose sealed
      // content verifies.
      Manifest m = VerifyPath(path, std::nullopt);
      bool trusted = false;
      if (!trustedKey.empty() && ::access(trustedKey.c_str(), R_OK) == 0) {
        try {
          m = VerifyPath(path, LoadPublicKey(trustedKey));
          trusted = true;
        } catch (const Failure&) {
        }
      }
      std::cout << "Executable=" << shown << "\nIdentifier=" << Shown(m.identifier) << "\nFormat=" << Shown(m.format)
                << "\n";
      if (trusted)
        for (const auto& a : m.authorities) std::cout << "Authority=" << Shown(a) << "\n";
      std::cout << "Sealed Resources files=" << m.entries.size() << "\n";
      return 0;
    }
    if (requirementGiven && requirement != "anchor trusted") {
      std::cout << shown << ": unsupported requirement: " << Shown(requirement) << "\n";
      return 3;
    }
    if (trustedKey.empty() || ::access(trustedKey.c_str(), R_OK) != 0) {
      std::cout << shown << ": no trusted key available\n";
      return 1;
    }
    VerifyPath(path, LoadPublicKey(trustedKey));
    std::cout << shown << ": valid on disk\n";
    if (requirementGiven) std::cout << shown << ": explicit requirement satisfied\n";
    return 0;
  } catch (const Failure& f) {
    std::cout << (operands.empty() ? std::string("kivo_codesign") : Shown(operands.back())) << ": " << Shown(f.message)
              << "\n";
    return f.status;
  } catch (const std::exception& e) {
    std::cout << (operands.empty() ? std::string("kivo_codesign") : Shown(operands.back())) << ": " << Shown(e.what())
              << "\n";
    return 2;
  }
}
