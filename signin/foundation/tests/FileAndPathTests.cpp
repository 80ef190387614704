// Path texts, whole files, the environment and "/tmp/" override files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/foundation/platform/PlatformUtils.h"
#include "support/SigninSandbox.h"

using namespace zubro::vek::internal;
using kivo::test::SigninSandbox;

namespace {

TEST(PathTextTest, PathOperationsFollowThePlatformRules) {
  struct Case {
    const char* op;
    const char* path;
    const char* arg;
    const char* result;
  };
  const Case cases[] = {
      {"append", "/a/b", "c", "/a/b/c"},     {"append", "/a/b/", "/c", "/a/b/c"},
      {"append", "/", "c", "/c"},            {"append", "", "c", "c"},
      {"remove", "/a/b/c", "", "/a/b"},      {"remove", "/a", "", "/"},
      {"remove", "a", "", ""},               {"remove", "/a/b/", "", "/a"},
      {"appendExt", "/a/log", "trace", "/a/log.trace"},
      {"removeExt", "/a/x.log", "", "/a/x"}, {"removeExt", "/a.b/c", "", "/a.b/c"},
      {"removeExt", "/a/.hidden", "", "/a/.hidden"},
      {"replaceExt", "/f/VekClientDefault.log", "debug", "/f/VekClientDefault.debug"},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    const std::string op = c.op;
    if (op == "append") FileSystemUtils::AppendPathComponent(p, c.arg);
    if (op == "remove") FileSystemUtils::RemoveLastPathComponent(p);
    if (op == "appendExt") FileSystemUtils::AppendExtension(p, c.arg);
    if (op == "removeExt") FileSystemUtils::RemoveExtension(p);
    if (op == "replaceExt") FileSystemUtils::ReplaceExtension(p, c.arg);
    EXPECT_EQ(c.result, p) << c.op << " " << c.path;
  }
}

TEST(PathTextTest, ExtensionsAndNames) {
  struct Case {
    const char* path;
    bool found;
    const char* extension;
  };
  const Case cases[] = {{"/a.b/c", true, "b/c"}, {"name.", true, ""}, {"name", false, "unchanged"},
                        {"", false, "unchanged"}, {"x.log", true, "log"}};
  for (const Case& c : cases) {
    std::string ext = "unchanged";
    EXPECT_EQ(c.found, FileSystemUtils::GetExtension(c.path, ext)) << c.path;
    EXPECT_EQ(c.extension, ext) << c.path;
  }
  EXPECT_TRUE(FileSystemUtils::IsFileNameOnly("VekClient_default.log"));
  EXPECT_FALSE(FileSystemUtils::IsFileNameOnly("logs/VekClient_default.log"));
  std::string name = "old";
  FileSystemUtils::GetFileName("/a/b/file.txt", name);
  EXPECT_EQ("file.txt", name);
}

struct FileTest : public ::testing::Test {
  SigninSandbox sandbox;
  std::string dir() const { return sandbox.base(); }
};

TEST_F(FileTest, CopyAndReadTakeWholeFilesOfEverySize) {
  for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(100000)}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    SigninSandbox::Write(dir() + "/src", content);
    ASSERT_TRUE(FileSystemUtils::CopyFile(dir() + "/src", dir() + "/dst")) << size;
    EXPECT_EQ(content, SigninSandbox::Read(dir() + "/dst")) << size;
    std::string read = "prefix";
    ASSERT_TRUE(FileSystemUtils::ReadFile(dir() + "/src", read));
    EXPECT_EQ("prefix" + content, read) << size;
  }
}

TEST_F(FileTest, CopyReadsPastShortReadsToTheEnd) {
  // A source that delivers its bytes in pieces (a pipe) must still be copied whole.
  const std::string fifo = dir() + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(100, ::write(fd, std::string(100, 'a').data(), 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(5000, ::write(fd, std::string(5000, 'b').data(), 5000));
    ::close(fd);
  });
  EXPECT_TRUE(FileSystemUtils::CopyFile(fifo, dir() + "/dst"));
  writer.join();
  EXPECT_EQ(std::string(100, 'a') + std::string(5000, 'b'), SigninSandbox::Read(dir() + "/dst"));
}

TEST_F(FileTest, FailuresAreReported) {
  std::string out = "kept";
  EXPECT_FALSE(FileSystemUtils::ReadFile(dir() + "/missing", out));
  EXPECT_FALSE(FileSystemUtils::ReadFile(dir(), out));  // a folder cannot be read
  EXPECT_EQ("kept", out);
  EXPECT_FALSE(FileSystemUtils::CopyFile(dir() + "/missing", dir() + "/dst"));
  EXPECT_FALSE(FileSystemUtils::CopyFile(dir(), dir() + "/dst2"));  // read error, not success
  // Writing never follows a link.
  SigninSandbox::Write(dir() + "/victim", "keep");
  ASSERT_EQ(0, ::symlink((dir() + "/victim").c_str(), (dir() + "/link").c_str()));
  EXPECT_FALSE(FileSystemUtils::WriteFile(dir() + "/link", "x"));
  SigninSandbox::Write(dir() + "/src", "data");
  EXPECT_FALSE(FileSystemUtils::CopyFile(dir() + "/src", dir() + "/link"));
  EXPECT_EQ("keep", SigninSandbox::Read(dir() + "/victim"));
  if (::geteuid() == 0) {
    // A file another user owns is not written (nor emptied).
    SigninSandbox::Write(dir() + "/foreign", "theirs");
    ASSERT_EQ(0, ::chown((dir() + "/foreign").c_str(), 4242, 4242));
    EXPECT_FALSE(FileSystemUtils::WriteFile(dir() + "/foreign", "x"));
    EXPECT_EQ("theirs", SigninSandbox::Read(dir() + "/foreign"));
  }
  ASSERT_TRUE(FileSystemUtils::WriteFile(dir() + "/new", "abc"));
  ASSERT_TRUE(FileSystemUtils::WriteFile(dir() + "/new", "z"));
  EXPECT_EQ("z", SigninSandbox::Read(dir() + "/new"));
}

TEST_F(FileTest, ExistenceSizesListingAndFolders) {
  SigninSandbox::Write(dir() + "/f", "12345");
  ::mkdir((dir() + "/d").c_str(), 0700);
  ::symlink((dir() + "/f").c_str(), (dir() + "/l").c_str());
  SigninSandbox::Write(dir() + "/.hidden", "");
  EXPECT_TRUE(FileSystemUtils::FileExists(dir() + "/f"));
  EXPECT_FALSE(FileSystemUtils::FileExists(dir() + "/d"));
  EXPECT_TRUE(FileSystemUtils::DirectoryExists(dir() + "/d"));
  EXPECT_FALSE(FileSystemUtils::FileExists(""));
  int64_t size = 0, mtime = 0;
  ASSERT_TRUE(FileSystemUtils::GetFileSize(dir() + "/f", size));
  EXPECT_EQ(5, size);
  EXPECT_TRUE(FileSystemUtils::GetFileModificationTime(dir() + "/f", mtime));
  EXPECT_FALSE(FileSystemUtils::GetFileSize(dir() + "/none", size));
  std::vector<std::string> names{"first"};
  EXPECT_TRUE(FileSystemUtils::ListFiles(dir(), names));
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ((std::vector<std::string>{"first", ".hidden", "f"}), names);
  EXPECT_TRUE(FileSystemUtils::ListFiles(dir() + "/missing", names));
  EXPECT_EQ(3u, names.size());
  EXPECT_TRUE(FileSystemUtils::CreateDirectoryWithIntermediates(dir() + "/x/y/z"));
  EXPECT_TRUE(FileSystemUtils::DirectoryExists(dir() + "/x/y/z"));
  EXPECT_TRUE(FileSystemUtils::DeleteFile(dir() + "/f"));
  EXPECT_FALSE(FileSystemUtils::DeleteFile(dir() + "/f"));

  FileDescriptorHolder none;
  EXPECT_TRUE(none.Close());
  FileDescriptorHolder held(::open(dir().c_str(), O_RDONLY));
  EXPECT_TRUE(held.Close());
  EXPECT_EQ(-1, held.Get());
}

TEST_F(FileTest, TmpOverrideFileCountsOnlyAsOwnRegularFile) {
  PlatformUtils::SetTmpFolderForTesting(dir());
  std::string line = "unchanged";
  SigninSandbox::Write(dir() + "/TWO", "first\nsecond\n");
  EXPECT_TRUE(PlatformUtils::ReadTmpFileFirstLine("TWO", line));
  EXPECT_EQ("first", line);
  SigninSandbox::Write(dir() + "/EMPTY", "");
  EXPECT_TRUE(PlatformUtils::ReadTmpFileFirstLine("EMPTY", line));
  EXPECT_EQ("", line);
  line = "unchanged";
  EXPECT_FALSE(PlatformUtils::ReadTmpFileFirstLine("MISSING", line));
  ASSERT_EQ(0, ::symlink((dir() + "/TWO").c_str(), (dir() + "/LINK").c_str()));
  EXPECT_FALSE(PlatformUtils::ReadTmpFileFirstLine("LINK", line));
  ASSERT_EQ(0, ::mkfifo((dir() + "/FIFO").c_str(), 0600));
  EXPECT_FALSE(PlatformUtils::ReadTmpFileFirstLine("FIFO", line));
  EXPECT_EQ("unchanged", line);
  PlatformUtils::SetTmpFolderForTesting("");

  ::setenv("KIVO_SIGNIN_TEST_VAR", "v1", 1);
  EXPECT_TRUE(PlatformUtils::GetEnvironmentVariable("KIVO_SIGNIN_TEST_VAR", line));
  EXPECT_EQ("v1", line);
  EXPECT_FALSE(PlatformUtils::GetEnvironmentVariable("KIVO_SIGNIN_TEST_UNSET_VAR", line));
  std::string stamp;
  ASSERT_TRUE(PlatformUtils::GetTimestampForFileName(stamp));
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3}")));
}

}  // namespace
