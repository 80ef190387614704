// Package extraction through kivo_package against the plain tools, all fetching from one loopback
// server (a child process):
//   1. type 0: a ZIP package of many files from its manifest URL (download, validate, then unzip),
//      against `curl -o` followed by `unzip -q`;
//   2. type 3: the same ZIP extracted while it downloads, against the same pair;
//   3. the copy of an attached disk image's content over the operation location
//      (UtilCopySourceFolderToDestinationFolder), against `cp -a`.
// Every result is checked against the package's files (names, sizes and CRC-32) before it counts.
//
//   bench_package_extract [--mib=1024] [--files=20000] [--runs=3] [--dir=PATH]
//
// The clients take turns in rotating order; medians with their spread (lowest and highest) are
// reported. Written data is flushed to the disk before every run.
#include <fcntl.h>
#include <ftw.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/BenchCommon.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ValidatorBase.h"
#include "kivo/DiskImageTool.h"
#include "package_manager/AssetKinds.h"
#include "support/BenchProgram.h"

namespace {

using kivo::bench::RunSilenced;
using kivo::bench::SelfDir;

// Appends the low byte first, as ZIP fields are little-endian; 0x5821 goes out as the bytes 21 58.
// Shifting instead of copying memory keeps the result independent of the machine's byte order.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
// The low half goes first, which together with Put16 gives four little-endian bytes: 0x04034b50
// becomes 50 4b 03 04.
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// Writes a ZIP of `files` stored entries in 40 folders, `totalBytes` of data in all (sizes vary),
// and returns the expected tree: path -> (size, CRC).
bool WriteZip(const std::string& path, uint64_t totalBytes, int files, std::map<std::string, std::pair<uint64_t, uint32_t>>& tree) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  // Central directory records pile up here while the entries are written, since the directory has
  // to follow the last entry in the archive.
  std::string central;
  uint64_t offset = 0;
  // A fixed seed makes both the contents and the sizes repeat exactly for the same options, so
  // separate invocations measure the same package. It must not be zero, because the xorshift steps
  // below would then yield zero forever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  std::vector<char> data;
  // With the defaults this is 1073741824 / 20000 = 53687, so sizes fall between 26843 and 80530
  // bytes. The lower bound of 1 covers a total smaller than the number of files.
  const uint64_t mean = std::max<uint64_t>(totalBytes / static_cast<uint64_t>(files), 1);
  uint64_t left = totalBytes;
  int entries = 0;
  // Writes one entry's local header and data to the file and queues the matching directory record.
  // Both must carry the same name, CRC and sizes. A folder is passed with null bytes and size 0,
  // for which zlib's crc32 returns 0.
  auto add = [&](const std::string& name, const char* bytes, uint32_t size, uint32_t mode) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes), size));
    std::string h;
    // Method 0 means stored, so the compressed and the uncompressed size are both `size`. Storing
    // keeps decompression work out of the comparison.
    Put32(h, 0x04034b50); Put16(h, 20); Put16(h, 0); Put16(h, 0); Put16(h, 0); Put16(h, 0x5821);
    Put32(h, crc); Put32(h, size); Put32(h, size); Put16(h, static_cast<uint16_t>(name.size())); Put16(h, 0);
    h += name;
    std::fwrite(h.data(), 1, h.size(), out);
    std::fwrite(bytes, 1, size, out);
    Put32(central, 0x02014b50); Put16(central, 0x031e); Put16(central, 20); Put16(central, 0); Put16(central, 0);
    Put16(central, 0); Put16(central, 0x5821); Put32(central, crc); Put32(central, size); Put32(central, size);
    Put16(central, static_cast<uint16_t>(name.size())); Put16(central, 0); Put16(central, 0); Put16(central, 0);
    // Unix permissions and file type sit in the upper 16 bits of the external attributes. The
    // offset has to be that of this entry's local header, so it is recorded before `offset` moves
    // past the entry.
    Put16(central, 0); Put32(central, mode << 16); Put32(central, static_cast<uint32_t>(offset));
    central += name;
    offset += h.size() + size;
    ++entries;
    // Only regular files enter the expected tree, since Walk reports nothing else. The leading
    // slash matches the keys Walk makes by cutting off the root.
    if ((mode & 0170000) == 0100000) tree["/" + name] = {size, crc};
  };
  // The folders come before the files so that an extractor meets each parent first. They count as
  // entries but not as files.
  for (int d = 0; d < 40; ++d) add("pkg/d" + std::to_string(d) + "/", nullptr, 0, 040755);
  for (int i = 0; i < files; ++i) {
    // Sizes between half and one and a half times the mean; the last file takes the rest.
    uint64_t size = i + 1 == files ? left : std::min<uint64_t>(left, mean / 2 + (x % (mean + 1)));
    left -= size;
    // The buffer is reused, and the loop below fills whole 8-byte words only. A tail of up to 7
    // bytes keeps what the buffer held, which is still the same on each run and is covered by the
    // CRC.
    data.resize(size);
    for (uint64_t k = 0; k + 8 <= size; k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(data.data() + k, &x, 8);
    }
    add("pkg/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin", data.data(), static_cast<uint32_t>(size), 0100644);
  }
  std::string end;
  Put32(end, 0x06054b50); Put16(end, 0); Put16(end, 0); Put16(end, static_cast<uint16_t>(entries));
  Put16(end, static_cast<uint16_t>(entries)); Put32(end, static_cast<uint32_t>(central.size()));
  Put32(end, static_cast<uint32_t>(offset)); Put16(end, 0);
  // The end record holds 16-bit counts and 32-bit offsets, and the highest value of each is
  // reserved for ZIP64, which is not written here. With the 40 folders counted in, at most 65494
  // files fit.
  const bool ok = entries < 65535 && offset < 0xFFFFFFFFull &&
                  std::fwrite(central.data(), 1, central.size(), out) == central.size() &&
                  std::fwrite(end.data(), 1, end.size(), out) == end.size();
  // fclose stands first so that the file is closed even when `ok` is already false; it also
  // reports data that could not be flushed from the buffer.
  return std::fclose(out) == 0 && ok;
}

// The regular files below `root`: path -> (size, CRC).
std::map<std::string, std::pair<uint64_t, uint32_t>>* gWalk = nullptr;
// nftw passes no user pointer to its callback, so the map and the length of the root reach it
// through these two globals. Walk therefore cannot be nested or run on two threads at once.
size_t gRootLength = 0;
std::map<std::string, std::pair<uint64_t, uint32_t>> Walk(const std::string& root) {
  std::map<std::string, std::pair<uint64_t, uint32_t>> tree;
  gWalk = &tree;
  // The root must come without a trailing slash. For the root /tmp/x/out, the file
  // /tmp/x/out/pkg/d0/f0.bin then gets the key /pkg/d0/f0.bin. If the root does not exist, nftw
  // fails and the tree stays empty, which the caller sees as a mismatch.
  gRootLength = root.size();
  nftw(root.c_str(),
       [](const char* p, const struct stat* st, int type, struct FTW*) {
         // With FTW_PHYS a symbolic link is reported as a link and not followed, so it is skipped
         // here along with folders. Returning 0 continues the walk.
         if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
         std::ifstream in(p, std::ios::binary);
         std::vector<char> buffer(1 << 20);
         uLong crc = crc32(0L, Z_NULL, 0);
         // The last block is usually short and puts the stream into a failed state, yet gcount
         // still tells how much arrived. Those bytes are added to the CRC before the loop
         // condition ends the loop.
         while (in) {
           in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
           if (in.gcount() <= 0) break;
           crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(in.gcount()));
         }
         (*gWalk)[std::string(p).substr(gRootLength)] = {static_cast<uint64_t>(st->st_size), static_cast<uint32_t>(crc)};
         return 0;
       },
       32, FTW_PHYS);
  return tree;
}

// Deletes a tree bottom up: FTW_DEPTH visits a folder after its contents, so it is empty when
// remove reaches it. Links are removed themselves, not their targets. A missing path does nothing,
// which lets the main loop remove folders that the current client never made.
void Remove(const std::string& path) {
  nftw(path.c_str(),
       [](const char* p, const struct stat* st, int type, struct FTW*) {
         if (type == FTW_DP) ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
         return ::remove(p);
       },
       32, FTW_DEPTH | FTW_PHYS);
}

// Serves the files of `folder` by name under /pkg/ with byte ranges, from a child process.
pid_t StartServer(const std::string& folder, const std::vector<std::string>& names, int& port) {
  auto setup = [&folder, &names](httplib::Server& server, uint32_t*) {
    for (const std::string& name : names) {
      // Opened at each request, so that a file written after the start is served as it is then.
      const std::string path = folder + "/" + name;
      server.Get("/pkg/" + name, [path](const httplib::Request& req, httplib::Response& res) {
        // httplib parses the Range header into this list and would cut the body by it. Clearing it
        // leaves AnswerRange alone to choose the bytes, so that the range is not applied twice.
        const_cast<httplib::Request&>(req).ranges.clear();
        const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // An empty file is answered like a missing one, since an inclusive first-to-last range
        // cannot describe zero bytes.
        if (opened < 0 || fstat(opened, &st) != 0 || st.st_size == 0) {
          if (opened >= 0) ::close(opened);
          res.status = 404;
          return;
        }
        // The content provider is stored in a copyable std::function and runs after this handler
        // has returned. Shared ownership keeps the descriptor open until the last copy is gone,
        // and also closes it when AnswerRange ends the request early.
        auto fd = std::shared_ptr<int>(new int(opened), [](int* f) {
          ::close(*f);
          delete f;
        });
        uint64_t first = 0, last = 0;
        if (!kivo::bench::AnswerRange(req, res, static_cast<uint64_t>(st.st_size), "\"bench\"", first, last)) return;
        // `last` is inclusive, hence the + 1: a range from 0 to 99 has 100 bytes.
        res.set_content_provider(last - first + 1, "application/octet-stream",
                                 [fd, first](size_t offset, size_t left, httplib::DataSink& sink) {
                                   // One call sends at most 1 MiB; httplib calls again with a
                                   // larger offset until the whole length has gone out.
                                   std::vector<char> buffer(std::min<size_t>(left, 1 << 20));
                                   // `offset` counts from the start of the answer, so `first` is
                                   // added to get the place in the file. pread takes that position
                                   // directly and needs no seek.
                                   const ssize_t n = ::pread(*fd, buffer.data(), buffer.size(), static_cast<off_t>(first + offset));
                                   // A read error or a file that has become shorter returns false,
                                   // which aborts the transfer instead of sending an answer that
                                   // is too short as if it were complete.
                                   return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
                                 });
      });
    }
    return true;
  };
  return kivo::bench::StartServerProcess(32, false, setup, port, nullptr, 0);
}

// One contender, with one wall time per run. at(0) and at(1) supply the lowest and highest values
// of the printed spread.
struct Client {
  const char* name;
  std::vector<double> seconds;
  double at(double q) const {
    return kivo::bench::Quantile(seconds, q);
  }
  double median() const { return at(0.5); }
};

// Runs `body` once, stores its success in `ok` and returns the seconds it took. The sync stands
// before the clock starts, so data written or deleted by the previous client is not charged to
// this one. Nothing is flushed here after the body, so what it leaves in the page cache is not
// part of its time.
template <class F>
double Timed(F body, bool& ok) {
  sync();
  const auto start = std::chrono::steady_clock::now();
  ok = body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const char* const kUsage =
    "usage: bench_package_extract [--mib=1024] [--files=20000] [--runs=3] [--dir=PATH]\n"
    "  kivo_package against the plain tools on one loopback server: 1. a ZIP package from its manifest\n"
    "  against curl -o and unzip -q, 2. the same ZIP extracted while it downloads, 3. the copy of an\n"
    "  attached disk image's content against cp -a. --dir is the working folder (default a scratch\n"
    "  folder under $TMPDIR, else /tmp, removed at the end). Needs curl and unzip.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  uint64_t mib = 1024;
  int files = 20000, runs = 3;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // rfind with position 0 tests for a prefix only. At least one file is required because
    // WriteZip divides by the number, and at least one run so that the medians have a value.
    if (a.rfind("--mib=", 0) == 0) mib = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.rfind("--files=", 0) == 0) files = std::max(1, std::atoi(a.c_str() + 8));
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
  }
  // Child processes inherit this environment. With a proxy set, a client could send its loopback
  // requests there instead of straight to the server.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  const std::string packageTool = SelfDir() + "/../tools/kivo_package/kivo_package";
  const std::string imageTool = SelfDir() + "/../tools/kivo_hdiutil/kivo_hdiutil";
  for (const std::string& tool : {packageTool, imageTool})
    if (access(tool.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s is not built\n", tool.c_str());
      return 1;
    }
  const bool ownDir = dir.empty();
  if (ownDir) {
    dir = kivo::bench::MakeScratchFolder("kivo-bench-extract-");
    if (dir.empty()) return 1;
  }
  // Removes the scratch folder on every return from main after this point, including the error
  // paths. A folder given with --dir is left in place.
  struct Cleanup {
    bool own;
    std::string dir;
    ~Cleanup() {
      if (own) Remove(dir);
    }
  } cleanup{ownDir, dir};
  const std::string root = dir + "/root", served = dir + "/served";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(served.c_str(), 0755);
  // The disk-image tool keeps its list of attached images under this root, not the machine's.
  setenv("KIVO_SYSTEM_ROOT", root.c_str(), 1);
  kivo::SetDiskImageToolPath(imageTool);

  std::map<std::string, std::pair<uint64_t, uint32_t>> expected;
  std::printf("making a ZIP of %d files, %llu MiB ...\n", files, static_cast<unsigned long long>(mib));
  if (!WriteZip(served + "/asset.zip", mib << 20, files, expected)) {
    std::fprintf(stderr, "cannot write the ZIP\n");
    return 1;
  }
  struct stat st {};
  ::stat((served + "/asset.zip").c_str(), &st);
  // Goes into the manifest as asset_size, so it has to be taken after the ZIP is complete.
  const uint64_t zipSize = static_cast<uint64_t>(st.st_size);
  KivoUtils::SHA256Validator validator;
  if (!validator.createSignatureFile(served + "/asset.zip", served + "/asset.xml", 2097152)) return 1;
  int port = 0;
  // manifest.xml does not exist yet: its addresses need the port, which is known only once the
  // server runs. This works because the handler opens files at each request.
  const pid_t server3 = StartServer(served, {"asset.zip", "asset.xml", "manifest.xml"}, port);
  if (server3 <= 0 || port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  const std::string url2 = "http://127.0.0.1:" + std::to_string(port) + "/pkg/";
  // Type 0 gets the extract action in its manifest. The manifest for type 3 leaves it out, as that
  // run is told where to unpack by --extract-to.
  auto manifest = [&](bool action) {
    return "<manifest><version>1</version><asset_list><asset><asset_type>ZIP</asset_type><asset_path>" + url2 +
           "asset.zip</asset_path><validation_data>" + url2 + "asset.xml</validation_data><sequence_no>1</sequence_no>"
           "<asset_size>" + std::to_string(zipSize) + "</asset_size>" +
           (action ? "<actions><action><name>extract</name><sequence_no>1</sequence_no></action></actions>" : "") +
           "</asset></asset_list></manifest>";
  };
  // Both streams are temporaries, so each file is flushed and closed at the end of its statement,
  // before a client can read it.
  std::ofstream(served + "/manifest.xml") << manifest(true);
  std::ofstream(dir + "/overlapped.xml") << manifest(false);
  int failures = 0;
  const std::vector<std::string> env = {"KIVO_HOME=" + dir};
  // Compares a result with the package. A missing, extra or altered file makes the maps differ, so
  // an archive left inside the output folder would fail as well. An empty prefix, as used below,
  // keeps the whole tree.
  auto check = [&](const char* who, const std::string& folder, const std::string& prefix) {
    auto tree = Walk(folder);
    std::map<std::string, std::pair<uint64_t, uint32_t>> got;
    for (auto& [path, value] : tree)
      if (path.rfind(prefix, 0) == 0) got[path.substr(prefix.size())] = value;
    if (got != expected) {
      std::fprintf(stderr, "%s: the result differs from the package (%zu of %zu files)\n", who, got.size(), expected.size());
      ++failures;
    }
  };

  Client type0{"type 0", {}}, type3{"type 3", {}}, plain{"curl + unzip", {}};
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 3; ++k) {
      const std::string out = dir + "/out", downloads = dir + "/downloads";
      bool ok = false;
      // Run 0 goes 0, 1, 2, run 1 goes 1, 2, 0 and run 2 goes 2, 0, 1. With three runs each client
      // takes each position once, which evens out the effects of order.
      switch ((r + k) % 3) {
        case 0:
          type0.seconds.push_back(
              Timed([&] { return RunSilenced({packageTool, "--type", "0", url2 + "manifest.xml", "--out", out}, env) == 0; }, ok));
          if (!ok) ++failures;
          check("type 0", out, "");
          break;
        case 1:
          ::mkdir(downloads.c_str(), 0755);
          type3.seconds.push_back(Timed(
              [&] {
                // The download has a folder of its own, so the check of `out` sees only extracted
                // files.
                return RunSilenced({packageTool, "--type", "3", "--manifest-file", dir + "/overlapped.xml", "--extract-to", out,
                            "--out", downloads},
                           env) == 0;
              },
              ok));
          if (!ok) ++failures;
          check("type 3", out, "");
          break;
        default:
          plain.seconds.push_back(Timed(
              [&] {
                // -f turns an HTTP error into a failing exit status, so unzip is not started on an
                // error page.
                return RunSilenced({"curl", "-s", "-f", "--noproxy", "*", "-o", dir + "/plain.zip", url2 + "asset.zip"}, {}) == 0 &&
                       RunSilenced({"unzip", "-q", dir + "/plain.zip", "-d", out}, {}) == 0;
              },
              ok));
          if (!ok) ++failures;
          check("curl + unzip", out, "");
          ::unlink((dir + "/plain.zip").c_str());
      }
      // Each client must start without earlier output, or leftovers could hide files it failed to
      // write. The deletions are outside the timing, and the next sync flushes them.
      Remove(out);
      Remove(downloads);
    }
  }
  // The copy test needs no server, so it is stopped and reaped here, before that part is timed.
  kill(server3, SIGTERM);
  waitpid(server3, nullptr, 0);
  std::printf("1./2. %llu MiB ZIP of %d files (%d runs each; median wall seconds [lowest .. highest])\n",
              static_cast<unsigned long long>(mib), files, runs);
  for (const Client* c : {&type0, &type3, &plain})
    std::printf("   %-14s %8.2f  [%.2f .. %.2f]\n", c->name, c->median(), c->at(0), c->at(1));
  // These are ratios of wall times, so lower is better: 11 s against 10 s gives 1.10.
  std::printf("   type 0 / (curl + unzip) %.2f (goal <= 1.10); type 3 / (curl + unzip) %.2f (goal <= 0.90)\n",
              type0.median() / plain.median(), type3.median() / plain.median());

  // ---- 3. Disk-image copy ----
  const std::string tree = dir + "/tree", image = dir + "/asset.dmg";
  // The image is built from the unpacked ZIP, so the expected tree from WriteZip also serves to
  // check the copies.
  if (RunSilenced({"unzip", "-q", served + "/asset.zip", "-d", tree}, {}) != 0 ||
      RunSilenced({imageTool, "create", "-srcfolder", tree, "-volname", "KSKT", image}, {}) != 0) {
    std::fprintf(stderr, "cannot make the disk image\n");
    return 1;
  }
  Remove(tree);
  std::string mounted;
  bool here = false;
  const std::string mountPoint = dir + "/mnt";
  // `mounted` receives the folder where the content appears; it is the source of both copies and
  // the handle for detaching.
  if (!KivoUtils::FileUtils::MountDmgAtPath(image, mountPoint, mounted, true, here)) {
    std::fprintf(stderr, "cannot attach the disk image\n");
    return 1;
  }
  Client copy{"copy", {}}, cp{"cp -a", {}};
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      const std::string out = dir + "/copy";
      bool ok = false;
      // The two take turns at going first, so neither always profits from image data that the
      // other has just read into the cache.
      if ((r + k) % 2 == 0) {
        copy.seconds.push_back(Timed(
            [&] { return zubro::PackageDownloadManager::UtilCopySourceFolderToDestinationFolder(mounted, out, false); }, ok));
        if (!ok) ++failures;
        check("copy", out, "");
      } else {
        // cp -a makes `out` itself the copy only if `out` does not exist; otherwise it would put
        // the source folder inside it and the paths would no longer match. The Remove at the end
        // of each turn ensures this.
        cp.seconds.push_back(Timed([&] { return RunSilenced({"cp", "-a", mounted, out}, {}) == 0; }, ok));
        if (!ok) ++failures;
        check("cp -a", out, "");
      }
      Remove(out);
    }
  }
  // Detaching has to come before main returns, because the mount point lies inside the folder that
  // Cleanup deletes.
  KivoUtils::FileUtils::UnmountDmgAtPath(mounted);
  std::printf("3. copy of the attached image's content (%d runs each; median wall seconds [lowest .. highest])\n", runs);
  for (const Client* c : {&copy, &cp}) std::printf("   %-14s %8.2f  [%.2f .. %.2f]\n", c->name, c->median(), c->at(0), c->at(1));
  std::printf("   copy / cp -a %.2f (goal <= 1.30)\n", copy.median() / cp.median());
  if (failures) std::fprintf(stderr, "%d runs failed\n", failures);
  // Only failed runs or wrong results affect the exit status; a missed goal is merely printed.
  return failures ? 1 : 0;
}
