#pragma once
// The sample product for tests and benchmarks: runs the build's kivo_sample_product, which copies a
// product bundle fixture, writes its packages (and an update's) with their validation data under a
// package server's root and makes the fixture's product list them. Serve the root with
// kivo_services (KivoServices.h) and assemble a bundle from `fixture`.
//
// Programs using it are compiled with KIVO_BINARY_DIR and KIVO_SOURCE_DIR and built after
// kivo_sample_product.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::test {

struct SampleSizes {
  uint64_t largeSize = 256 * 1024;  // the one large file (incompressible)
  uint64_t smallCount = 40;         // the small files (half text, half incompressible)
  uint64_t smallSize = 2048;
  uint64_t segmentSize = 64 * 1024;  // validation segments
  bool skipLaunch = false;           // the product is not launched: a page run ends on the finish screen
};

struct SamplePackage {
  std::string name, version, manifestURL;
  uint64_t assetSize = 0;
};

struct SampleProduct {
  std::string fixture;                  // the bundle fixture whose product lists the packages
  std::vector<SamplePackage> packages;  // the fixture's version's, then the update's
  std::string feedURL;                  // the update feed
  uint64_t totalAssetBytes = 0;         // of the fixture's version

  // The server paths of one version's package files (manifest, validation data, asset).
  std::vector<std::string> serverPaths(const std::string& version) const {
    std::vector<std::string> out;
    for (const auto& p : packages) {
      if (p.version != version) continue;
      const size_t path = p.manifestURL.find('/', p.manifestURL.find("://") + 3);
      const std::string folder = p.manifestURL.substr(path, p.manifestURL.rfind('/') - path);
      for (const char* file : {"/manifest.xml", "/asset.xml", "/asset.zip"}) out.push_back(folder + file);
    }
    return out;
  }
};

inline std::string SampleProductToolPath() {
  return std::string(KIVO_BINARY_DIR) + "/tools/kivo_sample_product/kivo_sample_product";
}

// Makes the sample product from the project's "product" bundle fixture: the fixture copy in
// `fixtureOut` (new or empty), the packages under `serverRoot`, served at `baseURL`.
inline SampleProduct MakeSampleProduct(const std::string& fixtureOut, const std::string& serverRoot,
                                       const std::string& baseURL, const SampleSizes& sizes = {}) {
  const std::vector<std::string> fixedArgs = {SampleProductToolPath(),
                                         "--fixture", std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/bundles/product",
                                         "--out", fixtureOut,
                                         "--server-root", serverRoot,
                                         "--base-url", baseURL,
                                         "--large-size", std::to_string(sizes.largeSize),
                                         "--small-count", std::to_string(sizes.smallCount),
                                         "--small-size", std::to_string(sizes.smallSize),
                                         "--segment-size", std::to_string(sizes.segmentSize)};
  std::vector<std::string> args = fixedArgs;
  if (sizes.skipLaunch) args.push_back("--skip-launch");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("kivo_sample_product failed: " + output);
  }
  SampleProduct product;
  product.fixture = fixtureOut;
  std::istringstream lines(output);
  for (std::string word; lines >> word;) {
    if (word == "package") {
      SamplePackage p;
      lines >> p.name >> p.version >> p.assetSize >> p.manifestURL;
      product.packages.push_back(p);
    } else if (word == "feed") {
      lines >> product.feedURL;
    } else if (word == "total") {
      lines >> product.totalAssetBytes;
    }
  }
  return product;
}

}  // namespace kivo::test
