// CryptUtils on Crypto++ and the code-signing tool.
#include "KivoUtils/CryptUtils.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "crypt/CodeSignTool.h"
#include "platform/ProgramStart.h"
#include "platform/TrustedFile.h"

extern char** environ;

namespace KivoUtils {
namespace crypt {
namespace {
std::mutex gToolMutex;
std::optional<CodeSignTool> gToolOverride;
}  // namespace

CodeSignTool GetCodeSignTool() {
  std::lock_guard<std::mutex> lock(gToolMutex);
  if (gToolOverride) return *gToolOverride;
  const char* named = std::getenv(kCodeSignToolVariable);
  return CodeSignTool{named != nullptr && *named != '\0' ? named : kInstalledCodeSignTool, ""};
}

void SetCodeSignToolOverride(const std::optional<CodeSignTool>& tool) {
  std::lock_guard<std::mutex> lock(gToolMutex);
  gToolOverride = tool;
}
}  // namespace crypt

namespace {

constexpr const char* kClass = "CryptUtils";

std::mutex gRefusalMutex;
std::string gToolRefusal;  // the last run's refusal of the tool

void NoteToolRefusal(const std::string& reason) {
  std::lock_guard<std::mutex> lock(gRefusalMutex);
  gToolRefusal = reason;
}
constexpr const char* kChainSeparator = "{|}";

// Runs the signing tool with `args` (no shell) and returns its standard output and standard error,
// read to their end, as one text, and its exit status (-1 when it did not exit normally). False when
// it could not be started, or did not finish within the tool's deadline (it is then killed). The
// tool, and the key file it is told to trust, are trusted files (platform/TrustedFile.h): the
// descriptors that were checked are what the child runs and reads.
bool RunTool(const crypt::CodeSignTool& tool, std::vector<std::string> args, const std::string& path,
             std::string& output, int& exitStatus) {
  exitStatus = -1;
  kivo::platform::TrustedFile program = kivo::platform::OpenTrustedFile(tool.toolPath);
  NoteToolRefusal(program.reason());
  if (!program.ok()) {
    LogMessage(nullptr, kClass, kivo::LOG_ERROR, "The code-signing tool is refused: %s", program.reason().c_str());
    return false;
  }
  kivo::platform::TrustedFile key;
  if (!tool.trustedKeyFile.empty()) {
    key = kivo::platform::OpenTrustedFile(tool.trustedKeyFile);
    if (!key.ok()) {
      LogMessage(nullptr, kClass, kivo::LOG_ERROR, "The trusted key file is refused: %s", key.reason().c_str());
      return false;
    }
    args.push_back("--trusted-key=" + key.descriptorPath());
  }
  // The tool's options, then "--" and the path, so that no path is ever read as an option.
  args.push_back("--");
  args.push_back(path);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.toolPath.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The tool gets the pipe as its output and error, the key file it is told to read and nothing else
  // of this process's.
  kivo::platform::ProgramLaunch launch;
  launch.programFd = program.fd();
  launch.argv = argv.data();
  launch.envp = environ;
  launch.streams[STDIN_FILENO] = kivo::platform::ProgramLaunch::kNullStream;
  launch.streams[STDOUT_FILENO] = fds[1];
  launch.streams[STDERR_FILENO] = fds[1];
  if (key.ok()) launch.handOn.push_back(key.fd());
  int startError = 0;
  const pid_t pid = kivo::platform::StartProgram(launch, startError);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  // Read to the end and wait for the exit, both within the deadline: the tool may take a while on a
  // large bundle before it prints anything, but never for ever.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + tool.deadline;
  auto millisecondsLeft = [&]() -> int {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  };
  bool late = false;
  char buf[4096];
  for (;;) {
    const int wait = millisecondsLeft();
    if (wait == 0) {
      late = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  pid_t waited = 0;
  while (!late) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR)) break;
    if (millisecondsLeft() == 0) {
      late = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (late) {
    ::kill(pid, SIGKILL);
    // A killed process ends at once; the wait is bounded all the same.
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    LogMessage(nullptr, kClass, kivo::LOG_ERROR,
               "The code-signing tool did not finish within %lld seconds and was stopped",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(tool.deadline).count()));
    return false;
  }
  if (waited == pid && WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
  return true;
}

// Appends the rest of every line of `text` that begins with `prefix` to `out`, "{|}" between items.
void CollectLines(const std::string& text, const std::string& prefix, std::string& out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) == 0) {
      if (!out.empty()) out += kChainSeparator;
      out += line.substr(prefix.size());
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

unsigned char* NewDigestArray(const unsigned char* digest, size_t n) {
  auto* out = new unsigned char[n + 1];
  std::memcpy(out, digest, n);
  out[n] = 0;
  return out;
}

// Where a file's digest samples lie: `count` samples of `length` bytes, sample i at i * stride.
struct Sampling {
  uint64_t stride = 0;
  uint64_t length = 0;
  uint64_t count = 0;
};

// The whole file below 1 MiB, else 4096 bytes at a stride chosen by size class. `size` > 0.
Sampling SamplingFor(uint64_t size) {
  if (size < 1048576ULL) return {size, size, 1};
  const uint64_t stride = size < 10485760ULL ? 102400ULL : size < 104857600ULL ? 1024000ULL : 10240000ULL;
  return {stride, 4096, size / stride + 1};
}

// Opens the file for its samples: 0 with the open descriptor, its size and sampling, or 4 when it
// cannot be opened or is empty. Non-blocking, so that a pipe in its place cannot hold the caller up.
int OpenSampled(const std::string& path, int& fd, uint64_t& size, Sampling& sampling) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 4;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    fd = -1;
    return 4;
  }
  size = static_cast<uint64_t>(st.st_size);
  sampling = SamplingFor(size);
  return 0;
}

// Hands the samples to `take` (bytes, count) in order, in pieces of at most 16 KiB, read with pread
// from `fd`; the bytes of a sample that lie past the end of the file are given as zeros. 0, or 4 on
// a read error.
template <typename Take>
int ReadSamples(int fd, const Sampling& sampling, Take&& take) {
  constexpr size_t kPiece = 16384;
  unsigned char piece[kPiece];
  for (uint64_t i = 0; i < sampling.count; ++i) {
    const uint64_t start = i * sampling.stride;
    uint64_t done = 0;
    bool atEnd = false;
    while (done < sampling.length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, sampling.length - done));
      size_t got = 0;
      while (!atEnd && got < want) {
        const ssize_t n = ::pread(fd, piece + got, want - got, static_cast<off_t>(start + done + got));
        if (n > 0) got += static_cast<size_t>(n);
        else if (n == 0) atEnd = true;
        else if (errno != EINTR) return 4;
      }
      std::memset(piece + got, 0, want - got);
      take(static_cast<const unsigned char*>(piece), want);
      done += want;
    }
  }
  return 0;
}

}  // namespace

// The decision rests on the tool's exit status alone: 0 means the signature was made by the trusted
// key, every sealed file of that very path verified and the requirement is satisfied. Its text is
// only logged. The authority names are then read from the display run, which shows them only for a
// signature whose sealed content verified, and which must succeed as well.
void CryptUtils::GetCANameChain(const std::string& path, std::string& chain) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  const crypt::CodeSignTool tool = crypt::GetCodeSignTool();
  std::string output;
  int status = -1;
  if (!RunTool(tool, {"--verbose", "--verify", "-R=anchor trusted"}, path, output, status)) {
    LogMessage(nullptr, kClass, kivo::LOG_ERROR,
               "Certificate validation failed. CodeSign verify output: %s", "");
    return;
  }
  if (status != 0) {
    std::string verify;
    CollectLines(output, path, verify);
    verify = StringUtils::ToLower(verify);
    LogMessage(nullptr, kClass, kivo::LOG_ERROR,
               "Certificate validation failed. CodeSign verify output: %s", verify.c_str());
    return;
  }
  std::string display;
  if (!RunTool(tool, {"-dvv"}, path, display, status) || status != 0) return;
  CollectLines(display, "Authority=", chain);
}

std::string CryptUtils::LastCodeSignToolRefusal() {
  std::lock_guard<std::mutex> lock(gRefusalMutex);
  return gToolRefusal;
}

int CryptUtils::GetFileDSCANameChain(const std::string& path, std::string& chain) {
  chain.clear();
  GetCANameChain(path, chain);
  return chain.empty() ? 1 : 0;
}

bool CryptUtils::VerifyZubroChainCertificate(const std::string& chain) {
  std::string c = StringUtils::ToLower(chain);
  c.erase(std::remove_if(c.begin(), c.end(), [](char ch) { return ch == ',' || ch == '.'; }), c.end());
  for (const char* form : {"zubro systems incorporated", "zubro systems inc", "zubro inc"})
    if (c.find(form) != std::string::npos) return true;
  return false;
}

int CryptUtils::getFileSize(const std::string& path, uint64_t& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 4;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int CryptUtils::getFilebuffer(const std::string& path, uint64_t& size, unsigned char*& buffer,
                              uint64_t& bufferLength) {
  int fd = -1;
  Sampling sampling;
  if (OpenSampled(path, fd, size, sampling) != 0) return 4;
  const uint64_t total = sampling.count * sampling.length;
  auto* buf = new unsigned char[total + 1]();
  uint64_t at = 0;
  const int rc = ReadSamples(fd, sampling, [&](const unsigned char* data, size_t n) {
    std::memcpy(buf + at, data, n);
    at += n;
  });
  ::close(fd);
  if (rc != 0) {
    delete[] buf;
    return rc;
  }
  buffer = buf;
  bufferLength = total;
  return 0;
}

int CryptUtils::getHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                        uint64_t& digestLength) {
  unsigned char d[CryptoPP::Weak1::MD5::DIGESTSIZE];
  CryptoPP::Weak1::MD5().CalculateDigest(d, data, static_cast<size_t>(length));
  digest = NewDigestArray(d, sizeof d);
  digestLength = sizeof d;
  return 0;
}

int CryptUtils::getSHAHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                           uint64_t& digestLength) {
  unsigned char d[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(d, data, static_cast<size_t>(length));
  digest = NewDigestArray(d, sizeof d);
  digestLength = sizeof d;
  return 0;
}

int CryptUtils::getFileHash(const std::string& path, uint64_t& fileSize, unsigned char*& digest,
                            uint64_t& digestLength, OCE_CryptType type) {
  int fd = -1;
  Sampling sampling;
  if (OpenSampled(path, fd, fileSize, sampling) != 0) return 4;
  // The samples go into the hash as they are read: the same digest as over getFilebuffer's content,
  // without holding it (its length follows whatever size the file claims).
  CryptoPP::SHA256 sha;
  CryptoPP::Weak1::MD5 md5;
  CryptoPP::HashTransformation& hash =
      type == OCE_SHA256_FILE ? static_cast<CryptoPP::HashTransformation&>(sha) : md5;
  const int rc = ReadSamples(fd, sampling, [&](const unsigned char* data, size_t n) { hash.Update(data, n); });
  ::close(fd);
  if (rc != 0) return rc;
  unsigned char d[CryptoPP::SHA256::DIGESTSIZE];
  hash.Final(d);
  digestLength = hash.DigestSize();
  digest = NewDigestArray(d, static_cast<size_t>(digestLength));
  return 0;
}

unsigned char* CryptUtils::getByteArray(const CryptoPP::Integer& value) {
  const size_t n = value.MinEncodedSize();
  auto* out = new unsigned char[n];
  value.Encode(out, n);
  return out;
}

int CryptUtils::CheckSignature(const CryptData& d) {
  if (!d.modulus || d.modulusLength == 0 || !d.publicExponent || d.publicExponentLength == 0 ||
      d.dataSize == 0 || d.signature.empty())
    return 2;

  unsigned char* digest = nullptr;
  uint64_t digestLength = 0;
  switch (d.hashType) {
    case OCE_MD5_FILE:
    case OCE_SHA256_FILE: {
      uint64_t fileSize = 0;
      int rc = getFileHash(d.filePath, fileSize, digest, digestLength, d.hashType);
      if (rc != 0) return rc;
      if (fileSize != d.dataSize) {
        delete[] digest;
        return 5;
      }
      break;
    }
    case OCE_MD5_BUFFER:
    case OCE_SHA256_BUFFER:
      // The record may not claim more bytes than it holds.
      if (d.dataSize > d.data.size()) return 2;
      if (d.hashType == OCE_MD5_BUFFER)
        getHash(reinterpret_cast<const unsigned char*>(d.data.data()), d.dataSize, digest, digestLength);
      else
        getSHAHash(reinterpret_cast<const unsigned char*>(d.data.data()), d.dataSize, digest, digestLength);
      break;
    default:
      return 2;  // no digest for this type
  }
  std::unique_ptr<unsigned char[]> digestOwner(digest);

  try {
    CryptoPP::RSA::PublicKey key;
    key.Initialize(CryptoPP::Integer(d.modulus, static_cast<size_t>(d.modulusLength)),
                   CryptoPP::Integer(d.publicExponent, static_cast<size_t>(d.publicExponentLength)));
    std::string signature;
    CryptoPP::StringSource(d.signature, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(key);
    if (signature.size() != verifier.SignatureLength()) return 3;
    CryptoPP::SecByteBlock recovered(verifier.MaxRecoverableLengthFromSignatureLength(signature.size()));
    CryptoPP::DecodingResult r = verifier.RecoverMessage(
        recovered, nullptr, 0, reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
    if (!r.isValidCoding) return 3;
    if (r.messageLength != digestLength || std::memcmp(recovered.data(), digest, digestLength) != 0)
      return 6;
    return 0;
  } catch (...) {
    // Crypto++ errors and anything a malformed key or signature sets off.
    return 1;
  }
}

int CryptUtils::GetRSAKeyFromString(OCEKey& key, const std::string& keyText, bool privateKey) {
  try {
    CryptoPP::ByteQueue queue;
    CryptoPP::StringSource(keyText, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
    if (!privateKey) {
      CryptoPP::RSA::PublicKey pub;
      pub.BERDecode(queue);
      if (queue.MaxRetrievable() != 0) return 7;
      key.modulus = getByteArray(pub.GetModulus());
      key.modulusLength = pub.GetModulus().MinEncodedSize();
      key.publicExponent = getByteArray(pub.GetPublicExponent());
      key.publicExponentLength = pub.GetPublicExponent().MinEncodedSize();
      key.privateExponent = nullptr;
      key.privateExponentLength = 0;
      return 0;
    }
    CryptoPP::RSA::PrivateKey priv;
    priv.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
    if (queue.MaxRetrievable() != 0) return 7;
    CryptoPP::AutoSeededRandomPool rng;
    if (!priv.Validate(rng, 3)) return 3;
    key.modulus = getByteArray(priv.GetModulus());
    key.modulusLength = priv.GetModulus().MinEncodedSize();
    key.publicExponent = getByteArray(priv.GetPublicExponent());
    key.publicExponentLength = priv.GetPublicExponent().MinEncodedSize();
    key.privateExponent = getByteArray(priv.GetPrivateExponent());
    key.privateExponentLength = priv.GetPrivateExponent().MinEncodedSize();
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace KivoUtils
