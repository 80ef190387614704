/*
 * Builds small disk images with the command line tool and checks that FileUtils can read, mount,
 * find and detach them, and can trace a running installer back to its image or to its original
 * location. The fixture points FileUtils at the same tool that MakeImage runs directly, so one
 * program both writes and attaches the images. Trailer parsing is tested on hand-made bytes
 * instead, which allows offsets and lengths the tool would not write. Attached images, the tool
 * path, the executable path and the platform profile carry over from one call to the next, so the
 * steps inside a test depend on their order. The translocation tests need no image: they build
 * folders and record files and vary mode, owner and content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../archive/FileTree.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/StringUtils.h"
#include "kivo/DiskImageTool.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/StandardFolders.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"

using KivoUtils::FileUtils;
using kivo::test::Exists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

namespace {

// Run directly to create images and also handed to FileUtils by SetUp.
const std::string kTool = std::string(KIVO_BINARY_DIR) + "/tools/kivo_hdiutil/kivo_hdiutil";

// Collects six bits per character and emits a byte whenever eight are ready. For "TWFu", T=19 and
// W=22 give 1238 with 12 bits held; shifting right by the 4 left over yields 77, which is 'M'. F
// and u then complete 'a' and 'n'.
std::string DecodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    const int v = value(c);
    // Padding, line breaks and indentation have no value and are skipped, so wrapped property list
    // text decodes without being cleaned first. Leftover bits at the end are dropped.
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

class DiskImageTest : public ::testing::Test {
 protected:
  // The umask of 022 lets the 0755 modes passed to mkdir take effect unchanged; a stricter mask
  // would alter the modes that end up in the image.
  void SetUp() override {
    kivo::SetDiskImageToolPath(kTool);
    ::umask(022);
  }
  void TearDown() override {
    // Both paths outlive the fixture object, so they are cleared here to keep a later test from
    // inheriting a missing tool or a stale executable.
    kivo::SetDiskImageToolPath("");
    kivo::platform::SetExecutablePathOverride("");
  }
  std::string Path(const std::string& rel) const { return box_.base() + "/" + rel; }
  // An image of a folder holding Installer.app, made by the tool.
  std::string MakeImage(const std::string& name, const std::string& packageData = "") {
    // Source folder, package data file and image are all named after the image, so two images in
    // one test need different names.
    const std::string src = Path(name + "-src");
    ::mkdir(src.c_str(), 0755);
    ::mkdir((src + "/Installer.app").c_str(), 0755);
    ::mkdir((src + "/Installer.app/Contents").c_str(), 0755);
    ::mkdir((src + "/Installer.app/Contents/MacOS").c_str(), 0755);
    WriteFile(src + "/Installer.app/Contents/MacOS/Install", "#!/bin/sh\n", 0755);
    WriteFile(src + "/Installer.app/Contents/Info.plist", "<plist><dict/></plist>");
    ::symlink("MacOS/Install", (src + "/Installer.app/Contents/run").c_str());
    std::vector<std::string> args = {kTool, "create", "-srcfolder", src, "-volname", name};
    // Without package data the option is left out entirely, which gives the tests an image that
    // has no such entry.
    if (!packageData.empty()) {
      WriteFile(Path(name + ".json"), packageData);
      args.insert(args.end(), {"-packagedata", Path(name + ".json")});
    }
    const std::string image = Path(name + ".dmg");
    // The image path goes in last, after the optional arguments.
    args.push_back(image);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The path is
    // therefore returned even if the tool failed, and the caller's own checks fail after it.
    EXPECT_EQ(kivo::test::Run(args), 0);
    return image;
  }
  // GoogleTest constructs a new fixture for each test, so images and folders are not shared
  // between tests.
  kivo::test::Sandbox box_;
};

// The package description as the bootstrapper takes it from the property list text.
std::string PackageDataOf(const std::string& plist) {
  // Takes the first string element after the key and returns "" when the key or either tag is
  // absent. A search starting at npos finds nothing, so a missing opening tag needs no separate
  // exit before the second search.
  const size_t key = plist.find("<key>PackageData</key>");
  if (key == std::string::npos) return "";
  const size_t open = plist.find("<string>", key);
  const size_t close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return "";
  // 8 is the length of "<string>". With the opening tag at 0 and the closing tag at 12, four
  // characters starting at 8 are decoded.
  return DecodeBase64(plist.substr(open + 8, close - open - 8));
}

TEST_F(DiskImageTest, EmbeddedPackageDataIsFoundAndDecoded) {
  // The ampersand would need escaping as plain XML text. Base64 carries it through untouched, so
  // the result can be compared byte for byte.
  const std::string json = R"({"packageName":"Suite & Tools","version":"1.0"})";
  const std::string image = MakeImage("Package", json);
  std::string data;
  ASSERT_TRUE(FileUtils::GetEmbeddedDataFromDMG(image, data));
  EXPECT_NE(data.find("<plist"), std::string::npos);
  EXPECT_EQ(PackageDataOf(data), json);

  std::string none;
  // An image without package data still counts as a successful read; just the key is missing from
  // its property list.
  ASSERT_TRUE(FileUtils::GetEmbeddedDataFromDMG(MakeImage("Plain"), none));
  EXPECT_EQ(PackageDataOf(none), "");
}

// A file of `body` followed by a trailer that names `offset` and `length`.
std::string WithTrailer(const std::string& body, uint64_t offset, uint64_t length) {
  // Bytes outside the two fields stay zero, and the good case below still succeeds, so the reader
  // does not insist on anything else in the trailer.
  std::string trailer(512, '\0');
  for (int i = 0; i < 8; ++i) {
    // Both numbers are stored big-endian, highest byte first. An offset of 7 puts seven zero bytes
    // at 216 to 222 and the 7 at 223.
    trailer[216 + i] = static_cast<char>(offset >> (56 - 8 * i));
    trailer[224 + i] = static_cast<char>(length >> (56 - 8 * i));
  }
  return body + trailer;
}

TEST_F(DiskImageTest, TrailersGoodTruncatedAndOutOfRange) {
  // "payload" takes 7 bytes and the list 19, so offset 7 with length 19 selects exactly the list.
  // With its trailer the file has 538 bytes.
  const std::string body = "payload<plist>text</plist>";
  struct Case {
    const char* label;
    std::string file;
    bool ok;
    std::string data;
  };
  // The NUL case passes an explicit length of 5, since a plain literal would end at "ab". Reading
  // 19 + 512 bytes from 7 ends exactly at 538, so it is in range, and the zero at the start of the
  // trailer ends the text. In the overflow case the offset is 2^64 - 2, and adding 8 wraps to 6,
  // which a check of the bare sum against the file size would accept. 511 bytes is one short of a
  // trailer.
  const std::vector<Case> cases = {
      {"good", WithTrailer(body, 7, 19), true, "<plist>text</plist>"},
      {"stops at a NUL byte", WithTrailer(std::string("ab\0cd", 5), 0, 5), true, "ab"},
      {"empty list", WithTrailer(body, 3, 0), true, ""},
      {"reaches into the trailer", WithTrailer(body, 7, 19 + 512), true,
       "<plist>text</plist>"},
      {"shorter than a trailer", std::string(511, 'x'), false, "unchanged"},
      {"empty file", "", false, "unchanged"},
      {"truncated image", WithTrailer(body, 7, 19).substr(0, 300), false, "unchanged"},
      {"offset beyond the file", WithTrailer(body, 100000, 4), false, "unchanged"},
      {"length beyond the file", WithTrailer(body, 7, 100000), false, "unchanged"},
      {"offset and length overflow", WithTrailer(body, ~0ull - 1, 8), false, "unchanged"},
      {"huge length", WithTrailer(body, 0, ~0ull), false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Path("t.dmg");
    WriteFile(path, c.file);
    // The starting text separates two outcomes: a failed read must leave the output alone, while a
    // successful read of an empty list must clear it.
    std::string data = "unchanged";
    EXPECT_EQ(FileUtils::GetEmbeddedDataFromDMG(path, data), c.ok);
    EXPECT_EQ(data, c.data);
  }
  std::string data;
  EXPECT_FALSE(FileUtils::GetEmbeddedDataFromDMG(Path("missing.dmg"), data));
  EXPECT_FALSE(FileUtils::GetEmbeddedDataFromDMG(box_.base(), data));  // a folder
}

TEST_F(DiskImageTest, MountFindAndDetach) {
  const std::string image = MakeImage("Suite");
  // The mount is requested as "/Volumes/Suite" but reported at its place under the system root, so
  // later lookups use this mapped path.
  const std::string expected = kivo::platform::UnderSystemRoot("/Volumes/Suite");
  std::string mounted;
  bool here = false;
  ASSERT_TRUE(FileUtils::MountDmgAtPath(image, "/Volumes/Suite", mounted, true, here));
  EXPECT_TRUE(here);
  EXPECT_EQ(mounted, expected);
  EXPECT_EQ(ReadFile(mounted + "/Installer.app/Contents/MacOS/Install"), "#!/bin/sh\n");
  // The link is relative, so reading through it shows that links survive in the image and resolve
  // inside the mount.
  EXPECT_EQ(ReadFile(mounted + "/Installer.app/Contents/run"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((mounted + "/Installer.app/Contents/MacOS/Install").c_str(), &st), 0);
  // The file went in as 0755; the mount removes the three write bits.
  EXPECT_EQ(st.st_mode & 0777, 0555u);  // read-only

  // Already attached: found where it is, not attached again.
  std::string again;
  bool hereAgain = true;
  // Spells the same image differently, through a folder "x" that this test does not create, so the
  // match cannot rest on comparing the raw strings.
  const std::string otherPath = Path("x/../" + image.substr(image.rfind('/') + 1));
  ASSERT_TRUE(FileUtils::MountDmgAtPath(otherPath, "/Volumes/Other", again, true, hereAgain));
  // The flag starts as true, which proves the call resets it. A caller can use it to tell whether
  // it attached the image itself.
  EXPECT_FALSE(hereAgain);
  EXPECT_EQ(again, expected);
  EXPECT_FALSE(Exists(kivo::platform::UnderSystemRoot("/Volumes/Other")));

  std::string dmg;
  ASSERT_TRUE(FileUtils::GetDmgPathFromMountPath(expected, dmg));
  EXPECT_EQ(dmg, image);
  dmg.clear();
  // A device name works as well as a mount path. The number 1 holds because this is the first
  // image attached in the test.
  ASSERT_TRUE(FileUtils::GetDmgPathFromMountPath("/dev/kivodisk1", dmg));
  EXPECT_EQ(dmg, image);
  dmg = "unchanged";
  // Mount paths must match exactly, so a trailing slash finds nothing, and a failed lookup leaves
  // the output as it was.
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath(expected + "/", dmg));
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath("", dmg));
  EXPECT_EQ(dmg, "unchanged");

  // A second image at the next device.
  const std::string image2 = MakeImage("Second");
  // A mount point inside the sandbox is reported back as given, unlike the "/Volumes" path above.
  ASSERT_TRUE(FileUtils::MountDmgAtPath(image2, Path("mnt/second"), mounted, true, here));
  EXPECT_EQ(mounted, Path("mnt/second"));
  ASSERT_TRUE(FileUtils::GetDmgPathFromMountPath("/dev/kivodisk2", dmg));
  EXPECT_EQ(dmg, image2);

  // Detaching also removes the mount folder and forgets the image, so a second detach and a lookup
  // by the old path both fail.
  EXPECT_TRUE(FileUtils::UnmountDmgAtPath(expected));
  EXPECT_FALSE(Exists(expected));
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath(expected));
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath(expected, dmg));
  EXPECT_TRUE(FileUtils::UnmountDmgAtPath(Path("mnt/second")));
  // Folders the tool did not attach are never removed.
  ::mkdir(Path("keep").c_str(), 0755);
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath(Path("keep")));
  EXPECT_TRUE(Exists(Path("keep")));
}

TEST_F(DiskImageTest, BadImagesAndAMissingToolFail) {
  // One valid image supplies the bytes for the damaged variants, so each of those differs from a
  // working image in a single respect.
  const std::string image = MakeImage("Good");
  std::string bytes = ReadFile(image);
  struct Case {
    const char* label;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"truncated", bytes.substr(0, bytes.size() - 100)},
      {"payload out of range", [&] {
         std::string b = bytes;
         // Changes one byte, 32 bytes into the final 512, and leaves the file size as it was.
         b[b.size() - 512 + 32] = '\x7f';
         return b;
       }()},
      {"property list damaged", [&] {
         std::string b = bytes;
         // The replacement is also six characters long, so nothing after it moves and the recorded
         // offsets still fit. The search runs from the end to hit the last such text in the file.
         b.replace(b.rfind("<plist"), 6, "<xxxxx");
         return b;
       }()},
      {"not an image", std::string(4096, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Path("bad.dmg");
    WriteFile(path, c.file);
    std::string mounted = "unchanged";
    bool here = true;
    EXPECT_FALSE(FileUtils::MountDmgAtPath(path, "/Volumes/Bad", mounted, true, here));
    // A failed mount clears the path, in contrast to the embedded data read, which keeps the old
    // text on failure.
    EXPECT_EQ(mounted, "");
    EXPECT_FALSE(Exists(kivo::platform::UnderSystemRoot("/Volumes/Bad")));
  }
  // The image is valid here, so the failures below come from the tool path alone.
  kivo::SetDiskImageToolPath(Path("no-such-tool"));
  std::string mounted, dmg;
  bool here = false;
  EXPECT_FALSE(FileUtils::MountDmgAtPath(image, "/Volumes/Good", mounted, true, here));
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath("/Volumes/Good"));
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath("/dev/kivodisk1", dmg));
}

TEST_F(DiskImageTest, SelfDiskImage) {
  const std::string image = MakeImage("Installer");
  std::string mounted;
  bool here = false;
  ASSERT_TRUE(FileUtils::MountDmgAtPath(image, "/Volumes/Installer", mounted, true, here));
  // Makes the lookup believe the test was started from inside the mounted image.
  kivo::platform::SetExecutablePathOverride(mounted + "/Installer.app/Contents/MacOS/Install");

  std::string dmg, volume;
  // With an empty source folder the search starts from the executable path set above.
  ASSERT_TRUE(FileUtils::GetSelfDmgPath("", dmg, volume));
  EXPECT_EQ(dmg, image);
  EXPECT_EQ(volume, mounted);

  // Started from a moved copy with equal contents (given as the source folder).
  const std::string copy = Path("moved");
  ::mkdir(copy.c_str(), 0755);
  // The -a option keeps modes and links, so the copy equals the mounted bundle but also inherits
  // its missing write bits. Contents is made writable afterwards so that a file can be added and
  // removed later.
  ASSERT_EQ(kivo::test::Run({"cp", "-a", mounted + "/Installer.app", copy + "/"}), 0);
  ::chmod((copy + "/Installer.app/Contents").c_str(), 0755);
  dmg.clear();
  ASSERT_TRUE(FileUtils::GetSelfDmgPath(copy, dmg, volume));
  EXPECT_EQ(dmg, image);

  // A copy that differs is not recognised.
  WriteFile(copy + "/Installer.app/Contents/extra", "x");
  // The extra file is the sole difference from the previous call, and the failed lookup also
  // clears the earlier image path.
  EXPECT_FALSE(FileUtils::GetSelfDmgPath(copy, dmg, volume));
  EXPECT_EQ(dmg, "");

  // A folder in "/Volumes" that no image was attached at is not removable.
  ASSERT_TRUE(FileUtils::UnmountDmgAtPath(mounted));
  const std::string fixed = kivo::platform::UnderSystemRoot("/Volumes/Fixed");
  // The target does not exist yet, so cp makes it a copy of the folder itself rather than placing
  // the folder inside it. The extra file is then deleted to restore equal contents, leaving the
  // detached image as the reason for the refusal.
  ASSERT_EQ(kivo::test::Run({"cp", "-a", copy, fixed}), 0);
  ::unlink((fixed + "/Installer.app/Contents/extra").c_str());
  kivo::platform::SetExecutablePathOverride(fixed + "/Installer.app/Contents/MacOS/Install");
  dmg = "unchanged";
  EXPECT_FALSE(FileUtils::GetSelfDmgPath("", dmg, volume));
  EXPECT_EQ(dmg, "");

  // Before 10.12, an installer outside "/Volumes" is not looked for at all.
  kivo::platform::PlatformProfile old;
  // Replaces the profile with one below the 10.12 limit; the translocation lookup at the end runs
  // under it too.
  old.osVersion = "10.11.6";
  kivo::platform::SetPlatformProfile(old);
  kivo::platform::SetExecutablePathOverride(copy + "/Installer.app/Contents/MacOS/Install");
  dmg = "unchanged";
  EXPECT_FALSE(FileUtils::GetSelfDmgPath("", dmg, volume));
  EXPECT_EQ(dmg, "");

  std::string original = "unchanged";
  EXPECT_FALSE(FileUtils::GetMountPathForTranslocatedApp("/Applications/Installer.app", original));
  EXPECT_EQ(original, "unchanged");
}

}  // namespace

namespace {

// The helper tool's private copies are the one translocation: a bundle directly in a folder of root's
// that no one else may enter, whose record of root's names the original location. Anything a user
// could make refuses the lookup.
TEST(Translocation, OnlyARecordInAPrivateFolderOfRootsCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of root's and of another user";
  kivo::test::Sandbox sandbox;
  // Serves as an owner that is not root.
  const uid_t nobody = 65534;
  // The first row is the accepted arrangement, and each later row changes one property of it, so a
  // failing row points at the rule that broke.
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    mode_t recordMode;
    uid_t recordOwner;
    bool recordIsLink;
    std::string record;
    bool found;
  };
  const Case cases[] = {
      {"private folder and record of root's", 0700, 0, 0600, 0, false, "/Volumes/Orig Disk/Install.app", true},
      {"folder open to others", 0755, 0, 0600, 0, false, "/Volumes/Orig Disk/Install.app", false},
      {"folder of another user", 0700, nobody, 0600, 0, false, "/Volumes/Orig Disk/Install.app", false},
      {"record of another user", 0700, 0, 0600, nobody, false, "/Volumes/Orig Disk/Install.app", false},
      {"record others may write", 0700, 0, 0666, 0, false, "/Volumes/Orig Disk/Install.app", false},
      {"record is a link", 0700, 0, 0600, 0, true, "/Volumes/Orig Disk/Install.app", false},
      {"relative location", 0700, 0, 0600, 0, false, "Orig/Install.app", false},
      {"two lines", 0700, 0, 0600, 0, false, "/a/Install.app\n/b/Install.app", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps modes, owners and links of one case out of the next.
    const std::string folder = sandbox.base() + "/copy" + std::to_string(index++);
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((folder + "/Install.app").c_str(), 0755));
    const std::string record = folder + "/" + FileUtils::kTranslocationRecordName;
    // For the link case the content sits in a neighbouring file with acceptable mode and owner, so
    // being a link is the one reason left to refuse it.
    const std::string target = c.recordIsLink ? folder + "/elsewhere" : record;
    WriteFile(target, c.record);
    // Set explicitly because the umask could strip bits from the mode at creation, turning 0666
    // into 0644 and defeating the case of a record others may write.
    ASSERT_EQ(0, ::chmod(target.c_str(), c.recordMode));
    ASSERT_EQ(0, ::chown(target.c_str(), c.recordOwner, 0));
    if (c.recordIsLink) {
      ASSERT_EQ(0, ::symlink(target.c_str(), record.c_str()));
    }
    ASSERT_EQ(0, ::chmod(folder.c_str(), c.folderMode));
    ASSERT_EQ(0, ::chown(folder.c_str(), c.folderOwner, 0));

    std::string location = folder + "/Install.app";
    // The lookup takes and returns URL-encoded paths. Encoding happens in place, so this must come
    // after the plain path has been used to build the folder.
    ASSERT_TRUE(KivoUtils::StringUtils::GetURLEncodedString(location));
    std::string original = "unchanged";
    EXPECT_EQ(c.found, FileUtils::GetMountPathForTranslocatedApp(location, original));
    // Slashes become %2F and the space becomes %20. A refused lookup leaves the output untouched.
    EXPECT_EQ(c.found ? "%2FVolumes%2FOrig%20Disk%2FInstall.app" : "unchanged", original);
  }
  std::string original;
  EXPECT_FALSE(FileUtils::GetMountPathForTranslocatedApp("%2Ftmp%2Fno-such%2FInstall.app", original));
}

}  // namespace

namespace {

// Every lookup says in the log whether the path is translocated and, when it is, where it came from;
// before 10.12 there is nothing to look up and nothing is logged.
TEST(Translocation, TheLogSaysWhetherThePathIsTranslocatedAndWhereFrom) {
  kivo::test::Sandbox sandbox;
  // Kept so that the old system version set below can be undone before the later cases, which
  // expect lookups to be logged.
  const kivo::platform::PlatformProfile saved = kivo::platform::GetPlatformProfile();
  const std::string missing = "%2Ftmp%2Fno-such%2FInstall.app";
  std::string original = "unchanged";
  {
    // The block ends this capture before the next one begins. The exact text and the count of one
    // together rule out extra messages.
    kivo::test::CapturedLog log;
    EXPECT_FALSE(FileUtils::GetMountPathForTranslocatedApp(missing, original));
    EXPECT_EQ(log.text(), "FileUtils: Specified path " + missing + " is not translocated\n");
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].level, kivo::LOG_INFO);
  }
  {
    kivo::platform::PlatformProfile old = saved;
    old.osVersion = "10.11.6";
    kivo::platform::SetPlatformProfile(old);
    kivo::test::CapturedLog log;
    EXPECT_FALSE(FileUtils::GetMountPathForTranslocatedApp(missing, original));
    EXPECT_EQ(log.text(), "");
    // Without this the cases below would run as 10.11.6 and log nothing.
    kivo::platform::SetPlatformProfile(saved);
  }
  EXPECT_EQ(original, "unchanged");
  // The checks above work for any user, so the skip comes after them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private folder of root's";

  struct Case {
    const char* name;
    mode_t recordMode;
    std::string record;
    std::vector<std::string> lines;  // after "Specified path <location> "
  };
  // The last row separates two decisions: folder and record are accepted, so the path is logged as
  // translocated, but the relative location cannot be used, so no original path is logged and the
  // lookup fails.
  const Case cases[] = {
      {"a record of root's", 0600, "/Volumes/Orig Disk/Install.app",
       {"is translocated", "Original path for translocated path is %2FVolumes%2FOrig%20Disk%2FInstall.app"}},
      {"a record others may write", 0666, "/Volumes/Orig Disk/Install.app", {"is not translocated"}},
      {"a record without an absolute path", 0600, "Orig/Install.app", {"is translocated"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = sandbox.base() + "/logged" + std::to_string(index++);
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((folder + "/Install.app").c_str(), 0755));
    const std::string record = folder + "/" + FileUtils::kTranslocationRecordName;
    WriteFile(record, c.record);
    ASSERT_EQ(0, ::chmod(record.c_str(), c.recordMode));
    std::string location = folder + "/Install.app";
    ASSERT_TRUE(KivoUtils::StringUtils::GetURLEncodedString(location));
    // Created after the encoding step, so the capture covers the lookup itself.
    kivo::test::CapturedLog log;
    std::string found;
    // A second line is expected just when the original location was found, so the number of lines
    // also gives the expected return value.
    EXPECT_EQ(c.lines.size() == 2, FileUtils::GetMountPathForTranslocatedApp(location, found));
    std::vector<std::string> texts;
    for (const auto& line : log.all()) {
      EXPECT_EQ(line.level, kivo::LOG_INFO);
      EXPECT_EQ(line.component, "FileUtils");
      texts.push_back(line.message);
    }
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) {
      // Searching backwards from position 0 tests for a prefix. A line starting with "Original" is
      // complete already; the others get the encoded location put in front, as in "Specified path
      // <location> is translocated".
      expected.push_back(line.rfind("Original", 0) == 0 ? line : "Specified path " + location + " " + line);
    }
    EXPECT_EQ(texts, expected);
  }
}

}  // namespace
