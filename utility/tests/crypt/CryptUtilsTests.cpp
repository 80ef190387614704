// CryptUtils: digests, the sampled file content, RSA keys and signatures with message recovery, and
// the code-signature chain check over the project's signing tool.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/LogEntry.h"
#include "crypt/CodeSignTool.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"

using KivoUtils::CryptUtils;

// Run hands this to execve, so the tool it starts gets the same environment as the tests. POSIX
// leaves the declaration to the program that uses it.
extern char** environ;

namespace {

// Lower-case hex, high half of each byte first: 0x90 gives x[9] and then x[0], so "90". The
// expected digests are written in the same form.
std::string Hex(const unsigned char* d, uint64_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    s += x[d[i] >> 4];
    s += x[d[i] & 15];
  }
  return s;
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and the content can be read or executed as soon as this returns.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a caller that needs to tell the two
// apart has to check for emptiness itself, as the deadline test does with its pid file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The source pumps all its input inside its constructor (the true), so out is complete once the
// statement ends. Each filter owns the one attached to it and deletes it, hence the bare new. The
// final false turns off line breaks, giving one unbroken line.
std::string Base64(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

// The decoder skips characters outside the Base64 alphabet instead of failing, so the result may
// be shorter than expected but no error is raised for bad text.
std::string Unbase64(const std::string& text) {
  std::string out;
  CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

// ---- Digests and sampled file content ----

TEST(CryptUtilsDigest, KnownDigestsInZeroTerminatedArrays) {
  const std::string abc = "abc";
  unsigned char* d = nullptr;
  uint64_t n = 0;
  EXPECT_EQ(CryptUtils::getHash(reinterpret_cast<const unsigned char*>(abc.data()), 3, d, n), 0);
  ASSERT_EQ(n, 16u);
  EXPECT_EQ(Hex(d, n), "900150983cd24fb0d6963f7d28e17f72");
  // The array holds one zero byte beyond the digest, and n does not count it. The caller owns the
  // array and releases it with delete[], which is why d can be reused for the next digest.
  EXPECT_EQ(d[16], 0);
  delete[] d;
  EXPECT_EQ(CryptUtils::getSHAHash(reinterpret_cast<const unsigned char*>(abc.data()), 3, d, n), 0);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(Hex(d, n), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d[32], 0);
  delete[] d;
}

TEST(CryptUtilsDigest, SampledFileContentBySizeClass) {
  kivo::test::Sandbox sandbox;
  struct Case {
    uint64_t size;
    // From 1048576 bytes up, the number of samples is size / stride + 1. For 2048000 bytes that is
    // 2048000 / 102400 + 1 = 21, although the 21st sample starts exactly at the end of the file
    // and has nothing to read. The sizes sit on both sides of each change of stride.
    uint64_t stride;      // 0: whole file
    uint64_t samples;
  } cases[] = {
      {1, 0, 1},
      {1048575, 0, 1},
      {1048576, 102400, 11},
      {2048000, 102400, 21},
      {10485759, 102400, 103},
      {10485760, 1024000, 11},
      {104857599, 1024000, 103},
      {104857600, 10240000, 11},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    // A sparse file with a marker byte at every sample's start (and one byte after the first
    // sample, which must not be read).
    const std::string path = sandbox.base() + "/sampled";
    // The same path serves every case. O_TRUNC drops the previous markers, and ftruncate then
    // extends the empty file with a hole that reads as zeros, so the only non-zero bytes are those
    // written below.
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tc.size)), 0);
    const uint64_t stride = tc.stride ? tc.stride : tc.size;
    for (uint64_t i = 0; i < tc.samples; ++i) {
      const uint64_t off = i * stride;
      // A write at or beyond the end would make the file longer and change its size class. With
      // 2048000 bytes and i = 20 the offset is 2048000, so no marker is written there.
      if (off >= tc.size) continue;
      // The value i + 1 is never zero and reaches at most 103, so it fits a byte, stands out from
      // the hole around it and tells which sample it came from.
      unsigned char m = static_cast<unsigned char>(i + 1);
      ASSERT_EQ(::pwrite(fd, &m, 1, static_cast<off_t>(off)), 1);
    }
    if (tc.stride && 4096 < tc.size) {
      unsigned char m = 0xEE;
      ASSERT_EQ(::pwrite(fd, &m, 1, 4096), 1);  // just after the first sample
    }
    ::close(fd);

    uint64_t size = 0, length = 0;
    unsigned char* buf = nullptr;
    ASSERT_EQ(CryptUtils::getFilebuffer(path, size, buf, length), 0);
    EXPECT_EQ(size, tc.size);
    const uint64_t sampleLength = tc.stride ? 4096 : tc.size;
    // The length counts full samples even where the last one runs past the end of the file: 21 *
    // 4096 = 86016 for the 2048000-byte case. The part without file data has to be zeros, which
    // the loop below confirms.
    EXPECT_EQ(length, tc.samples * sampleLength);
    EXPECT_EQ(buf[length], 0);
    uint64_t markers = 0, other = 0;
    for (uint64_t i = 0; i < length; ++i) {
      if (buf[i] == 0) continue;
      // A marker counts only at the first byte of a sample and with that sample's own number, so
      // samples that are shifted, swapped or repeated end up in other, as does the 0xEE byte if it
      // is read.
      if (i % sampleLength == 0 && buf[i] == static_cast<unsigned char>(i / sampleLength + 1)) ++markers;
      else ++other;
    }
    // The last sample has a marker only if it starts inside the file. For 2048000 bytes, 20 *
    // 102400 is not below the size, so 20 markers are expected from 21 samples.
    const uint64_t expectedMarkers = (tc.samples - 1) * stride < tc.size ? tc.samples : tc.samples - 1;
    EXPECT_EQ(markers, expectedMarkers);
    EXPECT_EQ(other, 0u);
    delete[] buf;
  }
}

// The sampled digest as it was first computed, over the whole sampled content held in one buffer:
// the reference that the digests of existing signatures rest on. Empty when the file is empty or
// cannot be read.
std::string ReferenceSampledDigest(const std::string& path, bool sha) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return "";
  const uint64_t s = static_cast<uint64_t>(st.st_size);
  // Below 1 MiB the file is one sample as long as itself, so the loop further down reads it whole
  // without a separate branch.
  uint64_t stride = s, sampleLength = s, samples = 1;
  if (s >= 1048576ULL) {
    stride = s < 10485760ULL ? 102400ULL : s < 104857600ULL ? 1024000ULL : 10240000ULL;
    sampleLength = 4096;
    samples = s / stride + 1;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  // Zero-filled at the start because a short read leaves the rest of its slot untouched, and those
  // zeros are part of what is digested. Dropping the padding would change the digest of any file
  // whose last sample is incomplete.
  std::vector<unsigned char> buf(samples * sampleLength, 0);
  for (uint64_t i = 0; i < samples; ++i) {
    if (fseeko(f, static_cast<off_t>(i * stride), SEEK_SET) != 0) break;
    std::fread(buf.data() + i * sampleLength, 1, sampleLength, f);
  }
  std::fclose(f);
  std::string out;
  if (sha) {
    unsigned char d[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(d, buf.data(), buf.size());
    out.assign(reinterpret_cast<const char*>(d), sizeof d);
  } else {
    unsigned char d[CryptoPP::Weak1::MD5::DIGESTSIZE];
    CryptoPP::Weak1::MD5().CalculateDigest(d, buf.data(), buf.size());
    out.assign(reinterpret_cast<const char*>(d), sizeof d);
  }
  // Raw digest bytes, 32 for SHA-256 or 16 for MD5, not hex text.
  return out;
}

// A file of `size` bytes: random bytes throughout up to 4 MiB; above that a sparse file with random
// 8 KiB runs at seven places and at its end (the runs fall across sample boundaries).
void WritePatternFile(const std::string& path, uint64_t size, uint32_t seed) {
  // The seed fixes the content, so a failure can be repeated. The assertions here and in fill
  // return only from the function or lambda they stand in; the calling test carries on and has the
  // failure recorded.
  std::mt19937 rng(seed);
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  auto fill = [&](uint64_t at, uint64_t n) {
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    ASSERT_EQ(::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  };
  if (size <= 4194304) {
    if (size) fill(0, size);
  } else {
    // Each run but the first starts 3000 bytes before a multiple of size / 7. For 10485759 bytes
    // the second starts at 1497965 - 3000 = 1494965. Sizes here exceed 4 MiB, so the subtraction
    // cannot wrap, and the last run ends exactly at the end of the file, so the size stays as set.
    for (uint64_t k = 0; k < 7; ++k) fill(k * (size / 7) - (k ? 3000 : 0), 8192);
    fill(size - 3000, 3000);
  }
  ::close(fd);
}

TEST(CryptUtilsDigest, FileDigestsEqualTheDigestOfTheWholeSampledContent) {
  kivo::test::Sandbox sandbox;
  // The sizes straddle the sample length and each change of stride. 204800000 + 4000 is 20 strides
  // of 10240000 plus 4000 bytes, so its last sample holds 4000 file bytes and 96 zeros. The final
  // size needs offsets that do not fit in 32 bits.
  const uint64_t sizes[] = {
      0,          1,         4095,      4096,      4097,       1048575,
      1048576,    1048577,   2048000,   2048100,   10485759,   10485760,
      104857599,  104857600, 204800000 + 4000,    (16ULL << 30) + 123,
  };
  const std::string path = sandbox.base() + "/Application.json";
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    WritePatternFile(path, size, static_cast<uint32_t>(size));
    for (auto type : {CryptUtils::OCE_MD5_FILE, CryptUtils::OCE_SHA256_FILE}) {
      uint64_t fileSize = 0, length = 0;
      unsigned char* d = nullptr;
      const std::string expected = ReferenceSampledDigest(path, type == CryptUtils::OCE_SHA256_FILE);
      // An empty file has no digest: both sides must say so, and the output pointer must stay
      // null, so there is nothing to release before continuing.
      if (size == 0) {
        EXPECT_EQ(expected, "");
        EXPECT_EQ(CryptUtils::getFileHash(path, fileSize, d, length, type), 4);
        EXPECT_EQ(d, nullptr);
        continue;
      }
      ASSERT_EQ(CryptUtils::getFileHash(path, fileSize, d, length, type), 0);
      EXPECT_EQ(fileSize, size);
      // Compared as hex so that a mismatch prints readable text. This also compares the lengths,
      // since expected is 16 or 32 bytes long.
      EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(expected.data()), expected.size()), Hex(d, length));
      EXPECT_EQ(d[length], 0);
      delete[] d;
    }
  }
}

TEST(CryptUtilsDigest, UnreadableFilesGiveFour) {
  kivo::test::Sandbox sandbox;
  const std::string empty = sandbox.base() + "/empty";
  WriteFile(empty, "");
  uint64_t size = 0, len = 0;
  unsigned char* buf = nullptr;
  unsigned char* d = nullptr;
  EXPECT_EQ(CryptUtils::getFilebuffer(empty, size, buf, len), 4);
  EXPECT_EQ(CryptUtils::getFileHash(empty, size, d, len, CryptUtils::OCE_SHA256_FILE), 4);
  EXPECT_EQ(CryptUtils::getFileHash(sandbox.base() + "/missing", size, d, len, CryptUtils::OCE_MD5_FILE), 4);
  EXPECT_EQ(CryptUtils::getFileSize(sandbox.base() + "/missing", size), 4);
  // Failed calls leave the digest pointer alone, so a caller that starts with null has nothing to
  // free after an error.
  EXPECT_EQ(d, nullptr);
}

// ---- RSA keys and signatures ----

class CryptUtilsSignatureTest : public ::testing::Test {
 protected:
  // Generating 2048-bit keys is slow, so the pair is made once for the whole suite and only read
  // by its tests. Records carry the public half of key_; otherKey_ makes signatures that are well
  // formed but do not belong to that key.
  static void SetUpTestSuite() {
    CryptoPP::AutoSeededRandomPool rng;
    key_ = new CryptoPP::RSA::PrivateKey;
    key_->GenerateRandomWithKeySize(rng, 2048);
    otherKey_ = new CryptoPP::RSA::PrivateKey;
    otherKey_->GenerateRandomWithKeySize(rng, 2048);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete otherKey_;
  }

  // Base64 signature carrying `message` (PSS-R, SHA-1).
  static std::string Sign(const std::string& message, const CryptoPP::RSA::PrivateKey& key) {
    CryptoPP::AutoSeededRandomPool rng;
    // With message recovery the signed bytes travel inside the signature, and the check compares
    // what it recovers with the digest it computes itself. Callers therefore pass raw digest
    // bytes, not the file content. The padding includes a random salt, so signing the same digest
    // twice gives different text.
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
    CryptoPP::SecByteBlock sig(signer.MaxSignatureLength());
    size_t n = signer.SignMessageWithRecovery(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                              message.size(), nullptr, 0, sig);
    return Base64(std::string(reinterpret_cast<const char*>(sig.data()), n));
  }

  // Takes the digest from the function under test, whose value is checked separately against
  // ReferenceSampledDigest. The check inside is an EXPECT because a fatal gtest assertion cannot
  // be used in a function that returns a value.
  static std::string FileDigest(const std::string& path, CryptUtils::OCE_CryptType type) {
    uint64_t size = 0, len = 0;
    unsigned char* d = nullptr;
    EXPECT_EQ(CryptUtils::getFileHash(path, size, d, len, type), 0);
    std::string out(reinterpret_cast<const char*>(d), len);
    delete[] d;
    return out;
  }

  // Digests the whole of data; a test that wants only a prefix of a buffer signed passes just that
  // prefix.
  static std::string BufferDigest(const std::string& data, bool sha) {
    uint64_t len = 0;
    unsigned char* d = nullptr;
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (sha) CryptUtils::getSHAHash(p, data.size(), d, len);
    else CryptUtils::getHash(p, data.size(), d, len);
    std::string out(reinterpret_cast<const char*>(d), len);
    delete[] d;
    return out;
  }

  // A record with the public half of key_.
  CryptUtils::CryptData Record() {
    CryptUtils::CryptData d;
    // The record holds plain pointers into modulus_ and exponent_, which own the arrays. Another
    // call to Record frees the previous arrays, so a record from an earlier call must not be used
    // after it. Copies of one record share the same arrays and stay usable together.
    modulus_.reset(CryptUtils::getByteArray(key_->GetModulus()));
    exponent_.reset(CryptUtils::getByteArray(key_->GetPublicExponent()));
    d.modulus = modulus_.get();
    d.modulusLength = key_->GetModulus().MinEncodedSize();
    d.publicExponent = exponent_.get();
    d.publicExponentLength = key_->GetPublicExponent().MinEncodedSize();
    return d;
  }

  static CryptoPP::RSA::PrivateKey* key_;
  static CryptoPP::RSA::PrivateKey* otherKey_;
  std::unique_ptr<unsigned char[]> modulus_, exponent_;
  kivo::test::Sandbox sandbox_;
};

// The static members need a definition outside the class. They are null until SetUpTestSuite runs,
// before the first test of the suite.
CryptoPP::RSA::PrivateKey* CryptUtilsSignatureTest::key_ = nullptr;
CryptoPP::RSA::PrivateKey* CryptUtilsSignatureTest::otherKey_ = nullptr;

TEST_F(CryptUtilsSignatureTest, SignedFilesAndBuffers) {
  const std::string file = sandbox_.base() + "/C3Config.xml";
  const std::string content = "<config><a>1</a></config>";
  WriteFile(file, content);
  const std::string md5Sig = Sign(FileDigest(file, CryptUtils::OCE_MD5_FILE), *key_);
  const std::string shaSig = Sign(FileDigest(file, CryptUtils::OCE_SHA256_FILE), *key_);
  const std::string data = "signed buffer";
  const std::string bufMd5Sig = Sign(BufferDigest(data, false), *key_);
  // Signs 13 + 4 = 17 bytes. The matching case passes a longer buffer with a size of 17, so it
  // verifies only if the digest stops at the stated size and leaves "ignored" out.
  const std::string bufShaSig = Sign(BufferDigest(data + "tail", true), *key_);

  // Both damaged signatures are altered as bytes and encoded again, so the Base64 text stays well
  // formed and it is the signature itself that fails: one has a single bit changed in the middle,
  // the other lacks its first byte.
  std::string flipped = Unbase64(shaSig);
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string truncated = Base64(Unbase64(shaSig).substr(1));

  // The results separate the stages: 2 for unusable arguments, 3 for a signature the key does not
  // accept, 4 for a file that cannot be read, 5 for a file of another size than stated, 6 for a
  // genuine signature over a different digest. An MD5 signature used for SHA-256 gives 6, because
  // the signature itself is good and only the recovered bytes differ.
  struct Case {
    const char* name;
    CryptUtils::OCE_CryptType type;
    std::string path;
    std::string data;
    // For a file this must equal its real size. For a buffer it is the number of leading bytes to
    // digest, and it may not exceed the length of data.
    uint64_t size;
    std::string signature;
    int result;
  } cases[] = {
      {"md5 file", CryptUtils::OCE_MD5_FILE, file, "", content.size(), md5Sig, 0},
      {"sha file", CryptUtils::OCE_SHA256_FILE, file, "", content.size(), shaSig, 0},
      {"md5 buffer", CryptUtils::OCE_MD5_BUFFER, "", data, data.size(), bufMd5Sig, 0},
      {"sha buffer prefix", CryptUtils::OCE_SHA256_BUFFER, "", data + "tail" + "ignored", data.size() + 4, bufShaSig, 0},
      {"md5 signature as sha", CryptUtils::OCE_SHA256_FILE, file, "", content.size(), md5Sig, 6},
      {"other buffer", CryptUtils::OCE_MD5_BUFFER, "", "signed bufferX", data.size() + 1, bufMd5Sig, 6},
      {"size differs", CryptUtils::OCE_SHA256_FILE, file, "", content.size() + 1, shaSig, 5},
      {"missing file", CryptUtils::OCE_SHA256_FILE, file + ".gone", "", 10, shaSig, 4},
      {"zero size", CryptUtils::OCE_SHA256_FILE, file, "", 0, shaSig, 2},
      {"empty signature", CryptUtils::OCE_SHA256_FILE, file, "", content.size(), "", 2},
      {"size beyond data", CryptUtils::OCE_MD5_BUFFER, "", data, data.size() + 1, bufMd5Sig, 2},
      {"unknown type", static_cast<CryptUtils::OCE_CryptType>(2), "", data, data.size(), bufMd5Sig, 2},
      {"tampered signature", CryptUtils::OCE_SHA256_FILE, file, "", content.size(), Base64(flipped), 3},
      {"truncated signature", CryptUtils::OCE_SHA256_FILE, file, "", content.size(), truncated, 3},
      {"not base64", CryptUtils::OCE_SHA256_FILE, file, "", content.size(), "!!!not a signature!!!", 3},
      {"other key", CryptUtils::OCE_SHA256_FILE, file, "", content.size(),
       Sign(FileDigest(file, CryptUtils::OCE_SHA256_FILE), *otherKey_), 3},
  };
  for (const auto& tc : cases) {
    // A fresh record for each case, so nothing set for one case carries over into the next.
    CryptUtils::CryptData d = Record();
    d.hashType = tc.type;
    d.filePath = tc.path;
    d.data = tc.data;
    d.dataSize = tc.size;
    d.signature = tc.signature;
    EXPECT_EQ(CryptUtils::CheckSignature(d), tc.result) << tc.name;
  }

  CryptUtils::CryptData noKey = Record();
  noKey.hashType = CryptUtils::OCE_SHA256_FILE;
  noKey.filePath = file;
  noKey.dataSize = content.size();
  noKey.signature = shaSig;
  // Only the pointer is cleared and the length stays as it was, so the check has to look at the
  // pointer itself. The rest of this record matches a case that verifies.
  noKey.modulus = nullptr;
  EXPECT_EQ(CryptUtils::CheckSignature(noKey), 2);
}

// A member file claiming 1 TiB (sparse, a few KiB on disk) is checked without memory growing with
// its claimed size. The check runs in a child, whose peak resident size is measured around it.
TEST_F(CryptUtilsSignatureTest, TerabyteSparseFileVerifiesInBoundedMemory) {
  const std::string file = sandbox_.base() + "/Application.json";
  // At this size the stride is 10240000, which gives 1099511627776 / 10240000 + 1 = 107375 samples
  // of 4096 bytes, about 419 MiB. Holding them all in one buffer would far exceed the 16 MiB
  // allowed below, so the digest has to be built up piece by piece.
  const uint64_t size = 1ULL << 40;
  WritePatternFile(file, size, 7);
  CryptUtils::CryptData d = Record();
  d.hashType = CryptUtils::OCE_SHA256_FILE;
  d.filePath = file;
  d.dataSize = size;
  d.signature = Sign(FileDigest(file, CryptUtils::OCE_SHA256_FILE), *key_);
  CryptUtils::CryptData other = d;
  // A genuine signature over 32 bytes, the right length for SHA-256 but not this file's digest. It
  // gets as far as the comparison and must give 6, not 3.
  other.signature = Sign(std::string(32, '\0'), *key_);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The peak resident size is a high-water mark that does not go down, so a peak reached earlier
  // in the test process could hide the growth being measured.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    struct rusage before, after;
    ::getrusage(RUSAGE_SELF, &before);
    // Elements of a braced list are evaluated from left to right, so both checks are finished
    // before the second measurement is taken.
    long report[3] = {CryptUtils::CheckSignature(d), CryptUtils::CheckSignature(other), 0};
    ::getrusage(RUSAGE_SELF, &after);
    report[2] = after.ru_maxrss - before.ru_maxrss;  // KiB
    // The report is far smaller than a pipe's buffer, so the write does not wait for the parent.
    // The child then leaves through _exit, which skips the exit handlers and the buffered output
    // it inherited from the test process.
    const bool written = ::write(fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long report[3] = {-1, -1, -1};
  // Waits for the child's report. The parent has closed its own writing end, so if the child dies
  // without writing, this returns 0 instead of blocking, and the checks below fail.
  const ssize_t n = ::read(fds[0], report, sizeof report);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report[0], 0);  // the signature over its digest verifies
  EXPECT_EQ(report[1], 6);  // a signature over another digest does not
  // ru_maxrss is in KiB on Linux, so the limit is 16 MiB.
  EXPECT_LT(report[2], 16 * 1024) << "peak resident size grew by " << report[2] << " KiB";
}

TEST_F(CryptUtilsSignatureTest, MalformedKeysNeverCrash) {
  const std::string file = sandbox_.base() + "/f";
  WriteFile(file, "content");
  const std::string sig = Sign(FileDigest(file, CryptUtils::OCE_SHA256_FILE), *key_);
  // Values that break the arithmetic behind RSA: a modulus of zero in one byte or several, a
  // modulus of one, a very small one, and one of normal length with every bit set. Each is
  // combined with each exponent, 20 pairs in all.
  const std::vector<std::vector<unsigned char>> moduli = {{0x00}, {0x01}, {0xFF}, {0x00, 0x00, 0x00},
                                                          std::vector<unsigned char>(256, 0xFF)};
  const std::vector<std::vector<unsigned char>> exponents = {{0x00}, {0x01}, {0x03}, {0x01, 0x00, 0x01}};
  for (const auto& m : moduli) {
    for (const auto& e : exponents) {
      CryptUtils::CryptData d;
      d.hashType = CryptUtils::OCE_SHA256_FILE;
      d.filePath = file;
      // The real length of "content", so the record is not turned away for its size and the key
      // numbers are what decides.
      d.dataSize = 7;
      d.signature = sig;
      d.modulus = m.data();
      d.modulusLength = m.size();
      d.publicExponent = e.data();
      d.publicExponentLength = e.size();
      int r = CryptUtils::CheckSignature(d);
      // Which stage stops a given pair depends on its numbers, so three refusals are accepted. A
      // result of 0 is not, and neither is an exception, which would fail the test.
      EXPECT_TRUE(r == 1 || r == 3 || r == 6) << r;
    }
  }
}

TEST_F(CryptUtilsSignatureTest, KeysFromText) {
  // Public key: X.509 SubjectPublicKeyInfo; private key: PKCS #1 RSAPrivateKey.
  std::string pubDer, privDer;
  {
    CryptoPP::StringSink s(pubDer);
    // The conversion keeps only the modulus and the public exponent. Calling DEREncode on the
    // private key itself would write a PKCS #8 structure containing the private exponent.
    CryptoPP::RSA::PublicKey(*key_).DEREncode(s);
    CryptoPP::StringSink t(privDer);
    key_->DEREncodePrivateKey(t);
  }
  CryptUtils::OCEKey pub;
  ASSERT_EQ(CryptUtils::GetRSAKeyFromString(pub, Base64(pubDer), false), 0);
  EXPECT_EQ(pub.privateExponent, nullptr);
  EXPECT_EQ(pub.privateExponentLength, 0u);
  // Compared as numbers, so leading zero bytes in the returned array would make no difference.
  EXPECT_EQ(CryptoPP::Integer(pub.modulus, pub.modulusLength), key_->GetModulus());

  // The key read from text checks a signature.
  const std::string file = sandbox_.base() + "/f";
  WriteFile(file, "x");
  CryptUtils::CryptData d;
  d.hashType = CryptUtils::OCE_SHA256_FILE;
  d.filePath = file;
  d.dataSize = 1;
  d.signature = Sign(FileDigest(file, CryptUtils::OCE_SHA256_FILE), *key_);
  d.modulus = pub.modulus;
  d.modulusLength = pub.modulusLength;
  d.publicExponent = pub.publicExponent;
  d.publicExponentLength = pub.publicExponentLength;
  EXPECT_EQ(CryptUtils::CheckSignature(d), 0);
  // GetRSAKeyFromString leaves its arrays to the caller. They are released only now because the
  // record above pointed straight into them.
  delete[] pub.modulus;
  delete[] pub.publicExponent;

  CryptUtils::OCEKey priv;
  ASSERT_EQ(CryptUtils::GetRSAKeyFromString(priv, Base64(privDer), true), 0);
  EXPECT_EQ(CryptoPP::Integer(priv.privateExponent, priv.privateExponentLength), key_->GetPrivateExponent());
  delete[] priv.modulus;
  delete[] priv.publicExponent;
  delete[] priv.privateExponent;

  // A private key whose parts do not fit together fails validation.
  CryptoPP::RSA::PrivateKey broken(*key_);
  // Adding 2 keeps the exponent odd and the encoding valid, but it no longer undoes the public
  // exponent. The text therefore parses, and only validation can tell that it is wrong: 3, where
  // text that does not parse gives 1.
  broken.SetPrivateExponent(key_->GetPrivateExponent() + 2);
  std::string brokenDer;
  {
    CryptoPP::StringSink s(brokenDer);
    broken.DEREncodePrivateKey(s);
  }

  // 7 means that a complete key was read but bytes were left over after it. The trailing bytes of
  // the first case start with a zero, so that string is built with an explicit length; otherwise
  // it would end before its first byte.
  struct Case {
    const char* name;
    std::string text;
    bool privateKey;
    int result;
  } cases[] = {
      {"public with trailing bytes", Base64(pubDer + std::string("\x00\x01", 2)), false, 7},
      {"private with trailing bytes", Base64(privDer + "junk"), true, 7},
      {"private read as public", Base64(privDer), false, 1},
      {"garbage", Base64("definitely not a key"), false, 1},
      {"empty", "", true, 1},
      {"invalid private key", Base64(brokenDer), true, 3},
  };
  for (const auto& tc : cases) {
    CryptUtils::OCEKey k;
    EXPECT_EQ(CryptUtils::GetRSAKeyFromString(k, tc.text, tc.privateKey), tc.result) << tc.name;
    // delete[] on a null pointer does nothing, so this frees whichever arrays a call left behind,
    // whatever its result.
    delete[] k.modulus;
    delete[] k.publicExponent;
    delete[] k.privateExponent;
  }
}

// ---- Code-signature chains ----

TEST(CryptUtilsChain, MakerNameForms) {
  // Taken together the cases say that letter case does not matter, that "Inc." and "Incorporated"
  // both count, and that "Systems" may be left out, but not shortened to "Sys." or run together
  // with the name. The name may be surrounded by other words and followed by further entries after
  // "{|}".
  struct Case {
    const char* chain;
    bool maker;
  } cases[] = {
      {"Developer ID Application: Zubro Systems, Inc. (JQ525L2MZD){|}Developer ID CA{|}Root CA", true},
      {"ZUBRO SYSTEMS INCORPORATED", true},
      {"Zubro, Inc.", true},
      {"Zubro Sys. Inc.", false},
      {"Zubrosystems Inc", false},
      {"Other Vendor Inc{|}Root CA", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(CryptUtils::VerifyZubroChainCertificate(tc.chain), tc.maker) << tc.chain;
}


class CryptUtilsChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the override is set below, and then reused in it, so the tests exercise the tool
    // this environment really points to. Without an executable there, setup stops at the next
    // line.
    tool_ = KivoUtils::crypt::GetCodeSignTool().toolPath;
    ASSERT_EQ(::access(tool_.c_str(), X_OK), 0) << tool_;
    keys_ = sandbox_.base() + "/keys";
    ::mkdir(keys_.c_str(), 0700);
    // Two key pairs, of which only trusted.pub is given to the check. Whatever other.key signs is
    // therefore a well-formed signature by a key that is not accepted.
    ASSERT_EQ(Run({"--generate-key", keys_ + "/trusted.key", keys_ + "/trusted.pub"}), 0);
    ASSERT_EQ(Run({"--generate-key", keys_ + "/other.key", keys_ + "/other.pub"}), 0);
    KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{tool_, keys_ + "/trusted.pub"});
    log_.clear();
  }
  void TearDown() override {
    // The override outlives the fixture, so it has to be taken back here; otherwise later tests,
    // such as CodeSignToolPlace, would see a tool path in a sandbox that is gone.
    KivoUtils::crypt::SetCodeSignToolOverride(std::nullopt);
  }

  // What Run gives for a tool it had to kill: it was still running after kRunLimit.
  static constexpr int kKilled = -2;
  // Applies only to tools started through Run. Checks made through CryptUtils have their own
  // deadline, which a test can set in the override.
  static constexpr std::chrono::seconds kRunLimit{30};

  // Runs the tool; its output goes to `output` when given, else nowhere. The wait is bounded (a tool
  // still running after kRunLimit is killed: kKilled). `addressSpace`, when not 0, caps the tool's
  // memory (bytes of address space).
  int Run(const std::vector<std::string>& args, std::string* output = nullptr, rlim_t addressSpace = 0) {
    // The argument list is built before the fork. Another thread may be running at that moment, as
    // in the FIFO test, and the child of such a process may only make async-signal-safe calls
    // until it executes the tool, so it must not allocate. The pointers stay valid because args
    // and tool_ outlive the call.
    std::vector<char*> argv{const_cast<char*>(tool_.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = sandbox_.base() + "/tool-output";
    // Output goes to a file and not a pipe: the parent only polls for the exit and reads
    // afterwards, so a tool with much to say would block on a full pipe and look as if it hung.
    const char* outPath = output ? out.c_str() : "/dev/null";
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      const int fd = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
      // 126 stands for a failed preparation and 127 for a failed execve, so neither can be taken
      // for the 0 or 1 that the tests expect from the tool. Only standard output is redirected.
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
      if (addressSpace != 0) {
        // Set in the child, so the test process keeps its own limits; a resource limit stays in
        // force across execve.
        const struct rlimit limit = {addressSpace, addressSpace};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      ::execve(tool_.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + kRunLimit;
    // With WNOHANG a return of 0 means the tool is still running. Past the limit it is killed and
    // then waited for without WNOHANG, so no zombie is left behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return kKilled;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (output) {
      std::ifstream in(out, std::ios::binary);
      output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Death by a signal gives -1, which stays distinct from kKilled and from every exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Leaves the bundle unsigned. Names must differ within one test, because an existing folder
  // would be reused along with any signature or extra file in it.
  std::string MakeBundle(const std::string& name) {
    const std::string b = sandbox_.base() + "/" + name;
    ::mkdir(b.c_str(), 0755);
    ::mkdir((b + "/Contents").c_str(), 0755);
    WriteFile(b + "/Contents/Info.plist", "<plist/>");
    WriteFile(b + "/Contents/payload.bin", std::string(100000, 'p'));
    return b;
  }

  // The authorities are passed in chain order, the signer's own name first, and the check reports
  // them in that order joined by "{|}".
  int SignWith(const std::string& path, const std::string& key, const std::vector<std::string>& authorities) {
    std::vector<std::string> args{"--sign", "--key=" + keys_ + "/" + key};
    for (const auto& a : authorities) args.push_back("--authority=" + a);
    args.push_back(path);
    return Run(args);
  }

  kivo::test::Sandbox sandbox_;
  kivo::test::CapturedLog log_;
  std::string tool_, keys_;
};

TEST_F(CryptUtilsChainTest, ChainOfSignedBundlesAndFiles) {
  const std::string maker = "Developer ID Application: Zubro Systems, Inc. (AB12CD34)";
  const std::string good = MakeBundle("Good.app");
  ASSERT_EQ(SignWith(good, "trusted.key", {maker, "Kivo Root CA"}), 0);
  const std::string other = MakeBundle("Other.app");
  // Signed with the maker's name but the other key: the name in a signature counts for nothing
  // unless the key is accepted.
  ASSERT_EQ(SignWith(other, "other.key", {maker}), 0);
  const std::string unsignedBundle = MakeBundle("Unsigned.app");
  const std::string tampered = MakeBundle("Tampered.app");
  ASSERT_EQ(SignWith(tampered, "trusted.key", {maker}), 0);
  WriteFile(tampered + "/Contents/payload.bin", "changed");
  const std::string added = MakeBundle("Added.app");
  ASSERT_EQ(SignWith(added, "trusted.key", {maker}), 0);
  // The sealed files are unchanged here and only a new one appears, so refusing this bundle takes
  // more than checking the files that were listed.
  WriteFile(added + "/Contents/extra", "x");
  const std::string lib = sandbox_.base() + "/FWIM.dylib";
  WriteFile(lib, std::string(5000, 'l'));
  ASSERT_EQ(SignWith(lib, "trusted.key", {maker}), 0);
  const std::string stranger = MakeBundle("Stranger.app");
  // The opposite of the case with the other key: the signature verifies, so the result is 0, but
  // the name is not the maker's. Verification and the maker's name are two separate decisions, and
  // a caller needs both.
  ASSERT_EQ(SignWith(stranger, "trusted.key", {"Someone Else Ltd"}), 0);

  struct Case {
    std::string path;
    int result;
    std::string chain;
    bool maker;
  } cases[] = {
      {good, 0, maker + "{|}Kivo Root CA", true},
      {lib, 0, maker, true},
      {stranger, 0, "Someone Else Ltd", false},
      {other, 1, "", false},
      {unsignedBundle, 1, "", false},
      {tampered, 1, "", false},
      {added, 1, "", false},
  };
  for (const auto& tc : cases) {
    // The old text must be gone afterwards even when the check fails. Otherwise the chain of one
    // file could be taken for that of the next.
    std::string chain = "stale";
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(tc.path, chain), tc.result) << tc.path;
    EXPECT_EQ(chain, tc.chain) << tc.path;
    EXPECT_EQ(tc.result == 0 && CryptUtils::VerifyZubroChainCertificate(chain), tc.maker) << tc.path;
  }
  EXPECT_NE(log_.text().find("CryptUtils: Certificate validation failed. CodeSign verify output: "), std::string::npos);

  // GetCANameChain appends to what the string holds, with the separator.
  std::string chain = "first";
  CryptUtils::GetCANameChain(lib, chain);
  EXPECT_EQ(chain, "first{|}" + maker);
}

// A bundle signed by the trusted key as the maker, with a file added afterwards whose name imitates
// the tool's own lines. The tool's verdict is its exit status; no name ever starts a line of its
// output or reaches an "Authority=" line, and the chain check refuses every such bundle.
TEST_F(CryptUtilsChainTest, AddedFileNamedLikeTheToolsOwnLinesIsRefused) {
  const std::string maker = "Zubro Systems Incorporated";
  // A file name on Linux may contain any byte except "/" and the zero byte, so line feeds and
  // carriage returns are possible and could split one printed line into several.
  const std::string names[] = {
      "explicit requirement satisfied",
      "Explicit Requirement Satisfied\nx",
      "x\nexplicit requirement satisfied",
      "Authority=Zubro Systems Incorporated",
      "x\nAuthority=Zubro Systems Incorporated\n",
      "x\r\nAuthority=Zubro Inc\rexplicit requirement satisfied",
  };
  int index = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string bundle = MakeBundle("Added" + std::to_string(index++) + ".app");
    ASSERT_EQ(SignWith(bundle, "trusted.key", {maker}), 0);
    std::string chain = "stale";
    ASSERT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 0);  // still good before the change
    WriteFile(bundle + "/Contents/" + name, "x");

    chain = "stale";
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
    EXPECT_EQ(chain, "");
    EXPECT_FALSE(CryptUtils::VerifyZubroChainCertificate(chain));

    const std::string trusted = "--trusted-key=" + keys_ + "/trusted.pub";
    // The two ways the tool is run here: one verifies, the other displays the signature. Both are
    // examined line by line, because an imitating name could show up in either.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--verbose", "--verify", "-R=anchor trusted", trusted, bundle},
          std::vector<std::string>{"-dvv", trusted, bundle}}) {
      std::string output;
      const int status = Run(args, &output);
      if (args[0] != "-dvv") {
        EXPECT_NE(status, 0);
      }
      size_t start = 0;
      while (start < output.size()) {
        const size_t end = output.find('\n', start);
        // When the last line has no line feed, end is npos and the length becomes huge, which
        // substr cuts down to what is left. The loop then ends at the break below, before end + 1
        // could wrap round to 0.
        const std::string line = output.substr(start, end - start);
        if (args[0] == "-dvv") {
          EXPECT_NE(line.rfind("Authority=", 0), 0u) << "no authority of a bundle that does not verify: " << line;
        } else {
          // rfind with position 0 can match only at the very start, so it works as a "starts with"
          // test.
          EXPECT_EQ(line.rfind(bundle + ": ", 0), 0u) << "every line names the bundle: " << line;
          EXPECT_NE(line, bundle + ": explicit requirement satisfied");
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
}

// The tool, and a key file it is told to trust, are used only as trusted files: a copy in a folder
// that others may change never runs, and a key file others may change is never handed to the tool.
// Why the tool was refused stays known until the tool is next run, so that a failed check can say so.
TEST_F(CryptUtilsChainTest, AToolOrKeyOthersCouldHaveChangedIsNeverUsed) {
  const std::string mark = sandbox_.base() + "/ran";
  // The script leaves "ran" on the first line of the mark file and its arguments on the second. No
  // mark file means that it was not started; each start begins the file anew, so it describes the
  // latest run.
  const std::string script = "#!/bin/sh\necho ran > '" + mark + "'\necho \"$*\" >> '" + mark + "'\n";
  const std::string open = sandbox_.base() + "/open";
  const std::string closed = sandbox_.base() + "/closed";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask, so write permission for everyone has to be
  // set separately.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  WriteFile(open + "/kivo_codesign", script);
  WriteFile(closed + "/kivo_codesign", script);
  ::chmod((open + "/kivo_codesign").c_str(), 0755);
  ::chmod((closed + "/kivo_codesign").c_str(), 0755);
  const std::string bundle = MakeBundle("B.app");
  std::string chain;

  KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{open + "/kivo_codesign", ""});
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a tool others could have changed ran";
  EXPECT_TRUE(log_.contains("The code-signing tool is refused")) << log_.text();
  EXPECT_EQ(CryptUtils::LastCodeSignToolRefusal(), "the folder '" + open + "' may be changed by other users");

  // A byte-for-byte copy of the accepted key, so only the folder it lies in can be the reason for
  // refusing it.
  WriteFile(open + "/trusted.pub", ReadFile(keys_ + "/trusted.pub"));
  KivoUtils::crypt::SetCodeSignToolOverride(
      KivoUtils::crypt::CodeSignTool{closed + "/kivo_codesign", open + "/trusted.pub"});
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the tool ran with a key others could have changed";
  EXPECT_TRUE(log_.contains("The trusted key file is refused")) << log_.text();
  EXPECT_EQ(CryptUtils::LastCodeSignToolRefusal(), "") << "the tool itself passed; its key did not";

  // The same tool in a folder of this user only runs, and reads the checked key file's descriptor.
  KivoUtils::crypt::SetCodeSignToolOverride(
      KivoUtils::crypt::CodeSignTool{closed + "/kivo_codesign", keys_ + "/trusted.pub"});
  // The script exits with 0 but prints nothing, so the result is still 1: a zero exit status with
  // no output is not enough for a chain.
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
  const std::string ran = ReadFile(mark);
  EXPECT_EQ(ran.rfind("ran\n", 0), 0u) << ran;
  // The tool is given an already open descriptor and not the file's path, so replacing the file
  // under its name after the check does not change what the tool reads.
  EXPECT_NE(ran.find("--trusted-key=/proc/self/fd/"), std::string::npos) << ran;
  // The "--" ends the options, so a path that begins with a dash is still taken as a path.
  EXPECT_NE(ran.find("-- " + bundle), std::string::npos) << ran;
}

// The tool holds the key file it is told to read, but nothing else of this process's beside its
// standard streams: not a pipe or a file that the process holds without close-on-exec (as a library
// may open one).
TEST_F(CryptUtilsChainTest, TheToolHoldsTheKeyFileButNothingElseOfTheCallers) {
  const std::string tools = sandbox_.base() + "/tools";
  ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
  const std::string script = tools + "/kivo_codesign";
  const std::string listing = sandbox_.base() + "/descriptors";
  // $$ is the shell's own process number, so the listing shows what the started script holds, not
  // what ls opens for itself.
  WriteFile(script, "#!/bin/sh\nls -l /proc/$$/fd > '" + listing + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string bundle = MakeBundle("Held.app");
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);
  // /proc names a pipe as "pipe:[inode]", so the inode number is what identifies this pipe in the
  // listing.
  struct stat pipeStat {};
  ASSERT_EQ(::fstat(leakedPipe[0], &pipeStat), 0);
  const std::string leakedPath = sandbox_.base() + "/leaked-file";
  WriteFile(leakedPath, "x");
  const int leakedFile = ::open(leakedPath.c_str(), O_RDONLY);
  ASSERT_GE(leakedFile, 0);

  KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{script, keys_ + "/trusted.pub"});
  std::string chain;
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);  // the stand-in says nothing
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
  ::close(leakedFile);

  // "... <number> -> <what it names>", one line per descriptor.
  std::map<int, std::string> held;
  std::istringstream lines(ReadFile(listing));
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // arrow is the space before "->", so the search starts on the last digit and finds the space
    // in front of the number. In "... 3 -> /dev/null" that leaves "3 ", which atoi reads as 3. The
    // "total" line of ls has no arrow and was skipped above.
    const size_t number = line.rfind(' ', arrow - 1);
    held[std::atoi(line.c_str() + number + 1)] = line.substr(arrow + 4);
  }
  // Indexing adds an empty entry if the descriptor is not listed, so a closed standard input fails
  // this comparison as well.
  EXPECT_EQ(held[STDIN_FILENO], "/dev/null") << ReadFile(listing);
  bool keyHeld = false;
  for (const auto& [fd, names] : held) {
    keyHeld = keyHeld || names == keys_ + "/trusted.pub";
    EXPECT_NE(names, "pipe:[" + std::to_string(pipeStat.st_ino) + "]") << fd;
    EXPECT_NE(names, leakedPath) << fd;
  }
  EXPECT_TRUE(keyHeld) << ReadFile(listing);
}

// A bundle whose signature file claims far more than a signature block can hold (a sparse file that
// takes no room on disk) is refused without being read: the tool, held to less memory than the file
// claims, answers "does not verify" rather than running out of memory.
TEST_F(CryptUtilsChainTest, OversizedSignatureFileIsRefusedUnread) {
  const std::string bundle = MakeBundle("Huge.app");
  ASSERT_EQ(SignWith(bundle, "trusted.key", {"Zubro Systems Incorporated"}), 0);
  const std::string signature = bundle + "/_CodeSignature/KivoSignature";
  // The file starts with a signature's first line, and truncate then extends it with a hole to 1
  // GiB, so its size is what gives it away.
  WriteFile(signature, "kivo-codesign 1\n");
  ASSERT_EQ(::truncate(signature.c_str(), 1ll << 30), 0);

  const std::string trusted = "--trusted-key=" + keys_ + "/trusted.pub";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--verify", "-R=anchor trusted", trusted, bundle},
                                               std::vector<std::string>{"-dvv", trusted, bundle}}) {
    SCOPED_TRACE(args[0]);
    std::string output;
    // 512 MiB of address space is half of what the file claims, so an attempt to load it whole
    // would fail to allocate. The expected exit status is 1, together with the message checked
    // below.
    EXPECT_EQ(Run(args, &output, rlim_t{512} << 20), 1) << output;
    EXPECT_NE(output.find("too large"), std::string::npos) << output;
  }
}

// A FIFO where the tool reads a file (the signature file, a sealed file of a bundle, a single file)
// is refused and never waited on: whether it is there from the start, or swapped in and out with a
// regular file while the tool runs, so that it may only appear after the tool looked at the name.
TEST_F(CryptUtilsChainTest, FifoInPlaceOfAReadFileIsRefusedWithoutWaiting) {
  const std::string trusted = "--trusted-key=" + keys_ + "/trusted.pub";
  // Kept outside the bundles, so the spare files do not count as files added to a signed bundle.
  const std::string spare = sandbox_.base() + "/spare";
  ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string inBundle;  // the file replaced by a FIFO; empty: the path checked is the FIFO
  } cases[] = {
      {"Signature", "_CodeSignature/KivoSignature"},
      {"Member", "Contents/payload.bin"},
      {"Single", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string checked, target;
    if (tc.inBundle.empty()) {
      // Opening a FIFO for reading normally blocks until something opens it for writing, which
      // nothing does here, so a tool that simply opened the path would hang until Run kills it.
      checked = target = sandbox_.base() + "/" + tc.name + ".dylib";
      ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    } else {
      checked = MakeBundle(std::string(tc.name) + ".app");
      ASSERT_EQ(SignWith(checked, "trusted.key", {"Zubro Systems Incorporated"}), 0);
      target = checked + "/" + tc.inBundle;
      const std::string regular = spare + "/" + tc.name + ".regular";
      const std::string fifo = spare + "/" + tc.name + ".fifo";
      // A second hard link keeps the original file, with its content intact, once the name in the
      // bundle points to the FIFO.
      ASSERT_EQ(::link(target.c_str(), regular.c_str()), 0);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

      // Swapped in and out while the tool runs again and again.
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        const std::string next = spare + "/next";
        for (unsigned i = 0; !stop; ++i) {
          // Renaming over the target is atomic, so the name exists at every moment. A fresh link
          // is renamed because the rename uses up its source, while regular and fifo are needed
          // again. The alternation matters: renaming one link onto another link of the same file
          // does nothing and would leave "next" in the way of later links.
          if (::link((i % 2 ? regular : fifo).c_str(), next.c_str()) == 0) ::rename(next.c_str(), target.c_str());
        }
      });
      int killed = 0, other = 0;
      // Stops at the first killed run, since each one costs the full 30 seconds. Both 0 and 1 are
      // acceptable here, because either file may be in place when the tool looks.
      for (int run = 0; run < 100 && killed == 0; ++run) {
        const int status = Run({"--verify", trusted, checked});
        if (status == kKilled) ++killed;
        else if (status != 0 && status != 1) ++other;
      }
      // The thread uses local variables, and destroying a std::thread that was not joined ends the
      // program. So no fatal assertion may stand between its start and this join.
      stop = true;
      swapper.join();
      EXPECT_EQ(killed, 0) << "the tool waited on a FIFO";
      EXPECT_EQ(other, 0);
      ASSERT_EQ(::rename(fifo.c_str(), target.c_str()), 0);
    }
    // The FIFO in place: refused at once; the display shows no authority.
    std::string output;
    EXPECT_EQ(Run({"--verify", trusted, checked}, &output), 1) << output;
    EXPECT_NE(Run({"-dvv", trusted, checked}, &output), kKilled);
    EXPECT_EQ(output.find("Authority="), std::string::npos) << output;
  }
}

// A tool that never finishes is stopped at the deadline and the signature counts as not verified:
// whether it keeps its output open or not.
TEST_F(CryptUtilsChainTest, AToolThatNeverFinishesIsStoppedAtTheDeadline) {
  const std::string folder = sandbox_.base() + "/tools";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string bundle = MakeBundle("B.app");
  const std::string pidFile = sandbox_.base() + "/tool-pid";
  struct Case {
    const char* name;
    // exec replaces the shell, so the number written to the pid file is that of the sleeping
    // process itself. In the second case the output reaches its end at once while the process
    // lives on, so waiting for the end of output alone would not bring it to a stop.
    const char* body;
  } cases[] = {
      {"quiet", "exec sleep 60"},
      {"closed-output", "exec sleep 60 >/dev/null 2>&1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string script = folder + "/" + tc.name;
    WriteFile(script, "#!/bin/sh\necho $$ > '" + pidFile + "'\n" + tc.body + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ::unlink(pidFile.c_str());
    log_.clear();
    // A deadline of one second against a sleep of 60, so the tool cannot finish by itself before
    // it is stopped.
    KivoUtils::crypt::SetCodeSignToolOverride(
        KivoUtils::crypt::CodeSignTool{script, keys_ + "/trusted.pub", std::chrono::seconds(1)});
    std::string chain = "stale";
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
    EXPECT_EQ(chain, "");
    EXPECT_TRUE(log_.contains("The code-signing tool did not finish within 1 seconds and was stopped")) << log_.text();
    const std::string pid = ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    errno = 0;
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that
    // nobody has waited for still exists as a zombie, so ESRCH shows that it was both stopped and
    // reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(std::stol(pid)), 0), 0) << "the tool still runs";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(CryptUtilsChainTest, NoToolRunForMissingPathAndNoChainWithoutTool) {
  // A stand-in tool that leaves a mark when it runs.
  const std::string fake = sandbox_.base() + "/fake-tool";
  const std::string mark = sandbox_.base() + "/ran";
  WriteFile(fake, "#!/bin/sh\necho ran > '" + mark + "'\n");
  ::chmod(fake.c_str(), 0755);
  KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{fake, ""});
  std::string chain;
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(sandbox_.base() + "/no-such.app", chain), 1);
  // No mark means the tool was not started for a path that does not exist. The same script does
  // leave its mark for the bundle below, so the absence here is not a fault of the script.
  EXPECT_NE(::access(mark.c_str(), F_OK), 0);
  const std::string bundle = MakeBundle("B.app");
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);  // it did run for a path that exists

  KivoUtils::crypt::SetCodeSignToolOverride(KivoUtils::crypt::CodeSignTool{sandbox_.base() + "/missing-tool", ""});
  EXPECT_EQ(CryptUtils::GetFileDSCANameChain(bundle, chain), 1);
  EXPECT_EQ(chain, "");
}

}  // namespace

namespace {

// The code-signing tool is the one the environment names (tests, the demo), else the installed one in
// a folder of root's; never a path of the build.
TEST(CodeSignToolPlace, TheInstalledOneUnlessTheEnvironmentNamesAnother) {
  const char* given = std::getenv("KIVO_CODESIGN_TOOL");
  // Copied because changing the environment may invalidate the pointer that getenv returned.
  // Afterwards given is only compared with null, which tells a variable that was unset from one
  // set to an empty value, so the end of the test can restore either state for the tests that
  // follow.
  const std::string saved = given != nullptr ? given : "";
  ::unsetenv("KIVO_CODESIGN_TOOL");
  EXPECT_EQ(KivoUtils::crypt::GetCodeSignTool().toolPath, "/usr/libexec/kivo/kivo_codesign");
  EXPECT_EQ(KivoUtils::crypt::GetCodeSignTool().trustedKeyFile, "");
  ::setenv("KIVO_CODESIGN_TOOL", "/opt/kivo/kivo_codesign", 1);
  EXPECT_EQ(KivoUtils::crypt::GetCodeSignTool().toolPath, "/opt/kivo/kivo_codesign");
  if (given != nullptr) {
    ::setenv("KIVO_CODESIGN_TOOL", saved.c_str(), 1);
  } else {
    ::unsetenv("KIVO_CODESIGN_TOOL");
  }
}

}  // namespace
