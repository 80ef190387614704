// The progress line: overall percentage by mode in 32-bit floats, the time-left range, the keys of
// "updateProgress" and the download events of desktop-manager-only mode.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "support/FakeUiLoop.h"
#include "support/RecordingAnalytics.h"
#include "support/RecordingDispatcher.h"
#include "support/ScriptedGateway.h"
#include "workflow/ProgressReporter.h"

namespace {

using Fields = std::map<std::string, std::string>;

constexpr int64_t kStart = 1800000000;

// The children of a <messageData> document in document order.
std::vector<std::pair<std::string, std::string>> Children(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  KivoUtils::XMLParser1 parser;
  KivoUtils::XMLParser1::ZBNode root = nullptr;
  if (!parser.initWithXMLString(data) || !parser.getRootNode(root)) return out;
  int32_t count = 0;
  KivoUtils::XMLParser1::ZBNodeList list = parser.getChildrenNodeList(root, &count);
  for (int32_t i = 0; i < count; ++i) {
    KivoUtils::XMLParser1::ZBNode node = parser.getNodeAtIndexFromNodeList(list, i);
    std::string tag, value;
    parser.getNodeTag(node, tag);
    parser.getNodeXMLString(node, value);
    out.emplace_back(tag, value);
  }
  return out;
}

// One reporter on doubles, with a test clock that stands still until moved.
struct Reporter {
  explicit Reporter(int32_t mode, int products = 1) : mode(mode) {
    for (int i = 0; i < products; ++i) meta.addProduct()->productName = "Product " + std::to_string(i + 1);
    if (products > 0) meta.currentProduct = meta.products[0];
    reporter = std::make_unique<ProgressReporter>(mode, &gateway, analytics.manager(), &meta,
                                                  [this] { return now.load(); });
  }
  // Reports at `seconds` after the start; the fields of the message posted, empty when none was.
  Fields update(int32_t p, int32_t z, int64_t seconds, const std::string& data = "") {
    now = kStart + seconds;
    const size_t before = dispatcher.messages().size();
    reporter->update(p, z, data);
    const auto messages = dispatcher.messages();
    if (messages.size() == before) return {};
    EXPECT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back().target, 0);
    EXPECT_EQ(messages.back().name, "updateProgress");
    lastData = messages.back().data;
    Fields fields;
    for (const auto& [k, v] : Children(lastData)) fields[k] = v;
    return fields;
  }

  int32_t mode;
  ConfigXml config;
  ESDMetaData meta{&config};
  wftest::ScriptedGateway gateway;
  wftest::RecordingDispatcher dispatcher{gateway};
  wftest::RecordingAnalytics analytics;
  std::atomic<int64_t> now{kStart};
  std::unique_ptr<ProgressReporter> reporter;
  std::string lastData;
};

std::string Download(int percent) {
  return "<messageData><ProgressData><MsgData><downloadPercentage>" + std::to_string(percent) +
         "</downloadPercentage></MsgData></ProgressData></messageData>";
}

struct Step {
  int32_t p, z;
  int64_t at;  // seconds after the first report
  Fields expected;  // the fields that must have these values
  std::string data = "";
};

struct Case {
  const char* what;
  int32_t mode;
  bool nonFamily;
  std::vector<Step> steps;
};

TEST(ProgressReporter, PercentagesTimeLeftAndFieldsByMode) {
  const std::vector<Case> cases = {
      {"desktop manager 50 and 100, then the product", 0, false,
       {{-1, 50, 0, {{"progress", "15"}, {"productProgress", "15"}, {"isCoreComponentInstalling", "true"}}},
        {-1, 100, 1, {{"progress", "30"}, {"isCoreComponentInstalling", "true"}}},
        {40, -1, 2, {{"progress", "58"}, {"productProgress", "58"}, {"isCoreComponentInstalling", "false"}}},
        {100, -1, 3, {{"progress", "100"}}}}},
      {"desktop manager with nothing to install", 0, false,
       {{-1, 100, 0, {{"progress", "5"}}}, {40, -1, 1, {{"progress", "43"}, {"isSuite", "false"}}}}},
      {"other vendor's product: small weights", 5, true,
       {{-1, 100, 0, {{"progress", "2"}}}, {40, -1, 1, {{"progress", "41"}}}}},
      {"no product progress yet", 0, false, {{-1, -1, 0, {{"progress", "0"}, {"productProgress", "0"}}}}},
      {"time left: nothing before 31 s, then 2 to 4 minutes, never growing", 1, false,
       {{50, -1, 0, {{"minutesLeftMin", "0"}, {"minutesLeftMax", "0"}}},
        {50, -1, 20, {{"minutesLeftMin", "0"}, {"minutesLeftMax", "0"}}},
        {50, -1, 120, {{"minutesLeftMin", "2"}, {"minutesLeftMax", "4"}}},
        // 10 to 12 minutes by itself
        {50, -1, 540, {{"minutesLeftMin", "2"}, {"minutesLeftMax", "4"}}}}},
      {"an estimate of 10 to 12 minutes alone", 1, false,
       {{50, -1, 0, {}}, {50, -1, 540, {{"minutesLeftMin", "10"}, {"minutesLeftMax", "12"}}}}},
      {"below the weight's threshold no estimate", 2, false,
       {{1, -1, 0, {}}, {5, -1, 100, {{"minutesLeftMin", "0"}, {"minutesLeftMax", "0"}}}}},
      {"overall progress never falls, the product's does", 2, false,
       {{70, -1, 0, {{"progress", "70"}, {"productProgress", "70"}}},
        {65, -1, 1, {{"progress", "70"}, {"productProgress", "65"}}}}},
      {"package download: no product keys", 6, false,
       {{37, -1, 0, {{"progress", "37"}, {"isSuite", "false"}, {"isCoreComponentInstalling", "false"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reporter r(c.mode, c.mode == 6 ? 0 : 1);
    r.meta.isNonNBProductFlag = c.nonFamily;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      const Fields fields = r.update(step.p, step.z, step.at, step.data);
      ASSERT_FALSE(fields.empty());
      for (const auto& [key, value] : step.expected) EXPECT_EQ(fields.count(key) ? fields.at(key) : "<absent>", value) << key;
    }
    // Keys in ascending order, the product keys only outside mode 6.
    std::vector<std::string> keys;
    for (const auto& child : Children(r.lastData)) keys.push_back(child.first);
    if (c.mode == 6) {
      EXPECT_EQ(keys, (std::vector<std::string>{"isCoreComponentInstalling", "isSuite", "minutesLeftMax",
                                                "minutesLeftMin", "progress"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"currProdInProgress", "isCoreComponentInstalling", "isSuite",
                                                "minutesLeftMax", "minutesLeftMin", "productName",
                                                "productProgress", "progress", "totalProducts"}));
    }
  }
}

TEST(ProgressReporter, SuiteProgressWeighsEveryProductAndCountsThePlaceInTheList) {
  Reporter r(4, 3);
  r.meta.products[0]->installWeight = 0.25f;
  r.meta.products[1]->installWeight = 0.75f;
  r.meta.products[2]->isSelected = "false";
  r.meta.products[2]->installWeight = 0.0f;
  Fields f = r.update(50, -1, 0);
  // 30 + 0.7 * (trunc(50 * 0.25) + 0)
  EXPECT_EQ(f["progress"], "38");
  EXPECT_EQ(f["isSuite"], "true");
  EXPECT_EQ(f["totalProducts"], "2");
  EXPECT_EQ(f["currProdInProgress"], "1");
  EXPECT_EQ(f["productName"], "Product 1");

  // A desktop-manager report leaves the product's progress alone.
  f = r.update(-1, 50, 1);
  EXPECT_EQ(f["progress"], "38");
  EXPECT_EQ(f["productProgress"], "50");
  EXPECT_EQ(f["isCoreComponentInstalling"], "true");

  r.meta.products[0]->completed = true;
  r.meta.currentProduct = r.meta.products[1];
  f = r.update(20, -1, 2);
  // 30 + 0.7 * (12 + trunc(20 * 0.75))
  EXPECT_EQ(f["progress"], "48");
  EXPECT_EQ(f["currProdInProgress"], "2");
  EXPECT_EQ(f["productName"], "Product 2");
}

TEST(ProgressReporter, DownloadEventsOnlyInDesktopManagerOnlyModeAndOnceEach) {
  struct Case {
    int32_t mode;
    int32_t z;  // -1: product reports; else desktop-manager reports carrying the same data
    std::vector<std::string> events;
  };
  for (const Case& c : {Case{5, -1, {"event 6", "event 7"}}, Case{0, -1, {}}, Case{5, 50, {}}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " z " + std::to_string(c.z));
    Reporter r(c.mode);
    int64_t t = 0;
    for (int percent : {0, 30, 100, 100}) r.update(c.z == -1 ? percent : -1, c.z, ++t, Download(percent));
    r.update(50, -1, ++t, "not XML");
    r.update(50, -1, ++t, "<messageData><ProgressData/></messageData>");
    EXPECT_EQ(r.analytics.linesStartingWith({"event "}), c.events);
  }
}

// The engine's own 100 % does not complete a product: its install can still fail after it, and a
// failed install never shows 100 %. Its lines below 100 are those of update; its 100 posts nothing
// (in every mode with product progress), while the download events its data carries are still
// taken. The product's completion (update (100, -1)) brings the 100 %.
TEST(ProgressReporter, TheEnginesHundredIsNoCompletionOnlyTheCompletionReachesIt) {
  struct Case {
    int32_t mode;
    const char* before;  // "progress" after the engine's 40
  };
  for (const Case& c : {Case{0, "58"}, Case{1, "40"}, Case{2, "40"}, Case{4, "58"}, Case{5, "58"}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    Reporter r(c.mode);
    const auto engine = [&](int32_t percent, const std::string& data = "") {
      const size_t before = r.dispatcher.messages().size();
      r.reporter->reportEngineProgress(percent, data);
      return r.dispatcher.messages().size() - before;
    };
    ASSERT_EQ(engine(40), 1u);
    const Fields at40 = [&] {
      Fields f;
      for (const auto& [k, v] : Children(r.dispatcher.messages().back().data)) f[k] = v;
      return f;
    }();
    EXPECT_EQ(at40.at("progress"), c.before);
    EXPECT_EQ(engine(100), 0u) << "no line for the engine's 100";
    EXPECT_EQ(engine(250), 0u);
    EXPECT_EQ(r.meta.products[0]->progress, std::stoi(at40.at("productProgress")));
    // The completion.
    const Fields done = r.update(100, -1, 1);
    EXPECT_EQ(done.at("progress"), "100");
    EXPECT_EQ(done.at("productProgress"), "100");
  }
  // The download events of desktop-manager-only mode come with the engine's reports, its 100 too.
  Reporter r(5);
  for (int percent : {0, 30, 100}) r.reporter->reportEngineProgress(percent, Download(percent));
  EXPECT_EQ(r.analytics.linesStartingWith({"event "}), (std::vector<std::string>{"event 6", "event 7"}));
}

TEST(ProgressReporter, OtherModesPostNothing) {
  for (int32_t mode : {3, 7, -1}) {
    Reporter r(mode);
    EXPECT_TRUE(r.update(50, -1, 0).empty());
  }
}

// Over random report sequences in every mode, "progress" never falls and a reported time-left
// range never grows.
TEST(ProgressReporter, RandomSequencesNeverMoveBackwards) {
  std::mt19937 random(20261212);
  for (int32_t mode : {0, 1, 2, 4, 5, 6}) {
    for (int sequence = 0; sequence < 100; ++sequence) {
      Reporter r(mode, mode == 6 ? 0 : 3);
      for (auto* product : r.meta.products) product->installWeight = 1.0f / 3.0f;
      r.meta.isNonNBProductFlag = random() % 2 == 0;
      int64_t t = 0;
      int lastProgress = 0;
      int lastMin = 1 << 30, lastMax = 1 << 30;
      for (int call = 0; call < 40; ++call) {
        t += static_cast<int64_t>(random() % 40);
        const int32_t percent = static_cast<int32_t>(random() % 102) - 1;
        const bool znb = mode != 6 && random() % 3 == 0;
        if (mode == 4 && random() % 5 == 0) r.meta.currentProduct = r.meta.products[random() % 3];
        Fields f = r.update(znb ? -1 : percent, znb ? percent : -1, t);
        const int progress = std::stoi(f["progress"]);
        const int min = std::stoi(f["minutesLeftMin"]);
        const int max = std::stoi(f["minutesLeftMax"]);
        ASSERT_GE(progress, lastProgress) << "mode " << mode << " sequence " << sequence << " call " << call;
        lastProgress = progress;
        if (min != 0 || max != 0) {
          ASSERT_LE(min, lastMin);
          ASSERT_LE(max, lastMax);
          ASSERT_LE(min, max);
          lastMin = min;
          lastMax = max;
        }
      }
    }
  }
}

// The pipe listener, the workflow thread and the download thread report at once: every report
// is posted, and in the order the reports were taken the overall percentage never falls.
TEST(ProgressReporter, ConcurrentReportsArePostedWhole) {
  Reporter r(0, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i <= 100; ++i) r.reporter->update(t == 2 ? -1 : i, t == 2 ? i : -1, "");
    });
  }
  for (auto& t : threads) t.join();
  const auto messages = r.dispatcher.messages();
  ASSERT_EQ(messages.size(), 303u);
  int last = 0;
  for (const auto& m : messages) {
    int progress = -1;
    for (const auto& [k, v] : Children(m.data)) {
      if (k == "progress") progress = std::stoi(v);
    }
    ASSERT_GE(progress, last);
    last = progress;
  }
}

// The page's "skipClicked" reports on the UI loop while the pipe listener's report is being posted,
// which waits for that loop: the loop's report must not wait for the listener's. Both lines reach
// the page, the listener's first.
TEST(ProgressReporter, AReportOnTheUiLoopNeverWaitsForAPostThatWaitsForTheLoop) {
  ConfigXml config;
  ESDMetaData meta{&config};
  meta.addProduct()->productName = "Product 1";
  meta.currentProduct = meta.products[0];
  wftest::ScriptedGateway gateway;
  wftest::FakeUiLoop loop;
  wftest::LoopDispatcher dispatcher(gateway, loop);
  ProgressReporter reporter(0, &gateway, nullptr, &meta, [] { return kStart; });

  // The loop handles the skip once the listener's line waits for it.
  loop.post([&] {
    loop.waitUntil([&] { return loop.waiting() > 0; });
    reporter.update(100, -1, "");
  });
  std::thread listener([&] { reporter.update(50, -1, ""); });
  if (!loop.serves()) wftest::FailStuck("the skip's report waits for the listener's post, which waits for the loop");
  listener.join();

  const auto messages = dispatcher.messages();
  ASSERT_EQ(messages.size(), 2u);
  std::vector<std::string> progress;
  for (const auto& m : messages) {
    EXPECT_EQ(m.name, "updateProgress");
    for (const auto& [k, v] : Children(m.data)) {
      if (k == "productProgress") progress.push_back(v);
    }
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"65", "100"}));
}

}  // namespace
