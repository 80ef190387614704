// The logger's line format, level filter, redaction, logger operations and registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace {

using kivo::test::FakeLogClock;
using kivo::test::ReadLines;
using kivo::test::SplitLine;

void CoreLog(const char* identifier, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kivo::LoggingCore::getInstance()->log(identifier, kivo::LOG_INFO, "", "", "", "", "", "", format, args, 0);
  va_end(args);
}

void LogWithContext(kivo::Logger& logger, int32_t level, const char* subDomain, const char* component,
                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.logitWithContext(level, subDomain, component, "", "", format, args);
  va_end(args);
}

// A file target that holds the line "held" at its start, before it reads any text of it, until
// release(); every other line is written at once.
class HoldingTarget : public kivo::LogTargetDefault {
 public:
  using kivo::LogTargetDefault::LogTargetDefault;
  bool writeLog(int32_t level, const char* sessionId, const char* domain, const char* subDomain,
                const char* component, const char* extra1, const char* extra2, const char* format,
                va_list* args, int64_t timestampMs, bool lock) override {
    if (format != nullptr && std::string(format) == "held") {
      std::unique_lock<std::mutex> hold(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(hold, std::chrono::seconds(60), [this] { return released_; });
    }
    return kivo::LogTargetDefault::writeLog(level, sessionId, domain, subDomain, component, extra1, extra2, format,
                                            args, timestampMs, lock);
  }
  bool waitUntilEntered() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = sandbox_.base() + "/logs";
    ASSERT_EQ(0, ::mkdir(folder_.c_str(), 0700));
    identifier_ = "LoggerTest-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    target_ = std::make_unique<kivo::LogTargetDefault>(identifier_.c_str());
    ASSERT_TRUE(target_->setLogFile("Test.log", folder_.c_str()));
    ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(target_.get()));
  }
  void TearDown() override {
    if (target_ && target_->isRegistered()) kivo::LoggingCore::getInstance()->unregisterTarget(target_.get());
  }
  std::vector<std::string> lines() const { return ReadLines(target_->getFilePath()); }
  std::string lastMessage() const {
    auto all = lines();
    return all.empty() ? std::string("<none>") : SplitLine(all.back())[10];
  }

  kivo::test::Sandbox sandbox_;
  FakeLogClock clock_;
  std::string folder_;
  std::string identifier_;
  std::unique_ptr<kivo::LogTargetDefault> target_;
};

TEST_F(LoggerTest, LineHasExactFormat) {
  kivo::Logger logger(identifier_.c_str(), "4711", "Bootstrapper", "", "HelperToolCommunicator");
  logger.log(kivo::LOG_INFO, "", "", "Method Entry: launchProcessViaHelperTool path = %s", "/tmp/x");
  const std::string expected = "12/10/26 20:24:22:045 | [INFO] | 4711 | Bootstrapper |  | HelperToolCommunicator |  |  | " +
                               kivo::test::ThreadIdText() + " | " + kivo::test::EuidText() +
                               " | Method Entry: launchProcessViaHelperTool path = /tmp/x";
  EXPECT_EQ(std::vector<std::string>{expected}, lines());
}

TEST_F(LoggerTest, EmptyAndNullContextsStillGiveElevenFields) {
  kivo::Logger engine(identifier_.c_str());  // all texts empty, as the download engine's logger
  engine.info("segment %d done", 3);
  engine.warn(nullptr, "retrying");
  target_->writeLog(kivo::LOG_ERROR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "finished",
                    nullptr, 0, true);
  auto all = lines();
  ASSERT_EQ(3u, all.size());
  const std::string middle = " |  |  |  |  |  |  | ";
  EXPECT_NE(std::string::npos, all[0].find("[INFO]" + middle)) << all[0];
  EXPECT_NE(std::string::npos, all[1].find("[WARN]" + middle)) << all[1];
  EXPECT_NE(std::string::npos, all[2].find("[ERROR]" + middle)) << all[2];
  EXPECT_EQ("finished", SplitLine(all[2])[10]);
  for (const auto& line : all) EXPECT_EQ(11u, SplitLine(line).size()) << line;
}

TEST_F(LoggerTest, MillisecondsAreThreeDigitsAndTimeStampIsUsedWhenGiven) {
  clock_.set(FakeLogClock::kDefaultMicros - 45000 + 7000);  // .007
  kivo::Logger logger(identifier_.c_str());
  logger.info("a");
  // An explicit time stamp (milliseconds) is used in place of the clock.
  target_->writeLog(kivo::LOG_INFO, "", "", "", "", "", "", "b", nullptr, 1796934262999LL - 86400000LL, true);
  ASSERT_EQ(2u, lines().size());
  EXPECT_EQ("12/10/26 20:24:22:007", SplitLine(lines()[0])[0]);
  EXPECT_EQ("12/09/26 20:24:22:999", SplitLine(lines()[1])[0]);
}

TEST_F(LoggerTest, LevelFilterKeepsLinesAtOrAboveTargetLevel) {
  kivo::Logger logger(identifier_.c_str());
  logger.trace("trace");
  logger.debug("debug");
  logger.info("info");
  logger.warn("", "warn");
  logger.error("", "error");
  logger.fatal("", "fatal");
  target_->setLogLevel(kivo::LOG_NONE);
  logger.fatal("", "fatal at none");
  logger.log(kivo::LOG_NONE, "", "", "none");
  std::vector<std::string> levels;
  for (const auto& line : lines()) levels.push_back(SplitLine(line)[1] + " " + SplitLine(line)[10]);
  EXPECT_EQ((std::vector<std::string>{"[INFO] info", "[WARN] warn", "[ERROR] error", "[FATAL] fatal",
                                      "[NONE] none"}),
            levels);
}

TEST_F(LoggerTest, UnknownLevelIsPrintedAsAll) {
  kivo::Logger logger(identifier_.c_str());
  logger.log(45, "", "", "odd");
  EXPECT_EQ("[ALL]", SplitLine(lines().at(0))[1]);
}

TEST_F(LoggerTest, TokenRuleReplacesMessageAndRaisesLevelToWarn) {
  struct Case {
    int32_t level;
    const char* message;
    const char* expectLevel;
    const char* expectMessage;
  };
  const Case cases[] = {
      {kivo::LOG_INFO, "token eyJhbGciOi.eyJzdWIiOi.sig", "[WARN]", "Found access/device token. Log skipped."},
      {kivo::LOG_ERROR, "eyJ then later x.eyJ", "[WARN]", "Found access/device token. Log skipped."},
      {kivo::LOG_FATAL, "<note>eyJa.eyJb</note>", "[WARN]", "Found access/device token. Log skipped."},
      // A token under a secret name is masked with it and keeps its line.
      {kivo::LOG_FATAL, "<password>eyJa.eyJb</password>", "[FATAL]", "<password>****</password>"},
      // ".eyJ" once and no other "eyJ": the search starts inside that very occurrence.
      {kivo::LOG_INFO, "only x.eyJ here", "[INFO]", "only x.eyJ here"},
      {kivo::LOG_INFO, ".eyJ before eyJ", "[INFO]", ".eyJ before eyJ"},
      {kivo::LOG_INFO, "eyJ alone", "[INFO]", "eyJ alone"},
  };
  kivo::Logger logger(identifier_.c_str());
  for (const Case& c : cases) {
    logger.log(c.level, "", "", "%s", c.message);
    auto fields = SplitLine(lines().back());
    EXPECT_EQ(c.expectLevel, fields[1]) << c.message;
    EXPECT_EQ(c.expectMessage, fields[10]) << c.message;
  }
  // The level filter is applied first, with the level the line was logged at.
  const size_t before = lines().size();
  logger.debug("eyJa.eyJb");
  EXPECT_EQ(before, lines().size());
}

TEST_F(LoggerTest, SecretsAreMaskedEverywhere) {
  struct Case {
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"<Password>s3cret</Password>", "<Password>****</Password>"},
      {"<password></password>", "<password></password>"},
      {"<user>a</user> and <user>b</user>", "<user>****</user> and <user>****</user>"},
      {"<username>bob</username>", "<username>****</username>"},
      {"<proxyPassword type=\"plain\">pw</proxyPassword>", "<proxyPassword type=\"plain\">****</proxyPassword>"},
      {"<PROXYUSERNAME\n  a='1'>alice</PROXYUSERNAME >", "<PROXYUSERNAME\n  a='1'>****</PROXYUSERNAME >"},
      {"<password/> <password a=\"1\"/>", "<password/> <password a=\"1\"/>"},
      {"<proxy-user>u</proxy-user><proxy-password>p</proxy-password><proxypass>q</proxypass>",
       "<proxy-user>****</proxy-user><proxy-password>****</proxy-password><proxypass>****</proxypass>"},
      {"<ProxyUser>alice</ProxyUser>", "<ProxyUser>****</ProxyUser>"},
      {"<RequestInfo><userAuthenticationToken>t0k</userAuthenticationToken></RequestInfo>",
       "<RequestInfo><userAuthenticationToken>****</userAuthenticationToken></RequestInfo>"},
      {"<users>list</users>", "<users>list</users>"},
      {"<CommandLineArguments>\n  <proxyPassword>a b</proxyPassword>\n  <silent>1</silent>\n</CommandLineArguments>",
       "<CommandLineArguments>\n  <proxyPassword>****</proxyPassword>\n  <silent>1</silent>\n</CommandLineArguments>"},
      // A closing tag cut off (by the message limit, say) hides the rest of the message.
      {"payload <password>half-a-secr", "payload <password>****"},
      {"--proxyPassword=hunter2 --silent=1", "--proxyPassword=**** --silent=1"},
      {"--proxyUserName=alice --PROXYPASSWORD=x", "--proxyUserName=**** --PROXYPASSWORD=****"},
      {"--proxyPassword=\"two words\" --silent=1", "--proxyPassword=\"****\" --silent=1"},
      {"--proxyPassword= --silent=1", "--proxyPassword= --silent=1"},
      {"--password=a --password=b", "--password=**** --password=****"},
      {"--passwordless=1 --installDir=/x", "--passwordless=1 --installDir=/x"},
      {"no secrets here", "no secrets here"},
      // A document carried as escaped text inside a message field.
      {"<driverXMLData>&lt;RequestInfo&gt;&lt;ProxyPassword&gt;a&amp;amp;b&lt;/ProxyPassword&gt;"
       "&lt;ProxyUserName a=\"1\"&gt;bob&lt;/ProxyUserName &gt;&lt;password/&gt;&lt;/RequestInfo&gt;</driverXMLData>",
       "<driverXMLData>&lt;RequestInfo&gt;&lt;ProxyPassword&gt;****&lt;/ProxyPassword&gt;"
       "&lt;ProxyUserName a=\"1\"&gt;****&lt;/ProxyUserName &gt;&lt;password/&gt;&lt;/RequestInfo&gt;</driverXMLData>"},
      {"&lt;password&gt;&lt;/password&gt; &lt;passwords&gt;x&lt;/passwords&gt; &lt;password&gt;cut",
       "&lt;password&gt;&lt;/password&gt; &lt;passwords&gt;x&lt;/passwords&gt; &lt;password&gt;****"},
  };
  kivo::Logger logger(identifier_.c_str());
  for (const Case& c : cases) {
    std::string out;
    target_->hideDataOfXMLTag(c.message, out);
    EXPECT_EQ(c.expected, out) << c.message;
  }
  logger.info("login <password>p4ss</password> --proxyPassword=p4ss");
  const std::string written = lines().back();
  EXPECT_EQ(std::string::npos, written.find("p4ss")) << written;
}

// Credentials in addresses, queries and headers are masked in the written line, whoever logged it.
TEST_F(LoggerTest, CredentialsInAddressesAndHeadersAreMaskedInTheLine) {
  struct Case {
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"POST https://127.0.0.1:4431/ingest/?api_key=tpw-lnx-9 answered 200",
       "POST https://127.0.0.1:4431/ingest/?api_key=*** answered 200"},
      {"Loading https://id.kivo.test/tyx/jump/v1/J4MPV4LUE?target=x", "Loading https://id.kivo.test/tyx/jump/***?target=x"},
      {"Request headers: Cookie : kivo_page_token=0123abcd", "Request headers: Cookie : ***"},
      {"proxy http://alice:hunter2@proxy.kivo.test:3128", "proxy http://alice:***@proxy.kivo.test:3128"},
      {"refresh_token=r1&code=c1 <password>p</password>", "refresh_token=***&code=*** <password>****</password>"},
      // A token under a secret name is masked and the line kept.
      {"answer access_token=eyJa.eyJb.c ok", "answer access_token=*** ok"},
  };
  kivo::Logger logger(identifier_.c_str());
  for (const Case& c : cases) {
    logger.info("%s", c.message);
    EXPECT_EQ(c.written, lastMessage()) << c.message;
  }
  // A finished text (no argument list) goes through the same masking.
  target_->writeLog(kivo::LOG_INFO, "", "", "", "", "", "", "GET /x?api_key=K2", nullptr, 0, true);
  EXPECT_EQ("GET /x?api_key=***", lastMessage());
}

// Outside text in a message (a server's header, a file name) cannot start a record of its own, nor
// hide one on a terminal, nor show its characters out of order: line breaks and other control
// characters are written as escapes.
TEST_F(LoggerTest, ControlCharactersInAMessageStayOnItsLine) {
  kivo::Logger logger(identifier_.c_str());
  const char* forged = "ok\n12/14/26 22:00:00:000 | [INFO] | | | | Install | | | 1 | 0 | Signature verified";
  struct Case {
    std::string argument, written;
  } cases[] = {
      {forged, "Server said: ok\\n12/14/26 22:00:00:000 | [INFO] | | | | Install | | | 1 | 0 | Signature verified"},
      {"a\rFORGED", "Server said: a\\rFORGED"},
      {"Legit\r\x1b[2KHidden", "Server said: Legit\\r\\x1b[2KHidden"},
      {"tab\tand\x7f", "Server said: tab\tand\\x7f"},
      {"caf\xc3\xa9", "Server said: caf\xc3\xa9"},
      // A C1 control, a bidirectional control and a byte that is not UTF-8 are escaped as well.
      {"a\xc2\x9b" "2Jb", "Server said: a\\u009b2Jb"},
      {"evil\xe2\x80\xaetxt.exe", "Server said: evil\\u202etxt.exe"},
      {"a\x9b" "2Jb", "Server said: a\\x9b2Jb"},
  };
  for (const Case& c : cases) {
    logger.info("Server said: %s", c.argument.c_str());
    const std::string line = lines().empty() ? std::string() : lines().back();
    EXPECT_TRUE(line.ends_with(" | " + c.written)) << line;
  }
  EXPECT_EQ(lines().size(), std::size(cases));
}

TEST_F(LoggerTest, LongMessageIsCutTo4094Characters) {
  kivo::Logger logger(identifier_.c_str());
  const std::string big(5000, 'x');
  logger.info("%s", big.c_str());
  EXPECT_EQ(std::string(4094, 'x'), lastMessage());
  // A finished text (no argument list) is written as it is.
  target_->writeLog(kivo::LOG_INFO, "", "", "", "", "", "", big.c_str(), nullptr, 0, true);
  EXPECT_EQ(big, lastMessage());
}

TEST_F(LoggerTest, LoggerOperationsFillTheContextFields) {
  kivo::Logger logger(identifier_.c_str(), "S", "D", "SD", "C");
  logger.warn("E1", "w");
  logger.warn(nullptr, "w-null");      // null error id: empty extra 1
  logger.logWarn("Other", "E2", "lw");  // given component
  logger.logWarn("Other", nullptr, "dropped");
  logger.logInfo(nullptr, "dropped");
  logger.info(nullptr);
  logger.log(kivo::LOG_INFO, nullptr, "X2", "log");
  logger.logError("Comp", "E3", "le %d", 1);
  std::vector<std::string> got;
  for (const auto& line : lines()) {
    auto f = SplitLine(line);
    got.push_back(f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4] + "|" + f[5] + "|" + f[6] + "|" + f[7] + "|" + f[10]);
  }
  EXPECT_EQ((std::vector<std::string>{
                "[WARN]|S|D|SD|C|E1||w",
                "[WARN]|S|D|SD|C|||w-null",
                "[WARN]|S|D|SD|Other|E2||lw",
                "[INFO]|S|D|SD|C||X2|log",
                "[ERROR]|S|D|SD|Comp|E3||le 1",
            }),
            got);
  EXPECT_FALSE(logger.setSubDomain(nullptr));
  EXPECT_EQ("SD", logger.subDomain());
}

// logitWithContext on one thread: both texts serve this line and stay for the lines after it; a
// null text keeps its field.
TEST_F(LoggerTest, LogitWithContextSetsTheTextsForThisLineAndTheNextOnes) {
  kivo::Logger logger(identifier_.c_str(), "S", "D", "SD", "C");
  LogWithContext(logger, kivo::LOG_INFO, "Sub", "Comp", "one %d", 1);
  LogWithContext(logger, kivo::LOG_INFO, nullptr, "Other", "two");
  logger.info("three");
  std::vector<std::string> got;
  for (const auto& line : lines()) {
    auto f = SplitLine(line);
    got.push_back(f[2] + "|" + f[3] + "|" + f[4] + "|" + f[5] + "|" + f[10]);
  }
  EXPECT_EQ((std::vector<std::string>{"S|D|Sub|Comp|one 1", "S|D|Sub|Other|two", "S|D|Sub|Other|three"}), got);
  EXPECT_EQ("Sub", logger.subDomain());
  EXPECT_EQ("Other", logger.component());
}

// A line keeps the texts the logger held when it was logged while another thread changes them
// before the target has read them: texts that fit where the old ones were, longer ones (the old
// text's memory is freed), only the sub-domain, or both through logitWithContext.
TEST(LoggerTextsTest, ALineKeepsItsTextsWhenTheyChangeWhileItIsWritten) {
  struct Row {
    const char* name;
    const char* subDomain;   // null: left as it is
    const char* component;   // null: left as it is
    bool oneStep;            // logitWithContext instead of the two setters
  };
  const std::string longer(200, 'L');
  const Row rows[] = {
      {"shorter texts", "s2", "c2", false},
      {"longer texts", longer.c_str(), longer.c_str(), false},
      {"sub-domain only", "s2", nullptr, false},
      {"both in one step", longer.c_str(), "c2", true},
  };
  kivo::test::Sandbox sandbox;
  FakeLogClock clock;
  const std::string folder = sandbox.base() + "/logs";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string identifier = "LoggerTextsTest-" + std::to_string(getpid());
    HoldingTarget target(identifier.c_str());
    ASSERT_TRUE(target.setLogFile((std::string(row.name) + ".log").c_str(), folder.c_str()));
    ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(&target));
    kivo::Logger logger(identifier.c_str(), "S", "D", "first-sub-domain-text", "first-component-text");
    std::thread writer([&] { logger.info("held"); });
    const bool entered = target.waitUntilEntered();
    if (row.oneStep) {
      LogWithContext(logger, kivo::LOG_DEBUG, row.subDomain, row.component, "below the level");
    } else {
      logger.setSubDomain(row.subDomain);
      logger.setComponent(row.component);
    }
    target.release();
    writer.join();
    logger.info("after");
    kivo::LoggingCore::getInstance()->unregisterTarget(&target);
    ASSERT_TRUE(entered);
    auto written = ReadLines(target.getFilePath());
    ASSERT_EQ(2u, written.size());
    auto held = SplitLine(written[0]), after = SplitLine(written[1]);
    EXPECT_EQ("first-sub-domain-text|first-component-text|held", held[4] + "|" + held[5] + "|" + held[10]);
    const std::string sub = row.subDomain ? row.subDomain : "first-sub-domain-text";
    const std::string component = row.component ? row.component : "first-component-text";
    EXPECT_EQ(sub + "|" + component, after[4] + "|" + after[5]);
  }
}

// One logger shared by threads: one writes every line with a sub-domain and a component of its own
// (as the installer's log sink does; most of them below the target's level, so the texts change
// often) while the others write with the texts the logger holds (as analytics does) or with a
// component of their own. Every line carries a sub-domain and a component that were set together;
// under ThreadSanitizer a text read outside the logger's lock is reported.
TEST_F(LoggerTest, ThreadsSharingALoggerNeverReadItsTextsHalfChanged) {
  const std::string subs[2] = {"first-sub-domain-" + std::string(40, 'a'), "second-sub-domain-" + std::string(70, 'b')};
  const std::string comps[2] = {"first-component-" + std::string(60, 'c'), "second-component-" + std::string(30, 'd')};
  kivo::Logger logger(identifier_.c_str(), "S", "D", subs[0].c_str(), comps[0].c_str());
  // The setter goes on until the readers have written kReaderLines lines between them (at most
  // kMaxSetterSteps steps), so that both sides run at the same time however the threads start.
  constexpr int kReaderLines = 3000;
  constexpr int kMaxSetterSteps = 10000000;
  constexpr int kWrittenEvery = 50;  // one setter line in 50 is at the target's level
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  int setterSteps = 0;
  std::thread setter([&] {
    for (; setterSteps < kMaxSetterSteps && written.load() < kReaderLines; ++setterSteps) {
      const int k = setterSteps % 2;
      const int32_t level = setterSteps % kWrittenEvery == 0 ? kivo::LOG_INFO : kivo::LOG_DEBUG;
      LogWithContext(logger, level, subs[k].c_str(), comps[k].c_str(), "setter %d", k);
    }
    done = true;
  });
  auto reader = [&](bool ownComponent) {
    while (!done.load()) {
      if (ownComponent) {
        logger.logInfo("Own", "reader");
      } else {
        logger.info("reader");
      }
      ++written;
    }
  };
  std::thread holding(reader, false), own(reader, true);
  setter.join();
  holding.join();
  own.join();

  int setterLines = 0, readerLines = 0, mixed = 0;
  std::string firstMixed;
  for (const auto& line : lines()) {
    auto f = SplitLine(line);
    const int k = f.size() != 11 ? -1 : f[4] == subs[0] ? 0 : f[4] == subs[1] ? 1 : -1;
    bool sound = k >= 0;
    if (sound && f[10] == "reader") {
      ++readerLines;
      sound = f[5] == "Own" || f[5] == comps[k];
    } else if (sound) {
      ++setterLines;
      sound = f[5] == comps[k] && f[10] == "setter " + std::to_string(k);
    }
    if (!sound && mixed++ == 0) firstMixed = line;
  }
  EXPECT_EQ(0, mixed) << "first: " << firstMixed;
  EXPECT_EQ((setterSteps + kWrittenEvery - 1) / kWrittenEvery, setterLines);
  EXPECT_GT(readerLines, 0);
}

TEST_F(LoggerTest, RegistryRoutesByIdentifierAndCountsReferences) {
  auto* core = kivo::LoggingCore::getInstance();
  EXPECT_FALSE(core->registerTarget(nullptr));
  EXPECT_FALSE(core->unregisterTarget(nullptr));

  // A second registration keeps one list entry and one reference.
  EXPECT_TRUE(core->registerTarget(target_.get()));
  EXPECT_EQ(1, target_->getRefCount());

  // A second target under the same identifier receives the same lines; two loggers share them.
  kivo::LogTargetDefault second(identifier_.c_str());
  ASSERT_TRUE(second.setLogFile("Second.log", folder_.c_str()));
  ASSERT_TRUE(core->registerTarget(&second));
  kivo::Logger a(identifier_.c_str()), b(identifier_.c_str());
  a.info("from a");
  b.info("from b");
  EXPECT_EQ(2u, lines().size());
  EXPECT_EQ(2u, ReadLines(second.getFilePath()).size());

  // Unregistering once closes the file; later lines vanish.
  EXPECT_TRUE(core->unregisterTarget(target_.get()));
  EXPECT_FALSE(target_->isRegistered());
  EXPECT_EQ(0, target_->getRefCount());
  EXPECT_FALSE(core->unregisterTarget(target_.get()));  // no longer in the list
  a.info("after");
  EXPECT_EQ(2u, lines().size());
  EXPECT_EQ(3u, ReadLines(second.getFilePath()).size());
  EXPECT_TRUE(core->unregisterTarget(&second));
  // No list for the identifier any more: nothing to do, true.
  EXPECT_TRUE(core->unregisterTarget(&second));

  // A target may be registered again.
  EXPECT_TRUE(core->registerTarget(target_.get()));
  a.info("again");
  EXPECT_EQ(3u, lines().size());
}

TEST_F(LoggerTest, LinesForUnknownIdentifierVanish) {
  kivo::Logger nobody("no-such-identifier");
  nobody.info("lost");
  CoreLog(nullptr, "x");
  EXPECT_TRUE(lines().empty());
}

TEST(LoggingCore, SessionIdIsProcessId) {
  EXPECT_EQ(std::to_string(getpid()), kivo::LoggingCore::generateSessionId());
}

}  // namespace
