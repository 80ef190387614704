// The process-wide log sink, the context record that carries its logger, and the installer exception.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/LogEntry.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/LogSink.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace {

using kivo::test::ReadLines;
using kivo::test::SplitLine;

// What the context's construction sets up: the installer log's target, the logger on the same
// identifier with the process id as session id, and the sink handed to the utility library.
class LogSinkTest : public ::testing::Test {
 protected:
  // The file, target and logger are tied together by the identifier alone: a line reaches
  // FWInstaller.log because logger_ and the registered target_ were both built with identifier_.
  // The process id in it keeps parallel test processes apart. The current context is not set here,
  // so each test chooses when the sink gets its logger.
  void SetUp() override {
    folder_ = sandbox_.base() + "/logs";
    ASSERT_EQ(0, ::mkdir(folder_.c_str(), 0700));
    identifier_ = "Bootstrapper_Logs-" + std::to_string(getpid());
    target_ = std::make_unique<kivo::LogTargetDefault>(identifier_.c_str());
    ASSERT_TRUE(target_->setLogFile("FWInstaller.log", folder_.c_str()));
    ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(target_.get()));
    logger_ = std::make_unique<kivo::Logger>(identifier_.c_str(), "", "Bootstrapper", "Set-up", "ApplicationContext");
    logger_->setSessionId(kivo::LoggingCore::generateSessionId().c_str());
    // The context gets raw pointers while the fixture's unique_ptr members keep ownership, so
    // context_ must not be used as the current context once the fixture is gone.
    context_.logTarget = target_.get();
    context_.logger = logger_.get();
  }
  // The current context, the utility library's logger and the target registration are process-wide
  // and would outlive this fixture. They are cleared here, while the members they point to still
  // exist; otherwise the next test would start with dangling pointers.
  void TearDown() override {
    ApplicationContext::setCurrent(nullptr);
    KivoUtils::SetLogger(nullptr, nullptr);
    kivo::LoggingCore::getInstance()->unregisterTarget(target_.get());
  }
  std::vector<std::string> lines() const { return ReadLines(target_->getFilePath()); }
  // Builds fields 0 to 3 of a line: time, level, session id and domain. Counted from zero as
  // SplitLine returns them, 4 is the sub-domain, 5 the component, 6 the tag, 7 a second source
  // name, 8 and 9 the texts from ids(), and 10 the message. The time is a literal, so whole-line
  // comparisons rely on the log clock giving exactly this instant.
  std::string prefix(const char* level) const {
    return "12/10/26 20:24:22:045 | [" + std::string(level) + "] | " + std::to_string(getpid()) + " | Bootstrapper | ";
  }
  std::string ids() const { return kivo::test::ThreadIdText() + " | " + kivo::test::EuidText() + " | "; }

  // Members are destroyed in reverse order, so the sandbox holding the log folder outlives the
  // target that writes into it.
  kivo::test::Sandbox sandbox_;
  kivo::test::FakeLogClock clock_;
  std::string folder_;
  std::string identifier_;
  std::unique_ptr<kivo::LogTargetDefault> target_;
  std::unique_ptr<kivo::Logger> logger_;
  ApplicationContext context_;
};

TEST_F(LogSinkTest, WritesNothingWithoutContextOrLogger) {
  EXPECT_EQ(0, logSink(kivo::LOG_FATAL, "", "main", "", "", "Something bad occured."));
  ApplicationContext empty;
  ApplicationContext::setCurrent(&empty);
  // A context whose logger is unset counts as no context: the call still returns 0, so the return
  // value does not tell a caller whether a line was written.
  EXPECT_EQ(0, logSink(kivo::LOG_FATAL, "", "main", "", "", "Something bad occured."));
  ApplicationContext::setCurrent(&context_);
  ApplicationContext::setCurrent(nullptr);  // destroyed
  EXPECT_EQ(0, gLogSinkFnPtr(kivo::LOG_FATAL, gLogSubDomain, "main", "", "", "after"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(LogSinkTest, PlacesSubDomainComponentAndTagInTheLine) {
  ApplicationContext::setCurrent(&context_);
  EXPECT_EQ(0, gLogSinkFnPtr(kivo::LOG_INFO, gLogSubDomain, "ApplicationContext", "", "",
                             "Command line arguments as XML: %s", "<CommandLineArguments/>"));
  // The fourth argument appears nowhere in the expected line, while the fifth, InitError, lands in
  // the tag field.
  EXPECT_EQ(0, gLogSinkFnPtr(kivo::LOG_ERROR, gLogSubDomain, "ApplicationContext", "ignored", "InitError",
                             "Basic sanity check failed."));
  // The cast to void* drops the function's type, so the compiler cannot check that logSink still
  // has the signature the library calls it with. A change to its parameters must be matched there
  // by hand.
  KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  // Through the sink, the library's own name fills both field 4 and field 7, and its component
  // replaces the one the logger was built with.
  KivoUtils::LogMessage(nullptr, "FileUtils", kivo::LOG_ERROR, "Failed to rename %s to %s", "a", "b");
  EXPECT_EQ((std::vector<std::string>{
                prefix("INFO") + " | ApplicationContext |  |  | " + ids() +
                    "Command line arguments as XML: <CommandLineArguments/>",
                prefix("ERROR") + " | ApplicationContext | InitError |  | " + ids() + "Basic sanity check failed.",
                prefix("ERROR") + "KivoUtils | FileUtils |  | KivoUtils | " + ids() + "Failed to rename a to b",
            }),
            lines());
  // The banner written through the logger directly shows what the last sink call left.
  logger_->info("*********************** Workflow end. Version: %s **************************", "5.6.0.788");
  EXPECT_EQ("KivoUtils", SplitLine(lines().back())[4]);
  EXPECT_EQ("FileUtils", SplitLine(lines().back())[5]);
}

// The utility library's rule: a logger object passed to one call serves that call only; without one
// the process-wide function, else the process-wide logger object, else nothing.
TEST_F(LogSinkTest, LoggerPassedToOneUtilityCallServesThatCallOnly) {
  // A different identifier routes this logger's lines to Other.log only, so the two files show
  // which logger served each call.
  const std::string otherId = identifier_ + "-other";
  kivo::LogTargetDefault otherTarget(otherId.c_str());
  ASSERT_TRUE(otherTarget.setLogFile("Other.log", folder_.c_str()));
  ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(&otherTarget));
  kivo::Logger other(otherId.c_str(), "S", "D", "SD", "C");
  ApplicationContext::setCurrent(&context_);

  KivoUtils::LogMessage(nullptr, "FileUtils", kivo::LOG_ERROR, "before SetLogger");  // nowhere
  KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  // The passed logger wins even though a process-wide function is set. It keeps its own sub-domain
  // and component, SD and C, and the caller's XMLParser goes to field 7 instead.
  KivoUtils::LogMessage(&other, "XMLParser", kivo::LOG_WARN, "to the passed logger %d", 1);
  KivoUtils::LogMessage(nullptr, "XMLParser", kivo::LOG_WARN, "to the sink %d", 2);
  // Both settings are replaced at once: with the function cleared, the next call falls through to
  // the logger object.
  KivoUtils::SetLogger(nullptr, &other);
  KivoUtils::LogMessage(nullptr, "StringUtils", kivo::LOG_WARN, "to the process-wide logger %d", 3);

  auto mine = lines();
  ASSERT_EQ(1u, mine.size());
  EXPECT_EQ("to the sink 2", SplitLine(mine[0])[10]);
  EXPECT_EQ("XMLParser", SplitLine(mine[0])[5]);
  auto theirs = ReadLines(otherTarget.getFilePath());
  ASSERT_EQ(2u, theirs.size());
  std::vector<std::string> got;
  for (const auto& line : theirs) {
    auto f = SplitLine(line);
    // Leaves out time, level, thread and user, keeping the fields that tell whose texts were used.
    got.push_back(f[2] + "|" + f[3] + "|" + f[4] + "|" + f[5] + "|" + f[6] + "|" + f[7] + "|" + f[10]);
  }
  EXPECT_EQ((std::vector<std::string>{"S|D|SD|C||XMLParser|to the passed logger 1",
                                      "S|D|SD|C||StringUtils|to the process-wide logger 3"}),
            got);
  // The target is a local object, so its registration has to end before it goes out of scope.
  kivo::LoggingCore::getInstance()->unregisterTarget(&otherTarget);
}

TEST_F(LogSinkTest, ConcurrentCallersNeverMixContextFields) {
  ApplicationContext::setCurrent(&context_);
  KivoUtils::SetLogger(reinterpret_cast<void*>(&logSink), nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string component = "Comp" + std::to_string(t);
      for (int n = 0; n < kLines; ++n) {
        if (t % 2 == 0) {
          // Each message repeats its own component and sub-domain, so a line can be checked
          // without knowing the order of writing. An empty sub-domain is written as "-" because
          // sscanf skips blanks: "Comp0  4" would otherwise yield 4 as the second word.
          logSink(kivo::LOG_INFO, (n % 2) ? "KivoUtils" : "", component.c_str(), "", "", "%s %s %d",
                  component.c_str(), (n % 2) ? "KivoUtils" : "-", n);
        } else {
          KivoUtils::LogMessage(nullptr, component.c_str(), kivo::LOG_INFO, "%s %s %d", component.c_str(),
                                "KivoUtils", n);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = lines();
  // 8 threads of 300 lines must give 2400; a lost or broken line changes the count.
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), all.size());
  for (const auto& line : all) {
    auto f = SplitLine(line);
    char component[32] = {}, sub[32] = {};
    ASSERT_EQ(2, sscanf(f[10].c_str(), "%31s %31s", component, sub)) << line;
    const std::string expectSub = std::string(sub) == "-" ? "" : sub;
    EXPECT_EQ(component, f[5]) << line;
    EXPECT_EQ(expectSub, f[4]) << line;
    EXPECT_EQ(expectSub, f[7]) << line;
  }
}

// Analytics writes through the context's logger itself, without the sink's lock, while sink lines
// change that logger's sub-domain and component: each of its lines carries the texts of one sink
// line (or the logger's first ones), never the sub-domain of one and the component of another.
TEST_F(LogSinkTest, ALineWrittenThroughTheLoggerMeanwhileCarriesTheTextsOfOneSinkLine) {
  ApplicationContext::setCurrent(&context_);
  const std::string subs[2] = {"FirstSubDomain" + std::string(40, 'a'), "SecondSubDomain" + std::string(70, 'b')};
  const std::string comps[2] = {"FirstComponent" + std::string(60, 'c'), "SecondComponent" + std::string(30, 'd')};
  // The sink goes on until the other thread has written kDirectLines lines (at most kMaxSinkSteps
  // steps), so that both run at the same time however the threads start.
  constexpr int kDirectLines = 3000;
  constexpr int kMaxSinkSteps = 10000000;
  constexpr int kWrittenEvery = 50;  // the others are below the log's level, as trace lines are
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  int sinkSteps = 0;
  std::thread sink([&] {
    // The shared logger alternates between pair 0 and pair 1 at every step, also at steps whose
    // line is below the log's level. As 50 is even, the sink's written lines all carry pair 0, and
    // pair 1 can show up only in direct lines.
    for (; sinkSteps < kMaxSinkSteps && written.load() < kDirectLines; ++sinkSteps) {
      const int k = sinkSteps % 2;
      const int32_t level = sinkSteps % kWrittenEvery == 0 ? kivo::LOG_INFO : kivo::LOG_DEBUG;
      logSink(level, subs[k].c_str(), comps[k].c_str(), "", "", "sink %d", k);
    }
    done = true;
  });
  std::thread direct([&] {
    // Runs until the sink thread is finished, so the number of direct lines may exceed
    // kDirectLines and is checked only for being above zero.
    while (!done.load()) {
      context_.logger->info("direct");
      ++written;
    }
  });
  sink.join();
  direct.join();

  int sinkLines = 0, directLines = 0, mixed = 0;
  std::string firstMixed;
  for (const auto& line : lines()) {
    auto f = SplitLine(line);
    // Gives the pair that the sub-domain belongs to, or -1 for neither, which is accepted only for
    // a direct line still carrying the texts the logger was constructed with.
    const int k = f[4] == subs[0] ? 0 : f[4] == subs[1] ? 1 : -1;
    bool sound;
    if (f[10] == "direct") {
      ++directLines;
      sound = k >= 0 ? f[5] == comps[k] : f[4] == "Set-up" && f[5] == "ApplicationContext";
    } else {
      ++sinkLines;
      sound = k >= 0 && f[5] == comps[k] && f[7] == subs[k] && f[10] == "sink " + std::to_string(k);
    }
    // The counter is raised only for unsound lines, and the first of them is kept for the failure
    // message.
    if (!sound && mixed++ == 0) firstMixed = line;
  }
  EXPECT_EQ(0, mixed) << "first: " << firstMixed;
  // Rounds up, since step 0 is already written: 101 steps write at 0, 50 and 100, and (101 + 49) /
  // 50 is 3. Reading sinkSteps here without an atomic is fine because the thread changing it has
  // been joined.
  EXPECT_EQ((sinkSteps + kWrittenEvery - 1) / kWrittenEvery, sinkLines);
  EXPECT_GT(directLines, 0);
}

TEST(FWBSException, CarriesCodeAndMessageButWhatIsTheStandardText) {
  try {
    throw FWBSException("The installer is damaged.", 162);
  } catch (const std::exception& e) {
    // A handler that knows only std::exception gets the library's generic text from what(); the
    // installer's code and message need the cast below, which works because the exception is
    // caught by reference and not sliced.
    EXPECT_STREQ(std::exception().what(), e.what());
    const auto* installer = dynamic_cast<const FWBSException*>(&e);
    ASSERT_NE(nullptr, installer);
    EXPECT_EQ(162, installer->code);
    EXPECT_EQ("The installer is damaged.", installer->message);
  }
}

}  // namespace
