/*
 * Runs UnzipHandler against archives made for one property at a time and compares the tree on
 * disk, the return value, the callbacks or the reported shortfall with what the entries should
 * give. Extraction is driven two ways, by one call for the whole archive and by a walk that
 * positions on an entry and then calls unzipFile, and several tests require both to agree. The
 * fixture sets the process-wide state (retry delay, logger, umask) before each test, and expected
 * modes are worked out from that umask. Tests that need a small volume fork a child, mount a tmpfs
 * there and report through exit codes.
 */
#include "KivoUtils/UnzipHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "FileTree.h"
#include "KivoUtils/LogEntry.h"
#include "ZipWriter.h"
#include "archive/ArchiveInternal.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"

using KivoUtils::UnzipHandler;
using KivoUtils::UZ_FileInfo;
using KivoUtils::ZLibCallbackAction;
using KivoUtils::ZLibCBData;
using kivo::test::BuildZip;
using kivo::test::Exists;
using kivo::test::ReadFile;
using kivo::test::Snapshot;
using kivo::test::WriteFile;
using kivo::test::File;
using kivo::test::Folder;
using kivo::test::Link;
using kivo::test::ZipEntry;
using kivo::test::ZipLayout;

namespace {

// As the mode argument this value makes entries take the mode stored in the archive. An ordinary
// mode such as 0600 is applied to the files instead, as ModesLinksAndJunkPaths shows.
constexpr uint64_t kOwnMode = UnzipHandler::kEntryMode;
using Method = ZipEntry::Method;

// Log lines of the code under test go to the test's output.
int64_t PrintLog(int32_t level, const char*, const char* component, const char*, const char*,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "[%d %s] ", level, component);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  return 0;
}

class UnzipTest : public ::testing::Test {
 protected:
  // The umask is set again before each test, so a test that stops early while it has another mask
  // in force cannot change the modes seen by the next one. With 022 a new file gets 0666 less 022
  // = 0644, the figure many expectations here rest on.
  void SetUp() override {
    KivoUtils::archive_internal::SetRetryDelayMs(0);
    // The cast to void* drops the function's type, so the compiler cannot compare PrintLog's
    // parameters with those the logger passes. A change to the logger's signature has to be made
    // here by hand.
    KivoUtils::SetLogger(reinterpret_cast<void*>(&PrintLog), nullptr);
    ::umask(022);
  }
  void TearDown() override { KivoUtils::SetLogger(nullptr, nullptr); }
  std::string Path(const std::string& rel) const { return box_.base() + "/" + rel; }
  // Builds the archive in memory and writes it under the sandbox. A name used before is replaced,
  // which the loops over cases rely on. When layout is given, BuildZip fills it with the offsets
  // that tests compare against.
  std::string WriteZip(const std::string& rel, const std::vector<ZipEntry>& entries,
                       ZipLayout* layout = nullptr, const std::string& prefix = "") {
    const std::string path = Path(rel);
    WriteFile(path, BuildZip(entries, layout, prefix));
    return path;
  }
  kivo::test::Sandbox box_;
};

// The same seed gives the same bytes on every run and platform, since the generator's sequence is
// fixed by the C++ standard. Such bytes hardly compress, so the deflated data stays about as long
// as the input and is read in several pieces.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Records every callback as (state, name, path, bytes, folder).
struct Recorder {
  // Holds copies of the strings, so a test can examine the calls after the extraction has returned
  // without relying on how long the callback's pointers stay valid.
  struct Call {
    int32_t state;
    std::string name, path;
    uint64_t bytes;
    bool folder;
  };
  std::vector<Call> calls;
  // Answer for a call: (state, name) -> action; default continue.
  std::function<ZLibCallbackAction(const Call&)> answer;
  // The handler takes a plain function pointer, so this is static and finds its object through
  // userData. The call is stored before answer is consulted, so a call that is then answered with
  // an abort is part of the record too.
  static ZLibCallbackAction Callback(ZLibCBData* d) {
    auto* self = static_cast<Recorder*>(d->userData);
    Call c{d->state, d->name ? d->name : "", d->path ? d->path : "", d->bytes, d->folder};
    self->calls.push_back(c);
    return self->answer ? self->answer(c) : KivoUtils::ZLIB_CB_CONTINUE;
  }
};

// ---- Agreement with the system's unzip -----------------------------------------------------

TEST_F(UnzipTest, ExtractsTheSameTreeAsSystemUnzip) {
  if (!kivo::test::HaveProgram("zip") || !kivo::test::HaveProgram("unzip")) {
    GTEST_SKIP() << "zip/unzip not installed";
  }
  const std::string src = Path("src");
  ::mkdir(src.c_str(), 0755);
  ::mkdir((src + "/bin").c_str(), 0750);
  ::mkdir((src + "/empty dir").c_str(), 0700);
  ::mkdir((src + "/deep").c_str(), 0755);
  ::mkdir((src + "/deep/er").c_str(), 0755);
  WriteFile(src + "/readme.txt", "hello\n", 0644);
  WriteFile(src + "/bin/tool", "#!/bin/sh\necho hi\n", 0755);
  WriteFile(src + "/secret", "s", 0600);
  WriteFile(src + "/readonly", "r", 0444);
  WriteFile(src + "/empty", "", 0644);
  WriteFile(src + "/deep/er/big.bin", RandomBytes(700 * 1024, 1), 0640);  // several read pieces
  WriteFile(src + "/deep/er/text with space.txt", std::string(300000, 'a'), 0644);
  ::symlink("readme.txt", (src + "/link").c_str());
  ::symlink("../../bin/tool", (src + "/deep/er/up").c_str());
  ::symlink("deep", (src + "/dirlink").c_str());

  // Plain, and in Zip64 form throughout (placeholder sizes in both headers), as some tools always
  // write and every archive over 4 GiB or 65,535 entries needs.
  for (const char* form : {"plain", "-fz"}) {
    SCOPED_TRACE(form);
    const std::string tag = form[0] == '-' ? "zip64" : "plain";
    const std::string zip = Path(tag + ".zip");
    // The -y switch stores links as links. Without it zip would follow them, and the comparison
    // would hold no "l" nodes. Running in src with "." as the argument keeps the names in the
    // archive relative.
    std::vector<std::string> args = {"zip", "-q", "-r", "-y"};
    if (form[0] == '-') args.push_back(form);
    args.insert(args.end(), {zip, "."});
    ASSERT_EQ(kivo::test::Run(args, src), 0);

    const std::string ours = Path(tag + "-ours");
    const std::string theirs = Path(tag + "-theirs");
    ASSERT_EQ(kivo::test::Run({"unzip", "-q", zip, "-d", theirs}), 0);
    UnzipHandler handler;
    ASSERT_TRUE(handler.unzip(zip.c_str(), ours.c_str(), false, kOwnMode));
    // Compares names, permission bits, file contents and link targets at once. Times and owners
    // are not part of a snapshot, so a difference there goes unnoticed.
    EXPECT_EQ(Snapshot(ours), Snapshot(theirs));

    // Entry by entry in reverse order, then the links: the same tree.
    const std::string perEntry = Path(tag + "-per-entry");
    UnzipHandler stepwise(zip.c_str());
    // gotoFile needs both numbers that getFileOffset returns, so they are kept as a pair for each
    // entry and used later in another order than the walk's.
    std::vector<std::pair<uint64_t, uint64_t>> positions;
    for (bool more = stepwise.gotoFirstFile(); more; more = stepwise.gotoNextFile()) {
      uint64_t pos = 0, num = 0;
      ASSERT_TRUE(stepwise.getFileOffset(pos, num));
      positions.emplace_back(pos, num);
      UZ_FileInfo info;
      ASSERT_TRUE(stepwise.getFileInfo(info));
      // In Zip64 form the 32-bit size fields hold 0xFFFFFFFF and the real size sits in an extra
      // field. The largest file here is 700 KiB = 716,800 bytes, below the limit of 1,048,576, so
      // a placeholder handed on as the size would fail.
      EXPECT_LT(info.uncompressedSize, 1u << 20) << info.name << ": a placeholder size";
    }
    // The source tree has 14 nodes below its root: 4 folders, 7 files and 3 links. Without this
    // check a walk that stopped early would leave little for the loop below to try.
    ASSERT_GT(positions.size(), 10u);
    // In reverse order files come before the entries of their own folders. Parent folders must
    // therefore be made on demand, and the folder entry that arrives later must still bring its
    // own mode.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      ASSERT_TRUE(stepwise.gotoFile(it->first, it->second));
      ASSERT_TRUE(stepwise.unzipFile(perEntry.c_str(), false, kOwnMode, true));
    }
    // Entry by entry extraction leaves the links to this call, while unzip for the whole archive
    // makes them itself at its end. Leaving it out would make the snapshots differ by the three
    // links.
    EXPECT_TRUE(stepwise.handleSymlinks());
    EXPECT_EQ(Snapshot(perEntry), Snapshot(theirs));
  }
}

TEST_F(UnzipTest, WholeArchiveGoesToTheBaseName) {
  // The base name is cut at the last ".", also when it lies in a folder name.
  ::mkdir(Path("v1.2").c_str(), 0755);
  const std::string zip = WriteZip("v1.2/archive", {File("f.txt", "x")});
  UnzipHandler handler(zip.c_str());
  ASSERT_TRUE(handler.unzip(false));
  EXPECT_EQ(ReadFile(Path("v1/f.txt")), "x");

  const std::string zip2 = WriteZip("pkg.zip", {File("g.txt", "y")});
  UnzipHandler other(zip2.c_str());
  ASSERT_TRUE(other.unzip(false));
  EXPECT_EQ(ReadFile(Path("pkg/g.txt")), "y");
  // No archive is open here, so there is neither anything to read nor a name from which to derive
  // the destination.
  EXPECT_FALSE(UnzipHandler().unzip(false));
  EXPECT_FALSE(UnzipHandler().openZip(Path("missing.zip").c_str()));
  EXPECT_FALSE(UnzipHandler().openZip(nullptr));
}

// ---- Entry information, offsets and positioning ------------------------------------------

TEST_F(UnzipTest, EntryInfoAndOffsets) {
  // Without and with a stub in front; with 32-bit records, and in Zip64 form throughout.
  for (const auto& [prefix, zip64] :
       {std::pair{std::string(), false}, std::pair{std::string("#!stub\n") + std::string(999, 'S'), false},
        std::pair{std::string(), true}, std::pair{std::string("#!stub\n") + std::string(999, 'S'), true}}) {
    SCOPED_TRACE(prefix.size());
    SCOPED_TRACE(zip64 ? "Zip64" : "32-bit");
    ZipLayout layout;
    // Four forms in one archive: a folder, a name with a backslash, a stored file of 5000 bytes,
    // and a file whose mode is 0. The checks below address them by index, so the order matters.
    std::vector<ZipEntry> entries = {Folder("dir/"),
                                     File("dir\\win.txt", "windows name", 0100600),
                                     File("big.bin", RandomBytes(5000, 2), 0100755).Stored().Zip64Offset(),
                                     File("plain", "p", 0)};
    if (zip64) {
      for (auto& e : entries) e.Zip64();
    }
    const std::string zip = WriteZip("info.zip", entries, &layout, prefix);
    const std::string out = Path("info-out");
    ASSERT_TRUE(UnzipHandler().unzip(zip.c_str(), out.c_str(), false, kOwnMode));
    EXPECT_EQ(ReadFile(out + "/dir/win.txt"), "windows name");
    EXPECT_EQ(ReadFile(out + "/big.bin"), entries[2].data);
    UnzipHandler h(zip.c_str());
    // The stub puts 7 + 999 = 1006 bytes in front of the first entry. The offsets reported must
    // still equal those the builder recorded, in this check and in the loop over the local
    // headers.
    EXPECT_EQ(h.getcentralOffset(), layout.centralOffset);
    ASSERT_TRUE(h.gotoFirstFile());
    std::vector<UZ_FileInfo> infos;
    do {
      UZ_FileInfo info;
      ASSERT_TRUE(h.getFileInfo(info));
      infos.push_back(info);
    } while (h.gotoNextFile());
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_STREQ(infos[0].name, "dir/");
    EXPECT_TRUE(infos[0].folder);
    EXPECT_EQ(infos[0].mode, 040755u);
    // The stored name has a backslash, yet it is reported with a slash and was extracted into the
    // folder "dir" above. The info mode keeps the file type bits, hence 0100600 and not 0600.
    EXPECT_STREQ(infos[1].name, "dir/win.txt");
    EXPECT_FALSE(infos[1].folder);
    EXPECT_EQ(infos[1].mode, 0100600u);
    EXPECT_EQ(infos[1].uncompressedSize, 12u);
    EXPECT_EQ(infos[1].compressionMethod, 8u);
    EXPECT_EQ(infos[1].crc, kivo::test::Crc("windows name"));
    EXPECT_EQ(infos[2].compressedSize, 5000u);
    // A mode of 0 is reported as it stands. The default permissions for such entries are worked
    // out only when the file is created.
    EXPECT_EQ(infos[3].mode, 0u);
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].localHeaderOffset, layout.localHeaderOffsets[i]) << i;
    }
    // The central offset does not move the current entry.
    ASSERT_TRUE(h.gotoFirstFile());
    ASSERT_TRUE(h.gotoNextFile());
    h.getcentralOffset();
    UZ_FileInfo again;
    ASSERT_TRUE(h.getFileInfo(again));
    EXPECT_STREQ(again.name, "dir/win.txt");
  }
  EXPECT_EQ(UnzipHandler().getcentralOffset(), 0u);
}

// An archive read while it downloads: opened when only its end is on disk (the rest still zeros),
// its list read once the rest has been written.
TEST_F(UnzipTest, TheListIsReadAfreshFromAnArchiveThatHasGrown) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(File("folder-with-a-long-name/entry-" + std::to_string(i) + ".txt", std::to_string(i)));
  }
  ZipLayout layout;
  const std::string bytes = BuildZip(entries, &layout);
  // A central record takes 46 bytes plus the name, here at least 35 characters, so 300 records
  // need more than 24,000 bytes. The last 2048 bytes of the file hold about two dozen of them at
  // most, and the walk's starting point still lies among zeros.
  ASSERT_GT(bytes.size() - layout.centralOffset, 8192u) << "the central directory reaches far in front of the end";
  const std::string path = Path("growing.zip");
  const size_t endPart = 2048;  // the end record and the last central records only
  WriteFile(path, std::string(bytes.size() - endPart, '\0') + bytes.substr(bytes.size() - endPart));

  UnzipHandler h(path.c_str());
  h.getcentralOffset();  // asked while the start of the central directory is still zeros
  EXPECT_FALSE(h.gotoFirstFile());
  // Writing to the same path truncates and refills the existing file rather than making a new one,
  // so a descriptor opened before still refers to it.
  WriteFile(path, bytes);  // the rest arrives, in place
  // The same handler is asked again without being reopened. Bytes or an offset remembered from the
  // failed attempt would still describe the zeros, so this fails if the handler trusts what it
  // read before.
  EXPECT_EQ(h.getcentralOffset(), layout.centralOffset);
  uint64_t declared = 0;
  ASSERT_TRUE(h.getEntryCount(declared));
  EXPECT_EQ(declared, entries.size());
  size_t walked = 0;
  for (bool more = h.gotoFirstFile(); more; more = h.gotoNextFile()) {
    UZ_FileInfo info;
    ASSERT_TRUE(h.getFileInfo(info));
    EXPECT_EQ(info.name, entries[walked].name);
    ++walked;
  }
  EXPECT_FALSE(h.walkFailed());
  EXPECT_EQ(walked, entries.size());
}

// A walk tells a central directory it cannot read on from the end of its list.
TEST_F(UnzipTest, AWalkTellsADamagedCentralDirectoryFromTheEndOfItsList) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(File("e" + std::to_string(i), "x"));
  ZipLayout layout;
  const std::string good = BuildZip(entries, &layout);
  std::string damaged = good;
  // The signature of the 21st central record.
  size_t at = layout.centralOffset;
  // The search starts at the first central record, and each step skips the signature it stands on.
  // Twenty steps therefore end on record 21, and a walk can still deliver the 20 before it.
  for (int i = 0; i < 20; ++i) at = damaged.find("PK\x01\x02", at + 4);
  ASSERT_NE(at, std::string::npos);
  // Changes the last of the four signature bytes only. The end record stays as it was, which is
  // why the declared count below is 40 in both cases while the damaged walk delivers 20.
  damaged[at + 3] = 0x7f;
  struct Case {
    const char* label;
    std::string bytes;
    size_t walked;
    bool failed;
  } cases[] = {{"intact", good, 40, false}, {"a damaged central record", damaged, 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(Path("walk.zip"), c.bytes);
    UnzipHandler h(Path("walk.zip").c_str());
    size_t walked = 0;
    for (bool more = h.gotoFirstFile(); more; more = h.gotoNextFile()) ++walked;
    EXPECT_EQ(walked, c.walked);
    // gotoNextFile returns false both at the end of the list and at a record it cannot read, so a
    // caller has to ask walkFailed after the loop to tell a complete list from a broken one.
    EXPECT_EQ(h.walkFailed(), c.failed);
    uint64_t declared = 0;
    ASSERT_TRUE(h.getEntryCount(declared));
    EXPECT_EQ(declared, 40u);
  }
  // Filtering by extension ends the list without an error.
  WriteFile(Path("walk.zip"), good);
  UnzipHandler h(Path("walk.zip").c_str());
  // With no matching entry the walk runs through all 40 records and returns false, the same result
  // as a failure, but walkFailed must stay false.
  EXPECT_FALSE(h.gotoFirstFile("pdf"));
  EXPECT_FALSE(h.walkFailed());
}

// ---- Zip64: many entries, entries and archives over 4 GiB -------------------------------------

TEST_F(UnzipTest, Zip64AndDataDescriptorForms) {
  // Combines bytes that hardly compress with a long run that compresses very well, so the deflated
  // forms carry both kinds of data. The total is 170,000 bytes.
  const std::string data = RandomBytes(70000, 5) + std::string(100000, 'q');
  const std::vector<std::pair<const char*, ZipEntry>> forms = {
      {"Zip64, deflated", File("d/f", data, 0100640).Zip64()},
      {"Zip64, stored", File("d/f", data, 0100640).Stored().Zip64()},
      {"Zip64 with a data descriptor", File("d/f", data, 0100640).Zip64().DataDescriptor()},
      {"data descriptor", File("d/f", data, 0100640).DataDescriptor()},
  };
  // The archive is rewritten under one name for each form and extracted into the same folder, so
  // from the second round on the extraction also replaces the files and the link left by the round
  // before.
  for (const auto& [label, entry] : forms) {
    SCOPED_TRACE(label);
    const std::string zip = WriteZip("forms.zip", {Folder("d/").Zip64(), entry,
                                                   Link("d/l", "f").Zip64()});
    const std::string out = Path("forms-out");
    UnzipHandler h;
    ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
    const auto tree = Snapshot(out);
    EXPECT_EQ(tree.at("/d/f"), "f 640 " + data);
    EXPECT_EQ(tree.at("/d/l"), "l f");
  }
}

TEST_F(UnzipTest, ArchivesOfMoreThan65535Entries) {
  struct Case {
    const char* label;
    size_t count;
    bool zip64Entries;
  };
  // The 16-bit entry count ends at 65,535, and that value is also the marker for "see the Zip64
  // record". The first case meets the marker value as a real count, the second is one past it, and
  // the third adds Zip64 fields to each entry.
  for (const Case& c : {Case{"exactly 65,535 entries", 65535, false},
                        Case{"65,536 entries", 65536, false},
                        Case{"70,000 entries in Zip64 form", 70000, true}}) {
    SCOPED_TRACE(c.label);
    std::vector<ZipEntry> entries;
    entries.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      ZipEntry e = File("d" + std::to_string(i / 4096) + "/f" + std::to_string(i), std::to_string(i));
      e.Stored();
      if (c.zip64Entries) e.Zip64();
      entries.push_back(std::move(e));
    }
    ZipLayout layout;
    const std::string zip = WriteZip("many-" + std::to_string(c.count) + ".zip", entries, &layout);

    // Every entry is visited; a sample, and the entries past the 16-bit count, are written.
    auto written = [&](size_t i) { return i % 4096 == 7 || i + 3 >= c.count; };
    // A local struct cannot capture, so the test's choice travels in as a member. State 1 comes
    // before a file is written, and a skip there avoids creating tens of thousands of files. For
    // 65,536 entries the choice is indexes 7, 4103 and so on up to 61,447, plus the last three,
    // 65,533 to 65,535.
    struct Visits {
      std::function<bool(size_t)> written;
      size_t files = 0;
      static ZLibCallbackAction Callback(ZLibCBData* d) {
        auto* self = static_cast<Visits*>(d->userData);
        if (d->state != 1) return KivoUtils::ZLIB_CB_CONTINUE;
        ++self->files;
        const std::string name = d->name;
        // Takes the number after the last "/f": "d15/f65535" gives 65535. The folder names hold no
        // "/f", so the match is the leaf's.
        const size_t index = std::stoul(name.substr(name.rfind("/f") + 2));
        return self->written(index) ? KivoUtils::ZLIB_CB_CONTINUE : KivoUtils::ZLIB_CB_SKIP;
      }
    } visits{written};
    const std::string out = Path("many-out-" + std::to_string(c.count));
    UnzipHandler h;
    h.setCallback(&Visits::Callback, &visits);
    ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
    EXPECT_EQ(visits.files, c.count);
    for (size_t i : {size_t{7}, size_t{4096 + 7}, size_t{15 * 4096 + 7}, c.count - 3, c.count - 1}) {
      EXPECT_EQ(ReadFile(out + "/" + entries[i].name), std::to_string(i)) << i;
    }
    // The fourth entry from the end is in neither group: for 65,536 entries its index 65,532
    // leaves 4092 when divided by 4096, not 7. Its absence shows that the skip took effect.
    EXPECT_FALSE(Exists(out + "/" + entries[c.count - 4].name));

    // Walking entry by entry reaches the last entry and its offset, and stops there.
    UnzipHandler walker(zip.c_str());
    EXPECT_EQ(walker.getcentralOffset(), layout.centralOffset);
    size_t seen = 0;
    for (bool more = walker.gotoFirstFile(); more; more = walker.gotoNextFile()) ++seen;
    EXPECT_EQ(seen, c.count);
    UZ_FileInfo last;
    // After gotoNextFile has returned false at the end of the list, the current entry is still the
    // last one, so its name and offset can be read without positioning again.
    ASSERT_TRUE(walker.getFileInfo(last));
    EXPECT_EQ(std::string(last.name), entries.back().name);
    EXPECT_EQ(last.localHeaderOffset, layout.localHeaderOffsets.back());
  }
}

// CRC-32 of `count` zero bytes.
uint32_t CrcOfZeros(uint64_t count) {
  // One zeroed block of 1 MiB serves all calls. The CRC of a full block is computed once and then
  // joined on again and again, so no gigabytes of zeros are needed in memory or run through crc32.
  static const std::string block(1 << 20, '\0');
  const auto* data = reinterpret_cast<const Bytef*>(block.data());
  const uLong blockCrc = crc32(0L, data, static_cast<uInt>(block.size()));
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t left = count; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    // crc32_combine needs only the two checksums and the length of the second part. For 4 GiB +
    // 4097 bytes the loop joins 4096 full blocks and then one part of 4097 bytes, the only one for
    // which a fresh CRC is computed. A count of 0 skips the loop and returns the CRC of no data.
    crc = crc32_combine(crc, n == block.size() ? blockCrc : crc32(0L, data, static_cast<uInt>(n)),
                        static_cast<z_off_t>(n));
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

// Raw deflate data of `count` zero bytes (a few megabytes for gigabytes), made quickly: after a
// full flush the compressor starts afresh, so every further piece of zeros compresses to the same
// bytes, and the stream is one piece's bytes repeated.
std::string DeflatedZeros(uint64_t count) {
  constexpr size_t kPiece = 16 << 20;
  const std::string zeros(kPiece, '\0');
  z_stream z{};
  // The negative window size asks zlib for raw deflate without its header and trailer, the form in
  // which a zip entry holds its data.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  auto run = [&](size_t n, int flush) {
    // The buffer must take the whole output, because deflate is called only once for each piece.
    // The 64 spare bytes leave room for the marker a flush adds beyond the bound.
    std::string out(deflateBound(&z, n) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, flush);
    // An error gives an empty string, which the caller's checks turn into an empty result.
    // Otherwise the string is cut to the bytes deflate really wrote.
    out.resize(r == Z_OK || r == Z_STREAM_END ? out.size() - z.avail_out : 0);
    return out;
  };
  const uint64_t pieces = count / kPiece;
  // The four calls continue one stream, so their order is fixed and only the last may finish it.
  // The first piece is kept apart because nothing was flushed before it; the second and third both
  // follow a full flush and should be equal.
  const std::string first = run(kPiece, Z_FULL_FLUSH);
  const std::string repeated = run(kPiece, Z_FULL_FLUSH);
  const std::string check = run(kPiece, Z_FULL_FLUSH);
  const std::string tail = run(static_cast<size_t>(count % kPiece), Z_FINISH);
  deflateEnd(&z);
  // The repetition is valid only if two pieces in a row came out the same, so this is checked and
  // not assumed. Fewer than two whole pieces (under 32 MiB) are refused too, as the stream always
  // contains the first one and the tail.
  if (pieces < 2 || repeated.empty() || repeated != check || tail.empty()) return "";
  std::string stream = first;
  stream.reserve(first.size() + repeated.size() * (pieces - 1) + tail.size());
  // For 4 GiB + 12345 bytes there are 256 pieces of 16 MiB: the first, then 255 repeats, then a
  // tail that encodes the last 12,345 zeros.
  for (uint64_t i = 1; i < pieces; ++i) stream += repeated;
  return stream + tail;
}

// Entries over 4 GiB hold zeros here. While the whole archive is extracted, the blocks written are
// dropped again (hole punching), so that disk use stays small; the extraction's own size and CRC
// checks see every byte.
class UnzipBigTest : public UnzipTest {
 protected:
  static constexpr uint64_t kGiB = 1ull << 30;

  // Tries the hole punching on a 64 KiB file first. A skip during SetUp keeps the test body from
  // running, so on a file system without it nothing of the big entries is written.
  void SetUp() override {
    UnzipTest::SetUp();
    const std::string probe = Path("probe");
    WriteFile(probe, std::string(65536, 'p'));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    const bool punched =
        fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
    if (fd >= 0) ::close(fd);
    if (!punched) GTEST_SKIP() << "no hole punching here: the test would write over 4 GiB";
  }

  // Checks every entry's sizes and offsets against the layout, extracts the last entry alone by
  // its position (as overlapped extraction does), then the whole archive.
  void CheckAndExtract(const std::string& zip, const std::vector<ZipEntry>& entries,
                       const ZipLayout& layout) {
    // The walk checks sizes and offsets and keeps overwriting lastPosition, which ends up as the
    // position of the last entry. That entry is then extracted alone from beyond the big one,
    // before the whole archive is extracted with a second handler.
    UnzipHandler h(zip.c_str());
    EXPECT_EQ(h.getcentralOffset(), layout.centralOffset);
    std::pair<uint64_t, uint64_t> lastPosition;
    size_t i = 0;
    for (bool more = h.gotoFirstFile(); more; more = h.gotoNextFile(), ++i) {
      // Stops before entries[i] is read past its end if the handler reports more entries than were
      // built. The count check after the loop catches the opposite, a walk that ends early.
      ASSERT_LT(i, entries.size());
      UZ_FileInfo info;
      ASSERT_TRUE(h.getFileInfo(info));
      EXPECT_STREQ(info.name, entries[i].name.c_str());
      // Dereferences the size set explicitly on the entry, so an entry passed to this helper must
      // have one. That is why Tail calls Size although its short text would tell the length.
      EXPECT_EQ(info.uncompressedSize, *entries[i].uncompressedSize) << i;
      EXPECT_EQ(info.compressedSize, layout.compressedSizes[i]) << i;
      EXPECT_EQ(info.localHeaderOffset, layout.localHeaderOffsets[i]) << i;
      ASSERT_TRUE(h.getFileOffset(lastPosition.first, lastPosition.second));
    }
    ASSERT_EQ(i, entries.size());
    ASSERT_TRUE(h.gotoFile(lastPosition.first, lastPosition.second));
    ASSERT_TRUE(h.unzipFile(Path("last-only").c_str(), false, kOwnMode, true));
    EXPECT_EQ(ReadFile(Path("last-only/" + entries.back().name)), entries.back().data);

    struct Punch {
      uint64_t sincePunch = 0;
      int failures = 0;
      // Gives the blocks of files under "big/" back while they are being written. The path is
      // opened afresh with O_NOFOLLOW, so the handler's own descriptor is not involved, and any
      // error is counted and checked after the extraction instead of stopping it.
      static ZLibCallbackAction Callback(ZLibCBData* d) {
        auto* self = static_cast<Punch*>(d->userData);
        const bool big = d->name != nullptr && std::string(d->name).rfind("big/", 0) == 0;
        if (!big || d->state == 1) return KivoUtils::ZLIB_CB_CONTINUE;
        self->sincePunch += d->bytes;
        // Bytes collect until 256 MiB have been written, about 16 times for a 4 GiB entry. The
        // closing call, state 3, passes this line whatever the sum, so the remainder is released
        // as well.
        if (d->state == 2 && self->sincePunch < (256u << 20)) return KivoUtils::ZLIB_CB_CONTINUE;
        self->sincePunch = 0;
        const int fd = ::open(d->path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 ||
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
          ++self->failures;
        }
        if (fd >= 0) ::close(fd);
        return KivoUtils::ZLIB_CB_CONTINUE;
      }
    } punch;
    const std::string out = Path("out");
    UnzipHandler whole;
    whole.setCallback(&Punch::Callback, &punch);
    ASSERT_TRUE(whole.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
    EXPECT_EQ(punch.failures, 0);
    for (const auto& e : entries) {
      struct stat st {};
      ASSERT_EQ(::stat((out + "/" + e.name).c_str(), &st), 0) << e.name;
      // Punching with KEEP_SIZE releases blocks but leaves the file's length alone, so st_size is
      // still the full size that was written.
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), *e.uncompressedSize) << e.name;
      EXPECT_EQ(st.st_mode & 0777, e.mode & 0777) << e.name;
    }
    // The last entry lies outside "big/", so it was never punched and its content can still be
    // compared.
    EXPECT_EQ(ReadFile(out + "/" + entries.back().name), entries.back().data);
  }

  static ZipEntry Tail() {
    const std::string text = "the last entry";
    return File("tail.txt", text).Zip64().Size(text.size());
  }
};

TEST_F(UnzipBigTest, StoredEntryOver4GiBAndOffsetsPast4GiB) {
  // The stored zeros are a hole in the archive file: the archive takes little disk space.
  const uint64_t size = 4 * kGiB + 4097;
  // 4 GiB + 4097 is 4,294,971,393, above the 32-bit maximum of 4,294,967,295. The next local
  // header and the central directory come after this body, so their offsets are past the limit as
  // well, and the asserts below confirm that the archive really has this shape.
  ZipEntry stored;
  stored.name = "big/stored.bin";
  stored.zeroBody = size;
  stored.Stored().Zip64().Crc(CrcOfZeros(size)).Size(size).Mode(0100640);
  const std::vector<ZipEntry> entries = {stored, Tail()};
  ZipLayout layout;
  const std::string zip = Path("stored.zip");
  kivo::test::WriteSparseZip(zip, entries, &layout);
  ASSERT_GT(layout.localHeaderOffsets[1], 4 * kGiB);
  ASSERT_GT(layout.centralOffset, 4 * kGiB);
  CheckAndExtract(zip, entries, layout);
}

TEST_F(UnzipBigTest, DeflatedEntryOver4GiB) {
  // A few megabytes in the archive.
  const uint64_t size = 4 * kGiB + 12345;
  const std::string deflated = DeflatedZeros(size);
  ASSERT_FALSE(deflated.empty());
  ZipEntry packed;
  packed.name = "big/deflated.bin";
  // Body supplies data that is already deflated, so the CRC and the size of the zeros have to be
  // given by hand: both describe the decoded data, not the few megabytes in the archive.
  packed.Body(deflated).Zip64().Crc(CrcOfZeros(size)).Size(size);
  const std::vector<ZipEntry> entries = {packed, Tail()};
  ZipLayout layout;
  const std::string zip = WriteZip("deflated.zip", entries, &layout);
  CheckAndExtract(zip, entries, layout);
}

TEST_F(UnzipTest, IteratesByExtensionIgnoringCase) {
  const std::string zip = WriteZip("ext.zip", {File("a.txt", "1"),
                                               File("b.XML", "2"),
                                               File("c.xml.bak", "3"),
                                               File("d/e.xml", "4"),
                                               File("xml", "5")});
  UnzipHandler h(zip.c_str());
  std::vector<std::string> names;
  for (bool ok = h.gotoFirstFile("xml"); ok; ok = h.gotoNextFile("xml")) {
    UZ_FileInfo info;
    ASSERT_TRUE(h.getFileInfo(info));
    names.push_back(info.name);
  }
  // Only the part after the last dot counts. "c.xml.bak" has the extension "bak" and "xml" has no
  // dot, so neither matches, while "b.XML" does because case is ignored and its name is reported
  // unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{"b.XML", "d/e.xml"}));
  EXPECT_FALSE(h.gotoFirstFile("pdf"));
  EXPECT_TRUE(h.gotoFirstFile(""));  // an empty extension matches every entry
}

// ---- Refused archives ------------------------------------------------------------------------

struct HostileCase {
  const char* label;
  std::vector<ZipEntry> entries;
};

TEST_F(UnzipTest, RefusesEntriesAndLinksThatLeaveTheDestination) {
  const std::string outsideFile = Path("outside.txt");
  // Targets must be followed step by step. From "a/", the target "b/../../../outside.txt" goes
  // down one level and up three, ending beside the destination. With "self" pointing to ".", the
  // path "../self/../outside.txt" looks as if it stayed inside when only its text is shortened,
  // but "self" is the destination itself and the ".." after it leaves.
  const std::vector<HostileCase> cases = {
      {"dot-dot name", {File("../outside.txt", "evil")}},
      {"dot-dot inside name", {File("a/../../outside.txt", "evil")}},
      {"absolute name", {File(outsideFile, "evil")}},
      {"backslash dot-dot", {File("..\\outside.txt", "evil")}},
      {"link to parent", {Link("l", "../outside.txt")}},
      {"absolute link", {Link("l", outsideFile)}},
      {"link down then up", {Link("a/l", "b/../../../outside.txt")}},
      {"link to itself then up",
       {Link("self", "."),
        Link("a/l", "../self/../outside.txt")}},
      {"metadata for a file outside",
       {File("__MACOSX/._..", "x").Stored()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = WriteZip("hostile.zip", c.entries);
    // The index comes from the element's address, which works because c is a reference into cases.
    // Each case gets its own folder, so nothing left by one can hide or cause a result in the
    // next.
    const std::string dest = Path(std::string("dest-") + std::to_string(&c - cases.data()));
    UnzipHandler h;
    EXPECT_FALSE(h.unzip(zip.c_str(), dest.c_str(), false, kOwnMode));
    EXPECT_FALSE(Exists(outsideFile));
    // Exists uses lstat, so a link would be found here even though the file it points to does not
    // exist.
    EXPECT_FALSE(Exists(dest + "/l"));
  }
}

TEST_F(UnzipTest, NeverWritesThroughLinksAlreadyInTheDestination) {
  const std::string outside = Path("outside");
  ::mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/victim", "keep");
  const std::string dest = Path("dest");
  ::mkdir(dest.c_str(), 0755);
  ::symlink(outside.c_str(), (dest + "/d").c_str());
  ::symlink((outside + "/victim").c_str(), (dest + "/f").c_str());

  // The first two names pass through the links directly, once as a folder and once as the file
  // itself. The other two are metadata entries whose targets, "f" and "d/victim", are reached
  // through the same links.
  for (const char* name : {"d/new.txt", "f", "__MACOSX/._f", "__MACOSX/d/._victim"}) {
    SCOPED_TRACE(name);
    const std::string zip = WriteZip("through.zip", {File(name, "evil")});
    UnzipHandler h;
    // The result is left open on purpose of the check: whatever the handler does with the entry,
    // the folder outside must keep its content and gain no file.
    h.unzip(zip.c_str(), dest.c_str(), false, kOwnMode);
    EXPECT_EQ(ReadFile(outside + "/victim"), "keep");
    EXPECT_FALSE(Exists(outside + "/new.txt"));
  }
  // A destination that is itself a link is refused.
  const std::string zip = WriteZip("ok.zip", {File("x", "1")});
  UnzipHandler h;
  // The link leads to a real, writable folder, so the refusal comes from the link and not from a
  // path that cannot be used. createFolder must not report such a path as a folder either.
  EXPECT_FALSE(h.unzip(zip.c_str(), (dest + "/d").c_str(), false, kOwnMode));
  EXPECT_FALSE(h.createFolder((dest + "/d").c_str()));
  EXPECT_FALSE(Exists(outside + "/x"));
}

// An archive that declares more data than the destination's volume has free is refused before
// anything is written: one Zip64 entry claiming 2^60 bytes, and plain entries of almost 4 GiB each
// that only together need more than the volume has. Each holds a single byte.
TEST_F(UnzipTest, RefusesAnArchiveThatDeclaresMoreThanTheVolumeHasFree) {
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(box_.base().c_str(), &volume), 0);
  // f_bavail counts blocks of f_frsize bytes that an ordinary user may still take, so the product
  // is the free space in bytes.
  const uint64_t freeBytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  constexpr uint64_t kAlmost4GiB = 0xFFFFFFF0;
  // With 100 GiB free the division gives 25, and the 27 entries claim almost 108 GiB. One of the
  // two extra pieces makes up for the rounding, the other leaves a margin in case space is freed
  // while the test runs.
  const uint64_t pieces = freeBytes / kAlmost4GiB + 2;
  // Also keeps the archive under 65,535 entries, so the case stays one of plain 32-bit records.
  if (pieces > 60000) GTEST_SKIP() << "a volume of more than 200 TiB free";
  const auto claims = [](std::string name, uint64_t size) {
    return File(std::move(name), "x").Stored().Size(size);
  };
  // The small first entry would fit. If sizes were checked only as each entry's turn came, it
  // would be on disk by the time a later one was refused, and the snapshot below would show it.
  std::vector<ZipEntry> many = {File("first.txt", "written first")};
  for (uint64_t i = 0; i < pieces; ++i) many.push_back(claims("part-" + std::to_string(i), kAlmost4GiB));
  const std::vector<std::pair<std::string, std::vector<ZipEntry>>> cases = {
      {"huge", {File("first.txt", "written first"), claims("huge", 1ull << 60).Zip64()}},
      {"many", many},
  };
  for (const auto& [tag, entries] : cases) {
    SCOPED_TRACE(tag);
    const std::string zip = WriteZip(tag + ".zip", entries);
    const std::string out = Path(tag + "-out");
    kivo::test::CapturedLog log;
    UnzipHandler h;
    EXPECT_FALSE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
    EXPECT_TRUE(h.stoppedByFullDisk());
    // Holds both when the destination was never created and when it was created but left empty,
    // since a snapshot of either is an empty map.
    EXPECT_EQ(Snapshot(out), kivo::test::TreeSnapshot{}) << "nothing is written";
    EXPECT_TRUE(log.contains("more than the volume has free")) << log.text();
  }
}

// An extraction stopped by a full volume tells how many bytes more the rest of the archive needed
// (a 1 MiB tmpfs in a mount namespace of a child process, root only): all the archive declares less
// what the volume has free, when its declared sizes do not fit; what the entries not yet written
// declare, when they fit but the files' blocks fill the volume first.
TEST_F(UnzipTest, AFullVolumeTellsHowManyBytesMoreTheArchiveNeeded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  constexpr uint64_t kClaimed = 4 << 20;
  constexpr int kSmallFiles = 400;  // one byte each: a 1 MiB tmpfs holds 256 of them (one page each)
  std::vector<ZipEntry> small;
  // The 400 entries declare 400 bytes together, which passes any check of declared sizes on a 1
  // MiB volume. Only the pages that the files really occupy fill it, so this case reaches the
  // second way of computing the shortfall.
  for (int i = 0; i < kSmallFiles; ++i) small.push_back(File("f" + std::to_string(i), "x"));
  const std::string declaredZip = WriteZip("claims.zip", {File("big", "x").Stored().Size(kClaimed)});
  const std::string smallZip = WriteZip("small.zip", small);
  const std::string volume = Path("volume");
  ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child ends with _exit on every path, so it never returns into the test framework or runs
  // the parent's cleanup of the sandbox. Assertions would be lost here; a distinct exit code tells
  // the parent which check failed.
  if (pid == 0) {
    // The new mount namespace keeps the tmpfs to this child, and marking all mounts private stops
    // it from spreading back to the parent's namespace. The tmpfs goes away with the child, so
    // there is nothing to unmount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) _exit(11);
    const std::string out = volume + "/out";
    if (::mkdir(out.c_str(), 0755) != 0) _exit(12);
    struct statvfs fs {};
    if (::statvfs(out.c_str(), &fs) != 0) _exit(12);
    // Read after the folder was made and right before the extraction, so that it is the figure the
    // handler should see too.
    const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    UnzipHandler declared;
    if (declared.unzip(declaredZip.c_str(), out.c_str(), false, kOwnMode) || !declared.stoppedByFullDisk()) _exit(20);
    // The entry claims 4 MiB = 4,194,304 bytes. If the full 1 MiB were free, the shortfall would
    // be 3,145,728.
    if (declared.bytesShort() != kClaimed - freeBytes) _exit(21);
    UnzipHandler written;
    if (written.unzip(smallZip.c_str(), out.c_str(), false, kOwnMode) || !written.stoppedByFullDisk()) _exit(22);
    // Each unwritten file counts one byte, so the shortfall is the number of files still to come.
    // If 256 were written it would be 144; the exact number depends on the tmpfs, so only the
    // limits 1 to 399 are checked.
    if (written.bytesShort() == 0 || written.bytesShort() >= static_cast<uint64_t>(kSmallFiles)) _exit(23);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code and fails here, before its status could be taken
  // for one of the codes below.
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 10 and 11 mean that the namespace or the mount was refused, which can happen even to
  // root in a container. Every other nonzero code is a real failure.
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) GTEST_SKIP() << "no right to mount a tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20, 22: the full volume is not reported, 21: the declared sizes' shortfall, "
                                       "23: the shortfall of the entries not written";
}

TEST_F(UnzipTest, DamagedEntriesFail) {
  const std::string data = RandomBytes(100000, 3) + std::string(50000, 'z');
  // Each case gives an entry one property that disagrees with its data. "abc" declared as 4 bytes
  // ends one byte early, while 150,000 bytes declared as 10 run past the declared end; both must
  // fail, as must a checksum that does not match.
  const std::vector<HostileCase> cases = {
      {"wrong CRC, deflated", {File("f", data).Crc(0x12345678)}},
      {"wrong CRC, stored", {File("f", data).Stored().Crc(1)}},
      {"wrong CRC, link", {Link("f", "target").Crc(1)}},
      {"size larger than data", {File("f", "abc").Size(4)}},
      {"size smaller than data", {File("f", data).Size(10)}},
      {"truncated deflate data", {File("f", data).Truncated()}},
      {"local size differs from the central one", {File("f", data).LocalSize(10)}},
      {"Zip64: wrong CRC", {File("f", data).Zip64().Crc(1)}},
      {"Zip64: size larger than data", {File("f", "abc").Zip64().Size(4)}},
      {"Zip64: size smaller than data", {File("f", data).Zip64().Size(10)}},
      {"Zip64: stored size smaller than data", {File("f", data).Stored().Zip64().Size(10)}},
      {"Zip64: local size differs", {File("f", data).Zip64().LocalSize(data.size() + 1)}},
      {"Zip64: field too short for the offset", {File("f", data).Zip64().Zip64Short()}},
      {"Zip64: truncated deflate data", {File("f", data).Zip64().Truncated()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = WriteZip("damaged.zip", c.entries);
    UnzipHandler h;
    EXPECT_FALSE(h.unzip(zip.c_str(), Path("out").c_str(), false, kOwnMode));
    // Entry by entry too, with the central buffer.
    UnzipHandler stepwise(zip.c_str());
    // Positioning has to succeed for all these entries. The damage is to be reported by unzipFile,
    // so a handler that failed already at the walk would not pass.
    ASSERT_TRUE(stepwise.gotoFirstFile());
    EXPECT_FALSE(stepwise.unzipFile(Path("out2").c_str(), false, kOwnMode, true));
  }
  // A later good archive over the same destination works.
  const std::string zip = WriteZip("good.zip", {File("f", data)});
  // The failed cases may have left something named "f" in this folder. The good archive must put
  // its own content there all the same.
  UnzipHandler h;
  ASSERT_TRUE(h.unzip(zip.c_str(), Path("out").c_str(), false, kOwnMode));
  EXPECT_EQ(ReadFile(Path("out/f")), data);
}

// ---- Modes, links, junk paths ----------------------------------------------------------------

// A folder handed over open is written through its descriptor: once its path leads elsewhere (a
// folder above it moved away and a link put in its place), nothing goes there, and the entries,
// their folders and links all land in the folder that was opened.
TEST_F(UnzipTest, AnOpenFolderIsFilledThroughItsDescriptorWhateverItsPathNamesNow) {
  const std::string home = Path("home");
  ::mkdir(home.c_str(), 0755);
  ::mkdir((home + "/a").c_str(), 0755);
  ::mkdir((home + "/a/stage").c_str(), 0755);
  ::mkdir(Path("elsewhere").c_str(), 0755);
  ::mkdir(Path("elsewhere/stage").c_str(), 0755);
  // O_NOFOLLOW makes sure the descriptor stands for the real folder at this moment. From here on
  // it keeps referring to that folder, whatever happens to the path.
  const int folder = ::open((home + "/a/stage").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Once "a" has been renamed and replaced by a link, the old path of the folder leads to
  // "elsewhere/stage", which exists and is writable. An extraction that went by path would succeed
  // and put its files there.
  ASSERT_EQ(::rename((home + "/a").c_str(), (home + "/a.real").c_str()), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), (home + "/a").c_str()), 0);

  const std::string zip = WriteZip("open.zip", {File("top.txt", "top"), File("x/y/z.txt", "zed"),
                                                Link("x/link", "y/z.txt", 0120755)});
  UnzipHandler h;
  // This text now names the wrong folder. It is passed along with the descriptor, and the empty
  // snapshot of "elsewhere/stage" shows that it was not used to place files.
  const std::string shown = home + "/a/stage";
  EXPECT_TRUE(h.unzipAt(zip.c_str(), folder, shown.c_str(), false, kOwnMode));
  EXPECT_TRUE(Snapshot(Path("elsewhere/stage")).empty());
  const auto tree = Snapshot(home + "/a.real/stage");
  EXPECT_EQ(tree.at("/top.txt"), "f 644 top");
  EXPECT_EQ(tree.at("/x/y/z.txt"), "f 644 zed");
  EXPECT_EQ(tree.at("/x/link"), "l y/z.txt");
  // The descriptor stays the caller's.
  EXPECT_EQ(::fcntl(folder, F_GETFD), FD_CLOEXEC);
  ::close(folder);
}

TEST_F(UnzipTest, ModesLinksAndJunkPaths) {
  const std::string zip =
      WriteZip("modes.zip", {Folder("a/", 040750),
                             File("a/b.txt", "bee", 0100640),
                             Link("a/link", "b.txt", 0120755),
                             Folder("nomode/", 0),
                             File("nomode/file", "n", 0),
                             File("suid", "s", 0104755),
                             File("_under", "u"),
                             File("x/y/z.txt", "zed")});
  UnzipHandler h;
  const std::string out = Path("out");
  ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
  const auto tree = Snapshot(out);
  EXPECT_EQ(tree.at("/a"), "d 750");
  EXPECT_EQ(tree.at("/a/b.txt"), "f 640 bee");
  EXPECT_EQ(tree.at("/a/link"), "l b.txt");
  EXPECT_EQ(ReadFile(out + "/a/link"), "bee");
  EXPECT_EQ(tree.at("/nomode"), "d 755");        // default folder mode (0755 less the umask)
  EXPECT_EQ(tree.at("/nomode/file"), "f 644 n");  // no permission bits: 0666 less the umask
  EXPECT_EQ(tree.at("/suid"), "f 755 s");        // set-user-id is not applied
  EXPECT_EQ(tree.at("/_under"), "f 644 u");

  // Mode override for every entry.
  const std::string over = Path("over");
  ASSERT_TRUE(h.unzip(zip.c_str(), over.c_str(), false, 0600));
  EXPECT_EQ(Snapshot(over).at("/x/y/z.txt"), "f 600 zed");

  // Junk paths: the entries land directly in the destination.
  const std::string junk = Path("junk");
  const std::string zip2 = WriteZip("junk.zip", {File("x/y/z.txt", "zed"),
                                                 File("__MACOSX/x/y/._z.txt", "meta")});
  // With the third argument set only the last part of each name is kept. The metadata entry then
  // arrives as an ordinary file "._z.txt" beside "z.txt" instead of being applied to it.
  ASSERT_TRUE(h.unzip(zip2.c_str(), junk.c_str(), true, kOwnMode));
  EXPECT_EQ(Snapshot(junk), (kivo::test::TreeSnapshot{{"/z.txt", "f 644 zed"},
                                                       {"/._z.txt", "f 644 meta"}}));
}

// What each entry's stored mode gives on disk, under three umasks, for the whole archive and for
// entries extracted one by one. An entry that carries no permissions (made on another system, or
// with no permission bits) gets what any new file or folder gets: 0666 or 0755 less the umask. An
// archive never makes anything writable by other users, also under a umask of 0.
TEST_F(UnzipTest, PermissionsFromTheArchive) {
  constexpr uint16_t kMadeOnFat = 20;  // host 0, version 2.0
  struct Case {
    ZipEntry entry;
    const char* under022;
    const char* under077;
    const char* under000;
  };
  // An entry with permissions loses write access for group and others and the special bits, and
  // the umask plays no part: 0777 gives 755 and 0750 stays 750 under all three masks. An entry
  // without them starts from the default: 0666 less 077 is 600, and under a umask of 0 the 0666
  // still loses its write bits for others and ends as 644.
  const std::vector<Case> cases = {
      {File("f-none", "x", 0100000), "f 644 x", "f 600 x", "f 644 x"},
      {File("f-fat", "x").MadeOn(kMadeOnFat, 0x20), "f 644 x", "f 600 x", "f 644 x"},
      {File("f-fat-bits", "x").MadeOn(kMadeOnFat, (0100700u << 16) | 0x20), "f 644 x", "f 600 x", "f 644 x"},
      {File("f-755", "x", 0100755), "f 755 x", "f 755 x", "f 755 x"},
      {File("f-600", "x", 0100600), "f 600 x", "f 600 x", "f 600 x"},
      // Never writable by group or others, never set-id.
      {File("f-777", "x", 0100777), "f 755 x", "f 755 x", "f 755 x"},
      {File("f-666", "x", 0100666), "f 644 x", "f 644 x", "f 644 x"},
      {File("f-6777", "x", 0106777), "f 755 x", "f 755 x", "f 755 x"},
      {Folder("d-none/", 040000), "d 755", "d 700", "d 755"},
      {Folder("d-fat/").MadeOn(kMadeOnFat, 0x10), "d 755", "d 700", "d 755"},
      {Folder("d-fat-bits/").MadeOn(kMadeOnFat, (040700u << 16) | 0x10), "d 755", "d 700", "d 755"},
      {Folder("d-750/", 040750), "d 750", "d 750", "d 750"},
      {Folder("d-777/", 040777), "d 755", "d 755", "d 755"},
      {Folder("d-1777/", 041777), "d 755", "d 755", "d 755"},
      // A folder the archive only implies (no entry of its own).
      {File("implied/f", "x"), "f 644 x", "f 644 x", "f 644 x"},
  };
  std::vector<ZipEntry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  const std::string zip = WriteZip("perms.zip", entries);
  for (const mode_t mask : {022, 077, 000}) {
    ::umask(mask);
    // The mask is printed in decimal, so the folders are named whole-18, whole-63 and whole-0.
    // Separate folders matter, since an existing folder could keep the mode from an earlier round.
    const std::string whole = Path("whole-" + std::to_string(mask));
    const std::string stepwise = Path("stepwise-" + std::to_string(mask));
    UnzipHandler h;
    ASSERT_TRUE(h.unzip(zip.c_str(), whole.c_str(), false, kOwnMode));
    UnzipHandler one(zip.c_str());
    for (bool more = one.gotoFirstFile(); more; more = one.gotoNextFile()) {
      // The archive holds no links, so no call of handleSymlinks is needed for this tree to be
      // complete.
      ASSERT_TRUE(one.unzipFile(stepwise.c_str(), false, kOwnMode, true));
    }
    for (const std::string& out : {whole, stepwise}) {
      const auto tree = Snapshot(out);
      for (const auto& c : cases) {
        // Snapshot keys start with a slash and never end with one, while folder entries do end
        // with one. "d-750/" is therefore looked up as "/d-750".
        std::string name = "/" + c.entry.name;
        if (name.back() == '/') name.pop_back();
        ASSERT_EQ(tree.count(name), 1u) << out << name;
        EXPECT_EQ(tree.at(name), mask == 022 ? c.under022 : mask == 077 ? c.under077 : c.under000) << out << name;
      }
      ASSERT_EQ(tree.count("/implied"), 1u) << out;
      // No entry gives this folder a mode, so it follows the default: 0755 less 077 is 700, and
      // the other two masks give 755.
      EXPECT_EQ(tree.at("/implied"), mask == 077 ? "d 700" : "d 755") << out;
    }
  }
  ::umask(022);
}

TEST_F(UnzipTest, ReplacesFilesAndLinksOnASecondExtraction) {
  const std::string zip = WriteZip("again.zip", {File("ro", "new", 0100444),
                                                 Link("l", "ro")});
  const std::string out = Path("out");
  ::mkdir(out.c_str(), 0755);
  // The old file is read-only and longer than the new one. Opening it for writing would fail for
  // an ordinary user, and writing over it without cutting it would leave the end of the old text
  // behind.
  WriteFile(out + "/ro", "old and longer", 0444);
  WriteFile(out + "/l", "a file where the link goes");
  UnzipHandler h;
  ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
  // The second run meets the results of the first: a read-only file again, and now a link at "l"
  // where the first run found a file.
  ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
  EXPECT_EQ(Snapshot(out), (kivo::test::TreeSnapshot{{"/ro", "f 444 new"}, {"/l", "l ro"}}));
}

// ---- Progress callback ------------------------------------------------------------------------

TEST_F(UnzipTest, CallbackStatesAndActions) {
  const std::string data(200000, 'q');
  const std::vector<ZipEntry> entries = {Folder("a/"),
                                         File("a/b.txt", data),
                                         Link("a/link", "b.txt"),
                                         File("c.txt", "c")};
  const std::string zip = WriteZip("cb.zip", entries);
  const std::string out = Path("out");
  int tag = 7;

  Recorder rec;
  UnzipHandler h;
  h.setCallback(&Recorder::Callback, &rec);
  ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
  std::vector<std::tuple<int, std::string, bool>> shape;
  uint64_t bytes = 0;
  for (const auto& c : rec.calls) {
    // How many progress calls a file causes depends on the size of the pieces, so they are summed
    // and left out of the sequence compared below.
    if (c.state == 2) {
      bytes += c.bytes;
      continue;
    }
    shape.emplace_back(c.state, c.name, c.folder);
    EXPECT_EQ(c.bytes, 0u);
  }
  // The 200,000 bytes of "a/b.txt" and the single byte of "c.txt". The folder and the link report
  // no bytes.
  EXPECT_EQ(bytes, data.size() + 1);
  // A folder has only its closing call, a file has an opening and a closing one. The link comes
  // last although it stands before "c.txt" in the archive, because links are made after all files.
  EXPECT_EQ(shape, (std::vector<std::tuple<int, std::string, bool>>{{3, "a/", true},
                                                                    {1, "a/b.txt", false},
                                                                    {3, "a/b.txt", false},
                                                                    {1, "c.txt", false},
                                                                    {3, "c.txt", false},
                                                                    {3, "a/link", false}}));
  EXPECT_EQ(rec.calls.back().path, out + "/a/link");
  EXPECT_EQ(rec.calls[1].path, out + "/a/b.txt");

  // A null callback keeps the current one, the user data is replaced.
  h.setCallback(nullptr, &tag);
  // The user data must really be replaced by the next call: Recorder::Callback would otherwise be
  // handed the address of an int and treat it as a Recorder.
  Recorder rec2;
  h.setCallback(nullptr, &rec2);
  ASSERT_TRUE(h.unzip(zip.c_str(), Path("out-b").c_str(), false, kOwnMode));
  EXPECT_EQ(rec2.calls.size(), rec.calls.size());

  struct ActionCase {
    const char* label;
    int state;
    const char* name;
    ZLibCallbackAction action;
    bool result;
    std::vector<std::string> present, absent;
  };
  // What an action does depends on the state. A skip before a file leaves it out and goes on, but
  // during writing both skip and abort fail the extraction. The result of a file's closing call is
  // ignored, a folder's abort stops everything, and an abort at a link only ends the making of
  // links, with the whole call still true.
  const std::vector<ActionCase> cases = {
      {"skip a file", 1, "a/b.txt", KivoUtils::ZLIB_CB_SKIP, true, {"/c.txt", "/a/link"}, {"/a/b.txt"}},
      {"abort a file", 1, "a/b.txt", KivoUtils::ZLIB_CB_ABORT, false, {"/a"}, {"/a/b.txt", "/c.txt"}},
      {"abort while writing", 2, "a/b.txt", KivoUtils::ZLIB_CB_ABORT, false, {"/a/b.txt"}, {"/c.txt"}},
      {"skip while writing", 2, "a/b.txt", KivoUtils::ZLIB_CB_SKIP, false, {}, {"/c.txt"}},
      {"abort a folder", 3, "a/", KivoUtils::ZLIB_CB_ABORT, false, {"/a"}, {"/a/b.txt"}},
      {"skip a folder", 3, "a/", KivoUtils::ZLIB_CB_SKIP, true, {"/a/b.txt", "/c.txt"}, {}},
      {"closing result ignored", 3, "c.txt", KivoUtils::ZLIB_CB_ABORT, true, {"/c.txt", "/a/link"}, {}},
      {"stop creating links", 3, "a/link", KivoUtils::ZLIB_CB_ABORT, true, {"/a/link"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dest = Path(std::string("act-") + std::to_string(&c - cases.data()));
    Recorder r;
    r.answer = [&](const Recorder::Call& call) {
      // Only the one call chosen by state and name gets the action. During writing it matches each
      // progress call of the file, but the first one already ends the entry.
      return call.state == c.state && call.name == c.name ? c.action : KivoUtils::ZLIB_CB_CONTINUE;
    };
    UnzipHandler handler;
    handler.setCallback(&Recorder::Callback, &r);
    EXPECT_EQ(handler.unzip(zip.c_str(), dest.c_str(), false, kOwnMode), c.result);
    for (const auto& p : c.present) EXPECT_TRUE(Exists(dest + p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(Exists(dest + p)) << p;
    // An entry aborted while writing is still closed with state 3.
    if (c.state == 2) {
      // Callers can rely on this closing call to release what they set up when the entry began,
      // even for an entry that was stopped.
      EXPECT_EQ(r.calls.back().state, 3);
      EXPECT_EQ(r.calls.back().name, "a/b.txt");
    }
  }
}

// ---- Metadata under "__MACOSX/" -----------------------------------------------------------

// An AppleDouble file holding Finder information and the given extended attributes.
std::string AppleDouble(const std::vector<std::pair<std::string, std::string>>& attrs) {
  // Appends the low n bytes of v with the highest first, the byte order AppleDouble uses for all
  // its numbers.
  auto be = [](std::string& s, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string entries;
  size_t entriesSize = 0;
  // A table entry has 11 fixed bytes, the name and its zero byte, rounded up to a multiple of 4.
  // For "com.apple.quarantine" (20 characters) that is 32; "org.example.tag" (15) takes 27,
  // rounded to 28, so both need 60. The loop that builds the table must pad in the same way, or
  // the offsets would miss the values.
  for (const auto& [name, value] : attrs) entriesSize = (entriesSize + 11 + name.size() + 1 + 3) & ~size_t{3};
  // The attribute block follows 26 bytes of header, two descriptors of 12 bytes each, 32 bytes of
  // Finder information and 2 of padding: 26 + 24 + 32 + 2 = 84.
  const size_t attrStart = 84;
  // The block's own header takes 36 bytes. For the two attributes of the metadata test the values
  // start at 84 + 36 + 60 = 180.
  const size_t dataStart = attrStart + 36 + entriesSize;
  std::string data;
  size_t at = dataStart;
  std::string table;
  for (const auto& [name, value] : attrs) {
    // Offsets count from the start of the file, not of the block. The 8 bytes of "0081;abc" lie at
    // 180 and "blue" at 188, so the file ends at 192.
    be(table, at, 4);
    be(table, value.size(), 4);
    be(table, 0, 2);
    table.push_back(static_cast<char>(name.size() + 1));
    table += name;
    table.push_back('\0');
    while (table.size() % 4) table.push_back('\0');
    data += value;
    at += value.size();
  }
  const size_t total = dataStart + data.size();
  std::string out;
  be(out, 0x00051607, 4);
  be(out, 0x00020000, 4);
  out += std::string(16, '\0');
  be(out, 2, 2);  // Finder information with the attribute block, and an empty resource fork
  be(out, 9, 4);
  be(out, 50, 4);
  be(out, total - 50, 4);
  be(out, 2, 4);
  be(out, total, 4);
  be(out, 0, 4);
  out += std::string(32, '\0');  // Finder information (all zero)
  out += std::string(2, '\0');
  be(out, 0x41545452, 4);
  be(out, 0, 4);
  be(out, total, 4);
  be(out, dataStart, 4);
  be(out, data.size(), 4);
  out += std::string(12, '\0');
  be(out, 0, 2);
  be(out, attrs.size(), 2);
  out += table + data;
  return out;
}

// Asks the file system itself by setting an attribute on a throwaway file, because support depends
// on the mount and not only on the platform.
bool UserAttributesSupported(const std::string& folder) {
  const std::string probe = folder + "/xattr-probe";
  WriteFile(probe, "");
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

std::string Attribute(const std::string& path, const std::string& name) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

TEST_F(UnzipTest, MetadataBecomesUserAttributes) {
  const std::string meta = AppleDouble({{"com.apple.quarantine", "0081;abc"}, {"org.example.tag", "blue"}});
  // Puts metadata before its file, after its file, and on a folder. The first order is the hard
  // one: the attributes have to wait until "a/later.txt" has been written.
  const std::string zip = WriteZip(
      "meta.zip", {File("__MACOSX/a/._later.txt", meta).Stored(),
                   File("a/b.txt", "bee"),
                   File("a/later.txt", "comes later"),
                   File("__MACOSX/a/._b.txt", meta),
                   File("__MACOSX/._a", meta),
                   File("__MACOSX/a/notes.txt", "plain file under the metadata folder")});
  Recorder rec;
  UnzipHandler h;
  h.setCallback(&Recorder::Callback, &rec);
  const std::string out = Path("out");
  ASSERT_TRUE(h.unzip(zip.c_str(), out.c_str(), false, kOwnMode));
  EXPECT_EQ(ReadFile(out + "/a/later.txt"), "comes later");
  EXPECT_FALSE(Exists(out + "/__MACOSX/a/notes.txt"));
  EXPECT_TRUE(Exists(out + "/__MACOSX/a"));
  EXPECT_FALSE(Exists(out + "/__MACOSX/a/._b.txt"));
  // No temporary file is left; metadata entries skip the first callback.
  int metadataCloses = 0;
  for (const auto& c : rec.calls) {
    // Metadata passes through a temporary file, whose path the callback shows. Three entries are
    // real metadata; "notes.txt" lacks the "._" prefix and must cause no such file.
    if (c.state == 3 && c.path.rfind("/tmp/kestup.temp.", 0) == 0) {
      ++metadataCloses;
      EXPECT_FALSE(Exists(c.path)) << c.path;
    }
    if (c.state == 1) {
      EXPECT_EQ(c.name.find("/._"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(metadataCloses, 3);
  // Skips only here, so the checks of files, temporary files and callbacks above still count where
  // attributes cannot be stored.
  if (!UserAttributesSupported(out)) GTEST_SKIP() << "no user attributes on this file system";
  for (const char* file : {"/a/b.txt", "/a/later.txt", "/a"}) {
    // The names gain the prefix "user.", the namespace Linux leaves open to ordinary programs.
    EXPECT_EQ(Attribute(out + file, "user.com.apple.quarantine"), "0081;abc") << file;
    EXPECT_EQ(Attribute(out + file, "user.org.example.tag"), "blue") << file;
  }
}

TEST_F(UnzipTest, MalformedMetadataFails) {
  const std::string good = AppleDouble({{"k", "v"}});
  std::string outOfRange = good;
  // Byte 120 is the first of the four that hold the first value's offset. For this short attribute
  // it is 136, or 0x88, and the change makes it 0x7F000088, over two billion. The 40-byte piece in
  // the list below is cut inside the first 50 bytes, before the descriptors end.
  outOfRange[84 + 36] = 0x7F;  // first attribute's data offset far outside
  for (const std::string& bad : {std::string("not an AppleDouble file"), good.substr(0, 40), outOfRange}) {
    const std::string zip = WriteZip("badmeta.zip", {File("f", "x"),
                                                     File("__MACOSX/._f", bad)});
    UnzipHandler h;
    EXPECT_FALSE(h.unzip(zip.c_str(), Path("out").c_str(), false, kOwnMode));
  }
}

// Metadata of more bytes than can be applied is refused before it is written out: a small archive
// must not fill the temporary folder.
TEST_F(UnzipTest, OversizedMetadataIsRefusedBeforeItIsWrittenOut) {
  constexpr uint64_t kCap = KivoUtils::archive_internal::kMaxAppleDoubleSize;
  const std::string overCap(kCap + 1, '\0');
  // Tens of megabytes: encoded with the least effort, which decodes to the same bytes.
  const std::string stream = kivo::test::Lzma2Entry(overCap, 1u << 20, 0);
  const ZipEntry plain = File("f", "x");
  // The compression mode applies to the whole archive, so when the metadata is raw LZMA2 the file
  // before it has to be LZMA2 as well, with its decoded size as text in the extra field.
  const ZipEntry plainLzma = File("f", kivo::test::Lzma2Entry("x")).Stored().Extra("1").Crc(kivo::test::Crc("x"));
  struct Case {
    const char* label;
    ZipEntry entry;
    int32_t mode;
    bool refusedUpFront;  // no byte of it is written out
    ZipEntry before;
  } cases[] = {
      {"declared over the limit", File("__MACOSX/._f", overCap), 0, true, plain},
      // The reader stops an entry that runs past its declared size, so little is written.
      {"declared small, inflates past it", File("__MACOSX/._f", overCap).Size(1000), 0, false, plain},
      {"raw LZMA2 declared over the limit",
       File("__MACOSX/._f", stream).Stored().Extra(std::to_string(overCap.size())).Crc(kivo::test::Crc(overCap)), 1,
       true, plainLzma},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = WriteZip("bigmeta.zip", {c.before, c.entry});
    // Confirms that the archive is small, under 1 MiB, so the limit must act on what the entry
    // would become and not on its size in the archive.
    ASSERT_LT(ReadFile(zip).size(), 1u << 20);
    Recorder rec;
    UnzipHandler h;
    h.compressionMode = c.mode;
    h.setCallback(&Recorder::Callback, &rec);
    EXPECT_FALSE(h.unzip(zip.c_str(), Path("bigmeta-out").c_str(), false, kOwnMode));
    EXPECT_EQ(ReadFile(Path("bigmeta-out/f")), "x") << "the entries before it stay";
    uint64_t writtenOut = 0;
    size_t tempCalls = 0;
    for (const auto& call : rec.calls) {
      // Metadata is recognised by the temporary path, which leaves the ordinary file "f" out of
      // the sums.
      if (call.path.rfind("/tmp/kestup.temp.", 0) != 0) continue;
      ++tempCalls;
      if (call.state == 2) writtenOut += call.bytes;
      EXPECT_FALSE(Exists(call.path));
    }
    // The entry declared as 1000 bytes may write up to that many before it is stopped. The two
    // refused in advance must not even open a temporary file, hence no calls at all for them.
    EXPECT_LE(writtenOut, 1000u);
    if (c.refusedUpFront) {
      EXPECT_EQ(tempCalls, 0u);
    }
  }
}

// ---- LZMA2 entries ---------------------------------------------------------------------------

TEST_F(UnzipTest, Lzma2Entries) {
  const std::string text = std::string(300000, 'L') + RandomBytes(100000, 4);
  const std::string stream = kivo::test::Lzma2Entry(text);
  const std::string size = std::to_string(text.size());
  struct LzmaCase {
    const char* label;
    ZipEntry entry;
    bool ok;
  };
  // The extra field holds the decoded size as decimal text, and the CRC may be that of the decoded
  // data or of the stream itself. The property byte 0x29 is 41, one more than the largest valid
  // value. Cut streams need the end mark to be noticed, since each decoded byte before the cut is
  // right.
  const std::vector<LzmaCase> cases = {
      {"CRC of the decoded data",
       File("d/f.bin", stream, 0100751).Stored().Extra(size).Crc(kivo::test::Crc(text)),
       true},
      {"CRC of the stored stream",
       File("d/f.bin", stream, 0100751).Extra(size), true},
      {"wrong CRC",
       File("d/f.bin", stream).Stored().Extra(size).Crc(7),
       false},
      {"no size in the extra field",
       File("d/f.bin", stream).Stored(), false},
      {"declared size too small",
       File("d/f.bin", stream).Stored().Extra("1000"), false},
      {"declared size beyond the limit",
       File("d/f.bin", stream).Stored().Extra("99999999999999"),
       false},
      {"size text overflows",
       File("d/f.bin", stream).Stored().Extra("999999999999999999999999"),
       false},
      {"invalid property byte",
       File("d/f.bin", "\x29" + stream.substr(1)).Stored().Extra(size),
       false},
      {"corrupt stream",
       File("d/f.bin", stream.substr(0, 200) + std::string(50, '\xff') + stream.substr(250)).Stored().Extra(size),
       false},
      {"empty entry", File("d/f.bin", "").Stored().Extra(size),
       false},
      // Streams cut short (the archive's CRC and size describe the cut stream): everything before
      // the cut decodes cleanly, yet the entry is incomplete.
      {"cut after the property byte", File("d/f.bin", stream.substr(0, 1)).Stored().Extra(size),
       false},
      {"cut in the first chunk", File("d/f.bin", stream.substr(0, 100)).Stored().Extra(size),
       false},
      {"cut in the middle", File("d/f.bin", stream.substr(0, stream.size() / 2)).Stored().Extra(size),
       false},
      {"cut before the last bytes", File("d/f.bin", stream.substr(0, stream.size() - 10)).Stored().Extra(size),
       false},
      {"end mark missing", File("d/f.bin", stream.substr(0, stream.size() - 1)).Stored().Extra(size),
       false},
      // Complete streams whose declared size differs from what they decode to.
      {"declared one byte more", File("d/f.bin", stream).Stored().Extra(std::to_string(text.size() + 1)),
       false},
      {"declared one byte less", File("d/f.bin", stream).Stored().Extra(std::to_string(text.size() - 1)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = WriteZip("lzma.zip", {c.entry});
    const std::string out = Path("lz-" + std::to_string(&c - cases.data()));
    Recorder rec;
    UnzipHandler h(zip.c_str());
    h.compressionMode = 1;
    h.setCallback(&Recorder::Callback, &rec);
    ASSERT_TRUE(h.gotoFirstFile());
    const bool ok = h.unzipFile(out.c_str(), false, kOwnMode, true);
    EXPECT_EQ(ok, c.ok);
    if (!ok || !c.ok) continue;
    EXPECT_EQ(Snapshot(out).at("/d/f.bin"), "f 751 " + text);
    uint64_t progress = 0;
    for (const auto& call : rec.calls) progress += call.state == 2 ? call.bytes : 0;
    // Progress counts decoded bytes, so it adds up to 400,000 and not to the length of the stream.
    EXPECT_EQ(progress, text.size());
  }
}

// A raw LZMA2 entry writes the size its local extra field declares, not the stored size that the
// archive's sizes count: one that declares more than the volume has free is refused before a byte
// of it is written (a 1 MiB tmpfs in a mount namespace of a child process, root only), whole or
// entry by entry, and one that fits is written.
TEST_F(UnzipTest, ARawLzma2EntryDeclaringMoreThanTheVolumeHasFreeIsRefusedBeforeItIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  struct Case {
    const char* label;
    std::string text;
    bool fits;
  } cases[] = {
      {"8 MiB declared", std::string(8 << 20, 'A'), false},
      {"100 KiB declared", std::string(100 << 10, 'B'), true},
  };
  const std::string volume = Path("volume");
  ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = WriteZip("lz-" + std::to_string(&c - cases) + ".zip",
                                     {File("f.bin", kivo::test::Lzma2Entry(c.text))
                                          .Stored()
                                          .Extra(std::to_string(c.text.size()))
                                          .Crc(kivo::test::Crc(c.text))});
    // The archive is under 64 KiB, so by its stored sizes it would fit the 1 MiB volume easily.
    // Only the size in the extra field can lead to the refusal.
    ASSERT_LT(ReadFile(zip).size(), 64u << 10);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
      if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) _exit(11);
      // Both ways in have to make the check. They use separate folders on the same volume, so the
      // second run does not find the first one's files.
      for (const bool whole : {true, false}) {
        const std::string out = volume + (whole ? "/whole" : "/stepwise");
        UnzipHandler h(zip.c_str());
        h.compressionMode = 1;
        bool ok = false;
        if (whole) {
          ok = h.unzip(zip.c_str(), out.c_str(), false, kOwnMode);
        } else {
          ok = h.gotoFirstFile() && h.unzipFile(out.c_str(), false, kOwnMode, true);
        }
        struct stat st {};
        // An empty file counts as not written, so the handler may create the file before it
        // refuses the entry, but no byte may reach it.
        const bool written = ::stat((out + "/f.bin").c_str(), &st) == 0 ? st.st_size != 0 : false;
        if (ok != c.fits) _exit(20);
        // The two must be opposites: a refusal has to name the full disk as its cause, and a
        // success must not report one.
        if (h.stoppedByFullDisk() == c.fits) _exit(21);
        if (!c.fits && written) _exit(22);
        if (c.fits && (!written || static_cast<size_t>(st.st_size) != c.text.size())) _exit(23);
        ::unlink((out + "/f.bin").c_str());
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) GTEST_SKIP() << "no right to mount a tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "20: the extraction's result, 21: the full disk it reports, 22: bytes were written, 23: the file that fits";
  }
}

// Entries extracted side by side (as the extraction while downloading runs them) share the volume:
// each that passes the free-space check holds its declared size before it decodes, so a second
// entry that no longer fits is refused before it writes, and the first is still written whole.
// Here the second entry is extracted while the first decodes (from its progress callback), on a
// 8 MiB tmpfs where each 5 MiB entry fits alone and both do not.
TEST_F(UnzipTest, RawLzma2EntriesExtractedSideBySideNeverOverfillTheVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  // Together the texts need 10 MiB of the 8 MiB volume. While the first is still being written,
  // the free space alone would still look large enough for the second.
  std::vector<std::string> texts = {std::string(5 << 20, 'A'), std::string(5 << 20, 'B')};
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < texts.size(); ++i) {
    entries.push_back(File("f" + std::to_string(i) + ".bin", kivo::test::Lzma2Entry(texts[i]))
                          .Stored()
                          .Extra(std::to_string(texts[i].size()))
                          .Crc(kivo::test::Crc(texts[i])));
  }
  const std::string zip = WriteZip("side.zip", entries);
  const std::string volume = Path("volume");
  ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) _exit(11);
    const std::string out = volume + "/out";
    UnzipHandler second(zip.c_str());
    second.compressionMode = 1;
    int secondResult = -1;  // -1: not run
    Recorder rec;
    // Runs the second extraction inside the first one's progress call, which gives an overlap
    // without threads and the same order on each run. The check for a negative result makes it run
    // once only, although progress calls keep coming.
    rec.answer = [&](const Recorder::Call& call) {
      if (call.state == 2 && secondResult < 0) {
        // gotoNextFile moves the second handler to "f1.bin". The two handlers have separate
        // positions in the archive and share nothing here but the volume and what the process
        // records about it.
        secondResult = second.gotoFirstFile() && second.gotoNextFile() &&
                       second.unzipFile(out.c_str(), false, kOwnMode, true);
      }
      return KivoUtils::ZLIB_CB_CONTINUE;
    };
    UnzipHandler first(zip.c_str());
    first.compressionMode = 1;
    first.setCallback(&Recorder::Callback, &rec);
    const bool firstOk = first.gotoFirstFile() && first.unzipFile(out.c_str(), false, kOwnMode, true);
    const auto sizeOf = [&](const char* leaf) -> long long {
      struct stat st {};
      return ::stat((out + "/" + leaf).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    if (secondResult < 0) _exit(20);
    if (!firstOk || sizeOf("f0.bin") != static_cast<long long>(texts[0].size())) _exit(21);
    if (secondResult != 0 || !second.stoppedByFullDisk()) _exit(22);
    // Accepts both a file that does not exist (-1) and an empty one (0); what counts is that the
    // refused entry takes no space.
    if (sizeOf("f1.bin") > 0) _exit(23);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) GTEST_SKIP() << "no right to mount a tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the second entry never ran, 21: the first entry is not whole, "
                                       "22: the second entry was not refused for the full disk, 23: bytes of it were left";
}

TEST_F(UnzipTest, OtherCompressionModesCreateEmptyFiles) {
  const std::string zip = WriteZip("mode7.zip", {File("f", "data", 0100700)});
  UnzipHandler h;
  // The other tests use 0 for ordinary entries and 1 for raw LZMA2. With this value the entry's
  // four bytes are not written, yet the file is created with its mode and the call succeeds.
  h.compressionMode = 7;
  ASSERT_TRUE(h.unzip(zip.c_str(), Path("out").c_str(), false, kOwnMode));
  EXPECT_EQ(Snapshot(Path("out")).at("/f"), "f 700 ");
}

// ---- Folders and attributes -------------------------------------------------------------------

TEST_F(UnzipTest, FolderAndAttributeHelpers) {
  UnzipHandler h;
  EXPECT_FALSE(h.createFolder(nullptr));
  EXPECT_FALSE(h.createFolder(""));
  EXPECT_TRUE(h.createFolder(Path("p/q/r").c_str()));
  // Asking for a folder that is already there succeeds, so callers need not check first. A file in
  // the way, as the last part or further up, makes the call fail.
  EXPECT_TRUE(h.createFolder(Path("p/q/r").c_str()));
  WriteFile(Path("file"), "");
  EXPECT_FALSE(h.createFolder(Path("file").c_str()));
  EXPECT_FALSE(h.createFolder(Path("file/sub").c_str()));
  EXPECT_TRUE(h.createFilePath(Path("s/t/u.txt").c_str()));
  EXPECT_TRUE(Exists(Path("s/t")));
  EXPECT_FALSE(Exists(Path("s/t/u.txt")));
  // createFilePath makes the folders up to the last slash and not the file itself. A name without
  // a slash has no folder part, and that counts as a failure.
  EXPECT_FALSE(h.createFilePath("nofolder"));

  // Neither 0 nor the "use the entry's mode" value is a mode that could be set, so both are
  // refused.
  EXPECT_FALSE(h.setAttribute(Path("file").c_str(), 0));
  EXPECT_FALSE(h.setAttribute(Path("file").c_str(), UnzipHandler::kEntryMode));
  // Set-user-id is dropped as it is on extraction: 04711 is applied as 711.
  EXPECT_TRUE(h.setAttribute(Path("file").c_str(), 0104711));
  EXPECT_EQ(Snapshot(box_.base()).at("/file"), "f 711 ");
}

// Modes set by path (folder modes applied after their files) keep others from writing, and change
// the entry named, never what a link there points to.
TEST_F(UnzipTest, SetAttributeNeverOpensUpOrFollowsALink) {
  UnzipHandler h;
  auto permissions = [&](const std::string& rel) {
    struct stat st {};
    // A failed lstat gives 07777, which none of the checks expects, so a path that is gone cannot
    // pass as a correct mode.
    return ::lstat(Path(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  // Write access for group and others is removed before the mode is applied: 0777 less 022 gives
  // 0755.
  EXPECT_TRUE(h.setAttribute(Path("folder").c_str(), 040777));
  EXPECT_EQ(permissions("folder"), 0755u);
  WriteFile(Path("file"), "", 0600);
  EXPECT_TRUE(h.setAttribute(Path("file").c_str(), 0100666));
  EXPECT_EQ(permissions("file"), 0644u);
  EXPECT_FALSE(h.setAttribute(Path("file").c_str(), 0100000)) << "no permission bits: nothing to set";
  EXPECT_EQ(permissions("file"), 0644u);

  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("elsewhere", Path("link").c_str()), 0);
  // The link's target is a folder whose mode could be changed, so following the link would show as
  // 0755 there. The call must fail and leave it at 0700.
  EXPECT_FALSE(h.setAttribute(Path("link").c_str(), 040755));
  EXPECT_EQ(permissions("elsewhere"), 0700u);
}

}  // namespace
