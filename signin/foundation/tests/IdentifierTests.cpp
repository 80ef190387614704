// Digests and device identifiers.
#include <gtest/gtest.h>

#include <regex>

#include "platform/ConsoleUser.h"
#include "signin/foundation/platform/OSUtils.h"
#include "signin/foundation/storage/DeviceIdentifier.h"
#include "signin/foundation/storage/HashGenerator.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

// Checks the digest function and the device identifiers built from a machine serial hash and a
// user GUID. The fixture points the serial source at a file in a sandbox and sets a fixed console
// user, so the expected values can be computed through OSUtils and compared with what the cache
// returns. The cache is one shared instance that keeps answering from stored values, so it is
// cleared before and after each fixture test.
TEST(HashGeneratorTest, StandardDigestsInLowerCaseHex) {
  struct Case {
    int type;
    const char* input;
    const char* digest;
  };
  // Types 0, 1 and 2 select SHA-1, SHA-256 and SHA-512, seen from the well-known digests of "abc"
  // with 40, 64 and 128 hex digits.
  const Case cases[] = {
      {0, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {1, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {2, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(HashGenerator().GenerateHash(c.type, c.input, out));
    EXPECT_EQ(c.digest, out);
  }
  std::string out = "unchanged";
  // Empty input is refused rather than hashed, and so is the unknown type 3. Neither call touches
  // the output.
  EXPECT_FALSE(HashGenerator().GenerateHash(1, "", out));
  EXPECT_FALSE(HashGenerator().GenerateHash(3, "abc", out));
  EXPECT_EQ("unchanged", out);
}

struct DeviceIdentifierTest : public ::testing::Test {
  SigninSandbox sandbox;
  // The serial file is written before its path is handed over, and the cache is emptied last, so
  // the first lookup of a test computes from these values.
  void SetUp() override {
    const std::string idFile = sandbox.base() + "/machine-id";
    SigninSandbox::Write(idFile, "4c6f72656d20697073756d20646f6c6f\n");
    OSUtils::SetMachineIdFileForTesting(idFile);
    kivo::platform::SetConsoleUserOverride(std::optional<kivo::platform::ConsoleUser>(
        kivo::platform::ConsoleUser{"kskt", ::getuid(), ::getgid(), sandbox.home()}));
    DeviceIdentifierCache::GetInstance()->Clear();
  }
  // Identifiers derived from this sandbox must not be served to a later test, so the shared cache
  // is emptied again.
  void TearDown() override {
    OSUtils::SetMachineIdFileForTesting("");
    DeviceIdentifierCache::GetInstance()->Clear();
  }
};

TEST_F(DeviceIdentifierTest, TypesGiveTheirShapes) {
  std::string serial, guid;
  OSUtils::GetMachineSerialHash(serial);
  OSUtils::GetOSUserGuid(guid);
  struct Case {
    int type;
    std::string expected;
  };
  // Type 1 joins both parts with a hyphen. Type 7 has no form of its own and gives the serial
  // hash, like type 0.
  const Case cases[] = {{0, serial}, {1, serial + "-" + guid}, {2, guid}, {7, serial}};
  for (const Case& c : cases) {
    std::string id;
    ASSERT_EQ(0, DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(c.type, id));
    EXPECT_EQ(c.expected, id) << c.type;
  }
  std::string id;
  DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(1, id);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}-[0-9a-f]{64}")));
  // Two hashes of 64 hex digits and the hyphen: 64 + 1 + 64 = 129.
  EXPECT_EQ(129u, id.size());
}

TEST_F(DeviceIdentifierTest, CacheServesUntilCleared) {
  std::string first, second;
  ASSERT_EQ(0, DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(0, first));
  // A new serial number is not seen while the identifier is cached.
  SigninSandbox::Write(sandbox.base() + "/machine-id", "another serial\n");
  ASSERT_EQ(0, DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(0, second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(0, DeviceIdentifierCache::GetInstance()->Lookup(0, second));
  // Lookup reads the cache without computing. Type 2 has not been requested since SetUp cleared
  // the cache, so it reports 1 and empties the output that held the type 0 value.
  EXPECT_EQ(1, DeviceIdentifierCache::GetInstance()->Lookup(2, second));
  EXPECT_EQ("", second);
  // Only after clearing is the file read again, and its changed content gives a different hash.
  DeviceIdentifierCache::GetInstance()->Clear();
  ASSERT_EQ(0, DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(0, second));
  EXPECT_NE(first, second);
}

TEST_F(DeviceIdentifierTest, Comparisons) {
  DeviceIdentifierImpl impl;
  // Starts as true so that the false seen below must have been written by the call.
  bool match = true;
  EXPECT_EQ(1, impl.CompareIdentifier("", match));
  EXPECT_FALSE(match);

  auto device = CreateDeviceIdentifierForDevice(CreateDeviceIdentifierImpl());
  std::string serial;
  OSUtils::GetMachineSerialHash(serial);
  // The decorator computes its identifier during the first comparison.
  EXPECT_EQ(0, device->CompareIdentifier(serial, match));
  EXPECT_TRUE(match);
  // The hash is lower-case hex, so changing the case alone must already count as a mismatch: the
  // comparison is exact.
  std::string upper = serial;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(1, device->CompareIdentifier(upper, match));
  EXPECT_FALSE(match);
}

}  // namespace
