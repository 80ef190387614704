// The desktop manager's download in the helper copy against curl fetching the same files.
//
// Ours: the installer started as the helper copy with a front-side gateway in this process; the
// front sends "downloadAndInstallZNB" and the time runs until "znbInstallComplete": the applications
// list and the VADER package (manifest, validation document, ZIP with the signed stand-in library
// and one ".pimx" file) through the package manager from the loopback service stand-in, the
// extraction, the signature check and the stand-in's install, which returns at once.
// Theirs: curl fetching the list, the manifest, the validation document and the ZIP from the same
// server, one process per file, in the same run.
// Goal: ours within 2x of theirs (the helper polls the package manager every 100 ms, twice).
//
// Runs are interleaved (ours, theirs, ours, ...); medians and spreads (min..max) are printed.
// Usage: bench_znb_download [--runs=N]   (default 7)
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/BenchCommon.h"
#include "KivoUtils/StringUtils.h"
#include "bootstrap/MessageGateway.h"
#include "platform/Settings.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/BenchProgram.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::Copy;
using kivo::bench::MakeFolders;
using kivo::bench::Median;
using kivo::bench::RemoveTree;
using kivo::bench::Run;
using kivo::bench::SpreadMs;

MessageGateway* gFrontGateway = nullptr;
std::mutex gMutex;
std::condition_variable gChanged;
bool gDone = false;
bool gFailed = false;

void FrontDispatch(int32_t target, const std::string& envelope) {
  if (target == MessageGateway::kTargetPeer) {
    gFrontGateway->writeToPipe(envelope);
    return;
  }
  if (target != MessageGateway::kTargetWorkflow) return;
  std::lock_guard<std::mutex> lock(gMutex);
  if (envelope.find("<MsgName>znbInstallComplete</MsgName>") != std::string::npos) gDone = true;
  if (envelope.find("<MsgName>znbInstallError</MsgName>") != std::string::npos) gDone = gFailed = true;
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

double RunOurs(Session& session, const std::string& command, const std::string& installed) {
  ::unlink(installed.c_str());  // an installed library of the same version would be copied instead
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gDone = gFailed = false;
  }
  const auto start = Clock::now();
  session.frontGateway.postMessage(MessageGateway::kTargetPeer, "downloadAndInstallZNB", command);
  std::unique_lock<std::mutex> lock(gMutex);
  gChanged.wait(lock, [] { return gDone; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (gFailed) throw std::runtime_error("the helper answered znbInstallError");
  return seconds;
}

double RunTheirs(const std::vector<std::string>& urls, const std::string& caFile, const std::string& folder) {
  const auto start = Clock::now();
  int n = 0;
  for (const auto& url : urls) {
    if (Run({"curl", "-sf", "--cacert", caFile, "-o", folder + "/curl-" + std::to_string(n++), url}) != 0) {
      throw std::runtime_error("curl failed for " + url);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

const char* const kUsage =
    "usage: bench_znb_download [--runs=N]   (default 7)\n"
    "  The desktop manager's download in the helper copy (\"downloadAndInstallZNB\" until\n"
    "  \"znbInstallComplete\") against curl fetching the same files from the loopback service stand-in;\n"
    "  interleaved runs, medians and spreads. Needs curl; works in a scratch folder under $TMPDIR\n"
    "  (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  const std::string base = kivo::bench::MakeScratchFolder("kivo-bench-znb-");
  if (base.empty()) return 1;
  const std::string root = base + "/root", home = base + "/home", serverRoot = base + "/server";
  MakeFolders(home);
  MakeFolders(serverRoot);
  MakeFolders(base + "/services");
  const std::string installed = root + "/Library/Application Support/Zubro/Zubro Desktop Common/Core/ZubroPIM.dylib";
  ::setenv("KIVO_SYSTEM_ROOT", root.c_str(), 1);
  ::setenv("KIVO_HOME", home.c_str(), 1);
  kivo::platform::SetSettings({root, home});

  std::vector<double> ours, theirs;
  int status = 0;
  try {
    auto services = std::make_unique<kivo::test::KivoServices>(base + "/services", serverRoot);
    ::setenv("KIVO_CA_FILE", services->caFile().c_str(), 1);
    const std::string payload = base + "/payload/core";
    MakeFolders(payload);
    Copy(KIVO_ZUBROPIM_LIBRARY, payload + "/ZubroPIM.dylib", 0755);
    if (Run({KIVO_CODESIGN_TOOL_PATH, "--sign", std::string("--key=") + KIVO_CODESIGN_SIGNING_KEY,
             "--authority=Developer ID Application: Zubro Systems, Inc. (BENCH)", payload + "/ZubroPIM.dylib"}) != 0) {
      throw std::runtime_error("the library could not be signed");
    }
    std::ofstream(payload + "/core.pimx") << "<pim/>";
    kivo::test::PackageFiles files;
    if (!kivo::test::WritePackage(serverRoot, "vader", kivo::test::AssetKind::Zip, base + "/payload",
                                  services->base(), 65536, files)) {
      throw std::runtime_error("the package could not be written");
    }
    const std::string dist = base + "/dist";
    if (Run({"bash", std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh", "--build-dir", KIVO_BINARY_DIR,
             "--executable", KIVO_INSTALL_EXECUTABLE, "--fixture",
             std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", "--out", dist, "--pim-library",
             KIVO_ZUBROPIM_LIBRARY}) != 0) {
      throw std::runtime_error("the bundle could not be assembled");
    }
    const std::string list = services->url("/core/v1/applications?name=Nimbrel&name=VADER");
    const std::string command = "<messageData><packageServiceURL>" + kivo::test::XmlEscape(list) +
                                "</packageServiceURL></messageData>";
    const std::vector<std::string> urls = {list, files.manifestURL, files.validationURL, files.assetURL};
    Session session(dist + "/Install.app/Contents/MacOS/Install");
    for (int r = 0; r < runs; ++r) {
      ours.push_back(RunOurs(session, command, installed));
      theirs.push_back(RunTheirs(urls, services->caFile(), base));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_znb_download: %s\n", e.what());
    status = 1;
  }
  RemoveTree(base);
  if (status != 0) return status;

  std::printf("downloadAndInstallZNB against curl (list, manifest, validation, ZIP), %d interleaved runs\n", runs);
  std::printf("helper : median %.2f ms (spread %s ms)\n", Median(ours) * 1000, SpreadMs(ours).c_str());
  std::printf("curl   : median %.2f ms (spread %s ms)\n", Median(theirs) * 1000, SpreadMs(theirs).c_str());
  std::printf("ratio  : %.2f (goal: within 2)\n", Median(ours) / Median(theirs));
  return 0;
}
