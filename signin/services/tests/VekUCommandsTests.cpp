// Commands to the helper executable: job documents, in-memory job files, the helper's trust check,
// storage answers, fire-and-forget launches and the identity update with its token fetch.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/storage/DataStorage.h"
#include "signin/foundation/storage/InMemoryStorage.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekUCommands.h"
#include "support/FakeKeychain.h"
#include "support/HelperStandIn.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"
#include "support/TokenFixtures.h"

using namespace zubro::vek::internal;
using kivo::test::HelperStandIn;
using kivo::test::Sha256Hex;
using kivo::test::SigninSandbox;

using kivo::test::B64;
using kivo::test::DeviceToken;

namespace {

// Polls until `done` holds (at most 20 s); whether it did.
template <typename Predicate>
bool Eventually(Predicate done) {
  // The steady clock does not follow changes of the system time, so the limit holds even if the
  // clock is set meanwhile. The condition is tested before the first sleep, and one that already
  // holds returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class VekUCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary files are led into a folder of the sandbox, so that TempEntries shows whatever a
    // job leaves behind.
    temp_ = sandbox_.base() + "/tmp";
    ::mkdir(temp_.c_str(), 0700);
    ::setenv("TMPDIR", temp_.c_str(), 1);
    VekUCommands::ReleaseInstance();
  }
  void TearDown() override {
    // The switch for file jobs is static and would otherwise carry over into the tests that
    // follow.
    VekUCommands::ForceFileJobsForTesting(false);
    VekUCommands::ReleaseInstance();
    ::unsetenv("TMPDIR");
  }
  // The name given here is what the helper sees as its caller, and the log checks below look for
  // it as "caller=KSKT2.0".
  VekUCommands* Commands() { return VekUCommands::GetInstance("KSKT2.0"); }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    FileSystemUtils::ListFiles(temp_, names);
    return names;
  }
  std::string Log() const { return SigninSandbox::Read(sandbox_.defaultLog()); }

  SigninSandbox sandbox_;
  kivo::test::FakeKeychain keychain_;
  std::string temp_;
};

TEST_F(VekUCommandsTest, JobDocumentsAreIndentedAndEscaped) {
  VekUJobData signout;
  signout.mode = "signout";
  signout.userGuid = "G1";
  EXPECT_EQ(VekUCommands::BuildJobXml(signout),
            "<VekUInfo>\n"
            "    <mode>signout</mode>\n"
            "    <source>vek</source>\n"
            "    <profileinfo>\n"
            "        <userguid>G1</userguid>\n"
            "    </profileinfo>\n"
            "</VekUInfo>\n");

  // Angle brackets and ampersands are escaped, while quotes may stand as they are in element text.
  // The key is not set and still gets an empty element, so the helper finds the same elements in
  // every save job.
  VekUJobData save;
  save.mode = "savetostorage";
  save.resourceName = "R<&>";
  save.data = "a\"b'c";
  EXPECT_EQ(VekUCommands::BuildJobXml(save),
            "<VekUInfo>\n"
            "    <mode>savetostorage</mode>\n"
            "    <source>vek</source>\n"
            "    <resourcename>R&lt;&amp;&gt;</resourcename>\n"
            "    <key></key>\n"
            "    <data>a\"b'c</data>\n"
            "</VekUInfo>\n");

  VekUJobData unknown;
  unknown.mode = "format-disk";
  // An unknown mode gives an empty document and an empty job, not an error code, so callers have
  // to test for emptiness. No temporary file is made for it either.
  EXPECT_EQ(VekUCommands::BuildJobXml(unknown), "");
  EXPECT_TRUE(Commands()->CreateXMLForModeAndData(unknown)->Empty());
  EXPECT_NE(Log().find("CreateXMLForModeAndData called for unknown mode, format-disk"), std::string::npos);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(VekUCommandsTest, StorageJobsReachTheHelperInMemoryOnly) {
  HelperStandIn helper;
  // Holds markup characters, both kinds of quotes and a letter outside ASCII, so that a slip in
  // escaping or encoding changes the value.
  const std::string secret = "pa<ss>&\"wörd'";
  EXPECT_EQ(Commands()->VekUSaveToStorage("Zubro Proxy Password", "Password", secret), 0);
  std::string data = "unchanged";
  EXPECT_EQ(Commands()->VekUGetItemFromStorage("Zubro Proxy Password", "Password", data), 0);
  EXPECT_EQ(data, secret);  // escaped in the job, read back whole
  EXPECT_EQ(Commands()->VekUDeleteItemFromStorage("Zubro Proxy Password", "Password"), 0);
  // Reset, because the read before has filled it. A failed read must leave the caller's text
  // alone.
  data = "unchanged";
  EXPECT_EQ(Commands()->VekUGetItemFromStorage("Zubro Proxy Password", "Password", data), kStorageNotFound);
  EXPECT_EQ(data, "unchanged");

  // Storage calls wait for the helper's answer, so all four entries are there without polling and
  // stand in the order of the calls.
  const auto log = helper.log();
  ASSERT_EQ(log.size(), 4u);
  // The path names an open descriptor, not a file in a folder: the helper reads the job through
  // /dev/fd.
  EXPECT_TRUE(std::regex_search(log[0], std::regex("^caller=KSKT2\\.0 mode=savetostorage filepath=/dev/fd/[0-9]+ "
                                                   "elements=mode:")));
  // The log has digests in place of values, so the secret can be compared without being written
  // out, and the loop below can insist that its plain text is nowhere in it.
  EXPECT_NE(log[0].find("data:" + Sha256Hex(secret)), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("resourcename:" + Sha256Hex("Zubro Proxy Password")), std::string::npos);
  for (const auto& line : log) EXPECT_EQ(line.find("pa<ss>"), std::string::npos);
  // Nothing was written to the temporary folder.
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(VekUCommandsTest, FileJobsArePrivateAndRemovedAfterTheAnswer) {
  HelperStandIn helper;
  // Makes the jobs go through real files, which the tests above show is not the usual way.
  VekUCommands::ForceFileJobsForTesting(true);
  EXPECT_EQ(Commands()->VekUSaveToStorage("S", "K", "secret-1"), 0);
  ASSERT_EQ(helper.log().size(), 1u);
  EXPECT_NE(helper.log()[0].find("filepath=" + temp_ + "/"), std::string::npos) << helper.log()[0];
  // These are the modes the helper found while it ran, since file and folder are gone by the time
  // the call returns.
  EXPECT_NE(helper.log()[0].find("filemode=600 dirmode=700"), std::string::npos) << helper.log()[0];
  EXPECT_TRUE(TempEntries().empty());

  // Fire-and-forget: removed once the helper has ended.
  EXPECT_EQ(Commands()->Signout("G2"), 0);
  // Signout returns before the helper has finished, so the log entry and the removal both have to
  // be waited for.
  EXPECT_TRUE(Eventually([&] { return helper.log().size() == 2 && TempEntries().empty(); }));
}

TEST_F(VekUCommandsTest, MissingOrUntrustedHelperCountsAsNotFound) {
  // A case starts from a working installation and spoils one thing in it, so a refusal can be
  // traced to that one change.
  struct Case {
    const char* name;
    std::function<void(const HelperStandIn&)> spoil;
  };
  // The link leads to the genuine helper and is still refused, because the path itself must be a
  // real file. Mode 0775 adds write access for the group and 0757 for others. Folders above the
  // helper count too, since whoever can write there could replace what lies below.
  const Case cases[] = {
      {"missing", [](const HelperStandIn& h) { ::unlink(h.path().c_str()); }},
      {"link", [](const HelperStandIn& h) {
         const std::string real = h.folder() + "/real";
         ::rename(h.path().c_str(), real.c_str());
         ::symlink(real.c_str(), h.path().c_str());
       }},
      {"group-writable file", [](const HelperStandIn& h) { ::chmod(h.path().c_str(), 0775); }},
      {"others-writable folder", [](const HelperStandIn& h) {
         ::chmod((h.common() + "Zubro Desktop Common/Tarn").c_str(), 0757);
       }},
      {"group-writable support folder", [](const HelperStandIn& h) { ::chmod(h.common().c_str(), 0775); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox and helper for each case, because a spoiled one cannot serve the next. The
    // commands are released before the helper is set up, so no object from the previous case is
    // used.
    SigninSandbox sandbox;
    ::setenv("TMPDIR", temp_.c_str(), 1);
    VekUCommands::ReleaseInstance();
    HelperStandIn helper;
    c.spoil(helper);
    std::string data = "unchanged";
    // The same cause gives two results: storage calls report kStorageNoStorage, while Signout
    // returns 503.
    EXPECT_EQ(Commands()->VekUGetItemFromStorage("S", "K", data), kStorageNoStorage);
    EXPECT_EQ(data, "unchanged");
    EXPECT_EQ(Commands()->Signout("G"), 503);
    EXPECT_TRUE(helper.log().empty());
    // The messages go to the log of the sandbox made in this round, not to the one of the fixture
    // that Log() reads.
    const std::string log = SigninSandbox::Read(sandbox.defaultLog());
    EXPECT_NE(log.find("LaunchVekU Unable to get VekU Path"), std::string::npos);
    EXPECT_NE(log.find("FetchVekUPath unable to get quorrel helper path"), std::string::npos);
  }
}

TEST_F(VekUCommandsTest, StorageAnswersAsTheHelperGivesThem) {
  HelperStandIn helper;
  struct Case {
    const char* script;
    int status;
    const char* data;  // what the read leaves in its output
  };
  // An answer is a status, the separator and the text. A status other than 0 still hands its text
  // over, as 9 with "denied" shows. 4294967296 is 2 to the power of 32: cut to 32 bits it would
  // become 0 and pass for success, so a number out of range must count as no status.
  const Case cases[] = {
      {R"({"answer":"7"})", 7, "unchanged"},                                // no separator: the number
      {R"({"answer":""})", 0, "unchanged"},                                 // nothing at all
      {R"({"answer":"0@KeyChainSeparator@\nline"})", 0, "unchanged"},       // text starting with a line feed
      {R"({"answer":"9@KeyChainSeparator@denied"})", 9, "denied"},
      {R"({"hugeAnswer":true})", kStorageNoStorage, "unchanged"},          // beyond 64 KiB: killed
      // No status where the answer begins: never a success, and its text is not taken.
      {R"({"answer":"OK@KeyChainSeparator@stolen"})", kStorageNoStorage, "unchanged"},
      {R"({"answer":"4294967296@KeyChainSeparator@wrapped"})", kStorageNoStorage, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    helper.script(c.script);
    std::string data = "unchanged";
    EXPECT_EQ(Commands()->VekUGetItemFromStorage("S", "K", data), c.status);
    EXPECT_EQ(data, c.data);
  }
  EXPECT_NE(Log().find("process output exceeds the limit"), std::string::npos);
  EXPECT_NE(Log().find("the process answered without a status"), std::string::npos);
  // An answer that was refused must not be quoted in the log, as its text could be a secret.
  EXPECT_EQ(Log().find("stolen"), std::string::npos);
}

TEST_F(VekUCommandsTest, FireAndForgetReturnsWhileTheHelperHangs) {
  HelperStandIn helper;
  // The helper waits until this file exists. That keeps it hanging for as long as the test needs,
  // without relying on sleep times.
  const std::string release = sandbox_.base() + "/release";
  helper.script(R"({"waitFor":")" + release + "\"}");
  EXPECT_EQ(Commands()->SetProxyCredentials("", ""), 0);  // an empty user name is still sent
  EXPECT_EQ(Commands()->Signout("G3"), 0);
  // Still empty after both calls have returned, which proves that neither waited for its helper.
  EXPECT_TRUE(helper.log().empty());
  SigninSandbox::Write(release, "");
  ASSERT_TRUE(Eventually([&] { return helper.log().size() == 2; }));
  // Two helpers are released at the same moment and may log in either order, so the entries are
  // searched as one text.
  const std::string all = helper.log()[0] + "\n" + helper.log()[1];
  EXPECT_NE(all.find("mode=proxycredentials"), std::string::npos);
  EXPECT_NE(all.find("proxyusername:" + Sha256Hex("") + ";proxypassword:" + Sha256Hex("")), std::string::npos);
  EXPECT_NE(all.find("mode=signout"), std::string::npos);
  EXPECT_NE(all.find("profileinfo/userguid:" + Sha256Hex("G3")), std::string::npos);
}

TEST_F(VekUCommandsTest, RefusedArgumentsStartNothing) {
  EXPECT_EQ(Commands()->Signout(""), 5);
  std::string token;
  EXPECT_EQ(Commands()->UpdateIdentity("", "dev", token), 5);
  EXPECT_EQ(Commands()->UpdateIdentity("dt", "", token), 5);
  int status = 0;
  std::string text;
  EXPECT_EQ(Commands()->LaunchVekU("--signout", nullptr, status, text, false, true), 5);
  // No helper is installed in this test, so an attempt to launch would have logged this line. Its
  // absence shows that the arguments are refused before the helper is looked for.
  EXPECT_EQ(Log().find("Unable to get VekU Path"), std::string::npos);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(VekUCommandsTest, UpdateIdentityWithATokenAsksNoService) {
  HelperStandIn helper;
  // A token that is not empty is used as given. No identity service runs in this fixture, so an
  // update that tried to fetch one could not succeed.
  std::string token = "at-given";
  EXPECT_EQ(Commands()->UpdateIdentity(DeviceToken("u1"), "dev-1", token), 0);
  // The update also puts the device token and the device id into memory, the latter as the
  // identifier for Tyx interaction.
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), DeviceToken("u1"));
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetIdentifierForTyxInteraction(), "dev-1");
  ASSERT_TRUE(Eventually([&] { return helper.log().size() == 1; }));
  EXPECT_NE(helper.log()[0].find("mode=updateidentity"), std::string::npos);
  // The access token travels in the element named userprofile, next to the device token and the
  // device id.
  EXPECT_NE(helper.log()[0].find("profileinfo/devicetoken:" + Sha256Hex(DeviceToken("u1")) +
                                 ";profileinfo/deviceid:" + Sha256Hex("dev-1") +
                                 ";profileinfo/userprofile:" + Sha256Hex("at-given")),
            std::string::npos)
      << helper.log()[0];
}

// The token fetch of an identity update against the identity stand-in.
class UpdateIdentityTest : public VekUCommandsTest {
 protected:
  void SetUp() override {
    VekUCommandsTest::SetUp();
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    HttpClock::SetSecondLength(std::chrono::milliseconds(50));  // a request's 60 s time-out lasts 3 s
    DeploymentConfig::Set(DeploymentConfig::kVekTyxHostProduction, "127.0.0.1:" + std::to_string(services_->port()));
    // The token fetch needs this configuration. Without it the identity update after a save fails,
    // as the round trip of the principal store expects.
    VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
        "KSKT1", "kskt-secret", "openid", "KSKT", "2.0", "", "1.27.0.12", "MAC", "10.15.7", 5));
  }
  void TearDown() override {
    // The caches are shared between connectors, so a temporary one can clear them. A token left
    // there could spare the next test its request.
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    HttpClock::SetSecondLength(std::chrono::milliseconds(0));
    DeploymentConfig::Reset();
    services_.reset();
    VekUCommandsTest::TearDown();
  }
  // A stored principal and an OS user GUID item, which a local sign-out removes.
  void StoreSignIn() {
    auto storage = VekLibFactory::GetInstance()->CreateStorageManager(1);
    ASSERT_EQ(storage->SaveUserProfile("{\"creatorId\":\"x\"}", {}), 0);
    ASSERT_EQ(storage->SaveOSUserGuid("os-guid", {}), 0);
    // "old" marks the state before the update, so a test can tell a cleared principal from an
    // untouched one.
    InMemoryStorage::GetInstance()->SetPrincipal("old");
  }
  bool PrincipalStored() {
    std::string text;
    return VekLibFactory::GetInstance()->CreateStorageManager(1)->GetUserProfile(text, {}) == 0;
  }
  std::unique_ptr<kivo::test::KivoServices> services_;
};

TEST_F(UpdateIdentityTest, FetchedTokenGoesIntoTheJob) {
  HelperStandIn helper;
  // Empty on entry, which asks for a fetch. The fetched token comes back through the same
  // variable.
  std::string token;
  EXPECT_EQ(Commands()->UpdateIdentity(DeviceToken("u2"), "dev-2", token), 0);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(services_->requestsFor("/tyx/token/v1").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return helper.log().size() == 1; }));
  EXPECT_NE(helper.log()[0].find("profileinfo/userprofile:" + Sha256Hex(token)), std::string::npos);
  EXPECT_NE(helper.log()[0].find("caller=KSKT2.0 "), std::string::npos);
}

TEST_F(UpdateIdentityTest, FailedFetchStopsBeforeTheJob) {
  struct Case {
    const char* answer;
    bool localSignout;
  };
  const Case cases[] = {
      {R"({"path":"/tyx/token/v1","status":400,"error":"access_denied","times":0})", true},                 // 3
      {R"({"path":"/tyx/token/v1","status":400,"error":"ride_ZubroID_acct_password_update","times":0})", true},  // 34
      {R"({"path":"/tyx/token/v1","status":400,"error":"invalid_scope","times":0})", false},
  };
  HelperStandIn helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Makes sure the service is asked again in every round, so that the answer set below is the
    // one that counts.
    TyxConnector(std::make_unique<TyxConnectorConfig>()).ClearCaches();
    ASSERT_TRUE(services_->postControl("/_control/identity", std::string(R"({"answers":[)") + c.answer + "]}"));
    StoreSignIn();
    std::string token;
    // All fetch errors come back as 214. Whether the user was also signed out locally has to be
    // seen from the stored state.
    EXPECT_EQ(Commands()->UpdateIdentity(DeviceToken("u3"), "dev-3", token), 214);
    EXPECT_TRUE(token.empty());
    EXPECT_EQ(PrincipalStored(), !c.localSignout);
    // A sign-out clears storage and memory together. After any other error both stay as they were,
    // so the new device token must not have replaced "old" in memory.
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), c.localSignout ? "" : "old");
  }
  // That something does not happen cannot be polled for, so the helper gets a short time in which
  // a wrong launch would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(helper.log().empty());
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_NE(Log().find("Not Launching Quorrel Bridge since Fetch Access Token failed with error 3"), std::string::npos) << Log();
}

}  // namespace
