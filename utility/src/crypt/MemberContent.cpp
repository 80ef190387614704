// The signed buffer of a member file's content signature.
#include "KivoUtils/MemberContent.h"

#include <cryptopp/sha.h>
#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "KivoUtils/FileUtils.h"
#include "platform/JsonText.h"

namespace KivoUtils {

// Builds the byte strings that the signatures of a member file and of a whole list cover, and
// checks those signatures with a key. ReadList passes a list's JSON text to ParseList, which has
// VerifyList rebuild the signed bytes from the parsed entries and fills in the members after that
// check has passed. Each entry then carries the list id, path and signature that Verify needs to
// hash an open file and check it. Fields are joined with NUL bytes, so a list id must be non-empty
// and hold no NUL. Checks return 0 for success, and ReadList explains a refusal in `why`.
bool MemberContent::IsListId(const std::string& listId) {
  return !listId.empty() && listId.find('\0') == std::string::npos;
}

// The NUL between fields keeps their borders part of the signed bytes: id "a" with path "bc"
// differs from id "ab" with path "c". The size is written in decimal and no NUL follows the
// digest, so any change of order or separator invalidates existing signatures.
std::string MemberContent::SignedBuffer(const std::string& listId, const std::string& memberPath, uint64_t size,
                                        const std::string& hexDigest) {
  std::string buffer = kFormat;
  buffer.push_back('\0');
  buffer += listId;
  buffer.push_back('\0');
  buffer += memberPath;
  buffer.push_back('\0');
  buffer += std::to_string(size);
  buffer.push_back('\0');
  buffer += hexDigest;
  return buffer;
}

namespace {

// The size and digest of the file open on `fd` from its first byte to its end, or to its first
// `limit` bytes: 0, or 4 when a read fails.
int DigestUpTo(int fd, uint64_t limit, uint64_t& size, std::string& hexDigest) {
  constexpr uint64_t kBlock = MemberContent::kReadBlock;
  CryptoPP::SHA256 sha;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
  uint64_t at = 0;
  while (at < limit) {
    // `at` is below `limit` here, so the subtraction cannot wrap. pread takes its own position, so
    // the hash starts at byte 0 wherever the descriptor's offset stands, and that offset does not
    // move.
    const size_t want = static_cast<size_t>(std::min(kBlock, limit - at));
    const ssize_t n = ::pread(fd, block.get(), want, static_cast<off_t>(at));
    // Reaching the end before `limit` is a success; the size is then the file's own length.
    if (n == 0) break;
    if (n < 0) {
      // `at` has not moved, so the same block is asked for again and nothing is hashed twice.
      if (errno == EINTR) continue;
      return 4;
    }
    sha.Update(block.get(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.Final(digest);
  static const char kHex[] = "0123456789abcdef";
  hexDigest.clear();
  for (unsigned char byte : digest) {
    // The high half comes first, in lowercase: byte 0xAF becomes "af". The signature covers this
    // text, so the case matters.
    hexDigest.push_back(kHex[byte >> 4]);
    hexDigest.push_back(kHex[byte & 0x0f]);
  }
  // The size is the count of bytes hashed, not one from fstat, so size and digest describe the
  // same bytes even if the file changes length meanwhile. Both outputs are left alone when a read
  // fails.
  size = at;
  return 0;
}

}  // namespace

int MemberContent::DigestOfDescriptor(int fd, uint64_t& size, std::string& hexDigest) {
  return DigestUpTo(fd, UINT64_MAX, size, hexDigest);
}

// `buffer` is replaced only after the whole file was read; on a read error it keeps its old value
// and the error code is passed on.
int MemberContent::SignedBufferOfDescriptor(int fd, const std::string& listId, const std::string& memberPath,
                                            std::string& buffer) {
  uint64_t size = 0;
  std::string hexDigest;
  const int rc = DigestOfDescriptor(fd, size, hexDigest);
  if (rc != 0) return rc;
  buffer = SignedBuffer(listId, memberPath, size, hexDigest);
  return 0;
}

int MemberContent::Verify(int fd, const SignedMember& member, const CryptUtils::OCEKey& key) {
  return Verify(fd, member, key, UINT64_MAX);
}

// Returns -1 for an entry without a signature, an unusable list id or a file longer than
// `maxBytes`, 4 for a read error, and otherwise what CheckSignature returns. The size put into the
// signed buffer is the one counted here, not the entry's own `size`.
int MemberContent::Verify(int fd, const SignedMember& member, const CryptUtils::OCEKey& key, uint64_t maxBytes) {
  if (member.contentSignature.empty() || !IsListId(member.listId)) return -1;
  // One byte past the limit tells a longer file.
  const uint64_t limit = maxBytes == UINT64_MAX ? UINT64_MAX : maxBytes + 1;
  uint64_t size = 0;
  std::string hexDigest;
  const int rc = DigestUpTo(fd, limit, size, hexDigest);
  if (rc != 0) return rc;
  // With `maxBytes` 100 the limit is 101: a longer file stops at 101 and is refused, while a file
  // of exactly 100 bytes passes. UINT64_MAX is kept as it is above because adding one would wrap
  // to 0 and hash nothing.
  if (size > maxBytes) return -1;
  CryptUtils::CryptData data;
  data.hashType = CryptUtils::OCE_SHA256_BUFFER;
  data.data = SignedBuffer(member.listId, member.memberPath, size, hexDigest);
  data.dataSize = data.data.size();
  data.modulus = key.modulus;
  data.modulusLength = key.modulusLength;
  data.publicExponent = key.publicExponent;
  data.publicExponentLength = key.publicExponentLength;
  data.signature = member.contentSignature;
  return CryptUtils::CheckSignature(data);
}

// The paths are taken by value, so sorting leaves the caller's order alone, and the same set gives
// the same bytes in any order. Paths "b" and "a" give the format, the id, "2", "a" and "b", each
// followed by a NUL.
std::string MemberContent::ListBuffer(const std::string& listId, std::vector<std::string> memberPaths) {
  std::sort(memberPaths.begin(), memberPaths.end());  // std::string compares its bytes as unsigned
  std::string buffer = kListFormat;
  buffer.push_back('\0');
  buffer += listId;
  buffer.push_back('\0');
  buffer += std::to_string(memberPaths.size());
  buffer.push_back('\0');
  for (const std::string& path : memberPaths) {
    buffer += path;
    buffer.push_back('\0');
  }
  return buffer;
}

namespace {

// Whether `listSignature` is `key`'s signature of the list buffer `buffer`.
int CheckListSignature(const std::string& buffer, const std::string& listSignature, const CryptUtils::OCEKey& key) {
  CryptUtils::CryptData data;
  data.hashType = CryptUtils::OCE_SHA256_BUFFER;
  data.data = buffer;
  data.dataSize = data.data.size();
  data.modulus = key.modulus;
  data.modulusLength = key.modulusLength;
  data.publicExponent = key.publicExponent;
  data.publicExponentLength = key.publicExponentLength;
  data.signature = listSignature;
  return CryptUtils::CheckSignature(data);
}

// Whether the sorted `paths` can be a list's: no path twice, none holding a NUL.
bool ArePlainDistinctPaths(const std::vector<std::string>& sorted) {
  // Equal paths are neighbours only in sorted input, so an unsorted vector could hide a repeat.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  for (const std::string& path : sorted) {
    // A NUL would blur the borders between paths: the pair "a\0b", "c" would give the same list
    // bytes as "a", "b\0c", with the same count of 2.
    if (path.find('\0') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

int MemberContent::VerifyList(const std::string& listId, const std::vector<std::string>& memberPaths,
                              const std::string& listSignature, const CryptUtils::OCEKey& key) {
  if (listSignature.empty() || !IsListId(listId)) return -1;
  std::vector<std::string> sorted = memberPaths;
  std::sort(sorted.begin(), sorted.end());
  // Repeats and NULs are refused before the buffer is built, because the signed bytes are
  // unambiguous only without them.
  if (!ArePlainDistinctPaths(sorted)) return -1;
  return CheckListSignature(ListBuffer(listId, std::move(sorted)), listSignature, key);
}

// Each file adds its path, decimal size and kind, so a 5-byte program "a" adds "a", "5" and
// "program", each ended by a NUL. Equal paths would have no fixed order under std::sort;
// VerifyList refuses them before it calls this.
std::string MemberContent::ListBuffer(const std::string& listId, std::vector<ListedFile> files) {
  // std::string compares its bytes as unsigned
  std::sort(files.begin(), files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.memberPath < b.memberPath; });
  std::string buffer = kListFormatWithFacts;
  buffer.push_back('\0');
  buffer += listId;
  buffer.push_back('\0');
  buffer += std::to_string(files.size());
  buffer.push_back('\0');
  for (const ListedFile& file : files) {
    buffer += file.memberPath;
    buffer.push_back('\0');
    buffer += std::to_string(file.size);
    buffer.push_back('\0');
    buffer += file.program ? "program" : "file";
    buffer.push_back('\0');
  }
  return buffer;
}

int MemberContent::VerifyList(const std::string& listId, const std::vector<ListedFile>& files,
                              const std::string& listSignature, const CryptUtils::OCEKey& key) {
  if (listSignature.empty() || !IsListId(listId)) return -1;
  // Only the paths are copied out for the check; ListBuffer sorts its own copy of `files`.
  std::vector<std::string> sorted;
  for (const ListedFile& file : files) sorted.push_back(file.memberPath);
  std::sort(sorted.begin(), sorted.end());
  if (!ArePlainDistinctPaths(sorted)) return -1;
  return CheckListSignature(ListBuffer(listId, files), listSignature, key);
}

namespace {

// The list in `text` (read from `listPath`), checked with `key`: MemberContent::ReadList.
bool ParseList(const std::string& text, const std::string& listPath, const CryptUtils::OCEKey& key,
               SignatureList& list, std::string& why) {
  Json::Value value;
  if (!kivo::platform::ParseJsonText(text, value) || !value.isObject()) {
    why = "the signature list " + listPath + " cannot be read";
    return false;
  }
  const Json::Value& listId = value[MemberContent::kListIdKey];
  const Json::Value& listSignature = value[MemberContent::kListSignatureKey];
  // A key that is absent reads as a null value, so missing entries fail the array test, and a
  // missing id or signature turns into an empty string further down.
  const Json::Value& members = value["MemberGUIDS"];
  // The entries the list holds are the ones its maker signed it with.
  if (!members.isArray()) {
    why = "the signature list " + listPath + " holds no entries";
    return false;
  }
  // Without a format of its own, a list of the earlier format: only its paths are signed.
  const bool withFacts = value.isMember(MemberContent::kListFormatKey);
  // A format key with an unknown or non-string value is refused instead of being read as the
  // earlier format, which would silently drop the sizes and kinds.
  if (withFacts && !(value[MemberContent::kListFormatKey].isString() &&
                     value[MemberContent::kListFormatKey].asString() == MemberContent::kListFormatWithFacts)) {
    why = "the signature list " + listPath + " is of a format this installer does not know";
    return false;
  }
  std::vector<std::string> paths;
  std::vector<ListedFile> files;
  for (const Json::Value& member : members) {
    // The object test has to come first, since JsonCpp does not allow looking up a name in a value
    // such as a number or string.
    if (!member.isObject() || !member["MemberPath"].isString()) {
      why = "an entry of the signature list " + listPath + " names no path";
      return false;
    }
    paths.push_back(member["MemberPath"].asString());
    if (!withFacts) continue;
    const Json::Value& size = member[MemberContent::kSizeKey];
    const Json::Value& program = member[MemberContent::kProgramKey];
    // A negative or fractional size fails isUInt64, so asUInt64 below cannot be handed one.
    if (!size.isUInt64() || !program.isBool()) {
      why = "an entry of the signature list " + listPath + " names no size or kind";
      return false;
    }
    // `files` grows in step with `paths`, so index i means the same entry in both and in
    // `members`; the last loop relies on that.
    files.push_back({paths.back(), size.asUInt64(), program.asBool()});
  }
  // An id or signature that is not a string becomes empty, which VerifyList refuses with -1.
  const std::string id = listId.isString() ? listId.asString() : std::string();
  const std::string signature = listSignature.isString() ? listSignature.asString() : std::string();
  const int listed = withFacts ? MemberContent::VerifyList(id, files, signature, key)
                               : MemberContent::VerifyList(id, paths, signature, key);
  if (listed != 0) {
    why = "the signature list " + listPath + " is not the list its maker signed (" + std::to_string(listed) + ")";
    return false;
  }
  // Nothing is stored in `list` before this point, so a refused list leaves it as empty as
  // ReadList made it.
  list.listId = id;
  for (size_t i = 0; i < paths.size(); ++i) {
    const Json::Value& member = members[static_cast<Json::ArrayIndex>(i)];
    const Json::Value& signature = member["MemberContentGUID"];
    // The content signature is not part of the list's signed bytes. An entry without one is still
    // listed, with an empty signature that Verify refuses.
    SignedMember entry{paths[i], signature.isString() ? signature.asString() : std::string(), id};
    if (withFacts) {
      entry.sizeListed = true;
      entry.size = files[i].size;
      entry.program = files[i].program;
    }
    list.members.emplace(paths[i], std::move(entry));
  }
  return true;
}

}  // namespace

bool MemberContent::ReadList(const std::string& listPath, const CryptUtils::OCEKey& key, SignatureList& list,
                             std::string& why) {
  // Resetting first means that a failure leaves an empty list, not the entries of an earlier read.
  list = SignatureList{};
  std::string text;
  // Without following a link in its name, and only a regular file of bounded size.
  if (!FileUtils::ReadRegularFileAtPath(listPath, text, kMaxListBytes, false)) {
    why = "the signature list " + listPath + " cannot be read";
    return false;
  }
  return ParseList(text, listPath, key, list, why);
}

// `listPath` serves only for messages here; the bytes come from `fd`, read from position 0 and
// left open for the caller.
bool MemberContent::ReadList(int fd, const std::string& listPath, const CryptUtils::OCEKey& key, SignatureList& list,
                             std::string& why) {
  list = SignatureList{};
  struct stat st {};
  std::string text;
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxListBytes;
  // No more than the bound, also when the file grows while it is read.
  char block[65536];
  for (off_t at = 0; read;) {
    const ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file keeps `read` true; a read error makes it false and the list is refused.
      read = n == 0;
      break;
    }
    at += n;
    // The total is tested before the block is appended, so `text` never grows past kMaxListBytes.
    read = at <= kMaxListBytes;
    if (read) text.append(block, static_cast<size_t>(n));
  }
  if (!read) {
    why = "the signature list " + listPath + " cannot be read";
    return false;
  }
  return ParseList(text, listPath, key, list, why);
}

}  // namespace KivoUtils
