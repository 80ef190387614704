#pragma once
// KivoUtils::UnzipHandler: extracts ZIP archives into a folder, whole or entry by entry.
//
// Keeps Unix permissions and symbolic links, applies the metadata that archivers store under
// "__MACOSX/" (as "user." extended attributes), reports progress through a callback and decodes the
// raw LZMA2 entries of the maker's packages. Every entry's name and link target must stay inside the
// destination, outputs are never written through a symbolic link, and every entry's CRC-32 and size
// are checked against the central directory. Archives and entries of any size are read, also in
// Zip64 form: the ZIP library walks the central directory, entry data and the 64-bit sizes and
// offsets are read from the archive's own records.
//
// One handler is used by one thread at a time.
#include <cstdint>
#include <map>
#include <string>

namespace KivoUtils {

namespace archive_internal {
struct CentralRecord;
}

// Record handed to the progress callback.
struct ZLibCBData {
  // 1 a file entry is about to be extracted; 2 bytes of the entry were written (or decoded);
  // 3 an entry is finished, a folder entry was created, or a symbolic link was created.
  int32_t state = 0;
  uint64_t bytes = 0;            // state 2: bytes of this step; otherwise 0
  void* userData = nullptr;      // the value passed to setCallback
  const char* name = nullptr;    // the entry's name as stored (after path junking); null between calls
  const char* path = nullptr;    // target path on disk; null between calls
  bool folder = false;           // set by the first call for each ordinary entry
};

// What the callback asks for.
enum ZLibCallbackAction : int32_t {
  ZLIB_CB_CONTINUE = 0,
  ZLIB_CB_ABORT = 1,
  ZLIB_CB_SKIP = 2,
};

using ZLibCallback = ZLibCallbackAction (*)(ZLibCBData* data);

// One entry's description, from the central directory.
struct UZ_FileInfo {
  char name[1025];     // at most 1024 bytes, zero-terminated, "\\" replaced by "/"
  char comment[256];   // at most 255 bytes
  uint64_t versionMadeBy;
  uint64_t versionNeeded;
  uint64_t flag;
  uint64_t compressionMethod;
  uint64_t dosDate;
  uint64_t crc;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint64_t internalAttributes;
  uint64_t mode;                // external attributes >> 16 (the Unix mode of archives made on Unix)
  uint64_t localHeaderOffset;   // offset of the entry's local header
  bool folder;                  // the name ends with "/"
};

class UnzipHandler {
 public:
  // Mode override meaning "use each entry's own mode".
  static constexpr uint64_t kEntryMode = ~static_cast<uint64_t>(0);

  explicit UnzipHandler(const char* archivePath = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  // Closes any open archive and opens `path`. False for a null path or an archive that cannot be
  // opened. openZip2 is the same operation.
  bool openZip(const char* path);
  bool openZip2(const char* path);
  // Closes the current entry and the archive; true when the archive closed cleanly.
  bool closeZip();

  // A null callback keeps the current one; the user data is always replaced.
  void setCallback(ZLibCallback callback, void* userData);

  // Extracts the open archive into the folder named like the archive without its extension.
  bool unzip(bool junkPaths);
  // Opens `archivePath`, extracts it into `destination` (or the base name when null), closes it.
  bool unzip(const char* archivePath, const char* destination, bool junkPaths, uint64_t modeOverride);
  // Opens `archivePath`, extracts it into the folder open as `folderFd` (the caller's, left open),
  // closes it. Nothing above that folder is created or looked up by path: `shownPath` names it in
  // log lines and callbacks only.
  bool unzipAt(const char* archivePath, int folderFd, const char* shownPath, bool junkPaths,
               uint64_t modeOverride);
  // Extracts every entry of the open archive into `destination`, then creates the symbolic links.
  bool unzipTo(const char* destination, bool junkPaths, uint64_t modeOverride);
  // Extracts the current entry. Symbolic links are only recorded (see handleSymlinks).
  bool unzipFile(const char* destination, bool junkPaths, uint64_t modeOverride, bool useCentralBuffer);

  // First / next entry; with a non-empty extension, the first / next entry whose name's text after
  // its last "." equals it ignoring case.
  // False at the end of the list and when the central directory cannot be read: walkFailed tells
  // the two apart. gotoFirstFile reads the list afresh from the file, which may have grown.
  bool gotoFirstFile(const char* extension = nullptr);
  bool gotoNextFile(const char* extension = nullptr);
  // Whether the last gotoFirstFile / gotoNextFile that found no entry stopped on a central
  // directory it could not read, rather than at the end of the list.
  bool walkFailed() const { return walkFailed_; }
  // The number of entries the archive's end record declares.
  bool getEntryCount(uint64_t& count);
  bool getFileInfo(UZ_FileInfo& info);
  // The current entry's place in the central directory, and back to it.
  bool getFileOffset(uint64_t& position, uint64_t& number);
  bool gotoFile(uint64_t position, uint64_t number);
  // Offset of the archive's central directory (0 without an archive).
  uint64_t getcentralOffset();

  // The path an entry's name stands for inside the destination, as the extraction resolves it: its
  // components without empty and "." ones, joined with "/" ("./a//b" is "a/b"). False for a name
  // that leaves the destination (absolute, or with a ".." component).
  static bool ResolveEntryName(const std::string& name, std::string& resolved);

  bool createFolder(const char* path);
  // Creates, inside `destination`, the folders of the entry `name`: every component of a folder
  // entry's name (one ending in "/"), those before the last of a file's. The destination is made as
  // unzipFile makes it; below it each folder is opened from the one above without following a link,
  // as unzipFile reaches them, so a link on the way fails, and so does a name that leaves the
  // destination.
  bool createEntryFolders(const char* destination, const std::string& name);
  // Applies `mode` (within what an archive may grant) to the folder that the folder entry `name`
  // names inside `destination`, reached the same way without creating anything. A name without
  // components ("./") names the destination itself, which keeps its mode. False when there is no
  // permission to set or the folder cannot be reached.
  bool setEntryFolderAttribute(const char* destination, const std::string& name, uint64_t mode);
  // Creates the folder part of a file path (everything before its last "/").
  bool createFilePath(const char* path);
  bool setAttribute(const char* path, uint64_t mode);
  // Creates every recorded symbolic link. False when a link could not be created.
  bool handleSymlinks();

  // 0 or -1: entries use the ZIP methods; 1: every entry holds a raw LZMA2 stream.
  int32_t compressionMode = 0;

  // Whether the sizes the open archive's central directory declares, added up, fit in the free
  // space of the volume of the folder `destination` (one that cannot be opened does not refuse).
  // Logs a refusal and counts it as a full disk. Leaves the archive's current entry anywhere.
  // unzipTo checks this itself; callers that extract entry by entry check it first.
  bool declaredSizeFitsIn(const char* destination);

  // Whether the last unzipTo (or unzipFile called on its own) failed because the volume was full:
  // no space left, or the user's quota used up.
  bool stoppedByFullDisk() const { return diskFull_; }
  // After an unzipTo that stopped at a full volume: how many bytes more free space the rest of the
  // archive needed (what its entries not yet written declare, less what the volume had free; all of
  // it when the volume had that much free and still filled up). 0 otherwise, or when the archive's
  // directory could not be read.
  uint64_t bytesShort() const { return bytesShort_; }

 private:
  struct LinkRecord {
    std::string target;
    std::string entryName;
    uint64_t mode = 0;
    std::string destination;  // the extraction folder the link must stay inside
    std::string relative;     // the link's path relative to that folder
  };

  bool gotoMatching(bool first, const char* extension);
  // Drops the bytes read ahead from the archive, so that the next read comes from the file.
  void forgetReadAhead();
  bool readCentralRecord(archive_internal::CentralRecord& record);
  bool readFileInfo(UZ_FileInfo& info, archive_internal::CentralRecord& record);
  // The next entry: UNZ_OK, UNZ_END_OF_LIST_OF_FILE or an error of the ZIP library.
  int nextEntry();
  ZLibCallbackAction notify(int32_t state, const char* name, const char* path, uint64_t bytes,
                            bool folder);
  bool createLinks(bool withCallbacks);
  void dropFolderCache();
  // Remembers a failed file operation's error number: a full disk is told apart.
  void noteFailure(int error);
  // After unzipTo stopped at a full volume at `destination`: how many bytes more it needed
  // (bytesShort), unless the declared sizes' check has said so already.
  void noteShortfall(const char* destination);
  // Whether the sizes the central directory declares, added up, fit in the free space of the volume
  // of the open folder `folder` (a free space that cannot be read does not refuse). Logs a refusal
  // and counts it as a full disk. Leaves the archive's current entry anywhere.
  bool declaredSizeFits(int folder, const char* shownPath);

  // Whether `destination` is the folder handed to unzipAt, used through its descriptor.
  bool isGivenRoot(const std::string& destination) const {
    return givenRootFd_ >= 0 && destination == givenRootPath_;
  }

  bool diskFull_ = false;
  uint64_t bytesShort_ = 0;
  uint64_t declaredTotal_ = 0;  // what the open archive's entries declare, added up
  uint64_t declaredDone_ = 0;   // of that, what the entries written so far by unzipTo declare
  uint64_t entrySize_ = 0;      // what the entry unzipFile works on declares
  bool walkFailed_ = false;
  void* archive_ = nullptr;       // minizip handle (the central directory's entries)
  void* readStream_ = nullptr;    // minizip's read stream of the archive, while it is open
  std::string archivePath_;
  int archiveFd_ = -1;            // the archive read directly: central records and entry data
  uint64_t bytesBefore_ = 0;      // bytes in front of the ZIP data (a self-extracting stub)
  // While unzipAt runs: the caller's open destination folder (not owned) and the path shown for it.
  int givenRootFd_ = -1;
  std::string givenRootPath_;
  // While unzipTo runs: the destination folder and the folder of the last entry, kept open.
  bool cacheFolders_ = false;
  int cachedRootFd_ = -1;
  std::string cachedRootPath_;
  int cachedFolderFd_ = -1;
  std::string cachedFolderKey_;
  ZLibCBData callbackData_;
  ZLibCallback callback_;
  char baseName_[1025] = {};
  const char* password_ = nullptr;
  unsigned char* centralBuffer_ = nullptr;
  void* logger_ = nullptr;
  std::map<std::string, LinkRecord> symlinks_;
};

}  // namespace KivoUtils
