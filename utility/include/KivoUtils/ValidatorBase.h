#pragma once
// Segment validators: check data segments and whole files against a validation information document
// (segment size, last segment size, segment count, algorithm and one hexadecimal digest per segment),
// or write such a document for a file.
//
//   <validationInfo>
//     <segmentSize>1048576</segmentSize> <version>1.0</version> <algorithm>TYPE2</algorithm>
//     <segmentCount>3</segmentCount> <lastSegmentSize>1234</lastSegmentSize>
//     <segments><segment segmentNumber="1">hex digest</segment> ...</segments>
//   </validationInfo>
//
// "TYPE1" is MD5, "TYPE2" SHA-256; digests are lower-case hexadecimal. After initialize a validator
// is read-only, and isSegmentValid may run on several threads at once.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace KivoUtils {

enum ValidatorType : int32_t {
  ValidatorTypeMD5 = 1,
  ValidatorTypeSHA256 = 2,
};

class ValidatorBase {
 public:
  // Largest validation document read. Its segment lines (some 100 bytes each) describe files of
  // terabytes; a larger document is refused before it is parsed, so that parsing it never takes
  // memory without bound.
  static constexpr uint64_t kMaxDocumentBytes = 16u << 20;

  virtual ~ValidatorBase();

  // Writes the validation document of the data file (segments of `segmentSize` bytes) to
  // `outputPath`. False when the file cannot be read, the size is 0 or a digest fails.
  virtual bool createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                   uint32_t segmentSize);
  // Reads a validation document. False (with one log line) when it is not usable or larger than
  // kMaxDocumentBytes.
  virtual bool initialize(const std::string& validationPath);
  // True when the bytes have the digest recorded for the 0-based segment index.
  virtual bool isSegmentValid(const unsigned char* bytes, uint32_t length, uint32_t segmentIndex);
  // Lower-case hexadecimal digest of the bytes.
  virtual bool getSignatureStringOfData(const unsigned char* bytes, uint32_t length,
                                        std::string& signature) = 0;
  // segment size x (digests held - 1) + last segment size; 0 when no digest is held.
  virtual int64_t getFileSize();
  virtual uint32_t getSegmentSize();
  // True when the file has the recorded size and every segment its digest.
  virtual bool isAssetValid(const std::string& path);
  // Raw digest into `digest`; `length` gives the buffer's size and receives the digest's.
  virtual bool getSignatureOfData(const unsigned char* bytes, uint32_t length, unsigned char* digest,
                                  uint32_t& digestLength) = 0;
  // Two lower-case hexadecimal digits per byte and a terminating NUL; needs 2 x length + 1 chars.
  virtual bool getHashValueInHex(const unsigned char* digest, uint32_t length, char* buffer,
                                 uint32_t bufferSize);
  // Writes the document of the current fields (UTF-8, pretty-printed, replaced atomically).
  virtual bool outputToXML(const std::string& outputPath);

  ValidatorType getValidatorType() const { return validatorType_; }
  const std::string& getAlgorithm() const { return algorithm_; }

 protected:
  ValidatorBase(ValidatorType type, const char* algorithm);
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  ValidatorType validatorType_;
  std::map<uint32_t, std::string> segments_;  // 0-based index -> hex digest
  std::string algorithm_;
  FILE* file_ = nullptr;
  void* logger_ = nullptr;
};

class MD5Validator : public ValidatorBase {
 public:
  MD5Validator();
  ~MD5Validator() override;
  bool getSignatureStringOfData(const unsigned char* bytes, uint32_t length,
                                std::string& signature) override;
  bool getSignatureOfData(const unsigned char* bytes, uint32_t length, unsigned char* digest,
                          uint32_t& digestLength) override;
};

class SHA256Validator : public ValidatorBase {
 public:
  SHA256Validator();
  ~SHA256Validator() override;
  bool getSignatureStringOfData(const unsigned char* bytes, uint32_t length,
                                std::string& signature) override;
  bool getSignatureOfData(const unsigned char* bytes, uint32_t length, unsigned char* digest,
                          uint32_t& digestLength) override;
};

}  // namespace KivoUtils
