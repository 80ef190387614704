// The binding to the installed-product query library, over the stand-in library.
#include "workflow/FWPIMInterfaceHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "platform/StandardFolders.h"
#include "support/FwpimTestSupport.h"
#include "support/Sandbox.h"

namespace {

using fwpimtest::FolderWithLibrary;

// "<name>=<text>" of every element below the root, in document order.
std::vector<std::string> Elements(const std::string& xml) {
  KivoUtils::XMLParser1 parser;
  std::vector<std::string> out;
  // XML that does not parse gives an empty list, which fails the comparisons in the test below,
  // since each of them expects elements.
  if (!parser.initWithXMLString(xml)) return out;
  int32_t count = 0;
  auto list = parser.getNodeListForXQuery("/DriverInfo//*", &count);
  for (int32_t i = 0; i < count; ++i) {
    auto node = parser.getNodeAtIndexFromNodeList(list, i);
    std::string name, value;
    parser.getNodeTag(node, name);
    // The value of an element with children is the joined text of those children, so ProductInfo
    // over KSKT, 1.0 and osx10-64 reads "KSKT1.0osx10-64".
    parser.getNodeValueAtIndexFromNodeList(list, i, value);
    out.push_back(name + "=" + value);
  }
  return out;
}

// Scope 1 adds AllUsers and scope 0 adds CheckInSameUserContext; the other values tried, 2 and -1,
// add neither. InstallLanguage appears only for a non-empty language, while RequestInfo is present
// even when it has no children.
TEST(FWPIMStatusRequest, LanguageAndScopeElements) {
  struct Case {
    const char* language;
    int32_t scope;
    std::vector<std::string> request;
  };
  const std::vector<std::string> product = {"ProductInfo=KSKT1.0osx10-64", "SAPCode=KSKT", "CodexVersion=1.0",
                                            "Platform=osx10-64"};
  // Puts the four product elements in front, so each case lists only what follows them in document
  // order.
  auto with = [&](std::vector<std::string> request) {
    std::vector<std::string> all = product;
    all.insert(all.end(), request.begin(), request.end());
    return all;
  };
  // In the third case RequestInfo reads "fr_FRtrue": the text "fr_FR" of InstallLanguage followed
  // by "true" of AllUsers, which also pins the order of the two.
  const Case cases[] = {
      {"", 1, with({"RequestInfo=true", "AllUsers=true"})},
      {"", 0, with({"RequestInfo=true", "CheckInSameUserContext=true"})},
      {"fr_FR", 1, with({"RequestInfo=fr_FRtrue", "InstallLanguage=fr_FR", "AllUsers=true"})},
      {"fr_FR", 2, with({"RequestInfo=fr_FR", "InstallLanguage=fr_FR"})},
      {"", 2, with({"RequestInfo="})},
      {"", -1, with({"RequestInfo="})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Elements(FWPIMInterfaceHelper::buildStatusRequest("KSKT", "1.0", "osx10-64", c.language, c.scope)),
              c.request)
        << c.language << " " << c.scope;
  }
  // Values stay text.
  const std::string xml = FWPIMInterfaceHelper::buildStatusRequest("<A&B>", "1\"", "p", "", 1);
  // Index 0 is the parent ProductInfo, so SAPCode is at 1. The angle brackets and the ampersand
  // only come back intact if they were escaped when the request was built.
  EXPECT_EQ(Elements(xml)[1], "SAPCode=<A&B>");
}

class FWPIMInterfaceHelperTest : public ::testing::Test {
 protected:
  // The executable path override is not part of the fixture and would outlast it, so it is reset
  // here after each test, even when an ASSERT left the test body early.
  ~FWPIMInterfaceHelperTest() override { kivo::platform::SetExecutablePathOverride(""); }

  // The result of mkdir is ignored, so a folder that already exists is fine; the name must be a
  // single component, as parents are not made.
  std::string InstallFolder(const std::string& name) {
    const std::string folder = sandbox_.base() + "/" + name;
    ::mkdir(folder.c_str(), 0755);
    return folder;
  }

  // The sandbox must stay declared before environment_, whose initializer uses its root.
  kivo::test::Sandbox sandbox_;
  fwpimtest::LibraryEnvironment environment_{sandbox_.root()};
  fwpimtest::LogLines log_;
};

TEST_F(FWPIMInterfaceHelperTest, InstalledWhenRecordedWithAnExistingFolder) {
  // The library is loaded before any product is recorded, so the answers below depend on the
  // records being read at the time of the call.
  FWPIMInterfaceHelper helper(FolderWithLibrary(KIVO_FWPIM_LIBRARY, sandbox_.base() + "/lib"));
  ASSERT_TRUE(helper.isLoaded());
  fwpimtest::RecordProduct("KSKT", "1.0", "64Bit", 1, InstallFolder("kskt"));
  // This folder is never made, which leaves KSKU with a good status but nothing on disk; KSKV is
  // the reverse, with a folder and status 0.
  fwpimtest::RecordProduct("KSKU", "2.0", "64Bit", 2, sandbox_.base() + "/gone");
  fwpimtest::RecordProduct("KSKV", "3.0", "64Bit", 0, InstallFolder("kskv"));
  fwpimtest::RecordProduct("KSKW", "4.0", "Arm64Bit", 1, InstallFolder("kskw"));
  struct Case {
    const char* sap;
    const char* version;
    const char* platform;
    bool installed;
  };
  // KSKT fails for osx10 because its row is 64Bit, and for 1.1 because no such version is
  // recorded. KSKW is found through macarm64, which here leads to the Arm64Bit row. The code with
  // quotes in it is compared as plain text and matches nothing.
  const Case cases[] = {
      {"KSKT", "1.0", "osx10-64", true}, {"KSKT", "1.0", "osx10", false},  {"KSKT", "1.1", "osx10-64", false},
      {"KSKU", "2.0", "osx10-64", false}, {"KSKV", "3.0", "osx10-64", false}, {"KSKW", "4.0", "macarm64", true},
      {"KSKT' OR '1'='1", "1.0", "osx10-64", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper.getProductInstallStatus(c.sap, c.version, c.platform, "", 1), c.installed)
        << c.sap << " " << c.platform;
  }
  // The negative answers above are ordinary results and leave no log line; only a failing call
  // does.
  EXPECT_TRUE(log_.all().empty());

  // A failing library call counts as not installed.
  environment_.scriptError(7);
  // This is the query that returned true above, so the scripted error alone makes it false.
  EXPECT_FALSE(helper.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1));
  EXPECT_TRUE(log_.contains("40 FWPIMInterfaceHelper fwpimGetProductInstallStatus() returned error - 7"));
}

TEST_F(FWPIMInterfaceHelperTest, MissingLibraryOrFunctionMeansNotInstalled) {
  // The product is recorded with an existing folder, so a working library would answer true and
  // each false below comes from the binding.
  fwpimtest::RecordProduct("KSKT", "1.0", "64Bit", 1, InstallFolder("kskt"));
  FWPIMInterfaceHelper none(sandbox_.base() + "/empty");
  EXPECT_FALSE(none.isLoaded());
  EXPECT_FALSE(none.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1));
  EXPECT_TRUE(log_.contains("40 FWPIMInterfaceHelper FWPIM DLL is not loaded, something is wrong."));

  FWPIMInterfaceHelper partial(FolderWithLibrary(KIVO_FWPIM_WITHOUT_STATUS_LIBRARY, sandbox_.base() + "/partial"));
  // Loading succeeds without the status function; its absence only shows, and is logged, when the
  // status is asked for.
  EXPECT_TRUE(partial.isLoaded());
  EXPECT_FALSE(partial.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1));
  EXPECT_TRUE(log_.contains(
      "40 FWPIMInterfaceHelper Could not get handle to FWPIM DLL :: fwpimGetProductInstallStatus()"));

  // A file that is no library.
  const std::string junk = sandbox_.base() + "/junk";
  ::mkdir(junk.c_str(), 0755);
  { std::ofstream(junk + "/FWPIM.dylib") << "not a library"; }
  // The file has the expected name but cannot be loaded, which ends the same way as a folder
  // without a library.
  FWPIMInterfaceHelper broken(junk);
  EXPECT_FALSE(broken.isLoaded());
  EXPECT_FALSE(broken.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1));
}

// An empty folder argument makes the helper search for the library itself. The two places hold
// different variants, so the answer for KSKT tells which one was loaded.
TEST_F(FWPIMInterfaceHelperTest, LibraryBesideTheBundleElseInTheDesktopCommonFolder) {
  fwpimtest::RecordProduct("KSKT", "1.0", "64Bit", 1, InstallFolder("kskt"));
  // The installer runs from <base>/Volumes/Install.app: its FWBox is <base>/FWBox.
  kivo::platform::SetExecutablePathOverride(sandbox_.base() + "/Volumes/Install.app/Contents/MacOS/Install");
  const std::string common = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox";
  FolderWithLibrary(KIVO_FWPIM_WITHOUT_STATUS_LIBRARY, common);
  {
    // Nothing lies beside the bundle yet, so the search goes on to the common folder.
    FWPIMInterfaceHelper fallback("");
    EXPECT_TRUE(fallback.isLoaded());
    EXPECT_FALSE(fallback.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1)) << "the variant was loaded";
  }
  FolderWithLibrary(KIVO_FWPIM_LIBRARY, sandbox_.base() + "/FWBox");
  FWPIMInterfaceHelper beside("");
  // The variant is still in the common folder, so true shows that the folder beside the bundle is
  // tried first.
  EXPECT_TRUE(beside.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1));
}

// A temporary copy of the installer (an uninstall relaunched from "/tmp/<GUID>/") looks for the
// library beside its original bundle, never beside the copy: there "<tmp>/FWBox" is a folder any user
// can make. And a library another user planted there is never loaded, copy or not.
TEST_F(FWPIMInterfaceHelperTest, ACopyInTheTemporaryFolderNeverLoadsALibraryPlantedThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  constexpr uid_t kOther = 4242;
  fwpimtest::RecordProduct("KSKT", "1.0", "64Bit", 1, InstallFolder("kskt"));
  // The machine's temporary folder: root's, open to everybody, sticky.
  const std::string tmp = InstallFolder("tmp");
  // Set by chmod because InstallFolder makes the folder with 0755, and a mode given to mkdir would
  // be cut by the umask.
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  // Another user's library, which would answer "installed".
  const std::string planted = FolderWithLibrary(KIVO_FWPIM_LIBRARY, tmp + "/FWBox");
  // Both the folder and the library in it are handed over, so neither belongs to the user running
  // the test.
  ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((planted + "/FWPIM.dylib").c_str(), kOther, kOther), 0);
  // The original bundle, with the variant without the status function beside it.
  FolderWithLibrary(KIVO_FWPIM_WITHOUT_STATUS_LIBRARY, sandbox_.base() + "/dist/FWBox");
  // Only this path is recorded; the bundle itself is never made. The FWBox that belongs to it is
  // two levels up, in dist.
  const std::string original = sandbox_.base() + "/dist/Volumes/Install.app";

  struct Case {
    const char* name;
    bool recorded;  // the copy's folder records where the original lies
    bool loaded;
  };
  // With the record, the variant in dist is loaded; without it, no library is loaded at all,
  // although the planted one lies in the copy's neighbouring FWBox.
  const Case cases[] = {
      {"a copy that knows its original", true, true},
      {"a copy that does not", false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The single digit completes the first group to eight characters, giving 00000000 and
    // 00000001, so this form holds for up to ten cases.
    const std::string folder = tmp + "/0000000" + std::to_string(index++) + "-0000-0000-0000-000000000000";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (c.recorded) {
      // The stream is a temporary that closes at the end of this statement, so the path is
      // completely written before the helper looks for it.
      std::ofstream(folder + "/" + KivoUtils::FileUtils::kTranslocationRecordName) << original;
      ASSERT_EQ(::chmod((folder + "/" + KivoUtils::FileUtils::kTranslocationRecordName).c_str(), 0600), 0);
    }
    kivo::platform::SetExecutablePathOverride(folder + "/Install.app/Contents/MacOS/Install");
    FWPIMInterfaceHelper helper("");
    EXPECT_EQ(helper.isLoaded(), c.loaded);
    // False is expected in both cases: the variant in dist has no status function, so only the
    // planted library could answer true for the recorded product.
    EXPECT_FALSE(helper.getProductInstallStatus("KSKT", "1.0", "osx10-64", "", 1)) << "the planted library answered";
  }
}

TEST(FWPIMInterfaceHelperInstance, FirstCallWinsAndIsRaceFree) {
  // Sized before the threads start, so each one writes its own slot without a lock and the vector
  // never moves; the slots are read after the joins.
  std::vector<FWPIMInterfaceHelper*> seen(8, nullptr);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i) {
    // The threads spin until go is set, so that their first calls to getInstance fall as close
    // together as possible.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = FWPIMInterfaceHelper::getInstance(fwpimtest::SharedLibraryFolder());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (auto* instance : seen) EXPECT_EQ(instance, seen.front());
  // A later call gets the existing instance and its folder argument has no effect, even one that
  // could not supply a library.
  EXPECT_EQ(FWPIMInterfaceHelper::getInstance("/nowhere"), seen.front());
  EXPECT_TRUE(seen.front()->isLoaded());
}

}  // namespace

namespace {

TEST(FWPIMStandIn, RecordsItsVersionLikeTheSuiteLibraries) {
  KivoUtils::StringUtils::PackageVersion version{};
  // An ASSERT, because the text built below means nothing if no version was read from the library.
  ASSERT_TRUE(KivoUtils::FileUtils::GetDynamicLibraryVersion(KIVO_FWPIM_LIBRARY, version));
  std::string text;
  KivoUtils::StringUtils::GetPackageVersionStringFromPackageVersion(version, text);
  EXPECT_EQ(text.rfind("5.2.0.14", 0), 0u) << text;
}

}  // namespace
