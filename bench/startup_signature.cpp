// Start-up signature checks benchmark: the code-signature checks the installer and the helper tool
// make when they start, on a bundle whose executable ships with its debug information (as bundles
// were made before) and on the bundle scripts/make-bundle.sh makes (stripped executable and
// library). The front checks its own bundle (the code-signing tool verifies every sealed byte and
// reads the authorities); the helper tool checks the caller's bundle, copies it into a private
// folder and checks the copy. Rounds are interleaved; medians, spreads (min..max), the CPU time of
// the checks (the tool runs as a child process) and the load average are printed.
//
// Usage: bench_startup_signature [rounds]   (default 7)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivoUtils/CryptUtils.h"
#include "KivoUtils/PrivateBundleCopy.h"
#include "support/BenchCommon.h"
#include "support/BenchProgram.h"

namespace {

using kivo::bench::Median;
using kivo::bench::Run;

double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Timing {
  std::vector<double> wall, cpu;
  void add(double seconds, double cpuSeconds) {
    wall.push_back(seconds);
    cpu.push_back(cpuSeconds);
  }
};

// The front's check of its own bundle.
bool FrontCheck(const std::string& app) {
  std::string chain;
  return KivoUtils::CryptUtils::GetFileDSCANameChain(app, chain) == 0 &&
         KivoUtils::CryptUtils::VerifyZubroChainCertificate(chain);
}

// The helper's checks of the caller's bundle: the original, then its private copy.
bool HelperCheck(const std::string& app) {
  try {
    KivoUtils::PrivateBundleCopy copy;
    copy.openInstaller(app + KivoUtils::PrivateBundleCopy::kInstallerTail);
    copy.checkOriginal();
    copy.stage();
    copy.checkCopy();
    copy.remove();
    return true;
  } catch (const KivoUtils::PrivateBundleCopy::Failure& failure) {
    std::fprintf(stderr, "helper check failed: %s\n", failure.why.c_str());
    return false;
  }
}

template <typename Check>
void Measure(Check check, const std::string& app, Timing& timing) {
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (!check(app)) throw std::runtime_error("the signature check of " + app + " failed");
  timing.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             CpuSeconds() - cpuBefore);
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string Figures(const Timing& t) {
  char text[160];
  std::snprintf(text, sizeof text, "%7.1f ms  [%.1f..%.1f ms]  cpu %6.1f ms", Median(t.wall) * 1000,
                kivo::bench::Quantile(t.wall, 0) * 1000, kivo::bench::Quantile(t.wall, 1) * 1000,
                Median(t.cpu) * 1000);
  return text;
}

}  // namespace

const char* const kUsage =
    "usage: bench_startup_signature [ROUNDS]   (default 7)\n"
    "  The installer's and the helper tool's start-up code-signature checks on the bundle\n"
    "  scripts/make-bundle.sh makes (stripped) and on the same bundle with the executable as built;\n"
    "  interleaved rounds, medians, spreads, CPU time and the load average. Works in a scratch folder\n"
    "  under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string scratch = kivo::bench::MakeScratchFolder("kivo-bench-signature-");
  if (scratch.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 0;
  try {
    // The bundle as the script makes it now.
    const std::string after = scratch + "/stripped";
    if (Run({"bash", std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh", "--build-dir", KIVO_BINARY_DIR,
             "--executable", KIVO_INSTALL_EXECUTABLE, "--fixture",
             std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product", "--out", after, "--pim-library",
             KIVO_ZUBROPIM_LIBRARY}) != 0) {
      throw std::runtime_error("the bundle could not be assembled");
    }
    // The same bundle with the executable as built, code-signed again, as bundles were shipped before.
    const std::string before = scratch + "/with-debug";
    kivo::bench::MakeFolders(before);
    if (Run({"cp", "-R", after + "/Install.app", before + "/"}) != 0) throw std::runtime_error("copy failed");
    kivo::bench::Copy(KIVO_INSTALL_EXECUTABLE, before + "/Install.app/Contents/MacOS/Install", 0755);
    if (Run({KIVO_CODESIGN_TOOL_PATH, "--sign", std::string("--key=") + KIVO_CODESIGN_SIGNING_KEY,
             "--identifier=com.zubro.Install", "--authority=Developer ID Application: Zubro Systems Incorporated",
             before + "/Install.app"}) != 0) {
      throw std::runtime_error("the bundle with debug information could not be signed");
    }
    const std::string bundles[2] = {before + "/Install.app", after + "/Install.app"};
    const char* names[2] = {"executable with debug information", "stripped (make-bundle.sh)"};

    Timing front[2], helper[2];
    const double loadStart = LoadAverage();
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const int which = (round + turn) % 2;  // alternate which bundle goes first
        Measure(FrontCheck, bundles[which], front[which]);
        Measure(HelperCheck, bundles[which], helper[which]);
      }
    }
    const double loadEnd = LoadAverage();

    std::printf("start-up signature checks, %d interleaved rounds; medians [min..max], CPU incl. the tool:\n",
                rounds);
    for (int which = 0; which < 2; ++which) {
      std::printf("  %s: executable %.1f MB\n", names[which],
                  static_cast<double>(FileBytes(bundles[which] + "/Contents/MacOS/Install")) / 1e6);
      std::printf("    front  (own bundle):              %s\n", Figures(front[which]).c_str());
      std::printf("    helper (bundle, copy, copy check): %s\n", Figures(helper[which]).c_str());
    }
    std::printf("  ratio stripped/before: front %.2f, helper %.2f\n", Median(front[1].wall) / Median(front[0].wall),
                Median(helper[1].wall) / Median(helper[0].wall));
    std::printf("  load average (1 min) %.2f at the start, %.2f at the end\n", loadStart, loadEnd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_startup_signature: %s\n", e.what());
    rc = 1;
  }
  kivo::bench::RemoveTree(scratch);
  return rc;
}
