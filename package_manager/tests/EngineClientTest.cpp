// Package workflows through the real download engine against a loopback HTTPS server started by
// the test: one file, a package whose segments are checked against its validation data, a server
// that goes away in the middle, and a proxy that asks for credentials.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/ValidatorBase.h"
#include "download_engine/HttpCommunicator.h"
#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetDownloadManager.h"
#include "package_manager/FileDownloader.h"
#include "bootstrap/HTTPUserAgent.h"
#include "support/PackageFixtures.h"
#include "support/PackageServer.h"
#include "support/Sandbox.h"
#include "support/SilentServer.h"
#include "support/TestCA.h"
#include "support/Workflow.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpCommunicator::setCertificateAuthorityFile(ca.caFile());
    folder = sandbox.base() + "/out";
  }
  void TearDown() override {
    HttpCommunicator::setCertificateAuthorityFile("");
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 0);
  }

  Sandbox sandbox;
  TestCA ca;
  std::string folder;
};

TEST_F(EngineClientTest, OneFileOverHttps) {
  PackageServer server(&ca);
  const std::string content = TestContent(5 * 1024 * 1024 + 333);
  server.addFile("/pkg/tool.bin", content);
  {
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(server.url("/pkg/tool.bin"), folder)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(60)), COMPLETE);
    EXPECT_TRUE(ReadFile(folder + "/tool.bin") == content);
    VEZProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.percentage, 100);
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 1);
  }
  EXPECT_FALSE(std::ifstream(folder + "/tool.bin.qrmdownload").good());
}

// One file at a signed address is named after the last segment of the address's path: no file of
// the folder holds anything of the query. An address whose last segment gives no usable name starts
// nothing.
TEST_F(EngineClientTest, OneFileAtASignedAddressIsNamedAfterItsPathOnly) {
  PackageServer server(&ca);
  const std::string content = TestContent(1024 * 1024 + 7);
  server.addFile("/pkg/tool.bin", content);
  auto namesIn = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(server.url("/pkg/tool.bin?X-Sig=s1gnatur3&token=t0k3nvalue"), folder)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    VEZErrorStruct error;
    const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(60));
    handle.getCurrentError(error);
    ASSERT_EQ(state, COMPLETE) << error.errorString;
    EXPECT_EQ(handle.manager().getAssetGlobalData().assetLocalPath, folder + "/tool.bin");
  }
  EXPECT_TRUE(ReadFile(folder + "/tool.bin") == content);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"tool.bin"});

  const std::vector<std::string> around = namesIn(sandbox.base());
  for (const char* path : {"/pkg/..", "/pkg/%2E%2e", "/pkg/?file=/x/tool.bin", "/pkg/a%2Fb.bin"}) {
    SCOPED_TRACE(path);
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(SingleFileInput(server.url(path), folder)), 0);
    EXPECT_EQ(handle.startWorkflow(), -1);
    VEZProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.vezState, IDLE);
  }
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"tool.bin"});
  EXPECT_EQ(namesIn(sandbox.base()), around);
}

class EnginePackageTest : public EngineClientTest {
 protected:
  // Serves a package whose asset's validation data has 256 KiB segments; `served` are the bytes
  // the server actually sends for the asset.
  void servePackage(PackageServer& server, const std::string& asset, const std::string& served) {
    const std::string data = sandbox.base() + "/asset.bin", doc = sandbox.base() + "/asset.xml";
    std::ofstream(data, std::ios::binary) << asset;
    KivoUtils::SHA256Validator validator;
    ASSERT_TRUE(validator.createSignatureFile(data, doc, 262144));
    server.addFile("/pkg/p1/asset.xml", ReadFile(doc));
    server.addFile("/pkg/p1/asset.bin", served);
    server.addFile("/pkg/p1/manifest.xml",
                   Manifest({AssetElement("/asset.bin", server.url("/pkg/p1/asset.xml"), asset.size())}));
  }
  VEZInputStruct input(PackageServer& server) {
    VEZInputStruct in = SingleFileInput(server.url("/pkg/p1/manifest.xml"), sandbox.base() + "/product");
    in.assetInfo.workflowType = 0;
    return in;
  }
  FakeAssetFactory factory;
};

TEST_F(EnginePackageTest, APackageIsCheckedSegmentBySegment) {
  PackageServer server(&ca);
  const std::string asset = TestContent(5 * 262144 + 1000);
  servePackage(server, asset, asset);
  AssetDownloadHandle handle;
  handle.manager().getAssetGlobalData().setAssetFactory(&factory);
  VEZInputStruct in = input(server);
  in.assetInfo.addUserAgent = true;
  ASSERT_EQ(handle.initialize(in), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(60)), COMPLETE);
  const std::string working = handle.manager().getAssetGlobalData().workingFolder;
  EXPECT_TRUE(ReadFile(working + "/asset.bin") == asset);
  EXPECT_EQ(factory.last->localPath, working + "/asset.bin");
  EXPECT_EQ(server.requestsWithHeader("User-Agent", zubro::Nimbrel::HTTPUserAgent::getHTTPUserAgentForREZ()), 1u)
      << "only the validation data is fetched with the installer's User-Agent";
}

TEST_F(EnginePackageTest, ACopyThatDiffersFromTheValidationDataFails) {
  PackageServer server(&ca);
  const std::string asset = TestContent(4 * 262144);
  std::string corrupt = asset;
  corrupt[262144 + 99] ^= 0x40;
  servePackage(server, asset, corrupt);
  AssetDownloadHandle handle;
  handle.manager().getAssetGlobalData().setAssetFactory(&factory);
  ASSERT_EQ(handle.initialize(input(server)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120));
  EXPECT_NE(state, COMPLETE);
  VEZErrorStruct error;
  handle.getCurrentError(error);
  EXPECT_EQ(error.errorType, -60) << error.errorString;
  EXPECT_EQ(error.errorURL, server.url("/pkg/p1/asset.bin"));
  EXPECT_EQ(factory.last->executions, 0) << "nothing runs on bits that did not validate";
}

// A segment that keeps failing its check stops the engine's download; the error stays resumable,
// and resuming starts a fresh download of the state that failed instead of waiting on the stopped one.
TEST_F(EnginePackageTest, AResumeAfterTheSegmentChecksGaveUpDownloadsAfresh) {
  PackageServer server(&ca);
  const std::string asset = TestContent(4 * 262144);
  std::string corrupt = asset;
  corrupt[2 * 262144 + 7] ^= 0x10;
  servePackage(server, asset, corrupt);
  AssetDownloadHandle handle;
  handle.manager().getAssetGlobalData().setAssetFactory(&factory);
  ASSERT_EQ(handle.initialize(input(server)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120)), PAUSED_BY_ERROR);
  VEZErrorStruct error;
  handle.getCurrentError(error);
  ASSERT_EQ(error.errorType, -60) << error.errorString;
  EXPECT_TRUE(error.isResumable);

  // Still wrong: the resumed download fails its checks again and pauses again.
  ASSERT_EQ(handle.resumeWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120)), PAUSED_BY_ERROR);
  handle.getCurrentError(error);
  EXPECT_EQ(error.errorType, -60) << error.errorString;

  // Put right on the server: the next resume completes.
  server.addFile("/pkg/p1/asset.bin", asset);
  ASSERT_EQ(handle.resumeWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120)), COMPLETE);
  const std::string working = handle.manager().getAssetGlobalData().workingFolder;
  EXPECT_TRUE(ReadFile(working + "/asset.bin") == asset);
  EXPECT_EQ(factory.last->executions, 1);
}

// The download of a package's ZIP fails for good once it has begun (the server answers its size
// request, then 404 to its fetches), so the next start prepares that download afresh. Started
// again, the package goes on in the same working folder and its asset is unpacked into the
// operation location; the one working folder goes with the handle.
TEST_F(EnginePackageTest, APackageStartedAgainAfterItsBitsFailedIsUnpacked) {
  PackageServer server(&ca);
  const std::vector<ZipEntry> entries = ProductEntries(100000);
  const std::string zip = ZipWriter::Build(entries);
  WriteTree(sandbox.base() + "/expected", entries);
  server.addFile("/pkg/p1/asset.zip", zip);
  server.addFile("/pkg/p1/asset.xml", ValidationOf(sandbox.base(), zip, 65536));
  server.addFile("/pkg/p1/manifest.xml", PackageManifest("ZIP", server.url("/pkg/p1/asset.zip"),
                                                         server.url("/pkg/p1/asset.xml"), zip.size()));
  server.failGets("/pkg/p1/asset.zip", 404);
  const std::string location = sandbox.base() + "/product";
  ASSERT_EQ(::mkdir(location.c_str(), 0755), 0);
  std::string working;
  {
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(input(server)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    VEZErrorStruct error;
    const int32_t failed = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120));
    handle.getCurrentError(error);
    ASSERT_EQ(failed, FAILED) << error.errorString;
    EXPECT_EQ(error.errorString, "P:-4,PS:404,G:-4");
    EXPECT_EQ(error.errorURL, server.url("/pkg/p1/asset.zip"));
    const AssetGlobalData& data = handle.manager().getAssetGlobalData();
    working = data.workingFolder;

    server.failGets("/pkg/p1/asset.zip", 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(120));
    handle.getCurrentError(error);
    ASSERT_EQ(state, COMPLETE) << error.errorString;
    EXPECT_EQ(TreeOf(location), TreeOf(sandbox.base() + "/expected"));
    EXPECT_EQ(data.workingFoldersMade(), std::vector<std::string>{working});
  }
  struct stat st {};
  EXPECT_NE(::lstat(working.c_str(), &st), 0) << working;
}

TEST_F(EngineClientTest, AServerGoneMidwayPausesAndTheResumeFetchesTheRest) {
  const std::string content = TestContent(8 * 1024 * 1024);
  auto server = std::make_unique<PackageServer>(&ca);
  const int port = server->port();
  server->addFile("/pkg/big.bin", content);
  server->throttle(4 * 1024 * 1024);
  AssetDownloadHandle handle;
  VEZInputStruct in = SingleFileInput(server->url("/pkg/big.bin"), folder);
  in.downloadPreference.segmentSize = 262144;
  in.downloadPreference.threadCount = 2;
  ASSERT_EQ(handle.initialize(in), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server->bodyBytesServed() > content.size() / 4; }, std::chrono::seconds(60)));
  server.reset();
  const int32_t stopped = WaitForState(handle, {PAUSED_BY_ERROR, FAILED, COMPLETE}, std::chrono::seconds(120));
  VEZErrorStruct error;
  handle.getCurrentError(error);
  ASSERT_EQ(stopped, PAUSED_BY_ERROR) << error.errorType << " " << error.errorString;
  EXPECT_TRUE(error.isResumable);
  EXPECT_NE(error.errorType, 0);
  EXPECT_EQ(error.errorURL, "https://127.0.0.1:" + std::to_string(port) + "/pkg/big.bin");

  PackageServer again(&ca, port);
  again.addFile("/pkg/big.bin", content);
  ASSERT_EQ(handle.resumeWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {COMPLETE, FAILED}, std::chrono::seconds(120)), COMPLETE);
  EXPECT_TRUE(ReadFile(folder + "/big.bin") == content);
  EXPECT_LT(again.bodyBytesServed(), content.size()) << "the bytes already on disk are kept";
}

TEST_F(EngineClientTest, AProxyAsksForCredentialsAndTheResumeBringsThem) {
  PackageServer proxy;
  const std::string content = TestContent(3 * 1024 * 1024);
  proxy.addFile("/pkg/file.bin", content);
  proxy.requireProxyCredentials("bob", "pa:ss");
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  AssetDownloadHandle handle;
  ASSERT_EQ(handle.initialize(SingleFileInput("http://downloads.invalid/pkg/file.bin", folder)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_EQ(WaitForState(handle, {PAUSED_BY_ERROR, FAILED, COMPLETE}, std::chrono::seconds(60)), PAUSED_BY_ERROR);
  VEZErrorStruct error;
  handle.getCurrentError(error);
  EXPECT_EQ(error.errorString, "P:-8,PS:407,G:-8");

  RIRPrefStruct preferences;
  preferences.proxyUserName = "bob";
  preferences.proxyPassword = "pa:ss";
  ASSERT_EQ(handle.setDownloadPreference(preferences), 0);
  ASSERT_EQ(handle.resumeWorkflow(), 0);
  const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(60));
  handle.getCurrentError(error);
  ASSERT_EQ(state, COMPLETE) << error.errorString;
  EXPECT_TRUE(ReadFile(folder + "/file.bin") == content);
  ::unsetenv("http_proxy");
}

// A server that takes the request for the file's size and never answers holds it for minutes. The
// client's close ends it at once, as a close: no error reaches the client, no partial file stays,
// and the handle starts its next download as a fresh one.
TEST_F(EngineClientTest, ACloseWhileTheSizeIsAskedEndsAtOnceAsAClose) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  RecordingIntercept intercept;
  AssetDownloadHandle handle;
  VEZInputStruct in = SingleFileInput(silent.url("/pkg/tool.bin"), folder);
  in.assetInfo.intercept = &intercept;
  ASSERT_EQ(handle.initialize(in), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(silent.waitForRequests(1, std::chrono::seconds(60))) << "the size was not asked";

  // The close runs on a thread of its own, so that one that waits for the answer fails the test in
  // a bounded time; the server's stop then lets it end.
  std::promise<int32_t> closing;
  std::future<int32_t> closed = closing.get_future();
  std::thread closer([&] { closing.set_value(handle.closeWorkflow()); });
  const bool prompt = closed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!prompt) silent.stop();
  closer.join();
  ASSERT_TRUE(prompt) << "the close waited for the size request";
  EXPECT_EQ(closed.get(), 0);

  VEZProgressStruct progress;
  VEZErrorStruct error;
  handle.getCurrentProgress(progress);
  handle.getCurrentError(error);
  EXPECT_EQ(progress.vezState, IDLE);
  EXPECT_EQ(error.errorType, 0) << error.errorString;
  EXPECT_EQ(error.errorString, "");
  {
    std::lock_guard<std::mutex> lock(intercept.mutex);
    EXPECT_TRUE(intercept.errors.empty()) << intercept.errors.front();
  }
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();

  PackageServer server(&ca);
  const std::string content = TestContent(2 * 1024 * 1024 + 5);
  server.addFile("/pkg/tool.bin", content);
  in.assetInfo.initiatorURL = server.url("/pkg/tool.bin");
  ASSERT_EQ(handle.initialize(in), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR}, std::chrono::seconds(60));
  handle.getCurrentError(error);
  ASSERT_EQ(state, COMPLETE) << error.errorString;
  EXPECT_TRUE(ReadFile(folder + "/tool.bin") == content);
}

}  // namespace
