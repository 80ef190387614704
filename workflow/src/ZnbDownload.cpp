// The desktop manager's download: the applications list of the package service, its parser, and
// the choice (download or copy) of the newest installer library.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/LogSink.h"
#include "download_engine/RIRTypes.h"
#include "package_manager/AssetDownloadSeam.h"
#include "platform/TrustedFile.h"
#include "workflow/WorkFlowHelper.h"
#include "workflow/ZnbApplication.h"

using KivoUtils::FileUtils;
using KivoUtils::StringUtils;
namespace pdm = zubro::PackageDownloadManager;

namespace {

constexpr const char* kHelperComponent = "WorkFlowHelper";
constexpr const char* kAppComponent = "ZnbApplication";
constexpr FileUtils::PathType kDesktopCommonKind = 35;
constexpr const char* kPimName = "ZubroPIM.dylib";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The largest applications list read into memory.
constexpr off_t kMaxListBytes = 16 * 1024 * 1024;

// HLOG and ALOG differ only in the component they report: HLOG marks lines from the download steps
// and ALOG marks lines from the applications list parser.
#define HLOG(level, ...) gLogSinkFnPtr(level, gLogSubDomain, kHelperComponent, "", "", __VA_ARGS__)
#define ALOG(level, ...) gLogSinkFnPtr(level, gLogSubDomain, kAppComponent, "", "", __VA_ARGS__)

// Builds the query from the key, so "ProxyPassword" becomes "/messageData/ProxyPassword". A failed
// lookup gives an empty string, which callers cannot tell from an element that is present but
// empty.
std::string Value(KivoUtils::XMLParser1& parser, const char* key) {
  std::string value;
  if (!parser.stringValueForXQuery(std::string("/messageData/") + key, value)) value.clear();
  return value;
}

// How a poll of the package manager's workflow ended.
enum class PollEnd { Final, Cancelled, TimedOut };

// Polls until the workflow is paused, failed or complete; the last progress and error. A slow
// server keeps the workflow running however long it takes, so the poll also ends when `cancelled`
// answers true (the end of the helper's run) or when the clock passes WorkFlowHelper::
// kDesktopManagerDownloadLimit; the workflow is then closed and the caller reports the failure.
PollEnd Poll(const pdm::ScopedAssetDownload& download, pdm::VEZProgressStruct& progress, pdm::VEZErrorStruct& error,
             KivoUtils::WaitClock& clock, const std::function<bool()>& cancelled) {
  // Fixed once before the first poll and measured on the clock passed in, so the limit covers the
  // whole wait and progress does not extend it.
  const auto deadline = clock.now() + WorkFlowHelper::kDesktopManagerDownloadLimit;
  for (;;) {
    // Progress and error are read before any other test. A workflow that has already ended is
    // therefore reported as Final even if the run is ending or the deadline has passed in the same
    // round.
    download.functions()->getCurrentProgress(download.handle(), progress);
    download.functions()->getCurrentError(download.handle(), error);
    // These three states end the poll with success and failure alike; the caller must look at the
    // error and the state to tell them apart.
    if (progress.vezState == pdm::PAUSED_BY_ERROR || progress.vezState == pdm::FAILED ||
        progress.vezState == pdm::COMPLETE) {
      return PollEnd::Final;
    }
    PollEnd end = PollEnd::Final;
    // Cancellation is tested before the deadline, so when both hold the result is Cancelled and
    // ThrowUnfinished reports code 1, not the connection error.
    if (cancelled()) {
      end = PollEnd::Cancelled;
    } else if (clock.now() >= deadline) {
      end = PollEnd::TimedOut;
    }
    if (end != PollEnd::Final) {
      // Only the workflow is closed here. The handle stays with the caller's ScopedAssetDownload,
      // which must outlive this call.
      download.functions()->closeWorkflow(download.handle());
      if (end == PollEnd::Cancelled) {
        HLOG(kivo::LOG_WARN, "The desktop manager's download was stopped: the run ended.");
      } else {
        HLOG(kivo::LOG_ERROR, "The desktop manager's download did not end in time and was stopped.");
      }
      return end;
    }
    // Sleeping comes last, so the first look is immediate. A cancel or a finished download is
    // noticed only at the next round, about 100 ms later at worst plus the time of the calls.
    clock.sleepFor(kPollInterval);
  }
}

// The failure a poll that did not reach a final state reports.
void ThrowUnfinished(PollEnd end) {
  // A download that never ended counts as a broken connection.
  if (end == PollEnd::TimedOut) {
    throw FWBSException("", WorkFlowHelper::errorCodeForVEZError(pdm::VEZ_ENGINE_ERROR_45));
  }
  // Reached for Cancelled. Callers must not pass Final, because this function throws for every
  // value it is given.
  throw FWBSException("", 1);
}

// A regular file's bytes, never through a link; empty when missing or too large.
std::string ReadList(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string bytes;
  // Type and size are taken from the open descriptor, not from the path, so they describe the very
  // file that is read below. The limit is inclusive: a file of exactly 16777216 bytes is still
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxListBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < bytes.size()) {
      // One read may return fewer bytes than asked for, so the loop continues from `at` until the
      // size seen by fstat is reached.
      const ssize_t n = ::read(fd, &bytes[at], bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Cuts the buffer to what really arrived. If the file shrank from 1000 to 600 bytes after
    // fstat, the result has 600 bytes and no zero padding.
    bytes.resize(at);
  }
  ::close(fd);
  return bytes;
}

void RemoveTree(const std::string& path) { WorkFlowHelper::removePrivateFolder(path); }

// Removes a private folder when the scope ends, unless it was handed on.
class FolderGuard {
 public:
  // The guard takes over the removal of the folder. It cannot be copied, since two guards on one
  // path would both remove it.
  explicit FolderGuard(std::string folder) : folder_(std::move(folder)) {}
  ~FolderGuard() { RemoveTree(folder_); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  std::string take() {
    std::string folder;
    // The swap leaves folder_ empty for certain, which a plain move does not promise, so the
    // destructor no longer holds the path that was handed on.
    folder.swap(folder_);
    return folder;
  }

 private:
  std::string folder_;
};

// Every "*.pimx" regular file below `folder` (links are not followed).
void FindPimx(const std::string& folder, std::vector<std::string>& found, int depth = 0) {
  // Bounds the recursion: the starting folder is depth 0, so folders down to depth 32 are searched
  // and deeper ones are ignored without an error.
  if (depth > 32) return;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened adds nothing, so the caller cannot tell it from one without
  // matches.
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat describes a link itself rather than its target. A linked folder or file is then
    // neither S_ISDIR nor S_ISREG and is passed over, which also keeps link cycles out of the
    // recursion.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FindPimx(path, found, depth + 1);
    } else if (S_ISREG(st.st_mode) && name.size() > 5 && name.compare(name.size() - 5, 5, ".pimx") == 0) {
      found.push_back(path);
    }
  }
  ::closedir(dir);
}

}  // namespace

// ---- ZnbApplication ----

bool ZnbApplication::parse(const std::string& applicationsXml) {
  // The list is checked from the outside in, and each nested element is turned back into text and
  // parsed as its own document, so queries at each level start at that element. Results gather in
  // locals and reach the members only at the end, so a failed parse leaves the earlier values in
  // place.
  ALOG(kivo::LOG_DEBUG, "Parsing applications xml recieved from server");
  KivoUtils::XMLParser1 list;
  if (!list.initWithXMLString(applicationsXml)) {
    ALOG(kivo::LOG_ERROR, "Invalid/corrupt application info xml recieved from server");
    return false;
  }
  std::string cdnMarkup;
  // A missing cdn element is not an error: the markup stays empty and the Nimbrel entry is later
  // stored without it.
  if (KivoUtils::XMLParser1::ZBNode cdn = list.getNodeForXQuery("/applications/cdn")) {
    if (!list.getXMLStringOfNode(cdn, cdnMarkup)) cdnMarkup.clear();
  }
  std::string secure;
  if (!list.stringValueForXQuery("/applications/cdn/secure", secure)) secure.clear();
  int32_t count = 0;
  KivoUtils::XMLParser1::ZBNodeList applications = list.getNodeListForXQuery("/applications/application", &count);
  // A null list counts as no applications, so it fails the count test below and is never indexed.
  if (applications == nullptr) count = 0;
  if (count != 2) {
    ALOG(kivo::LOG_ERROR, "Invalid number of application nodes in application info xml: %d", count);
    return false;
  }
  std::string version, manifest, nimbrel;
  for (int32_t i = 0; i < count; ++i) {
    std::string markup;
    KivoUtils::XMLParser1::ZBNode node = list.getNodeAtIndexFromNodeList(applications, i);
    if (node == nullptr || !list.getXMLStringOfNode(node, markup)) {
      ALOG(kivo::LOG_ERROR, "Error in getting XML string of application node");
      return false;
    }
    KivoUtils::XMLParser1 application;
    if (!application.initWithXMLString(markup)) {
      ALOG(kivo::LOG_ERROR, "Invalid/corrupt application xml");
      return false;
    }
    int32_t sets = 0;
    KivoUtils::XMLParser1::ZBNodeList setList = application.getNodeListForXQuery("/application/packageSets/packageSet", &sets);
    // An application without package sets passes this loop. The checks inside apply to both
    // applications, whatever their names, and the first broken set or package rejects the whole
    // list.
    for (int32_t s = 0; setList != nullptr && s < sets; ++s) {
      std::string setMarkup;
      KivoUtils::XMLParser1::ZBNode setNode = application.getNodeAtIndexFromNodeList(setList, s);
      if (setNode == nullptr || !application.getXMLStringOfNode(setNode, setMarkup)) {
        ALOG(kivo::LOG_ERROR, "Error in getting XML string of packageSet");
        return false;
      }
      KivoUtils::XMLParser1 set;
      if (!set.initWithXMLString(setMarkup)) {
        ALOG(kivo::LOG_ERROR, "Invalid/corrupt application xml");
        return false;
      }
      int32_t packages = 0;
      KivoUtils::XMLParser1::ZBNodeList packageList = set.getNodeListForXQuery("/packageSet/packages/package", &packages);
      for (int32_t p = 0; packageList != nullptr && p < packages; ++p) {
        std::string packageMarkup;
        KivoUtils::XMLParser1::ZBNode packageNode = set.getNodeAtIndexFromNodeList(packageList, p);
        if (packageNode == nullptr || !set.getXMLStringOfNode(packageNode, packageMarkup)) {
          ALOG(kivo::LOG_ERROR, "Error in getting XML string of package");
          return false;
        }
        KivoUtils::XMLParser1 package;
        if (!package.initWithXMLString(packageMarkup)) {
          ALOG(kivo::LOG_ERROR, "Invalid/corrupt application xml");
          return false;
        }
        // Only the presence of assetSize is required; its value is not read here.
        if (package.getNodeForXQuery("/package/assetSize") == nullptr) {
          ALOG(kivo::LOG_ERROR, "package size tag not found in application xml");
          return false;
        }
      }
    }
    std::string name;
    // The lookup and the node test must both succeed. A name that is present but matches neither
    // branch below is accepted here, yet it leaves one of the required results empty and the parse
    // fails at the end.
    if (!application.stringValueForXQuery("/application/name", name) ||
        application.getNodeForXQuery("/application/name") == nullptr) {
      ALOG(kivo::LOG_ERROR, "Application name tag not found in application xml");
      return false;
    }
    if (name == "VADER") {
      const char* base = "/application/packageSets/packageSet/packages/package/";
      if (!application.stringValueForXQuery(std::string(base) + "version", version)) version.clear();
      if (!application.stringValueForXQuery(std::string(base) + "manifestUrl", manifest)) manifest.clear();
      // A manifest address starting with a slash is relative to the cdn's secure value:
      // "/pim/m.xml" becomes that value followed by "/pim/m.xml". Any other address is kept as it
      // stands.
      if (!manifest.empty() && manifest[0] == '/') manifest = secure + manifest;
    } else if (name == "Nimbrel") {
      KivoUtils::XMLParser1::ZBNode root = nullptr;
      if (!cdnMarkup.empty() && application.getRootNode(root) && root != nullptr) {
        KivoUtils::XMLParser1 cdn;
        KivoUtils::XMLParser1::ZBNode cdnRoot = nullptr;
        if (cdn.initWithXMLString(cdnMarkup) && cdn.getRootNode(cdnRoot)) {
          // The copy is made in the application's document by adding the cdn element's markup.
          std::string app;
          if (application.getXMLStringOfNode(root, app)) {
            // The last closing tag in the markup is the one of the application element itself, so
            // inserting there makes the cdn element its last child, after the name and the package
            // sets.
            const size_t close = app.rfind("</");
            if (close != std::string::npos) app.insert(close, cdnMarkup);
            KivoUtils::XMLParser1 merged;
            // Parsing the joined text again confirms that it is still well formed before it is
            // taken as the result.
            if (merged.initWithXMLString(app)) {
              KivoUtils::XMLParser1::ZBNode mergedRoot = nullptr;
              if (merged.getRootNode(mergedRoot)) merged.getXMLStringOfNode(mergedRoot, nimbrel);
            }
          }
        }
      }
      // Used when there is no cdn markup or the merge gave nothing: the application's own markup
      // is stored instead, so a cdn problem alone does not fail the parse.
      if (nimbrel.empty() && application.getRootNode(root) && root != nullptr) {
        application.getXMLStringOfNode(root, nimbrel);
      }
    }
  }
  // All three values are needed. Two entries both named VADER pass the count test but leave the
  // Nimbrel markup empty, and so end here.
  if (version.empty() || manifest.empty() || nimbrel.empty()) {
    ALOG(kivo::LOG_ERROR, "VADER or Nimbrel application info not present");
    return false;
  }
  packageVersion = version;
  manifestUrl = manifest;
  applicationXml = nimbrel;
  ALOG(kivo::LOG_DEBUG, "Parsing of applications xml recieved from server successful");
  return true;
}

// ---- The downloads ----

void WorkFlowHelper::downloadApplicationsXml(const std::string& commandData, std::string& applicationsXml) {
  // Cleared first, so the caller's string is empty after every throw and after the return for an
  // oversized list.
  applicationsXml.clear();
  const std::string temporary = temporaryFolder();
  KivoUtils::XMLParser1 parser;
  // The command data is parsed before the folder is made, so this throw leaves nothing on disk to
  // remove. From the folder's creation on, each exit written out below removes it by hand.
  if (!parser.initWithXMLString(commandData)) throw FWBSException("The command data is not XML.", 1);
  const std::string folder = createPrivateFolder(temporary);
  if (folder.empty()) throw FWBSException("The download folder cannot be made.", 1);
  pdm::VEZInputStruct input;
  input.assetInfo.workflowType = 1;
  input.assetInfo.initiatorURL = Value(parser, "packageServiceURL");
  input.assetInfo.operationLocation = folder;
  // Must match the name that is read back from the folder after the download.
  input.assetInfo.targetFileName = "applications.xml";
  input.assetInfo.validateSignature = false;
  input.downloadPreference.proxyUserName = Value(parser, "ProxyUserName");
  input.downloadPreference.proxyPassword = Value(parser, "ProxyPassword");
  input.downloadPreference.singleStream = true;
  // A list larger than is read is stopped while it arrives, not once it is all on disk.
  input.downloadPreference.maxFileBytes = static_cast<uint64_t>(kMaxListBytes);
  pdm::VEZErrorStruct error;
  // Starts as Final so that a workflow which did not start skips ThrowUnfinished and is judged by
  // its error alone.
  PollEnd end = PollEnd::Final;
  {
    pdm::ScopedAssetDownload download;
    if (!download.valid()) {
      RemoveTree(folder);
      throw FWBSException("No package manager.", 1);
    }
    // A workflow that was refused or did not start never reaches a final state: polling it would
    // block the worker for good. Its error (if any) decides, else the list stays empty.
    const bool started = download.functions()->initialize(download.handle(), input) == 0 &&
                         download.functions()->startWorkflow(download.handle()) == 0;
    pdm::VEZProgressStruct progress;
    if (started) end = Poll(download, progress, error, *waitClock, [this] { return isRunEnding(); });
    // Read again because Poll, which otherwise fills `error`, is skipped when the start failed. It
    // has to happen inside this block, while the handle still exists.
    download.functions()->getCurrentError(download.handle(), error);
  }
  // The folder goes once the download's handle (and whatever it still ran) has ended.
  if (end != PollEnd::Final) {
    RemoveTree(folder);
    ThrowUnfinished(end);
  }
  // A list stopped at the size limit is the one too large to read: it stays empty, as ReadList
  // leaves it.
  if (error.errorType == pdm::VEZ_INVALID_PACKAGE_DATA) {
    RemoveTree(folder);
    return;
  }
  if (error.errorType != 0) {
    RemoveTree(folder);
    throw FWBSException("", errorCodeForVEZError(error.errorType));
  }
  applicationsXml = ReadList(folder + "/applications.xml");
  RemoveTree(folder);
}

// Parses the list, compares its version with the installed library, then puts the library in a
// private folder by download or by copy and loads it from there. It reports code 72 for a failed
// signature check, 43 for a failed copy, a code derived from the package manager's error for a
// failed download, and 1 for most early failures.
void WorkFlowHelper::prepareNewestPimLibrary(const std::string& commandData, const std::string& applicationsXml) {
  if (!znbApplication.parse(applicationsXml)) throw FWBSException("", 1);
  const std::string folder = createPrivateFolder(temporaryFolder());
  if (folder.empty()) throw FWBSException("The download folder cannot be made.", 1);
  // The folder goes on every failure; once loaded, the library's copy in it goes at its unload.
  FolderGuard guard(folder);
  std::string installed;
  FileUtils::GetDirectoryPath(kDesktopCommonKind, installed);
  FileUtils::AppendPath(installed, "Core");
  FileUtils::AppendPath(installed, kPimName);

  StringUtils::PackageVersion newest, current;
  StringUtils::GetPackageVersionFromPackageVersionString(znbApplication.packageVersion, newest);
  if (!FileUtils::GetDynamicLibraryVersion(installed, current)) {
    HLOG(kivo::LOG_INFO, "Failed to get the PIM version from location: %s", installed.c_str());
    // Drops whatever the failed lookup may have left in `current`, so the comparison works on a
    // freshly initialised version.
    current = StringUtils::PackageVersion{};
  }
  // The default place of the library. The copy is written here, and the download branch changes it
  // only when it finds exactly one .pimx file.
  std::string library = folder + "/" + kPimName;
  // Only -1, an installed version older than the listed one, leads to a download. An equal or
  // newer installed library is copied instead.
  if (StringUtils::ComparePackageVersion(current, newest) == -1) {
    KivoUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(commandData)) throw FWBSException("The command data is not XML.", 1);
    pdm::VEZInputStruct input;
    input.assetInfo.workflowType = 0;
    input.assetInfo.initiatorURL = znbApplication.manifestUrl;
    input.assetInfo.operationLocation = folder;
    // With validateSignature off, the signature test on this branch is the isSignedByZubro call
    // below, which must stay ahead of loadPimFrom.
    input.assetInfo.validateSignature = false;
    input.downloadPreference.proxyUserName = Value(parser, "ProxyUserName");
    input.downloadPreference.proxyPassword = Value(parser, "ProxyPassword");
    // Declared outside the block because it is tested after the download's handle has been
    // destroyed.
    pdm::VEZErrorStruct error;
    {
      pdm::ScopedAssetDownload download;
      if (!download.valid() || download.functions()->initialize(download.handle(), input) != 0) {
        HLOG(kivo::LOG_ERROR, "Failed to initialize VADER asset downloader");
        throw FWBSException("", 1);
      }
      if (download.functions()->startWorkflow(download.handle()) != 0) {
        HLOG(kivo::LOG_ERROR, "Failed to start VADER asset download");
        throw FWBSException("", 1);
      }
      pdm::VEZProgressStruct progress;
      const PollEnd end = Poll(download, progress, error, *waitClock, [this] { return isRunEnding(); });
      // Throwing from inside the block destroys `download` first and `guard` afterwards, so the
      // folder is removed only once the handle is gone.
      if (end != PollEnd::Final) ThrowUnfinished(end);
      if (progress.vezState == pdm::PAUSED_BY_ERROR) {
        HLOG(kivo::LOG_ERROR, "VEZ paused with error in downloading PIM with error %d", error.errorType);
      } else if (progress.vezState == pdm::FAILED) {
        HLOG(kivo::LOG_ERROR, "VEZ stopped with fatal error in downloading PIM with error %d", error.errorType);
      } else {
        HLOG(kivo::LOG_INFO, "VEZ completed with error in downloading PIM with error %d", error.errorType);
      }
    }
    if (error.errorType != 0) throw FWBSException("", errorCodeForVEZError(error.errorType));
    std::vector<std::string> pimx;
    FindPimx(folder, pimx);
    // The library is expected beside the single .pimx file: for "a/b/x.pimx" below the folder it
    // is "a/b/ZubroPIM.dylib". With none or several there is no clear choice and the default path
    // stays.
    if (pimx.size() == 1) library = pimx[0].substr(0, pimx[0].rfind('/')) + "/" + kPimName;
    // The downloaded library runs in this (privileged) process: only one the maker signed.
    if (!FWBSUtils::isSignedByZubro(library)) {
      HLOG(kivo::LOG_ERROR, "Sign-check failed for PIM at path: %s", library.c_str());
      throw FWBSException("", 72);
    }
  } else {
    // The copy is made from the very file that was checked.
    const kivo::platform::TrustedFile trusted = kivo::platform::OpenTrustedFile(installed);
    const int in = trusted.fd();
    bool copied = false;
    if (trusted.ok()) {
      // O_EXCL makes the open fail if the name already exists, so the copy goes into a newly
      // created file. Mode 0700 gives access to the owner alone.
      const int out = ::open(library.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
      if (out >= 0) {
        copied = true;
        char buffer[65536];
        for (;;) {
          const ssize_t n = ::read(in, buffer, sizeof buffer);
          if (n == 0) break;
          // A short write counts as a failure and is not continued. A file of 150000 bytes would
          // normally take blocks of 65536, 65536 and 18928 bytes, then a read of 0 that ends the
          // loop.
          if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
            copied = false;
            break;
          }
        }
        // close can report a write error that was delayed until then, so its result also decides
        // whether the copy counts.
        if (::close(out) != 0) copied = false;
      }
    }
    // Covers an installed file that was not accepted, a target that could not be created, and any
    // read, write or close error. The guard removes a partial copy during the throw.
    if (!copied) {
      HLOG(kivo::LOG_INFO, "failed to copy pim library from machine to %s", library.c_str());
      throw FWBSException("", 43);
    }
    HLOG(kivo::LOG_INFO, "PIM dll is latest on machine");
  }
  // Ownership of the folder passes on with this call. After take() the guard no longer removes it,
  // so nothing that can fail should be added between the two.
  loadPimFrom(library, guard.take());
}
