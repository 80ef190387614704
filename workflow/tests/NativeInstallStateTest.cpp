// Native install state: bundles found by identifier or document extension, version prefixes, Trash.
#include "workflow/NativeInstallState.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/ApplicationRegistry.h"
#include "support/AppBundles.h"
#include "support/Sandbox.h"

namespace {

using kivo::test::MakeAppBundle;

// Fills the output fields with 7 and "stale" before the call, so a later check for 0, 1 or an
// empty string passes only if the call wrote the field itself. It also expects a return of 0 for
// products that are not found: absence shows in the installed field, not in the return value.
NativeProductInfo Ask(const char* id, const char* version, const char* extension = nullptr) {
  NativeProductInfo info{};
  info.bundleIdentifier = id;
  info.version = version;
  info.documentExtension = extension;
  info.installed = 7;
  std::strcpy(info.bundlePath, "stale");
  std::strcpy(info.installLocation, "stale");
  EXPECT_EQ(nrGetNative_InstallState(&info), 0);
  return info;
}

class NativeInstallStateTest : public ::testing::Test {
 protected:
  // A value inherited from the shell would change which folders are searched, so every test of
  // this fixture starts without one.
  NativeInstallStateTest() { ::unsetenv("KIVO_APPLICATION_ROOTS"); }
  kivo::test::Sandbox sandbox_;
  // Must stay below sandbox_: members are initialized in the order they are declared, and this one
  // reads sandbox_.root().
  std::string apps_ = sandbox_.root() + "/Applications";
};

TEST_F(NativeInstallStateTest, IdentifierAndVersionPrefix) {
  const std::string bundle = MakeAppBundle(apps_ + "/Vendor", "App",
                                           {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.10"}});
  MakeAppBundle(apps_, "Short", {{"CFBundleIdentifier", "com.vendor.short"}, {"CFBundleShortVersionString", "3.1.4"}});
  struct Case {
    const char* id;
    const char* version;
    bool installed;
  };
  // The version is compared as leading characters, not as dotted numbers: "22.1" matches the
  // recorded "22.10", while "22.100" is longer than the record and fails. An empty version matches
  // too. The identifier has to match whole and in the same case.
  const Case cases[] = {
      {"com.vendor.app", "22.1", true},  {"com.vendor.app", "22.10", true}, {"com.vendor.app", "", true},
      {"com.vendor.app", "22.2", false}, {"com.vendor.app", "22.100", false}, {"com.vendor.ap", "22.1", false},
      {"COM.VENDOR.APP", "22.1", false},
      // Without CFBundleVersion the short version string is compared.
      {"com.vendor.short", "3.1", true}, {"com.vendor.short", "3.2", false},
  };
  for (const Case& c : cases) {
    const NativeProductInfo info = Ask(c.id, c.version);
    EXPECT_EQ(info.installed, c.installed ? 1 : 0) << c.id << " " << c.version;
    if (!c.installed) {
      EXPECT_STREQ(info.bundlePath, "") << c.id << " " << c.version;
      EXPECT_STREQ(info.installLocation, "");
    }
  }
  const NativeProductInfo info = Ask("com.vendor.app", "22.1");
  EXPECT_EQ(std::string(info.bundlePath), bundle);
  // The install location is the folder that holds the bundle, not the bundle itself.
  EXPECT_EQ(std::string(info.installLocation), apps_ + "/Vendor");

  // A null struct, a missing identifier and a missing version are argument errors and give 1.
  NativeProductInfo bad{};
  EXPECT_EQ(nrGetNative_InstallState(nullptr), 1);
  bad.version = "1";
  EXPECT_EQ(nrGetNative_InstallState(&bad), 1);
  bad.bundleIdentifier = "com.vendor.app";
  bad.version = nullptr;
  EXPECT_EQ(nrGetNative_InstallState(&bad), 1);
}

TEST_F(NativeInstallStateTest, BundlesInATrashDoNotCount) {
  MakeAppBundle(apps_ + "/.Trash", "App", {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.10"}});
  NativeProductInfo info = Ask("com.vendor.app", "22.1");
  EXPECT_EQ(info.installed, 0);
  EXPECT_STREQ(info.bundlePath, "");

  // By document extension every candidate is walked: the one in a Trash is passed over.
  MakeAppBundle(sandbox_.root() + "/Volumes/Data/.Trashes/501", "App",
                {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.1"}}, {"kskt"});
  ::setenv("KIVO_APPLICATION_ROOTS", (sandbox_.root() + "/Volumes:" + apps_).c_str(), 1);
  // Both bundles that open kskt match the prefix "22.1", and the root holding the trashed one is
  // listed first, so only its place in a Trash can rule it out.
  MakeAppBundle(apps_ + "/Later", "App", {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "22.1.5"}},
                {"kskt"});
  info = Ask("com.vendor.app", "22.1", "kskt");
  ::unsetenv("KIVO_APPLICATION_ROOTS");
  EXPECT_EQ(info.installed, 1);
  EXPECT_EQ(std::string(info.bundlePath), apps_ + "/Later/App.app");
}

// A registry that records what it was asked.
class RecordingRegistry : public kivo::platform::ApplicationRegistry {
 public:
  // Ties the global registry to this object's lifetime; the destructor resets it so that no
  // pointer to a dead local object stays behind.
  RecordingRegistry() { kivo::platform::SetApplicationRegistryForTesting(this); }
  ~RecordingRegistry() override { kivo::platform::SetApplicationRegistryForTesting(nullptr); }

  std::string pathForBundleIdentifier(const std::string&) override { return answer; }
  // The probe has to be examined during this call, because it is expected to be gone once the
  // lookup returns.
  std::vector<std::string> applicationsForFile(const std::string& filePath) override {
    probe = filePath;
    struct stat st {};
    probeWasFile = ::lstat(filePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    std::string folder = filePath.substr(0, filePath.rfind('/'));
    // The mask drops the file type and keeps all permission bits, so the later comparison with
    // 0700 is exact.
    folderMode = ::lstat(folder.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    return {answer};
  }
  bool infoDictionary(const std::string&, std::map<std::string, std::string>& entries) override {
    entries = {{"CFBundleIdentifier", "com.vendor.app"}, {"CFBundleVersion", "1.0"}};
    return true;
  }

  std::string answer;
  std::string probe;
  bool probeWasFile = false;
  unsigned folderMode = 0;
};

TEST(NativeInstallStateProbe, ProbeFileIsPrivateAndRemoved) {
  RecordingRegistry registry;
  registry.answer = "/Apps/App.app";
  NativeProductInfo info = Ask("com.vendor.app", "1", "kskt");
  EXPECT_EQ(info.installed, 1);
  // Searching backwards from position 0 tests only the start of the string. It is an ASSERT
  // because the next line would throw on an empty probe.
  ASSERT_EQ(registry.probe.rfind("/tmp/.tempdir", 0), 0u) << registry.probe;
  EXPECT_EQ(registry.probe.substr(registry.probe.rfind('/')), "/test.kskt");
  EXPECT_TRUE(registry.probeWasFile);
  EXPECT_EQ(registry.folderMode, 0700u);
  struct stat st {};
  EXPECT_NE(::lstat(registry.probe.c_str(), &st), 0);
  EXPECT_NE(::lstat(registry.probe.substr(0, registry.probe.rfind('/')).c_str(), &st), 0);

  // An extension names one part of a file name only.
  registry.probe.clear();
  info = Ask("com.vendor.app", "1", "x/../../etc/kskt");
  // The registry would have named a bundle for any file, so 0 and an empty probe show that it was
  // not asked.
  EXPECT_EQ(info.installed, 0);
  EXPECT_TRUE(registry.probe.empty());
}

TEST(NativeInstallStateProbe, OutputsAreCutToTheirBuffers) {
  RecordingRegistry registry;
  // The path has 1 + 1500 + 1 + 600 + 4 = 2106 characters and its folder 1501. Both are cut at
  // 1023, so both outputs hold the same text.
  registry.answer = "/" + std::string(1500, 'a') + "/" + std::string(600, 'b') + ".app";
  const NativeProductInfo info = Ask("com.vendor.app", "1.0");
  EXPECT_EQ(info.installed, 1);
  EXPECT_EQ(std::strlen(info.bundlePath), 1023u);
  EXPECT_EQ(std::string(info.bundlePath), registry.answer.substr(0, 1023));
  EXPECT_EQ(std::string(info.installLocation), registry.answer.substr(0, 1023));
}

}  // namespace
