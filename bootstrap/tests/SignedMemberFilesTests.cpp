// Signed member files of the installer bundle: which files each mode requires, the signature list
// in resources/AppInfo.json, the check of ApplicationInfo.xml, and the verification key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BootstrapSeams.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/VerificationKey.h"
#include "platform/Profile.h"
#include "support/BundleFixture.h"
#include "support/FifoWatchdog.h"
#include "support/MetadataSigner.h"
#include "support/Sandbox.h"
#include "support/SinkRecorder.h"

namespace {

using kivo::test::BundleFixture;
using KivoUtils::CryptUtils;
using Entries = std::vector<std::pair<std::string, std::string>>;  // MemberPath, MemberGUID

// NOAPP is named here but writeProduct() gives it no Application.json, so it stands for a
// dependency that the list of required files has to pass over.
const char kDriver[] =
    "<DriverInfo><ProductInfo><SAPCode>ABCD</SAPCode><EsdDirectory>./ABC/</EsdDirectory>"
    "<Dependencies><Dependency><EsdDirectory>./DEP/</EsdDirectory></Dependency>"
    "<Dependency><EsdDirectory>./NOAPP/</EsdDirectory></Dependency></Dependencies>"
    "</ProductInfo></DriverInfo>";

// Two products, the first with a dependency: products come before dependencies in the list.
const char kSuite[] =
    "<SuiteInfo><ProductInfos>"
    "<ProductInfo><InstallData><FWData><EsdDirectory>./products/P1/</EsdDirectory>"
    "<Dependencies><Dependency><EsdDirectory>./products/D1/</EsdDirectory></Dependency></Dependencies>"
    "</FWData></InstallData></ProductInfo>"
    "<ProductInfo><InstallData><FWData><EsdDirectory>./products/P2/</EsdDirectory></FWData></InstallData>"
    "</ProductInfo></ProductInfos></SuiteInfo>";

// The fixture builds a bundle in a sandbox, signs its files with a key pair of its own and hands
// the public half to the deployment settings. A test writes the member files, then signs them into
// an AppInfo.json, then runs the check on context_ and reads the outcome from the sink. The order
// matters, because a signature covers the bytes that lie on disk when it is made.
class SignedMemberFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap_seams::ResetAll();
    DeploymentConfig::Reset();
    // The key goes in after the reset, which would otherwise drop it again. From here on,
    // signatures made by signer_ verify until a test sets another key.
    DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, signer_.publicKey());
  }
  // Seams and settings outlive the fixture object. ApplicationInfoCheck installs a lambda that
  // refers to its own locals, so it has to be gone before another test runs.
  void TearDown() override {
    bootstrap_seams::ResetAll();
    DeploymentConfig::Reset();
  }

  // Joins without normalising anything. The tests compare the result with the paths of the code
  // under test as plain strings, so both have to spell a path the same way.
  std::string at(const std::string& relative) const { return bundle_.bundleFolder() + "/" + relative; }
  std::string executable() const { return bundle_.app() + "/Contents/MacOS/Install"; }

  // The member files of a product bundle and of a suite bundle.
  void writeProduct() {
    // Writes fixed contents, so calling this again brings back the exact bytes that earlier
    // signatures were made for. The loops below rely on that to reuse one signed list.
    bundle_.writeBeside("products/Driver.xml", kDriver);
    bundle_.writeBeside("products/ABC/Application.json", "{\"SAPCode\":\"ABCD\"}");
    bundle_.writeBeside("products/DEP/Application.json", "{\"SAPCode\":\"DEPS\"}");
    bundle_.writeBeside("resources/Config.xml", "<Config><UIConfig/></Config>");
  }
  void writeSuite() {
    bundle_.writeBeside("products/SuiteInfo.xml", kSuite);
    bundle_.writeBeside("products/P1/Application.json", "{\"SAPCode\":\"P1\"}");
    bundle_.writeBeside("products/P2/Application.json", "{\"SAPCode\":\"P2\"}");
    bundle_.writeBeside("products/D1/Application.json", "{\"SAPCode\":\"D1\"}");
    bundle_.writeBeside("resources/Config.xml", "<Config><UIConfig/></Config>");
  }

  // An entry signing the file that lies at the member path now.
  Entries::value_type signedEntry(const std::string& member) const {
    // The entry keeps the relative path while the signature is made from the absolute one. It is a
    // snapshot: changing the file afterwards makes the entry stale, which several failure cases
    // use.
    return {member, signer_.signFile(at(member))};
  }
  Entries signedEntries(const std::vector<std::string>& members) const {
    Entries entries;
    for (const auto& m : members) entries.push_back(signedEntry(m));
    return entries;
  }
  // Puts paths and signatures into the JSON text without escaping, so they must not hold quotes or
  // backslashes. The order of the entries is kept, which matters when a path is listed twice. No
  // entries give an empty array.
  void writeAppInfo(const Entries& entries, const std::string& preamble = "") {
    std::string json = preamble + "{\"version\":\"1.0\",\"MemberGUIDS\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) json += ",";
      json += "{\"MemberPath\":\"" + entries[i].first + "\",\"MemberGUID\":\"" + entries[i].second + "\"}";
    }
    bundle_.writeBeside("resources/AppInfo.json", json + "]}");
  }

  // Does not empty context_.metadataSignatures. A test that verifies more than once clears the map
  // itself, so that entries of the previous run cannot count in the next.
  bool verify(int32_t mode) {
    context_.mode = mode;
    return context_.verifyAppInfoJson();
  }
  // Joins the fatal messages without a separator. Comparing the result with one expected message
  // therefore also shows that no second fatal line was written.
  std::string fatal() const {
    std::string text;
    for (const auto& line : sink_.lines()) {
      if (line.level == kivo::LOG_FATAL) text += line.message;
    }
    return text;
  }

  // The order of these members counts: bundle_ is constructed from sandbox_, so sandbox_ has to be
  // declared first. Destruction runs the other way round, and the bundle goes before the sandbox.
  kivo::test::Sandbox sandbox_;
  BundleFixture bundle_{sandbox_, "dist"};
  kivo::test::SinkRecorder sink_;
  kivo::test::MetadataSigner signer_;
  ApplicationContext context_;
};

// The executable's member path relative to the folder that holds the bundle.
const char kExecutableMember[] = "Install.app/Contents/MacOS/Install";

// ---- The files each mode requires ----

TEST_F(SignedMemberFilesTest, RequiredFilesPerMode) {
  // One row: write() adds files to the bundle, then the list for the mode is compared with the
  // expected paths, order included.
  struct Case {
    const char* name;
    std::function<void()> write;
    int32_t mode;
    std::vector<std::string> expected;  // relative to the folder of the bundle
  };
  const std::vector<Case> cases = {
      // Files stay from case to case: the cases without files come first.
      {"no description: executable, description and settings file are still required", [] {}, 0,
       {kExecutableMember, "products/Driver.xml", "resources/Config.xml"}},
      {"uninstall mode asks for the driver like product mode", [] {}, 1,
       {kExecutableMember, "products/Driver.xml", "resources/Config.xml"}},
      {"product: products then dependencies, ./X/ becomes X, folders without Application.json skipped",
       [this] { writeProduct(); }, 0,
       {kExecutableMember, "products/Driver.xml", "products/ABC/Application.json", "products/DEP/Application.json",
        "resources/Config.xml"}},
      {"suite: the suite file, products in document order, then dependencies",
       [this] { writeSuite(); }, 4,
       {kExecutableMember, "products/SuiteInfo.xml", "products/P1/Application.json", "products/P2/Application.json",
        "products/D1/Application.json", "resources/Config.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    // A fresh vector for each case, because getSignedMetadataFiles() appends to what it is given.
    std::vector<std::string> files;
    FWBSUtils::getSignedMetadataFiles(&c.mode, files);
    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back(at(e));
    EXPECT_EQ(expected, files);
  }
  // The product files are still on disk from the third case, so five paths follow the existing
  // element: executable, driver, ABC, DEP and settings file. That makes 6 in all, with the
  // executable at index 1 and the driver at index 2.
  std::vector<std::string> files = {"kept"};
  FWBSUtils::getSignedMetadataFiles(nullptr, files);  // no mode: product mode; appends
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ("kept", files[0]);
  EXPECT_EQ(at("products/Driver.xml"), files[2]);
}

// The driver names four folders: two spellings of the parent folder, a link that leads out of
// "products" and a link that stays inside. An Application.json exists behind each of them, so a
// dropped folder was dropped for its place and not for a missing file.
TEST_F(SignedMemberFilesTest, ProductFolderNamesNeverLeaveTheProductsFolder) {
  // Each of these would otherwise name an Application.json outside "products".
  bundle_.writeBeside("Application.json", "{}");
  const std::string outside = sandbox_.base() + "/elsewhere";
  BundleFixture::Write(outside + "/Application.json", "{}");
  ::mkdir(at("products").c_str(), 0755);
  // The target is an absolute path outside the bundle. The name LNK looks harmless as text, so the
  // folder can be ruled out only by following the link.
  ASSERT_EQ(0, ::symlink(outside.c_str(), at("products/LNK").c_str()));
  bundle_.writeBeside("products/ABC/Application.json", "{}");
  // A relative target is resolved from the folder that holds the link, so "ABC" means
  // products/ABC.
  ASSERT_EQ(0, ::symlink("ABC", at("products/INSIDE").c_str()));  // a link within the folder is fine
  bundle_.writeBeside("products/Driver.xml",
                      "<DriverInfo><ProductInfo><EsdDirectory>..</EsdDirectory><Dependencies>"
                      "<Dependency><EsdDirectory>/../</EsdDirectory></Dependency>"
                      "<Dependency><EsdDirectory>./LNK/</EsdDirectory></Dependency>"
                      "<Dependency><EsdDirectory>./INSIDE/</EsdDirectory></Dependency>"
                      "</Dependencies></ProductInfo></DriverInfo>");
  std::vector<std::string> files;
  const int32_t mode = 0;
  FWBSUtils::getSignedMetadataFiles(&mode, files);
  // The path keeps the name from the driver, INSIDE, and not the link's target. ABC is absent
  // because no EsdDirectory names it. Config.xml is expected although this test does not write it,
  // since the settings file is required whether or not it exists.
  const std::vector<std::string> expected = {executable(), at("products/Driver.xml"),
                                             at("products/INSIDE/Application.json"), at("resources/Config.xml")};
  EXPECT_EQ(expected, files);
  // The messages name the folder without its "./" and slashes: "./LNK/" is reported as 'LNK'.
  EXPECT_TRUE(sink_.contains("'..' does not lie in the products folder"));
  EXPECT_TRUE(sink_.contains("'LNK' does not lie in the products folder"));
}

// ---- The signature list ----

TEST_F(SignedMemberFilesTest, ProductBundleWithEveryFileSignedPasses) {
  writeProduct();
  // The executable comes first, which puts the driver at index 1 for the comparison further down.
  Entries entries = {signedEntry(kExecutableMember)};
  for (const auto& member : {"products/Driver.xml", "products/ABC/Application.json",
                             "products/DEP/Application.json", "resources/Config.xml"}) {
    entries.push_back(signedEntry(member));
  }
  entries.push_back({"products/Unrelated.txt", "not checked"});  // extra entries do no harm
  writeAppInfo(entries, "// comments are accepted\n");
  EXPECT_TRUE(verify(0)) << sink_.all();
  // The list holds relative member paths, but the map is keyed by absolute path.
  // verifyApplicationInfo() later looks up its signature in this same map.
  EXPECT_EQ(entries[1].second, context_.metadataSignatures.at(at("products/Driver.xml")));
  // Five required files and the unrelated one: an entry that no mode asks for is still recorded,
  // though its signature is not checked.
  EXPECT_EQ(6u, context_.metadataSignatures.size());
  EXPECT_EQ("", fatal());
}

// Each case spoils one thing in a bundle that would otherwise pass, and the fatal text must name
// the first file that fails. The two messages mean different things: "does not exist" reports a
// required path without an entry in the list, "Verification failed" an entry whose file does not
// match.
TEST_F(SignedMemberFilesTest, FailuresNameTheFirstFileThatFails) {
  writeProduct();
  writeSuite();
  // The cases address these entries by index: 0 executable, 1 driver, 2 ABC, 3 DEP, 4 settings
  // file. The signatures are made once and stay valid because the loop restores the same bytes
  // before each case.
  const Entries good = signedEntries({kExecutableMember, "products/Driver.xml", "products/ABC/Application.json",
                                      "products/DEP/Application.json", "resources/Config.xml"});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int32_t mode;
    std::string failure;  // "" when the check passes
  };
  const std::vector<Case> cases = {
      {"no AppInfo.json", [this] { ::unlink(at("resources/AppInfo.json").c_str()); }, 0,
       "The AppInfo.json file is missing"},
      {"AppInfo.json is not JSON", [this] { bundle_.writeBeside("resources/AppInfo.json", "{\"MemberGUIDS\":["); }, 0,
       "The AppInfo.json file is missing"},
      {"AppInfo.json is a JSON array", [this] { bundle_.writeBeside("resources/AppInfo.json", "[]"); }, 0,
       "The AppInfo.json file is missing"},
      {"settings file neither listed nor present",
       [&] {
         ::unlink(at("resources/Config.xml").c_str());
         // Leaves out the last entry, the one for Config.xml. With neither entry nor file, the
         // missing entry decides the message.
         writeAppInfo(Entries(good.begin(), good.end() - 1));
       },
       0, "Metadata file does not exist at path " + at("resources/Config.xml")},
      {"settings file listed but missing",
       [&] {
         // Here the entry remains and the file goes, so the failure is one of verification, unlike
         // in the case before.
         writeAppInfo(good);
         ::unlink(at("resources/Config.xml").c_str());
       },
       0, "Verification failed for file " + at("resources/Config.xml")},
      {"driver signed for other bytes; later entries are not reached",
       [&] {
         Entries e = good;
         // A well-formed signature by the right key, but over another file's bytes. Entry 4 is
         // spoiled too, and its absence from the expected text shows that checking stops at the
         // driver.
         e[1].second = signer_.signFile(at("products/ABC/Application.json"));
         e[4].second = "broken";
         writeAppInfo(e);
       },
       0, "Verification failed for file " + at("products/Driver.xml")},
      {"an Application.json changed after signing",
       [&] {
         writeAppInfo(good);
         // One letter differs, DEPS against DEPX, and the length stays the same, so nothing but
         // the content can give the change away.
         bundle_.writeBeside("products/DEP/Application.json", "{\"SAPCode\":\"DEPX\"}");
       },
       0, "Verification failed for file " + at("products/DEP/Application.json")},
      {"two entries for a path: the first (bad) one counts",
       [&] {
         Entries e = good;
         // Inserted ahead of the good driver entry, which moves to index 2. The signature is the
         // executable's, genuine but for other bytes.
         e.insert(e.begin() + 1, {"products/Driver.xml", good[0].second});
         writeAppInfo(e);
       },
       0, "Verification failed for file " + at("products/Driver.xml")},
      {"two entries for a path: the first (good) one counts",
       [&] {
         Entries e = good;
         // Appended after the good entry at index 1, so this bad one has to be ignored.
         e.push_back({"products/Driver.xml", "AAAA"});
         writeAppInfo(e);
       },
       0, ""},
      {"suite mode needs the suite file, not the driver",
       [&] {
         // Signed here and not taken from good, which has no suite entries. The suite files were
         // written before the loop, and no case alters them.
         writeAppInfo(signedEntries({kExecutableMember, "products/SuiteInfo.xml", "products/P1/Application.json",
                                     "products/P2/Application.json", "products/D1/Application.json",
                                     "resources/Config.xml"}));
       },
       4, ""},
      {"product mode does not accept a list made for the suite",
       [&] {
         // Driver.xml does lie on disk at this point. The message still says it does not exist,
         // because what is missing is its entry in the list.
         writeAppInfo(signedEntries({kExecutableMember, "products/SuiteInfo.xml", "resources/Config.xml"}));
       },
       0, "Metadata file does not exist at path " + at("products/Driver.xml")},
      {"the executable changed after signing",
       [&] {
         writeAppInfo(good);
         BundleFixture::Write(executable(), "#!/bin/sh\nexit 1\n");
       },
       0, "Verification failed for file " + executable()},
      {"signatures made with another key",
       [&] {
         writeAppInfo(good);
         // A temporary signer brings a key pair of its own. The signatures stay well formed but do
         // not fit this key, and the executable is named because it is checked first.
         DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, kivo::test::MetadataSigner().publicKey());
       },
       0, "Verification failed for file " + executable()},
      {"no usable key in the deployment settings",
       [&] {
         writeAppInfo(good);
         // Text that is no key yields an empty key record, as VerificationKeyRecords shows, and a
         // check with an empty record fails. A broken setting thus stops the run at the first
         // file.
         DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, "not a key");
       },
       0, "Verification failed for file " + executable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh files and settings for each case.
    writeProduct();
    // Undoes the case that rewrites the executable. These must be the bytes that were signed for
    // good, or the cases after it would fail at the executable.
    BundleFixture::Write(executable(), "#!/bin/sh\n");
    DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, signer_.publicKey());
    context_.metadataSignatures.clear();
    // Written before arrange(), so that a case can delete or replace the list and a case that does
    // neither has a good one.
    writeAppInfo(good);
    // Created anew for each case, after the set-up, so fatal lines of earlier cases do not end up
    // in fatalText.
    kivo::test::SinkRecorder sink;
    c.arrange();
    context_.mode = c.mode;
    const bool passed = context_.verifyAppInfoJson();
    EXPECT_EQ(c.failure.empty(), passed);
    std::string fatalText;
    for (const auto& line : sink.lines()) {
      if (line.level == kivo::LOG_FATAL) fatalText += line.message;
    }
    // Compares the whole text. A passing case expects "", so it must not have written any fatal
    // line either.
    EXPECT_EQ(c.failure, fatalText);
  }
}

// The contents could be in order here; what fails is the kind of file. Reading through such a path
// could return data from outside the bundle, or not return at all.
TEST_F(SignedMemberFilesTest, BundleFilesThatAreNotRegularFilesFailTheCheck) {
  writeProduct();
  const Entries good = signedEntries({kExecutableMember, "products/Driver.xml", "products/ABC/Application.json",
                                      "products/DEP/Application.json", "resources/Config.xml"});
  const std::string list = at("resources/AppInfo.json");
  const std::string driver = at("products/Driver.xml");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"AppInfo.json is a link to an endless device",
       [&] {
         ::unlink(list.c_str());
         // An ASSERT inside a lambda leaves just the lambda. A failed link would be reported, and
         // the loop would go on with this case.
         ASSERT_EQ(0, ::symlink("/dev/zero", list.c_str()));
       },
       "The AppInfo.json file is missing"},
      {"AppInfo.json is a link to a good list outside the bundle",
       [&] {
         const std::string outside = sandbox_.base() + "/AppInfo.json";
         // The list is moved, not changed, so it would verify if it were read. Being reached
         // through a link is the sole reason for the failure.
         ASSERT_EQ(0, ::rename(list.c_str(), outside.c_str()));
         ASSERT_EQ(0, ::symlink(outside.c_str(), list.c_str()));
       },
       "The AppInfo.json file is missing"},
      {"the driver is a FIFO",
       [&] {
         ::unlink(driver.c_str());
         // Opening a FIFO for reading normally blocks until a writer opens it, and there is none.
         // The check therefore has to notice the file type without such an open.
         ASSERT_EQ(0, ::mkfifo(driver.c_str(), 0600));
       },
       "Verification failed for file " + driver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unlinks at the end of each round matter to this write: without them it would go into the
    // FIFO, and the list below would be written through the link to its target.
    writeProduct();
    writeAppInfo(good);
    context_.metadataSignatures.clear();
    kivo::test::SinkRecorder sink;
    c.arrange();
    // Starts as true so that a check that did not run to its end fails the EXPECT_FALSE below.
    bool passed = true;
    EXPECT_TRUE(kivo::test::EndsWithoutAWriter(driver, [&] { passed = verify(0); }))
        << "the driver was read as a FIFO";
    EXPECT_FALSE(passed);
    std::string fatalText;
    for (const auto& line : sink.lines()) {
      if (line.level == kivo::LOG_FATAL) fatalText += line.message;
    }
    EXPECT_EQ(c.failure, fatalText);
    ::unlink(list.c_str());
    ::unlink(driver.c_str());
  }
}

// The signed list says Driver.xml, but a volume that ignores case would also open driver.xml. A
// lone other spelling is accepted as the same file; two spellings side by side make the check
// fail, even though the listed one is intact.
TEST_F(SignedMemberFilesTest, BundleFileNamesMatchAsOnACaseInsensitiveVolume) {
  writeProduct();
  const Entries good = signedEntries({kExecutableMember, "products/Driver.xml", "products/ABC/Application.json",
                                      "products/DEP/Application.json", "resources/Config.xml"});
  writeAppInfo(good);
  // Only a lower-case driver.xml: it is the file that the entry for Driver.xml signs.
  ASSERT_EQ(0, ::rename(at("products/Driver.xml").c_str(), at("products/driver.xml").c_str()));
  EXPECT_TRUE(verify(0)) << sink_.all();

  // Beside the signed driver lies a second spelling that a reader could open instead.
  ASSERT_EQ(0, ::rename(at("products/driver.xml").c_str(), at("products/Driver.xml").c_str()));
  // On a case-sensitive volume this adds a second file. Where case is ignored it overwrites the
  // signed driver instead, and the check fails for its content.
  bundle_.writeBeside("products/driver.xml", "<DriverInfo><ProductInfo><SAPCode>EVIL</SAPCode></ProductInfo></DriverInfo>");
  context_.metadataSignatures.clear();
  EXPECT_FALSE(verify(0));
  EXPECT_NE(std::string::npos, fatal().find("Verification failed for file " + at("products/Driver.xml")));
}

// ---- ApplicationInfo.xml and the desktop manager's installer library ----

TEST_F(SignedMemberFilesTest, ApplicationInfoCheck) {
  // Walks one context through the stages of the check: a mode that skips it, no entry, a wrong
  // signature, a good signature, and then the library's own code signature. Each stage gets past
  // the point where the previous one stopped.
  const std::string member = "common/osx10/packages/ApplicationInfo.xml";
  const std::string path = at(member);
  bundle_.writeBeside(member, "<ApplicationInfo><Version>1</Version></ApplicationInfo>");
  const std::string library = bundle_.writeBeside("resources/osx10/ZubroPIM.dylib", "library");
  bool librarySigned = true;
  std::string checkedLibrary;
  // The seam stands in for the system's code signature check. It captures by reference, so
  // changing librarySigned later changes the answer without installing it again.
  bootstrap_seams::CodeSignature() = [&](const std::string& p) {
    checkedLibrary = p;
    return librarySigned;
  };
  auto run = [this](int32_t mode) {
    context_.mode = mode;
    context_.verifyApplicationInfo();
  };

  // No signature is recorded yet, and the same state makes mode 0 throw just below. Not throwing
  // here shows that these modes skip the check.
  for (int32_t mode : {1, 2, 3, 5, 6}) EXPECT_NO_THROW(run(mode)) << mode;  // nothing to check

  try {
    run(0);
    ADD_FAILURE() << "no entry must throw";
  } catch (const FWBSException& e) {
    EXPECT_EQ(162, e.code);
    EXPECT_EQ("Installer is corrupt. Please re-download the installer and try again.", e.message);
  }
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_FATAL, "ApplicationContext", "Metadata file does not exist at path " + path));

  // A genuine signature made from the library's bytes, so the entry is found and the comparison
  // itself has to fail. Mode 4 takes the same path as mode 0.
  context_.metadataSignatures[path] = signer_.signFile(at("resources/osx10/ZubroPIM.dylib"));
  try {
    run(4);
    ADD_FAILURE() << "a bad signature must throw";
  } catch (const FWBSException& e) {
    EXPECT_EQ(162, e.code);
  }
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_FATAL, "ApplicationContext", "Verification failed for file " + path));

  context_.metadataSignatures[path] = signer_.signFile(path);
  EXPECT_NO_THROW(run(0));
  // Shows that the library was really checked, and at which path; checkedLibrary would still be
  // empty if the seam had not been called.
  EXPECT_EQ(library, checkedLibrary);

  librarySigned = false;
  EXPECT_THROW(run(0), std::runtime_error);  // not an FWBSException: the run ends with status 1
  EXPECT_TRUE(sink_.containsLine(kivo::LOG_INFO, "ApplicationContext", "ZubroPIM code sign validation failed"));

  // The seam answers true again, so the exception below can come only from the library being
  // absent.
  librarySigned = true;
  ::unlink(library.c_str());
  EXPECT_THROW(run(0), std::runtime_error);  // a missing library is not signed
}

TEST_F(SignedMemberFilesTest, ApplicationInfoOfTheTranslatedPlatform) {
  kivo::platform::PlatformProfile profile;
  // A translated process uses the macarm64 folders in place of osx10. Only macarm64 files and a
  // signature for that path are set up, so a lookup under osx10 would find no entry and throw.
  profile.runningTranslated = true;
  kivo::platform::SetPlatformProfile(profile);
  const std::string path = bundle_.writeBeside("common/macarm64/packages/ApplicationInfo.xml", "<ApplicationInfo/>");
  bundle_.writeBeside("resources/macarm64/ZubroPIM.dylib", "library");
  bootstrap_seams::CodeSignature() = [](const std::string&) { return true; };
  context_.metadataSignatures[path] = signer_.signFile(path);
  context_.mode = 0;
  EXPECT_NO_THROW(context_.verifyApplicationInfo());
}

// ---- The verification key and the check of one file ----

TEST_F(SignedMemberFilesTest, VerificationKeyRecords) {
  CryptUtils::OCEKey key;
  // The last argument tells whether the text is a private key. With false the private exponent
  // stays null, as checked below.
  makeVerificationKey(key, signer_.publicKey(), false);
  EXPECT_NE(nullptr, key.modulus);
  // Lengths are in bytes: 1024 / 8 = 128.
  EXPECT_EQ(128u, key.modulusLength);  // the test key's 1024 bits
  EXPECT_EQ(3u, key.publicExponentLength);
  EXPECT_EQ(nullptr, key.privateExponent);

  makeVerificationKey(key, signer_.privateKey(), true);  // replaces (and releases) the record's key
  EXPECT_NE(nullptr, key.privateExponent);
  EXPECT_GT(key.privateExponentLength, 0u);

  // The last text is a valid key with four characters added, so trailing data spoils a key. The
  // record still holds the private key when the loop starts, which shows that a failed parse
  // empties it and does not leave the old key in use.
  for (const std::string& text : {std::string(), std::string("not a key"), signer_.publicKey() + "AAAA"}) {
    makeVerificationKey(key, text, false);
    EXPECT_TRUE(key.modulus == nullptr && key.modulusLength == 0 && key.publicExponent == nullptr &&
                key.publicExponentLength == 0 && key.privateExponent == nullptr && key.privateExponentLength == 0)
        << text;
  }

  // Filled again because the loop left the record empty, so clearing has a key to release.
  makeVerificationKey(key, signer_.privateKey(), true);
  clearVerificationKey(key);
  EXPECT_TRUE(key.modulus == nullptr && key.modulusLength == 0 && key.privateExponent == nullptr &&
              key.privateExponentLength == 0);
}

// The first check passes and fixes the baseline; each later one changes a single input, be it
// signature, path, content or key, and must return false without throwing.
TEST_F(SignedMemberFilesTest, FileSignatureCheck) {
  CryptUtils::OCEKey key;
  makeVerificationKey(key, signer_.publicKey(), false);
  const std::string file = bundle_.writeBeside("resources/file.txt", "content");
  const std::string signature = signer_.signFile(file);
  // Same file and same key, but the signature is made over an MD5 digest.
  const std::string md5Signature = signer_.signFile(file, CryptUtils::OCE_MD5_FILE);
  const std::string empty = bundle_.writeBeside("resources/empty", "");

  EXPECT_TRUE(verifyFileSignature(key, file, signature));
  EXPECT_FALSE(verifyFileSignature(key, file, md5Signature));  // the digest of another kind
  EXPECT_FALSE(verifyFileSignature(key, file, ""));
  EXPECT_FALSE(verifyFileSignature(key, at("resources/missing.txt"), signature));
  EXPECT_FALSE(verifyFileSignature(key, at("resources"), signature));  // a folder
  // An empty file fails even with a signature that the right key made over 32 zero bytes, the
  // content an unfilled digest buffer might have.
  EXPECT_FALSE(verifyFileSignature(key, empty, signer_.signBytes(std::string(32, '\0'))));
  // One letter changes case and the length stays at 7 bytes.
  BundleFixture::Write(file, "contenT");
  EXPECT_FALSE(verifyFileSignature(key, file, signature));

  CryptUtils::OCEKey none;
  // The signed content is put back first, so the empty key record is the one thing left that can
  // make the check fail.
  BundleFixture::Write(file, "content");
  EXPECT_FALSE(verifyFileSignature(none, file, signature));
  // The record owns the memory of its key and has to be cleared by hand. The other record was not
  // given a key.
  clearVerificationKey(key);
}

}  // namespace
