/*
 * Exercises the number and file helpers and the random-access file class against real files in a
 * temporary folder. The free functions return success as a bool and give the reason through an
 * `error` argument. RIRFileUtil instead keeps its last error as a packet; it has to be opened with
 * init() before it reads or writes, and refuses writes after closeFile(). The fake clock lets a
 * test see how long a failed open slept between its attempts.
 */
#include "download_engine/RIRFileUtil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/FakeClock.h"
#include "support/Sandbox.h"

namespace {

// Returns the whole content as bytes. A file that cannot be opened gives an empty string, just
// like an empty file, so absence has to be checked separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RIRFileUtilTest : public ::testing::Test {
 protected:
  kivo::test::Sandbox sandbox;
  kivo::test::FakeClock clock;
  // Only joins the text; nothing is created at the path.
  std::string path(const std::string& name) const { return sandbox.base() + "/" + name; }
};

TEST_F(RIRFileUtilTest, NumberTexts) {
  // This parser is strict: the given length must consist of digits alone, without leading blanks.
  // An empty text is accepted as 0. The largest 64-bit value passes, and one more is refused.
  struct Case {
    const char* text;
    uint32_t length;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"12a", 3, false, 0},
      {"0042", 4, true, 42},
      {"", 0, true, 0},
      {" 7", 2, false, 0},
      {"18446744073709551615", 20, true, 18446744073709551615ull},
      {"18446744073709551616", 20, false, 0},  // would wrap
      {"123456789012345678901", 21, false, 0},
  };
  for (const auto& k : cases) {
    // Starts at 99 to show that the value is set to 0 on failure too, not left as it was.
    uint64_t value = 99;
    EXPECT_EQ(rirUtilities::getInt64FromString(k.text, k.length, value), k.ok) << k.text;
    EXPECT_EQ(value, k.value) << k.text;
  }
  // This parser is lenient: it skips leading blanks, stops at the first character that is no
  // digit, and reports success even for "x", which gives 0. Its result therefore cannot tell a bad
  // text from a real zero.
  struct Int32Case {
    const char* text;
    long value;
  } ints[] = {{"120", 120}, {"  42abc", 42}, {"x", 0}, {"-3", -3}};
  for (const auto& k : ints) {
    unsigned long value = 1;
    EXPECT_TRUE(rirUtilities::getInt32FromString(k.text, value));
    // The output is unsigned, so -3 arrives as a very large number and becomes -3 again only
    // through the cast.
    EXPECT_EQ(static_cast<long>(value), k.value) << k.text;
  }
  std::string text;
  // The largest value shows that the number is written as unsigned; a signed conversion would give
  // -1.
  rirUtilities::getStringFromInt64(18446744073709551615ull, text);
  EXPECT_EQ(text, "18446744073709551615");
}

TEST_F(RIRFileUtilTest, RenameNeverReplacesTheDestination) {
  const std::string partial = path("f.qrmdownload"), final = path("f");
  std::ofstream(partial) << "new";
  int error = 0;
  // The destination comes first and the source second, the reverse of the C function rename().
  ASSERT_TRUE(rirUtilities::renameFile(final, partial, error));
  EXPECT_EQ(ReadFile(final), "new");
  EXPECT_FALSE(rirUtilities::isFilePresent(partial));
  std::ofstream(partial) << "newer";
  EXPECT_FALSE(rirUtilities::renameFile(final, partial, error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadFile(final), "new");
  EXPECT_FALSE(rirUtilities::renameFile("", partial, error));
}

TEST_F(RIRFileUtilTest, FilesAndFolders) {
  int error = 0;
  const std::string file = path("a/b/c.bin");
  // The parent folders are missing and createFile() does not make them, hence ENOENT.
  EXPECT_FALSE(rirUtilities::createFile(file, error));
  EXPECT_EQ(error, ENOENT);
  // Creates both levels, `a` and `a/b`, in one call.
  ASSERT_TRUE(rirUtilities::createDirectory(path("a/b"), error));
  ASSERT_TRUE(rirUtilities::createFile(file, error));
  EXPECT_TRUE(rirUtilities::isDirectoryPresent(file)) << "anything at the path counts";
  ASSERT_TRUE(rirUtilities::extendFileSize(file, error, 1000));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  // Despite its name the function sets the size exactly: it also cuts the file from 1000 bytes to
  // 10.
  ASSERT_TRUE(rirUtilities::extendFileSize(file, error, 10));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_FALSE(rirUtilities::extendFileSize(path("missing.bin"), error, 10)) << "a missing file is not a success";
  // Deleting a file that is not there succeeds, as the wanted state is already reached. An empty
  // path is an error, with the engine's own code -80 instead of an errno value.
  EXPECT_TRUE(rirUtilities::deleteFile(path("missing.bin"), error));
  EXPECT_FALSE(rirUtilities::deleteFile("", error));
  EXPECT_EQ(error, -80);
  EXPECT_TRUE(rirUtilities::deleteFile(file, error));
  EXPECT_FALSE(rirUtilities::isFilePresent(file));
  ASSERT_TRUE(rirUtilities::createFile(file, error));
  // Removes the folder with its content: `a` still holds `b` and the file that was just created
  // again.
  EXPECT_TRUE(rirUtilities::deleteDirectory(path("a"), error));
  EXPECT_FALSE(rirUtilities::isDirectoryPresent(path("a")));
  std::ofstream(path("plain")) << "x";
  EXPECT_FALSE(rirUtilities::createDirectory(path("plain/sub"), error));
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(RIRFileUtilTest, QuotaArithmetic) {
  // A soft limit, when set, is the one that counts: 500 - 400 leaves 100 although the hard limit
  // is 1000. Use beyond the limit gives 0 instead of wrapping below zero. With both limits 0 there
  // is no quota, and the result is 0 instead of 1.
  struct Case {
    uint64_t hard, soft, used;
    int result;
    uint64_t available;
  } cases[] = {
      {1000, 0, 400, 1, 600},
      {1000, 500, 400, 1, 100},
      {1000, 500, 900, 1, 0},
      {0, 0, 400, 0, 0},
  };
  for (const auto& k : cases) {
    uint64_t available = 0;
    EXPECT_EQ(rirUtilities::quotaAvailableFromLimits(k.hard, k.soft, k.used, available), k.result);
    EXPECT_EQ(available, k.available);
  }
}

TEST_F(RIRFileUtilTest, RandomAccessReadsAndWrites) {
  int error = 0;
  const std::string file = path("data.bin");
  ASSERT_TRUE(rirUtilities::createFile(file, error));
  RIRFileUtil util;
  ASSERT_TRUE(util.init(file));
  // The later part is written first, which leaves bytes 5 to 9 as a gap. The file is 15 bytes long
  // from then on, and the second write does not change that.
  ASSERT_TRUE(util.writeSegment(10, "world", 5));
  ASSERT_TRUE(util.writeSegment(0, "hello", 5));
  char buffer[32] = {0};
  uint32_t got = 0;
  // Asks for 32 bytes where only 5 remain. A short read is a success, so callers have to use the
  // returned count and not the size they asked for.
  ASSERT_TRUE(util.readSegment(10, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 5u) << "fewer bytes at the end of the file";
  EXPECT_EQ(std::string(buffer, got), "world");
  uint8_t* all = nullptr;
  uint64_t size = 0;
  // Allocates the buffer itself, with one byte more than `size` that is set to zero. The caller
  // owns it and must release it with delete[].
  ASSERT_TRUE(util.readCompleteFile(all, size, 0));
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(all[15], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(all), 5), "hello");
  delete[] all;
  EXPECT_TRUE(util.flush());
  util.closeFile();
  EXPECT_FALSE(util.writeSegment(0, "x", 1));
}

TEST_F(RIRFileUtilTest, OpenAndWriteFailuresCarryMeaningfulCodes) {
  RIRFileUtil util;
  // Only the difference is compared, as the clock's total may already contain earlier sleeps.
  const uint64_t sleptBefore = clock.totalSleptMilliseconds();
  EXPECT_FALSE(util.init(path("absent.bin")));
  EXPECT_GE(clock.totalSleptMilliseconds() - sleptBefore, 500u) << "two attempts, 0.5 s apart";
  EXPECT_EQ(util.getLastError().type, ERROR_FILE_SYSTEM);
  // A missing file is reported with the general code 10030, while the path through a plain file
  // below keeps its errno value ENOTDIR.
  EXPECT_EQ(util.getLastError().code, 10030u);

  std::ofstream(path("file")) << "x";
  EXPECT_FALSE(util.init(path("file/inside")));
  EXPECT_EQ(util.getLastError().code, static_cast<uint64_t>(ENOTDIR));

  // Only a regular file of this user with a single name is opened: never a device, a link or a
  // second name of another file.
  std::ofstream(path("target")) << "keep";
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  // The hard link gives the target file two names, so it no longer meets the rule of a single
  // name.
  ASSERT_EQ(::link(path("target").c_str(), path("second").c_str()), 0);
  for (const std::string& refused : {std::string("/dev/full"), path("link"), path("second")}) {
    SCOPED_TRACE(refused);
    RIRFileUtil other;
    EXPECT_FALSE(other.init(refused));
    // All three refusals carry the same code, EACCES, whatever the kind of file.
    EXPECT_EQ(other.getLastError().code, static_cast<uint64_t>(EACCES));
  }
  int error = 0;
  EXPECT_FALSE(rirUtilities::createFile(path("link"), error)) << "a new file only";
  EXPECT_FALSE(rirUtilities::extendFileSize(path("link"), error, 100));
  std::string kept;
  // The content is still there, so neither the refused opens nor the two calls above wrote to or
  // cut the target through the link.
  std::getline(std::ifstream(path("target")), kept);
  EXPECT_EQ(kept, "keep");
}

TEST_F(RIRFileUtilTest, UserFolderIsTheConsoleUsersHome) {
  std::string home;
  ASSERT_TRUE(rirUtilities::utilGetUserFolderPath(home));
  // The answer has to be the sandbox's home, which keeps tests that use this folder out of the
  // real one.
  EXPECT_EQ(home, sandbox.home());
}

}  // namespace
