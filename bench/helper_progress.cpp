// Progress through the helper copy's pipe against a plain FIFO relay.
//
// Ours: the installer started as the helper copy ("--pipename=<GUID>") and a front-side gateway in
// this process, linked by the real pipe bridge; the front sends "installFWProduct", the stand-in install engine fires 20,000 progress callbacks at
// full speed, and the time runs until the front has read every "fwInstallProgress" and the final
// "fwInstallComplete".
// Theirs: the same number of packets of the same size written into a `mkfifo` pair relayed by `cat`
// (writer -> FIFO A -> cat -> FIFO B -> reader), in the same run.
// Goal: ours within 50x of theirs.
// The product's payload lies in the bundle's products folder and is signed with the bundle's member
// files (the engine installs only files the maker signed); an install that does not complete, or
// reads a different number of progress messages, ends the bench with status 1 and no figures.
//
// Runs are interleaved (ours, theirs, ours, ...); medians and spreads (min..max) are printed.
// Usage: bench_helper_progress [--runs=N] [--count=N]   (defaults 7 and 20000)
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "support/BenchCommon.h"
#include "support/BenchProgram.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/MessageGateway.h"
#include "platform/Settings.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::Copy;
using kivo::bench::MakeFolders;
using kivo::bench::Median;
using kivo::bench::RemoveTree;
using kivo::bench::Run;
using kivo::bench::SpreadMs;

// ---- Ours ----

MessageGateway* gFrontGateway = nullptr;
std::mutex gMutex;
std::condition_variable gChanged;
size_t gProgress = 0;
bool gComplete = false;
bool gFailed = false;

void FrontDispatch(int32_t target, const std::string& envelope) {
  if (target == MessageGateway::kTargetPeer) {
    gFrontGateway->writeToPipe(envelope);
    return;
  }
  if (target != MessageGateway::kTargetWorkflow) return;
  std::lock_guard<std::mutex> lock(gMutex);
  if (envelope.find("<MsgName>fwInstallProgress</MsgName>") != std::string::npos) ++gProgress;
  if (envelope.find("<MsgName>fwInstallComplete</MsgName>") != std::string::npos) gComplete = true;
  if (envelope.find("<MsgName>fwInstallError</MsgName>") != std::string::npos) gComplete = gFailed = true;
  gChanged.notify_all();
}

// The installer started as the helper copy on a new pipe, and this process as its front side.
struct Session : kivo::bench::FrontSession<MessageGateway> {
  explicit Session(std::string executable)
      : FrontSession(std::move(executable), NewPipeName(), gFrontGateway, &FrontDispatch) {}
  static std::string NewPipeName() {
    std::string pipe;
    KivoUtils::StringUtils::GUIDString(pipe);
    return pipe;
  }
};

double RunOurs(Session& session, const std::string& command, size_t count) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gProgress = 0;
    gComplete = false;
    gFailed = false;
  }
  const auto start = Clock::now();
  session.frontGateway.postMessage(MessageGateway::kTargetPeer, "installFWProduct", command);
  std::unique_lock<std::mutex> lock(gMutex);
  gChanged.wait(lock, [] { return gComplete; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (gFailed) throw std::runtime_error("the install failed (fwInstallError)");
  if (gProgress != count) throw std::runtime_error("the front read " + std::to_string(gProgress) + " progress messages");
  return seconds;
}

// ---- Theirs ----

double RunTheirs(const std::string& folder, size_t count, size_t packetSize) {
  const std::string a = folder + "/relay-in", b = folder + "/relay-out";
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  if (::mkfifo(a.c_str(), 0600) != 0 || ::mkfifo(b.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  std::string packet(packetSize, 'p');
  const auto start = Clock::now();
  // The FIFO ends are opened by the writer and the reader while cat opens its own (posix_spawn
  // returns only once cat runs, and cat's opens wait for the other ends).
  std::thread writer([&] {
    const int fd = ::open(a.c_str(), O_WRONLY);
    for (size_t i = 0; i < count && fd >= 0; ++i) {
      for (size_t done = 0; done < packet.size();) {
        const ssize_t n = ::write(fd, packet.data() + done, packet.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    if (fd >= 0) ::close(fd);
  });
  size_t total = 0;
  std::thread reader([&] {
    const int fd = ::open(b.c_str(), O_RDONLY);
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
    if (fd >= 0) ::close(fd);
  });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, a.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, b.c_str(), O_WRONLY, 0);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) throw std::runtime_error("cat");
  posix_spawn_file_actions_destroy(&actions);
  writer.join();
  reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (total != count * packetSize) throw std::runtime_error("the relay lost bytes");
  return seconds;
}

}  // namespace

const char* const kUsage =
    "usage: bench_helper_progress [--runs=N] [--count=N]   (defaults 7 and 20000)\n"
    "  Progress through the helper copy's pipe (the installer as the helper copy, the stand-in install\n"
    "  engine firing --count progress callbacks) against the same packets through a mkfifo pair\n"
    "  relayed by cat; interleaved runs, medians and spreads. Works in a scratch folder under $TMPDIR\n"
    "  (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  int runs = 7;
  size_t count = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--count=", 8) == 0) count = static_cast<size_t>(std::max(1, std::atoi(argv[i] + 8)));
  }
  const std::string base = kivo::bench::MakeScratchFolder("kivo-bench-helper-");
  if (base.empty()) return 1;
  const std::string root = base + "/root", home = base + "/home";
  MakeFolders(home);
  const std::string box = root + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox";
  MakeFolders(box);
  Copy(KIVO_FWIM_LIBRARY, box + "/FWIM.dylib", 0755);
  // The bundle's fixture with the product's payload in its products folder, where the assembly signs it.
  const std::string fixture = base + "/fixture", dist = base + "/dist";
  if (Run({"cp", "-R", std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", fixture}) != 0) {
    std::fprintf(stderr, "bench_helper_progress: the bundle fixture could not be copied\n");
    RemoveTree(base);
    return 1;
  }
  MakeFolders(fixture + "/products/KBNC");
  std::ofstream(fixture + "/products/KBNC/Application.json") << "{\"SAPCode\": \"KBNC\"}";
  ::setenv("KIVO_SYSTEM_ROOT", root.c_str(), 1);
  ::setenv("KIVO_HOME", home.c_str(), 1);
  const std::string script = "{\"progressCount\": " + std::to_string(count) + ", \"productsFolder\": \"" + dist +
                             "/products\"}";
  ::setenv("KIVO_FWIM_SCRIPT", script.c_str(), 1);
  kivo::platform::SetSettings({root, home});

  std::string command;
  FWBSUtils::createMessageDataFromMap(
      command, {{"driverXMLData",
                 "<DriverInfo><ProductInfo><Name>Kivo Bench</Name><SAPCode>KBNC</SAPCode><CodexVersion>1.0"
                 "</CodexVersion><Platform>osx10-64</Platform><EsdDirectory>./KBNC/</EsdDirectory></ProductInfo>"
                 "</DriverInfo>"},
                {"installLanguage", "en_US"}});

  // The size of one progress packet on the pipe: header, envelope and its end byte.
  std::string progressData, envelope;
  FWBSUtils::createProgressMessageData(progressData, "", 50.5f);
  {
    MessageGateway sizing;
    static std::string* captured = &envelope;
    sizing.setPipeNameAndCallback("", [](int32_t, const std::string& e) { *captured = e; });
    sizing.postMessage(MessageGateway::kTargetPeer, "fwInstallProgress", progressData);
  }
  const size_t packetSize = CommunicationBridge::kPacketHeaderSize + envelope.size() + 1;

  std::vector<double> ours, theirs;
  int status = 0;
  try {
    // The helper copy runs from an assembled, signed bundle, as it does from the installer's disk image.
    std::string script = std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh";
    if (Run({"bash", script, "--build-dir", KIVO_BINARY_DIR, "--executable", KIVO_INSTALL_EXECUTABLE, "--fixture",
             fixture, "--out", dist}) != 0) {
      throw std::runtime_error("the bundle could not be assembled");
    }
    Session session(dist + "/Install.app/Contents/MacOS/Install");
    for (int r = 0; r < runs; ++r) {
      ours.push_back(RunOurs(session, command, count));
      theirs.push_back(RunTheirs(base, count, packetSize));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_helper_progress: %s\n", e.what());
    status = 1;
  }
  RemoveTree(base);
  if (status != 0) return status;

  std::printf("%zu progress messages of %zu bytes, %d interleaved runs\n", count, packetSize, runs);
  std::printf("helper pipe : median %.2f ms (spread %s ms)\n", Median(ours) * 1000, SpreadMs(ours).c_str());
  std::printf("mkfifo + cat: median %.2f ms (spread %s ms)\n", Median(theirs) * 1000, SpreadMs(theirs).c_str());
  const double ratio = Median(ours) / Median(theirs);
  std::printf("ratio %.1fx (goal: within 50x) %s\n", ratio, ratio <= 50.0 ? "met" : "NOT met");
  return 0;
}
