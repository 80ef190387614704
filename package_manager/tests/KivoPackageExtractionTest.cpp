// kivo_package against a loopback HTTPS package server: packages from a manifest URL extracted from
// a ZIP or copied from a disk image, packages extracted while they download, and the failures a
// user sees (a corrupt archive, a corrupted segment, a size that does not match).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/PackageFixtures.h"
#include "support/PackageServer.h"
#include "support/Sandbox.h"
#include "support/TestCA.h"

using namespace kivo::test;

namespace {

// Both paths come from the compile-time KIVO_BINARY_DIR, so the tools must be built before these
// tests run. SetUp() checks that they can be executed.
const std::string kTool = std::string(KIVO_BINARY_DIR) + "/tools/kivo_package/kivo_package";
const std::string kImageTool = std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil";

// Strips every trailing newline first, since otherwise the text after the last '\n' would be
// empty. Text without an inner newline comes back whole, and empty text stays empty.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Collects the distinct values, so neither order nor repetition is visible to the caller. "
// percentage=" is 12 characters long, so at + 12 is the first digit, and stoi stops at the first
// character that is not one. For "state=16 percentage=80" it inserts 80. A line with the key but
// no number after it would make stoi throw.
std::set<int> Percentages(const std::string& text) {
  std::set<int> seen;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" percentage=");
    if (at != std::string::npos) seen.insert(std::stoi(line.substr(at + 12)));
  }
  return seen;
}

class KivoPackageExtractionTest : public ::testing::Test {
 protected:
  // A missing tool ends the test here, before a server is started. The CA has to exist before the
  // server, which is given a raw pointer to it.
  void SetUp() override {
    ASSERT_EQ(0, ::access(kTool.c_str(), X_OK)) << "kivo_package is not built: the build makes it";
    ASSERT_EQ(0, ::access(kImageTool.c_str(), X_OK)) << "kivo_hdiutil is not built: the build makes it";
    base = sandbox.base();
    ca = std::make_unique<TestCA>();
    server = std::make_unique<PackageServer>(ca.get());
  }

  // Runs kivo_package; the last line of its output.
  std::string run(const std::vector<std::string>& args) {
    // The tool's path goes first as argv[0], and the test's own arguments follow in order.
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = {"KIVO_HOME=" + sandbox.home(), "KIVO_SYSTEM_ROOT=" + sandbox.root(),
                                          "KIVO_CA_FILE=" + ca->caFile(), "KIVO_HDIUTIL=" + kImageTool,
                                          "PATH=/usr/bin:/bin"};
    // Both the exit status and the full stdout are kept in fields, because tests check them after
    // run() has returned the last line. The next run() overwrites them.
    status = RunWithOutput(argv, env, base + "/stdout", base + "/stderr");
    output = ReadWhole(base + "/stdout");
    return LastLine(output);
  }
  // Publishes an asset, its validation data and a manifest under /pkg/<name>/.
  std::string publish(const std::string& name, const std::string& type, const std::string& bytes, uint32_t segment,
                      uint64_t declaredSize = 0, const std::string& served = "", bool extract = true) {
    // A non-empty served replaces only the bytes the server hands out. The validation data and the
    // default size still describe bytes, which is how a test makes the two disagree. Since empty
    // means "serve bytes", an empty asset file cannot be published this way.
    const std::string folder = "/pkg/" + name;
    server->addFile(folder + "/asset", served.empty() ? bytes : served);
    server->addFile(folder + "/asset.xml", ValidationOf(base, bytes, segment));
    // A declaredSize of 0 stands for the real size, so a manifest that declares 0 cannot be made
    // here.
    const std::string manifest = PackageManifest(type, server->url(folder + "/asset"), server->url(folder + "/asset.xml"),
                                                 declaredSize ? declaredSize : bytes.size(), extract);
    server->addFile(folder + "/manifest.xml", manifest);
    // The same manifest is also written to disk, for the runs that pass it with --manifest-file
    // instead of a URL.
    WriteFile(base + "/" + name + ".xml", manifest);
    return folder;
  }

  Sandbox sandbox;
  std::string base, output;
  int status = -1;
  // Members are destroyed in reverse order, so the server goes before the CA whose pointer it was
  // given. Keep ca declared above server.
  std::unique_ptr<TestCA> ca;
  std::unique_ptr<PackageServer> server;
};

TEST_F(KivoPackageExtractionTest, PackagesFromAManifestURLEndInTheOperationLocation) {
  const std::vector<ZipEntry> entries = ProductEntries();
  WriteTree(base + "/fixture", entries);
  // One expected tree serves both cases: the ZIP is built from the same entries, and the disk
  // image from the folder they were written to.
  const auto expected = TreeOf(base + "/fixture");
  ASSERT_EQ(RunWithOutput({kImageTool, "create", "-srcfolder", base + "/fixture", "-volname", "KSKT", base + "/image"},
                          {"KIVO_SYSTEM_ROOT=" + sandbox.root()}, base + "/o", base + "/e"),
            0);
  struct Case {
    const char* type;
    std::string bytes;
  } cases[] = {{"ZIP", ZipWriter::Build(entries)}, {"DMG", ReadWhole(base + "/image")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string folder = publish(c.type, c.type, c.bytes, 65536);
    const std::string out = base + "/out-" + c.type;
    EXPECT_EQ(run({"--type", "0", server->url(folder + "/manifest.xml"), "--out", out}), "state=32 error=0 (complete)")
        << output;
    EXPECT_EQ(status, 0);
    const std::set<int> seen = Percentages(output);
    // Only the presence of these four steps is checked. Other percentages may appear between them,
    // and their order is not tested.
    for (int step : {5, 10, 80, 100}) EXPECT_TRUE(seen.count(step)) << step << "\n" << output;
    EXPECT_EQ(TreeOf(out), expected);
  }
}

TEST_F(KivoPackageExtractionTest, BrokenPackagesEndWithTheirErrors) {
  std::vector<ZipEntry> corrupt = ProductEntries();
  // The archive is built from a list in which one entry carries a wrong checksum, while publish()
  // computes the validation data from that same archive. The download therefore matches, and the
  // error comes from unpacking.
  corrupt[4].wrongCRC = true;
  const std::string good = ZipWriter::Build(ProductEntries());
  std::string altered = good;
  // Flips one bit and keeps the length. With 65536-byte segments, offset 70000 lies in the second
  // one, 4464 bytes in. The archive has to be longer than 70000 bytes for this index to be valid.
  altered[70000] ^= 0x40;
  struct Case {
    const char* name;
    std::string bytes, served;
    uint64_t declared;
    std::string ending;
  } cases[] = {
      {"corrupt", ZipWriter::Build(corrupt), "", 0, "state=4 error=-230 resumable=0 string=P:-230 url="},
      {"size", good, "", good.size() + 1, "state=4 error=-3 resumable=0 string=P:-3 url="},
      {"segment", good, altered, 0, "error=-60"},
      {"truncated", good.substr(0, good.size() - 30), "", 0, "state=4 error=-230 resumable=0 string=P:-230 url="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = publish(c.name, "ZIP", c.bytes, 65536, c.declared, c.served);
    const std::string line = run({"--type", "0", server->url(folder + "/manifest.xml"), "--out", base + "/out"});
    // The endings are searched for as substrings, because the tool's line continues after "url="
    // and, in the segment case, also has text before the error.
    EXPECT_NE(line.find(c.ending), std::string::npos) << line << "\n" << output;
    EXPECT_EQ(status, 1);
  }
}

TEST_F(KivoPackageExtractionTest, PackagesAreExtractedWhileTheyDownload) {
  // Entries with local extra fields and data descriptors, and a file of exactly two 2 MiB segments.
  std::vector<ZipEntry> described = ProductEntries(3 * 1048576);
  for (ZipEntry& e : described) {
    // 0170000 masks the file type and 0100000 means a regular file, so entries of other types keep
    // their plain form.
    if ((e.mode & 0170000) != 0100000) continue;
    e.localExtra = 700;
    e.dataDescriptor = true;
  }
  ZipEntry exact = ZipEntry::File("exact.bin", "");
  exact.deflate = false;
  // Building the entry with empty content measures the archive's own overhead, and the noise fills
  // the rest up to 4194304 bytes. This works because the entry is stored: deflated, its content
  // would not add exactly its own length.
  exact.content = ZipWriter::Noise(2 * 2097152 - ZipWriter::Build({exact}).size(), 5);
  ZipEntry broken = ZipEntry::File("broken.bin", ZipWriter::Noise(900000, 6));
  broken.wrongCRC = true;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    uint32_t segment;
    bool extractAction;
    std::string ending;
  } cases[] = {
      {"plain", ProductEntries(3 * 1048576), 1048576, false, "state=128 error=0 (complete and extracted)"},
      {"described", described, 2097152, false, "state=128 error=0 (complete and extracted)"},
      {"exact", {exact}, 2097152, false, "state=128 error=0 (complete and extracted)"},
      {"corrupt", {ZipEntry::File("fine.txt", "fine"), broken}, 1048576, false,
       "state=64 error=0 (complete, but the extraction while downloading failed)"},
      // An extract action as well: it unzips the file as the engine left it into the operation location.
      {"with an action", ProductEntries(), 65536, true, "state=128 error=0 (complete and extracted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ZipWriter::Build(c.entries);
    // Guards the arithmetic above. If the archive missed the segment boundary, this case would
    // pass without testing it.
    if (std::string(c.name) == "exact") {
      ASSERT_EQ(bytes.size(), 2u * 2097152);
    }
    publish(c.name, "ZIP", bytes, c.segment, 0, "", c.extractAction);
    const std::string out = base + "/download-" + c.name, extracted = base + "/extracted-" + c.name;
    ::mkdir(out.c_str(), 0755);
    EXPECT_EQ(run({"--type", "3", "--manifest-file", base + "/" + c.name + ".xml", "--extract-to", extracted, "--out", out}),
              c.ending)
        << output;
    // The corrupt case stops here: what a failed extraction leaves behind is not compared.
    if (c.ending != "state=128 error=0 (complete and extracted)") continue;
    EXPECT_EQ(status, 0);
    WriteTree(base + "/fixture-" + c.name, c.entries);
    const auto expected = TreeOf(base + "/fixture-" + c.name);
    EXPECT_EQ(TreeOf(extracted), expected);
    if (c.extractAction) {
      auto unzipped = TreeOf(out);
      // erase() returns 1 only if the file was there, so these lines both check for the two extra
      // files and remove them, leaving a tree that can be compared with the fixture.
      EXPECT_EQ(unzipped.erase("/asset.qrmdownload"), 1u) << "the file as the engine left it";
      EXPECT_EQ(unzipped.erase("/validation.xml"), 1u) << "the working folder is the operation location";
      EXPECT_EQ(unzipped, expected);
    }
  }
}

TEST_F(KivoPackageExtractionTest, AServedFileShorterThanItsValidationDataFailsTheExtractionWhileDownloading) {
  // The manifest and the validation data describe the whole archive; the server holds less of it.
  const std::string bytes = ZipWriter::Build(ProductEntries(600000));
  // The second length drops the tail and one whole segment: 700000 bytes would give (10 - 1) *
  // 65536 = 589824. The archive must hold at least two whole segments. With just one the length
  // would be 0, and publish() would take the empty string as "serve everything".
  struct Case {
    const char* name;
    std::string served;
  } cases[] = {
      {"short by some bytes", bytes.substr(0, bytes.size() - 30)},
      {"short by whole segments", bytes.substr(0, (bytes.size() / 65536 - 1) * 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case names contain spaces, so the index of the case in the array, 0 or 1, makes the name
    // used in URLs and paths.
    const std::string name = std::string("short-") + std::to_string(&c - cases);
    publish(name, "ZIP", bytes, 65536, 0, c.served, false);
    const std::string out = base + "/download-" + name, extracted = base + "/extracted-" + name;
    ::mkdir(out.c_str(), 0755);
    const std::string line =
        run({"--type", "3", "--manifest-file", base + "/" + name + ".xml", "--extract-to", extracted, "--out", out});
    EXPECT_NE(line.find("state=4 error=-3 resumable=0 string=P:-3 url="), std::string::npos) << line << "\n" << output;
    EXPECT_EQ(status, 1);
  }
}

TEST_F(KivoPackageExtractionTest, ExtractionWhileDownloadingNeverReusesEarlierFiles) {
  // A complete, valid copy of the asset and the remains of an interrupted download are already in
  // the folder: the asset is fetched again, so that every segment reaches the extraction.
  const std::vector<ZipEntry> entries = ProductEntries(600000);
  const std::string bytes = ZipWriter::Build(entries);
  publish("again", "ZIP", bytes, 65536, 0, "", false);
  const std::string out = base + "/download", extracted = base + "/extracted";
  ::mkdir(out.c_str(), 0755);
  // Three leftovers under the names the download uses: the finished file, a partial one with half
  // the bytes, and a state file that cannot be parsed.
  WriteFile(out + "/asset", bytes);
  WriteFile(out + "/asset.qrmdownload", bytes.substr(0, bytes.size() / 2));
  WriteFile(out + "/asset.qrmdownload.qrmd", "not a state file");
  EXPECT_EQ(run({"--type", "3", "--manifest-file", base + "/again.xml", "--extract-to", extracted, "--out", out}),
            "state=128 error=0 (complete and extracted)")
      << output;
  WriteTree(base + "/fixture", entries);
  EXPECT_EQ(TreeOf(extracted), TreeOf(base + "/fixture"));
}

}  // namespace
