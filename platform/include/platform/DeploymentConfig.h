#pragma once
// DeploymentConfig: the deployment's service addresses, allow-lists and keys.
//
// Every value has a built-in default. At first use the values are read once from one JSON file,
// which replaces the defaults of the keys it names:
//   - the file named by the environment variable KIVO_DEPLOYMENT_CONFIG, else
//   - "deployment.json" in Contents/Resources of the running installer bundle, when it exists.
// The file is one JSON object; a member is a string, or an array of strings for list keys. Keys the
// installer does not know are kept as well, so that other parts of the installer can read them.
// Tests point the values at loopback servers with Load or Set. The sign-in library reads its service
// addresses and client values here as well, so this lives in the platform layer below both.
//
// Values are never written to the log (some keys hold API keys and client secrets); only key names
// and the file's path are.
#include <map>
#include <mutex>
#include <string>
#include <vector>

class DeploymentConfig {
 public:
  // ---- Keys of the bootstrapper core ----
  // Host (and optional ":port") of the catalogue service per environment.
  static constexpr const char* kREZServiceHostProduction = "rezServiceHost.production";
  static constexpr const char* kREZServiceHostStage = "rezServiceHost.stage";
  static constexpr const char* kREZServiceHostQE = "rezServiceHost.qe";
  // Host (and optional ":port") of the catalogue's content delivery network per environment.
  static constexpr const char* kREZCDNHostProduction = "rezCDNHost.production";
  static constexpr const char* kREZCDNHostStage = "rezCDNHost.stage";
  static constexpr const char* kREZCDNHostQE = "rezCDNHost.qe";
  // API key sent as "x-api-key" with the catalogue request.
  static constexpr const char* kREZAPIKey = "rezAPIKey";
  // API key sent as "x-api-key" with the features request; no header when it is empty.
  static constexpr const char* kFeaturesAPIKey = "featuresAPIKey";
  // Page fetched by the internet reachability test.
  static constexpr const char* kReachabilityURL = "reachabilityURL";
  // Lists of base URLs (scheme, host, optional port and path) that package-download addresses
  // must lie under: package storage (8 entries) and admin console (5; the first is production).
  static constexpr const char* kPackageStorageLocations = "allowedPackageStorageLocations";
  static constexpr const char* kAdminConsoleLocations = "allowedAdminConsoleLocations";
  // Base64 SubjectPublicKeyInfo of the key that verifies the bundle's signed member files.
  static constexpr const char* kMetadataPublicKey = "metadataPublicKey";
  // Base64 SubjectPublicKeyInfo of the key that verifies the desktop manager's signed settings
  // (C3Config.xml with C3Config.sig). No built-in value: without one those settings are not used.
  static constexpr const char* kC3ConfigPublicKey = "c3ConfigPublicKey";

  // ---- Keys of the package download manager ----
  // Host names of the maker's content delivery network for packages: the plain one (addresses on it
  // over "http" are moved to the secure one, over "https"), and the staging host (moved to "https").
  // The plain and secure names differ only in their first label.
  static constexpr const char* kAssetCDNHostPlain = "assetCDNHost.plain";
  static constexpr const char* kAssetCDNHostSecure = "assetCDNHost.secure";
  static constexpr const char* kAssetStagingHost = "assetStagingHost";

  // ---- Keys of the installer's analytics ----
  // Host (and optional ":port") of the ZAD event service per environment, and of the ingest service.
  static constexpr const char* kETSHostDevelopment = "etsHost.development";
  static constexpr const char* kETSHostQA = "etsHost.qa";
  static constexpr const char* kETSHostStage = "etsHost.stage";
  static constexpr const char* kETSHostProduction = "etsHost.production";
  static constexpr const char* kIngestHostStage = "ingestHost.stage";
  static constexpr const char* kIngestHostProduction = "ingestHost.production";
  // API key of the installer's ingest events ("x-api-key" and the "api_key" query).
  static constexpr const char* kInstallerIngestAPIKey = "installerIngestAPIKey";

  // ---- Keys of the sign-in library ----
  // Host names (the endpoint tables make "https://" + host, and the intake address "https://" + host
  // + "/ingest") per environment: development, stage, production.
  static constexpr const char* kVekWorkflowHostDevelopment = "vekWorkflowHost.development";
  static constexpr const char* kVekWorkflowHostStage = "vekWorkflowHost.stage";
  static constexpr const char* kVekWorkflowHostProduction = "vekWorkflowHost.production";
  static constexpr const char* kVekLogCollectionHostDevelopment = "vekLogUploadHost.development";
  static constexpr const char* kVekLogCollectionHostStage = "vekLogUploadHost.stage";
  static constexpr const char* kVekLogCollectionHostProduction = "vekLogUploadHost.production";
  // The identity service and the analytics intake have a stage and a production deployment (the
  // development environment uses stage).
  static constexpr const char* kVekTyxHostStage = "vekIdentityHost.stage";
  static constexpr const char* kVekTyxHostProduction = "vekIdentityHost.production";
  static constexpr const char* kVekIngestUrlStage = "vekIntakeHost.stage";
  static constexpr const char* kVekIngestUrlProduction = "vekIntakeHost.production";
  // The library's own client at the identity service (the same in every environment), its secret,
  // and the https origin at which sign-in pages redirect.
  static constexpr const char* kVekDefaultClientId = "vek.defaultClientId";
  static constexpr const char* kVekDefaultClientSecret = "vek.defaultClientSecret";
  static constexpr const char* kVekRedirectOrigin = "vek.redirectOrigin";
  // API key of the library's own usage events at the intake ("X-Api-Key", and each event's "project").
  static constexpr const char* kVekIntakeAPIKey = "vekIntakeAPIKey";

  // ---- Keys of the user interface ----
  // The https address, ending in "/", that the identity service sends finished sign-in pages to;
  // the page mediator reads the sign-in's result from addresses under it.
  static constexpr const char* kInstallerInterceptUrl = "installerInterceptUrl";

  // ---- Keys of the installer's web sign-in (its user profiles) ----
  // Base URLs (scheme and host, no trailing "/") of the identity service and of the web sign-in
  // delegation service, and the secrets of the installer's two identity clients, per environment.
  static constexpr const char* kInstallerIdentityBaseUrlProduction = "installerIdentityBaseUrl.production";
  static constexpr const char* kInstallerIdentityBaseUrlStage = "installerIdentityBaseUrl.stage";
  static constexpr const char* kInstallerDelegationBaseUrlProduction = "installerDelegationBaseUrl.production";
  static constexpr const char* kInstallerDelegationBaseUrlStage = "installerDelegationBaseUrl.stage";
  static constexpr const char* kInstallerClientSecretProduction = "installerClientSecret.production";
  static constexpr const char* kInstallerClientSecretStage = "installerClientSecret.stage";
  static constexpr const char* kInstallerWebClientSecretProduction = "installerWebClientSecret.production";
  static constexpr const char* kInstallerWebClientSecretStage = "installerWebClientSecret.stage";

  // The value of a text key: from the file, else the built-in default, else "".
  static std::string Get(const std::string& key);
  // The value of a list key (a text key gives a one-entry list; an unknown key an empty list).
  static std::vector<std::string> GetList(const std::string& key);

  // Reads a deployment file now (replacing the values of the keys it names). False, with nothing
  // changed, when the file cannot be read, is not a JSON object, or a member has another type.
  static bool Load(const std::string& path);
  // Replaces one value (tests, and start-up code that learns a value late).
  static void Set(const std::string& key, const std::string& value);
  static void SetList(const std::string& key, const std::vector<std::string>& values);
  // Back to the built-in defaults; the deployment file is read again at next use.
  static void Reset();

  // Where the configuration reports what it read (levels as the installer's log: 20 debug, 30 info,
  // 40 warn). Messages name keys and files, never values. Without a hook nothing is reported.
  using LogHook = void (*)(int level, const char* message);
  static void SetLogHook(LogHook hook);

 private:
  struct Value {
    std::vector<std::string> items;
    bool isList = false;
  };
  static std::map<std::string, Value>& Values();  // guarded by Lock()
  static std::mutex& Lock();
  static void EnsureLoadedLocked();
  static bool LoadLocked(const std::string& path);
  static bool loaded_;
  static void Report(int level, const std::string& message);
};
