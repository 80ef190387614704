#pragma once
// QRMDFileManager: the download state file beside the partial output file. Layout (ASCII):
//   offset 0, 18 bytes      the magic "Zubro_Download_001" (written with a line feed)
//   offset 18 + 21 * i      record of segment i: bytes already written, "%20lu\n"
//   offset 18 + 21 * (k+1)  the header block "<headers>@START@key{|}value@END@...</headers>"
// with k = bytes to download / segment size. A record slot never written holds zero bytes.
#include <cstdint>
#include <map>
#include <string>

#include "download_engine/RIRErrorHandler.h"
#include "download_engine/RIRFileUtil.h"

class QRMDFileManager {
 public:
  static constexpr const char* kMagic = "Zubro_Download_001";
  static constexpr uint64_t kMagicLength = 18;
  static constexpr uint64_t kRecordLength = 21;
  // Most records a state file may address (the segment pool's slot limit).
  static constexpr uint64_t kMaxRecords = 1ull << 24;
  // Longest header block that is read back.
  static constexpr uint64_t kMaxHeaderBlockBytes = 64 * 1024;
  // A new state file is written beside its name first, under the name and this pattern (mkostemp's
  // six characters), then renamed: the longest name a download gives one of its files.
  static constexpr const char* kTemporaryCopySuffix = ".XXXXXX";

  QRMDFileManager() = default;
  ~QRMDFileManager();
  QRMDFileManager(const QRMDFileManager&) = delete;
  QRMDFileManager& operator=(const QRMDFileManager&) = delete;

  static uint64_t recordOffset(uint64_t segmentIndex) { return kMagicLength + kRecordLength * segmentIndex; }
  static uint64_t headerOffset(uint64_t k) { return kMagicLength + kRecordLength * (k + 1); }

  // Opens the existing file for reading and writing.
  bool init(const std::string& path);
  // RIRPrefStruct::filesToConsoleUser for the state files this manager makes and opens.
  void setFilesToConsoleUser(bool toConsoleUser) {
    toConsoleUser_ = toConsoleUser;
    file_.setFilesToConsoleUser(toConsoleUser);
  }
  void close();
  bool isOpen() const { return initialised_; }

  // Writes a complete new state file (magic, empty records, header block) durably: into a
  // temporary file beside it, flushed, then renamed over the path; then opens it.
  bool writeNewQRMDFile(const std::string& path, const std::map<std::string, std::string>& headers, uint64_t k);

  bool writeQRMDMetaInfoString();
  bool writeHeaders(const std::map<std::string, std::string>& headers, uint64_t k);
  static void constructHeadersString(const std::map<std::string, std::string>& headers, std::string& out);
  bool updateQRMDSegmentData(uint64_t segmentIndex, uint64_t byteCount);
  // False for a closed file, an index beyond kMaxRecords, a short read or a damaged record.
  bool getBytesDownloadedForSegment(uint64_t segmentIndex, uint64_t& byteCount);
  bool validateQRMDFile();
  // True when the header block starts exactly where k records end (the file is not truncated and
  // its records were not shifted).
  bool validateLayout(uint64_t k);
  bool readHeaders(std::map<std::string, std::string>& out);
  static bool populateHeadersDictFromHeadersXml(const std::string& text, std::map<std::string, std::string>& out);
  static bool getKeyValuePairFromString(const std::string& entry, std::string& key, std::string& value);
  bool deleteQRMDFile();
  bool resetQRMDFile();
  // Makes the records written so far durable.
  bool flush();

  InternalErrorPacket getLastError() const { return lastError_; }
  const std::string& path() const { return path_; }

 private:
  void copyFileError();
  // A full disk (no space, quota) becomes the engine's disk-full code and text for `path` (default:
  // the file's own).
  void setFileSystemError(int error, const std::string& message, const std::string& path = "");

  bool initialised_ = false;
  bool toConsoleUser_ = false;
  RIRFileUtil file_;
  std::string path_;
  InternalErrorPacket lastError_;
  char scratch_[kRecordLength + 1] = {0};
};
