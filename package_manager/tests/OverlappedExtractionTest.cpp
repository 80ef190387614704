// Extraction while downloading, driven segment by segment as the engine writes them: an entry is
// extracted only once all its bytes are on disk (extra field and data descriptor included), the last
// segment of a file of an exact multiple of the segment size, refusals, failures and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "KivoUtils/UnzipHandler.h"
#include "package_manager/AssetKinds.h"
#include "package_manager/FileExtractManager.h"
#include "support/Sandbox.h"
#include "support/Trees.h"
#include "support/Workflow.h"
#include "support/ZipWriter.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The partial file as the engine writes it: full size from the start, segments filled one by one,
// each announced to the extractor after it is written.
class PartialDownload {
 public:
  PartialDownload(const std::string& path, std::string bytes, uint32_t segmentSize, FileExtractManager& extractor)
      : bytes_(std::move(bytes)), segmentSize_(segmentSize), extractor_(extractor) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(bytes_.size())), 0);
  }
  ~PartialDownload() { ::close(fd_); }
  int64_t segments() const { return static_cast<int64_t>((bytes_.size() + segmentSize_ - 1) / segmentSize_); }
  void write(int64_t index) {
    const size_t offset = static_cast<size_t>(index) * segmentSize_;
    const size_t length = std::min<size_t>(segmentSize_, bytes_.size() - offset);
    ASSERT_EQ(::pwrite(fd_, bytes_.data() + offset, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    extractor_.addSegmentInfo(index);
  }
  void writeAll() {
    for (int64_t i = segments() - 1; i >= 0; --i) write(i);
  }

 private:
  std::string bytes_;
  uint32_t segmentSize_;
  FileExtractManager& extractor_;
  int fd_ = -1;
};

class OverlappedExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    partial = sandbox.base() + "/asset.zip.qrmdownload";
    destination = sandbox.base() + "/extracted";
  }
  FileExtractManager::Job job(size_t total, uint32_t segmentSize) {
    FileExtractManager::Job j;
    j.partialPath = partial;
    j.destination = destination;
    j.totalSize = total;
    j.segmentSize = segmentSize;
    return j;
  }
  bool finished(FileExtractManager& extractor) {
    return WaitUntil([&] { return extractor.getStatus() != FileExtractManager::kExtracting; });
  }

  Sandbox sandbox;
  std::string partial, destination;
};

TEST_F(OverlappedExtractionTest, LastSegmentOfFilesEndingOnAndBetweenSegmentBoundaries) {
  struct Case {
    uint64_t total;
    uint32_t segment;
    int64_t last;
  } cases[] = {
      {1, 2097152, 0},          {2097151, 2097152, 0}, {2097152, 2097152, 0},
      {2097153, 2097152, 1},    {4194304, 2097152, 1}, {3 * 1048576, 1048576, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExtractManager::LastSegment(c.total, c.segment), c.last) << c.total;
}

TEST_F(OverlappedExtractionTest, AnEntryWaitsForItsExtraFieldAndDataDescriptor) {
  constexpr uint32_t kSegment = 4096;
  // "first" lies in segment 0. "second" starts in segment 0 too; its name, data and the 30-byte
  // header alone would end in segment 1, but its local extra field and its data descriptor take it
  // into segment 2. A stored "tail" keeps the end of the file well behind.
  ZipEntry first = ZipEntry::File("first.bin", ZipWriter::Noise(3000, 1));
  first.deflate = false;
  ZipEntry second = ZipEntry::File("dir/second.bin", ZipWriter::Noise(1500, 2));
  second.deflate = false;
  second.localExtra = 5000;
  second.dataDescriptor = true;
  ZipEntry tail = ZipEntry::File("tail.bin", ZipWriter::Noise(12000, 3));
  tail.deflate = false;
  const std::vector<ZipEntry> entries = {ZipEntry::Folder("dir/", 040750), first, second, tail,
                                         ZipEntry::Link("dir/link", "second.bin")};
  const std::string bytes = ZipWriter::Build(entries);
  FileExtractManager extractor(nullptr);
  PartialDownload download(partial, bytes, kSegment, extractor);
  ASSERT_GE(download.segments(), 6);
  ASSERT_TRUE(extractor.startThread(job(bytes.size(), kSegment)));
  // The end of the file first, as the engine fetches it, then the start; segment 2 comes last.
  for (int64_t i = download.segments() - 1; i >= 3; --i) download.write(i);
  download.write(0);
  download.write(1);
  ASSERT_TRUE(WaitUntil([&] { return Exists(destination + "/first.bin"); }));
  // Two more passes of the dispatcher over the waiting entry: it has looked at the segments there are.
  const uint64_t passes = extractor.getDispatchPasses();
  ASSERT_TRUE(WaitUntil([&] { return extractor.getDispatchPasses() >= passes + 2; }));
  EXPECT_FALSE(Exists(destination + "/dir/second.bin")) << "its extra field and descriptor reach into segment 2";
  EXPECT_EQ(extractor.getStatus(), FileExtractManager::kExtracting);
  download.write(2);
  ASSERT_TRUE(finished(extractor));
  EXPECT_EQ(extractor.getStatus(), FileExtractManager::kDone);
  const std::map<std::string, std::string> expected = {
      {"/dir", "folder"},
      {"/dir/second.bin", FileText(ZipWriter::Noise(1500, 2))},
      {"/dir/link", "link:second.bin"},
      {"/first.bin", FileText(ZipWriter::Noise(3000, 1))},
      {"/tail.bin", FileText(ZipWriter::Noise(12000, 3))},
  };
  EXPECT_EQ(TreeOf(destination), expected);
  struct stat st {};
  ASSERT_EQ(::lstat((destination + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "the folder entry's mode";
  EXPECT_EQ(extractor.getExtractedBytes(), 16500u);
}

TEST_F(OverlappedExtractionTest, AFileOfAnExactMultipleOfTheSegmentSizeIsExtracted) {
  constexpr uint32_t kSegment = 2097152;
  ZipEntry entry = ZipEntry::File("exact.bin", "");
  entry.deflate = false;
  const size_t overhead = ZipWriter::Build({entry}).size();
  entry.content = ZipWriter::Noise(2 * kSegment - overhead, 7);
  const std::string bytes = ZipWriter::Build({entry});
  ASSERT_EQ(bytes.size(), 2u * kSegment);
  FileExtractManager extractor(nullptr);
  PartialDownload download(partial, bytes, kSegment, extractor);
  ASSERT_EQ(download.segments(), 2);
  ASSERT_TRUE(extractor.startThread(job(bytes.size(), kSegment)));
  download.writeAll();
  ASSERT_TRUE(finished(extractor));
  EXPECT_EQ(extractor.getStatus(), FileExtractManager::kDone);
  EXPECT_EQ(TreeOf(destination), (std::map<std::string, std::string>{{"/exact.bin", FileText(entry.content)}}));
}

// An archive that lists one name several times leaves its last entry, as a whole extraction does.
// (Each entry went to a thread of its own, and whichever ended last was kept: any of them.)
TEST_F(OverlappedExtractionTest, OfEntriesWithOneNameTheLastIsKept) {
  std::vector<ZipEntry> entries;
  for (char c = 'A'; c <= 'H'; ++c) {
    ZipEntry e = ZipEntry::File("dup.txt", std::string(300000, c));
    e.deflate = false;
    entries.push_back(e);
  }
  entries.push_back(ZipEntry::File("other.txt", "other"));
  const std::string bytes = ZipWriter::Build(entries);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(destination);
    FileExtractManager extractor(nullptr);
    PartialDownload download(partial, bytes, 65536, extractor);
    ASSERT_TRUE(extractor.startThread(job(bytes.size(), 65536)));
    download.writeAll();
    ASSERT_TRUE(finished(extractor));
    EXPECT_EQ(extractor.getStatus(), FileExtractManager::kDone);
    EXPECT_EQ(TreeOf(destination), (std::map<std::string, std::string>{
                                       {"/dup.txt", FileText(std::string(300000, 'H'))}, {"/other.txt", FileText("other")}}));
  }
}

// Names spelled differently that name one file ("a/b", "./a/b", "a//b") are one file: only the last
// entry is written, as a whole extraction leaves it. (Each spelling counted as a file of its own and
// went to a thread of its own; the later one truncated the file while the first still wrote to it,
// leaving a mix of both.)
TEST_F(OverlappedExtractionTest, EntriesWhoseNamesResolveToOneFileLeaveTheLast) {
  constexpr uint32_t kSegment = 65536;
  const std::string first(3 << 20, 'A'), last(1 << 20, 'B');
  struct Case {
    const char* first;
    const char* last;
    const char* file;
  } cases[] = {
      {"big.bin", "./big.bin", "/big.bin"},
      {"d/big.bin", "d//big.bin", "/d/big.bin"},
      {"./d/./big.bin", "d/big.bin", "/d/big.bin"},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.last + ", run " + std::to_string(run));
      destination = sandbox.base() + "/extracted-" + std::to_string(&c - cases) + "-" + std::to_string(run);
      std::vector<ZipEntry> entries = {ZipEntry::File(c.first, first), ZipEntry::File(c.last, last)};
      for (ZipEntry& e : entries) e.deflate = false;
      const std::string bytes = ZipWriter::Build(entries);
      FileExtractManager extractor(nullptr);
      PartialDownload download(partial, bytes, kSegment, extractor);
      ASSERT_TRUE(extractor.startThread(job(bytes.size(), kSegment)));
      download.writeAll();
      ASSERT_TRUE(finished(extractor));
      EXPECT_EQ(extractor.getStatus(), FileExtractManager::kDone);
      std::map<std::string, std::string> expected = {{c.file, FileText(last)}};
      if (std::string(c.file).rfind("/d/", 0) == 0) expected["/d"] = "folder";
      EXPECT_EQ(TreeOf(destination), expected);
    }
  }
}

// Modes that would let other users write are cut down to the owner's write permission, both for
// files and for the folder modes applied after the files are in.
TEST_F(OverlappedExtractionTest, NothingIsLeftWritableByOtherUsers) {
  constexpr uint32_t kSegment = 4096;
  const std::vector<ZipEntry> entries = {ZipEntry::Folder("open/", 040777),
                                         ZipEntry::File("open/tool", "run me", 0100777),
                                         ZipEntry::File("open/data", "read me", 0100666)};
  const std::string bytes = ZipWriter::Build(entries);
  FileExtractManager extractor(nullptr);
  PartialDownload download(partial, bytes, kSegment, extractor);
  ASSERT_TRUE(extractor.startThread(job(bytes.size(), kSegment)));
  download.writeAll();
  ASSERT_TRUE(finished(extractor));
  ASSERT_EQ(extractor.getStatus(), FileExtractManager::kDone);
  for (const auto& [name, mode] : std::map<std::string, mode_t>{{"open", 0755}, {"open/tool", 0755}, {"open/data", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((destination + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}

// Folders are made and their modes applied from the destination down, never through a link found
// there: a link on an entry's way fails the extraction with nothing made or changed where it leads,
// and a folder entry that names the destination itself ("./") leaves its mode alone. A whole
// extraction of the same archive does the same.
TEST_F(OverlappedExtractionTest, FoldersAreNeverMadeOrChangedThroughALinkNorIsTheDestinationReModed) {
  const std::string outside = sandbox.base() + "/outside";
  const std::vector<ZipEntry> throughLink = {ZipEntry::Folder("sub/exist/", 040755),
                                             ZipEntry::Folder("sub/exist/new/", 040755), ZipEntry::File("f", "x")};
  const std::vector<ZipEntry> dotFolder = {ZipEntry::Folder("./", 040755), ZipEntry::File("f", "x")};
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    bool linkInDestination;
    int32_t status;
  } cases[] = {
      {"folder entries through a link in the destination", throughLink, true, FileExtractManager::kFailed},
      {"a folder entry naming the destination", dotFolder, false, FileExtractManager::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ZipWriter::Build(c.entries);
    const std::string whole = sandbox.base() + "/whole.zip";
    WriteFile(whole, bytes);
    for (const bool overlapped : {true, false}) {
      SCOPED_TRACE(overlapped ? "while downloading" : "whole");
      std::filesystem::remove_all(outside);
      ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((outside + "/exist").c_str(), 0700), 0);
      destination = sandbox.base() + "/extracted-" + std::to_string(&c - cases) + (overlapped ? "-o" : "-w");
      ASSERT_EQ(::mkdir(destination.c_str(), 0700), 0);
      if (c.linkInDestination) {
        ASSERT_EQ(::symlink("../outside", (destination + "/sub").c_str()), 0);
      }
      int32_t status = FileExtractManager::kFailed;
      if (overlapped) {
        FileExtractManager extractor(nullptr);
        PartialDownload download(partial, bytes, 4096, extractor);
        ASSERT_TRUE(extractor.startThread(job(bytes.size(), 4096)));
        download.writeAll();
        ASSERT_TRUE(finished(extractor));
        status = extractor.getStatus();
      } else {
        KivoUtils::UnzipHandler handler(nullptr);
        if (handler.unzip(whole.c_str(), destination.c_str(), false, KivoUtils::UnzipHandler::kEntryMode))
          status = FileExtractManager::kDone;
      }
      EXPECT_EQ(status, c.status);
      struct stat st {};
      ASSERT_EQ(::lstat((outside + "/exist").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder behind the link";
      EXPECT_FALSE(Exists(outside + "/exist/new"));
      ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << "the destination";
    }
  }
}

// An archive whose entries declare more than the destination's volume has free is refused before
// a byte is written, as a whole extraction refuses it: a small archive must not fill the volume.
// Here 1,000 entries each claim nearly 4 GiB; no folder of the archive is made either.
TEST_F(OverlappedExtractionTest, AnArchiveThatDeclaresMoreThanTheVolumeHasFreeIsRefusedBeforeAnyWrite) {
  constexpr uint32_t kClaimed = 0xFFFFFF00u;
  std::vector<ZipEntry> entries = {ZipEntry::File("Tool.app/Contents/Info/first.txt", "written first")};
  for (int i = 0; i < 1000; ++i) {
    ZipEntry e = ZipEntry::File("Tool.app/Contents/Big/claim" + std::to_string(i) + ".bin", "x");
    e.declaredSize = kClaimed;
    entries.push_back(e);
  }
  ::mkdir(destination.c_str(), 0755);
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(destination.c_str(), &volume), 0);
  if (static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize) > 1000.0 * kClaimed)
    GTEST_SKIP() << "the volume has more free space than the archive claims";
  const std::string bytes = ZipWriter::Build(entries);
  FileExtractManager extractor(nullptr);
  PartialDownload download(partial, bytes, 4096, extractor);
  ASSERT_TRUE(extractor.startThread(job(bytes.size(), 4096)));
  download.writeAll();
  ASSERT_TRUE(finished(extractor));
  EXPECT_EQ(extractor.getStatus(), FileExtractManager::kFailed);
  EXPECT_TRUE(std::filesystem::is_empty(destination)) << "nothing is extracted from a refused archive";
}

TEST_F(OverlappedExtractionTest, BadEntriesFailTheExtraction) {
  ZipEntry corrupt = ZipEntry::File("corrupt.bin", ZipWriter::Noise(9000, 4));
  corrupt.wrongCRC = true;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a wrong CRC", ZipWriter::Build({ZipEntry::File("good.txt", "good"), corrupt})},
      {"an entry leaving the folder", ZipWriter::Build({ZipEntry::File("../escaped.txt", "out")})},
      {"an absolute entry", ZipWriter::Build({ZipEntry::File(sandbox.base() + "/escaped.txt", "out")})},
      {"a link leaving the folder", ZipWriter::Build({ZipEntry::Link("up", "../escaped.txt"), ZipEntry::File("a", "b")})},
      {"not a ZIP", ZipWriter::Noise(20000, 9)},
      {"a cut central directory", ZipWriter::Build({ZipEntry::File("a", ZipWriter::Noise(9000, 5))}).substr(0, 9050)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileExtractManager extractor(nullptr);
    PartialDownload download(partial, c.bytes, 4096, extractor);
    ASSERT_TRUE(extractor.startThread(job(c.bytes.size(), 4096)));
    download.writeAll();
    ASSERT_TRUE(finished(extractor));
    EXPECT_EQ(extractor.getStatus(), FileExtractManager::kFailed);
    EXPECT_FALSE(Exists(sandbox.base() + "/escaped.txt"));
  }
}

TEST_F(OverlappedExtractionTest, ACancelStopsEveryThreadAndMakesNoLinks) {
  const std::string bytes = ZipWriter::Build({ZipEntry::Link("link", "a.bin"), ZipEntry::File("a.bin", ZipWriter::Noise(20000, 3)),
                                              ZipEntry::File("b.bin", ZipWriter::Noise(20000, 4))});
  auto extractor = std::make_unique<FileExtractManager>(nullptr);
  PartialDownload download(partial, bytes, 4096, *extractor);
  ASSERT_TRUE(extractor->startThread(job(bytes.size(), 4096)));
  // The end of the file, but not the start of "a.bin": the entry list is read and waits.
  for (int64_t i = download.segments() - 1; i >= 3; --i) download.write(i);
  // The dispatcher passes over the entries that wait: the list was read, and nothing can start.
  ASSERT_TRUE(WaitUntil([&] { return extractor->getDispatchPasses() >= 2; }));
  EXPECT_EQ(extractor->getStatus(), FileExtractManager::kExtracting);
  extractor->closeExtractor();
  const auto start = std::chrono::steady_clock::now();
  extractor.reset();  // waits for the threads
  // Only a hang guard: the threads see the cancel at their next pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(Exists(destination + "/link"));
  EXPECT_FALSE(Exists(destination + "/a.bin"));

  // A start that cannot work fails at once.
  FileExtractManager empty(nullptr);
  EXPECT_FALSE(empty.startThread(job(0, 4096)));
  EXPECT_EQ(empty.getStatus(), FileExtractManager::kFailed);
}

// A list of many entries whose central directory starts well before the last two segments, the
// first that the extractor waits for: it opens the archive while the start of that directory is
// still zeros, and must read the list once the directory is on disk.
std::vector<ZipEntry> ManyEntries(int count) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(ZipEntry::File("a-folder-with-a-long-name/entry-" + std::to_string(i) + ".txt",
                                     "entry " + std::to_string(i)));
  return entries;
}

std::map<std::string, std::string> TreeOfEntries(const std::vector<ZipEntry>& entries) {
  std::map<std::string, std::string> tree = {{"/a-folder-with-a-long-name", "folder"}};
  for (const ZipEntry& e : entries) tree["/" + e.name] = FileText(e.content);
  return tree;
}

TEST_F(OverlappedExtractionTest, TheListIsReadOnceTheCentralDirectoryIsOnDisk) {
  constexpr uint32_t kSegment = 1024;
  const std::vector<ZipEntry> entries = ManyEntries(400);
  const std::string bytes = ZipWriter::Build(entries);
  FileExtractManager extractor(nullptr);
  PartialDownload download(partial, bytes, kSegment, extractor);
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_LT(static_cast<int64_t>(central / kSegment), download.segments() - 10);
  ASSERT_TRUE(extractor.startThread(job(bytes.size(), kSegment)));
  download.write(download.segments() - 1);
  download.write(download.segments() - 2);
  // Time for the extractor to open the archive with only its end on disk (it looks every 100 ms);
  // nothing is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(extractor.getStatus(), FileExtractManager::kExtracting);
  for (int64_t i = download.segments() - 3; i >= 0; --i) download.write(i);
  ASSERT_TRUE(finished(extractor));
  EXPECT_EQ(extractor.getStatus(), FileExtractManager::kDone);
  EXPECT_EQ(TreeOf(destination), TreeOfEntries(entries));
}

TEST_F(OverlappedExtractionTest, ACentralDirectoryShorterThanItsCountFails) {
  const std::vector<ZipEntry> entries = ManyEntries(400);
  const std::string good = ZipWriter::Build(entries);
  const size_t central = good.find(std::string("PK\x01\x02", 4));
  // The signature of the 201st central record damaged.
  size_t record = central;
  for (int i = 0; i < 200; ++i) record = good.find(std::string("PK\x01\x02", 4), record + 4);
  std::string damaged = good;
  damaged[record + 3] = 0x7f;
  // The end record counting one entry more than the directory holds.
  std::string overCounted = good;
  const size_t end = good.size() - 22;
  for (size_t field : {end + 8, end + 10}) overCounted[field] = static_cast<char>(entries.size() + 1 - 256);
  ASSERT_EQ(static_cast<unsigned char>(overCounted[end + 9]), 1u) << "401 = 0x0191";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"a damaged central record", damaged}, {"an end record counting more entries", overCounted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destination = sandbox.base() + "/extracted-" + std::to_string(&c - cases);
    FileExtractManager extractor(nullptr);
    PartialDownload download(partial, c.bytes, 1024, extractor);
    ASSERT_TRUE(extractor.startThread(job(c.bytes.size(), 1024)));
    download.writeAll();
    ASSERT_TRUE(finished(extractor));
    EXPECT_EQ(extractor.getStatus(), FileExtractManager::kFailed) << TreeOf(destination).size() << " paths extracted";
  }
}

TEST_F(OverlappedExtractionTest, SegmentsMissingWhenTheDownloadEndsFailTheExtraction) {
  constexpr uint32_t kSegment = 4096;
  const std::vector<ZipEntry> entries = {ZipEntry::File("a.bin", ZipWriter::Noise(10000, 1)),
                                         ZipEntry::File("b.bin", ZipWriter::Noise(10000, 2))};
  const std::string bytes = ZipWriter::Build(entries);
  const int64_t last = FileExtractManager::LastSegment(bytes.size(), kSegment);
  ASSERT_GE(last, 4);
  struct Case {
    const char* name;
    std::vector<int64_t> missing;  // segments the download never wrote
    int32_t status;
  } cases[] = {
      {"the last segment (the server's file is shorter)", {last}, FileExtractManager::kFailed},
      {"the last two", {last - 1, last}, FileExtractManager::kFailed},
      {"one in the middle of an entry", {1}, FileExtractManager::kFailed},
      {"none", {}, FileExtractManager::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destination = sandbox.base() + "/extracted-" + std::to_string(&c - cases);
    FileExtractManager extractor(nullptr);
    PartialDownload download(partial, bytes, kSegment, extractor);
    ASSERT_TRUE(extractor.startThread(job(bytes.size(), kSegment)));
    for (int64_t i = download.segments() - 1; i >= 0; --i)
      if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) download.write(i);
    extractor.setDownloadComplete();
    ASSERT_TRUE(finished(extractor));
    EXPECT_EQ(extractor.getStatus(), c.status);
    if (c.status == FileExtractManager::kDone) {
      EXPECT_EQ(TreeOf(destination), (std::map<std::string, std::string>{
                                         {"/a.bin", FileText(entries[0].content)}, {"/b.bin", FileText(entries[1].content)}}));
    }
  }
}

}  // namespace

namespace {

// Archives cut short or with damaged central directories, from a fixed seed: both extractions end
// (done or failed, never hanging or crashing) and write nothing outside their folder.
TEST_F(OverlappedExtractionTest, DamagedArchivesEndCleanlyInBothExtractions) {
  const std::string good = ZipWriter::Build({ZipEntry::Folder("a/"), ZipEntry::File("a/one.txt", std::string(5000, 'o')),
                                             ZipEntry::File("a/two.bin", ZipWriter::Noise(9000, 8)),
                                             ZipEntry::Link("a/link", "one.txt"), ZipEntry::File("three", "3")});
  std::mt19937 random(20261212);
  for (int round = 0; round < 24; ++round) {
    std::string bytes = good;
    if (round % 2 == 0) {
      bytes.resize(std::uniform_int_distribution<size_t>(1, good.size() - 1)(random));
    } else {
      // Bytes of the central directory and its end record changed.
      const size_t first = good.find(std::string("PK\x01\x02", 4));
      for (int i = 0; i < 3; ++i)
        bytes[std::uniform_int_distribution<size_t>(first, bytes.size() - 1)(random)] ^=
            static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
    }
    SCOPED_TRACE(round);
    const std::string whole = sandbox.base() + "/whole.zip", folder = sandbox.base() + "/r" + std::to_string(round);
    WriteFile(whole, bytes);
    {
      KivoUtils::UnzipHandler handler(nullptr);
      ZIPAsset::unZipWithRetry(handler, whole, folder + "/plain", 1);
    }
    destination = folder + "/overlapped";
    FileExtractManager extractor(nullptr);
    PartialDownload download(partial, bytes, 1024, extractor);
    ASSERT_TRUE(extractor.startThread(job(bytes.size(), 1024)));
    download.writeAll();
    ASSERT_TRUE(finished(extractor));
    const int32_t status = extractor.getStatus();
    EXPECT_TRUE(status == FileExtractManager::kDone || status == FileExtractManager::kFailed) << status;
  }
  for (const char* name : {"one.txt", "two.bin", "three", "link"}) EXPECT_FALSE(Exists(sandbox.base() + "/" + name));
}

}  // namespace
