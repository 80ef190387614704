#include "download_engine/DownloadGlobalData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "download_engine/RIRLogger.h"
#include "support/Sandbox.h"

namespace {

class DownloadGlobalDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RIRInputStruct in;
    in.serverfullpath = "http://127.0.0.1:9/pkg/file.bin";
    in.targetFolder = sandbox.base();
    ASSERT_TRUE(session.initialize(in));
  }
  void TearDown() override { rirLogger::closeLogger(); }
  kivo::test::Sandbox sandbox;
  DownloadGlobalData session;
};

class Answer : public IRirIntercept {
 public:
  explicit Answer(int32_t result, std::vector<int>* order, int id) : result_(result), order_(order), id_(id) {}
  int32_t execute(InterceptType, const void*, unsigned int) override {
    order_->push_back(id_);
    return result_;
  }

 private:
  int32_t result_;
  std::vector<int>* order_;
  int id_;
};

TEST_F(DownloadGlobalDataTest, CallbacksInOrderUntilOneSaysStop) {
  std::vector<int> order;
  Answer first(0, &order, 1), stop(RIR_INTERCEPT_STOP, &order, 2), never(0, &order, 3);
  EXPECT_EQ(session.callIntercepts(IRirIntercept::INTERCEPT_PROGRESS, nullptr, 0), 0) << "none registered";
  ASSERT_TRUE(session.addRIRIntercept(IRirIntercept::INTERCEPT_PROGRESS, &first));
  ASSERT_TRUE(session.addRIRIntercept(IRirIntercept::INTERCEPT_PROGRESS, &stop));
  ASSERT_TRUE(session.addRIRIntercept(IRirIntercept::INTERCEPT_PROGRESS, &never));
  EXPECT_EQ(session.callIntercepts(IRirIntercept::INTERCEPT_PROGRESS, nullptr, 0), RIR_INTERCEPT_STOP);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(session.callIntercepts(IRirIntercept::INTERCEPT_ERROR, nullptr, 0), 0) << "only its own kind";
  EXPECT_FALSE(session.addRIRIntercept(IRirIntercept::INTERCEPT_ERROR, nullptr));
  ErrorStruct e;
  session.getLastError(e);
  EXPECT_EQ(e.errorType, -10);
  EXPECT_EQ(e.message, "target object is null");
}

TEST_F(DownloadGlobalDataTest, ErrorPacketsAreHandledLowestTypeFirst) {
  ErrorStruct out;
  int32_t type = -1;
  EXPECT_EQ(session.handleNextError(out, type), ERROR_ACTION_NONE);
  auto packet = [](int32_t t, uint64_t code) {
    InternalErrorPacket p;
    p.type = t;
    p.code = code;
    return p;
  };
  session.addErrorPacket(packet(ERROR_HTTP_CONNECTION_ERR, 1));
  session.addErrorPacket(packet(ERROR_HTTP_PROXY_AUTH, 407));   // pauses
  session.addErrorPacket(packet(ERROR_HTTP_PROXY_AUTH, 4070));  // dropped with its list
  EXPECT_EQ(session.handleNextError(out, type), ERROR_ACTION_RETRY);
  EXPECT_EQ(type, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_EQ(out.errorType, -45);
  EXPECT_EQ(session.handleNextError(out, type), ERROR_ACTION_PAUSE);
  EXPECT_EQ(type, ERROR_HTTP_PROXY_AUTH);
  EXPECT_EQ(out.extendedErrorCode, 407u);
  EXPECT_EQ(session.pendingErrorPacketCount(), 0u);
  EXPECT_EQ(session.handleNextError(out, type), ERROR_ACTION_NONE);
}

// Download threads and the writer report errors while the manager thread looks at them: every
// packet is kept, in the list of its type. The threads meet here without any other lock
// or log line between them, so a report made without the session lock shows as a race under
// ThreadSanitizer every time, not only when the timing happens to show it.
TEST_F(DownloadGlobalDataTest, ErrorPacketsReportedByManyThreadsAtOnceAreAllKept) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;  // a hundred of each type
  const int32_t types[] = {ERROR_HTTP_CONNECTION_ERR, http_timeout_error, ERROR_HTTP_INTERMITTENT};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        InternalErrorPacket p;
        p.type = types[(t + i) % 3];
        p.code = static_cast<uint64_t>(t * kPerThread + i);
        session.addErrorPacket(p);
      }
      done.fetch_add(1);
    });
  }
  // The manager's side: it counts what is pending while the reports come in.
  std::thread manager([&] {
    while (!go.load()) std::this_thread::yield();
    size_t seen = 0;
    while (done.load() < kThreads) {
      const size_t now = session.pendingErrorPacketCount();
      EXPECT_GE(now, seen) << "a packet was lost";
      seen = now;
    }
  });
  go.store(true);
  for (std::thread& t : reporters) t.join();
  manager.join();
  ASSERT_EQ(session.pendingErrorPacketCount(), static_cast<size_t>(kThreads * kPerThread));
  // Each type's list holds all its packets; the lowest type is handled first.
  ErrorStruct out;
  int32_t type = -1;
  int32_t previous = -1;
  for (int list = 0; list < 3; ++list) {
    const size_t before = session.pendingErrorPacketCount();
    EXPECT_NE(session.handleNextError(out, type), ERROR_ACTION_NONE);
    EXPECT_GT(type, previous);
    previous = type;
    EXPECT_EQ(before - session.pendingErrorPacketCount(), static_cast<size_t>(kThreads * kPerThread / 3));
  }
  EXPECT_EQ(session.handleNextError(out, type), ERROR_ACTION_NONE);
}

TEST_F(DownloadGlobalDataTest, FilePartOfTheFile) {
  struct Case {
    bool singleStream;
    uint64_t start, bytes;
    bool ok;
    int32_t error;
    uint64_t wantStart, wantBytes;
  } cases[] = {
      {false, 0, 0, true, 0, 0, 1000},      {false, 100, 0, true, 0, 100, 900},
      {false, 100, 900, true, 0, 100, 900}, {false, 100, 901, false, -10, 0, 0},
      {false, 1000, 0, false, -10, 0, 0},   {true, 0, 1000, true, 0, 0, 1000},
      {true, 0, 10, false, -15, 0, 0},      {true, 10, 0, false, -15, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.bytes) + (c.singleStream ? " single" : ""));
    RIRPrefStruct pref;
    pref.startAddress = c.start;
    pref.bytesToDownload = c.bytes;
    session.setPreference(pref);
    session.getRIRPreference()->isSingleStreamFileDownload = c.singleStream;
    session.remoteFileSize.store(1000);
    session.setLastError(ErrorStruct{});
    EXPECT_EQ(session.validateFilePartDownloadPreference(), c.ok);
    ErrorStruct e;
    session.getLastError(e);
    EXPECT_EQ(e.errorType, c.error);
    if (c.ok) {
      EXPECT_EQ(session.downloadStartAddress.load(), c.wantStart);
      EXPECT_EQ(session.bytesToDownload.load(), c.wantBytes);
    }
  }
}

TEST_F(DownloadGlobalDataTest, StateFileHeadersMustMatchTheDownload) {
  session.remoteFileSize.store(5000000);
  session.downloadStartAddress.store(7);  // a missing key reads as 0 and must not match
  session.bytesToDownload.store(4999993);
  session.setResponseHeader("ETag", "\"e\"");
  std::map<std::string, std::string> good;
  session.createQRMDHeadersMap(good);
  EXPECT_EQ(good.size(), 7u);
  EXPECT_EQ(good["LAST_MODIFIED"], "") << "no date was received";
  EXPECT_EQ(good["SERVER_PATH"], "http://127.0.0.1:9/pkg/file.bin");
  EXPECT_EQ(good["SEGMENT_SIZE"], "2097152");
  EXPECT_TRUE(session.validateQRMDHeaders(good));
  for (const char* key :
       {"ETAG", "SERVER_PATH", "FILE_SIZE", "SEGMENT_SIZE", "NO_Of_BYTES_TO_DOWNLOAD", "DOWNLOAD_START_ADDRESS"}) {
    SCOPED_TRACE(key);
    auto changed = good;
    changed[key] += "1";
    EXPECT_FALSE(session.validateQRMDHeaders(changed));
    changed.erase(key);
    EXPECT_FALSE(session.validateQRMDHeaders(changed)) << "a missing key reads as empty or 0";
  }
}

// Without an entity tag only a kept Last-Modified date that is the same now lets a download resume.
TEST_F(DownloadGlobalDataTest, WithoutAnETagTheKeptDateMustMatch) {
  session.remoteFileSize.store(5000000);
  session.bytesToDownload.store(5000000);
  session.setResponseHeader("ETag", "");
  const std::string date = "Mon, 01 Jan 2024 10:00:00 GMT";
  struct Case {
    const char* name;
    std::string sent;     // the Last-Modified of the download that wrote the state file
    std::string now;      // the Last-Modified the server gives now
    bool resumes;
  } cases[] = {
      {"same date", date, date, true},
      {"other date", date, "Tue, 02 Jan 2024 10:00:00 GMT", false},
      {"no date then", "", date, false},
      {"no date then or now", "", "", false},
      {"a date with the state file's markers is not kept", "x@END@</headers>", "x@END@</headers>", false},
      {"a date with a line break is not kept", "Mon\n", "Mon\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session.setResponseHeader("Last-Modified", c.sent);
    std::map<std::string, std::string> kept;
    session.createQRMDHeadersMap(kept);
    ASSERT_EQ(kept.count("LAST_MODIFIED"), 1u);
    EXPECT_EQ(kept["LAST_MODIFIED"], c.resumes ? c.sent : c.sent == date ? date : "");
    session.setResponseHeader("Last-Modified", c.now);
    EXPECT_EQ(session.validateQRMDHeaders(kept), c.resumes);
    kept.erase("LAST_MODIFIED");
    EXPECT_FALSE(session.validateQRMDHeaders(kept)) << "a state file without the date starts over";
  }
  // With an entity tag the date is not needed: state files written before it was kept still resume.
  session.setResponseHeader("ETag", "\"e\"");
  session.setResponseHeader("Last-Modified", date);
  std::map<std::string, std::string> tagged;
  session.createQRMDHeadersMap(tagged);
  tagged.erase("LAST_MODIFIED");
  EXPECT_TRUE(session.validateQRMDHeaders(tagged));
}

TEST(DownloadGlobalDataCredentials, TheStateFileNeverHoldsUserInformation) {
  kivo::test::Sandbox sandbox;
  DownloadGlobalData session;
  RIRInputStruct in;
  in.serverfullpath = "http://user:pa55@127.0.0.1:9/pkg/file.bin";
  in.targetFolder = sandbox.base();
  ASSERT_TRUE(session.initialize(in));
  session.setResponseHeader("ETag", "\"e\"");  // a version the state file can be matched by
  std::map<std::string, std::string> headers;
  session.createQRMDHeadersMap(headers);
  EXPECT_EQ(headers["SERVER_PATH"].find("pa55"), std::string::npos);
  EXPECT_TRUE(session.validateQRMDHeaders(headers));
  rirLogger::closeLogger();
}

}  // namespace
