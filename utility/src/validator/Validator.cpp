// Segment validators and their factory.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/ValidatorBase.h"
#include "KivoUtils/ValidatorFactory.h"
#include "KivoUtils/XMLParser1.h"

namespace KivoUtils {
namespace {

constexpr const char* kValidator = "Validator";
constexpr const char* kFactory = "ValidatorFactory";

// ---- Reading the validation document ----
//
// The document is read with libxml2 directly rather than through XMLParser1: XMLParser1 refuses a
// document that refers to an entity declared in its own DTD, which this reader accepts. External
// entities and DTDs are never loaded and nothing goes to the network; libxml2's own limits refuse
// entity declarations that would grow without bound.

struct DocDeleter {
  // Frees the tree on every early return. The node pointers that Query hands out die with it.
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

// The document's bytes as the parser asks for them, never more than ValidatorBase::kMaxDocumentBytes
// in all: a file that grows past the limit while it is read stops the parse.
struct CappedReader {
  // Opened and closed by LoadXml; the read callback only borrows it.
  int fd = -1;
  uint64_t total = 0;
  // Tells a stop at the limit from other read or parse failures, so that the caller can log the
  // right reason.
  bool tooLarge = false;
};

// Follows the contract of a libxml2 read callback: the number of bytes read, 0 at the end of the
// file, -1 to abort the parse.
int ReadCapped(void* context, char* buffer, int length) {
  auto* reader = static_cast<CappedReader*>(context);
  if (length <= 0) return 0;
  ssize_t n = 0;
  // A signal may interrupt the read before any byte arrives; that is no error, so it is tried
  // again.
  do {
    n = ::read(reader->fd, buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  reader->total += static_cast<uint64_t>(n);
  // A document of exactly the limit passes. The chunk that crosses it is not handed to the parser,
  // because the result is -1 instead of its length.
  if (reader->total > ValidatorBase::kMaxDocumentBytes) {
    reader->tooLarge = true;
    return -1;
  }
  return static_cast<int>(n);
}

// Parses a regular file without network access, DTD loading or loading of external entities. A
// document larger than ValidatorBase::kMaxDocumentBytes is refused before it is parsed (`tooLarge`).
Doc LoadXml(const std::string& path, bool& tooLarge) {
  // Loads may start on several threads, and the parser's global setup has to be finished before
  // the first of them parses.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  tooLarge = false;
  CappedReader reader;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type and size
  // are then taken from the descriptor, not the path, so the file checked is the file read.
  reader.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reader.fd < 0) return Doc();
  struct stat st {};
  Doc doc;
  if (::fstat(reader.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > ValidatorBase::kMaxDocumentBytes) {
      reader.tooLarge = true;
    } else {
      // No close callback is given, because the descriptor is closed below on every way through.
      // The path only names the document for libxml2.
      doc.reset(xmlReadIO(ReadCapped, nullptr, &reader, path.c_str(), nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    }
  }
  ::close(reader.fd);
  tooLarge = reader.tooLarge;
  // Makes tooLarge imply an empty result, whatever the parser handed back for the part it had
  // read.
  if (tooLarge) doc.reset();
  return doc;
}

void LogTooLarge(void* logger, const char* component, const std::string& path) {
  LogMessage(logger, component, kivo::LOG_ERROR, "Validation information %s is larger than %llu bytes",
             path.c_str(), static_cast<unsigned long long>(ValidatorBase::kMaxDocumentBytes));
}

// Content libxml2 cannot give becomes an empty string. References to entities declared in the
// document are replaced by their text here, as the parse leaves them in the tree.
std::string NodeText(xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// The nodes a fixed query selects, in document order.
std::vector<xmlNode*> Query(xmlDoc* doc, const char* xpath) {
  // The pointers belong to the document and must not be used after it is freed. A failed query
  // gives an empty list, just like one that matches nothing.
  std::vector<xmlNode*> out;
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  if (!ctx) return out;
  xmlXPathObject* obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), ctx);
  // The node set can be null even when the evaluation succeeded, namely when nothing matched.
  if (obj && obj->nodesetval) {
    for (int i = 0; i < obj->nodesetval->nodeNr; ++i) out.push_back(obj->nodesetval->nodeTab[i]);
  }
  xmlXPathFreeObject(obj);
  xmlXPathFreeContext(ctx);
  return out;
}

// Takes the first match and leaves value alone when there is none. An element that is present but
// empty still counts as found, with an empty text.
bool StringValue(xmlDoc* doc, const char* xpath, std::string& value) {
  auto nodes = Query(doc, xpath);
  if (nodes.empty()) return false;
  value = NodeText(nodes.front());
  return true;
}

// Size of the read buffer: one segment, but never more than the file holds.
size_t ReadBufferSize(uint32_t segmentSize, int64_t fileSize) {
  // A segment size of 1000 with a file of 24 bytes gives 24, so a huge size named in a document
  // costs no memory. An empty file gives 1, since a read of zero bytes could not tell the end of
  // the file from an error.
  return static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(segmentSize, fileSize)));
}

}  // namespace

// ---- ValidatorBase ----

ValidatorBase::ValidatorBase(ValidatorType type, const char* algorithm)
    : validatorType_(type), algorithm_(algorithm) {}

// The methods that open file_ close it before they return; this covers one left by an exception,
// such as a failed allocation of the read buffer.
ValidatorBase::~ValidatorBase() {
  if (file_) std::fclose(file_);
}

// Fills the sizes and the digest map that isSegmentValid, getFileSize and isAssetValid rely on.
// The fields are set as each value is read, so a validator that returned false may be partly
// filled; createFromPath deletes it.
bool ValidatorBase::initialize(const std::string& validationPath) {
  bool tooLarge = false;
  Doc doc = LoadXml(validationPath, tooLarge);
  if (!doc) {
    if (tooLarge)
      LogTooLarge(logger_, kValidator, validationPath);
    else
      LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Signature file could not be initialized");
    return false;
  }
  std::string text;
  if (!StringValue(doc.get(), "//validationInfo/segmentSize", text)) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Segment size not specified");
    return false;
  }
  // Not positive (also text that is no number) is no size.
  int value = StringUtils::NativeStringToInt(text);
  if (value <= 0) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Invalid segment size (%s) specified", text.c_str());
    return false;
  }
  segmentSize_ = static_cast<uint32_t>(value);

  if (!StringValue(doc.get(), "//validationInfo/lastSegmentSize", text)) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Last segment size not specified");
    return false;
  }
  value = StringUtils::NativeStringToInt(text);
  if (value <= 0) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Invalid Last segment size (%s) specified", text.c_str());
    return false;
  }
  lastSegmentSize_ = static_cast<uint32_t>(value);
  // Equal sizes are normal: 20 bytes in segments of 10 make two segments, the last of 10.
  if (lastSegmentSize_ > segmentSize_) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Last segment size is more than segment size");
    return false;
  }

  if (!StringValue(doc.get(), "//validationInfo/segmentCount", text)) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Segment count not specified");
    return false;
  }
  const int count = StringUtils::NativeStringToInt(text);
  if (count <= 0) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Segment count is invalid");
    return false;
  }

  // The stated count must match the elements present, which catches a list that was cut short.
  // Elements skipped below still count here.
  const auto nodes = Query(doc.get(), "//validationInfo/segments/segment");
  if (nodes.empty() || nodes.size() != static_cast<size_t>(count)) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Segment count mismatch in the validation information");
    return false;
  }
  for (xmlNode* node : nodes) {
    xmlChar* attr = xmlGetProp(node, reinterpret_cast<const xmlChar*>("segmentNumber"));
    if (!attr) continue;
    const int number = StringUtils::NativeStringToInt(reinterpret_cast<const char*>(attr));
    xmlFree(attr);
    // Numbers in the document start at 1, so 0 names no segment.
    if (number == 0) continue;
    std::string digest;
    // Takes the first child that is not a comment, with its text unchanged: spaces around a digest
    // would make the comparison fail. An element without such a child stores an empty digest,
    // which no computed one equals.
    for (xmlNode* child = node->children; child; child = child->next) {
      if (child->type == XML_COMMENT_NODE) continue;
      digest = NodeText(child);
      break;
    }
    // The map is keyed from 0, as isAssetValid counts: segmentNumber 1 is stored under 0. A later
    // element with the same number replaces the digest.
    segments_[static_cast<uint32_t>(number - 1)] = digest;
  }
  // Without any digest there is nothing to check against, and no file size.
  if (segments_.empty()) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "No valid segment in the validation information");
    return false;
  }
  return true;
}

// Segments are counted from 0. The bytes are hashed exactly as given, and the length is not
// compared with the segment size, so the caller must pass one whole segment. A segment without a
// digest is invalid, not skipped.
bool ValidatorBase::isSegmentValid(const unsigned char* bytes, uint32_t length, uint32_t segmentIndex) {
  const unsigned long id = segmentIndex;
  auto it = segments_.find(segmentIndex);
  if (it == segments_.end()) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR,
               "SegmentID %lu is not present in validationXML MAP structure", id);
    return false;
  }
  std::string computed;
  if (!getSignatureStringOfData(bytes, length, computed)) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR,
               "Failed to calculate the DataSignature of the downloaded data segment (segmentID=%lu)", id);
    return false;
  }
  // An exact comparison of text. The computed digest has lowercase hex digits, so one written in
  // uppercase does not match.
  if (computed == it->second) return true;
  LogMessage(logger_, kValidator, kivo::LOG_ERROR,
             "Signature MISMATCH of segmentID %lu Download Data Signature = %s and Signature from "
             "ValidationXML = %s",
             id, computed.c_str(), it->second.c_str());
  return false;
}

// Every segment but the last is full: three digests with sizes 10 and 4 give 10 * 2 + 4 = 24. It
// counts the digests held, not the segmentCount of the document. The empty case returns first
// because size() - 1 would wrap, and the factors are widened before multiplying so that large
// files do not overflow.
int64_t ValidatorBase::getFileSize() {
  if (segments_.empty()) return 0;
  return static_cast<int64_t>(segmentSize_) * static_cast<int64_t>(segments_.size() - 1) +
         static_cast<int64_t>(lastSegmentSize_);
}

uint32_t ValidatorBase::getSegmentSize() { return segmentSize_; }

// Needs a successful initialize or createSignatureFile first. The cheap size comparison comes
// before any reading, so a file that was cut short fails without being hashed.
bool ValidatorBase::isAssetValid(const std::string& path) {
  uint64_t size = 0;
  if (!FileUtils::GetFileSize(path, size) || segmentSize_ == 0) return false;
  if (size != static_cast<uint64_t>(getFileSize())) return false;
  // The "e" asks for close-on-exec, so a program started meanwhile does not inherit the file.
  file_ = std::fopen(path.c_str(), "rbe");
  if (!file_) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Data file could not be opened at path %s", path.c_str());
    return false;
  }
  std::vector<unsigned char> buf(ReadBufferSize(segmentSize_, static_cast<int64_t>(size)));
  bool valid = true;
  for (uint32_t index = 0; valid; ++index) {
    // fread returns less than asked only at the end or on an error, so each read starts at a
    // segment boundary. A file of 24 bytes with size 10 gives reads of 10, 10 and 4 for indexes 0,
    // 1 and 2, then 0. The buffer is shorter than a segment only if the whole file fits in it.
    const size_t n = std::fread(buf.data(), 1, std::min<size_t>(buf.size(), segmentSize_), file_);
    if (n == 0) {
      valid = !std::ferror(file_);
      break;
    }
    // The first bad segment ends the loop through its condition, leaving the rest unread.
    valid = isSegmentValid(buf.data(), static_cast<uint32_t>(n), index);
  }
  std::fclose(file_);
  file_ = nullptr;
  return valid;
}

// The counterpart of initialize: it computes the sizes and digests from a data file and writes
// them out. They replace what the validator held and stay in it afterwards, even if writing the
// document fails.
bool ValidatorBase::createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                        uint32_t segmentSize) {
  file_ = std::fopen(dataPath.c_str(), "rbe");
  if (!file_) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR, "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  // A zero size would never advance through the file. It is refused here rather than by a return,
  // so the file is still closed below.
  bool ok = segmentSize != 0;
  if (ok) {
    // A fresh document: nothing of an earlier use of this validator carries over.
    segments_.clear();
    lastSegmentSize_ = 0;
    segmentSize_ = segmentSize;
    // The size of the file opened (a link at the path is followed, as the read does).
    struct stat st {};
    // The size only sets how large the buffer is; the loop runs to the end of the file whatever it
    // says. If it cannot be read, a full segment is allocated.
    const int64_t size = ::fstat(::fileno(file_), &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t{segmentSize};
    std::vector<unsigned char> buf(ReadBufferSize(segmentSize, size));
    for (uint32_t index = 0;; ++index) {
      const size_t n = std::fread(buf.data(), 1, std::min<size_t>(buf.size(), segmentSize), file_);
      if (n == 0) {
        if (std::ferror(file_)) ok = false;
        break;
      }
      // Overwritten on every read, so the length of the final one remains: for reads of 10, 10 and
      // 4 it ends as 4.
      lastSegmentSize_ = static_cast<uint32_t>(n);
      std::string digest;
      if (getSignatureStringOfData(buf.data(), static_cast<uint32_t>(n), digest)) segments_[index] = digest;
      else ok = false;  // keep reading; the document is not written
    }
    if (ok) ok = outputToXML(outputPath);
  }
  std::fclose(file_);
  file_ = nullptr;
  return ok;
}

// Needs two characters per byte and a terminator: 33 for a digest of 16 bytes. The sum is done in
// 64 bits, so a large length cannot wrap and pass the test.
bool ValidatorBase::getHashValueInHex(const unsigned char* digest, uint32_t length, char* buffer,
                                      uint32_t bufferSize) {
  if (!buffer || static_cast<uint64_t>(bufferSize) < 2ull * length + 1) {
    LogMessage(logger_, kValidator, kivo::LOG_ERROR,
               "Failed in getHashValueInHex  while calculating buffer requirement");
    return false;
  }
  static const char* kDigits = "0123456789abcdef";
  for (uint32_t i = 0; i < length; ++i) {
    // High half first: 0xA7 becomes "a7".
    buffer[2 * i] = kDigits[digest[i] >> 4];
    buffer[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  buffer[2 * length] = '\0';
  return true;
}

// Writes the elements that initialize and createFromPath look up by name, so a name changed here
// must change there too.
bool ValidatorBase::outputToXML(const std::string& outputPath) {
  if (outputPath.empty()) return false;
  XMLParser1 xml;
  XMLParser1::ZBNode root = nullptr;
  if (!xml.initWithXMLString("<validationInfo/>") || !xml.getRootNode(root)) return false;
  char num[32];
  bool ok = true;
  std::snprintf(num, sizeof num, "%u", segmentSize_);
  // Each step runs only if all before it succeeded, so after a failure nothing more is added and
  // no file is written.
  ok = ok && xml.addChildToNode("segmentSize", num, root);
  ok = ok && xml.addChildToNode("version", "1.0", root);
  ok = ok && xml.addChildToNode("algorithm", algorithm_, root);
  std::snprintf(num, sizeof num, "%ld", static_cast<long>(segments_.size()));
  ok = ok && xml.addChildToNode("segmentCount", num, root);
  std::snprintf(num, sizeof num, "%u", lastSegmentSize_);
  ok = ok && xml.addChildToNode("lastSegmentSize", num, root);
  XMLParser1::ZBNode list = nullptr;
  ok = ok && xml.addChildToNode("segments", "", root, list);
  for (const auto& [index, digest] : segments_) {
    XMLParser1::ZBNode segment = nullptr;
    // Back to numbering from 1, the reverse of the subtraction in initialize.
    std::snprintf(num, sizeof num, "%u", index + 1);
    ok = ok && xml.addChildToNode("segment", digest, list, segment) &&
         xml.addAttributeToNode(segment, "segmentNumber", num);
  }
  return ok && xml.writeXMLToFilePathInUTF8(outputPath, /*skipLinkTest=*/true);
}

// ---- MD5Validator and SHA256Validator ----

namespace {

// digestLength is the room in the buffer on entry and the bytes written on return; it stays as it
// was when the room is too small. A new Hash for each call keeps one segment's state out of the
// next.
template <typename Hash>
bool DigestInto(const unsigned char* bytes, uint32_t length, unsigned char* digest, uint32_t& digestLength) {
  if (!digest || digestLength < Hash::DIGESTSIZE) return false;
  Hash().CalculateDigest(digest, bytes, length);
  digestLength = Hash::DIGESTSIZE;
  return true;
}

// Sets out only on success. The buffers follow from the hash: 16 bytes and 33 characters for MD5,
// 32 and 65 for SHA-256.
template <typename Hash>
bool HexDigest(ValidatorBase& v, const unsigned char* bytes, uint32_t length, std::string& out) {
  unsigned char digest[Hash::DIGESTSIZE];
  uint32_t n = sizeof digest;
  char hex[2 * Hash::DIGESTSIZE + 1];
  if (!v.getSignatureOfData(bytes, length, digest, n)) return false;
  if (!v.getHashValueInHex(digest, n, hex, sizeof hex)) return false;
  out = hex;
  return true;
}

}  // namespace

// The name goes into the documents this validator writes and is what createFromType matches, so
// the two must agree. The same holds for SHA256Validator.
MD5Validator::MD5Validator() : ValidatorBase(ValidatorTypeMD5, "TYPE1") {}
MD5Validator::~MD5Validator() = default;

bool MD5Validator::getSignatureOfData(const unsigned char* bytes, uint32_t length, unsigned char* digest,
                                      uint32_t& digestLength) {
  return DigestInto<CryptoPP::Weak1::MD5>(bytes, length, digest, digestLength);
}

bool MD5Validator::getSignatureStringOfData(const unsigned char* bytes, uint32_t length, std::string& signature) {
  return HexDigest<CryptoPP::Weak1::MD5>(*this, bytes, length, signature);
}

SHA256Validator::SHA256Validator() : ValidatorBase(ValidatorTypeSHA256, "TYPE2") {}
SHA256Validator::~SHA256Validator() = default;

bool SHA256Validator::getSignatureOfData(const unsigned char* bytes, uint32_t length, unsigned char* digest,
                                         uint32_t& digestLength) {
  return DigestInto<CryptoPP::SHA256>(bytes, length, digest, digestLength);
}

bool SHA256Validator::getSignatureStringOfData(const unsigned char* bytes, uint32_t length,
                                               std::string& signature) {
  return HexDigest<CryptoPP::SHA256>(*this, bytes, length, signature);
}

// ---- ValidatorFactory ----

ValidatorBase* ValidatorFactory::createFromType(const std::string& algorithm) {
  // The caller owns the result. It holds no digests yet: call initialize before checking data, or
  // createSignatureFile to produce a document. Names are compared exactly, and an unknown one
  // gives null.
  LogMessage(logger_, kFactory, kivo::LOG_INFO, "createFromType Validator type is %s", algorithm.c_str());
  if (algorithm == "TYPE2") return new SHA256Validator();
  if (algorithm == "TYPE1") return new MD5Validator();
  LogMessage(logger_, kFactory, kivo::LOG_WARN, "Validator type (%s) is not defined", algorithm.c_str());
  return nullptr;
}

// Reads the document twice, first for the algorithm name alone and then in initialize for the
// sizes and digests. Returns a validator ready for checking, which the caller owns, or null if any
// step fails.
ValidatorBase* ValidatorFactory::createFromPath(const std::string& validationPath) {
  std::string algorithm;
  {
    bool tooLarge = false;
    Doc doc = LoadXml(validationPath, tooLarge);
    if (!doc) {
      if (tooLarge) LogTooLarge(logger_, kFactory, validationPath);
      return nullptr;
    }
    if (!StringValue(doc.get(), "//validationInfo/algorithm", algorithm)) return nullptr;
  }
  // This document is gone before the validator reads its own: never two of them at once.
  ValidatorBase* v = createFromType(algorithm);
  if (v && !v->initialize(validationPath)) {
    LogMessage(logger_, kFactory, kivo::LOG_WARN, "Validator could not be initialized");
    // Nobody else holds the validator yet, so it must be freed here.
    delete v;
    return nullptr;
  }
  return v;
}

}  // namespace KivoUtils
