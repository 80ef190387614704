// kivo_signin's usage-event, principal and routed-storage commands against the services stand-in and
// the helper stand-in.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "signin/foundation/platform/FileLocations.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/TextUtils.h"
#include "support/CommandOutput.h"
#include "support/HelperStandIn.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"

using kivo::test::HelperStandIn;
using kivo::test::Sha256Hex;
using kivo::test::SigninSandbox;
using zubro::vek::internal::EncodingUtils;
using zubro::vek::internal::FileLocations;
using zubro::vek::internal::FileSystemUtils;

namespace {

class KivoSigninToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services come first because the deployment file written below needs the port they listen
    // on.
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base(), sandbox_.root());
    temp_ = sandbox_.base() + "/tmp";
    ::mkdir(temp_.c_str(), 0700);
    config_ = sandbox_.base() + "/deployment.json";
    const std::string host = "127.0.0.1:" + std::to_string(services_->port());
    // The library's client secret comes from the deployment file, as in a bundle.
    std::ofstream(config_) << "{\"vekIntakeHost.production\":\"" << host << "\",\"vekIdentityHost.production\":\""
                           << host << "\",\"vekDefaultClientSecret\":\"kskt-deployed-secret\"}";
  }
  // Runs the tool with the sandbox's folders; standard input from `input`.
  std::string Run(const std::string& arguments, const std::string& input = "") {
    // Standard input is always a file, so a command given no input reads end of file at once
    // instead of waiting on the test's own input. The temporary stream closes at the end of its
    // statement, which puts the text on disk before the shell opens it.
    const std::string in = sandbox_.base() + "/stdin";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    // Nothing here is quoted for the shell: `arguments` may hold several words, but the sandbox
    // paths must not contain spaces. Standard error is dropped, and the echo appends the tool's
    // exit code as a last line, so one search such as "status=0\nexit=0" covers both.
    const std::string command = "env KIVO_HOME=" + sandbox_.home() + " KIVO_SYSTEM_ROOT=" + sandbox_.root() +
                                " TMPDIR=" + temp_ + " KIVO_CA_FILE=" + services_->caFile() +
                                " KIVO_MACHINE_ID_FILE=" + sandbox_.base() + "/machine-id " + KIVO_SIGNIN_TOOL +
                                " --config " + config_ + " " + arguments + " < " + in + " 2>/dev/null; echo exit=$?";
    return kivo::test::CommandOutput(command);
  }
  // Lists the folder handed to the tool as TMPDIR; tests expect it empty once the jobs are done.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    FileSystemUtils::ListFiles(temp_, names);
    return names;
  }
  // Polls every 5 ms for up to 20 seconds. The condition is tried before the deadline is looked
  // at, so one that already holds returns true without sleeping.
  template <typename Predicate>
  static bool Eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  SigninSandbox sandbox_;
  std::unique_ptr<kivo::test::KivoServices> services_;
  std::string temp_, config_;
};

TEST_F(KivoSigninToolTest, IngestBurst) {
  std::string out = Run("ingest-burst --count 11 --mode 1");
  // One full batch posted; the eleventh event waits, in the queue or already taken by the worker for
  // its next batch, depending on when the worker woke.
  EXPECT_TRUE(std::regex_search(out, std::regex("state=Running queued=[01] posted=1\n"))) << out;
  auto posts = services_->requestsFor("/ingest");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("X-Api-Key"), "qorvn-ipx-harbour");
  Json::Value body;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  ASSERT_TRUE(r->parse(posts[0].body.data(), posts[0].body.data() + posts[0].body.size(), &body, nullptr));
  EXPECT_EQ(body["events"].size(), 10u);

  // The eleventh follows once the worker's quiet wait has passed (300 "seconds" of 1 ms).
  out = Run("ingest-burst --count 11 --mode 1 --second-ms 1 --linger-ms 1500");
  // The two posts carry ten events and then one. The 1500 ms linger leaves ample room for the 300
  // ms wait.
  EXPECT_NE(out.find("posted=2"), std::string::npos) << out;
  // One post from the first run and two from the second.
  EXPECT_EQ(services_->requestsFor("/ingest").size(), 3u);

  // With posting held back the queue keeps the newest 1001 events: 1005 - 1001 = 4 are dropped
  // from the front, /burst/0 to /burst/3, so /burst/4 is the oldest left.
  out = Run("ingest-burst --count 1005 --mode 1 --hold");
  EXPECT_NE(out.find("queued=1001 posted=0\noldest=/burst/4\n"), std::string::npos) << out;

  const std::string settings = sandbox_.home() + "/Library/Vek/VekClient_Ingest.vekconfig";
  // The next tool process picks this setting up from the sandbox's home. It then neither queues
  // nor posts, and the total stays at 3.
  SigninSandbox::Write(settings, "{\"disableIngestService\":true}");
  out = Run("ingest-burst --count 11 --mode 1");
  EXPECT_NE(out.find("state=4 queued=0 posted=0"), std::string::npos) << out;
  EXPECT_EQ(services_->requestsFor("/ingest").size(), 3u);
}

TEST_F(KivoSigninToolTest, PrincipalReachesTheHelper) {
  HelperStandIn helper;
  // Three dot-separated parts, of which the middle one names the user. The lengths 2 and 22 are
  // the byte counts of the two JSON texts and must change with them.
  const std::string token =
      EncodingUtils().Base64UrlEncode(reinterpret_cast<const unsigned char*>("{}"), 2, false) + "." +
      EncodingUtils().Base64UrlEncode(reinterpret_cast<const unsigned char*>("{\"user_id\":\"KSKT-cli\"}"), 22, false) +
      ".c2ln";
  std::string out = Run("principal save", token + "\n");
  EXPECT_NE(out.find("status=0\nexit=0"), std::string::npos) << out;
  out = Run("principal get");
  EXPECT_NE(out.find("user_id=KSKT-cli\nstatus=0\n"), std::string::npos) << out;
  // The tool may exit before the helper has logged its job, so the entry is awaited. The assertion
  // also guards the index below.
  ASSERT_TRUE(Eventually([&] { return helper.log().size() == 1; }));
  const std::string line = helper.log()[0];
  // The job's path is an open descriptor, not a named file, which fits the empty temporary folder
  // checked below.
  EXPECT_NE(line.find("caller=KSKT1.0 mode=updateidentity filepath=/dev/fd/"), std::string::npos) << line;
  EXPECT_NE(line.find("profileinfo/devicetoken:" + Sha256Hex(token)), std::string::npos) << line;
  EXPECT_NE(line.find("profileinfo/userprofile:"), std::string::npos) << line;
  // Saving and reading the principal together cost a single token request.
  EXPECT_EQ(services_->requestsFor("/tyx/token/v1").size(), 1u);
  EXPECT_TRUE(TempEntries().empty());

  out = Run("profile-info save", "{\"name\":\"Kskt\"}\n");
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  out = Run("profile-info get");
  EXPECT_NE(out.find("{\"name\":\"Kskt\"}\nstatus=0"), std::string::npos) << out;
  out = Run("principal delete");
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  // The second entry belongs to the delete; the profile-info commands in between add none.
  ASSERT_TRUE(Eventually([&] { return helper.log().size() == 2; }));
  EXPECT_NE(helper.log()[1].find("profileinfo/userguid:" + Sha256Hex("KSKT-cli")), std::string::npos);
  // A missing principal is status 6, which the tool also returns as its exit code.
  out = Run("principal get");
  EXPECT_NE(out.find("status=6\nexit=6"), std::string::npos) << out;
}

TEST_F(KivoSigninToolTest, RoutedStorageIsAnsweredByTheHelper) {
  HelperStandIn helper;
  std::string folder;
  // The path is worked out in the test's own process and has to be the folder the child finds
  // through its environment, or the marker would go unnoticed.
  FileLocations::GetConfigurationFolderPath(folder);
  ASSERT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(folder));
  ::chmod(folder.c_str(), 0755);
  // The marker's presence switches the routing on. The explicit modes keep the result independent
  // of the umask.
  SigninSandbox::Write(folder + "/" + FileLocations::kRoutingMarker, "");
  ::chmod((folder + "/" + FileLocations::kRoutingMarker).c_str(), 0644);
  std::string out = Run("storage save --service KSKT-S --account KSKT-A", "kskt-value\n");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  out = Run("storage get --service KSKT-S --account KSKT-A");
  EXPECT_NE(out.find("kskt-value\nexit=0"), std::string::npos) << out;
  // No waiting is needed here: both commands hand back the helper's answer, so its log is complete
  // when they exit.
  ASSERT_EQ(helper.log().size(), 2u);
  EXPECT_NE(helper.log()[0].find("mode=savetostorage"), std::string::npos);
  EXPECT_NE(helper.log()[1].find("mode=getitemfromstorage"), std::string::npos);
  EXPECT_NE(helper.store().find("kskt-value"), std::string::npos);
  // An unknown account is told apart by exit code 8.
  out = Run("storage get --service KSKT-S --account other");
  EXPECT_NE(out.find("exit=8"), std::string::npos) << out;
  EXPECT_TRUE(TempEntries().empty());
}

}  // namespace
