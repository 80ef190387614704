/*
 * Hands proxy credentials, item storage, identity updates and sign-out to a separate helper
 * process. A command fills a VekUJobData, whose mode decides which XML is built; the XML goes into
 * a VekUJobFile, held either in memory or in a private folder, and LaunchVekU starts the helper
 * with that file's path. Storage commands capture the helper's answer and then drop the job
 * themselves, while the other commands leave an on-disk job to a callback that runs after the
 * helper has ended. The command object is a single shared instance, created on first request and
 * kept until it is released.
 */
#include "signin/services/VekUCommands.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/storage/DataStorage.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"

namespace zubro::vek::internal {

namespace {

const char* const kTag = VekUCommands::kLogTag;

// Shared by the whole process and atomic, because the switch may be set on one thread while
// another is writing a job.
std::atomic<bool>& ForceFileJobs() {
  static std::atomic<bool> force{false};
  return force;
}

// Overwrites the characters but keeps the length: a wiped string of 8 characters still has size 8,
// so a later empty() test on it gives false.
void Wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

// Repeats the write because one call may take only part of the text: if 6 of 10 bytes go out, done
// becomes 6 and the next call sends the last 4. A call interrupted by a signal is retried; another
// error returns false, possibly with part of the text already written. Empty text succeeds without
// a write.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// An empty name means there is nothing to remove, so callers can pass a folder they may not hold.
// The file must go before the folder, since rmdir removes only an empty directory. Failures are
// ignored.
void RemoveJobFolder(const std::string& folder) {
  if (folder.empty()) return;
  // The folder is private to this process and holds the one job file.
  const std::string job = folder + "/job";
  ::unlink(job.c_str());
  ::rmdir(folder.c_str());
}

struct Mode {
  const char* name;
  const char* argument;
};
constexpr Mode kModes[] = {
    {"proxycredentials", "--proxycredentials"},         {"getitemfromstorage", "--getitemfromstorage"},
    {"savetostorage", "--savetostorage"},               {"deleteitemfromstorage", "--deleteitemfromstorage"},
    {"updateidentity", "--updateidentity"},             {"signout", "--signout"},
};

// Allocated once and never destroyed, so the lock stays usable while other static objects are
// being torn down at exit.
std::mutex& InstanceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Gives a reference to the pointer itself so that callers can replace it; they must hold
// InstanceMutex while reading or writing it.
VekUCommands*& Instance() {
  static VekUCommands* instance = nullptr;
  return instance;
}

}  // namespace

// Overwrites the fields that carry credentials, tokens and stored data before their buffers are
// freed. A new secret field needs its own line here.
VekUJobData::~VekUJobData() {
  Wipe(proxyPassword);
  Wipe(deviceToken);
  Wipe(userProfile);
  Wipe(data);
}

// Closes this process's descriptor for an in-memory job, which does not affect a copy the helper
// has inherited, and removes the folder if this object still owns one.
VekUJobFile::~VekUJobFile() {
  if (fd_ >= 0) ::close(fd_);
  Remove();
}

// Taking the folder name out first makes a second call harmless: it finds an empty name and does
// nothing.
void VekUJobFile::Remove() { RemoveJobFolder(ReleaseFolder()); }

// Passes ownership of the folder to the caller. Afterwards folder_ is empty, so the destructor no
// longer deletes the job and the caller has to.
std::string VekUJobFile::ReleaseFolder() {
  std::string folder;
  folder.swap(folder_);
  return folder;
}

// ---- Instance ----

VekUCommands* VekUCommands::GetInstance(const std::string& callerName) {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  // The caller name counts only when the instance is created; later calls get the same object
  // whatever name they pass, until ReleaseInstance has run.
  if (Instance() == nullptr) Instance() = new VekUCommands(callerName);
  return Instance();
}

// Pointers obtained earlier from GetInstance dangle after this, so no command may still be
// running. Releasing twice is harmless, as deleting a null pointer does nothing, and the next
// GetInstance builds a new object.
int VekUCommands::ReleaseInstance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  delete Instance();
  Instance() = nullptr;
  return 0;
}

void VekUCommands::ForceFileJobsForTesting(bool force) { ForceFileJobs() = force; }

// ---- Job files ----

std::string VekUCommands::BuildJobXml(const VekUJobData& job) {
  // Entity processing is on, so characters such as & and < in a password or data value are escaped
  // when printed and cannot break the XML structure.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = document.NewElement("VekUInfo");
  auto add = [&document](tinyxml2::XMLElement* parent, const char* name, const std::string& text) {
    tinyxml2::XMLElement* element = document.NewElement(name);
    element->SetText(text.c_str());
    parent->InsertEndChild(element);
  };
  add(root, "mode", job.mode);
  add(root, "source", "vek");
  // The mode alone selects the fields that are written; others set in the job are left out. For
  // "signout" with user guid "u1", the root holds mode, source and a profileinfo element whose
  // userguid is "u1".
  if (job.mode == "proxycredentials") {
    add(root, "proxyusername", job.proxyUserName);
    add(root, "proxypassword", job.proxyPassword);
  } else if (job.mode == "getitemfromstorage" || job.mode == "deleteitemfromstorage") {
    add(root, "resourcename", job.resourceName);
    add(root, "key", job.key);
  } else if (job.mode == "savetostorage") {
    add(root, "resourcename", job.resourceName);
    add(root, "key", job.key);
    add(root, "data", job.data);
  } else if (job.mode == "updateidentity" || job.mode == "signout") {
    tinyxml2::XMLElement* info = document.NewElement("profileinfo");
    root->InsertEndChild(info);
    if (job.mode == "updateidentity") {
      add(info, "devicetoken", job.deviceToken);
      add(info, "deviceid", job.deviceId);
      add(info, "userprofile", job.userProfile);
    } else {
      add(info, "userguid", job.userGuid);
    }
  } else {
    // The root is not yet attached to the document, so it is deleted explicitly. The empty result
    // is how the caller recognises an unknown mode.
    document.DeleteNode(root);
    return {};
  }
  document.InsertFirstChild(root);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the terminating null character, which must not end up in the job, hence the
  // minus one.
  std::string text(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
  return text;
}

// Never returns null: on failure the caller gets a job file without a path and has to check
// Empty() before launching.
std::unique_ptr<VekUJobFile> VekUCommands::CreateXMLForModeAndData(const VekUJobData& job) {
  std::string text = BuildJobXml(job);
  if (text.empty()) {
    VekLog(kLogError, kTag, "", "%s called for unknown mode, %s", "CreateXMLForModeAndData", job.mode.c_str());
    return std::make_unique<VekUJobFile>();
  }
  auto file = WriteXMLDataToFile(text);
  // The XML repeats the secrets of the job in plain text, so this copy is overwritten as soon as
  // it has been written out.
  Wipe(text);
  return file;
}

// Tries an in-memory file first and falls back to the disk if a step of that fails. path_ is set
// only after the whole text has been written, so a half-written job is never handed on.
std::unique_ptr<VekUJobFile> VekUCommands::WriteXMLDataToFile(const std::string& text) {
  const char* op = "WriteXMLDataToFile";
  auto job = std::make_unique<VekUJobFile>();
  // An in-memory file, inherited by the helper: the job never reaches the disk.
  if (!ForceFileJobs()) {
    // Close-on-exec keeps the job from leaking into unrelated child processes; LaunchVekU names
    // the descriptor explicitly for the helper.
    const int fd = ::memfd_create("vek-job", MFD_CLOEXEC);
    if (fd >= 0) {
      const std::string path = "/dev/fd/" + std::to_string(fd);
      // Writing leaves the offset at the end, so it is moved back for a reader that shares the
      // descriptor. The access check covers systems where the /dev/fd path cannot be used; the
      // disk is used then.
      if (WriteAll(fd, text) && ::lseek(fd, 0, SEEK_SET) == 0 && ::access(path.c_str(), R_OK) == 0) {
        job->fd_ = fd;
        job->path_ = path;
        return job;
      }
      ::close(fd);
    }
  }
  // Otherwise a file made exclusively, 0600, in a private 0700 folder of the temporary folder.
  std::string temp;
  if (OSUtils::GetTempFolderPath(temp) != 0) {
    VekLog(kLogError, kTag, "", "%s unable to get TEMP path", op);
    return job;
  }
  if (OSUtils::CheckDirectoryExists(temp) != 0 && OSUtils::CreateDirectoryRecursive(temp) != 0) {
    VekLog(kLogError, kTag, "", "%s temp directory does not exists", op);
    return job;
  }
  std::string uuid;
  if (OSUtils::GenerateUuid(uuid) != 0 || uuid.empty()) {
    VekLog(kLogError, kTag, "", "%s unable to generete UUID for XML filename", op);
    return job;
  }
  // The two parts are joined as they are: "/tmp/" and "ab" give "/tmp/ab", so the temporary path
  // has to end with a slash.
  std::string folder = temp + uuid;
  // mkdir fails if the name already exists, so success means that the folder is new. On failure
  // folder_ stays empty and nothing is deleted later.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    VekLog(kLogError, kTag, "", "%s unable to create file for processing", op);
    return job;
  }
  const std::string path = folder + "/job";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && WriteAll(fd, text);
  if (fd >= 0) ::close(fd);
  if (!written) {
    // The job object does not own the folder yet, so a failed write has to be cleaned up here.
    RemoveJobFolder(folder);
    VekLog(kLogError, kTag, "", "%s unable to create file for processing", op);
    return job;
  }
  job->folder_ = folder;
  job->path_ = path;
  return job;
}

// Looks the path up once and keeps it. A failed lookup is not stored, so the next call tries
// again; until one succeeds the result is empty. The lookup reports failure with a nonzero value.
std::string VekUCommands::FetchVekUPath() {
  std::lock_guard<std::mutex> guard(pathMutex_);
  if (helperPath_.empty()) {
    std::string path;
    if (FileLocations::GetVekUExecutablePath(path)) {
      VekLog(kLogError, kTag, "", "%s unable to get quorrel helper path", "FetchVekUPath");
    } else {
      helperPath_ = path;
    }
  }
  return helperPath_;
}

// Returns 5 when the arguments cannot form a launch, 503 when the helper is not found or does not
// start, and 0 once the process was created. The helper's own outcome is in status, not in the
// return value, and status stays as the caller set it on the returns that come before the process
// is created.
int VekUCommands::LaunchVekU(const std::string& modeArgument, VekUJobFile* job, int& status, std::string& text,
                             bool capture, bool passFilePath) {
  const bool noPath = job == nullptr || job->Empty();
  if (noPath && (modeArgument.empty() || passFilePath)) return 5;
  const std::string helper = FetchVekUPath();
  if (helper.empty()) {
    VekLog(kLogError, kTag, "", "%s Unable to get VekU Path", "LaunchVekU");
    return 503;
  }
  std::vector<std::string> arguments = {"--caller=" + callerName_, modeArgument};
  OSUtils::ProcessOptions options;
  options.maxOutput = kMaxHelperAnswer;
  std::string releasedFolder;
  if (passFilePath && job != nullptr) {
    arguments.push_back("--filepath=" + job->Path());
    // An in-memory job is reachable only through its descriptor, and /dev/fd/7 in the argument
    // means the same file in the helper only if it inherits descriptor 7.
    if (job->Descriptor() >= 0) options.inheritedFds.push_back(job->Descriptor());
    if (!capture) {
      // A job file is removed once the helper that reads it has ended.
      releasedFolder = job->ReleaseFolder();
      if (!releasedFolder.empty()) options.afterExit = [releasedFolder] { RemoveJobFolder(releasedFolder); };
    }
  }
  if (OSUtils::CreateNewProcess(helper, arguments, status, text, capture, options) != 0) {
    // The job object gave the folder up above, so after a failed start this is the only place left
    // that can remove it.
    RemoveJobFolder(releasedFolder);
    VekLog(kLogError, kTag, "", "%s unable to create process", "LaunchVekU");
    return 503;
  }
  VekLog(kLogTrace, kTag, "", "Successfully created process");
  return 0;
}

// ---- Commands ----

int VekUCommands::Signout(const std::string& userGuid) {
  if (userGuid.empty()) {
    VekLog(kLogError, kTag, "", "%s called with invalid parameters", "Signout");
    return 5;
  }
  VekUJobData job;
  job.mode = "signout";
  job.userGuid = userGuid;
  auto file = CreateXMLForModeAndData(job);
  if (file->Empty()) {
    VekLog(kLogError, kTag, "", "%s unable to create XML for processing", "Signout");
    return 503;
  }
  int status = 0;
  std::string text;
  return LaunchVekU("--signout", file.get(), status, text, false, true);
}

// Empty names and passwords are accepted and passed on as empty elements.
int VekUCommands::SetProxyCredentials(const std::string& userName, const std::string& password) {
  VekUJobData job;
  job.mode = "proxycredentials";
  job.proxyUserName = userName;
  job.proxyPassword = password;
  auto file = CreateXMLForModeAndData(job);
  if (file->Empty()) {
    VekLog(kLogError, kTag, "", "%s unable to create XML for processing", "SetProxyCredentials");
    return 503;
  }
  int status = 0;
  std::string text;
  return LaunchVekU("--proxycredentials", file.get(), status, text, false, true);
}

// accessToken is both input and output: a token passed in is used as it is, and an empty one is
// fetched with the device token and returned to the caller. Returns 214 if the fetch fails, and
// 503 if the fetched answer yields no token or the job cannot be written.
int VekUCommands::UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                                 std::string& accessToken) {
  if (deviceToken.empty() || deviceId.empty()) {
    VekLog(kLogError, kTag, "", "%s called with invalid parameters", "UpdateIdentity");
    return 5;
  }
  int result = 503;
  if (accessToken.empty()) {
    std::unique_ptr<IdentityMgtSystemConnector> connector =
        VekLibFactory::GetInstance()->CreateTyxConnector("", "", "");
    std::string response;
    const int s = connector->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, response, true);
    if (s == 0) {
      TyxTokenResponse record;
      if (connector->ParseTyxFetchAccessTokenResponse(response, record) == 0) accessToken = record.accessToken;
      // The token has been copied to the caller's string, so the parsed record and the raw
      // response are overwritten.
      Wipe(record.accessToken);
      Wipe(record.refreshToken);
    }
    Wipe(response);
    connector.reset();
    if (s != 0) {
      VekLog(kLogError, kTag, "", "Not Launching Quorrel Bridge since Fetch Access Token failed with error %d", s);
      // These two errors also clear the local sign-in state; other fetch errors leave it in place
      // for a later attempt.
      if (s == 34 || s == 3) HandleTokenInvalidation();
      accessToken.clear();
      result = 214;
    }
  }
  if (accessToken.empty()) return result;
  // Stored before the launch, so both values remain in memory even if the helper cannot be
  // started.
  InMemoryStorage::GetInstance()->SetPrincipal(deviceToken);
  InMemoryStorage::GetInstance()->SetIdentifierForTyxInteraction(deviceId);
  VekUJobData job;
  job.mode = "updateidentity";
  job.deviceToken = deviceToken;
  job.deviceId = deviceId;
  job.userProfile = accessToken;
  auto file = CreateXMLForModeAndData(job);
  if (file->Empty()) {
    VekLog(kLogError, kTag, "", "%s unable to create XML for processing", "UpdateIdentity");
    return result;
  }
  int status = 0;
  std::string text;
  return LaunchVekU("--updateidentity", file.get(), status, text, false, true);
}

// Shared path of the three storage commands. The launch result is not examined: status starts as
// kStorageNoStorage, so a launch refused before a process is created reports that value.
int VekUCommands::StorageJob(const char* logName, VekUJobData& job, const char* argument, std::string* data) {
  int status = kStorageNoStorage;
  auto file = CreateXMLForModeAndData(job);
  if (file->Empty()) {
    VekLog(kLogError, kTag, "", "%s unable to create XML for processing", logName);
    return kStorageNoStorage;
  }
  std::string text;
  LaunchVekU(argument, file.get(), status, text, true, true);
  file.reset();  // the job is gone once the helper has answered
  // An empty answer leaves the caller's data untouched, so the returned status has to be checked
  // before data is used.
  if (data != nullptr && !text.empty()) *data = text;
  Wipe(text);
  return status;
}

int VekUCommands::VekUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                         std::string& data) {
  VekUJobData job;
  if (!TextUtils::FromUtf8(resourceName, job.resourceName) || !TextUtils::FromUtf8(key, job.key)) {
    VekLog(kLogError, kTag, "", "%s unable to convert string", "VekUGetItemFromStorage");
    return kStorageNoStorage;
  }
  // The mode inside the job and the command-line argument must name the same operation; the first
  // selects the XML fields, the second is passed to the helper.
  job.mode = "getitemfromstorage";
  return StorageJob("VekUGetItemFromStorage", job, "--getitemfromstorage", &data);
}

int VekUCommands::VekUSaveToStorage(const std::string& resourceName, const std::string& key,
                                    const std::string& data) {
  VekUJobData job;
  // Data is converted as well as the names, and one failed conversion stops the save before a job
  // is written.
  if (!TextUtils::FromUtf8(resourceName, job.resourceName) || !TextUtils::FromUtf8(key, job.key) ||
      !TextUtils::FromUtf8(data, job.data)) {
    VekLog(kLogError, kTag, "", "%s unable to convert string", "VekUSaveToStorage");
    return kStorageNoStorage;
  }
  job.mode = "savetostorage";
  return StorageJob("VekUSaveToStorage", job, "--savetostorage", nullptr);
}

int VekUCommands::VekUDeleteItemFromStorage(const std::string& resourceName, const std::string& key) {
  VekUJobData job;
  if (!TextUtils::FromUtf8(resourceName, job.resourceName) || !TextUtils::FromUtf8(key, job.key)) {
    VekLog(kLogError, kTag, "", "%s unable to convert string", "VekUDeleteItemFromStorage");
    return kStorageNoStorage;
  }
  job.mode = "deleteitemfromstorage";
  return StorageJob("VekUDeleteItemFromStorage", job, "--deleteitemfromstorage", nullptr);
}

// ---- Local sign-out ----

bool HandleTokenInvalidation() {
  // Clears the stored principal, the token and profile maps, the saved OS user guid and the
  // in-memory state together, so that no part of the old sign-in outlives the others. The result
  // is true regardless of what the single steps report.
  UserPrincipalDao().DeleteUserPrincipal();
  ClearRefreshTokenMap();
  ClearAccessTokenMap();
  ClearTyxProfileMap();
  VekLibFactory::GetInstance()->CreateStorageManager(1)->RemoveOSUserGuid();
  InMemoryStorage::GetInstance()->Flush();
  return true;
}

}  // namespace zubro::vek::internal
