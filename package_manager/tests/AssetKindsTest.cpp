// Extraction of the asset kinds: a ZIP unzipped into the operation location (three attempts, entries
// and links kept inside it), a disk image attached at a private folder and copied over the
// operation location, and the image detached when the asset goes.
#include <errno.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "KivoUtils/UnzipHandler.h"
#include "kivo/DiskImageTool.h"
#include "package_manager/ActionBase.h"
#include "package_manager/AssetKinds.h"
#include "platform/FileWrites.h"
#include "support/Sandbox.h"
#include "support/Trees.h"
#include "support/ZipWriter.h"

using namespace kivo::test;
using namespace zubro::PackageDownloadManager;

namespace {

const std::string kImageTool = std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil";

std::string Element(const std::string& type) {
  return "<asset><asset_type>" + type +
         "</asset_type><asset_path>https://pkg.test/a</asset_path><validation_data>https://pkg.test/v.xml"
         "</validation_data><sequence_no>1</sequence_no><asset_size>10</asset_size><actions><action><name>extract"
         "</name><sequence_no>1</sequence_no></action></actions></asset>";
}

std::unique_ptr<AssetBase> MakeAsset(const std::string& type, const std::string& local, const std::string& location) {
  std::unique_ptr<AssetBase> asset(AssetFactory().create(Element(type), ""));
  if (asset) asset->setAssetRequiredPaths(local, location);
  return asset;
}

// The disk-image tool with the test's system root, as the installer starts it.
int RunImageTool(const Sandbox& sandbox, std::vector<std::string> args) {
  args.insert(args.begin(), kImageTool);
  std::vector<std::string> env = {"KIVO_SYSTEM_ROOT=" + sandbox.root(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class AssetKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = sandbox.base();
    location = base + "/product";
  }
  int32_t runActions(AssetBase& asset) {
    int32_t type = 0;
    int64_t code = 0;
    return asset.executeActions(type, code);
  }

  Sandbox sandbox;
  std::string base, location;
};

TEST_F(AssetKindsTest, AZipIsUnzippedIntoTheOperationLocation) {
  const std::vector<ZipEntry> entries = {
      ZipEntry::Folder("Kskt.app/"),
      ZipEntry::File("Kskt.app/run", "#!/bin/sh\n", 0100755),
      ZipEntry::File("Kskt.app/data.bin", ZipWriter::Noise(70000, 3)),
      ZipEntry::Link("Kskt.app/current", "data.bin"),
  };
  ASSERT_TRUE(ZipWriter::Write(base + "/a.zip", entries));
  auto asset = MakeAsset("ZIP", base + "/a.zip", location);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(runActions(*asset), AssetBase::kActionsDone);
  const std::map<std::string, std::string> expected = {
      {"/Kskt.app", "folder"},
      {"/Kskt.app/run", FileText("#!/bin/sh\n")},
      {"/Kskt.app/data.bin", FileText(ZipWriter::Noise(70000, 3))},
      {"/Kskt.app/current", "link:data.bin"},
  };
  EXPECT_EQ(TreeOf(location), expected);
  struct stat st {};
  ASSERT_EQ(::stat((location + "/Kskt.app/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AssetKindsTest, AZipThatCannotBeExtractedIsTriedThreeTimesAndNothingLeavesTheLocation) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"a wrong CRC", {ZipEntry::File("ok.txt", "fine"), [] {
                         ZipEntry e = ZipEntry::File("bad.txt", ZipWriter::Noise(5000, 1));
                         e.wrongCRC = true;
                         return e;
                       }()}},
      {"an entry leaving the folder", {ZipEntry::File("../escaped.txt", "out")}},
      {"an absolute entry", {ZipEntry::File(base + "/escaped.txt", "out")}},
      {"a link leaving the folder", {ZipEntry::Link("up", "../"), ZipEntry::File("ok.txt", "fine")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ZipWriter::Write(base + "/a.zip", c.entries));
    KivoUtils::UnzipHandler handler(nullptr);
    int starts = 0;
    handler.setCallback(
        [](KivoUtils::ZLibCBData* data) {
          if (data->state == 1) ++*static_cast<int*>(data->userData);
          return KivoUtils::ZLIB_CB_CONTINUE;
        },
        &starts);
    EXPECT_FALSE(ZIPAsset::unZipWithRetry(handler, base + "/a.zip", location, ZIPAsset::kUnzipAttempts));
    if (std::string(c.name) == "a wrong CRC") {
      EXPECT_EQ(starts, 6) << "both entries, three times";
    }
    auto asset = MakeAsset("ZIP", base + "/a.zip", location);
    EXPECT_EQ(runActions(*asset), AssetBase::kActionFailed);
    EXPECT_FALSE(Exists(base + "/escaped.txt"));
  }
  auto missing = MakeAsset("ZIP", base + "/none.zip", location);
  EXPECT_EQ(runActions(*missing), AssetBase::kActionFailed);
  ASSERT_TRUE(WriteFile(base + "/cut.zip", ZipWriter::Build({ZipEntry::File("a", ZipWriter::Noise(9000, 2))}).substr(0, 4000)));
  auto truncated = MakeAsset("ZIP", base + "/cut.zip", location);
  EXPECT_EQ(runActions(*truncated), AssetBase::kActionFailed);
}

using KivoUtils::UnzipHandler;

// What a ZIP will write into the operation location, before it is unpacked: each file its declared
// size in whole blocks of that folder's volume (an empty file none), and each folder one block, once,
// whether the archive lists it or an entry's path only passes it. A ZIP without an action to unpack
// it writes nothing; a damaged one, a missing one, or one with an entry that leaves the folder cannot
// tell. A disk image cannot tell before it is attached.
TEST_F(AssetKindsTest, AZipTellsTheRoomItWillTakeInTheOperationLocation) {
  ASSERT_EQ(::mkdir(location.c_str(), 0755), 0);
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(location.c_str(), &volume), 0);
  const uint64_t block = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  ASSERT_TRUE(ZipWriter::Write(base + "/a.zip", {ZipEntry::Folder("Kskt/"), ZipEntry::File("Kskt/one.txt", "1"),
                                                 ZipEntry::File("Kskt/empty", ""),
                                                 ZipEntry::File("Kskt/Contents/MacOS/data.bin", ZipWriter::Noise(block + 1, 3)),
                                                 ZipEntry::File("top.bin", ZipWriter::Noise(block, 4))}));
  auto asset = MakeAsset("ZIP", base + "/a.zip", location);
  ASSERT_NE(asset, nullptr);
  uint64_t room = 0;
  ASSERT_TRUE(asset->getExtractionRoom(room));
  // Folders Kskt, Kskt/Contents, Kskt/Contents/MacOS; files of 1, 0, block + 1 and block bytes.
  EXPECT_EQ(room, 3 * block + block + 0 + 2 * block + block);

  std::unique_ptr<AssetBase> unpackedByNothing(AssetFactory().create(
      "<asset><asset_type>ZIP</asset_type><asset_path>https://pkg.test/a</asset_path><validation_data>"
      "https://pkg.test/v.xml</validation_data><sequence_no>1</sequence_no><asset_size>10</asset_size></asset>",
      ""));
  ASSERT_NE(unpackedByNothing, nullptr);
  unpackedByNothing->setAssetRequiredPaths(base + "/a.zip", location);
  room = 1;
  EXPECT_TRUE(unpackedByNothing->getExtractionRoom(room));
  EXPECT_EQ(room, 0u);

  ASSERT_TRUE(WriteFile(base + "/cut.zip", ZipWriter::Build({ZipEntry::File("a", ZipWriter::Noise(9000, 2))}).substr(0, 4000)));
  ASSERT_TRUE(ZipWriter::Write(base + "/out.zip", {ZipEntry::File("../escaped.txt", "x")}));
  for (const char* archive : {"/cut.zip", "/none.zip", "/out.zip"}) {
    SCOPED_TRACE(archive);
    EXPECT_FALSE(MakeAsset("ZIP", base + archive, location)->getExtractionRoom(room));
  }
  EXPECT_FALSE(MakeAsset("ZIP", base + "/a.zip", base + "/no-such-folder")->getExtractionRoom(room));
  EXPECT_FALSE(MakeAsset("DMG", base + "/a.dmg", location)->getExtractionRoom(room));
}

// The volume fills up while the ZIP is unpacked (an injected full disk at the file-write seam): the
// extract action fails with the disk-full exit code, which the workflow reports as a full disk; any
// other write failure stays a failed action.
TEST_F(AssetKindsTest, AZipStoppedByAFullVolumeFailsAsAFullDisk) {
  ASSERT_TRUE(ZipWriter::Write(base + "/a.zip", {ZipEntry::File("Kskt/small.txt", "fine"),
                                                 ZipEntry::File("Kskt/data.bin", ZipWriter::Noise(70000, 4))}));
  struct Case {
    int error;
    uint64_t allowed;
    bool diskFull;
  } cases[] = {{ENOSPC, 0, true}, {EDQUOT, 30000, true}, {EIO, 30000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    kivo::platform::ScopedWriteFault fault(c.error, c.allowed);
    UnzipHandler handler(nullptr);
    EXPECT_FALSE(handler.unzip((base + "/a.zip").c_str(), location.c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(handler.stoppedByFullDisk(), c.diskFull);
    auto asset = MakeAsset("ZIP", base + "/a.zip", location);
    ASSERT_NE(asset, nullptr);
    int32_t type = 0;
    int64_t code = 0;
    EXPECT_EQ(asset->executeActions(type, code), AssetBase::kActionFailed);
    EXPECT_EQ(type, kActionTypeExtract);
    EXPECT_EQ(code == ExtractAction::kExitCodeDiskFull, c.diskFull) << code;
  }
  // With room again the same archive unpacks, and the handler no longer speaks of a full disk.
  UnzipHandler handler(nullptr);
  EXPECT_TRUE(handler.unzip((base + "/a.zip").c_str(), location.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_FALSE(handler.stoppedByFullDisk());
}

class DiskImageAssetTest : public AssetKindsTest {
 protected:
  void SetUp() override {
    AssetKindsTest::SetUp();
    ASSERT_EQ(0, ::access(kImageTool.c_str(), X_OK)) << "kivo_hdiutil is not built: the build makes it";
    kivo::SetDiskImageToolPath(kImageTool);
    // The image's content: a bundle with a file, an executable, a link and an empty folder.
    const std::string source = base + "/source";
    ::mkdir(source.c_str(), 0755);
    ::mkdir((source + "/Kskt.app").c_str(), 0755);
    ::mkdir((source + "/Kskt.app/empty").c_str(), 0755);
    WriteFile(source + "/Kskt.app/info.txt", "KSKT 1.0\n");
    WriteFile(source + "/Kskt.app/run", "#!/bin/sh\n");
    ::chmod((source + "/Kskt.app/run").c_str(), 0755);
    ::symlink("info.txt", (source + "/Kskt.app/latest").c_str());
    expected = TreeOf(source);
    image = base + "/a.dmg";
    ASSERT_EQ(RunImageTool(sandbox, {"create", "-srcfolder", source, "-volname", "KSKT", image}), 0);
  }
  void TearDown() override { kivo::SetDiskImageToolPath(""); }

  std::string image;
  std::map<std::string, std::string> expected;
};

TEST_F(DiskImageAssetTest, TheImageRootReplacesTheOperationLocationAndIsDetachedWithTheAsset) {
  ::mkdir(location.c_str(), 0755);
  WriteFile(location + "/stale.txt", "from an earlier run");
  std::string mountPath;
  {
    auto asset = MakeAsset("DMG", image, location);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(runActions(*asset), AssetBase::kActionsDone);
    EXPECT_EQ(TreeOf(location), expected) << "a copy of the image root, links as links; the old content is gone";
    auto* dmg = dynamic_cast<DMGAsset*>(asset.get());
    ASSERT_NE(dmg, nullptr);
    mountPath = dmg->getMountPath();
    EXPECT_EQ(mountPath.rfind("/tmp/", 0), 0u);
    EXPECT_EQ(mountPath.size(), 5u + 36u) << "/tmp/<GUID>";
    struct stat st {};
    ASSERT_EQ(::lstat(mountPath.c_str(), &st), 0) << "still attached";
    EXPECT_EQ(st.st_mode & 077, 0u) << "private to the user";
    EXPECT_EQ(TreeOf(mountPath), expected);
    // The copy can be replaced again: a second copy over the first.
    EXPECT_EQ(dmg->extract(), 0);
    EXPECT_EQ(TreeOf(location), expected);
  }
  EXPECT_FALSE(Exists(mountPath)) << "detached with the asset";
  EXPECT_EQ(TreeOf(location), expected) << "the copy stays";
}

TEST_F(DiskImageAssetTest, AnImageThatCannotBeCopiedOrIsAttachedElsewhereFails) {
  // The operation location cannot be made: its parent is a file. Four copies fail.
  WriteFile(base + "/file", "x");
  std::string mountPath;
  {
    auto asset = MakeAsset("DMG", image, base + "/file/product");
    EXPECT_EQ(runActions(*asset), AssetBase::kActionFailed);
    mountPath = dynamic_cast<DMGAsset*>(asset.get())->getMountPath();
    EXPECT_TRUE(Exists(mountPath));
  }
  EXPECT_FALSE(Exists(mountPath)) << "detached although the copy failed";

  // Attached by someone else: nothing is copied from the empty new folder, and that attachment stays.
  const std::string elsewhere = base + "/mnt";
  ASSERT_EQ(RunImageTool(sandbox, {"attach", image, "-mountpoint", elsewhere, "-quiet"}), 0);
  {
    auto asset = MakeAsset("DMG", image, location);
    EXPECT_EQ(runActions(*asset), AssetBase::kActionFailed);
    EXPECT_FALSE(Exists(location));
  }
  EXPECT_EQ(TreeOf(elsewhere), expected) << "the other attachment is left alone";
  EXPECT_EQ(RunImageTool(sandbox, {"detach", elsewhere, "-quiet"}), 0);

  auto notAnImage = MakeAsset("DMG", base + "/file", location);
  EXPECT_EQ(runActions(*notAnImage), AssetBase::kActionFailed);
}

}  // namespace
