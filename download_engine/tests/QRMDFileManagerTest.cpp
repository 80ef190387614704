/*
 * Checks the on-disk state file of a segmented download, both byte for byte and through the
 * manager's own readers. The file is an 18-byte magic, then fixed 21-byte progress records for
 * slots 0 to k, then a tagged header block, so a slot starts at 18 + 21 * i and the block at 18 +
 * 21 * (k + 1). Tests build a file either with writeNewQRMDFile() or by hand, then reopen it with
 * init(), which needs an existing file. The later tests cover damaged input, closed managers and
 * the removal of leftover copies.
 */
#include "download_engine/QRMDFileManager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/FakeClock.h"
#include "support/Sandbox.h"

namespace {

// Binary mode keeps NUL bytes and line feeds as they are; a file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // the file is closed before the caller opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds the expected 21-byte slot: the number right-aligned with spaces in 20 columns, then a
// line feed. The largest 64-bit value has exactly 20 digits, so the width never grows.
std::string Record(uint64_t value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%20lu\n", static_cast<unsigned long>(value));
  return buffer;
}

// The map sorts its keys, which fixes the order of the entries in the written block and lets the
// layout test compare it as one string.
const std::map<std::string, std::string> kHeaders = {
    {"DOWNLOAD_START_ADDRESS", "0"}, {"ETAG", "\"e1\""},         {"FILE_SIZE", "10485760"},
    {"NO_Of_BYTES_TO_DOWNLOAD", "10485760"}, {"SEGMENT_SIZE", "2097152"}, {"SERVER_PATH", "http://h/f.zip"},
};

class QRMDFileManagerTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
  kivo::test::FakeClock clock;
  // Must stay below sandbox: members are initialised in declaration order and this one calls
  // sandbox.base().
  std::string statePath = sandbox.base() + "/f.zip.qrmdownload.qrmd";
};

TEST_F(QRMDFileManagerTest, LayoutIsByteExact) {
  // 10 MiB in 2 MiB segments: k = 5, records at 18..123, the header block at 144.
  QRMDFileManager m;
  ASSERT_TRUE(m.writeNewQRMDFile(statePath, kHeaders, 5));
  ASSERT_TRUE(m.updateQRMDSegmentData(0, 2097152));
  ASSERT_TRUE(m.updateQRMDSegmentData(4, 262144));
  m.close();

  std::string block;
  QRMDFileManager::constructHeadersString(kHeaders, block);
  EXPECT_EQ(block,
            "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"e1\"@END@@START@FILE_SIZE{|}10485760@END@"
            "@START@NO_Of_BYTES_TO_DOWNLOAD{|}10485760@END@@START@SEGMENT_SIZE{|}2097152@END@"
            "@START@SERVER_PATH{|}http://h/f.zip@END@</headers>");
  std::string expected = "Zubro_Download_001";
  // With k = 5 the records take 6 * 21 = 126 bytes, so the header block begins at 18 + 126 = 144.
  // Slot 4 sits at 18 + 4 * 21 = 102.
  expected += Record(2097152);             // slot 0 at 18
  expected += std::string(21 * 3, '\0');  // slots 1..3 never written
  expected += Record(262144);              // slot 4 at 102
  expected += std::string(21, '\0');      // slot 5 unused, at 123
  ASSERT_EQ(expected.size(), 144u);
  expected += block;
  EXPECT_EQ(ReadFile(statePath), expected);
}

TEST_F(QRMDFileManagerTest, RoundTrip) {
  QRMDFileManager writer;
  ASSERT_TRUE(writer.writeNewQRMDFile(statePath, kHeaders, 5));
  // Runs through slot k itself, and gives each slot a different value (7, 1007, up to 5007), so a
  // record read from the wrong offset would show.
  for (uint64_t i = 0; i <= 5; ++i) ASSERT_TRUE(writer.updateQRMDSegmentData(i, i * 1000 + 7));
  ASSERT_TRUE(writer.flush());
  writer.close();

  QRMDFileManager reader;
  ASSERT_TRUE(reader.init(statePath));
  EXPECT_TRUE(reader.validateQRMDFile());
  EXPECT_TRUE(reader.validateLayout(5));
  // With k = 4 the header block would have to start at 18 + 5 * 21 = 123, where this file has slot
  // 5.
  EXPECT_FALSE(reader.validateLayout(4));
  std::map<std::string, std::string> headers;
  ASSERT_TRUE(reader.readHeaders(headers));
  EXPECT_EQ(headers, kHeaders);
  for (uint64_t i = 0; i <= 5; ++i) {
    uint64_t n = 0;
    ASSERT_TRUE(reader.getBytesDownloadedForSegment(i, n));
    EXPECT_EQ(n, i * 1000 + 7);
  }
  // The durable write leaves nothing else in the folder.
  int entries = 0;
  // A temporary copy left behind would carry the state file's name too and raise the count to 2.
  DIR* dir = opendir(sandbox.base().c_str());
  while (dirent* e = readdir(dir)) entries += e->d_name[0] != '.' && std::string(e->d_name).find("qrmd") != std::string::npos;
  closedir(dir);
  EXPECT_EQ(entries, 1);
}

TEST_F(QRMDFileManagerTest, WrittenStepByStepLikeTheSession) {
  // 5 MiB + 1 byte in 1 MiB segments: 6 segments, k = 5, header block at 144.
  int error = 0;
  // init() does not create the file, so this path has to make it first.
  ASSERT_TRUE(rirUtilities::createFile(statePath, error));
  QRMDFileManager m;
  ASSERT_TRUE(m.init(statePath));
  ASSERT_TRUE(m.writeQRMDMetaInfoString());
  ASSERT_TRUE(m.writeHeaders(kHeaders, 5));
  // Starts non-zero so that the check below proves the call stored 0.
  uint64_t n = 99;
  ASSERT_TRUE(m.getBytesDownloadedForSegment(0, n)) << "slot 0 still holds the magic's line feed";
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(m.updateQRMDSegmentData(5, 1));
  ASSERT_TRUE(m.getBytesDownloadedForSegment(5, n));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(m.validateLayout(5));
  // Slot 5 starts at 18 + 5 * 21 = 123, and its record ends right before the header block at 144.
  EXPECT_EQ(ReadFile(statePath).substr(123, 21), Record(1));
}

TEST_F(QRMDFileManagerTest, RecordsAreReadStrictly) {
  // A slot is accepted if it is all NUL, meaning 0, or if it holds digits after optional spaces
  // and ends in a line feed. Leading zeros are allowed; a blank number, a letter, a missing line
  // feed or a value past 64 bits is refused.
  struct Case {
    std::string slot;
    bool ok;
    uint64_t value;
  } cases[] = {
      {std::string(19, ' ') + "7\n", true, 7},
      {std::string(21, '\0'), true, 0},
      {"00000000000000000042\n", true, 42},
      {std::string(19, ' ') + "x\n", false, 0},
      {std::string(20, ' ') + "\n", false, 0},
      {std::string(19, ' ') + "7 ", false, 0},
      {"99999999999999999999\n", false, 0},  // beyond 64 bits
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.slot);
    // Magic and line feed make 19 bytes, and 20 NULs bring the total to 39 = 18 + 21, the start of
    // slot 1.
    WriteFile(statePath, "Zubro_Download_001\n" + std::string(20, '\0') + k.slot);
    QRMDFileManager m;
    ASSERT_TRUE(m.init(statePath));
    uint64_t n = 12345;
    EXPECT_EQ(m.getBytesDownloadedForSegment(1, n), k.ok);
    // After a refusal the output value is left unchecked, so callers should go by the return
    // value.
    if (k.ok) {
      EXPECT_EQ(n, k.value);
    }
  }
  // A slot beyond the end of the file, and an index beyond any file, are refused.
  QRMDFileManager m;
  ASSERT_TRUE(m.init(statePath));
  uint64_t n = 0;
  // The file from the last case is 60 bytes long, while slot 9 would start at 18 + 9 * 21 = 207.
  EXPECT_FALSE(m.getBytesDownloadedForSegment(9, n));
  EXPECT_FALSE(m.getBytesDownloadedForSegment(QRMDFileManager::kMaxRecords, n));
  EXPECT_FALSE(m.updateQRMDSegmentData(QRMDFileManager::kMaxRecords, 1));
}

TEST_F(QRMDFileManagerTest, MagicCheck) {
  struct Case {
    std::string content;
    bool valid;
  } cases[] = {
      {"Zubro_Download_001", true},
      {"Zubro_Download_001\nanything", true},
      {"Zubro_Download_001XYZ", true},  // only the first 18 bytes are read
      {"Zubro_Download_002\n", false},
      {"Zubro_Download_00", false},
      {"", false},
      {"zubro_Download_001", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.content);
    WriteFile(statePath, k.content);
    QRMDFileManager m;
    // Opening does not judge the content: even an empty file or a wrong magic gets through init(),
    // and validateQRMDFile() is what tells them apart.
    ASSERT_TRUE(m.init(statePath));
    EXPECT_EQ(m.validateQRMDFile(), k.valid);
  }
}

TEST_F(QRMDFileManagerTest, HeaderBlockParsing) {
  // An entry splits at its first separator, so a value may contain {|}. Entries without one are
  // skipped, empty keys and values are kept, and the last of two equal keys wins. Both outer tags
  // must be present and in order.
  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"<headers>@START@A{|}1@END@@START@B{|}@END@</headers>", true, {{"A", "1"}, {"B", ""}}},
      {"<headers></headers>", true, {}},
      {"<headers>@START@noseparator@END@@START@{|}v@END@</headers>", true, {{"", "v"}}},
      {"<headers>@START@A{|}1@END@@START@A{|}2@END@</headers>", true, {{"A", "2"}}},
      {"<headers>@START@A{|}x{|}y@END@</headers>", true, {{"A", "x{|}y"}}},
      {"</headers><headers>", false, {}},
      {"<headers>@START@A{|}1@END@", false, {}},
      {"no block at all", false, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::map<std::string, std::string> out;
    EXPECT_EQ(QRMDFileManager::populateHeadersDictFromHeadersXml(k.text, out), k.ok);
    if (k.ok) {
      EXPECT_EQ(out, k.expected);
    }
  }
}

TEST_F(QRMDFileManagerTest, DamagedFilesAreRefused) {
  QRMDFileManager writer;
  ASSERT_TRUE(writer.writeNewQRMDFile(statePath, kHeaders, 5));
  writer.close();
  const std::string good = ReadFile(statePath);

  // Truncated inside the header block: the block cannot be parsed.
  WriteFile(statePath, good.substr(0, good.size() - 5));
  {
    QRMDFileManager m;
    ASSERT_TRUE(m.init(statePath));
    std::map<std::string, std::string> headers;
    // The cut takes half of the closing tag, so the block has no end.
    EXPECT_FALSE(m.readHeaders(headers));
  }
  // Truncated inside the records: no header block, no layout.
  WriteFile(statePath, good.substr(0, 60));
  {
    QRMDFileManager m;
    ASSERT_TRUE(m.init(statePath));
    // The first 18 bytes survive the cut, so a good magic alone does not prove the file usable;
    // the layout check has to follow.
    EXPECT_TRUE(m.validateQRMDFile());
    EXPECT_FALSE(m.validateLayout(5));
    std::map<std::string, std::string> headers;
    EXPECT_FALSE(m.readHeaders(headers));
  }
  // A header block beyond its limit is not read into memory.
  WriteFile(statePath, "Zubro_Download_001\n<headers>" + std::string(QRMDFileManager::kMaxHeaderBlockBytes + 10, 'a'));
  {
    QRMDFileManager m;
    ASSERT_TRUE(m.init(statePath));
    std::map<std::string, std::string> headers;
    EXPECT_FALSE(m.readHeaders(headers));
  }
  // A reset file has neither magic nor headers.
  WriteFile(statePath, good);
  {
    QRMDFileManager m;
    ASSERT_TRUE(m.init(statePath));
    ASSERT_TRUE(m.resetQRMDFile());
    EXPECT_FALSE(m.validateQRMDFile());
    std::map<std::string, std::string> headers;
    EXPECT_FALSE(m.readHeaders(headers));
  }
}

TEST_F(QRMDFileManagerTest, ClosedAndMissingFiles) {
  QRMDFileManager m;
  uint64_t n = 0;
  std::map<std::string, std::string> headers;
  // Before init() each of these calls must report failure through its return value.
  EXPECT_FALSE(m.updateQRMDSegmentData(0, 1));
  EXPECT_FALSE(m.getBytesDownloadedForSegment(0, n));
  EXPECT_FALSE(m.writeQRMDMetaInfoString());
  EXPECT_FALSE(m.validateQRMDFile());
  EXPECT_FALSE(m.readHeaders(headers));
  EXPECT_FALSE(m.init(statePath));
  EXPECT_EQ(m.getLastError().type, ERROR_FILE_SYSTEM);

  // Creates the file and leaves the manager open on it, with no init() needed.
  ASSERT_TRUE(m.writeNewQRMDFile(statePath, kHeaders, 1));
  // Also closes the manager, as isOpen() shows next.
  ASSERT_TRUE(m.deleteQRMDFile());
  EXPECT_FALSE(m.isOpen());
  EXPECT_NE(access(statePath.c_str(), F_OK), 0);
  EXPECT_TRUE(m.deleteQRMDFile()) << "a missing file counts as deleted";
}

}  // namespace

// A run killed between making a new state file and giving it its name leaves that copy beside it
// (the name and mkostemp's six characters). The next state file written or opened there removes such copies:
// only regular files of the download's owner with one name, never a link, another user's file or
// a name of another shape.
TEST_F(QRMDFileManagerTest, CopiesLeftByAKilledRunAreRemovedAndNothingElse) {
  const std::string left = statePath + ".a1B2c3";
  WriteFile(left, "Zubro_Download_001\n");
  const std::string outside = sandbox.base() + "/outside";
  WriteFile(outside, "kept");
  // The setup below addresses these entries by index, so their order must match it.
  struct Kept {
    const char* name;
    std::string path;
  } kept[] = {
      {"a link", statePath + ".Lnk123"},
      {"another user's file", statePath + ".Nob0dy"},
      {"a file with a second name", statePath + ".Tw0nam"},
      {"seven characters", statePath + ".abcdefg"},
      {"not letters and digits", statePath + ".abc-ef"},
  };
  ASSERT_EQ(::symlink(outside.c_str(), kept[0].path.c_str()), 0);
  WriteFile(kept[1].path, "theirs");
  // Without root the test stops here, before the clean-up is exercised.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(kept[1].path.c_str(), 65534, 65534), 0);
  // Gives the outside file a second name, so its link count is 2.
  ASSERT_EQ(::link(outside.c_str(), kept[2].path.c_str()), 0);
  WriteFile(kept[3].path, "x");
  WriteFile(kept[4].path, "x");

  QRMDFileManager m;
  ASSERT_TRUE(m.writeNewQRMDFile(statePath, kHeaders, 5));
  struct stat st;
  // lstat looks at the name itself; stat would follow the link in kept[0] and report on its
  // target.
  EXPECT_NE(::lstat(left.c_str(), &st), 0) << "the copy a killed run left is still there";
  for (const Kept& k : kept) EXPECT_EQ(::lstat(k.path.c_str(), &st), 0) << k.name;
  EXPECT_EQ(ReadFile(outside), "kept");
  EXPECT_EQ(ReadFile(kept[1].path), "theirs");
  // Nothing else of the pattern is left: the new state file's own copy got its name.
  size_t copies = 0;
  // The trailing dot in the prefix leaves out the state file itself, so the five kept entries are
  // the whole expected count.
  if (DIR* d = ::opendir(sandbox.base().c_str())) {
    while (const dirent* e = ::readdir(d)) copies += std::string(e->d_name).rfind("f.zip.qrmdownload.qrmd.", 0) == 0;
    ::closedir(d);
  }
  EXPECT_EQ(copies, 5u);
}
