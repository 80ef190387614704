// A whole silent install of the sample product against aria2c and unzip doing the same work.
//
// Ours: the installer of a signed product bundle, run silently (--silent=1) in a sandbox of its
// own, online against the loopback service stand-in (kivo_services), installs the desktop manager
// from the bundle and the product, whose packages (one large incompressible file, many small
// files, a compressible text) the stand-in install engine fetches through the package manager:
// manifest, validation data and ZIP of each, checked and unpacked into the product's folder.
// Theirs: aria2c -x12 -s12 -k2M fetching the same package files from the same stand-in (trusting
// the same test authority), then unzip -q of each ZIP into a folder on the same disk.
//
// Runs are interleaved (ours first, then theirs first, ...); medians over --runs are printed with
// their spread, the wall-time ratio (goal <= 1.3), the install's peak memory (the largest resident
// set among its processes) and the install's split into start-up (to the first package fetch),
// package download (to the last package's), the extraction after it, and the rest, from the times
// the stand-in install engine writes in its record (KIVO_FWIM_RECORD).
//
//   bench_whole_install [--mib=512] [--runs=3] [--quick] [--skip-launch] [--dir=PATH]
//
// --mib is the unpacked size of the product's packages; --quick is --mib=16 (a quick check that
// every piece works). The install ends by launching the product and waiting 5 s for it, as the
// workflow does; --skip-launch makes the sample product's settings skip that launch (the finish
// screen, answered at once, ends the run instead). The scratch folder (under
// --dir, default $TMPDIR, else /tmp) is removed at the end.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/BenchCommon.h"
#include "support/KivoServices.h"
#include "support/PrivateLockFolder.h"
#include "support/SampleProduct.h"
#include "support/BenchProgram.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::MakeFolders;
using kivo::bench::Median;
using kivo::bench::RemoveTree;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `args` without a shell, in `folder` when given, with this environment plus `env`, its
// standard output to `outFile` (or /dev/null) and its errors discarded. The program and everything
// it starts are collected here: a forked child is their subreaper, so the largest resident set
// among them is known. Returns the exit status of `args[0]`, its wall time and that peak.
struct Measured {
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
};

Measured RunMeasured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::string& outFile = "/dev/null") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t reaper = ::fork();
  if (reaper < 0) throw std::runtime_error("fork failed");
  if (reaper == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double result[3] = {-1, 0, 0};
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result[0] = WEXITSTATUS(status);
      result[1] = std::chrono::duration<double>(Clock::now() - start).count();
      // What the program left running (a helper on its way out) is collected too, for a while.
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < deadline) {
        const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
        if (ended < 0) break;
        if (ended == 0) ::usleep(20000);
      }
      struct rusage usage {};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      result[2] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    (void)!::write(fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  double result[3] = {-1, 0, 0};
  const bool got = ::read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(fds[0]);
  ::waitpid(reaper, nullptr, 0);
  Measured m;
  if (got) {
    m.status = static_cast<int>(result[0]);
    m.seconds = result[1];
    m.peakMiB = result[2];
  }
  return m;
}

struct Split {
  double startup = -1, download = -1, extraction = -1, rest = -1;
};

uint64_t TreeBytes(const std::string& path) {
  static uint64_t total;
  total = 0;
  nftw(path.c_str(),
       [](const char*, const struct stat* st, int type, struct FTW*) {
         if (type == FTW_F) total += static_cast<uint64_t>(st->st_size);
         return 0;
       },
       16, FTW_PHYS);
  return total;
}

struct Bench {
  std::string base, bundle, caFile;
  std::map<std::string, std::string> deploymentChanges;
  std::vector<std::pair<std::string, std::string>> files;  // (URL, local name) of theirs
  std::vector<std::string> zips;                           // local names of the ZIPs
  std::string installedFolder = "/Applications/Kivo Sketch";

  // One silent install in a new root and home; the figures of the run, checked.
  Measured ours(int run, Split& split, uint64_t& installedBytes) {
    const std::string sandbox = base + "/ours-" + std::to_string(run);
    const std::string root = sandbox + "/root", home = sandbox + "/home";
    MakeFolders(root + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox");
    MakeFolders(home);
    kivo::bench::Copy(KIVO_FWIM_LIBRARY, root + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox/FWIM.dylib",
                      0755);
    Json::Value values;
    std::ifstream in(bundle + "/Contents/Resources/deployment.json");
    Json::parseFromStream(Json::CharReaderBuilder(), in, &values, nullptr);
    for (const auto& [key, value] : deploymentChanges) values[key] = value;
    const std::string deployment = sandbox + "/deployment.json";
    std::ofstream(deployment, std::ios::trunc) << values.toStyledString();
    kivo::test::PrivateLockFolder locks{36875944, 1133816989, 19791198};
    std::map<std::string, std::string> env = {
        {"KIVO_SYSTEM_ROOT", root},
        {"KIVO_HOME", home},
        {"KIVO_DEPLOYMENT_CONFIG", deployment},
        {"KIVO_CA_FILE", caFile},
        {"KIVO_LOCK_FOLDER", locks.path()},
        // Requests to anything but the stand-in go to a closed loopback port.
        {"https_proxy", "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort())},
        {"http_proxy", "http://127.0.0.1:" + std::to_string(kivo::test::RefusingLoopbackPort())},
        {"no_proxy", "127.0.0.1,localhost"}};
    const std::string output = sandbox + "/output.txt";
    const std::string record = sandbox + "/engine.jsonl";
    env["KIVO_FWIM_RECORD"] = record;
    ::sync();
    const int64_t begun = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const Measured m = RunMeasured({bundle + "/Contents/MacOS/Install", "--silent=1"}, env, output);
    const std::string printed = ReadText(output);
    const std::string log = ReadText(home + "/Library/Logs/Nimbrel/ZNB/ZubroDownload/FWInstaller.log");
    if (m.status != 0 || printed.find("Exit Code: 0 ") == std::string::npos) {
      throw std::runtime_error("the install failed (status " + std::to_string(m.status) + "): " + printed +
                               "\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
    }
    installedBytes = TreeBytes(root + installedFolder);
    split = SplitOf(ReadText(record), begun, m.seconds);
    if (getenv("KIVO_BENCH_KEEP_LOG")) std::ofstream(getenv("KIVO_BENCH_KEEP_LOG")) << log << ReadText(record);
    RemoveTree(sandbox);
    return m;
  }

  // The engine's record: for each package the wall-clock times of the start of its fetch, the end
  // of its download and the end of its unpacking; the run started at `begun` (ms). The packages are
  // fetched side by side: the download lasts from the first fetch's start to the last download's
  // end, the extraction from there to the last unpacking's end.
  static Split SplitOf(const std::string& record, int64_t begun, double wall) {
    Split s;
    int64_t first = -1, downloaded = -1, unpacked = -1, packages = 0, ends = 0;
    std::istringstream lines(record);
    for (std::string text; std::getline(lines, text);) {
      Json::Value line;
      if (!Json::Reader().parse(text, line) || line["call"].asString() != "package") continue;
      const int64_t ms = line["ms"].asInt64();
      const std::string event = line["event"].asString();
      if (event == "fetching") {
        if (first < 0) first = ms;
        ++packages;
      } else if (event == "downloaded") {
        downloaded = std::max(downloaded, ms);
      } else if (event == "unpacked") {
        unpacked = std::max(unpacked, ms);
        ++ends;
      }
    }
    if (packages == 0 || ends != packages || first < 0 || downloaded < first || unpacked < downloaded) return s;
    s.startup = (first - begun) / 1000.0;
    s.download = (downloaded - first) / 1000.0;
    s.extraction = (unpacked - downloaded) / 1000.0;
    s.rest = wall - (unpacked - begun) / 1000.0;
    return s;
  }

  // aria2c for every package file, then unzip of each ZIP, in a new folder; checked.
  Measured theirs(int run, double& downloadSeconds, double& aria2Peak, uint64_t& unpackedBytes) {
    const std::string folder = base + "/theirs-" + std::to_string(run);
    MakeFolders(folder + "/download");
    MakeFolders(folder + "/unpacked");
    std::ofstream list(folder + "/files.txt");
    for (const auto& [url, name] : files) list << url << "\n  out=" << name << "\n";
    list.close();
    ::sync();
    const auto start = Clock::now();
    const Measured fetched =
        RunMeasured({"aria2c", "-x12", "-s12", "-k2M", "-q", "--ca-certificate=" + caFile, "--dir=" + folder + "/download",
                     "--input-file=" + folder + "/files.txt"},
                    {});
    if (fetched.status != 0) throw std::runtime_error("aria2c failed: " + std::to_string(fetched.status));
    downloadSeconds = fetched.seconds;
    aria2Peak = fetched.peakMiB;
    for (const std::string& zip : zips) {
      const std::string into = folder + "/unpacked/" + zip.substr(0, zip.find('/'));
      if (RunMeasured({"unzip", "-q", "-o", folder + "/download/" + zip, "-d", into}, {}).status != 0)
        throw std::runtime_error("unzip failed: " + zip);
    }
    Measured all;
    all.status = 0;
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    all.peakMiB = fetched.peakMiB;
    unpackedBytes = TreeBytes(folder + "/unpacked");
    RemoveTree(folder);
    return all;
  }
};

std::string Ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
  return text;
}

std::string Spread(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f..%.0f ms", *std::min_element(v.begin(), v.end()) * 1000,
                *std::max_element(v.begin(), v.end()) * 1000);
  return text;
}

}  // namespace

const char* const kUsage =
    "usage: bench_whole_install [--mib=512] [--runs=3] [--quick] [--skip-launch] [--dir=PATH]\n"
    "  A whole silent install of the sample product from the loopback service stand-in against\n"
    "  aria2c and unzip doing the same work; interleaved runs, medians, the install's peak memory and\n"
    "  its split. --quick is --mib=16; --skip-launch skips the product's launch at the end; the scratch\n"
    "  folder goes under --dir (default $TMPDIR, else /tmp) and is removed at the end.\n"
    "  Needs aria2c and unzip.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  uint64_t mib = 512;
  int runs = 3;
  std::string dir = kivo::bench::TemporaryFolder();
  bool skipLaunch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mib=", 0) == 0) mib = std::max<uint64_t>(4, std::strtoull(arg.c_str() + 6, nullptr, 10));
    else if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg == "--quick") mib = 16;
    else if (arg == "--skip-launch") skipLaunch = true;
    else if (arg.rfind("--dir=", 0) == 0) dir = arg.substr(6);
    else {
      std::fprintf(stderr, "bench_whole_install: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  std::string scratch = dir + "/kivo-bench-whole-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = 0;
  try {
    Bench bench;
    bench.base = scratch;
    MakeFolders(scratch + "/services");
    MakeFolders(scratch + "/server");
    kivo::test::KivoServices services(scratch + "/services", scratch + "/server",
                                      kivo::test::KivoServices::Options{false, "", 24 * 3600});
    bench.caFile = services.caFile();

    // The mix: a sixteenth in small files of 4 KiB, the rest a large file and a text a quarter its size.
    kivo::test::SampleSizes sizes;
    const uint64_t total = mib << 20;
    sizes.smallSize = 4096;
    sizes.smallCount = std::max<uint64_t>(16, total / 16 / sizes.smallSize);
    sizes.largeSize = (total - sizes.smallCount * sizes.smallSize) * 4 / 5;
    sizes.segmentSize = 1u << 20;
    sizes.skipLaunch = skipLaunch;
    std::printf("making the sample product: %llu MiB unpacked (large file %llu MiB, %llu small files)...\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(sizes.largeSize >> 20),
                static_cast<unsigned long long>(sizes.smallCount));
    std::fflush(stdout);
    const kivo::test::SampleProduct product =
        kivo::test::MakeSampleProduct(scratch + "/fixture", scratch + "/server", services.base(), sizes);
    std::string version;
    for (const auto& p : product.packages) {
      if (version.empty()) version = p.version;
    }
    for (const std::string& path : product.serverPaths(version)) {
      // ".../<package>/<file>": theirs keep the package's folder name.
      const size_t slash = path.rfind('/');
      const std::string name = path.substr(path.rfind('/', slash - 1) + 1);
      bench.files.emplace_back(services.url(path), name);
      if (name.ends_with(".zip")) bench.zips.push_back(name);
    }

    // The bundle of the sample product, signed, with the desktop manager's installer library.
    const std::string dist = scratch + "/dist";
    if (kivo::bench::Run({"/bin/bash", std::string(KIVO_SOURCE_DIR) + "/scripts/make-bundle.sh", "--build-dir",
                          KIVO_BINARY_DIR, "--executable", KIVO_INSTALL_EXECUTABLE, "--fixture", product.fixture,
                          "--out", dist, "--pim-library", KIVO_ZUBROPIM_LIBRARY}) != 0) {
      throw std::runtime_error("the bundle could not be assembled");
    }
    bench.bundle = dist + "/Install.app";
    const std::string host = "127.0.0.1:" + std::to_string(services.port());
    bench.deploymentChanges["reachabilityURL"] = services.base() + "/";
    for (const char* key : {"rezServiceHost.production", "rezCDNHost.production", "etsHost.production",
                            "ingestHost.production", "etsHost.stage", "ingestHost.stage"}) {
      bench.deploymentChanges[key] = host;
    }

    std::vector<double> ourTimes, theirTimes, ourPeaks, theirDownloads, startup, download, extraction, rest;
    double aria2Peak = 0;
    uint64_t installedBytes = 0, unpackedBytes = 0;
    for (int run = 0; run < runs; ++run) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((run + turn) % 2 == 0) {
          Split split;
          const Measured m = bench.ours(run, split, installedBytes);
          ourTimes.push_back(m.seconds);
          ourPeaks.push_back(m.peakMiB);
          if (split.download >= 0) {
            startup.push_back(split.startup);
            download.push_back(split.download);
            extraction.push_back(split.extraction);
            rest.push_back(split.rest);
          }
          std::printf("run %d ours:   %s, peak %.1f MiB\n", run + 1, Ms(m.seconds).c_str(), m.peakMiB);
        } else {
          double fetchSeconds = 0;
          const Measured m = bench.theirs(run, fetchSeconds, aria2Peak, unpackedBytes);
          theirTimes.push_back(m.seconds);
          theirDownloads.push_back(fetchSeconds);
          std::printf("run %d theirs: %s (aria2c %s)\n", run + 1, Ms(m.seconds).c_str(), Ms(fetchSeconds).c_str());
        }
        std::fflush(stdout);
      }
    }
    if (installedBytes < unpackedBytes) {
      throw std::runtime_error("the install placed " + std::to_string(installedBytes) + " bytes, unzip " +
                               std::to_string(unpackedBytes));
    }
    const double ours = Median(ourTimes), theirs = Median(theirTimes);
    std::printf("\nwhole install of %llu MiB of packages (%llu bytes of ZIPs), %d runs each%s, medians:\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(product.totalAssetBytes), runs,
                skipLaunch ? ", no launch" : "");
    std::printf("  ours   (silent install):          %s  [%s]\n", Ms(ours).c_str(), Spread(ourTimes).c_str());
    std::printf("  theirs (aria2c + unzip):          %s  [%s], of which aria2c %s\n", Ms(theirs).c_str(),
                Spread(theirTimes).c_str(), Ms(Median(theirDownloads)).c_str());
    std::printf("  ratio ours/theirs:                %.2f  (goal <= 1.3: %s)\n", ours / theirs,
                ours / theirs <= 1.3 ? "met" : "missed");
    std::printf("  install's peak memory:            %.1f MiB (largest process; aria2c %.1f MiB)\n",
                Median(ourPeaks), aria2Peak);
    if (!download.empty()) {
      std::printf("  split of the install (medians):   start-up to the first package %s,\n",
                  Ms(Median(startup)).c_str());
      std::printf("                                    package download %s, extraction after it %s,\n",
                  Ms(Median(download)).c_str(), Ms(Median(extraction)).c_str());
      std::printf("                                    the rest (desktop manager, placing, records, %s) %s\n",
                  skipLaunch ? "end" : "launch and its 5 s wait", Ms(Median(rest)).c_str());
    } else {
      std::printf("  split: the engine's record names no package fetch\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_whole_install: %s\n", e.what());
    status = 1;
  }
  RemoveTree(scratch);
  return status;
}
