// Segment validation (SHA-256, "TYPE2") of a whole file against `sha256sum` of the same file.
// Prints the throughput of each and the ratio validator / sha256sum.
//
//   bench_segment_validation [--size-mb=N] [--segment-kb=N] [--runs=N] [--dir=FOLDER]
//
// The file (1 GiB by default) is made in a fresh folder under FOLDER (default $TMPDIR, else /tmp)
// and removed at the end; it is read once before timing so that both read it from the page cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KivoUtils/ValidatorBase.h"
#include "KivoUtils/ValidatorFactory.h"
#include "support/BenchProgram.h"

extern char** environ;

namespace {

// Sorts its own copy, so the caller's order is kept. For an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Writes `size` pseudo-random bytes. O_EXCL refuses a file that already exists, and a size of 0
// gives an empty file.
bool MakeFile(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return false;
  // 262144 words of 4 bytes, so each full write is 1 MiB.
  std::vector<uint32_t> block((1 << 20) / 4);
  uint32_t x = 7;
  uint64_t written = 0;
  bool ok = true;
  while (ok && written < size) {
    // `x` carries on from block to block, so the blocks differ, while the fixed start value gives
    // the same file each time. The unsigned arithmetic wraps at 32 bits by definition.
    for (auto& w : block) w = x = x * 1664525u + 1013904223u;
    // Cuts the last block to what is left: for 2.5 MiB the writes are 1, 1 and 0.5 MiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, block.size() * 4));
    // A partial write, as on a full disk, counts as failure and ends the loop.
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    written += n;
  }
  return close(fd) == 0 && ok;
}

// Pulls the file into the page cache and drops the data, so that the first timed pass is not
// slowed by the disk.
void ReadOnce(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

// Returns the wall time of one sha256sum process, or -1 if it could not be started or did not exit
// with 0.
double TimeSha256sum(const std::string& path) {
  std::vector<std::string> args = {"sha256sum", path};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay alive and unchanged until the
  // spawn. The null entry after them ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Started before the spawn, so the figure includes process startup, which the validator, called
  // inside this process, does not have.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const char* const kUsage =
    "usage: bench_segment_validation [--size-mb=1024] [--segment-kb=1024] [--runs=3] [--dir=FOLDER]\n"
    "  Segment validation (SHA-256, TYPE2) of a whole file against sha256sum of the same file. The\n"
    "  file is made in a fresh folder under FOLDER (default $TMPDIR, else /tmp) and removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  uint64_t sizeMiB = 1024;
  uint32_t segmentKiB = 1024;
  int runs = 3;
  std::string dir = kivo::bench::TemporaryFolder();
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) sizeMiB = std::strtoull(argv[i] + 10, nullptr, 10);
    else if (std::strncmp(argv[i], "--segment-kb=", 13) == 0) segmentKiB = std::strtoul(argv[i] + 13, nullptr, 10);
    else if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    else if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
  }
  // mkdtemp needs the six X at the end and replaces them in place, so `folder` afterwards holds
  // the real path.
  std::string folder = dir + "/kivo-bench-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::fprintf(stderr, "cannot make a folder under %s\n", dir.c_str());
    return 1;
  }
  const std::string data = folder + "/asset.bin", doc = folder + "/asset.xml";
  const uint64_t size = sizeMiB << 20;
  // From here on errors set `rc` instead of returning, so that control reaches the removal of the
  // files at the end.
  int rc = 0;
  if (!MakeFile(data, size)) {
    std::fprintf(stderr, "cannot write %s\n", data.c_str());
    rc = 1;
  } else {
    KivoUtils::SHA256Validator writer;
    auto t0 = std::chrono::steady_clock::now();
    // The segment size is passed in bytes: 1024 KiB becomes 1048576, which splits the default 1
    // GiB file into 1024 segments.
    bool written = writer.createSignatureFile(data, doc, segmentKiB << 10);
    double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    KivoUtils::ValidatorFactory factory;
    // The factory picks the validator from the document just written. The object belongs to this
    // function and is deleted after the report; null covers both a failed write and a document
    // that gives no validator.
    KivoUtils::ValidatorBase* v = written ? factory.createFromPath(doc) : nullptr;
    if (!v) {
      std::fprintf(stderr, "cannot make the validation document\n");
      rc = 1;
    } else {
      ReadOnce(data);
      std::vector<double> own, ref;
      for (int r = 0; r < runs; ++r) {
        auto s = std::chrono::steady_clock::now();
        // Checks the whole file against the document. A rejection makes the exit status 1, but the
        // remaining runs still take place.
        if (!v->isAssetValid(data)) rc = 1;
        own.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
        double t = TimeSha256sum(data);
        if (t < 0) rc = 1;
        ref.push_back(t);
      }
      const double mib = static_cast<double>(size) / (1 << 20);
      std::printf("file: %llu MiB, segments of %u KiB, %d runs, medians (document written in %.3f s)\n",
                  static_cast<unsigned long long>(sizeMiB), segmentKiB, runs, writeSeconds);
      std::printf("%-22s %10.3f s %10.1f MiB/s\n", "isAssetValid (TYPE2)", Median(own), mib / Median(own));
      std::printf("%-22s %10.3f s %10.1f MiB/s\n", "sha256sum", Median(ref), mib / Median(ref));
      // Throughput is the inverse of time, so the times are divided the other way round: 0.5 s for
      // the validator against 1.0 s for sha256sum gives 2.00, twice as fast.
      std::printf("throughput ratio validator/sha256sum: %.2f\n", Median(ref) / Median(own));
      delete v;
    }
  }
  // The files go first because rmdir removes only an empty folder. If the document was never made,
  // its unlink fails without effect.
  unlink(data.c_str());
  unlink(doc.c_str());
  rmdir(folder.c_str());
  return rc;
}
