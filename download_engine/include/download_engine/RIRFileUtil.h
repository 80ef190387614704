#pragma once
// The engine's mutex (RIRLock), random-access reads and writes of one open file (RIRFileUtil), and
// static helpers for files, folders, free space, quotas, numbers and texts (rirUtilities).
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "download_engine/RIRErrorHandler.h"

// One POSIX mutex. A failing call is unrecoverable: the process ends with exit status -21 (init),
// -22 (acquire), -23 (release) or -24 (delete).
class RIRLock {
 public:
  RIRLock() = default;
  ~RIRLock() = default;
  RIRLock(const RIRLock&) = delete;
  RIRLock& operator=(const RIRLock&) = delete;

  void init();
  void acquireLock();
  void freeLock();
  void deleteLock();

 private:
  pthread_mutex_t mutex_;
};

// Holds an RIRLock for a scope.
class RIRLockGuard {
 public:
  explicit RIRLockGuard(RIRLock& lock) : lock_(lock) { lock_.acquireLock(); }
  ~RIRLockGuard() { lock_.freeLock(); }
  RIRLockGuard(const RIRLockGuard&) = delete;
  RIRLockGuard& operator=(const RIRLockGuard&) = delete;

 private:
  RIRLock& lock_;
};

class RIRFileUtil {
 public:
  enum fileMode : int32_t { FILE_MODE_READ = 0, FILE_MODE_WRITE = 1, FILE_MODE_READ_WRITE = 2 };

  // Bytes handed to the system per write call. The page cache takes each call's range in one
  // folio of about that size; small folios come from recently freed memory, while large ones can
  // need fresh memory from the host of a virtual machine, which was measured several times
  // slower for a download's worth of data.
  static constexpr uint32_t kWriteChunkBytes = 64 * 1024;
  // Largest buffer readCompleteFile hands out.
  static constexpr uint64_t kMaxCompleteFileRead = 256ull * 1024 * 1024;

  RIRFileUtil();
  ~RIRFileUtil();
  RIRFileUtil(const RIRFileUtil&) = delete;
  RIRFileUtil& operator=(const RIRFileUtil&) = delete;

  // Opens the existing file for reading and writing (two attempts, 0.5 s apart). Only a regular
  // file of this user (with setFilesToConsoleUser, or of the console user) with a single name is
  // opened, never through a symbolic link.
  bool init(const std::string& path, fileMode mode = FILE_MODE_READ_WRITE);
  // RIRPrefStruct::filesToConsoleUser for the files this handler opens.
  void setFilesToConsoleUser(bool toConsoleUser) { toConsoleUser_ = toConsoleUser; }
  bool closeFile();
  bool isOpen() const { return fd_ >= 0; }
  bool writeSegment(uint64_t offset, const void* bytes, uint32_t length);
  // Copies up to `length` bytes (fewer at the end of the file); `bytesRead` receives the count.
  bool readSegment(uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead = nullptr);
  // Reads from `offset` to the end into a new buffer of size + 1 bytes whose last byte is 0; the
  // caller frees it with delete[]. Refuses files above kMaxCompleteFileRead.
  bool readCompleteFile(uint8_t*& buffer, uint64_t& size, uint64_t offset);
  // Length of the open file.
  bool fileSize(uint64_t& size);
  // Where the written bytes that begin at `offset` end: the first hole at or after it (a range the
  // file never had written, which reads as zeros) or the end of the file. A file system that does
  // not tell holes from data answers UINT64_MAX: every byte counts as written.
  uint64_t writtenUpTo(uint64_t offset);
  // Cuts or extends the open file to `size` bytes.
  bool setLength(uint64_t size);
  // Flushes written data to the disk.
  bool flush();
  InternalErrorPacket getLastError() const;
  const std::string& path() const { return path_; }
  // Device and inode of the file opened last (0 before the first open).
  uint64_t openedDevice() const { return device_; }
  uint64_t openedInode() const { return inode_; }

 private:
  void setFileError(int error, const std::string& message, uint64_t bytes);

  int fd_ = -1;
  bool toConsoleUser_ = false;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  RIRLock lock_;
  InternalErrorPacket lastError_;
  std::string path_;
};

class rirUtilities {
 public:
  // Longest number text getInt64FromString accepts without overflow (20 digits can overflow).
  static constexpr uint32_t kMaxDecimalDigits = 19;

  // Creates a new empty file, readable by this user only (a download's partial and state files are
  // nobody else's while they are written); fails when anything exists at the name. With
  // `toConsoleUser` (RIRPrefStruct::filesToConsoleUser) the file is given to the console user on
  // its descriptor before anything is written to it.
  static bool createFile(const std::string& path, int& error, bool toConsoleUser = false);
  // Gives a file the download made to the console user when `toConsoleUser` is set and root works
  // for another user; true when nothing was due.
  static bool giveToConsoleUser(int fd, bool toConsoleUser);
  // Whether a file of `uid` is the download's own: this process's user's, or with `toConsoleUser`
  // the console user's whom root works for.
  static bool isDownloadOwner(uid_t uid, bool toConsoleUser);
  // The mode a finished file gets: 0644 without the bits the process's umask takes away.
  static mode_t finishedFileMode();
  // Opens an existing regular file of this user (isDownloadOwner) that has a single name, without
  // following a symbolic link (open(2) flags besides those). -1 with `error` (EACCES for anything
  // else at the name) when it is not one.
  static int openOwnRegularFile(const std::string& path, int flags, int& error, bool toConsoleUser = false);
  static bool extendFileSize(const std::string& path, int& error, uint64_t size, bool toConsoleUser = false);
  static bool deleteFile(const std::string& path, int& error);
  static bool isFilePresent(const std::string& path);
  static bool isDirectoryPresent(const std::string& path);
  static bool createDirectory(const std::string& path, int& error);
  static bool deleteDirectory(const std::string& path, int& error);
  // The first argument is the destination; an existing destination makes it fail.
  static bool renameFile(const std::string& newPath, const std::string& oldPath, int& error);
  static bool CreateFileWithContentAtPath(const std::string& path, const std::string& content);
  // 1 a quota applies (available set), 0 no quota, -1 error.
  static int util_getAvailableQuotaSize(const std::string& path, uint64_t& available);
  // The arithmetic of a quota record: 1 with `available` set, or 0 when no limit is configured.
  static int quotaAvailableFromLimits(uint64_t hardLimit, uint64_t softLimit, uint64_t used,
                                      uint64_t& available);
  static bool utilHaveEnoughSpace(const std::string& path, uint64_t bytes, int& error);
  // Free bytes of the volume that holds (or will hold) the path.
  static bool utilGetFreeSpace(const std::string& path, uint64_t& freeBytes);
  static bool getInt32FromString(const std::string& text, unsigned long& value);
  static bool getInt64FromString(const char* text, uint32_t length, uint64_t& value);
  static bool getStringFromInt64(uint64_t value, std::string& text);
  static bool utilGetStringFromNativeString(const std::string& in, std::string& out);
  static bool utilGetNativeStringFromString(const std::string& in, std::string& out);
  static size_t osStringLength(const char* text);
  // The console user's home folder.
  static bool utilGetUserFolderPath(std::string& path);

  // For tests: replaces the quota query (null restores the real one). The function answers like
  // util_getAvailableQuotaSize.
  using QuotaQuery = int (*)(const std::string& path, uint64_t& available);
  static void setQuotaQueryForTesting(QuotaQuery query);
  // For tests: replaces the free-space query (null restores statvfs). False: the query failed.
  using FreeSpaceQuery = bool (*)(const std::string& path, uint64_t& freeBytes);
  static void setFreeSpaceQueryForTesting(FreeSpaceQuery query);
};
