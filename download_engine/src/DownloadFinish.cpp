// How a download's partial file is finished: checked to be the file this download wrote and as long
// as the download, then given its final name (or inflated to it, for a gzip body), or removed with
// its state file when the download is given up.
#include "download_engine/DownloadGlobalData.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "PartialFileChecks.h"
#include "RIRLog.h"
#include "platform/FileWrites.h"

using partial_file::IsOwnRegularFile;
using partial_file::PathExists;

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = kivo::platform::WriteToFile(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // nothing written and no error: the volume takes no more
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool DownloadGlobalData::verifyDownloadedFile() {
  const std::string path = temporaryFilePath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != outputFile_.openedDevice() ||
      static_cast<uint64_t>(st.st_ino) != outputFile_.openedInode()) {
    ErrorStruct e;
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(EACCES, e, path);
    e.action = ERROR_ACTION_FATAL;
    setLastError(e);
    RIR_ERROR("%s is no longer the file this download wrote", path.c_str());
    return false;
  }
  // A single stream's file is as long as the body that arrived whole; an earlier attempt may have
  // written further, and that tail is cut off.
  const bool wholeBody = wholeBodyNoted_.load();
  const uint64_t body = wholeBodyBytes_.load();
  if (wholeBody && static_cast<uint64_t>(st.st_size) > body) {
    RIR_INFO("cutting the partial file from %llu to the %llu bytes of the body received whole",
             static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(body));
    if (!outputFile_.setLength(body) || ::lstat(path.c_str(), &st) != 0) {
      RIRErrorHandler handler;
      handler.processErrorPacket(outputFile_.getLastError());
      takeHandlerError(handler);
      return false;
    }
  }
  // The length is known for a segmented download, and for a single stream that was not encoded.
  const std::string encoding = getResponseHeader("Content-Encoding");
  const bool known = wholeBody || (bytesToDownload.load() > 0 && (!preference_.isSingleStreamFileDownload ||
                                                                  encoding.empty() || encoding == "identity"));
  const uint64_t expected = wholeBody ? body : bytesToDownload.load();
  if (known && static_cast<uint64_t>(st.st_size) != expected) {
    char message[160];
    std::snprintf(message, sizeof message, "The downloaded file holds %llu bytes instead of %llu.",
                  static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(expected));
    setLastError(
        ErrorStruct{RIR_ERROR_FILE_SYSTEM, static_cast<uint64_t>(st.st_size), message, 0, false, ERROR_ACTION_FATAL});
    RIR_ERROR("%s", message);
    return false;
  }
  return true;
}

// ---- Finishing ----

bool DownloadGlobalData::cleanupFileDownload() {
  int error = 0;
  RIR_TRACE("cleaning the output file");
  outputFile_.closeFile();
  stateFile_.close();
  // The files of another download that runs now are not this download's to remove.
  const std::string temporary = temporaryFilePath();
  const bool locked = downloadLock_.load() >= 0;
  if (!locked && PathExists(temporary) && IsOwnRegularFile(temporary, preference_.filesToConsoleUser)) {
    ErrorStruct before;
    getLastError(before);
    if (!takeDownloadLock(temporary)) {
      setLastError(before);
      RIR_WARN("the partial file is in use by another download; it and its state file are kept");
      return true;
    }
  }
  if (fileCreated && !rirUtilities::deleteFile(temporary, error))
    RIR_ERROR("failed to delete the output file - %s", temporary.c_str());
  if (!rirUtilities::deleteFile(stateFilePath(), error)) RIR_WARN("[WARN] failed to delete the qrmd file");
  releaseDownloadLock();
  // The folder this download made goes too, but only empty: other downloads may have put their
  // files there since (a finished file, or one that is being downloaded), and those are kept.
  if (folderCreated && ::rmdir(preference_.targetFolderPath.c_str()) != 0 && errno != ENOENT) {
    RIR_WARN("the output folder %s that this download made is kept: %s", preference_.targetFolderPath.c_str(),
             strerror(errno));
  }
  return true;
}

bool DownloadGlobalData::renameTemporaryDownloadedFile(const std::string& name) {
  const std::string folder = preference_.targetFolderPath;
  const std::string source =
      folder + (progressState.load() == 5 ? preference_.targetFileName : preference_.temporaryFileName);
  const std::string destination = folder + (name.empty() ? preference_.targetFileName : name);
  const ErrorStruct taken{RIR_ERROR_NAME_TAKEN,
                          0,
                          "Failed to rename the file as there is already another file with that name present",
                          0,
                          true,
                          ERROR_ACTION_PAUSE};
  if (PathExists(destination)) {
    setLastError(taken);
    return false;
  }
  if (preference_.overlappedExtraction) return true;
  int error = 0;
  // Finished, the file gets the mode a new file of this process would have.
  const int locked = downloadLock_.load();
  if (locked >= 0) {
    ::fchmod(locked, rirUtilities::finishedFileMode());
  } else if (const int own = rirUtilities::openOwnRegularFile(source, O_RDONLY, error, preference_.filesToConsoleUser);
             own >= 0) {
    ::fchmod(own, rirUtilities::finishedFileMode());  // a file system without locks
    ::close(own);
  }
  error = 0;
  // Never replaces a file that appeared meanwhile: the rename refuses an existing destination.
  if (rirUtilities::renameFile(destination, source, error)) return true;
  if (error != EEXIST && rirUtilities::renameFile(destination, source, error)) return true;
  if (error == EEXIST) {
    setLastError(taken);
    return false;
  }
  RIR_ERROR("Failed to rename file %s to %s with error code %lu.", source.c_str(), destination.c_str(),
            static_cast<unsigned long>(error));
  ErrorStruct e;
  RIRErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<uint64_t>(error), e, source);
  setLastError(e);
  return false;
}

bool DownloadGlobalData::unzipTemporaryDownloadedFile(const std::string& name) {
  const std::string folder = preference_.targetFolderPath;
  const std::string source =
      folder + (progressState.load() == 5 ? preference_.targetFileName : preference_.temporaryFileName);
  const std::string destination = folder + (name.empty() ? preference_.targetFileName : name);
  int ignored = 0;
  const ErrorStruct taken{RIR_ERROR_NAME_TAKEN,
                          0,
                          "Failed to unzip the file as there is already another file with that name present",
                          0,
                          true,
                          ERROR_ACTION_PAUSE};
  if (PathExists(destination)) {
    setLastError(taken);
    rirUtilities::deleteFile(source, ignored);
    return false;
  }

  // Inflate as a stream into a private file beside the destination, then give it the destination's
  // name without replacing anything.
  int failure = 0;  // a system error number, or -1 for damaged data or too much output
  // The client's limit on the file, when it is the lower one.
  const uint64_t clientLimit = preference_.maxFileBytes;
  const uint64_t outputLimit = clientLimit > 0 && clientLimit < gunzipLimit_ ? clientLimit : gunzipLimit_;
  bool tooLarge = false;
  int openError = 0;
  const int in = rirUtilities::openOwnRegularFile(source, O_RDONLY, openError, preference_.filesToConsoleUser);
  if (in < 0) errno = openError;
  std::string partial = destination + ".XXXXXX";
  std::vector<char> pattern(partial.begin(), partial.end());
  pattern.push_back('\0');
  const int out = in >= 0 ? ::mkostemp(pattern.data(), O_CLOEXEC) : -1;
  if (in < 0 || out < 0) failure = errno ? errno : EIO;
  partial = pattern.data();  // mkstemp's file is the user's own while it is written
  if (out >= 0 && !rirUtilities::giveToConsoleUser(out, preference_.filesToConsoleUser)) {
    failure = errno != 0 ? errno : EPERM;
  }

  if (failure == 0) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) failure = ENOMEM;
    std::vector<uint8_t> input(256 * 1024), output(256 * 1024);
    uint64_t produced = 0;
    bool ended = false;
    bool sawInput = false;
    while (failure == 0 && !ended) {
      const ssize_t n = ::read(in, input.data(), input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        break;
      }
      if (n == 0) {
        if (sawInput) failure = -1;  // the member was cut short
        break;
      }
      sawInput = true;
      zs.next_in = input.data();
      zs.avail_in = static_cast<uInt>(n);
      while (failure == 0 && zs.avail_in > 0 && !ended) {
        zs.next_out = output.data();
        zs.avail_out = static_cast<uInt>(output.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
          failure = -1;
          break;
        }
        const size_t have = output.size() - zs.avail_out;
        produced += have;
        if (produced > outputLimit) {
          RIR_ERROR("the gzip response inflates to more than %llu bytes", static_cast<unsigned long long>(outputLimit));
          tooLarge = true;
          failure = -1;
          break;
        }
        if (!WriteAll(out, output.data(), have)) failure = errno != 0 ? errno : EIO;
        ended = rc == Z_STREAM_END;  // bytes after the first member are ignored
      }
    }
    inflateEnd(&zs);
    if (failure == 0 && ::fsync(out) != 0) failure = errno;
    // Done, it gets the mode of any new file of the process.
    if (failure == 0 && ::fchmod(out, rirUtilities::finishedFileMode()) != 0) failure = errno;
  }
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  if (failure == 0) {
    int error = 0;
    if (!rirUtilities::renameFile(destination, partial, error)) failure = error == EEXIST ? EEXIST : error;
  }
  rirUtilities::deleteFile(source, ignored);
  if (failure == 0) {
    RIR_INFO("successfully unzipped the gzip response");
    return true;
  }
  if (out >= 0) ::unlink(partial.c_str());
  RIR_ERROR("Failed in Unzipping the gzipped http response");
  if (failure == EEXIST) {
    setLastError(taken);
  } else if (failure == -1) {
    setLastError(ErrorStruct{RIR_ERROR_FILE_SYSTEM, tooLarge && outputLimit == clientLimit ? kRIRCodeFileTooLarge : 0,
                             "Failed in Unzipping the gzipped http response", 0, false, ERROR_ACTION_FATAL});
  } else {
    ErrorStruct e;
    const uint64_t code = (failure == ENOSPC || failure == EDQUOT) ? kRIRCodeDiskFull : static_cast<uint64_t>(failure);
    RIRErrorHandler::getErrorPktFromPlatformErrorCodes(code, e, destination);
    setLastError(e);
  }
  return false;
}
