// "updateProgress" from the workflow at 100 messages a second into a headless page run, against the
// same flood sent to the page through sendMessageToView alone, interleaved in the same run. The
// page notes when each message arrived (epoch milliseconds); lag = arrival - send. Reported:
// p50/p99 of both roads, the ratio of their p99s, the last tenth's median lag over the first
// tenth's, and the growth of this process's resident memory from the first tenth to the end.
// Goals: p99 <= 50 ms, p99 ratio <= 1.5, last/first tenth <= 1.2, memory growth <= 10%.
// KIVO_FLOOD_SECONDS shortens the run (default 30).
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/MessageGateway.h"
#include "platform/StandardFolders.h"
#include "ui/ViewMediatorUI.h"
#include "webview/UILoop.h"
#include "support/BenchProgram.h"

namespace {

// One iteration starts a headless mediator on a second thread, waits for "UILoaded", and puts a
// recorder into the page. It then sends numbered messages in pairs, one by each road, noting the
// send time under each number. At the end the page's list of arrivals is fetched as JSON and
// matched with the send times by number. The recorder must be in place before the first message,
// and the list must be fetched before the mediator is terminated, since it lives in the page.
std::atomic<bool> gLoaded{false};

// Envelopes that do not parse leave the name empty and are ignored.
void Dispatch(int32_t, const std::string& envelope) {
  KivoUtils::XMLParser1 parser;
  std::string name;
  if (parser.initWithXMLString(envelope)) parser.stringValueForXQuery("/BootStrapMsg/MsgName", name);
  if (name == "UILoaded") gLoaded = true;
}

// The wall clock, not the steady one: the page's performance.timeOrigin + performance.now() counts
// from the same epoch, so the two can be subtracted.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the status file a key at a time, dropping the rest of each line so that the next word is a
// key again. Gives 0 when there is no VmRSS line, which the growth counter checks for.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// Takes its own copy to sort, and picks an existing value by rounding the rank down, without
// interpolation: for 3000 values and q = 0.99, 0.99 * 2999 = 2969.01 gives index 2969. An empty
// set gives 0.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Notes the arrival of every flood message in the page.
constexpr const char* kRecorder = R"(
(function () {
  if (window.__floodArrivals) return 'ok';
  window.__floodArrivals = [];
  var original = window.messageFromNative;
  window.messageFromNative = function (name, data) {
    original(name, data);
    if (name === 'updateProgress') {
      try { window.__floodArrivals.push([JSON.parse(data).seq, performance.timeOrigin + performance.now()]); } catch (e) {}
    }
  };
  return 'ok';
})())";

void BM_ProgressFlood(benchmark::State& state) {
  const char* env = std::getenv("KIVO_FLOOD_SECONDS");
  // Text that is no number, zero and negative values all fall back to 30.
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 30;
  ::setenv("KIVO_WEBVIEW_HEADLESS", "1", 1);
  const std::string dir = kivo::bench::MakeScratchFolder("kivo-bench-flood-");
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  const std::string resources = dir + "/Install.app/Contents/Resources";
  KivoUtils::FileUtils::CreateDirectoryAtPathEx(dir + "/Install.app/Contents/MacOS");
  KivoUtils::FileUtils::CreateDirectoryAtPathEx(resources);
  KivoUtils::FileUtils::utilCopySrcFolderToDstFolder(KIVO_PAGE_RESOURCES, resources);
  kivo::platform::SetExecutablePathOverride(dir + "/Install.app/Contents/MacOS/Install");

  for (auto _ : state) {
    MessageGateway gateway;
    gateway.setPipeNameAndCallback("", &Dispatch);
    ConfigXml config;
    config.setAppLocale("en_US");
    ESDMetaData meta(&config);
    meta.addProduct()->productName = "Kivo Sketch";
    gLoaded = false;
    ViewMediatorUI mediator(&gateway, &config, 0, nullptr, &meta);
    std::thread runner([&] { mediator.run(); });
    while (!gLoaded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out;
    // The recorder wraps the page's messageFromNative and notes the time after the original
    // handler has returned, so a lag includes the page's own work on the message. Running it twice
    // does not wrap twice.
    mediator.mainView().executeScript(kRecorder, 0, &out);

    // seq even: through the workflow's road; odd: sendMessageToView alone.
    std::map<long, double> sentAt;
    // Pairs, not messages: 30 seconds give 3000 turns and 6000 messages, 100 a second on each
    // road.
    const int total = seconds * 100;
    long rssFirst = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
      // Each turn is due at a fixed distance from the start, turn 250 at 2500 ms, so delays do not
      // add up. A late turn is followed at once by the next until the schedule is caught up.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
      const long seq = 2L * i;
      const std::string progress = std::to_string(i * 100 / total);
      // Noted before the call, so time spent inside it counts as lag.
      sentAt[seq] = NowMs();
      // Enters at the mediator's handler, called from this thread; the gateway itself carries none
      // of the flood.
      mediator.handleGatewayMessage("updateProgress", "<messageData><progress>" + progress + "</progress><seq>" +
                                                          std::to_string(seq) + "</seq></messageData>");
      sentAt[seq + 1] = NowMs();
      const std::string direct = "<messageData><progress>" + progress + "</progress><seq>" +
                                 std::to_string(seq + 1) + "</seq></messageData>";
      // Posted so that sendMessageToView runs on the UI loop; waiting there counts as lag, as the
      // time was noted before. The text is captured by value because the local string is gone when
      // this turn ends.
      mediator.uiLoop()->post([&mediator, direct] { mediator.sendMessageToView("updateProgress", direct); });
      // The baseline is taken after a tenth of the run, turn 300 of 3000, so that start-up
      // allocations do not count as growth.
      if (i == total / 10) rssFirst = RssKb();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the last ones arrive
    // Read before the arrivals are fetched, so their text does not count. The send times kept in
    // sentAt do.
    const long rssLast = RssKb();
    mediator.mainView().executeScript("JSON.stringify(window.__floodArrivals)", 0, &out);
    mediator.terminateApplication();
    runner.join();

    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value arrivals;
    std::string errors;
    reader->parse(out.data(), out.data() + out.size(), &arrivals, &errors);
    std::vector<double> workflow, direct, firstTenth, lastTenth;
    for (const Json::Value& a : arrivals) {
      // asString accepts the number whether the JSON holds it as a string or as an integer.
      const long seq = std::atol(a[0].asString().c_str());
      auto it = sentAt.find(seq);
      if (it == sentAt.end()) continue;
      const double lag = a[1].asDouble() - it->second;
      (seq % 2 == 0 ? workflow : direct).push_back(lag);
      // Both tenths come from the workflow's road alone: with 3000 turns, turns 0 to 299 and 2700
      // to 2999.
      if (seq % 2 == 0 && seq / 2 < total / 10) firstTenth.push_back(lag);
      if (seq % 2 == 0 && seq / 2 >= total - total / 10) lastTenth.push_back(lag);
    }
    // Lags exist just for messages that arrived, so lost ones show as a gap between these two
    // counters and not in the quantiles.
    state.counters["received"] = static_cast<double>(workflow.size() + direct.size());
    state.counters["sent"] = static_cast<double>(2 * total);
    state.counters["workflow_p50_ms"] = Quantile(workflow, 0.5);
    state.counters["workflow_p99_ms"] = Quantile(workflow, 0.99);
    state.counters["direct_p50_ms"] = Quantile(direct, 0.5);
    state.counters["direct_p99_ms"] = Quantile(direct, 0.99);
    const double directP99 = std::max(Quantile(direct, 0.99), 1.0);  // 1 ms floor: no ratio of noise
    // The same floor applies here: 30 ms over 20 ms gives 1.5, while 0.4 over 0.2 gives 1. With no
    // arrivals at all it is 1 too, so read it together with "received".
    state.counters["p99_ratio"] = std::max(Quantile(workflow, 0.99), 1.0) / directP99;
    state.counters["last_over_first_tenth"] =
        std::max(Quantile(lastTenth, 0.5), 1.0) / std::max(Quantile(firstTenth, 0.5), 1.0);
    // In percent of the baseline: from 200000 to 210000 kB is 5. A baseline of 0 means it could
    // not be read, and the counter stays 0.
    state.counters["rss_growth_pct"] =
        rssFirst > 0 ? 100.0 * static_cast<double>(rssLast - rssFirst) / static_cast<double>(rssFirst) : 0;
  }
  // Comes after the loop, when the mediator that used the folder has been joined and destroyed.
  KivoUtils::FileUtils::DeleteDirectoryAtPath(dir, true, false, nullptr, false, true);
}

}  // namespace

// One iteration is the whole flood with its start and the final wait, so the findings are in the
// counters, not in the reported time.
BENCHMARK(BM_ProgressFlood)->Iterations(1)->Unit(benchmark::kSecond);
int main(int argc, char** argv) {
  return kivo::bench::RunBenchmarks(
      argc, argv,
      "usage: bench_ui_progress_flood [Google Benchmark options]\n"
      "  \"updateProgress\" at 100 messages a second into a headless page run, through the workflow's\n"
      "  road and through sendMessageToView alone: lags, their ratio and the memory growth.\n"
      "  KIVO_FLOOD_SECONDS=N shortens the run (default 30). Needs the browser; works in a scratch\n"
      "  folder under $TMPDIR (else /tmp).\n");
}
