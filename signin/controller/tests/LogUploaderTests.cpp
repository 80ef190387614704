// The upload of rolled-over library logs: which files, in which order, what is deleted or kept, the
// schedule on the controller clock, and the request to the log-collection stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <json/reader.h>

#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpRequestMac.h"
#include "signin/controller/VekLogUploader.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekRuntimeConfig.h"
#include "support/CommandOutput.h"
#include "support/KivoServices.h"
#include "support/SigninSandbox.h"

namespace zubro::vek {
namespace {

using namespace std::chrono_literals;
using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

class LogUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // KSKT and 1.0 are also what Rolled builds into file names. Changing them on one side alone
    // would turn the test files into those of another application.
    VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
        "", "", "", "KSKT", "1.0", "", VekRuntimeConfig::kLibraryVersion, "MAC", "10.15.7", 5));
    ::mkdir((sandbox_.home() + "/Library").c_str(), 0700);
    ::mkdir((sandbox_.home() + "/Library/Logs").c_str(), 0700);
    ::mkdir(VekFolder().c_str(), 0700);
  }
  // The derived fixture sets the upload host through DeploymentConfig, which outlives the fixture
  // object, so the setting is dropped here and does not reach the next test.
  void TearDown() override { DeploymentConfig::Reset(); }

  std::string VekFolder() const { return sandbox_.home() + "/Library/Logs/Vek"; }
  std::string LogsFolder() const { return sandbox_.home() + "/Library/Logs"; }
  // A rolled-over library log of `size` bytes in the Vek log folder, stamped with `stamp`.
  std::string Rolled(const std::string& stamp, int64_t size, const std::string& kind = "VekClient_") {
    // The stamp 2020-01-01 gives VekClient_KSKT1.0 2020-01-01.log by default. The blank before the
    // stamp matters: it tells a rolled file from the live log and starts the part by which files
    // are ordered.
    return MakeFile(VekFolder() + "/" + kind + "KSKT1.0 " + stamp + ".log", size);
  }
  // Log text (the upload sends UTF-8 text without zero bytes).
  static std::string MakeFile(const std::string& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    // Whole lines are added until the text is long enough, then it is cut to the exact byte count,
    // so a size such as 20480001 can probe a limit by one byte. Size 0 yields an empty file.
    std::string text;
    while (static_cast<int64_t>(text.size()) < size) text += "Component=vek-lib_Probe Description=\"a line\"\n";
    text.resize(static_cast<size_t>(size));
    EXPECT_EQ(static_cast<ssize_t>(size), ::write(fd, text.data(), text.size()));
    ::close(fd);
    return path;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string Log() const { return SigninSandbox::Read(sandbox_.defaultLog()); }

  // Services that answer `code` to every upload and record the sizes sent.
  LogUploadServices Fake(uint16_t code, std::vector<size_t>* sent, std::string cached = "tok-c",
                         std::string fresh = "tok-f") {
    LogUploadServices services;
    services.cachedAccessToken = [cached] {
      return cached.empty() ? std::make_pair(uint32_t{4}, std::string()) : std::make_pair(uint32_t{0}, cached);
    };
    services.fetchAccessToken = [fresh] {
      return fresh.empty() ? std::make_pair(uint32_t{9}, std::string()) : std::make_pair(uint32_t{0}, fresh);
    };
    // The callback refers to the fixture and the caller's vector by pointer, so both must outlive
    // an uploader that uses it. With a null vector the sizes are dropped, but the token is still
    // recorded.
    services.upload = [code, sent, this](const std::string& body, const std::string& token) {
      if (sent != nullptr) sent->push_back(body.size());
      tokens_.push_back(token);
      return code;
    };
    return services;
  }

  SigninSandbox sandbox_;
  std::vector<std::string> tokens_;
};

// The first row sorts " 2019-12-31.log" before " 2020-01-02.log", although the whole paths, /x/z
// and /a, would sort the other way round. Equal tails give false in both directions, as a strict
// ordering requires.
TEST(LogFileOrderTest, OrdersByTheTextFromTheFirstBlank) {
  struct Row {
    std::string a, b;
    bool aFirst;
  };
  const std::vector<Row> rows = {
      {"/x/z/VekClient_A1 2019-12-31.log", "/a/VekClientWF_A1 2020-01-02.log", true},
      {"/a/VekClientWF_A1 2020-01-02.log", "/x/z/VekClient_A1 2019-12-31.log", false},
      {"/a/VekClient_A1 2020-01-02", "/b/VekClient_A1 2020-01-02.log", true},  // a prefix sorts first
      {"/b/no-blank", "/a/VekClient_A1 2000-01-01.log", false},                // whole texts compared
      {"/a/no-blank", "/b/no-blank", true},
      {"/a/x 1", "/b/x 1", false},  // equal tails: neither sorts first
      {"/b/x 1", "/a/x 1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.aFirst, VekLogUploader::CompareLogFileNames(row.a, row.b)) << row.a << " | " << row.b;
  }
}

TEST_F(LogUploaderTest, CollectsOnlyRolledFilesOfThisApplicationFromBothFoldersOldestFirst) {
  // The dates run against the order of creation and across both folders, so the expected b, c, a
  // can come from sorting the merged list but not from reading one folder after the other.
  const std::string a = Rolled("2020-01-03_10-00-00", 10);
  const std::string b = Rolled("2020-01-01_10-00-00", 10, "VekClientWF_");
  const std::string c = MakeFile(LogsFolder() + "/VekClient_KSKT1.0 2020-01-02_10-00-00.log", 10);
  MakeFile(VekFolder() + "/VekClient_KSKT1.0.log", 10);               // the live log
  MakeFile(VekFolder() + "/VekClient_OTHER1.0 2020-01-01.log", 10);   // another application
  MakeFile(VekFolder() + "/VekClient_KSKT1.01 2020-01-01.log", 10);   // another version
  // The link and the folder made next have fully matching names and older dates than the rest.
  // Taken by name alone they would lead the list, so their absence shows that the kind of entry is
  // checked too.
  ASSERT_EQ(0, ::symlink(a.c_str(), (VekFolder() + "/VekClient_KSKT1.0 2019-01-01.log").c_str()));
  ::mkdir((VekFolder() + "/VekClient_KSKT1.0 2018-01-01.log").c_str(), 0700);
  std::vector<std::string> files;
  VekLogUploader::CollectLogFiles(files);
  EXPECT_EQ((std::vector<std::string>{b, c, a}), files);
}

TEST_F(LogUploaderTest, ThresholdDecidesWhetherAnythingIsSent) {
  // Thresholds are in KB and are compared with the sum of the waiting files, 3 x 300 = 900 KB.
  // That stays below 1000, passes 500, and equals 900, which already counts as reached.
  for (const auto& [threshold, uploaded] : std::vector<std::pair<uint64_t, bool>>{{1000, false}, {500, true}, {900, true}}) {
    SCOPED_TRACE(threshold);
    std::vector<std::string> files = {Rolled("2020-01-01", 300 * 1024), Rolled("2020-01-02", 300 * 1024),
                                      Rolled("2020-01-03", 300 * 1024)};
    std::vector<size_t> sent;
    VekLogUploader uploader(Fake(204, &sent));
    EXPECT_TRUE(uploader.PostLogFile(threshold, VekLogUploader::kLargestFileKb, VekLogUploader::kKeptFiles));
    EXPECT_EQ(uploaded ? 3u : 0u, sent.size());
    for (const auto& f : files) EXPECT_EQ(!uploaded, Exists(f)) << f;
    for (const auto& f : files) ::unlink(f.c_str());
  }
}

TEST_F(LogUploaderTest, TheAnswerDecidesWhetherAFileIsDeleted) {
  struct Row {
    uint16_t code;
    bool deleted;
    std::string line;
  };
  // 413 ends like the accepted codes, with the file deleted, since the same file would still be
  // too large on a retry. The other failures leave the file for a later pass.
  const std::vector<Row> rows = {
      {200, true, ""},
      {201, true, ""},
      {204, true, ""},
      {413, true, "PostLogFile: Upload got request-too-large error, discarding log file"},
      {500, false, "PostLogFile: Failed to post logs with status 500"},
      {404, false, "PostLogFile: Failed to post logs with status 404"},
      {VekLogUploader::kNoAnswer, false, "PostLogFile: Failed to post logs with status 65535"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string file = Rolled("2020-01-01", 2048);
    VekLogUploader uploader(Fake(row.code, nullptr));
    EXPECT_TRUE(uploader.PostLogFile(1, 20000, 50));
    EXPECT_EQ(!row.deleted, Exists(file));
    if (!row.line.empty()) {
      EXPECT_NE(std::string::npos, Log().find(row.line));
    }
    ::unlink(file.c_str());
  }
}

// The log folder swapped for a link to another folder during a pass: the accepted file is deleted
// in the folder the pass opened, and the file of the same name in the link's target stays.
TEST_F(LogUploaderTest, AFolderSwappedForALinkDuringAPassDeletesNothingElsewhere) {
  const std::string name = "VekClient_KSKT1.0 2020-01-01.log";
  Rolled("2020-01-01", 2048);
  const std::string elsewhere = sandbox_.base() + "/elsewhere";
  const std::string moved = VekFolder() + "-moved";
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
  // The decoy has the very name of the log being uploaded. A delete by full path after the swap
  // would go through the link and remove this file instead.
  MakeFile(elsewhere + "/" + name, 100);
  LogUploadServices services = Fake(200, nullptr);
  services.upload = [&](const std::string&, const std::string&) {
    // The swap falls between the choice of the file and its deletion. The check keeps it to one
    // swap even if the callback runs again.
    if (!Exists(moved)) {
      EXPECT_EQ(0, ::rename(VekFolder().c_str(), moved.c_str()));
      EXPECT_EQ(0, ::symlink(elsewhere.c_str(), VekFolder().c_str()));
    }
    return uint16_t{200};
  };
  VekLogUploader uploader(services);
  EXPECT_TRUE(uploader.PostLogFile(1, 20000, 50));
  EXPECT_TRUE(Exists(elsewhere + "/" + name));
  EXPECT_FALSE(Exists(moved + "/" + name));
  ::unlink(VekFolder().c_str());
  ::rename(moved.c_str(), VekFolder().c_str());
}

TEST_F(LogUploaderTest, AFileOverTheLimitIsDeletedWithoutUploadAndEmptyFilesAreLeftAlone) {
  // The limit of 20000 KB is 20000 x 1024 = 20480000 bytes. A file of just that size is still
  // sent; one byte more is over.
  const std::string exact = Rolled("2020-01-01", 20480000);
  const std::string over = Rolled("2020-01-02", 20480001);
  const std::string empty = Rolled("2020-01-03", 0);
  std::vector<size_t> sent;
  // The answer 500 keeps uploaded files in place, so the exact file survives its upload and the
  // loss of the larger one must come from the size limit.
  VekLogUploader uploader(Fake(500, &sent));
  EXPECT_TRUE(uploader.PostLogFile(1, 20000, 50));
  EXPECT_EQ(std::vector<size_t>{20480000}, sent);
  EXPECT_TRUE(Exists(exact));
  EXPECT_FALSE(Exists(over));
  EXPECT_TRUE(Exists(empty));
  EXPECT_NE(std::string::npos, Log().find("PostLogFile: Log file too large to attempt upload, discarding it"));
}

TEST_F(LogUploaderTest, BeyondFiftyWaitingFilesTheOldestAreDeleted) {
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    char stamp[32];
    // The leading zero keeps text order equal to number order; without it 10-9 would sort after
    // 10-10.
    std::snprintf(stamp, sizeof stamp, "2020-01-01_10-%02d", i);
    files.push_back(Rolled(stamp, 100));
  }
  std::vector<size_t> sent;
  VekLogUploader uploader(Fake(500, &sent));
  EXPECT_TRUE(uploader.PostLogFile(1, 20000, 50));
  // The whole backlog is tried first and trimmed afterwards: 60 files sent, 60 refused, then 60 -
  // 50 = 10 discarded, indexes 0 to 9.
  EXPECT_EQ(60u, sent.size());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(i >= 10, Exists(files[i])) << i;
  EXPECT_NE(std::string::npos, Log().find("PostLogFile: Too many log files for later retry, discarding 10 files"));
  // Below the threshold nothing is sent, but the count still holds.
  for (int i = 0; i < 5; ++i) Rolled("2021-01-0" + std::to_string(i), 100);
  sent.clear();
  // Five newer files joined the 50 that were left, so 55 - 50 = 5 of the oldest go, indexes 10 to
  // 14.
  EXPECT_TRUE(uploader.PostLogFile(100000, 20000, 50));
  EXPECT_TRUE(sent.empty());
  for (int i = 10; i < 15; ++i) EXPECT_FALSE(Exists(files[i])) << i;
  EXPECT_TRUE(Exists(files[15]));
}

TEST_F(LogUploaderTest, TheCachedTokenComesFirstThenAFreshOneAndWithoutAnyNothingIsSent) {
  struct Row {
    std::string cached, fresh, used, line;
  };
  const std::vector<Row> rows = {
      {"tok-c", "tok-f", "tok-c", ""},
      {"", "tok-f", "tok-f", "PostLogFile: No Cached Access Token found with Status 4"},
      {"", "", "", "PostLogFile: No Access Token found with Status 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.used);
    tokens_.clear();
    const std::string file = Rolled("2020-01-01", 2048);
    VekLogUploader uploader(Fake(204, nullptr, row.cached, row.fresh));
    EXPECT_TRUE(uploader.PostLogFile(1, 20000, 50));
    // With neither token the pass makes no upload, yet still returns true, and the file waits for
    // a later pass.
    EXPECT_EQ(row.used.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.used}, tokens_);
    EXPECT_EQ(row.used.empty(), Exists(file));
    if (!row.line.empty()) {
      EXPECT_NE(std::string::npos, Log().find(row.line));
    }
    ::unlink(file.c_str());
  }
}

TEST_F(LogUploaderTest, ShutdownEndsAPass) {
  const std::string a = Rolled("2020-01-01", 2048), b = Rolled("2020-01-02", 2048);
  std::atomic<bool> down{false};
  LogUploadServices services = Fake(204, nullptr);
  services.shuttingDown = [&] { return down.load(); };
  services.upload = [&](const std::string&, const std::string&) -> uint16_t {
    down = true;  // shutdown comes while the first file is sent
    return 204;
  };
  VekLogUploader uploader(services);
  // The flag is set during the first upload, whose answer is still acted on, so that file is
  // deleted. The second is not begun, and false reports a pass cut short.
  EXPECT_FALSE(uploader.PostLogFile(1, 20000, 50));
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  EXPECT_TRUE(uploader.PostLogFile(1, 20000, 50));  // nothing starts once shut down
  EXPECT_TRUE(Exists(b));
}

// The schedule: every pass as (seconds after the start, threshold).
TEST_F(LogUploaderTest, PassesRunOnTheirScheduleOnTheControllerClock) {
  struct Row {
    std::string control;  // log-control file content; empty: no file
    std::vector<std::pair<int64_t, uint64_t>> passes;
  };
  // Without settings the first pass comes after 5 s and the next ones 1800 s apart, at 1805 and
  // 3605. With uploadOnSessionStart off the first waits 300 s, and 300 + 1800 = 2100. An
  // uploadInterval is in milliseconds and counts from the start: 60000 gives 60 and 120, not 65.
  // In that row the first pass uses the maximum size, 2000, and the interval passes the minimum,
  // 7.
  const std::vector<Row> rows = {
      {"", {{5, 1000}, {1805, 1000}, {3605, 1000}}},
      {"{\"uploadOnSessionStart\": false}", {{300, 1000}, {2100, 1000}}},
      {"{\"uploadInterval\": 60000, \"minFileUploadSize\": 7, \"maxFileUploadSize\": 2000}",
       {{5, 2000}, {60, 7}, {120, 7}}},
      // At most one interval pass a minute, and a value past the clock's range is no period at all
      // (0 uploaded back to back without a wait; the largest value became a negative period).
      {"{\"uploadInterval\": 0}", {{5, 1000}, {60, 500}, {120, 500}}},
      {"{\"uploadInterval\": 18446744073709551615}", {{5, 1000}, {1805, 1000}, {3605, 1000}}},
      {"not json", {{5, 1000}}},
      {"{\"minFileUploadSize\": \"many\"}", {{5, 1000}}},  // invalid: the members keep their values
  };
  const std::string control = VekFolder() + "/VekClient_KSKT.veklogcontrolconfig";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    ::unlink(control.c_str());
    if (!row.control.empty()) SigninSandbox::Write(control, row.control);
    auto clock = std::make_shared<ManualControllerClock>();
    const auto start = clock->Now();
    std::mutex mutex;
    std::vector<std::pair<int64_t, uint64_t>> seen;
    LogUploadServices services = Fake(500, nullptr);
    // Runs on the uploader's side while the test reads the list, hence the mutex. The test makes
    // no rolled files, so a pass is noted even with nothing to send.
    services.onPass = [&](uint64_t threshold) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - start).count(), threshold);
    };
    auto count = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return seen.size();
    };
    VekLogUploader uploader(services, clock);
    uploader.Start();
    ASSERT_TRUE(clock->AwaitWaiters(1));
    int64_t at = 0;
    for (size_t i = 0; i < row.passes.size(); ++i) {
      const int64_t due = row.passes[i].first;
      // Time stops one second short of the due moment, then takes the last second. From the pass
      // at 5 to the one at 1805 that is 1799 s and 1 s, which tells an early pass from a punctual
      // one.
      clock->Advance(std::chrono::seconds(due - at - 1));
      ASSERT_TRUE(clock->AwaitKeptWaiting());  // the uploader, the only waiter, saw that time and waits on
      EXPECT_EQ(i, count()) << "a pass came before " << due << " s";
      clock->Advance(1s);
      at = due;
      for (int w = 0; w < 2000 && count() < i + 1; ++w) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(i + 1, count());
      ASSERT_TRUE(clock->AwaitWaiters(1));
    }
    // Shutdown comes before the lock because onPass takes the same mutex, and a pass still under
    // way must be able to finish.
    uploader.Shutdown();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(row.passes, seen);
  }
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("RecurringLogPosting: Invalid Json"));
}

// The real request, against the log-collection stand-in.
class LogUploadServiceTest : public LogUploaderTest {
 protected:
  void SetUp() override {
    LogUploaderTest::SetUp();
    services_ = std::make_unique<kivo::test::KivoServices>(sandbox_.base(), sandbox_.root());
    services_->trustInThisProcess();
    HttpRequestMac::SetTrustedCAFile(services_->caFile());  // each test makes its own authority
    DeploymentConfig::Set(DeploymentConfig::kVekLogCollectionHostProduction,
                          "127.0.0.1:" + std::to_string(services_->port()));
  }
  void TearDown() override {
    // The scenario without an answer shortens the second beyond its own test; this undoes it even
    // when that test stopped early on an assertion.
    HttpClock::SetSecondLength(std::chrono::milliseconds(0));
    services_.reset();
    LogUploaderTest::TearDown();
  }
  Json::Value Record() {
    const std::string command = "curl -sS --cacert '" + services_->caFile() + "' " + services_->url("/_control/logcollection");
    const std::string out = kivo::test::CommandOutput(command);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(out.data(), out.data() + out.size(), &value, &errors);
    return value;
  }
  LogUploadServices Real() {
    LogUploadServices services;
    services.cachedAccessToken = [] { return std::make_pair(uint32_t{0}, std::string("kskt-access-token")); };
    return services;
  }
  std::unique_ptr<kivo::test::KivoServices> services_;
};

TEST_F(LogUploadServiceTest, UploadsEachFileWithItsHeadersAndFollowsTheAnswers) {
  for (const std::string scenario : {"200", "201", "204", "413", "500", "none"}) {
    SCOPED_TRACE(scenario);
    ASSERT_TRUE(services_->postControl("/_control/logcollection", "{\"scenario\": \"" + scenario + "\"}"));
    if (scenario == "none") HttpClock::SetSecondLength(std::chrono::milliseconds(10));  // 60 s become 0.6 s
    const std::vector<std::string> files = {Rolled("2020-01-01", 300 * 1024), Rolled("2020-01-02", 300 * 1024),
                                            Rolled("2020-01-03", 300 * 1024)};
    VekLogUploader uploader(Real());
    EXPECT_TRUE(uploader.PostLogFile(500, 20000, 50));
    const bool deleted = scenario != "500" && scenario != "none";
    for (const auto& f : files) EXPECT_EQ(!deleted, Exists(f));
    const Json::Value record = Record();
    // The count is for this scenario and not a total over the rounds, so it also shows that a
    // failed file is not sent twice within a pass.
    ASSERT_EQ(3u, record.size());
    for (const Json::Value& upload : record) {
      EXPECT_EQ(300u * 1024, upload["size"].asUInt64());
      EXPECT_EQ("text/plain; charset=utf-8", upload["contentType"].asString());
      EXPECT_TRUE(upload["apiKey"].asBool());
      EXPECT_TRUE(upload["bearer"].asBool());
    }
    for (const auto& f : files) ::unlink(f.c_str());
  }
  EXPECT_NE(std::string::npos, Log().find("PostLogFile: Failed to post logs with status 65535"));
  EXPECT_EQ(std::string::npos, Log().find("kskt-access-token"));
}

// The answer to an upload is an acknowledgement: a body past the services' answer limit is not read
// on; the HTTP code still decides what becomes of the file.
TEST_F(LogUploadServiceTest, AnAnswerPastTheLimitIsNotKeptAndItsCodeDecides) {
  ASSERT_TRUE(services_->setScenario(R"({"rules":[{"prefix":"/vlogs/v1","status":200,"body":"A","bodyRepeat":)" +
                                     std::to_string(2 * kMaxServiceAnswerBytes) + "}]}"));
  HttpRestResponseData response;
  const HttpRequestStatus status = UploadLogFile("a line\n", "kskt-access-token", response);
  // Status and code differ on purpose here: the status says the answer was not taken in full,
  // while the code 200 came ahead of the body and stays in the response.
  EXPECT_EQ(kHttpOtherFailure, status);
  EXPECT_EQ(200, response.httpCode);
  EXPECT_EQ(0u, response.body.size());
  EXPECT_NE(std::string::npos, Log().find("Response body is larger than 1048576 bytes"));

  const std::string file = Rolled("2020-01-01", 300 * 1024);
  VekLogUploader uploader(Real());
  EXPECT_TRUE(uploader.PostLogFile(300, 20000, 50));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(2u, services_->requestsFor("/vlogs/v1").size());
}

// The command-line pass: three files of 300 KB, answer 204.
TEST_F(LogUploadServiceTest, CommandUploadsAtTheThresholdOnly) {
  ASSERT_TRUE(services_->postControl("/_control/logcollection", "{\"scenario\": \"204\"}"));
  const std::vector<std::string> files = {Rolled("2020-01-01", 300 * 1024), Rolled("2020-01-02", 300 * 1024),
                                          Rolled("2020-01-03", 300 * 1024, "VekClientWF_")};
  const std::string config = sandbox_.base() + "/deployment.json";
  SigninSandbox::Write(config, "{\"vekLogUploadHost.production\": \"127.0.0.1:" + std::to_string(services_->port()) +
                                   "\"}");
  auto run = [&](const std::string& threshold) {
    const std::string out = sandbox_.base() + "/out";
    // The tool gets the access token on its standard input. env -i empties the environment, so the
    // sandbox folders and the certificate file are handed over by name and no setting of the test
    // run slips in.
    const std::string command = "printf 'kskt-access-token\\n' | env -i KIVO_HOME='" + sandbox_.home() +
                                "' KIVO_SYSTEM_ROOT='" + sandbox_.root() + "' KIVO_CA_FILE='" + services_->caFile() +
                                "' PATH=/usr/bin:/bin '" + KIVO_SIGNIN_TOOL + "' --config '" + config +
                                "' log-upload-pass --threshold " + threshold + " > '" + out + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
    return SigninSandbox::Read(out);
  };
  // The 900 KB waiting stay below 1000, so the files are still there for the run at 500; the two
  // runs cannot change places. Files are named in date order.
  EXPECT_EQ("kept VekClient_KSKT1.0 2020-01-01.log\nkept VekClient_KSKT1.0 2020-01-02.log\n"
            "kept VekClientWF_KSKT1.0 2020-01-03.log\npass=true\n",
            run("1000"));
  EXPECT_EQ(0u, Record().size());
  EXPECT_EQ("deleted VekClient_KSKT1.0 2020-01-01.log\ndeleted VekClient_KSKT1.0 2020-01-02.log\n"
            "deleted VekClientWF_KSKT1.0 2020-01-03.log\npass=true\n",
            run("500"));
  const Json::Value record = Record();
  ASSERT_EQ(3u, record.size());
  for (const Json::Value& upload : record) EXPECT_EQ("text/plain; charset=utf-8", upload["contentType"].asString());
  EXPECT_EQ(3u, services_->requestsFor("/vlogs/v1").size());
}

}  // namespace
}  // namespace zubro::vek
