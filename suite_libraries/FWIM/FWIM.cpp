// FWIM.dylib stand-in: the suite's product install engine.
//
// Real effects, under the system root (KIVO_SYSTEM_ROOT, default "/"):
// - "install" and "update" build "<install location>/<product name>" (default location
//   "<root>/Applications") from the product's payload, the folder named by the driver's
//   EsdDirectory inside the "products" folder beside the installer bundle (the caller's working
//   directory) or the absolute folder it names, and from the product's packages; they record the
//   product, its version, its folder ("InstallDir"), its update feed and its packages in fwpim.db.
//   The packages are listed by the driver's ProductInfo/Packages/Package elements (PackageName,
//   PackageVersion, ManifestURL), else by the payload's Application.json ("Packages": {"Package":
//   [{"PackageName", "PackageVersion", "ManifestURL"}]}, with "UpdateFeedURL"), read from the
//   engine's checked copy of the payload (never from the bundle's folder). Each package is
//   fetched through the package download manager from its manifest (validation data checked,
//   asset unpacked into the product's folder); the proxy credentials of the driver's RequestInfo
//   are used. A product without packages is its payload folder. An update is made from its
//   driver's packages alone (an EsdDirectory in it is ignored) and replaces the rows of the
//   version it updates.
// - "checkForUpdate" reads the installed version's update feed (a DriverInfo document of the newest
//   version, with its packages), and "getAvailableUpdates" answers it when its version is newer.
// - "uninstall" removes the recorded folder and the product's rows.
// - "checkConflictingProcess" names the listed processes that run.
// A product folder it will not make fails with error 20 whose parameters name the folder and why
// (<path>, <reason>: notFullPath, folderInTheWay, fileInTheWay, nested, unusable); a product that
// does not fit (its payload's copy, or its packages) fails with 120 naming the install location
// (<driveName>) and, when the engine can tell it, how many bytes more the whole install needs there
// (<bytesShort>).
// Each action runs on a callback thread of its own; nbim_endWorkflow joins it, so no callback
// arrives after nbim_endWorkflow has returned. A cancel stops the action between steps; the
// "finished" callback follows every action, also a cancelled one.
//
// Test script: KIVO_FWIM_SCRIPT holds a JSON object, or the path of a file that holds one, read at
// every nbim_startWorkflowWithMode:
//   "returnCodes": {"startWorkflowWithMode"|"endWorkflow"|<action>: code}  returned instead of 0
//   "progress": [numbers], "details": [texts], "delayMs": n               progress steps
//   "progressCount": n                                                      n evenly spaced steps
//   "errors": [{"errorCode", "resumable", "text", "moreInfoLink", "errorParamXML"}]
//   "callbacks": [raw records], "afterFinished": [raw records]             sent as they are
//        (raw record: "type", "progress", "errorCode", "resumable", "text", "moreInfoLink",
//         "errorParamXML"; a missing or null text is a null pointer)
//   "withholdFinished": true     "finished" only once a cancel (or nbim_endWorkflow) asks for it
//   "updateEnabled": "true"|"false", "availableUpdates": text               update answers
//   "productsFolder": path       instead of "./products"
//   "busyTimeoutMs": n           how long a database access waits for another connection's lock,
//                                instead of 5000 ms
// KIVO_FWIM_RECORD names a file to which every call is appended as one JSON line; a package fetch
// adds {"call": "package", "event": "fetching"|"downloaded"|"unpacked", "package", "ms"} lines
// (wall-clock milliseconds).
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/MemberContent.h"
#include "PackageFetch.h"
#include "kivo/LogFileUtils.h"
#include "kivo/LogTarget.h"
#include "platform/DeploymentConfig.h"
#include "platform/FileWrites.h"
#include "platform/LogRedaction.h"
#include "platform/TrustedFile.h"
#include "platform/VolumeRoom.h"
#include "workflow/FWIMRecords.h"
#include "../common/StandInScript.h"
#include "../common/StandInSupport.h"
#include "../common/StandInXml.h"

#define FWIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Status codes of the library.
enum : int32_t {
  kFwimSuccess = 0,
  kFwimInvalidArgument = 2,
  kFwimBadDriver = 3,
  kFwimPayloadMissing = 4,
  kFwimNoWorkflow = 5,
  kFwimBusy = 6,
  // Error callback codes.
  kFwimCopyFailed = 20,
  kFwimDatabaseFailed = 21,
  kFwimRemoveFailed = 22,
  // The installer's own code for damaged bundle files: a payload file the maker did not sign.
  kFwimUnsignedPayload = 162,
  // The installer's own code for a volume without space left (its download error for a full disk).
  kFwimDiskFull = 120,
};

bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

__attribute__((used, section("__info_plist"))) const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.zubro.fwim</string>"
    "<key>CFBundleVersion</key><string>7.4.0.21</string>"
    "</dict></plist>\n";

using LogFn = int64_t (*)(int32_t, const char*, const char*, const char*, const char*, const char*, ...);

// ---- Script and record ----

Json::Value LoadScript() { return standin::LoadScript("KIVO_FWIM_SCRIPT"); }

using standin::Text;

void Record(const Json::Value& line) { standin::AppendRecord("KIVO_FWIM_RECORD", line); }

// How long a database access waits for another connection's lock; the script of the last workflow
// start may set it.
constexpr int kDefaultBusyTimeoutMs = 5000;
std::atomic<int> gBusyTimeoutMs{kDefaultBusyTimeoutMs};

// Request data as the record keeps it: the values of secret elements (the proxy user name and
// password of a driver's RequestInfo) masked as the installer's log masks them.
Json::Value RecordedData(const char* xml) {
  if (xml == nullptr) return Json::Value(Json::nullValue);
  static const kivo::LogTargetDefault masking("FWIM");
  std::string masked;
  masking.hideDataOfXMLTag(xml, masked);
  return masked;
}

// ---- Paths ----

using standin::MakeFolders;
using standin::OpenMadeFolders;
using standin::SystemRoot;

// One plain name: no separator, not "." or "..", not empty.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The folder that holds the recorded folder `folder` (an absolute path), reached from "/" without
// following a link at any step: a folder on the way may belong to a user, who could put a link in
// place of it. `name` receives the recorded folder's own name. -1 when a step is a link or cannot
// be opened.
int OpenRecordedParent(const std::string& folder, std::string& name) {
  const size_t slash = folder.rfind('/');
  if (folder.empty() || folder[0] != '/' || slash == std::string::npos) return -1;
  name = folder.substr(slash + 1);
  if (!IsPlainName(name)) return -1;
  return kivo::openFolderNoFollow(slash == 0 ? "/" : folder.substr(0, slash));
}

// True when the folder held open by `location` is the one that holds the recorded folder `folder`,
// reached from "/" without following a link: the location's path may name the recorded folder by
// its text while a link put on that path leads somewhere else.
bool HoldsRecordedFolder(int location, const std::string& folder) {
  std::string name;
  const int parent = OpenRecordedParent(folder, name);
  struct stat held {}, recorded {};
  const bool same = parent >= 0 && ::fstat(parent, &recorded) == 0 && ::fstat(location, &held) == 0 &&
                    held.st_dev == recorded.st_dev && held.st_ino == recorded.st_ino;
  if (parent >= 0) ::close(parent);
  return same;
}

// ---- Driver XML ----

struct Driver {
  std::string name, sapCode, version, platform, baseVersion, esdDirectory;
  std::vector<fwim::PackageRef> packages;
  std::string updateFeedURL;
  fwim::FetchOptions fetch;  // the proxy credentials of the request
};

using standin::Child;
using standin::ReadXml;

std::string ChildText(const xmlNode* parent, const char* name) {
  const xmlNode* node = Child(parent, name);
  if (node == nullptr) return "";
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

bool ParseDriver(const char* xml, Driver& driver) {
  xmlDoc* doc = ReadXml(xml);
  if (doc == nullptr) return false;
  const xmlNode* root = xmlDocGetRootElement(doc);
  const xmlNode* product = (root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name),
                                                           "DriverInfo") == 0)
                               ? Child(root, "ProductInfo")
                               : nullptr;
  if (product != nullptr) {
    driver.name = ChildText(product, "Name");
    driver.sapCode = ChildText(product, "SAPCode");
    // The driver that uninstall and update modes build from the command line spells it "SapCode".
    if (driver.sapCode.empty()) driver.sapCode = ChildText(product, "SapCode");
    driver.version = ChildText(product, "CodexVersion");
    driver.platform = ChildText(product, "Platform");
    driver.baseVersion = ChildText(product, "BaseVersion");
    driver.esdDirectory = ChildText(product, "EsdDirectory");
    if (const xmlNode* packages = Child(product, "Packages")) {
      for (const xmlNode* p = packages->children; p != nullptr; p = p->next) {
        if (p->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(p->name), "Package") != 0) continue;
        driver.packages.push_back({ChildText(p, "PackageName"), ChildText(p, "PackageVersion"), ChildText(p, "ManifestURL")});
      }
    }
    driver.updateFeedURL = ChildText(product, "UpdateFeedURL");
  }
  if (root != nullptr) {
    if (const xmlNode* request = Child(root, "RequestInfo")) {
      driver.fetch.proxyUserName = ChildText(request, "ProxyUserName");
      driver.fetch.proxyPassword = ChildText(request, "ProxyPassword");
    }
  }
  xmlFreeDoc(doc);
  if (driver.name.empty()) driver.name = driver.sapCode;
  return product != nullptr && !driver.sapCode.empty() && !driver.version.empty();
}

using standin::FamilyOfPlatform;

// Platform names compared as the installer writes them, in any case ("osx10-64", "OSX10-64").
bool SamePlatform(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "./KSKT/" -> "KSKT"; empty when it is not one plain name.
std::string PayloadName(std::string esd) {
  if (esd.rfind("./", 0) == 0) esd.erase(0, 2);
  while (!esd.empty() && esd.back() == '/') esd.pop_back();
  return IsPlainName(esd) ? esd : "";
}

// ---- Files, never following links ----

constexpr off_t kMaxApplicationJson = 1 << 20;

// Reads the open file `fd` (closed here; -1 gives false) as one JSON object: a regular file of at
// most `limit` bytes. False when it is anything else.
bool ReadJsonObject(int fd, off_t limit, Json::Value& value) {
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  while (ok) {
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && text.size() + static_cast<size_t>(n) <= static_cast<size_t>(limit);
    if (ok) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {  // the reader throws on text nested past its stack limit
    ok = ok && reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  return ok && value.isObject();
}

// The packages and update feed that the Application.json open as `fd` (closed here) lists, when the
// driver lists no packages (or feed) of its own. False when it cannot be read as a JSON object.
bool ReadPackageList(int fd, Driver& driver) {
  Json::Value value;
  if (!ReadJsonObject(fd, kMaxApplicationJson, value)) return false;
  if (driver.packages.empty()) {
    const Json::Value& list = value["Packages"].isObject() ? value["Packages"]["Package"] : value["Packages"];
    if (list.isArray()) {
      for (const auto& p : list) {
        if (!p.isObject()) return false;
        driver.packages.push_back({p.get("PackageName", "").asString(), p.get("PackageVersion", "").asString(),
                                   p.get("ManifestURL", "").asString()});
      }
    }
  }
  if (driver.updateFeedURL.empty() && value["UpdateFeedURL"].isString()) {
    driver.updateFeedURL = value["UpdateFeedURL"].asString();
  }
  return true;
}

// ReadPackageList of the payload's Application.json, read from the open folder `payload`: the
// engine's staging copy, once it has been checked. True when the payload has none.
bool ReadPayloadPackages(int payload, Driver& driver) {
  const int fd = ::openat(payload, "Application.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  return ReadPackageList(fd, driver);
}

bool RemoveTreeAt(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  for (const auto& child : names) ok = RemoveTreeAt(::dirfd(dir), child.c_str()) && ok;
  ::closedir(dir);
  return ok && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The first error number of a failed copy is kept in `failure` (a full disk is told apart).
bool CopyFileAt(int fromDir, int toDir, const char* name, mode_t mode, int& failure) {
  // Opened without waiting, and only a regular file is copied: whoever may change the payload can
  // put a FIFO in the file's place after the caller looked at it, whose open would otherwise wait
  // for a writer for ever.
  const int in = ::openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    if (failure == 0) failure = EINVAL;
    ::close(in);
    return false;
  }
  const int out = ::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0755);
  bool ok = out >= 0;
  if (!ok && failure == 0) failure = errno;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = kivo::platform::WriteToFile(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (!ok && failure == 0) failure = w == 0 ? ENOSPC : errno;
      done += w > 0 ? w : 0;
    }
  }
  if (out >= 0 && ::close(out) != 0) {
    if (ok && failure == 0) failure = errno;
    ok = false;
  }
  ::close(in);
  return ok;
}

// Copies the contents of `from` into the existing folder `to`. Links and special files are refused.
bool CopyTreeAt(int from, int to, const std::atomic<bool>& cancelled, int& failure) {
  const int readFd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
  DIR* dir = readFd >= 0 ? ::fdopendir(readFd) : nullptr;
  if (dir == nullptr) {
    if (readFd >= 0) ::close(readFd);
    return false;
  }
  bool ok = true;
  while (ok && !cancelled.load()) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(from, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISREG(st.st_mode)) {
      ok = CopyFileAt(from, to, entry->d_name, st.st_mode, failure);
    } else if (S_ISDIR(st.st_mode)) {
      ok = ::mkdirat(to, entry->d_name, 0755) == 0;
      if (!ok && failure == 0) failure = errno;
      const int sub = ok ? ::openat(from, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      const int subTo = ok ? ::openat(to, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      ok = sub >= 0 && subTo >= 0 && CopyTreeAt(sub, subTo, cancelled, failure);
      if (sub >= 0) ::close(sub);
      if (subTo >= 0) ::close(subTo);
    } else {
      ok = false;  // a link or a special file in a payload
    }
  }
  ::closedir(dir);
  return ok;
}

// How many bytes more the volume of the install location (open as `location`) must have free for
// the whole install, with nothing of it there: the product's folder with the copy of the payload
// (open as `payload`; -1 for none) and the packages `rooms` (every package of the install) unpacked
// into it, beside the downloads held there at once. 0 when that fits, or when the payload or the
// volume cannot be read. The caller knows every package's room, or that there is none: with one
// unknown, no figure can be told.
uint64_t LocationBytesShort(int location, int payload, const std::vector<fwim::PackageRoom>& rooms) {
  uint64_t freeBytes = 0, blockSize = 0, payloadRoom = 0;
  if (!kivo::platform::SpaceOfVolume(location, freeBytes, blockSize)) return 0;
  if (payload < 0) {
    payloadRoom = blockSize;  // the product's folder alone
  } else if (!fwim::RoomOfFolderCopy(payload, blockSize, payloadRoom)) {
    return 0;
  }
  return fwim::InstallBytesShort(payloadRoom, rooms, fwim::kPackagesAtOnce, freeBytes);
}

// ---- The payload's signatures ----
//
// A payload folder lies in the products folder beside the installer bundle, whose signature list
// "resources/AppInfo.json" gives every member file the maker's signatures (MemberPath relative to
// the bundle's folder, e.g. "products/KSKT/Application.json"). The engine runs as root and makes
// the payload a product every user runs: only files the maker signed are installed, checked once
// they are copied into the engine's own staging folder, where nobody else can change them. The list
// is read before anything is copied: a folder that has none beside it is no bundle's payload (it may
// be any folder of root's that a driver names), and nothing of it is copied. The
// check is the entry's content signature, MemberContentGUID (KivoUtils::MemberContent: the path,
// the size and the SHA-256 of every byte, checked with the key of the installer's signed member
// files); the sampled MemberGUID, which the start-up files keep, leaves most bytes of a large file
// unchecked and holds for any path, and is not used here. Every content signature also binds the
// list's identity ("MemberListGUID", drawn for each signing run): an entry is checked with the
// identity of the list it is read from, so the entries of two lists of the same maker (an older
// bundle's entry for a file the newer one changed) never verify together, and a list without an
// identity verifies no file. The list's own signature, MemberListSignature, binds its identity and
// the paths of all its entries (KivoUtils::MemberContent::VerifyList): a list with an entry taken
// out (a signed file removed from the payload together with its entry), or added, or with one path
// named twice, is refused before anything is copied.

constexpr int kMaxPayloadDepth = 64;                  // folder levels of a payload

// The content signatures of the files of `payload` ("<bundle's folder>/<products folder>/<name>",
// absolute or relative to the working directory), keyed by their paths below the payload folder:
// the entries of the signature list whose MemberPath lies in it (an entry without a content
// signature gives its path an empty one, which no file matches), each with the list's identity
// (empty when the list has none, which no file matches either). `prefix` receives the MemberPath of
// the payload folder ("<products folder>/<name>/"). The list is read once, as a regular file of
// bounded size. False, with `why`, when it cannot be read, or when its list signature does not
// verify with `key` for its identity and the paths of all its entries (every entry must name one,
// and no path may be named twice): KivoUtils::MemberContent::ReadList.
bool ReadPayloadSignatures(std::string payload, const KivoUtils::CryptUtils::OCEKey& key,
                           std::map<std::string, KivoUtils::SignedMember>& signatures, std::string& prefix,
                           std::string& why) {
  while (payload.size() > 1 && payload.back() == '/') payload.pop_back();
  const size_t nameAt = payload.rfind('/');
  const std::string products = nameAt == std::string::npos ? "." : payload.substr(0, nameAt);
  const std::string name = payload.substr(nameAt == std::string::npos ? 0 : nameAt + 1);
  const size_t productsAt = products.rfind('/');
  const std::string productsName = products.substr(productsAt == std::string::npos ? 0 : productsAt + 1);
  const std::string bundleFolder =
      productsAt == std::string::npos ? "." : productsAt == 0 ? "" : products.substr(0, productsAt);
  if (!IsPlainName(name) || !IsPlainName(productsName)) {
    why = "the payload folder does not lie in a products folder";
    return false;
  }
  KivoUtils::SignatureList list;
  if (!KivoUtils::MemberContent::ReadList(bundleFolder + "/resources/AppInfo.json", key, list, why)) return false;
  prefix = productsName + "/" + name + "/";
  for (const auto& [path, member] : list.members) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    signatures.emplace(path.substr(prefix.size()), member);
  }
  return true;
}

// Whether every file below the open folder `dir` (`at`: its path below the payload folder, empty or
// ending in "/") has a content signature in `signatures` that verifies with `key` for its
// MemberPath, its list, its size and its whole content, and every folder below it is one of
// `folders` (the folders the signed files lie in: the maker made them). Each file is read through
// its own descriptor; the path of each one that verifies is added to `verified`. False, with `why`,
// at the first file that has none or fails, the first folder in which no signed file lies (an empty
// folder put into the payload after it was signed), and for any item that is neither a folder nor
// a regular file.
bool StagedFilesSigned(int dir, const std::string& at, int depth,
                       const std::map<std::string, KivoUtils::SignedMember>& signatures,
                       const std::set<std::string>& folders, const KivoUtils::CryptUtils::OCEKey& key,
                       std::set<std::string>& verified, std::string& why) {
  if (depth > kMaxPayloadDepth) {
    why = "the payload is nested too deeply";
    return false;
  }
  const int listFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    why = "the staged payload cannot be listed";
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(list)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  ::closedir(list);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = at + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = path + " cannot be examined";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (folders.count(path) == 0) {
        why = path + " is a folder in which no file is signed";
        return false;
      }
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool ok =
          sub >= 0 && StagedFilesSigned(sub, path + "/", depth + 1, signatures, folders, key, verified, why);
      if (sub >= 0) ::close(sub);
      if (!ok) {
        if (why.empty()) why = path + " cannot be opened";
        return false;
      }
      continue;
    }
    const auto entry = signatures.find(path);
    if (!S_ISREG(st.st_mode) || entry == signatures.end() || entry->second.contentSignature.empty()) {
      why = path + " is not signed";
      return false;
    }
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      if (fd >= 0) ::close(fd);
      why = path + " cannot be opened";
      return false;
    }
    const int result = KivoUtils::MemberContent::Verify(fd, entry->second, key);
    ::close(fd);
    if (result == 4) {
      why = path + " cannot be read";
      return false;
    }
    if (result != 0) {
      why = path + " does not match its signature (" + std::to_string(result) + ")";
      return false;
    }
    verified.insert(path);
  }
  return true;
}

// The key of the installer's signed member files, from the same deployment settings.
class MemberFilesKey {
 public:
  MemberFilesKey()
      : read_(KivoUtils::CryptUtils::GetRSAKeyFromString(
                  key_, DeploymentConfig::Get(DeploymentConfig::kMetadataPublicKey), false) == 0) {}
  ~MemberFilesKey() {
    delete[] key_.modulus;
    delete[] key_.publicExponent;
    delete[] key_.privateExponent;
  }
  MemberFilesKey(const MemberFilesKey&) = delete;
  MemberFilesKey& operator=(const MemberFilesKey&) = delete;
  bool read() const { return read_; }
  const KivoUtils::CryptUtils::OCEKey& key() const { return key_; }

 private:
  KivoUtils::CryptUtils::OCEKey key_;
  bool read_;
};

// Whether the payload copied into the open staging folder `stage` is the maker's, file by file, and
// whole, by the content signatures `signatures` that ReadPayloadSignatures read of its list before
// the copy: every file the list names in the payload folder was staged and verified (a payload that
// lacks one of its signed files, such as the settings a signed tool reads, is not the payload its
// maker signed), and it holds no folder but those its signed files lie in.
bool StagedPayloadSigned(const std::map<std::string, KivoUtils::SignedMember>& signatures,
                         const KivoUtils::CryptUtils::OCEKey& key, int stage, std::string& why) {
  // The folders of the payload are those its signed files lie in: each leading folder of a path.
  std::set<std::string> folders;
  for (const auto& member : signatures) {
    for (size_t slash = member.first.find('/'); slash != std::string::npos; slash = member.first.find('/', slash + 1)) {
      folders.insert(member.first.substr(0, slash));
    }
  }
  std::set<std::string> verified;
  if (!StagedFilesSigned(stage, "", 0, signatures, folders, key, verified, why)) return false;
  for (const auto& member : signatures) {
    if (verified.count(member.first) == 0) {
      why = member.first + " is signed but missing from the payload";
      return false;
    }
  }
  return true;
}

// Whether packages come after the copy of the payload (open as `payload`; -1 for none) in an install
// from `driver`: those the driver lists, else those of the payload's Application.json. Asked when the
// copy met a full volume, so before the staged copy's list could be read: the bundle's file is read
// (of at most kMaxApplicationJson bytes) into a private memory file and parsed there only once its
// content signature (its entry in `signatures`) verifies with `key`, so the bytes parsed are the
// bytes checked. A payload whose signature list names no Application.json has none an install could
// take (an unsigned one fails the staged check). Unknown (nullopt) when the file cannot be read or
// does not verify.
std::optional<bool> PackagesFollowPayload(const Driver& driver, int payload,
                                          const std::map<std::string, KivoUtils::SignedMember>& signatures,
                                          const KivoUtils::CryptUtils::OCEKey& key) {
  if (!driver.packages.empty()) return true;
  const auto entry = signatures.find("Application.json");
  if (payload < 0 || entry == signatures.end()) return false;
  const int fd = ::openat(payload, "Application.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxApplicationJson) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const int copy = ::memfd_create("fwim-application-json", MFD_CLOEXEC);
  bool ok = copy >= 0;
  for (off_t total = 0; ok;) {
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    total += n > 0 ? n : 0;
    // A file that grew past the limit since it was examined is not read on.
    ok = n > 0 && total <= kMaxApplicationJson && ::write(copy, buffer, static_cast<size_t>(n)) == n;
  }
  ::close(fd);
  ok = ok && KivoUtils::MemberContent::Verify(copy, entry->second, key, kMaxApplicationJson) == 0 &&
       ::lseek(copy, 0, SEEK_SET) == 0;
  Driver listed = driver;
  if (!ok || !ReadPackageList(copy, listed)) {
    if (!ok && copy >= 0) ::close(copy);
    return std::nullopt;
  }
  return !listed.packages.empty();
}

// ---- fwpim.db ----

const char* const kSchema[] = {
    "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
    "ProcessorFamily) )",
    "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint "
    "pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )",
    "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion "
    "varchar(36), ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, Key) )",
    "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion "
    "varchar(36), ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion "
    "varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
    "ProcessorFamily, PackageName, PackageVersion, Key) )",
    "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), ReferencingSAPCode varchar(36), ReferencingProductVersion "
    "varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, "
    "ReferencingProcessorFamily) )",
    "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
    "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  "
    "constraint pk PRIMARY KEY (PackageName, PackageVersion, SAPCode, ProductVersion, "
    "ProcessorFamily) )",
    "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36) , "
    "ProcessorFamily varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, Action, TimeOfAction) )",
    "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )",
    // The schema's version, as every reader of the database expects it.
    "INSERT INTO pim_meta VALUES ('schema_version', '2'), ('schema_compatibility_version', '1')",
};

// The folder of fwpim.db (made when missing; empty when it cannot be made).
std::string CapsFolder() {
  const std::string folder = SystemRoot() + "/Library/Application Support/Zubro/caps";
  return MakeFolders(folder) ? folder : std::string();
}

// One install, update or uninstall of a product at a time, across every process that runs the
// engine: two at once share the product's folder (one removes what the other is copying) and the
// product is recorded while its folder holds only a part of it. The lock is a file beside fwpim.db,
// held with flock; a second action on the product while one runs is refused at once. Products of
// other codes but one name share the folders the engine keeps beside a product's folder
// (".<name>.installing", ".<name>.replaced"): their actions take the lock of the name as well.
class ProductLock {
 public:
  explicit ProductLock(const std::string& sapCode) : ProductLock(IsPlainName(sapCode) ? sapCode : std::string("product"), 0) {}
  static std::string NameKey(const std::string& name) {
    char key[32];
    std::snprintf(key, sizeof key, "name-%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    return key;
  }
  ProductLock(const std::string& key, int) {
    const std::string folder = CapsFolder();
    if (folder.empty()) {
      error_ = errno;
      return;
    }
    const std::string path = folder + "/.action-" + key + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      error_ = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error_ = EINVAL;  // not a lock file: something else lies at its name
    } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno;
    } else {
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~ProductLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProductLock(const ProductLock&) = delete;
  ProductLock& operator=(const ProductLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // The volume of the lock file has no space (or no inode) left for it: not another action running.
  bool volumeFull() const { return fd_ < 0 && IsDiskFull(error_); }
  // Another action holds the lock. Any other failure (a read-only volume, no permission, something
  // that is no lock file at its name) is no sign of another action: the lock file cannot be used.
  bool busy() const { return fd_ < 0 && error_ == EWOULDBLOCK; }

 private:
  int fd_ = -1;
  int error_ = 0;  // why the lock could not be taken
};

// fwpim.db, made when missing. Its records name the folders that an uninstall removes and an update
// replaces, so the engine (root, where it runs for every user) reads nothing from a database that
// someone else can have written: the file and every folder above it must belong to root or to the
// engine's own user and be writable by nobody else, checked once it is open (nobody else can then
// have changed what its path names). Null when it cannot be opened or fails the check.
sqlite3* OpenDatabase() {
  const std::string folder = CapsFolder();
  if (folder.empty()) return nullptr;
  const std::string path = folder + "/fwpim.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK ||
      !kivo::platform::OpenTrustedFile(path).ok()) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, gBusyTimeoutMs.load());
  // A probe that gets no answer (the database busy past the timeout, unreadable) fails the open:
  // only a database that answers "no such table" is given the schema.
  sqlite3_stmt* stmt = nullptr;
  int probe = SQLITE_ERROR;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = 'product_installation_info'", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    probe = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (probe != SQLITE_ROW && probe != SQLITE_DONE) {
    sqlite3_close(db);
    return nullptr;
  }
  if (probe == SQLITE_DONE) {
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const char* sql : kSchema) ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      sqlite3_close(db);
      return nullptr;
    }
  }
  return db;
}

bool Exec(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

// Runs the query `sql` with `values` bound and hands each row to `row`. False when the database
// cannot be opened or the query does not run to its end (busy past the timeout, an I/O error):
// what it would have answered is unknown, which is not the same as no row.
bool ReadRows(const char* sql, const std::vector<std::string>& values, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3* db = OpenDatabase();
  if (db == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    for (size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rc == SQLITE_DONE;
}

// Column `column` of the current row as text; empty for NULL.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* value = sqlite3_column_text(stmt, column);
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

// A write to fwpim.db that holds the database's write lock from before the folders it records move
// until its commit. The wait for other connections (bounded by the busy timeout) comes first, while
// nothing has moved yet, and the commit has none left: an action killed in that wait has changed
// nothing. Rolled back unless committed.
class RecordWrite {
 public:
  RecordWrite() : db_(OpenDatabase()) {
    if (db_ != nullptr && sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) abandon();
  }
  ~RecordWrite() { abandon(); }
  RecordWrite(const RecordWrite&) = delete;
  RecordWrite& operator=(const RecordWrite&) = delete;

  // The connection inside the transaction; null when the lock was not taken or the write ended.
  sqlite3* db() const { return db_; }
  bool commit() {
    if (db_ == nullptr) return false;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      abandon();
      return false;
    }
    sqlite3_close(db_);
    db_ = nullptr;
    return true;
  }
  // Rolls back, noting whether the last step failed for want of space.
  void abandon() {
    if (db_ == nullptr) return;
    full_ = full_ || sqlite3_errcode(db_) == SQLITE_FULL;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // A step failed because the database's volume has no space left.
  bool full() const { return full_; }

 private:
  sqlite3* db_ = nullptr;
  bool full_ = false;
};

// Removes the rows of one installed version (inside the caller's transaction).
bool ForgetVersion(sqlite3* db, const std::string& sapCode, const std::string& version, const std::string& family) {
  const std::vector<std::string> key{sapCode, version, family};
  return Exec(db, "DELETE FROM product_installation_info WHERE SAPCode = ?1 AND ProductVersion = ?2 AND ProcessorFamily = ?3", key) &&
         Exec(db, "DELETE FROM product_installation_meta_info WHERE SAPCode = ?1 AND ProductVersion = ?2 AND ProcessorFamily = ?3", key) &&
         Exec(db, "DELETE FROM package_installation_info WHERE SAPCode = ?1 AND ProductVersion = ?2 AND ProcessorFamily = ?3", key) &&
         Exec(db, "DELETE FROM product_installation_meta_info WHERE SAPCode = ?1 AND Value = ?2 AND ProcessorFamily = ?3 "
                  "AND Key = 'LatestInstalledVersion'", key);
}

// The look-ups of the record below answer empty (nothing recorded) or, when the database gives no
// answer, set `unreadable` (which they never clear): the caller then changes nothing.

// One meta value of an installed version; empty when there is none.
std::string MetaValue(const std::string& sapCode, const std::string& version, const std::string& family,
                      const char* name, bool& unreadable) {
  std::string value;
  bool first = true;
  if (!ReadRows("SELECT Value FROM product_installation_meta_info WHERE SAPCode = ?1 AND "
                "ProductVersion = ?2 AND ProcessorFamily = ?3 AND Key = ?4",
                {sapCode, version, family, name}, [&](sqlite3_stmt* stmt) {
                  if (first) value = ColumnText(stmt, 0);
                  first = false;
                })) {
    unreadable = true;
    return "";
  }
  return value;
}

// The longest version an update driver may name, and the most digits of one of its parts (so that
// every part compares exactly as a number).
constexpr size_t kMaxVersionLength = 32;
constexpr size_t kMaxVersionPartDigits = 18;

// A version as the engine compares it: parts of decimal digits joined by single dots ("3.2.0",
// "2024", "1.10.0.1234"). A version from a server that is anything else (a line break, a blank, a
// letter, a separator) is no version: it would be recorded as the product's version and shown
// wherever the products database is read.
bool IsPlainVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  size_t digits = 0;
  for (const char c : version) {
    if (c == '.') {
      if (digits == 0) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > kMaxVersionPartDigits) return false;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// Versions compared part by part as numbers ("3.10.0" > "3.9.1"); a missing part counts as 0.
int CompareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    unsigned long long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') x = x * 10 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(a[i])) ? a[i] - '0' : 0), ++i;
    while (j < b.size() && b[j] != '.') y = y * 10 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(b[j])) ? b[j] - '0' : 0), ++j;
    if (x != y) return x < y ? -1 : 1;
    ++i, ++j;
  }
  return 0;
}

// Forgets every other version of the product recorded with `folder` (inside the caller's
// transaction): an install of another base version into that folder replaced its files, and its
// uninstall would otherwise remove the new version's folder.
bool ForgetOtherVersionsAt(sqlite3* db, const Driver& d, const std::string& family, const std::string& folder) {
  std::vector<std::string> others;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT ProductVersion FROM product_installation_meta_info WHERE SAPCode = ?1 AND "
                         "ProcessorFamily = ?2 AND Key = 'InstallDir' AND Value = ?3 AND ProductVersion != ?4",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(stmt, 1, d.sapCode.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, family.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, folder.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, d.version.c_str(), -1, SQLITE_TRANSIENT);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* version = sqlite3_column_text(stmt, 0);
    others.emplace_back(version != nullptr ? reinterpret_cast<const char*>(version) : "");
  }
  sqlite3_finalize(stmt);
  bool ok = rc == SQLITE_DONE;
  for (const auto& version : others) ok = ok && ForgetVersion(db, d.sapCode, version, family);
  return ok;
}

// Records the installed product in `write` and commits it; `replaced` names a version of it whose rows
// go (an update's older one). Rolled back on failure (`write.full()` tells a volume without space).
bool RecordInstalled(RecordWrite& write, const Driver& d, const std::string& folder, const std::string& replaced) {
  sqlite3* db = write.db();
  if (db == nullptr) return false;
  const std::string family = FamilyOfPlatform(d.platform);
  const char* meta =
      "INSERT OR REPLACE INTO product_installation_meta_info VALUES (?1, ?2, ?3, ?4, ?5)";
  bool ok = (replaced.empty() || replaced == d.version || ForgetVersion(db, d.sapCode, replaced, family)) &&
            ForgetOtherVersionsAt(db, d, family, folder) &&
            Exec(db, "INSERT OR REPLACE INTO product_installation_info VALUES (?1, ?2, ?3, 1)",
                 {d.sapCode, d.version, family}) &&
            Exec(db, meta, {d.sapCode, d.version, family, "InstallDir", folder}) &&
            Exec(db, meta, {d.sapCode, d.version, family, "Name", d.name}) &&
            Exec(db, meta, {d.sapCode, d.version, family, "BaseVersion", d.baseVersion}) &&
            // Uninstall and update runs given only the base version look the installed one up here.
            (d.baseVersion.empty() ||
             Exec(db, meta, {d.sapCode, d.baseVersion, family, "LatestInstalledVersion", d.version})) &&
            (d.updateFeedURL.empty() || Exec(db, meta, {d.sapCode, d.version, family, "UpdateFeedURL", d.updateFeedURL}));
  for (const auto& p : d.packages) {
    ok = ok && Exec(db, "INSERT OR REPLACE INTO package_installation_info VALUES (?1, ?2, ?3, ?4, ?5)",
                    {d.sapCode, d.version, family, p.name, p.version});
  }
  if (!ok) {
    write.abandon();
    return false;
  }
  return write.commit();
}

// True when `folder` is the recorded folder of an installed version of the product.
bool IsRecordedFolderOf(const std::string& sapCode, const std::string& family, const std::string& folder,
                        bool& unreadable) {
  bool found = false;
  if (!ReadRows("SELECT 1 FROM product_installation_meta_info WHERE SAPCode = ?1 AND "
                "ProcessorFamily = ?2 AND Key = 'InstallDir' AND Value = ?3",
                {sapCode, family, folder}, [&](sqlite3_stmt*) { found = true; })) {
    unreadable = true;
    return false;
  }
  return found;
}

// The recorded folders of every installed version of the product in the processor family.
std::vector<std::string> RecordedFoldersOf(const std::string& sapCode, const std::string& family, bool& unreadable) {
  std::vector<std::string> folders;
  if (!ReadRows("SELECT DISTINCT Value FROM product_installation_meta_info WHERE SAPCode = ?1 AND "
                "ProcessorFamily = ?2 AND Key = 'InstallDir'",
                {sapCode, family}, [&](sqlite3_stmt* stmt) {
                  if (sqlite3_column_text(stmt, 0) != nullptr) folders.push_back(ColumnText(stmt, 0));
                })) {
    unreadable = true;
    return {};
  }
  return folders;
}

// "/a//b/./c/../d/" -> "/a/b/d": a path as its names compare.
std::string LexicalPath(const std::string& path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  std::string out;
  for (const auto& name : names) out += "/" + name;
  return out.empty() ? "/" : out;
}

// True when `inner` is `outer` or lies inside it (both lexical paths).
bool IsSameOrInside(const std::string& inner, const std::string& outer) {
  return inner == outer || outer == "/" || inner.rfind(outer + "/", 0) == 0;
}

// True when the product folder `folder` (to be made in the install location held open by
// `location`, -1 to compare the paths only) lies inside, holds or is another recorded folder: a
// product's update or uninstall removes its whole folder, and with it a product installed inside
// it, whose rows would then name a folder that is gone. The product's own recorded folder at
// exactly `folder` (a reinstall or an update) is no conflict. The location is compared by its
// names and, through the folders above it, by identity too: a link on its path cannot hide that
// it lies inside a recorded folder.
bool NestsWithRecordedFolder(const std::string& sapCode, const std::string& family, const std::string& folder,
                             int location, bool& unreadable) {
  struct Recorded {
    std::string sapCode, family, folder;
  };
  std::vector<Recorded> recorded;
  if (!ReadRows("SELECT SAPCode, ProcessorFamily, Value FROM product_installation_meta_info WHERE Key = 'InstallDir'",
                {}, [&](sqlite3_stmt* stmt) {
                  recorded.push_back({ColumnText(stmt, 0), ColumnText(stmt, 1), ColumnText(stmt, 2)});
                })) {
    unreadable = true;
    return false;
  }

  // The location and every folder above it, by identity (bounded: a path has a finite depth).
  std::vector<std::pair<dev_t, ino_t>> above;
  int fd = location >= 0 ? ::fcntl(location, F_DUPFD_CLOEXEC, 0) : -1;
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) break;
    if (!above.empty() && above.back() == std::make_pair(st.st_dev, st.st_ino)) break;  // "/" is its own parent
    above.emplace_back(st.st_dev, st.st_ino);
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
  }
  if (fd >= 0) ::close(fd);

  const std::string wanted = LexicalPath(folder);
  for (const auto& r : recorded) {
    if (r.sapCode == sapCode && r.family == family && r.folder == folder) continue;
    const std::string other = LexicalPath(r.folder);
    if (IsSameOrInside(wanted, other) || IsSameOrInside(other, wanted)) return true;
    if (above.empty()) continue;
    std::string name;
    const int parent = OpenRecordedParent(r.folder, name);
    struct stat st {};
    const bool present = parent >= 0 && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
    if (parent >= 0) ::close(parent);
    for (const auto& id : above) {
      if (present && id == std::make_pair(st.st_dev, st.st_ino)) return true;
    }
  }
  return false;
}

// The recorded folder of the product; empty when it is not recorded.
std::string RecordedFolder(const Driver& d, bool& unreadable) {
  return MetaValue(d.sapCode, d.version, FamilyOfPlatform(d.platform), "InstallDir", unreadable);
}

// The last name of the product's recorded folder; empty when it is not recorded.
std::string RecordedFolderName(const Driver& d, bool& unreadable) {
  const std::string folder = RecordedFolder(d, unreadable);
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? "" : folder.substr(slash + 1);
}

// Removes the product's rows in `write` and commits; rolled back on failure.
bool ForgetInstalled(RecordWrite& write, const Driver& d) {
  if (write.db() == nullptr) return false;
  if (!ForgetVersion(write.db(), d.sapCode, d.version, FamilyOfPlatform(d.platform))) {
    write.abandon();
    return false;
  }
  return write.commit();
}

// The installed version that an update driver replaces: the one recorded for the driver's product,
// base version and processor family (its platform's), whose recorded name and base version are the
// driver's too. Empty, with `why` telling what differs, when there is none: an update feed is a
// document from a server, and a driver of another base version or name would be installed beside
// the recorded version (two versions recorded with one folder) or into another folder. A driver
// whose own version is not a plain version updates nothing.
std::string UpdatedVersion(const Driver& update, std::string& why, bool& unreadable) {
  const std::string family = FamilyOfPlatform(update.platform);
  if (!IsPlainVersion(update.version)) {
    why = "its version is not a plain version";
    return "";
  }
  if (update.baseVersion.empty()) {
    why = "it names no base version";
    return "";
  }
  const auto failed = [&] {
    why = "its record cannot be read";
    return std::string();
  };
  const std::string installed =
      MetaValue(update.sapCode, update.baseVersion, family, "LatestInstalledVersion", unreadable);
  if (unreadable) return failed();
  if (installed.empty()) {
    why = "no version of " + update.sapCode + " " + update.baseVersion + " (" + family + ") is installed";
    return "";
  }
  const std::string base = MetaValue(update.sapCode, installed, family, "BaseVersion", unreadable);
  if (unreadable) return failed();
  if (base != update.baseVersion) {
    why = "the installed " + installed + " has another base version";
    return "";
  }
  const std::string name = MetaValue(update.sapCode, installed, family, "Name", unreadable);
  if (unreadable) return failed();
  if (name != update.name) {
    why = "the installed " + installed + " is named \"" + name + "\", not \"" + update.name + "\"";
    return "";
  }
  return installed;
}

// ---- The engine ----

struct Failure {
  int32_t code = 0;
  std::string param;
};

class Engine {
 public:
  int32_t start(FWIMRequest* request, int32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = LoadScript();
    gBusyTimeoutMs.store(script_["busyTimeoutMs"].isInt() && script_["busyTimeoutMs"].asInt() >= 0
                             ? script_["busyTimeoutMs"].asInt()
                             : kDefaultBusyTimeoutMs);
    Json::Value line;
    line["call"] = "nbim_startWorkflowWithMode";
    line["mode"] = mode;
    Record(line);
    const int32_t code = returnCode("startWorkflowWithMode");
    if (code != 0) return code;
    callback_ = request != nullptr ? request->callback : nullptr;
    open_ = true;
    // A cancel belongs to the workflow: one that comes between its start and its action stops the action.
    cancelled_ = false;
    cancelNow_ = false;
    return 0;
  }

  int32_t userAction(FWIMRequest* request) {
    if (request == nullptr || request->action == nullptr) return kFwimInvalidArgument;
    const std::string action = request->action;
    Json::Value line;
    line["call"] = "nbim_UserAction";
    line["action"] = action;
    line["dataXml"] = RecordedData(request->dataXml);
    line["installLocation"] = Text(request->installLocation);
    line["installLanguage"] = Text(request->installLanguage);
    Record(line);
    log("FWIM action " + action);

    if (action == "cancel") {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        cancelNow_ = true;
      }
      wake_.notify_all();
      return returnCode("cancel");
    }
    if (action == "retryv2") return returnCode("retryv2");

    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_) return kFwimNoWorkflow;
    if (const int32_t code = returnCode(action); code != 0) return code;
    if (worker_.joinable()) return kFwimBusy;

    Job job;
    job.action = action;
    job.location = request->installLocation ? request->installLocation : "";
    if (action == "install" || action == "update" || action == "uninstall") {
      if (!ParseDriver(request->dataXml, job.driver)) return kFwimBadDriver;
      if (action != "uninstall") {
        // A relative EsdDirectory names a folder of the products folder; an absolute one (as the
        // installer's metadata makes it, beside the driver file) is the payload folder itself. A
        // driver that lists its packages needs no payload folder (an update from a feed).
        // An update's driver is the update feed, a document from a server: whatever folder it names
        // is ignored (the engine runs as root and would copy that folder into the product, readable
        // by every user). An update is made from its packages alone; one without packages is refused.
        // The packages and feed a payload's Application.json lists are read later, from the engine's
        // checked copy of the payload (install): the bundle's folder is not the engine's, and what
        // is read there now may be gone, or another file, by the time the payload is copied.
        std::string esd = action == "update" ? std::string() : job.driver.esdDirectory;
        if (action == "update" && !job.driver.esdDirectory.empty()) {
          log("FWIM ignores the payload folder named by the update driver of " + job.driver.sapCode);
        }
        while (esd.size() > 1 && esd.back() == '/') esd.pop_back();
        if (!esd.empty() || job.driver.packages.empty()) {
          const bool absolute = !esd.empty() && esd[0] == '/';
          const std::string payload = absolute ? PayloadName(esd.substr(esd.rfind('/') + 1)) : PayloadName(esd);
          std::string products = script_.get("productsFolder", "products").asString();
          job.payload = absolute ? esd : products + "/" + payload;
          struct stat st {};
          if (payload.empty() || ::lstat(job.payload.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return kFwimPayloadMissing;
          }
        }
        for (const auto& p : job.driver.packages) {
          if (!IsPlainName(p.name) || !fwim::IsFetchableURL(p.manifestURL)) return kFwimBadDriver;
        }
        Json::Value source;
        source["call"] = "payload";
        source["folder"] = job.payload;
        for (const auto& p : job.driver.packages) source["packages"].append(p.manifestURL);
        Record(source);
        log("FWIM installs " + job.driver.sapCode + " " + job.driver.version +
            (job.payload.empty() ? std::string() : " from the payload folder " + job.payload) + " with " +
            std::to_string(job.driver.packages.size()) + " package(s)");
      }
    } else if (action == "checkForUpdate") {
      // The driver names the product by its base version; the update check reads the installed one's feed.
      // (Without a CodexVersion the driver does not count as complete, but its names are read.)
      ParseDriver(request->dataXml, job.driver);
      found_.clear();
    } else if (action != "launchApp") {
      return kFwimInvalidArgument;
    }
    worker_ = std::thread([this, job] { runJob(job); });
    return 0;
  }

  void getInformation(FWIMRequest* request, char** answer) {
    if (answer != nullptr) *answer = nullptr;
    if (request == nullptr || request->action == nullptr || answer == nullptr) return;
    const std::string action = request->action;
    Json::Value line;
    line["call"] = "nbim_GetInformation";
    line["action"] = action;
    line["dataXml"] = RecordedData(request->dataXml);
    line["installLanguage"] = Text(request->installLanguage);
    Record(line);
    std::lock_guard<std::mutex> lock(mutex_);
    bool has = false;
    if (action == "isProductUpdateEnabled") {
      answer_ = script_.get("updateEnabled", "true").asString();
      has = true;
    } else if (action == "getAvailableUpdates") {
      has = script_.isMember("availableUpdates") && script_["availableUpdates"].isString();
      if (has) answer_ = script_["availableUpdates"].asString();
      if (!has && !found_.empty()) {
        answer_ = found_;
        has = true;
      }
    } else if (action == "checkConflictingProcess") {
      answer_ = RunningConflicts(request->dataXml);
      has = !answer_.empty();
    }
    if (has) *answer = answer_.data();
  }

  int32_t end() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      worker.swap(worker_);
      cancelled_ = true;  // a withheld "finished" must not keep the join waiting
      cancelNow_ = true;
    }
    wake_.notify_all();
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value line;
    line["call"] = "nbim_endWorkflow";
    Record(line);
    open_ = false;
    callback_ = nullptr;
    cancelled_ = false;
    return returnCode("endWorkflow");
  }

  void setLogger(LogFn fn) {
    Json::Value line;
    line["call"] = "fwimSetLoggerFnPtr";
    Record(line);
    logger_.store(fn);
  }

 private:
  struct Job {
    std::string action, location, payload;
    Driver driver;
  };

  int32_t returnCode(const std::string& name) const {
    const Json::Value& codes = script_["returnCodes"];
    return codes.isObject() && codes[name].isIntegral() ? codes[name].asInt() : 0;
  }

  // Every line is redacted here already: it may name a manifest or feed address with credentials.
  static constexpr int32_t kLogInfo = 30, kLogError = 50;
  void log(const std::string& text, int32_t level = kLogInfo) {
    if (LogFn fn = logger_.load()) fn(level, "", "FWIM", "", "", "%s", kivo::platform::RedactSecrets(text).c_str());
  }

  void send(const Json::Value& record) {
    const auto opt = [&](const char* key) -> std::pair<bool, std::string> {
      const Json::Value& v = record[key];
      return v.isString() ? std::make_pair(true, v.asString()) : std::make_pair(false, std::string());
    };
    const auto text = opt("text"), link = opt("moreInfoLink"), param = opt("errorParamXML");
    FWIMCallbackData data{};
    data.progress = record.get("progress", 0.0).asFloat();
    data.type = record.get("type", 0).asInt();
    data.errorCode = record.get("errorCode", 0).asInt();
    data.isErrorResumable = record.get("resumable", false).asBool();
    data.text = text.first ? text.second.c_str() : nullptr;
    data.moreInfoLink = link.first ? link.second.c_str() : nullptr;
    data.errorParamXML = param.first ? param.second.c_str() : nullptr;
    if (callback_ != nullptr) callback_(&data);
  }

  void sendProgress(float progress, const std::string* detail) {
    FWIMCallbackData data{};
    data.progress = progress;
    data.type = 1;
    data.text = detail ? detail->c_str() : nullptr;
    if (callback_ != nullptr) callback_(&data);
  }

  void sendError(int32_t code, const std::string& param) {
    Json::Value record;
    record["type"] = kFWIMCallbackError;
    record["errorCode"] = code;
    if (!param.empty()) record["errorParamXML"] = param;
    send(record);
  }

  // Sleeps up to `ms`; true when cancelled.
  bool pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0) wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
    return cancelled_;
  }

  void runJob(const Job& job) {
    Json::Value script;
    bool cancelled = false;  // a cancel may have come before the action
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script = script_;
      cancelled = cancelled_;
    }
    for (const auto& record : script["callbacks"]) send(record);

    // The steps sent before the action, or (`afterInstall`) once an install from a payload folder
    // has shown that its Application.json lists no packages: the fetch of packages reports progress.
    std::vector<float> steps;
    bool afterInstall = false;
    const auto sendSteps = [&] {
      const int64_t delay = script.get("delayMs", 0).asInt64();
      const Json::Value& details = script["details"];
      for (size_t i = 0; i < steps.size() && !cancelled; ++i) {
        cancelled = pause(delay);
        if (cancelled) break;
        std::string detail;
        const bool hasDetail = details.isArray() && i < details.size() && details[static_cast<int>(i)].isString();
        if (hasDetail) detail = details[static_cast<int>(i)].asString();
        sendProgress(steps[i], hasDetail ? &detail : nullptr);
      }
    };
    if (job.action != "launchApp") {
      if (script["progressCount"].isIntegral()) {
        const int n = script["progressCount"].asInt();
        for (int i = 1; i <= n; ++i) steps.push_back(100.0f * static_cast<float>(i) / static_cast<float>(n));
      } else if (script["progress"].isArray()) {
        for (const auto& p : script["progress"]) steps.push_back(p.asFloat());
      } else if (job.driver.packages.empty() || job.action == "uninstall") {
        steps = {50.0f, 100.0f};
        afterInstall = job.action != "uninstall" && !job.payload.empty();
      }  // else the fetch of the packages reports the progress
      if (!afterInstall) sendSteps();
    }

    if (cancelled) cancelNow_ = true;
    std::atomic<bool>& cancelFlag = cancelNow_;
    Failure failure;
    if (!cancelled && (job.action == "install" || job.action == "update" || job.action == "uninstall")) {
      const ProductLock lock(job.driver.sapCode);
      const ProductLock nameLock(ProductLock::NameKey(job.driver.name), 0);
      // An uninstall works beside the product's recorded folder, whose name a driver without one
      // does not give (the driver the command line builds names only the code, and its name stands
      // in for it): the lock of that folder's name is taken too, the folder read under the
      // product's lock as the uninstall finds it.
      std::optional<ProductLock> folderNameLock;
      std::string folderName;
      bool unreadable = false;
      if (job.action == "uninstall" && lock.held()) {
        folderName = RecordedFolderName(job.driver, unreadable);
        if (!folderName.empty() && folderName != job.driver.name) folderNameLock.emplace(ProductLock::NameKey(folderName), 0);
      }
      // Not taken, and not for want of space nor because another action holds it.
      const auto unusable = [](const ProductLock& l) { return !l.held() && !l.busy() && !l.volumeFull(); };
      const bool volumeFull = lock.volumeFull() || nameLock.volumeFull() || (folderNameLock && folderNameLock->volumeFull());
      if (volumeFull) {
        // The lock file could not be made: the volume has no space (or no inode) left.
        log("FWIM cannot " + job.action + " " + job.driver.sapCode + ": no space left for its lock file", kLogError);
        failure = {kFwimDiskFull, "<errorParam><product>" + job.driver.sapCode + "</product><driveName>" +
                                      Escaped(SystemRoot() + "/Library/Application Support/Zubro/caps") +
                                      "</driveName></errorParam>"};
      } else if (unusable(lock) || unusable(nameLock) || (folderNameLock && unusable(*folderNameLock))) {
        log("FWIM cannot " + job.action + " " + job.driver.sapCode + ": its lock file cannot be used", kLogError);
        failure = {kFwimDatabaseFailed, ""};
      } else if (!lock.held() || !nameLock.held() || (folderNameLock && !folderNameLock->held())) {
        log("FWIM refusing to " + job.action + " " + job.driver.sapCode + ": another action on it is running");
        failure = {kFwimCopyFailed, "<errorParam><product>" + job.driver.sapCode + "</product></errorParam>"};
      } else if (unreadable || !restoreReplaced(job.driver, folderName)) {
        log("FWIM cannot " + job.action + " " + job.driver.sapCode + ": its record cannot be read", kLogError);
        failure = {kFwimDatabaseFailed, ""};
      } else if (job.action == "uninstall") {
        failure = uninstall(job);
      } else {
        Job installed = job;  // with the packages its payload lists
        failure = install(installed, cancelFlag);
        if (afterInstall && installed.driver.packages.empty()) sendSteps();
      }
    }
    if (!cancelled) {
      if (job.action == "checkForUpdate" && !script.isMember("availableUpdates")) failure = checkForUpdate(job, cancelFlag);
      cancelled = pause(0);
    }
    if (failure.code != 0) sendError(failure.code, failure.param);
    for (const auto& e : script["errors"]) {
      Json::Value record = e;
      record["type"] = kFWIMCallbackError;
      send(record);
    }
    if (!cancelled && script.get("withholdFinished", false).asBool()) {
      // Held back until a cancel (or the end of the workflow) asks for it.
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return cancelled_; });
    }
    {
      Json::Value finished;
      finished["type"] = kFWIMCallbackFinished;
      finished["progress"] = 100.0;
      send(finished);
    }
    for (const auto& record : script["afterFinished"]) send(record);
  }

  // An install or update killed between the two renames of its swap left the product's recorded
  // folder beside its place as ".<name>.replaced" (the new copy not yet renamed in), and an uninstall
  // killed between moving the folder aside and committing left it as ".<name>.removing", while the
  // database still records it: it is the only copy of the installed version. Before anything else
  // (under the product's locks), each recorded folder of the product that is missing gets it back,
  // when it is a folder the engine made: a folder (not a link) owned by the engine's user. Only the
  // folders of a name whose lock the action holds: the driver's name, and `folderName` (the recorded
  // folder's own name, which an uninstall's driver need not give; empty for none). False when the
  // recorded folders cannot be read.
  bool restoreReplaced(const Driver& d, const std::string& folderName) {
    bool unreadable = false;
    const std::vector<std::string> folders = RecordedFoldersOf(d.sapCode, FamilyOfPlatform(d.platform), unreadable);
    if (unreadable) return false;
    for (const std::string& folder : folders) {
      std::string name;
      const int parent = OpenRecordedParent(folder, name);
      if (parent < 0) continue;
      // Only the folders of a name this action holds the lock of.
      struct stat st {};
      if ((name == d.name || name == folderName) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT) {
        for (const char* leftAs : {".replaced", ".removing"}) {
          const std::string aside = "." + name + leftAs;
          if (::fstatat(parent, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
              st.st_uid != ::geteuid()) {
            continue;
          }
          if (::renameat(parent, aside.c_str(), parent, name.c_str()) == 0) {
            log("FWIM put back " + folder + " from " + aside + ", left aside by an action that did not finish");
            break;
          }
          log("FWIM could not put back " + folder + " from " + aside, kLogError);
        }
      }
      ::close(parent);
    }
    return true;
  }

  // `job`'s driver gains the packages and update feed that its payload's Application.json lists.
  Failure install(Job& job, std::atomic<bool>& cancelled) {
    std::string location = job.location;
    const std::string family = FamilyOfPlatform(job.driver.platform);
    // A look-up of the record that gets no answer is no "not recorded": the install changes nothing.
    bool unreadable = false;
    const auto unreadableRecord = [&](int held) -> Failure {
      log("FWIM cannot " + job.action + " " + job.driver.sapCode + ": its record cannot be read", kLogError);
      if (held >= 0) ::close(held);
      return {kFwimDatabaseFailed, ""};
    };
    // An update replaces an installed version of the same product, base version, platform and name,
    // or nothing: checked here, under the product's lock, before anything is touched.
    if (job.action == "update") {
      std::string why;
      const bool none = UpdatedVersion(job.driver, why, unreadable).empty();
      if (unreadable) return unreadableRecord(-1);
      if (none) {
        log("FWIM refusing the update to " + job.driver.sapCode + " " + job.driver.version + ": " + why);
        return {kFwimBadDriver, "<errorParam><product>" + job.driver.sapCode + "</product></errorParam>"};
      }
    }
    // An update replaces the version installed for its base version, in that version's folder.
    const std::string replaced = job.action == "update" && !job.driver.baseVersion.empty()
                                     ? MetaValue(job.driver.sapCode, job.driver.baseVersion, family,
                                                 "LatestInstalledVersion", unreadable)
                                     : "";
    if (unreadable) return unreadableRecord(-1);
    int recordedParent = -1;  // the recorded folder's parent, when the update goes there
    if (location.empty() && !replaced.empty()) {
      const std::string folder = MetaValue(job.driver.sapCode, replaced, family, "InstallDir", unreadable);
      if (unreadable) return unreadableRecord(-1);
      const size_t slash = folder.rfind('/');
      if (slash != std::string::npos && slash > 0 && folder.substr(slash + 1) == job.driver.name) {
        location = folder.substr(0, slash);
        std::string name;
        recordedParent = OpenRecordedParent(folder, name);
        if (recordedParent < 0) return folderFailure(job, location, "unusable");
      }
    }
    // The installer offers an installed product's own recorded folder as the location of a new
    // install of it: the product goes into that folder again, not into a folder of its name inside it.
    if (!location.empty() && location.size() > job.driver.name.size() + 1 &&
        location.compare(location.size() - job.driver.name.size() - 1, std::string::npos, "/" + job.driver.name) == 0 &&
        IsRecordedFolderOf(job.driver.sapCode, family, location, unreadable)) {
      location.resize(location.size() - job.driver.name.size() - 1);
    }
    if (unreadable) return unreadableRecord(recordedParent);
    if (location.empty()) location = SystemRoot() + "/Applications";
    // A volume without space left is reported as such, with the folder that could not be filled and,
    // when the engine can tell it, how many bytes more the whole install needs there (0: not told).
    const auto full = [&](uint64_t bytesShort) -> Failure {
      const std::string shortfall = bytesShort > 0 ? "<bytesShort>" + std::to_string(bytesShort) + "</bytesShort>" : "";
      return {kFwimDiskFull, "<errorParam><product>" + job.driver.sapCode + "</product><driveName>" +
                                 Escaped(location) + "</driveName>" + shortfall + "</errorParam>"};
    };
    // A product's folder never has a hidden name: the engine's own folders beside a product's are
    // ".<name>.installing", ".<name>.replaced" and ".<name>.removing", which it removes.
    if (!IsPlainName(job.driver.name) || job.driver.name.front() == '.') {
      log("FWIM refusing to install " + job.driver.sapCode + " as \"" + job.driver.name + "\" in " + location);
      if (recordedParent >= 0) ::close(recordedParent);
      return {kFwimCopyFailed, "<errorParam><product>" + Escaped(job.driver.sapCode) + "</product></errorParam>"};
    }
    if (location.front() != '/') {
      if (recordedParent >= 0) ::close(recordedParent);
      return folderFailure(job, location, "notFullPath");
    }
    // A product inside another one's folder (or holding one) would be removed by that product's
    // update or uninstall while it stays recorded: such a location is refused, before anything is made.
    const std::string productFolder = location + "/" + job.driver.name;
    // `held` (-1 for none) is closed.
    const auto refuseNested = [&](int held) -> Failure {
      if (held >= 0) ::close(held);
      return folderFailure(job, productFolder, "nested");
    };
    // A version of the product is recorded once, with one folder and one base version: an install
    // or update of it into another folder, or under another base version (an update feed is a
    // document from a server), would take over its rows and leave its folder on disk unrecorded.
    // Only a reinstall into its own folder, as the same base version, goes on. A driver that names
    // no base version (a suite's product) reinstalls the version under the one it is recorded with.
    const std::string recordedFolder = RecordedFolder(job.driver, unreadable);
    const std::string recordedBase =
        recordedFolder.empty() ? "" : MetaValue(job.driver.sapCode, job.driver.version, family, "BaseVersion", unreadable);
    if (unreadable) return unreadableRecord(recordedParent);
    if (!recordedFolder.empty() && (recordedFolder != productFolder ||
                                    (!job.driver.baseVersion.empty() && recordedBase != job.driver.baseVersion))) {
      log("FWIM refusing to " + job.action + " " + job.driver.sapCode + " " + job.driver.version + " of base version " +
          job.driver.baseVersion + " in " + productFolder + ": it is installed in " + recordedFolder +
          " as base version " + recordedBase);
      if (recordedParent >= 0) ::close(recordedParent);
      // Installed in another folder: the parameters name that folder, so that the installer's alert
      // says where the product is and what to do (install it there, or uninstall it first).
      if (recordedFolder != productFolder) {
        return {kFwimCopyFailed, "<errorParam><product>" + Escaped(job.driver.sapCode) + "</product><path>" +
                                     Escaped(recordedFolder) + "</path><reason>installedElsewhere</reason></errorParam>"};
      }
      return {kFwimCopyFailed, "<errorParam><product>" + job.driver.sapCode + "</product></errorParam>"};
    }
    if (NestsWithRecordedFolder(job.driver.sapCode, family, productFolder, -1, unreadable)) return refuseNested(recordedParent);
    if (unreadable) return unreadableRecord(recordedParent);
    // The folders of the location that are still to be made are made from the nearest one that
    // exists, held open and checked by identity first (so that none is made inside another product's
    // folder), one level at a time without following a link: a link a user puts on the path after
    // the check sends nothing elsewhere. The location is then used as it was reached.
    int to = recordedParent;
    if (to < 0) {
      bool nested = false;
      to = OpenMadeFolders(location, [&](int above) {
        nested = NestsWithRecordedFolder(job.driver.sapCode, family, productFolder, above, unreadable);
        return !nested && !unreadable;
      });
      if (nested) return refuseNested(-1);
      if (unreadable) return unreadableRecord(-1);
      if (to < 0 && IsDiskFull(errno)) return full(0);
      if (to < 0) return folderFailure(job, location, "unusable");
    }
    // An item of the product's name already in the location is replaced only when it is this
    // product's own recorded install (an update or a reinstall), reached as recorded: anything else
    // there belongs to the user, and the install refuses before touching the location. The location
    // held open must be the recorded folder's own parent, reached without following a link: a link
    // put on the location's path leads to another folder whose item only has the product's name.
    const bool ownFolder = to >= 0 && IsRecordedFolderOf(job.driver.sapCode, family, productFolder, unreadable) &&
                           HoldsRecordedFolder(to, productFolder);
    if (unreadable) return unreadableRecord(to);
    if (to >= 0 && NestsWithRecordedFolder(job.driver.sapCode, family, productFolder, to, unreadable)) return refuseNested(to);
    if (unreadable) return unreadableRecord(to);
    struct stat present {};
    if (to >= 0 && !ownFolder && ::fstatat(to, job.driver.name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) {
      ::close(to);
      return folderFailure(job, productFolder, S_ISDIR(present.st_mode) ? "folderInTheWay" : "fileInTheWay");
    }
    const int from = ::open(job.payload.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string staging = "." + job.driver.name + ".installing";
    const std::string old = "." + job.driver.name + ".replaced";
    int failure = 0;  // the first error number of the copy
    // The payload's signature list is read and its own signature checked before anything is made
    // or copied: a folder without one, or whose list is not the one its maker signed, is no
    // bundle's payload, and none of its bytes is copied.
    bool unsigned_ = false;
    std::map<std::string, KivoUtils::SignedMember> signatures;
    const MemberFilesKey key;
    if (to >= 0 && from >= 0) {
      std::string prefix, why;
      if (!key.read()) why = "the key of the signed files cannot be read";
      unsigned_ = !key.read() || !ReadPayloadSignatures(job.payload, key.key(), signatures, prefix, why);
      if (unsigned_) log("FWIM refusing the payload of " + job.driver.sapCode + ": " + why, kLogError);
    }
    bool ok = !unsigned_ && to >= 0 && (from >= 0 || job.payload.empty()) && RemoveTreeAt(to, staging.c_str());
    // The staging folder is the engine's own (mode 0700) while what it holds is unchecked: the copy
    // is made as root, and a payload file its owner keeps from others stays kept from them.
    if (ok && ::mkdirat(to, staging.c_str(), 0700) != 0) {
      failure = errno;
      ok = false;
    }
    // The staging folder is opened once, from the install location held open, and filled through
    // that descriptor only: a link put on the location's path meanwhile sends nothing elsewhere.
    int stage = -1;
    if (ok) {
      stage = ::openat(to, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = stage >= 0 && (from < 0 || CopyTreeAt(from, stage, cancelled, failure)) && !cancelled.load();
    }
    // The copy, which nobody else can change, is checked: a payload file the maker did not sign (one
    // added to the bundle's folder, or changed, after it was signed) installs nothing.
    if (ok && from >= 0) {
      std::string why;
      unsigned_ = !StagedPayloadSigned(signatures, key.key(), stage, why);
      if (unsigned_) {
        log("FWIM refusing the payload of " + job.driver.sapCode + ": " + why, kLogError);
        ok = false;
      }
    }
    // Checked, the product is every user's to read and run: the staging folder gets the mode of a
    // product's folder (a set-group-ID bit it took from the location stays).
    if (ok) {
      struct stat made {};
      ok = ::fstat(stage, &made) == 0 && ::fchmod(stage, (made.st_mode & S_ISGID) | 0755) == 0;
      if (!ok && failure == 0) failure = errno;
    }
    // The packages and update feed of the payload are those of the checked copy's Application.json,
    // read through the staging folder held open: never the bundle's, which may have been changed
    // after it was copied, or read before and taken away.
    bool badList = false;
    if (ok && from >= 0) {
      const size_t listed = job.driver.packages.size();
      badList = !ReadPayloadPackages(stage, job.driver);
      for (const auto& p : job.driver.packages) {
        badList = badList || !IsPlainName(p.name) || !fwim::IsFetchableURL(p.manifestURL);
      }
      if (badList) {
        log("FWIM refusing the payload of " + job.driver.sapCode + ": its Application.json is not a valid list",
            kLogError);
        ok = false;
      } else if (job.driver.packages.size() != listed) {
        Json::Value source;
        source["call"] = "payload";
        source["folder"] = job.payload;
        source["list"] = "Application.json";
        for (const auto& p : job.driver.packages) source["packages"].append(p.manifestURL);
        Record(source);
        log("FWIM installs " + job.driver.sapCode + " " + job.driver.version + " with " +
            std::to_string(job.driver.packages.size()) + " package(s) of its payload's Application.json");
      }
    }
    fwim::FetchResult fetched;
    if (ok && !job.driver.packages.empty()) {
      // The packages are unpacked into the staging folder, so a failed or cancelled fetch leaves
      // the installed product as it was.
      fwim::FetchOptions options = job.driver.fetch;
      options.note = [this](const std::string& text) {
        log("FWIM package " + text);
        // In the record too, with the wall-clock time in milliseconds: where a fetch's time goes.
        Json::Value line;
        line["call"] = "package";
        line["event"] = text.substr(0, text.find(' '));
        line["package"] = text.substr(text.find(' ') + 1);
        line["ms"] = static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
        Record(line);
      };
      fetched = fwim::FetchPackages(job.driver.packages, stage, location + "/" + staging, options, cancelled,
                                    [this](float progress) { sendProgress(progress, nullptr); });
      ok = fetched.code == 0 && !fetched.cancelled && !cancelled.load();
      if (fetched.code != 0) {
        log("FWIM package fetch failed: error " + std::to_string(fetched.code) + ", package error " +
            std::to_string(fetched.vezError) + " (" + fetched.detail + ") at " +
            kivo::platform::UrlForLog(fetched.url));
      }
    }
    // The owner of the install location may rename what is in it: what is at a name there is the
    // staging folder filled and checked above only while it is that very folder.
    struct stat staged {};
    const bool stagedKnown = stage >= 0 && ::fstat(stage, &staged) == 0;
    if (stage >= 0) ::close(stage);
    const auto isStage = [&](const char* at) {
      struct stat st {};
      return stagedKnown && ::fstatat(to, at, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == staged.st_dev &&
             st.st_ino == staged.st_ino;
    };
    const auto refuseSwapped = [&] {
      log("FWIM refusing the payload of " + job.driver.sapCode + ": its staging folder was replaced", kLogError);
      unsigned_ = true;
      ok = false;
    };
    if (ok && !isStage(staging.c_str())) refuseSwapped();
    bool recorded = false, databaseFull = false;
    // The database's write lock is taken before anything moves, and the record is written and
    // committed in that same transaction: the wait for another connection (a reader holding the
    // database) comes while nothing has moved, and an install killed in it leaves the folder as the
    // database records it. When the lock cannot be had, nothing moves and the database failure is
    // reported.
    std::optional<RecordWrite> write;
    if (ok) {
      write.emplace();
      if (write->db() == nullptr) {
        log("FWIM cannot record " + job.driver.sapCode + " " + job.driver.version + ": the database cannot be written",
            kLogError);
        databaseFull = write->full();
        write.reset();
      }
    }
    if (ok && write) {
      struct stat st {};
      const char* name = job.driver.name.c_str();
      const bool exists = ::fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      // An item that appeared there during the copy is not ours to replace either. A ".replaced"
      // beside a missing folder is left as it is until the new record has committed: it may be the
      // only copy of the recorded version (one that was not put back, not being the engine's own).
      // Beside the recorded folder, an earlier one is a leftover and makes room for this one.
      const bool movedAside = (!exists || ownFolder) &&
                              (!exists || (RemoveTreeAt(to, old.c_str()) && ::renameat(to, name, to, old.c_str()) == 0));
      ok = movedAside && ::renameat(to, staging.c_str(), to, name) == 0;
      // Swapped between the look above and the rename: what was moved goes back to where it was.
      if (ok && !isStage(name)) {
        ::renameat(to, name, to, staging.c_str());
        refuseSwapped();
      }
      if (movedAside && !ok && exists) ::renameat(to, old.c_str(), to, name);
      // The replaced folder is kept until the database records the new one: when the record fails
      // (a full volume), the new folder goes and the replaced one comes back, so the folder holds
      // what the database records.
      if (ok) {
        Driver record = job.driver;
        if (record.baseVersion.empty()) record.baseVersion = recordedBase;  // kept, not cleared
        recorded = RecordInstalled(*write, record, productFolder, replaced);
        databaseFull = write->full();
      }
      write.reset();  // rolled back unless committed
      if (ok && recorded) {
        // What an uninstall that ended after its commit (a kill) left aside goes too: it is recorded no more.
        RemoveTreeAt(to, old.c_str());
        RemoveTreeAt(to, ("." + job.driver.name + ".removing").c_str());
      } else if (ok && ::renameat(to, name, to, staging.c_str()) == 0 && exists) {
        ::renameat(to, old.c_str(), to, name);
      }
    }
    // The product's own folder (the copy of its payload, the staging folder) met a full volume.
    const bool copyFull = fetched.code == 0 && !unsigned_ && !badList && !ok && IsDiskFull(failure);
    // What the install lacks is told once nothing of it is left on the volume, and only when every
    // part of the install is known: the payload, and each package's room (once its asset is
    // downloaded and checked) or that no package follows the payload. Freeing that much lets the
    // same install through.
    uint64_t bytesShort = 0;
    if (to >= 0) {
      // Only the engine's own staging folder is removed: a folder of the owner's at its name is not.
      if ((!ok || !recorded) && (isStage(staging.c_str()) || !stagedKnown)) RemoveTreeAt(to, staging.c_str());
      if (fetched.code == kFwimDiskFull && fetched.unpackingFull && fetched.roomKnown) {
        bytesShort = LocationBytesShort(to, from, fetched.rooms);
      } else if (copyFull && !cancelled.load() &&
                 PackagesFollowPayload(job.driver, from, signatures, key.key()) == std::optional<bool>(false)) {
        bytesShort = LocationBytesShort(to, from, {});
      }
      ::close(to);
    }
    if (from >= 0) ::close(from);
    if (cancelled.load()) return {};
    if (fetched.code == kFwimDiskFull) {
      // The packages are unpacked into the install location: its volume is the one that is full.
      const std::string shortfall = bytesShort > 0 ? "<bytesShort>" + std::to_string(bytesShort) + "</bytesShort>" : "";
      return {fetched.code, "<errorParam><product>" + job.driver.sapCode + "</product><url>" + Escaped(fetched.url) +
                                "</url><driveName>" + Escaped(location) + "</driveName>" + shortfall + "</errorParam>"};
    }
    if (fetched.code != 0) {
      return {fetched.code, "<errorParam><product>" + job.driver.sapCode + "</product><url>" + Escaped(fetched.url) +
                                "</url></errorParam>"};
    }
    if (unsigned_) return {kFwimUnsignedPayload, "<errorParam><product>" + job.driver.sapCode + "</product></errorParam>"};
    if (badList) return {kFwimBadDriver, "<errorParam><product>" + job.driver.sapCode + "</product></errorParam>"};
    if (copyFull) return full(bytesShort);
    if (!ok) return {kFwimCopyFailed, "<errorParam><product>" + job.driver.sapCode + "</product></errorParam>"};
    if (!recorded) return {databaseFull ? kFwimDiskFull : kFwimDatabaseFailed, ""};
    if (!job.driver.packages.empty()) sendProgress(100.0f, nullptr);
    return {};
  }

  // A product folder the engine will not make: the parameters name the folder in question and the
  // reason (the installer's alert tells which folder, why and what to do), and the log says it all.
  Failure folderFailure(const Job& job, const std::string& folder, const std::string& reason) {
    std::string why;
    if (reason == "notFullPath") {
      why = "the install folder is not a full path; choose a folder by its full path";
    } else if (reason == "folderInTheWay" || reason == "fileInTheWay") {
      why = std::string(reason == "fileInTheWay" ? "a file" : "a folder") + " that is not an install of " +
            job.driver.sapCode + " is in the way; move it away or choose another install folder";
    } else if (reason == "nested") {
      why = "it lies inside or holds the folder of an installed product; choose another install folder";
    } else {
      why = "the install folder cannot be made or opened; choose another install folder";
    }
    log("FWIM refusing to " + job.action + " " + job.driver.sapCode + " in " + folder + ": " + why, kLogError);
    return {kFwimCopyFailed, "<errorParam><product>" + Escaped(job.driver.sapCode) + "</product><path>" +
                                 Escaped(folder) + "</path><reason>" + reason + "</reason></errorParam>"};
  }

  static std::string Escaped(const std::string& text) {
    xmlChar* escaped = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str()));
    std::string out = escaped != nullptr ? reinterpret_cast<const char*>(escaped) : "";
    xmlFree(escaped);
    return out;
  }

  // The update named by the installed version's feed, kept for "getAvailableUpdates" when it is newer.
  Failure checkForUpdate(const Job& job, std::atomic<bool>& cancelled) {
    const std::string family = FamilyOfPlatform(job.driver.platform);
    // An update check changes nothing: a record that cannot be read finds no update.
    bool unreadable = false;
    std::string installed = job.driver.version;
    if (!job.driver.baseVersion.empty()) {
      const std::string latest =
          MetaValue(job.driver.sapCode, job.driver.baseVersion, family, "LatestInstalledVersion", unreadable);
      if (!latest.empty()) installed = latest;
    }
    const std::string feed = installed.empty() ? "" : MetaValue(job.driver.sapCode, installed, family, "UpdateFeedURL", unreadable);
    if (feed.empty()) return {};
    char folder[] = "/tmp/kivo-fwim-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return {fwim::kFetchHttpError, ""};
    // Stopped as it passes the size read below: the feed's server sets what is written as root.
    const fwim::FetchResult fetched =
        fwim::FetchFile(feed, folder, "feed.xml", static_cast<uint64_t>(kMaxApplicationJson), job.driver.fetch, cancelled);
    std::string text;
    if (fetched.code == 0 && !fetched.cancelled) {
      const int fd = ::open((std::string(folder) + "/feed.xml").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxApplicationJson) {
        text.resize(static_cast<size_t>(st.st_size));
        if (::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
      }
      if (fd >= 0) ::close(fd);
    }
    const int parent = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      RemoveTreeAt(parent, folder + 5);
      ::close(parent);
    }
    if (fetched.cancelled) return {};
    if (fetched.code != 0) {
      log("FWIM update feed fetch failed: error " + std::to_string(fetched.code) + " at " +
          kivo::platform::UrlForLog(fetched.url));
      return {fetched.code, ""};
    }
    Driver update;
    if (!ParseDriver(text.c_str(), update) || update.sapCode != job.driver.sapCode) {
      log("FWIM update feed is not a driver of " + job.driver.sapCode);
      return {};
    }
    // The feed updates the installed version it was read for: same platform, and the version its
    // product, base version and name name in the database is that one.
    std::string why;
    const std::string updated = UpdatedVersion(update, why, unreadable);
    if (FamilyOfPlatform(update.platform) != family ||
        (!job.driver.platform.empty() && !SamePlatform(update.platform, job.driver.platform))) {
      why = "it is for the platform \"" + update.platform + "\"";
    } else if (!updated.empty() && updated != installed) {
      why = "it updates " + updated + ", not " + installed;
    }
    if (!why.empty()) {
      log("FWIM update feed of " + job.driver.sapCode + " " + installed + " refused: " + why, kLogError);
      return {};
    }
    if (CompareVersions(update.version, installed) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      found_ = text;
      log("FWIM found update " + update.version + " of " + update.sapCode + " " + installed);
    }
    return {};
  }

  Failure uninstall(const Job& job) {
    bool unreadable = false;
    const std::string folder = RecordedFolder(job.driver, unreadable);
    if (unreadable) {
      log("FWIM cannot uninstall " + job.driver.sapCode + ": its record cannot be read", kLogError);
      return {kFwimDatabaseFailed, ""};
    }
    // The database's write lock is taken before the folder moves, and the rows go in that same
    // transaction: the wait for another connection (a reader holding the database past the busy
    // timeout) comes while nothing has moved, and an uninstall killed in it leaves the product
    // installed and recorded.
    RecordWrite write;
    const auto databaseFailure = [&]() -> Failure {
      if (write.full()) {
        return {kFwimDiskFull, "<errorParam><product>" + job.driver.sapCode + "</product><driveName>" +
                                   Escaped(SystemRoot() + "/Library/Application Support/Zubro/caps") +
                                   "</driveName></errorParam>"};
      }
      return {kFwimDatabaseFailed, ""};
    };
    if (write.db() == nullptr) return databaseFailure();
    if (folder.empty()) return ForgetInstalled(write, job.driver) ? Failure{} : databaseFailure();
    std::string name;
    const int fd = OpenRecordedParent(folder, name);
    if (fd < 0) return {kFwimRemoveFailed, ""};
    // The folder moves aside under a hidden name beside it and is removed only once its rows are
    // gone: a database that cannot be written (a full volume) gets the folder back, so the product
    // stays installed and recorded. Beside a folder that is missing, nothing is removed before the
    // rows are gone: a folder aside may be the recorded version's only copy (one that was not put
    // back, not being the engine's own). Beside the folder in place, what earlier actions left there
    // (an install's staging folder and the version it replaced, an uninstall's folder aside) is a
    // leftover and goes before the folder moves: an uninstall that ends before its commit (a kill)
    // leaves its folder as the one copy aside, the one the next action puts back.
    const std::string aside = "." + name + ".removing";
    struct stat st {};
    const bool present = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool ready = present || errno == ENOENT;  // the folder moved aside, or none to move
    if (present) {
      for (const std::string& leftover : {"." + name + ".installing", "." + name + ".replaced", aside}) {
        ready = ready && RemoveTreeAt(fd, leftover.c_str());
      }
      ready = ready && ::renameat(fd, name.c_str(), fd, aside.c_str()) == 0;
    }
    if (!ready) {
      ::close(fd);
      return {kFwimRemoveFailed, ""};
    }
    if (!ForgetInstalled(write, job.driver)) {
      if (present) ::renameat(fd, aside.c_str(), fd, name.c_str());
      ::close(fd);
      return databaseFailure();
    }
    // What an install that ended before its record (a crash, a kill) left beside the folder goes
    // too, once the rows are gone: until then a ".replaced" may be the recorded version's only copy.
    for (const char* leftover : {".installing", ".replaced"}) {
      const std::string other = "." + name + leftover;
      if (!RemoveTreeAt(fd, other.c_str())) log("FWIM could not remove " + other + " beside " + folder);
    }
    const bool removed = RemoveTreeAt(fd, aside.c_str());
    ::close(fd);
    if (!removed) {
      log("FWIM could not remove all of " + folder + " (moved aside as " + aside + ")");
      return {kFwimRemoveFailed, ""};
    }
    return {};
  }

  // The listed processes that run, as a ConflictingProcesses document; empty when none runs.
  static std::string RunningConflicts(const char* dataXml) {
    std::vector<std::string> wanted;
    xmlDoc* doc = ReadXml(dataXml);
    std::vector<const xmlNode*> stack;
    if (doc != nullptr && xmlDocGetRootElement(doc) != nullptr) stack.push_back(xmlDocGetRootElement(doc));
    while (!stack.empty()) {
      const xmlNode* node = stack.back();
      stack.pop_back();
      for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
      }
      if (std::strcmp(reinterpret_cast<const char*>(node->name), "ConflictingProcess") == 0) {
        xmlChar* text = xmlNodeGetContent(node);
        std::string name = text ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        const size_t b = name.find_first_not_of(" \t\r\n");
        const size_t e = name.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) wanted.push_back(name.substr(b, e - b + 1));
      }
    }
    if (doc != nullptr) xmlFreeDoc(doc);
    if (wanted.empty()) return "";

    std::vector<std::string> running;
    DIR* proc = ::opendir("/proc");
    while (proc != nullptr) {
      dirent* entry = ::readdir(proc);
      if (entry == nullptr) break;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const std::string base = std::string("/proc/") + entry->d_name;
      std::ifstream commFile(base + "/comm");
      std::string comm;
      std::getline(commFile, comm);
      char exe[4096];
      const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
      std::string exeName = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
      exeName = exeName.substr(exeName.rfind('/') + 1);
      for (const auto& name : wanted) {
        const bool match = name == exeName || name == comm || (name.size() > 15 && name.substr(0, 15) == comm);
        bool listed = false;
        for (const auto& r : running) listed = listed || r == name;
        if (match && !listed) running.push_back(name);
      }
    }
    if (proc != nullptr) ::closedir(proc);
    if (running.empty()) return "";
    std::string out = "<ConflictingProcesses>";
    for (const auto& name : running) {
      xmlChar* escaped = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(name.c_str()));
      out += "<ConflictingProcess>" + std::string(reinterpret_cast<const char*>(escaped)) + "</ConflictingProcess>";
      xmlFree(escaped);
    }
    return out + "</ConflictingProcesses>";
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Json::Value script_{Json::objectValue};
  FWIMCallbackProc callback_ = nullptr;
  bool open_ = false;
  bool cancelled_ = false;
  std::atomic<bool> cancelNow_{false};  // what a running copy or fetch watches
  std::thread worker_;
  std::string answer_;
  std::string found_;  // the update the last "checkForUpdate" found
  std::atomic<LogFn> logger_{nullptr};
};

Engine& TheEngine() {
  static Engine* engine = new Engine();  // lives as long as the library
  return *engine;
}

}  // namespace

FWIM_EXPORT int32_t nbim_startWorkflow(FWIMRequest* request) { return TheEngine().start(request, kFWIMModeNormal); }

FWIM_EXPORT int32_t nbim_startWorkflowWithMode(FWIMRequest* request, int32_t mode) {
  return TheEngine().start(request, mode);
}

FWIM_EXPORT int32_t nbim_UserAction(FWIMRequest* request) { return TheEngine().userAction(request); }

FWIM_EXPORT void nbim_GetInformation(FWIMRequest* request, char** answer) {
  TheEngine().getInformation(request, answer);
}

FWIM_EXPORT int32_t nbim_endWorkflow() { return TheEngine().end(); }

FWIM_EXPORT void fwimSetLoggerFnPtr(LogFn fn) { TheEngine().setLogger(fn); }
