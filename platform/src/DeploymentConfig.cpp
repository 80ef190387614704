#include "platform/DeploymentConfig.h"

#include <json/reader.h>
#include <json/value.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/JsonText.h"
#include "platform/StandardFolders.h"

namespace {

// A deployment file is a short settings file; anything larger is not one.
constexpr size_t kMaxDeploymentFileBytes = 1024 * 1024;

struct Default {
  const char* key;
  std::vector<std::string> items;
  bool isList;
};

const std::vector<Default>& Defaults() {
  static const std::vector<Default> defaults = {
      {DeploymentConfig::kREZServiceHostProduction, {"rez.zubro.com"}, false},
      {DeploymentConfig::kREZServiceHostStage, {"rez-stage.zubro.com"}, false},
      {DeploymentConfig::kREZServiceHostQE, {"rez-qe.zubro.com"}, false},
      {DeploymentConfig::kREZCDNHostProduction, {"cdn-rez.zubro.com"}, false},
      {DeploymentConfig::kREZCDNHostStage, {"cdn-rez-stage.zubro.com"}, false},
      {DeploymentConfig::kREZCDNHostQE, {"cdn-rez-qe.zubro.com"}, false},
      {DeploymentConfig::kREZAPIKey, {"QT_PX_RVN_4_7"}, false},
      {DeploymentConfig::kFeaturesAPIKey, {"QT_PX_RVN_6_9"}, false},
      {DeploymentConfig::kReachabilityURL, {"https://www.zubro.com"}, false},
      // Production, stage, QE and development; each at its regular, then its accelerated endpoint.
      {DeploymentConfig::kPackageStorageLocations,
       {"https://gant-packages-prod.storage.zubro.com",
        "https://gant-packages-prod.accelerated.storage.zubro.com",
        "https://gant-packages-stage.storage.zubro.com",
        "https://gant-packages-stage.accelerated.storage.zubro.com",
        "https://gant-packages-qe.storage.zubro.com",
        "https://gant-packages-qe.accelerated.storage.zubro.com",
        "https://gant-packages-dev.storage.zubro.com",
        "https://gant-packages-dev.accelerated.storage.zubro.com"},
       true},
      // Production, stage and QA admin console, then the package service's development and
      // production hosts.
      {DeploymentConfig::kAdminConsoleLocations,
       {"https://adminconsole.zubro.com", "https://adminconsole-stage.zubro.com",
        "https://adminconsole-qa.zubro.com", "https://gant-dev.zubro.com",
        "https://gant.zubro.com"},
       true},
      {DeploymentConfig::kETSHostDevelopment, {"zad-dev.zubro.com"}, false},
      {DeploymentConfig::kETSHostQA, {"zad-qa.zubro.com"}, false},
      {DeploymentConfig::kETSHostStage, {"zad-stage.zubro.com"}, false},
      {DeploymentConfig::kETSHostProduction, {"zad.zubro.com"}, false},
      {DeploymentConfig::kIngestHostStage, {"ingest-stage.zubro.com"}, false},
      {DeploymentConfig::kIngestHostProduction, {"ingest.zubro.com"}, false},
      {DeploymentConfig::kInstallerIngestAPIKey, {"tpw-lnx-gateway"}, false},
      {DeploymentConfig::kVekWorkflowHostDevelopment, {"vwf-dev.zubro.com"}, false},
      {DeploymentConfig::kVekWorkflowHostStage, {"vwf-stage.zubro.com"}, false},
      {DeploymentConfig::kVekWorkflowHostProduction, {"vwf.zubro.com"}, false},
      {DeploymentConfig::kVekLogCollectionHostDevelopment, {"vlogs-dev.zubro.com"}, false},
      {DeploymentConfig::kVekLogCollectionHostStage, {"vlogs-stage.zubro.com"}, false},
      {DeploymentConfig::kVekLogCollectionHostProduction, {"vlogs.zubro.com"}, false},
      {DeploymentConfig::kVekTyxHostStage, {"tyx-stage.zubro.com"}, false},
      {DeploymentConfig::kVekTyxHostProduction, {"tyx.zubro.com"}, false},
      {DeploymentConfig::kVekIngestUrlStage, {"vingest-stage.zubro.com"}, false},
      {DeploymentConfig::kVekIngestUrlProduction, {"vingest.zubro.com"}, false},
      {DeploymentConfig::kVekLogCollectionServiceName, {"vlogs"}, false},
      {DeploymentConfig::kVekDefaultClientId, {"VekLibrary1"}, false},
      {DeploymentConfig::kVekRedirectOrigin, {"https://oobe.zubro.com"}, false},
      {DeploymentConfig::kSigninInterceptOrigin, {"https://signin.zubro.com"}, false},
      {DeploymentConfig::kVekIntakeAPIKey, {"qorvn-ipx-harbour"}, false},
      {DeploymentConfig::kInstallerInterceptUrl, {"https://oobe.zubro.com/"}, false},
      {DeploymentConfig::kInstallerIdentityBaseUrlProduction, {"https://tyx.zubro.com"}, false},
      {DeploymentConfig::kInstallerIdentityBaseUrlStage, {"https://tyx-stage.zubro.com"}, false},
      {DeploymentConfig::kInstallerDelegationBaseUrlProduction, {"https://darq.zubro.com"}, false},
      {DeploymentConfig::kInstallerDelegationBaseUrlStage, {"https://darq-stage.zubro.com"}, false},
      {DeploymentConfig::kInstallerClientSecretProduction, {"8e1b5d27-c04f-4a69-b3e8-5d1f72a9c0b3"}, false},
      {DeploymentConfig::kInstallerClientSecretStage, {"2c9d1e85-6b3a-47f0-a1d2-93e8b5c7f604"}, false},
      {DeploymentConfig::kInstallerWebClientSecretProduction, {"k2r-Hv7TqLmW9sNbYd4FjXcZ1pQeRu6Ak-wn"}, false},
      {DeploymentConfig::kInstallerWebClientSecretStage, {"m5t-RbKQvwnLd-ofzyT_GaPMrC4kWbqsJn2u"}, false},
      {DeploymentConfig::kMetadataPublicKey,
       {"MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEAk9OwMpI5oXJnF/txFL6JXZQ4YJsMxikWWDYNS7dkX8aRWZhm3ePdUXPCoromciTCUuleGgMQmkndP0dpufVH85XcafklMC4AdU/cvl19pGR1xXriBsRMpR4gwot+7edIIlergnAi+6C/oUh3t0tb38cCCbfV7kdc1zyfqKr9E4q8AhrNXdd29jwPjzrm5tiKMmSqoza3CclWfBOcQOgZ7ql+cdR+1MmR5UXKOHnNwBudSIRv+fTTG2R8NGRfMNVgdrwzXTDChnS+0FljIUyavJKR9lYz4BhfH4DHQS/SNsXKdLGIVSqqy/54xArOLNXRwOaD0Tcor9s0CmjHGxBt2beD+1G1mFFFpQfOY2baVCscl4a65FO3NwTCoY2bqklyBZEr3jMMKGHAC23ukvOCsn1A3FHDHJtDvROrRF0WZZQt8KoC+0lKQdsOoZbTBggGVvz4StPK+sU72nTyLg5pnKrvGUEhnNZtYVIHCj0UuD43DhYKMDHqtz1+SGk2+bSpAgMBAAE="},
       false},
      {DeploymentConfig::kAssetCDNHostPlain, {"pkgcdn.zubro.com"}, false},
      {DeploymentConfig::kAssetCDNHostSecure, {"pkgcdns.zubro.com"}, false},
      {DeploymentConfig::kAssetStagingHost, {"pkgstage.zubro.com"}, false},
  };
  return defaults;
}

}  // namespace

bool DeploymentConfig::loaded_ = false;

namespace {
std::atomic<DeploymentConfig::LogHook> gLogHook{nullptr};
}  // namespace

void DeploymentConfig::SetLogHook(LogHook hook) { gLogHook.store(hook); }

void DeploymentConfig::Report(int level, const std::string& message) {
  if (LogHook hook = gLogHook.load()) hook(level, message.c_str());
}

std::mutex& DeploymentConfig::Lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, DeploymentConfig::Value>& DeploymentConfig::Values() {
  static std::map<std::string, Value> values;
  return values;
}

void DeploymentConfig::EnsureLoadedLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto& values = Values();
  values.clear();
  for (const Default& d : Defaults()) values[d.key] = Value{d.items, d.isList};

  std::string path;
  if (const char* env = std::getenv("KIVO_DEPLOYMENT_CONFIG"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    const std::string bundle = kivo::platform::MainBundlePath();
    if (!bundle.empty()) {
      const std::string own = bundle + "/Contents/Resources/deployment.json";
      struct stat st {};
      if (::stat(own.c_str(), &st) == 0) path = own;
    }
  }
  if (path.empty()) return;
  // A file that cannot be read leaves the built-in values in force.
  if (!LoadLocked(path)) {
    Report(40, "Deployment configuration at " + path + " could not be read; built-in values apply");
  }
}

bool DeploymentConfig::LoadLocked(const std::string& path) {
  // One open, then every check on what was opened: a file swapped after a look by path (for a FIFO
  // that no one writes, or a link to an endless file) is never waited on or read past the limit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxDeploymentFileBytes;
  while (ok) {
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    ok = text.size() <= kMaxDeploymentFileBytes;  // a file that grows while it is read
  }
  ::close(fd);
  if (!ok) return false;
  Json::Value root;
  if (!kivo::platform::ParseJsonText(text, root) || !root.isObject()) {
    return false;
  }
  std::map<std::string, Value> parsed;
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& member = root[name];
    Value value;
    if (member.isString()) {
      value.items.push_back(member.asString());
    } else if (member.isArray()) {
      value.isList = true;
      for (const Json::Value& item : member) {
        if (!item.isString()) return false;
        value.items.push_back(item.asString());
      }
    } else {
      return false;
    }
    parsed[name] = std::move(value);
  }
  for (auto& [name, value] : parsed) {
    Values()[name] = std::move(value);
    Report(20, "Deployment value " + name + " set from " + path);
  }
  Report(30, "Deployment configuration read from " + path);
  return true;
}

std::string DeploymentConfig::Get(const std::string& key) {
  std::lock_guard<std::mutex> guard(Lock());
  EnsureLoadedLocked();
  auto it = Values().find(key);
  if (it == Values().end() || it->second.items.empty()) return std::string();
  return it->second.items.front();
}

std::vector<std::string> DeploymentConfig::GetList(const std::string& key) {
  std::lock_guard<std::mutex> guard(Lock());
  EnsureLoadedLocked();
  auto it = Values().find(key);
  if (it == Values().end()) return {};
  return it->second.items;
}

bool DeploymentConfig::Load(const std::string& path) {
  std::lock_guard<std::mutex> guard(Lock());
  EnsureLoadedLocked();
  return LoadLocked(path);
}

void DeploymentConfig::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(Lock());
  EnsureLoadedLocked();
  Values()[key] = Value{{value}, false};
}

void DeploymentConfig::SetList(const std::string& key, const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> guard(Lock());
  EnsureLoadedLocked();
  Values()[key] = Value{values, true};
}

void DeploymentConfig::Reset() {
  std::lock_guard<std::mutex> guard(Lock());
  loaded_ = false;
  Values().clear();
}
