// Package manifests given as text that cannot be used end the workflow with -3 at once; a long one
// is read to its last asset.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "KivoUtils/ValidatorBase.h"
#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetDownloadManager.h"
#include "support/FakeEngine.h"
#include "support/Sandbox.h"
#include "support/Workflow.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

// The sequence is text so that a test can pass something that is not a number. The size is
// unsigned, which is why the negative case spells out its own XML.
std::string BinaryAsset(size_t size, const std::string& sequence = "1") {
  return "<asset><asset_type>BINARY</asset_type><asset_path>https://pkg.test/a.bin</asset_path>"
         "<validation_data>https://pkg.test/a.xml</validation_data><sequence_no>" +
         sequence + "</sequence_no><asset_size>" + std::to_string(size) + "</asset_size></asset>";
}

class ManifestLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location = sandbox.base() + "/product";
    ::mkdir(location.c_str(), 0755);
  }
  // Runs one workflow on a fresh handle and copies its error and progress out before the handle is
  // destroyed. Both start calls must return 0 even for a bad manifest: the failure is expected in
  // the state.
  int32_t run(const std::string& manifest, VEZErrorStruct& error, VEZProgressStruct& progress) {
    AssetDownloadHandle handle;
    VEZInputStruct input;
    input.assetInfo.workflowType = 2;
    input.assetInfo.initiatorData = manifest;
    input.assetInfo.operationLocation = location;
    EXPECT_EQ(handle.initialize(input), 0);
    EXPECT_EQ(handle.startWorkflow(), 0);
    // Waits for the failing states too, so that a workflow that does not complete ends the wait at
    // once.
    const int32_t state = WaitForState(handle, {COMPLETE, FAILED, PAUSED_BY_ERROR});
    handle.getCurrentError(error);
    handle.getCurrentProgress(progress);
    return state;
  }

  Sandbox sandbox;
  // One engine serves all runs of a test, so its list of inputs covers every case of a loop.
  FakeEngine engine;
  std::string location;
};

TEST_F(ManifestLimitsTest, UnusableManifestsFailWithoutDownloading) {
  const std::string good = Manifest({BinaryAsset(10)});
  // Repeats a valid asset until the text exceeds 16 MiB (16777216 bytes), then closes the
  // elements. The XML stays well formed, so its size is what sets it apart.
  std::string huge = "<manifest><version>1</version><asset_list>";
  while (huge.size() <= (16u << 20)) huge += BinaryAsset(10);
  huge += "</asset_list></manifest>";
  struct Case {
    const char* name;
    std::string manifest;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"not XML", "version 1, one asset"},
      {"an entity expansion", "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">]><manifest><version>&a;</version></manifest>"},
      {"larger than any manifest", huge},
      {"size 0", Manifest({BinaryAsset(0)})},
      {"negative size", Manifest({"<asset><asset_type>BINARY</asset_type><asset_path>https://pkg.test/a.bin</asset_path>"
                                  "<validation_data>https://pkg.test/a.xml</validation_data><sequence_no>1</sequence_no>"
                                  "<asset_size>-200</asset_size></asset>"})},
      {"sequence 0", Manifest({BinaryAsset(10, "0")})},
      {"a good asset, then a bad one", Manifest({BinaryAsset(10), BinaryAsset(10, "none")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEZErrorStruct error;
    VEZProgressStruct progress;
    // The error values are read only after this state, and the same pair is expected whatever the
    // defect was.
    EXPECT_EQ(run(c.manifest, error, progress), FAILED);
    EXPECT_EQ(error.errorType, -3);
    EXPECT_EQ(error.errorString, "P:-3");
  }
  EXPECT_TRUE(engine.inputs().empty()) << "nothing was downloaded";
}

TEST_F(ManifestLimitsTest, TenThousandAssetsAreReadAndTheLastIsUsed) {
  // The bits and their validation data, as the last asset names them.
  const std::string bits(3000, 'k');
  const std::string data = sandbox.base() + "/a.bin", doc = sandbox.base() + "/a.xml";
  std::ofstream(data, std::ios::binary) << bits;
  KivoUtils::SHA256Validator validator;
  // The 3000 bytes fit in one 65536-byte segment. The validation document is made from the real
  // bits, so the scripted download can pass its check.
  ASSERT_TRUE(validator.createSignatureFile(data, doc, 65536));
  std::ifstream in(doc, std::ios::binary);
  FakeScript validation;
  validation.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  engine.script("https://pkg.test/a.xml", validation);
  FakeScript asset;
  asset.content = bits;
  engine.script("https://pkg.test/a.bin", asset);

  std::vector<std::string> assets;
  // These 9999 assets declare sizes 1 to 9999 and share their URLs and sequence number with the
  // last one, which declares 3000. Using the first would give a total of 1, and using the one
  // before the last 9999.
  for (int i = 1; i < 10000; ++i) assets.push_back(BinaryAsset(static_cast<size_t>(i)));
  assets.push_back(BinaryAsset(bits.size()));
  VEZErrorStruct error;
  VEZProgressStruct progress;
  ASSERT_EQ(run(Manifest(assets), error, progress), COMPLETE) << error.errorString;
  EXPECT_EQ(progress.totalSize, bits.size());
}

}  // namespace
