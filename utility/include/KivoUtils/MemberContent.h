#pragma once
// KivoUtils::MemberContent: what the content signature of a signed member file covers.
//
// Beside the signature of a file's sampled digest ("MemberGUID"), each entry of the bundle's
// signature list (resources/AppInfo.json) carries "MemberContentGUID": a signature of the
// SHA-256 of a buffer (CryptUtils::OCE_SHA256_BUFFER) that binds the list's identity, the entry's
// path, the file's size and the SHA-256 of every byte of it:
//
//   "kivo-member-v2" NUL <MemberListGUID> NUL <MemberPath> NUL <size, decimal> NUL
//   <SHA-256 of the whole file, lower-case hex>
//
// so a signature holds for one path and one content only. An empty file has one too. The list's
// identity ("MemberListGUID", at the top of the list) is drawn at random for every signing run:
// an entry holds only in the list it was signed for, so entries of two lists (an older bundle's
// entry for a file and a newer bundle's for the others) never verify together. A list without an
// identity verifies no entry.
//
// The list itself carries "MemberListSignature": a signature, with the same key, of the SHA-256 of
// the buffer that binds which entries the list holds. A list made today says so with
// "MemberListFormat": "kivo-list-v2", and each of its entries carries "MemberSize" (the size of the
// file signed, a number) and "MemberProgram" (true when the file had an exec bit when it was
// signed: the maker made it a program). Its list signature covers them:
//
//   "kivo-list-v2" NUL <MemberListGUID> NUL <entry count, decimal> NUL
//   then for each entry: <MemberPath> NUL <MemberSize, decimal> NUL <"program" or "file"> NUL
//
// A list without "MemberListFormat" is one of the earlier format, whose signature covers the paths
// alone:
//
//   "kivo-list-v1" NUL <MemberListGUID> NUL <entry count, decimal> NUL
//   <MemberPath 1> NUL ... <MemberPath n> NUL
//
// Such a list tells neither sizes nor programs: its "MemberSize" and "MemberProgram", if any, are
// nobody's word and are not read. In both formats the entries are sorted bytewise by path, so that
// no entry can be taken out of the list (nor one added, nor a size or a program mark changed)
// without the list failing its check; the format is the first field of what is signed, so a list of
// one format never verifies as one of the other. A list that names one path twice does not verify.
//
// ReadList reads a list and checks its list signature: the one reader of every process that acts on
// the maker's signature of a file with root's rights (the install engine's payloads, another
// vendor's installer).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KivoUtils/CryptUtils.h"

namespace KivoUtils {

// An entry of the signature list as the content check needs it.
struct SignedMember {
  std::string memberPath;        // "MemberPath", as the list names it
  std::string contentSignature;  // "MemberContentGUID" (Base64); empty when the entry has none
  std::string listId;            // the list's "MemberListGUID"; empty when the list has none
  // What a list of the current format (kListFormatWithFacts) signs beside the path; a list of the
  // earlier format tells neither (sizeListed and program false).
  bool sizeListed = false;  // "MemberSize" is signed
  uint64_t size = 0;        // "MemberSize": the size of the file signed
  bool program = false;     // "MemberProgram": the file had an exec bit when it was signed
};

// An entry as the list signature of the current format binds it.
struct ListedFile {
  std::string memberPath;
  uint64_t size = 0;
  bool program = false;
};

// A signature list whose list signature verified: its identity and its entries by MemberPath.
struct SignatureList {
  std::string listId;                           // "MemberListGUID"
  std::map<std::string, SignedMember> members;  // by MemberPath; an entry without a content signature has an empty one
};

class MemberContent {
 public:
  // The first field of the signed buffer: its format.
  static constexpr const char* kFormat = "kivo-member-v2";
  // The member of the signature list that holds its identity.
  static constexpr const char* kListIdKey = "MemberListGUID";
  // The first field of the list's signed buffer: its format.
  static constexpr const char* kListFormat = "kivo-list-v1";
  // The member of the signature list that holds the list's own signature.
  static constexpr const char* kListSignatureKey = "MemberListSignature";
  // The current format: its name is the first field of the list's signed buffer, and the list says
  // it under kListFormatKey. Its entries carry kSizeKey and kProgramKey.
  static constexpr const char* kListFormatWithFacts = "kivo-list-v2";
  static constexpr const char* kListFormatKey = "MemberListFormat";
  static constexpr const char* kSizeKey = "MemberSize";
  static constexpr const char* kProgramKey = "MemberProgram";
  // Bytes read at a time when a file is digested: memory does not grow with the file's size.
  static constexpr size_t kReadBlock = 64 * 1024;
  // The largest signature list that is read (as the installer itself reads it).
  static constexpr off_t kMaxListBytes = 4 * 1024 * 1024;

  // Whether `listId` can be a list's identity: not empty, and without a NUL (which separates the
  // fields of the signed buffer).
  static bool IsListId(const std::string& listId);
  // The signed buffer of the member at `memberPath` (as the list names it), in the list of identity
  // `listId`, with `size` bytes whose SHA-256 is `hexDigest`.
  static std::string SignedBuffer(const std::string& listId, const std::string& memberPath, uint64_t size,
                                  const std::string& hexDigest);
  // The size and lower-case hexadecimal SHA-256 of the file open on `fd`, read from its first byte
  // to its end in blocks of kReadBlock. 0, or 4 when a read fails.
  static int DigestOfDescriptor(int fd, uint64_t& size, std::string& hexDigest);
  // SignedBuffer of the file open on `fd`, listed as `memberPath` in the list `listId`. 0, or 4
  // when a read fails.
  static int SignedBufferOfDescriptor(int fd, const std::string& listId, const std::string& memberPath,
                                      std::string& buffer);
  // Whether the file open on `fd` verifies against the content signature of its entry `member`
  // (its path, signature and list identity) with `key`: 0 when it does, 4 when a read fails, -1 for
  // an empty signature or a list without an identity (IsListId), else CryptUtils::CheckSignature's
  // status.
  static int Verify(int fd, const SignedMember& member, const CryptUtils::OCEKey& key);
  // As Verify, reading no more than `maxBytes` bytes of the file: a file with more does not verify
  // (-1), whatever its first bytes are.
  static int Verify(int fd, const SignedMember& member, const CryptUtils::OCEKey& key, uint64_t maxBytes);

  // The signed buffer of the list of identity `listId` whose entries have the paths `memberPaths`
  // (in any order: they are sorted bytewise here), in the earlier format (kListFormat).
  static std::string ListBuffer(const std::string& listId, std::vector<std::string> memberPaths);
  // The signed buffer of the list of identity `listId` with the entries `files` (in any order: they
  // are sorted bytewise by path here), in the current format (kListFormatWithFacts).
  static std::string ListBuffer(const std::string& listId, std::vector<ListedFile> files);
  // Whether `listSignature` (Base64) is the list signature of the list of identity `listId` whose
  // entries have the paths `memberPaths`, with `key`: 0 when it is, -1 for an empty signature, a
  // list without an identity (IsListId), a path holding a NUL or a path named twice, else
  // CryptUtils::CheckSignature's status.
  static int VerifyList(const std::string& listId, const std::vector<std::string>& memberPaths,
                        const std::string& listSignature, const CryptUtils::OCEKey& key);
  // As VerifyList, for a list of the current format with the entries `files`.
  static int VerifyList(const std::string& listId, const std::vector<ListedFile>& files,
                        const std::string& listSignature, const CryptUtils::OCEKey& key);

  // Reads the signature list at `listPath` (a regular file itself, opened without following a link
  // in its name, of at most kMaxListBytes, holding a JSON object) and checks its list signature
  // with `key`: every entry of "MemberGUIDS" must name a path (and, in a list of the current
  // format, a size and whether it is a program), and VerifyList must hold for the list's identity
  // and all its entries. A list that names a format other than the two is refused. True with
  // `list` filled when it does; else false with `why`, which names the list and the reason.
  static bool ReadList(const std::string& listPath, const CryptUtils::OCEKey& key, SignatureList& list,
                       std::string& why);
  // As ReadList, from the regular file open at `fd` (read from its first byte; `listPath` only
  // names it in `why`).
  static bool ReadList(int fd, const std::string& listPath, const CryptUtils::OCEKey& key, SignatureList& list,
                       std::string& why);
};

}  // namespace KivoUtils
