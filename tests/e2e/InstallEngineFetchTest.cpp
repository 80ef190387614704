// The stand-in install engine (FWIM.dylib, loaded here as the helper loads it) fetching the sample
// product's packages from the loopback stand-in: a package whose asset fails its validation data
// and a cancel during the fetch both end with "finished" and leave nothing installed.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstallEngineLibrary.h"
#include "InstallerBundle.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/SampleProduct.h"
#include "support/Sandbox.h"
#include "support/SignedPayload.h"
#include "workflow/FWIMRecords.h"

namespace {

e2e::EngineCallbacks& gCallbacks = e2e::gEngineCallbacks;
constexpr auto OnCallback = &e2e::OnEngineCallback;

class InstallEngineFetchTest : public ::testing::Test {
 protected:
  // One stand-in and sample product for the suite: the engine's downloads read KIVO_CA_FILE once
  // per process.
  static void SetUpTestSuite() {
    char folder[] = "/tmp/kivo-fetch-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    suiteFolder_ = folder;
    e2e::MakeDirs(suiteFolder_ + "/services");
    e2e::MakeDirs(suiteFolder_ + "/server");
    services_ = std::make_unique<kivo::test::KivoServices>(suiteFolder_ + "/services", suiteFolder_ + "/server");
    sample_ = kivo::test::MakeSampleProduct(suiteFolder_ + "/sample", suiteFolder_ + "/server", services_->base());
    // The sample's payload signed as its maker signs it, and the engine given the key that checks it.
    kivo::test::SignPayloads(sample_.fixture);
    deployment_ = kivo::test::WriteTestDeployment(suiteFolder_);
  }
  static void TearDownTestSuite() {
    services_.reset();
    nftw(suiteFolder_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }

  void SetUp() override {
    ASSERT_TRUE(services_ != nullptr);
    ::setenv("KIVO_SYSTEM_ROOT", sandbox_.root().c_str(), 1);
    ::setenv("KIVO_CA_FILE", services_->caFile().c_str(), 1);
    ::setenv("KIVO_DEPLOYMENT_CONFIG", deployment_.c_str(), 1);
    ::unsetenv("KIVO_FWIM_SCRIPT");
    ::setenv("KIVO_FWIM_RECORD", (sandbox_.base() + "/fwim.jsonl").c_str(), 1);
    e2e::InstallEngineLibrary engine;
    ASSERT_NO_FATAL_FAILURE(engine.load());
    start_ = engine.start;
    action_ = engine.action;
    end_ = engine.end;
    information_ = engine.information;
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    gCallbacks.finished = false;
    gCallbacks.errors.clear();
    gCallbacks.progress = 0;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << e2e::ReadFile(sandbox_.base() + "/fwim.jsonl") << e2e::ReadFile(services_->logPath()).substr(0, 3000)
                            << "\nrequests: " << services_->requests().size() << " resources asset: "
                            << services_->requestsFor("/packages/KSKT/3.1.0/KSKTResources/asset.zip").size() << "\n";
    ::unsetenv("KIVO_SYSTEM_ROOT");
    ::unsetenv("KIVO_CA_FILE");
    ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
  }

  // The sample's driver with its payload folder as an absolute path (as the installer hands it on).
  std::string driver() const {
    std::string xml = e2e::ReadFile(sample_.fixture + "/products/Driver.xml");
    const std::string relative = "<EsdDirectory>./KSKT/</EsdDirectory>";
    xml.replace(xml.find(relative), relative.size(), "<EsdDirectory>" + sample_.fixture + "/products/KSKT</EsdDirectory>");
    return xml;
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(gCallbacks.mutex);
    return gCallbacks.changed.wait_for(lock, limit, done);
  }

  // Nothing of the product in the install location or the products database.
  void expectNothingInstalled() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir((sandbox_.root() + "/Applications").c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.emplace_back(entry->d_name);
      }
      ::closedir(dir);
    }
    EXPECT_TRUE(names.empty()) << names.front();
    const std::string db = sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db";
    if (e2e::Exists(db)) {
      EXPECT_EQ(e2e::Run("/usr/bin/sqlite3", {db, "SELECT COUNT(*) FROM product_installation_info"}, {}).output, "0\n");
    }
  }

  kivo::test::Sandbox sandbox_;
  static inline std::string suiteFolder_;
  static inline std::string deployment_;
  static inline std::unique_ptr<kivo::test::KivoServices> services_;
  static inline kivo::test::SampleProduct sample_;
  // Starts the engine's workflow and asks it to install what `xml` (kept alive by the caller) names.
  void beginInstall(FWIMRequest& request, const std::string& xml) {
    request.callback = OnCallback;
    ASSERT_EQ(start_(&request, kFWIMModeNormal), 0);
    request.dataXml = xml.c_str();
    request.action = "install";
    ASSERT_EQ(action_(&request), 0);
  }

  // Writes a one-package source folder under the suite's folder and the package made of it (served
  // under "/<group>/"); the package's element of a driver. `bulk` bytes that do not compress make
  // its asset slow to download under a rate limit.
  std::string writePackage(const std::string& group, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files, size_t bulk,
                           kivo::test::PackageFiles& written) {
    const std::string source = suiteFolder_ + "/" + group + "-source/" + name;
    for (const auto& [path, content] : files) {
      e2e::MakeDirs(source + "/" + path.substr(0, path.rfind('/')));
      e2e::WriteFile(source + "/" + path, content);
    }
    if (bulk > 0) {
      std::string noise(bulk, '\0');
      uint32_t x = 2463534242u;
      for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      e2e::WriteFile(source + "/Contents/bulk.bin", noise);
    }
    EXPECT_TRUE(kivo::test::WritePackage(suiteFolder_ + "/server/" + group, name, kivo::test::AssetKind::Zip, source,
                                         services_->base() + "/" + group, 64 * 1024, written));
    return "<Package><PackageName>" + name + "</PackageName><PackageVersion>1.0.0</PackageVersion><ManifestURL>" +
           written.manifestURL + "</ManifestURL></Package>";
  }

  // A made-up product of these packages, without a payload folder.
  static std::string productDriver(const std::string& name, const std::string& code, const std::string& packages) {
    return "<DriverInfo><ProductInfo><Name>" + name + "</Name><SAPCode>" + code + "</SAPCode><CodexVersion>1.0.0" +
           "</CodexVersion><Platform>osx10-64</Platform><Packages>" + packages + "</Packages></ProductInfo></DriverInfo>";
  }

  // The number of the last request the stand-in has logged so far.
  static uint64_t lastRequest() {
    uint64_t last = 0;
    for (const auto& r : services_->requests()) last = std::max(last, r.id);
    return last;
  }

  // Polls until `done` (a hang guard only bounds it).
  static bool pollUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }

  // The names in a folder.
  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.emplace_back(entry->d_name);
      }
      ::closedir(dir);
    }
    return names;
  }

  int32_t (*start_)(FWIMRequest*, int32_t) = nullptr;
  int32_t (*action_)(FWIMRequest*) = nullptr;
  int32_t (*end_)() = nullptr;
  void (*information_)(FWIMRequest*, char**) = nullptr;

  // What one action did: the engine's answer to it and the error codes it reported until "finished".
  struct ActionResult {
    int32_t status = -1;
    std::vector<int32_t> errors;
  };

  // Runs one action (with no location: an update goes to its recorded folder) to its end.
  ActionResult runAction(const char* action, const std::string& xml) {
    {
      std::lock_guard<std::mutex> lock(gCallbacks.mutex);
      gCallbacks.finished = false;
      gCallbacks.errors.clear();
    }
    ActionResult result;
    FWIMRequest request{};
    request.callback = OnCallback;
    EXPECT_EQ(start_(&request, kFWIMModeNormal), 0);
    request.dataXml = xml.c_str();
    request.action = action;
    result.status = action_(&request);
    if (result.status == 0) {
      EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(120)));
    }
    EXPECT_EQ(end_(), 0);
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    result.errors = gCallbacks.errors;
    return result;
  }

  // The update the engine offers for the installed version that the run's driver names, as the
  // helper asks for it (checkForUpdate, then getAvailableUpdates); empty when none is offered.
  std::string offeredUpdate(const std::string& runDriver, std::vector<int32_t>& errors) {
    {
      std::lock_guard<std::mutex> lock(gCallbacks.mutex);
      gCallbacks.finished = false;
      gCallbacks.errors.clear();
    }
    FWIMRequest request{};
    request.callback = OnCallback;
    EXPECT_EQ(start_(&request, kFWIMModeNormal), 0);
    request.dataXml = runDriver.c_str();
    request.action = "checkForUpdate";
    EXPECT_EQ(action_(&request), 0);
    EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(120)));
    request.action = "getAvailableUpdates";
    char* answer = nullptr;
    information_(&request, &answer);
    const std::string offered = answer != nullptr ? answer : "";
    EXPECT_EQ(end_(), 0);
    std::lock_guard<std::mutex> lock(gCallbacks.mutex);
    errors = gCallbacks.errors;
    return offered;
  }

  // Every row the products database holds about installed products, one line each.
  std::string productRows() const {
    const std::string db = sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db";
    return e2e::Run("/usr/bin/sqlite3",
                    {db, "SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info "
                         "ORDER BY 1, 2, 3; SELECT SAPCode, ProductVersion, ProcessorFamily, Key, Value FROM "
                         "product_installation_meta_info ORDER BY 1, 2, 3, 4; SELECT * FROM "
                         "package_installation_info ORDER BY 1, 2, 3, 4"},
                    {})
        .output;
  }

  // A made-up product "Kivo Feed" (KVFD, base version 1.0) whose version 1.0.0 is installed in the
  // default location from one package, with `feedURL` recorded as its update feed; and the package
  // element of its update 1.1.0 (whose package brings "new.txt" in place of "old.txt").
  struct FeedProduct {
    std::string folder;         // the installed product's folder
    std::string updatePackage;  // the Package element of the update
  };
  FeedProduct installFeedProduct(const std::string& group, const std::string& feedURL) {
    FeedProduct product;
    kivo::test::PackageFiles installed, update;
    const std::string package =
        writePackage(group + "-1.0.0", "KVFDCore", {{"Contents/old.txt", "version 1.0.0\n"}}, 0, installed);
    product.updatePackage =
        writePackage(group + "-1.1.0", "KVFDCore", {{"Contents/new.txt", "version 1.1.0\n"}}, 0, update);
    const std::string xml = "<DriverInfo><ProductInfo><Name>Kivo Feed</Name><SAPCode>KVFD</SAPCode><CodexVersion>"
                            "1.0.0</CodexVersion><Platform>osx10-64</Platform><BaseVersion>1.0</BaseVersion>"
                            "<UpdateFeedURL>" + feedURL + "</UpdateFeedURL><Packages>" + package +
                            "</Packages></ProductInfo></DriverInfo>";
    const ActionResult result = runAction("install", xml);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, std::vector<int32_t>{});
    product.folder = sandbox_.root() + "/Applications/Kivo Feed";
    EXPECT_EQ(e2e::ReadFile(product.folder + "/Contents/old.txt"), "version 1.0.0\n");
    return product;
  }

  // A driver of the update 1.1.0 of "Kivo Feed" as a feed would carry it, with the given identity
  // and `extra` elements (after Platform); `packages` may be empty.
  static std::string updateDriver(const std::string& name, const std::string& baseVersion,
                                  const std::string& platform, const std::string& extra, const std::string& packages) {
    return "<DriverInfo><ProductInfo><Name>" + name + "</Name><SAPCode>KVFD</SAPCode><CodexVersion>1.1.0" +
           "</CodexVersion><Platform>" + platform + "</Platform>" + extra + "<BaseVersion>" + baseVersion +
           "</BaseVersion>" + (packages.empty() ? "" : "<Packages>" + packages + "</Packages>") +
           "</ProductInfo></DriverInfo>";
  }

  // The run's own driver of an update run for the installed "Kivo Feed" (as the installer builds it
  // from its command line: the product, its platform and the installed version).
  static std::string updateRunDriver() {
    return "<DriverInfo><ProductInfo><SapCode>KVFD</SapCode><Platform>osx10-64</Platform><CodexVersion>1.0.0"
           "</CodexVersion></ProductInfo></DriverInfo>";
  }
};

TEST_F(InstallEngineFetchTest, AnAssetThatFailsItsValidationDataIsAnInvalidFileAndNothingIsInstalled) {
  ASSERT_TRUE(services_->setScenario(
      R"({"rules": [{"prefix": "/packages/KSKT/3.1.0/KSKTResources/asset.zip", "corruptAt": 1000}]})"));
  const std::string xml = driver();
  FWIMRequest request{};
  ASSERT_NO_FATAL_FAILURE(beginInstall(request, xml));
  EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(120)));
  EXPECT_EQ(end_(), 0);
  // The installer's code of a segment that keeps failing its validation data; the packages fetched
  // beside it are stopped and dropped with it.
  EXPECT_EQ(gCallbacks.errors, std::vector<int32_t>{117});
  expectNothingInstalled();
}

TEST_F(InstallEngineFetchTest, ACancelDuringTheFetchEndsItAndNothingIsInstalled) {
  // The large asset at 64 KiB/s: four seconds, unless the cancel ends the fetch.
  ASSERT_TRUE(services_->setScenario(
      R"({"rules": [{"prefix": "/packages/KSKT/3.1.0/KSKTCore/asset.zip", "rateLimit": 65536}]})"));
  const std::string asset = "/packages/KSKT/3.1.0/KSKTCore/asset.zip";
  uint64_t assetSize = 0;
  for (const auto& p : sample_.packages)
    if (p.name == "KSKTCore" && p.version == "3.1.0") assetSize = p.assetSize;
  ASSERT_GT(assetSize, 0u);
  // The stand-in serves the whole suite: only the requests from here on count.
  uint64_t before = 0;
  for (const auto& r : services_->requests()) before = std::max(before, r.id);
  const std::string xml = driver();
  FWIMRequest request{};
  ASSERT_NO_FATAL_FAILURE(beginInstall(request, xml));
  EXPECT_TRUE(waitFor([] { return gCallbacks.progress > 0; }, std::chrono::seconds(60)));
  // The asset's fetch is under way (the stand-in logs a request before its body) when the cancel comes.
  std::vector<kivo::test::LoggedRequest> fetched;
  const auto poll = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  const auto askedFor = [&] {
    fetched.clear();
    for (auto& r : services_->requestsFor(asset))
      if (r.id > before && r.method == "GET") fetched.push_back(std::move(r));
    return !fetched.empty();
  };
  EXPECT_TRUE(poll(askedFor)) << "the asset was never asked for";
  FWIMRequest cancel{};
  cancel.action = "cancel";
  EXPECT_EQ(action_(&cancel), 0);
  EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(60)));
  EXPECT_EQ(end_(), 0);

  // Once every answer for the asset has ended, the stand-in served less than the whole of it.
  const auto ended = [&] {
    return askedFor() && std::all_of(fetched.begin(), fetched.end(), [](const auto& r) { return r.served >= 0; });
  };
  ASSERT_TRUE(poll(ended)) << "the asset's answers never ended";
  uint64_t served = 0;
  for (const auto& r : fetched) served += static_cast<uint64_t>(r.served);
  EXPECT_LT(served, assetSize) << "the fetch ran to its end";
  EXPECT_TRUE(gCallbacks.errors.empty()) << gCallbacks.errors.front();
  expectNothingInstalled();
}

// The threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(InstallEngineFetchTest, ManyPackagesAreFetchedAFewAtATimeAndEveryOneIsUnpacked) {
  // Many small packages, each a ZIP of one file of its own, answered slowly: a package list (which
  // may come from a downloaded feed) sets no number of workflows, threads and connections at a time.
  constexpr int kPackages = 24;
  constexpr int kWorkers = 4;
  std::string packages;
  for (int i = 0; i < kPackages; ++i) {
    const std::string name = "KVMS" + std::to_string(100 + i);
    const std::string source = suiteFolder_ + "/many-source/" + name;
    e2e::MakeDirs(source);
    e2e::WriteFile(source + "/" + name + ".txt", name + "\n");
    kivo::test::PackageFiles files;
    ASSERT_TRUE(kivo::test::WritePackage(suiteFolder_ + "/server/many", name, kivo::test::AssetKind::Zip, source,
                                         services_->base() + "/many", 64 * 1024, files));
    packages += "<Package><PackageName>" + name + "</PackageName><PackageVersion>2.0.0</PackageVersion><ManifestURL>" +
                files.manifestURL + "</ManifestURL></Package>";
  }
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": "/many/", "stallMs": 100}]})"));
  const std::string xml =
      "<DriverInfo><ProductInfo><Name>Kivo Mosaic</Name><SAPCode>KVMS</SAPCode><CodexVersion>2.0.0</CodexVersion>"
      "<Platform>osx10-64</Platform><Packages>" + packages + "</Packages></ProductInfo></DriverInfo>";
  const int before = ThreadCount();
  FWIMRequest request{};
  ASSERT_NO_FATAL_FAILURE(beginInstall(request, xml));
  int most = before;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a hang guard only
  while (!waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(0)) && std::chrono::steady_clock::now() < limit) {
    most = std::max(most, ThreadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(0)));
  EXPECT_EQ(end_(), 0);
  EXPECT_TRUE(gCallbacks.errors.empty()) << gCallbacks.errors.front();

  // Every package was unpacked into the product.
  const std::string product = sandbox_.root() + "/Applications/Kivo Mosaic";
  for (int i = 0; i < kPackages; ++i) {
    const std::string name = "KVMS" + std::to_string(100 + i);
    EXPECT_EQ(e2e::ReadFile(product + "/" + name + ".txt"), name + "\n");
  }
  // The engine's record tells each package's start and end, in order: never more than a few ran at once.
  std::ifstream record(sandbox_.base() + "/fwim.jsonl");
  std::string line;
  int running = 0, mostRunning = 0, unpacked = 0;
  while (std::getline(record, line)) {
    Json::Value value;
    if (!Json::Reader().parse(line, value) || value["call"] != "package") continue;
    if (value["event"] == "fetching") mostRunning = std::max(mostRunning, ++running);
    if (value["event"] == "unpacked") --running, ++unpacked;
  }
  EXPECT_EQ(unpacked, kPackages);
  EXPECT_LE(mostRunning, kWorkers);
  // A package workflow has a few download threads of its own; one each for every package would be
  // several times this.
  EXPECT_LE(most - before, 8 * kWorkers) << "threads before the install " << before << ", at most " << most;
  ASSERT_TRUE(services_->setScenario("{}"));
}

// Installed into "u/Apps": while the package's asset downloads, "u/Apps" is moved to "u/Apps.real"
// and a link to "u/other" (which holds a folder of the staging folder's name) put in its place.
// The package is unpacked into the staging folder the install made, never through the link, and
// the product that is put in place holds the package's files.
TEST_F(InstallEngineFetchTest, APackageIsUnpackedIntoTheStagingFolderMadeNotThroughALinkPutOnItsPath) {
  kivo::test::PackageFiles files;
  const std::string package = writePackage("swap", "KVPRCore", {{"Contents/tool.txt", "the package's file\n"}},
                                           256 * 1024, files);
  const std::string asset = "/swap/KVPRCore/asset.zip";
  ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": "/swap/KVPRCore/asset.zip", "rateLimit": 65536}]})"));
  const std::string u = sandbox_.base() + "/u", location = u + "/Apps";
  const std::string decoy = u + "/other/.Kivo Prism.installing";
  e2e::MakeDirs(location);
  e2e::MakeDirs(decoy);
  const uint64_t before = lastRequest();
  const std::string xml = productDriver("Kivo Prism", "KVPR", package);
  FWIMRequest request{};
  request.installLocation = location.c_str();
  ASSERT_NO_FATAL_FAILURE(beginInstall(request, xml));
  // The staging folder is made before the packages are fetched: by the asset's request it is there.
  EXPECT_TRUE(pollUntil([&] {
    for (const auto& r : services_->requestsFor(asset))
      if (r.id > before && r.method == "GET") return true;
    return false;
  })) << "the asset was never asked for";
  ASSERT_EQ(std::rename(location.c_str(), (u + "/Apps.real").c_str()), 0);
  ASSERT_EQ(::symlink("other", location.c_str()), 0);
  EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(120)));
  EXPECT_EQ(end_(), 0);
  ASSERT_TRUE(services_->setScenario("{}"));

  const std::vector<std::string> written = namesIn(decoy);
  EXPECT_TRUE(written.empty()) << "written through the link: " << written.front();
  EXPECT_FALSE(e2e::Exists(u + "/other/Kivo Prism"));
  EXPECT_TRUE(gCallbacks.errors.empty()) << gCallbacks.errors.front();
  EXPECT_EQ(e2e::ReadFile(u + "/Apps.real/Kivo Prism/Contents/tool.txt"), "the package's file\n");
}

// Two packages hold the same file with different content; one of them (the first or the second)
// downloads slowly. The packages are unpacked in the driver's order whichever arrives first: the
// file is always the later package's.
TEST_F(InstallEngineFetchTest, PackagesAreUnpackedInTheirOrderSoTheLaterPackagesFileWins) {
  struct Case {
    const char* code;
    bool firstSlow;
  };
  for (const Case& c : {Case{"KVOA", true}, Case{"KVOB", false}}) {
    SCOPED_TRACE(c.code);
    const std::string group = std::string("order-") + c.code;
    kivo::test::PackageFiles first, second;
    const std::string packages =
        writePackage(group, std::string(c.code) + "First", {{"Contents/shared.bin", "from the first package\n"}},
                     c.firstSlow ? 256 * 1024 : 0, first) +
        writePackage(group, std::string(c.code) + "Second", {{"Contents/shared.bin", "from the second package\n"}},
                     c.firstSlow ? 0 : 256 * 1024, second);
    const std::string slow = "/" + group + "/" + c.code + (c.firstSlow ? "First" : "Second") + "/asset.zip";
    ASSERT_TRUE(services_->setScenario(R"({"rules": [{"prefix": ")" + slow + R"(", "rateLimit": 65536}]})"));
    const std::string location = sandbox_.base() + "/" + group;
    e2e::MakeDirs(location);
    {
      std::lock_guard<std::mutex> lock(gCallbacks.mutex);
      gCallbacks.finished = false;
      gCallbacks.errors.clear();
    }
    const std::string xml = productDriver(std::string("Kivo Order ") + c.code, c.code, packages);
    FWIMRequest request{};
    request.installLocation = location.c_str();
    ASSERT_NO_FATAL_FAILURE(beginInstall(request, xml));
    EXPECT_TRUE(waitFor([] { return gCallbacks.finished; }, std::chrono::seconds(120)));
    EXPECT_EQ(end_(), 0);
    EXPECT_TRUE(gCallbacks.errors.empty()) << gCallbacks.errors.front();
    EXPECT_EQ(e2e::ReadFile(location + "/Kivo Order " + c.code + "/Contents/shared.bin"), "from the second package\n");
  }
  ASSERT_TRUE(services_->setScenario("{}"));
}

// The update feed names the update of the installed version it was read for: the installed
// version's product, base version, platform and name. A feed of another base version, name or
// platform is no update of it (installed, it would be recorded beside the installed version with one
// folder, or go to another folder): nothing is offered. The feed that matches is offered.
TEST_F(InstallEngineFetchTest, AnUpdateFeedOfAnotherBaseVersionNameOrPlatformIsNotOffered) {
  const std::string feedPath = "/feeds/identity/feed.xml";
  e2e::MakeDirs(suiteFolder_ + "/server/feeds/identity");
  const FeedProduct product = installFeedProduct("identity", services_->url(feedPath));
  struct Case {
    const char* what;
    std::string name, baseVersion, platform;
    bool offered;
  };
  const std::vector<Case> cases = {{"another base version", "Kivo Feed", "1.2", "osx10-64", false},
                                   {"another name", "Kivo Feed Pro", "1.0", "osx10-64", false},
                                   {"another platform", "Kivo Feed", "1.0", "macarm64", false},
                                   {"another platform of the same family", "Kivo Feed", "1.0", "win64", false},
                                   {"the installed version's", "Kivo Feed", "1.0", "osx10-64", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string feed = updateDriver(c.name, c.baseVersion, c.platform, "", product.updatePackage);
    e2e::WriteFile(suiteFolder_ + "/server" + feedPath, feed);
    std::vector<int32_t> errors;
    EXPECT_EQ(offeredUpdate(updateRunDriver(), errors), c.offered ? feed : "");
    EXPECT_EQ(errors, std::vector<int32_t>{});
  }
}

// The update feed's version is recorded as the product's version and printed wherever the products
// database is read: a version that is not parts of digits joined by dots (a line break that forges
// a line of the records, a tab, a terminal escape, a blank, a separator, a letter) or that is too
// long is no update. The check offers nothing and the update action refuses it and records nothing.
TEST_F(InstallEngineFetchTest, AnUpdateFeedWhoseVersionIsNotAPlainVersionIsNotOfferedNorInstalled) {
  const std::string feedPath = "/feeds/version/feed.xml";
  e2e::MakeDirs(suiteFolder_ + "/server/feeds/version");
  const FeedProduct product = installFeedProduct("version", services_->url(feedPath));
  const std::string rows = productRows();
  struct Case {
    const char* what;
    std::string version;  // as the feed's XML spells it
    bool offered;
  };
  const std::vector<Case> cases = {
      {"three parts", "1.1.0", true},
      {"two parts", "1.1", true},
      {"one part", "2024", true},
      {"a build number", "1.10.0.1234", true},
      {"the longest", "1.0.0.123456789012345678.1234567", true},
      {"a line break", "1.1.0&#10;12/15/26 20:00:00:000 | [ERROR] forged", false},
      {"a carriage return", "1.1.0&#13;", false},
      {"a tab", "1.1.0&#9;1", false},
      {"a terminal escape (XML has no ESC; its one-character form)", "1.1.0&#155;2K", false},
      {"a delete", "1.1.0&#127;", false},
      {"a next line", "1.1.0&#133;", false},
      {"a blank", "1.1.0 1", false},
      {"a leading blank", " 1.1.0", false},
      {"a separator", "1.1.0|1", false},
      {"a slash", "1.1/0", false},
      {"a letter suffix", "1.1.0b", false},
      {"an empty part", "1..1", false},
      {"a trailing dot", "1.1.", false},
      {"a leading dot", ".1.1", false},
      {"too long", "1.0.0.123456789012345678.12345678", false},
      {"a part too long", "1.1234567890123456789", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string feed = updateDriver("Kivo Feed", "1.0", "osx10-64", "", product.updatePackage);
    const std::string version = "<CodexVersion>1.1.0</CodexVersion>";
    feed.replace(feed.find(version), version.size(), "<CodexVersion>" + c.version + "</CodexVersion>");
    e2e::WriteFile(suiteFolder_ + "/server" + feedPath, feed);
    std::vector<int32_t> errors;
    EXPECT_EQ(offeredUpdate(updateRunDriver(), errors), c.offered ? feed : "");
    EXPECT_EQ(errors, std::vector<int32_t>{});
    if (c.offered) continue;
    const ActionResult result = runAction("update", feed);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, std::vector<int32_t>{3}) << "the engine's error for a driver it cannot install";
    EXPECT_EQ(productRows(), rows);
    EXPECT_EQ(namesIn(product.folder + "/Contents"), std::vector<std::string>{"old.txt"});
  }
}

// The update action checks the driver it is given as the check does: a driver of another base
// version, name or platform is refused with an error, and the product's folder and its records stay
// as they were (before, the update of another base version was recorded beside the installed version
// with the same folder, and one of another name went to a new folder while the old one was
// forgotten). The driver that matches updates the product in place.
TEST_F(InstallEngineFetchTest, AnUpdateOfAnotherBaseVersionNameOrPlatformIsRefusedAndChangesNothing) {
  const FeedProduct product = installFeedProduct("refused", services_->url("/feeds/refused/none.xml"));
  const std::string rows = productRows();
  ASSERT_NE(rows.find("KVFD|1.0.0|64Bit|InstallDir|" + product.folder), std::string::npos) << rows;
  struct Case {
    const char* what;
    std::string name, baseVersion, platform;
  };
  const std::vector<Case> cases = {{"another base version", "Kivo Feed", "1.2", "osx10-64"},
                                   {"another name", "Kivo Feed Pro", "1.0", "osx10-64"},
                                   {"another platform", "Kivo Feed", "1.0", "macarm64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ActionResult result =
        runAction("update", updateDriver(c.name, c.baseVersion, c.platform, "", product.updatePackage));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, std::vector<int32_t>{3}) << "the engine's error for a driver it cannot install";
    EXPECT_EQ(productRows(), rows);
    EXPECT_EQ(namesIn(sandbox_.root() + "/Applications"), std::vector<std::string>{"Kivo Feed"});
    EXPECT_EQ(namesIn(product.folder + "/Contents"), std::vector<std::string>{"old.txt"});
  }
  const ActionResult result = runAction("update", updateDriver("Kivo Feed", "1.0", "osx10-64", "", product.updatePackage));
  EXPECT_EQ(result.errors, std::vector<int32_t>{});
  EXPECT_EQ(namesIn(product.folder + "/Contents"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KVFD 1.1.0\n");
}

// An update driver (the update feed, a document from a server) that names a folder of this machine
// as its payload: the engine, running as root, never copies that folder into the product. A driver
// with packages is installed from its packages alone; one without packages is refused and changes
// nothing.
TEST_F(InstallEngineFetchTest, AFolderAnUpdateDriverNamesIsNeverCopiedIntoTheProduct) {
  const FeedProduct product = installFeedProduct("payload", services_->url("/feeds/payload/none.xml"));
  // A folder anywhere (an absolute name), and one of the products folder (a relative name).
  const std::string products = sandbox_.base() + "/products", secret = sandbox_.base() + "/secret";
  for (const std::string& folder : {secret, products + "/KVFD"}) {
    e2e::MakeDirs(folder + "/Contents");
    e2e::WriteFile(folder + "/Contents/secret.txt", "not for every user\n", 0600);
  }
  ::setenv("KIVO_FWIM_SCRIPT", ("{\"productsFolder\": \"" + products + "\"}").c_str(), 1);
  const std::string rows = productRows();
  for (const std::string& esd : {secret, std::string("./KVFD/")}) {
    SCOPED_TRACE(esd);
    const ActionResult result = runAction(
        "update", updateDriver("Kivo Feed", "1.0", "osx10-64", "<EsdDirectory>" + esd + "</EsdDirectory>", ""));
    EXPECT_EQ(result.status, 4) << "the engine's answer for an update without anything to install";
    EXPECT_EQ(productRows(), rows);
    EXPECT_EQ(namesIn(product.folder + "/Contents"), std::vector<std::string>{"old.txt"});
  }
  const ActionResult result = runAction(
      "update", updateDriver("Kivo Feed", "1.0", "osx10-64", "<EsdDirectory>" + secret + "</EsdDirectory>",
                             product.updatePackage));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, std::vector<int32_t>{});
  ::unsetenv("KIVO_FWIM_SCRIPT");
  EXPECT_EQ(namesIn(product.folder + "/Contents"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(e2e::InstalledProducts(sandbox_.root()), "KVFD 1.1.0\n");
}

// The largest size that a file in one of the engine's download folders ("/tmp/kivo-fwim-*") was seen
// to have while `during` ran.
uint64_t PeakFeedFileSize(const std::function<void()>& during) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> peak{0};
  std::thread watcher([&] {
    for (bool last = false; !last;) {
      last = stop.load();
      std::vector<std::string> folders;
      if (DIR* tmp = ::opendir("/tmp")) {
        while (dirent* entry = ::readdir(tmp))
          if (std::string(entry->d_name).rfind("kivo-fwim-", 0) == 0) folders.push_back(std::string("/tmp/") + entry->d_name);
        ::closedir(tmp);
      }
      for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
          struct stat st {};
          if (::lstat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            peak = std::max<uint64_t>(peak.load(), static_cast<uint64_t>(st.st_size));
        }
        if (dir != nullptr) ::closedir(dir);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  during();
  stop = true;
  watcher.join();
  return peak.load();
}

// The update feed's server answers with 16 MiB (it could announce gigabytes): the engine, running as
// root, stops the download as the feed passes the 1 MiB that it reads of a feed, instead of writing
// all of it to disk before looking at its size. No update is offered, and the download's folder goes.
TEST_F(InstallEngineFetchTest, AnOversizedUpdateFeedIsStoppedAtTheSizeTheEngineReads) {
  const std::string feedPath = "/feeds/oversized/feed.xml";
  installFeedProduct("oversized", services_->url(feedPath));
  const std::string kilobyte = "<!--" + std::string(1017, '-') + "-->\n";
  Json::Value scenario;
  Json::Value rule;
  rule["prefix"] = feedPath;
  rule["body"] = kilobyte;
  rule["bodyRepeat"] = 16 * 1024;
  rule["rateLimit"] = 16 << 20;
  scenario["rules"].append(rule);
  ASSERT_TRUE(services_->setScenario(Json::writeString(Json::StreamWriterBuilder(), scenario)));
  std::string offered;
  std::vector<int32_t> errors;
  const uint64_t peak = PeakFeedFileSize([&] { offered = offeredUpdate(updateRunDriver(), errors); });
  ASSERT_TRUE(services_->setScenario("{}"));
  EXPECT_FALSE(services_->requestsFor(feedPath).empty()) << "the feed was never asked for";
  EXPECT_LE(peak, uint64_t{1} << 20);
  EXPECT_EQ(offered, "");
  EXPECT_EQ(errors, std::vector<int32_t>{126}) << "the engine's error for a document it cannot use";
}

}  // namespace
