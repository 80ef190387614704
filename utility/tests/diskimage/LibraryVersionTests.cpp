#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "../archive/FileTree.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/LogEntry.h"
#include "diskimage/LibraryVersion.h"
#include "support/Sandbox.h"

using KivoUtils::diskimage_internal::ReadLibraryBundleVersion;
using KivoUtils::diskimage_internal::ReadUniversalLibraryBundleVersion;
using kivo::test::WriteFile;

namespace {

std::vector<std::string> gLines;
int64_t CaptureLog(int32_t, const char*, const char* component, const char*, const char*,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[1024];
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  gLines.push_back(std::string(component) + ": " + buf);
  return 0;
}

std::string InfoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.lib</string>"
         "<key>CFBundleVersion</key><string>" + version + "</string></dict></plist>";
}

void Put(std::string& s, size_t at, uint64_t v, int bytes) {
  if (s.size() < at + bytes) s.resize(at + bytes, '\0');
  memcpy(&s[at], &v, static_cast<size_t>(bytes));  // host order, as the files are read
}
void PutBig(std::string& s, size_t at, uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutName(std::string& s, size_t at, const std::string& name) {
  if (s.size() < at + 16) s.resize(at + 16, '\0');
  memcpy(&s[at], name.data(), std::min<size_t>(16, name.size()));
}

struct Section {
  std::string name, data;
};
struct Segment {
  std::string name;
  std::vector<Section> sections;
};

// A 64-bit Mach-O file: header, one segment command per segment, then the sections' data.
std::string MachO(const std::vector<Segment>& segments) {
  std::string f;
  size_t commandsSize = 0;
  for (const auto& seg : segments) commandsSize += 72 + 80 * seg.sections.size();
  Put(f, 0, 0xfeedfacf, 4);
  Put(f, 4, 0x01000007, 4);
  Put(f, 16, segments.size(), 4);
  Put(f, 20, commandsSize, 4);
  size_t cmd = 32;
  size_t data = 32 + commandsSize;
  for (const auto& seg : segments) {
    Put(f, cmd, 0x19, 4);
    Put(f, cmd + 4, 72 + 80 * seg.sections.size(), 4);
    PutName(f, cmd + 8, seg.name);
    Put(f, cmd + 64, seg.sections.size(), 4);
    size_t rec = cmd + 72;
    for (const auto& sec : seg.sections) {
      PutName(f, rec, sec.name);
      PutName(f, rec + 16, seg.name);
      Put(f, rec + 40, sec.data.size(), 8);
      Put(f, rec + 48, data, 4);
      f.resize(std::max(f.size(), data + sec.data.size()), '\0');
      memcpy(&f[data], sec.data.data(), sec.data.size());
      data += sec.data.size();
      rec += 80;
    }
    cmd = rec;
  }
  return f;
}

std::string ThinLibrary(const std::string& version) {
  return MachO({{"__PAGEZERO", {}},
                {"__TEXT", {{"__text", std::string(64, '\x90')}, {"__info_plist", InfoPlist(version)}}},
                {"__LINKEDIT", {}}});
}

// A universal file whose first slice (at 4096) is `first` and second slice `second`.
std::string Universal(const std::string& first, const std::string& second) {
  std::string f;
  PutBig(f, 0, 0xcafebabe);
  PutBig(f, 4, 2);
  PutBig(f, 8, 0x01000007);
  PutBig(f, 12, 3);
  PutBig(f, 16, 4096);
  PutBig(f, 20, static_cast<uint32_t>(first.size()));
  PutBig(f, 24, 12);
  const uint32_t secondAt = static_cast<uint32_t>(4096 + ((first.size() + 4095) / 4096) * 4096);
  PutBig(f, 28, 0x0100000c);
  PutBig(f, 32, 0);
  PutBig(f, 36, secondAt);
  PutBig(f, 40, static_cast<uint32_t>(second.size()));
  PutBig(f, 44, 14);
  f.resize(4096, '\0');
  f += first;
  f.resize(secondAt, '\0');
  f += second;
  return f;
}

// A 64-bit ELF file with the given sections (and a section-name table).
std::string Elf(const std::vector<Section>& sections) {
  std::string f(64, '\0');
  memcpy(&f[0], "\x7f" "ELF", 4);
  f[4] = 2;
  f[5] = 1;
  f[6] = 1;
  Put(f, 0x10, 3, 2);  // shared object
  std::string names(1, '\0');
  std::vector<std::pair<size_t, size_t>> placed;  // offset, size
  std::vector<size_t> nameAt;
  for (const auto& s : sections) {
    nameAt.push_back(names.size());
    names += s.name + '\0';
    placed.emplace_back(f.size(), s.data.size());
    f += s.data;
  }
  const size_t namesName = names.size();
  names += std::string(".shstrtab") + '\0';
  const size_t namesAt = f.size();
  f += names;
  while (f.size() % 8) f.push_back('\0');
  const size_t shoff = f.size();
  const size_t count = sections.size() + 2;
  f.resize(shoff + count * 64, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t h = shoff + (i + 1) * 64;
    Put(f, h, nameAt[i], 4);
    Put(f, h + 4, 1, 4);  // program bits
    Put(f, h + 0x18, placed[i].first, 8);
    Put(f, h + 0x20, placed[i].second, 8);
  }
  const size_t h = shoff + (count - 1) * 64;
  Put(f, h, namesName, 4);
  Put(f, h + 4, 3, 4);
  Put(f, h + 0x18, namesAt, 8);
  Put(f, h + 0x20, names.size(), 8);
  Put(f, 0x28, shoff, 8);
  Put(f, 0x3A, 64, 2);
  Put(f, 0x3C, count, 2);
  Put(f, 0x3E, count - 1, 2);
  return f;
}

class LibraryVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLines.clear();
    KivoUtils::SetLogger(reinterpret_cast<void*>(&CaptureLog), nullptr);
  }
  void TearDown() override { KivoUtils::SetLogger(nullptr, nullptr); }
  std::string Lib(const std::string& name, const std::string& bytes) {
    const std::string path = box_.base() + "/" + name;
    WriteFile(path, bytes);
    return path;
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : gLines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  kivo::test::Sandbox box_;
};

TEST_F(LibraryVersionTest, ReadsTheVersionOfEachKindOfLibrary) {
  std::string nulPadded = InfoPlist("7.0.1");
  nulPadded += std::string(12, '\0');
  // The first segment's info section gives no version: the walk goes on to the next segment.
  const std::string later = MachO({{"__TEXT", {{"__info_plist", "<plist><dict/></plist>"}}},
                                   {"__TEXT", {{"__info_plist", InfoPlist("3.3")}}}});
  struct Case {
    const char* label;
    std::string bytes;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"thin Mach-O", ThinLibrary("5.2.1.300"), "5.2.1.300"},
      {"universal, first slice counts", Universal(ThinLibrary("1.0"), ThinLibrary("2.0")), "1.0"},
      {"ELF section", Elf({{".text", std::string(32, 'x')}, {"__info_plist", nulPadded}}), "7.0.1"},
      {"later segment", later, "3.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Lib("lib.dylib", c.bytes);
    std::string version;
    ASSERT_TRUE(ReadLibraryBundleVersion(path, version, nullptr));
    EXPECT_EQ(version, c.version);
    EXPECT_TRUE(Logged("FileUtils: Version for the dylib " + path + " successfully obtained"));
  }
  EXPECT_TRUE(Logged("Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method"));
  gLines.clear();
  std::string version;
  ASSERT_TRUE(ReadUniversalLibraryBundleVersion(
      Lib("u.dylib", Universal(ThinLibrary("9.1"), "")), version, nullptr));
  EXPECT_EQ(version, "9.1");
  EXPECT_TRUE(Logged("Segment loaded: __TEXT and it contains sections: 2"));
  EXPECT_TRUE(Logged("Type of load command 0x19"));
}

TEST_F(LibraryVersionTest, MalformedFilesFailCleanly) {
  const std::string good = ThinLibrary("1.2.3");
  auto patched = [&](size_t at, uint64_t value, int bytes) {
    std::string f = good;
    Put(f, at, value, bytes);
    return f;
  };
  // Offsets in the good file: first load command at 32 (size at 36); the __TEXT command follows
  // the 72-byte __PAGEZERO command at 104: its section count at 168, first section record at 176.
  const size_t text = 104;
  struct Case {
    const char* label;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"only a magic number", good.substr(0, 4)},
      {"header cut short", good.substr(0, 20)},
      {"load commands cut short", good.substr(0, 150)},
      {"32-bit magic", patched(0, 0xfeedface, 4)},
      {"byte-swapped magic", patched(0, 0xcffaedfe, 4)},
      {"load command of size 0", patched(36, 0, 4)},
      {"load command beyond the file", patched(36, 0x7fffffff, 4)},
      {"huge section count", patched(text + 64, 0x7fffffff, 4)},
      {"section data beyond the file", patched(text + 72 + 80 + 48, 0x7ffffff0, 4)},
      {"section size beyond the file", patched(text + 72 + 80 + 40, ~0ull, 8)},
      {"no info section", MachO({{"__TEXT", {{"__text", "code"}}}})},
      {"info section in another segment", MachO({{"__DATA", {{"__info_plist", InfoPlist("1")}}}})},
      {"no version key", MachO({{"__TEXT", {{"__info_plist", "<plist><dict><key>a</key><string>b</string></dict></plist>"}}}})},
      {"version not a string", MachO({{"__TEXT", {{"__info_plist", "<plist><dict><key>CFBundleVersion</key><integer>3</integer></dict></plist>"}}}})},
      {"not a property list", MachO({{"__TEXT", {{"__info_plist", "CFBundleVersion=1.0"}}}})},
      {"universal, first slice not 64-bit", Universal(patched(0, 0xfeedface, 4), good)},
      {"universal, slice beyond the file", Universal(good, good).substr(0, 2048)},
      {"universal header cut short", Universal(good, good).substr(0, 12)},
      {"ELF without the section", Elf({{".text", "code"}})},
      {"ELF section table beyond the file", Elf({{"__info_plist", InfoPlist("1")}}).substr(0, 200)},
      {"text file", "just some text, long enough to look at its header at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    gLines.clear();
    const std::string path = Lib("bad.dylib", c.bytes);
    std::string version = "unchanged";
    EXPECT_FALSE(ReadLibraryBundleVersion(path, version, nullptr));
    EXPECT_EQ(version, "unchanged");
    if (!c.bytes.empty()) {
      EXPECT_TRUE(Logged("Error Failed to get the dylib " + path + "  version"));
    }
  }
  std::string version;
  EXPECT_FALSE(ReadLibraryBundleVersion(box_.base() + "/missing.dylib", version, nullptr));
  EXPECT_TRUE(Logged("Error Failed open the dylib " + box_.base() + "/missing.dylib while getting its version"));
  gLines.clear();
  EXPECT_FALSE(ReadUniversalLibraryBundleVersion(Lib("thin.dylib", good), version, nullptr));
  EXPECT_TRUE(Logged("magic value of dylib not matched bebafeca") ||
              Logged("magic value of dylib not matched"));
}

TEST_F(LibraryVersionTest, ReadsASectionAddedByTheToolchain) {
  if (!kivo::test::HaveProgram("objcopy")) GTEST_SKIP() << "objcopy not installed";
  const std::string plist = Lib("Info.plist", InfoPlist("4.5.6"));
  const std::string lib = box_.base() + "/libstandin.so";
  ASSERT_EQ(kivo::test::Run({"objcopy", "--add-section", "__info_plist=" + plist, "/bin/true", lib}),
            0);
  std::string version;
  ASSERT_TRUE(ReadLibraryBundleVersion(lib, version, nullptr));
  EXPECT_EQ(version, "4.5.6");
}

TEST_F(LibraryVersionTest, FillsThePackageVersion) {
  KivoUtils::StringUtils::PackageVersion version{};
  ASSERT_TRUE(KivoUtils::FileUtils::GetDynamicLibraryVersion(Lib("v.dylib", ThinLibrary("5.2.1")),
                                                             version));
  std::string text;
  KivoUtils::StringUtils::GetPackageVersionStringFromPackageVersion(version, text);
  EXPECT_EQ(text, "5.2.1.0.0");
  version = KivoUtils::StringUtils::PackageVersion{};  // parts without a field keep their value
  ASSERT_TRUE(KivoUtils::FileUtils::GetUniversalDynamicLibraryVersion(
      Lib("u.dylib", Universal(ThinLibrary("6.1"), "")), version));
  KivoUtils::StringUtils::GetPackageVersionStringFromPackageVersion(version, text);
  EXPECT_EQ(text, "6.1.0.0.0");
}

TEST_F(LibraryVersionTest, ApplicationVersionFromInfoPlist) {
  const std::string app = box_.base() + "/Tool.app";
  ::mkdir(app.c_str(), 0755);
  ::mkdir((app + "/Contents").c_str(), 0755);
  const std::string plist = app + "/Contents/Info.plist";
  struct Case {
    const char* label;
    std::string content;
    bool ok;
    std::string version;  // the output afterwards
  };
  const std::vector<Case> cases = {
      {"version present",
       "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>2.4.1</string>"
       "</dict></plist>",
       true, "2.4.1"},
      {"key missing", "<plist><dict><key>CFBundleVersion</key><string>9</string></dict></plist>",
       false, "unchanged"},
      {"not a dictionary", "<plist><array><string>2.4.1</string></array></plist>", false,
       "unchanged"},
      {"not XML", "CFBundleShortVersionString = 2.4.1", false, "unchanged"},
      {"external entity never expanded",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<plist><dict><key>CFBundleShortVersionString</key><string>&x;</string></dict></plist>",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(plist, c.content);
    for (const std::string& path : {app, app + "/"}) {
      std::string version = "unchanged";
      EXPECT_EQ(KivoUtils::FileUtils::getApplicationVersion(path, version), c.ok);
      EXPECT_EQ(version, c.version);
    }
  }
  ::unlink(plist.c_str());
  std::string version;
  EXPECT_FALSE(KivoUtils::FileUtils::getApplicationVersion(app, version));
  EXPECT_FALSE(KivoUtils::FileUtils::getApplicationVersion("", version));
}

}  // namespace
