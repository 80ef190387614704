// Resources of the page: the temporary folder, the resource path map, and what prepareResources
// builds for each mode below the shared folder of a sandbox root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PageFolders.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "platform/JsonText.h"
#include "platform/Profile.h"
#include "platform/StandardFolders.h"
#include "support/Sandbox.h"
#include "support/SignedBundle.h"
#include "support/SinkLines.h"
#include "support/UITestSupport.h"
#include "ui/ViewMediatorBase.h"

namespace {

using uitest::Exists;
using uitest::ReadFile;
using uitest::WriteFile;

// The base with its protected steps reachable; removes its temporary folder when deleted.
class TestMediator : public ViewMediatorBase {
 public:
  using ViewMediatorBase::ViewMediatorBase;
  // Each mediator takes its temporary folder with it, so a test must read that folder before the
  // mediator is reset or leaves its scope. The path comes from a static method and is the same for
  // the whole process, so two live mediators share one folder and the first one deleted removes it
  // for both.
  ~TestMediator() override { deleteTempResources(); }
  void run() override {}
  void handleGatewayMessage(const std::string&, const std::string&) override {}
};

// Every item below `root`: "path" for files, "path/" for folders, "path@" for links; sorted.
void Walk(const std::string& root, const std::string& prefix, std::vector<std::string>& out) {
  // `prefix` is empty for the root itself and otherwise starts with "/", so joining it to `root`
  // always gives a path. A folder that is missing or can't be opened adds nothing, which makes its
  // tree look like that of an empty folder; tests that must tell the two apart use Exists.
  DIR* dir = opendir((root + prefix).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  // The names are collected and the folder is closed before any recursion, so only one directory
  // handle is open at a time, however deep the tree is.
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string rel = prefix + "/" + name;
    struct stat st {};
    // lstat looks at the item itself, so a link is listed as a link and never walked into. The
    // result isn't checked: if the call fails, the zeroed `st` matches neither a link nor a folder
    // and the item is listed as a file.
    lstat((root + rel).c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(rel.substr(1) + "@");
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(rel.substr(1) + "/");
      Walk(root, rel, out);
    } else {
      out.push_back(rel.substr(1));
    }
  }
}

// The order is by bytes with the marks included, and the expected lists must be written that way:
// a folder comes right before its contents ("images/" before "images/appIcon.png"), and capitals
// come before small letters ("Config.xml" before "appIcon.png").
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  Walk(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

// What the run's page folder holds for the page: its tree without the marker that names the run.
std::vector<std::string> PageTree(const std::string& folder) {
  std::vector<std::string> out = Tree(folder);
  // Only an item equal to the whole marker name goes, which means a file at the top of the folder.
  // The same name deeper down carries its folder in front and would stay in the list, so a stray
  // copy of it would still fail a comparison.
  std::erase(out, std::string(ui_internal::kPageFolderMarker));
  return out;
}

// Items below `root` (and root itself) that group or others may write, links aside.
std::vector<std::string> WritableByOthers(const std::string& root) {
  std::vector<std::string> out;
  struct stat st {};
  // The mask 022 is the write bit of the group and that of others: 0666 and 0777 are reported,
  // 0644 and 0755 are not. The root is reported as ".". A missing root gives an empty list, so an
  // empty result means something only where the folder is known to exist.
  if (lstat(root.c_str(), &st) == 0 && (st.st_mode & 022) != 0) out.push_back(".");
  for (const std::string& item : Tree(root)) {
    // The mode of a link says nothing of who may change its target, and Linux reports 0777 for
    // every link, so links would otherwise always be listed.
    if (item.back() == '@') continue;
    const std::string path = root + "/" + (item.back() == '/' ? item.substr(0, item.size() - 1) : item);
    if (lstat(path.c_str(), &st) == 0 && (st.st_mode & 022) != 0) out.push_back(item);
  }
  return out;
}

// The function returns void because the ASSERT macros leave it with a plain return; after a
// failure the caller goes on without a complete archive. Only the given entries are written, none
// for folders: "img/a.png" comes without an "img/" entry, so whoever unpacks it has to create that
// folder.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Lays out a bundle in `app_`, beside the sandbox root, and keeps the shared folder below that
// root. A test writes the bundle's files, signs them, may then alter files or the list, and only
// then calls make(), which hands the current `signatures_` to the mediator.
class ResourcePreparationTest : public ::testing::Test {
 protected:
  // The product's two versions give the folder names the tests look for: base version 3.0 gives
  // the current "KSKT_3.0", while "KSKT_3.1.0" from the codex version, and either name with
  // "_osx10-64" behind it, are the older layouts that an update or uninstall may find.
  ResourcePreparationTest() : metaData_(&config_) {
    app_ = sandbox_.base() + "/dist";
    bundle_ = app_ + "/Install.app";
    shared_ = sandbox_.root() + "/Users/Shared/Zubro";
    icons_ = shared_ + "/Installer/Icons";
    uitest::MakeDirs(bundle_ + "/Contents/MacOS");
    // The override makes the run look as if it had been started from the sandbox's bundle. That is
    // how the mediator comes to read its resources from `bundle_` and from `app_` beside it, and
    // not from the place of the test program.
    kivo::platform::SetExecutablePathOverride(bundle_ + "/Contents/MacOS/Install");
    product_ = metaData_.addProduct();
    product_->sapCode = "KSKT";
    product_->baseVersion = "3.0";
    product_->codexVersion = "3.1.0";
    product_->platform = "osx10-64";
  }
  // The override is not part of the fixture and would outlive it, leaving later tests with the
  // path of this test's bundle.
  ~ResourcePreparationTest() override { kivo::platform::SetExecutablePathOverride(""); }

  // A mediator with the signature list of the last sign().
  std::unique_ptr<TestMediator> make(int32_t mode) {
    // The gateway and the analytics manager are null, as these tests call the resource steps
    // directly and exchange no messages.
    auto mediator = std::make_unique<TestMediator>(nullptr, &config_, mode, nullptr, &metaData_);
    mediator->setSignedFiles(signatures_);
    return mediator;
  }
  // The maker signs the bundle's files as they are now.
  void sign() { signatures_ = signer_.sign(app_); }
  // The product's files beside the bundle, as the product bundle fixture has them, signed.
  void productFiles(bool withConfig = true, bool withIndex = true) {
    // The two optional files can be left out one by one, but slide.css is written in either case,
    // so the carousel folder exists even when it has no index.html. Signing comes last and covers
    // the whole of `app_`, including what a test put there before calling this.
    WriteFile(app_ + "/resources/content/images/appIcon.png", "icon-1x");
    WriteFile(app_ + "/resources/content/images/appIcon2x.png", "icon-2x");
    if (withConfig) WriteFile(app_ + "/resources/Config.xml", "<Config/>");
    if (withIndex) WriteFile(app_ + "/resources/carousel/index.html", "<html/>");
    WriteFile(app_ + "/resources/carousel/slide.css", "body{}");
    sign();
  }
  // Writes `text` over the file's bytes from `at` on, its size unchanged.
  static void ChangeBytes(const std::string& path, off_t at, const std::string& text) {
    // Opened without O_TRUNC or O_CREAT, so all bytes outside the written range stay and a missing
    // file fails the test instead of being created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // The bundle's signature list as it stands.
  Json::Value readList() {
    Json::Value list;
    EXPECT_TRUE(kivo::platform::ParseJsonText(ReadFile(app_ + "/resources/AppInfo.json"), list));
    return list;
  }
  // The entry of `member` (the member path as the list names it) in `list`; null when it has none.
  static Json::Value EntryIn(const Json::Value& list, const std::string& member) {
    // The first entry with the path wins when the list has several. A list without "MemberGUIDS"
    // has nothing to loop over and gives null as well.
    for (const Json::Value& entry : list["MemberGUIDS"]) {
      if (entry["MemberPath"].asString() == member) return entry;
    }
    return Json::Value();
  }
  // Whoever holds the bundle writes `list` as its signature list; the list is read again.
  void writeList(const Json::Value& list) {
    // Unlike sign(), this makes no signatures: the list is stored as given. Reading it again is
    // needed because make() passes on `signatures_` and not the file, so without it a mediator
    // would still work with the list from before the edit.
    WriteFile(app_ + "/resources/AppInfo.json", Json::writeString(Json::StreamWriterBuilder(), list));
    signatures_ = signer_.read();
  }
  // Whoever holds the bundle edits its signature list: the entry of `to` gets the signatures of the
  // entry of `from`.
  void GiveEntryOf(const std::string& from, const std::string& to) {
    Json::Value root = readList();
    const Json::Value source = EntryIn(root, from);
    ASSERT_TRUE(source.isObject()) << from;
    for (Json::Value& member : root["MemberGUIDS"]) {
      if (member["MemberPath"].asString() != to) continue;
      // Both signature values are replaced while "MemberPath" stays, so the entry still names `to`
      // but carries values the maker made for `from`.
      for (const char* name : {"MemberGUID", "MemberContentGUID"}) member[name] = source[name];
    }
    writeList(root);
  }
  // The maker signs the bundle again after `change`, and whoever holds the bundle puts the entry of
  // `member` from the list signed before ahead of the new list's entries.
  void PutOlderEntryFirst(const std::string& member, const std::function<void()>& change) {
    // The entry has to be taken before change() and sign(), because signing replaces the list.
    // Afterwards the list holds two entries for `member`, the older first, so code that stopped at
    // the first entry for a path would accept the older bytes.
    const Json::Value entry = EntryIn(readList(), member);
    ASSERT_TRUE(entry.isObject()) << member;
    change();
    sign();
    Json::Value root = readList();
    Json::Value members(Json::arrayValue);
    members.append(entry);
    for (const Json::Value& m : root["MemberGUIDS"]) members.append(m);
    root["MemberGUIDS"] = members;
    writeList(root);
  }
  // Whether a line of level 30 says the bundle's file at `path` was left out.
  bool loggedAsLeftOut(const std::string& path) const {
    for (const auto& line : sink_.lines()) {
      // Level, component, path and wording must all be found in one line; spread over several
      // lines they don't count.
      if (line.level == 30 && line.component == "ViewMediatorBase" && line.message.find(path) != std::string::npos &&
          line.message.find("left out") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string mapValue(const TestMediator& m, const char* key) {
    const Json::Value& map = m.getResourcePathMap();
    // A map that was never filled is not an object, and reading a missing key would give an empty
    // string. The marker "<absent>" keeps a key that isn't there apart from one stored with an
    // empty value.
    return map.isObject() && map.isMember(key) ? map[key].asString() : "<absent>";
  }

  // The order of the members matters. `config_` must exist before `metaData_`, which gets its
  // address, and since members are destroyed in reverse order the sandbox outlasts everything that
  // may still refer to its folders.
  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  uitest::SignedBundle signer_;
  // Empty until a test calls sign() or writeList(). The desktop manager tests never do, and their
  // files from Contents/Resources are copied all the same.
  std::map<std::string, KivoUtils::SignedMember> signatures_;
  ConfigXml config_;
  ESDMetaData metaData_;
  ESDProductInfo* product_ = nullptr;
  std::string app_, bundle_, shared_, icons_;
};

TEST_F(ResourcePreparationTest, TemporaryFolderIsPrivateAndTheSameForTheWholeProcess) {
  auto m = make(0);
  const std::string first = ViewMediatorBase::getTempResourcesPath();
  EXPECT_EQ(ViewMediatorBase::getTempResourcesPath(), first);
  EXPECT_EQ(first.rfind("/tmp/", 0), 0u);
  EXPECT_EQ(first.size(), std::string("/tmp/").size() + 36);
  struct stat st {};
  ASSERT_EQ(lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits as well, so the mode must be exactly 0700,
  // with nothing added.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  m.reset();
  EXPECT_FALSE(Exists(first)) << "the mediator's clean-up removes it";
  auto again = make(0);
  // Once the clean-up has run, the next mediator of the same process must get a new name. The old
  // one lay in /tmp, where any user could have created a folder of that name in the meantime.
  EXPECT_NE(ViewMediatorBase::getTempResourcesPath(), first);
}

TEST_F(ResourcePreparationTest, ResourcePathMapTakesTheDoubleResolutionColumnAboveScaleOne) {
  const std::vector<std::string> keys = {"alert",       "appIcon",     "cancelButton", "checkEmpty",
                                         "checkFull",   "contenthtml", "dropdown",     "dropdownsvg",
                                         "errorIcon",   "folderopen",  "mainhtml",     "nbIcon",
                                         "productIcon", "spinner",     "transparent",  "zubrologo"};
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    // The profile is set before the mediator exists, so both its construction and the building of
    // the map see the scale of this round.
    kivo::platform::PlatformProfile profile;
    profile.screenScale = scale;
    kivo::platform::SetPlatformProfile(profile);
    auto m = make(0);
    m->buildResourcePathMap();
    const std::string temp = ViewMediatorBase::getTempResourcesPath();
    const Json::Value& map = m->getResourcePathMap();
    // JsonCpp returns the member names sorted, which is why `keys` is in alphabetical order. The
    // comparison also proves that there are no further keys: "carouselHtml", for one, is not there
    // until prepareResources has found a carousel.
    EXPECT_EQ(map.getMemberNames(), keys);
    const bool high = scale > 1.0;
    EXPECT_EQ(mapValue(*m, "mainhtml"), temp + "/main.html");
    EXPECT_EQ(mapValue(*m, "contenthtml"), temp + "/content.html") << "stored though the file is missing";
    // This SVG and transparent.gif below have one path for both scales, while the icon and the
    // spinner change to their "2x" files at scale 2.
    EXPECT_EQ(mapValue(*m, "folderopen"), temp + "/images/folder-open.svg");
    EXPECT_EQ(mapValue(*m, "appIcon"), temp + (high ? "/images/appIcon2x.png" : "/images/appIcon.png"));
    EXPECT_EQ(mapValue(*m, "spinner"), temp + (high ? "/images/spinner2x.gif" : "/images/spinner.gif"));
    EXPECT_EQ(mapValue(*m, "transparent"), temp + "/images/transparent.gif");
  }
}

TEST_F(ResourcePreparationTest, BundleResourcesAreCopiedAndDesktopManagerModeKeepsTheIcons) {
  WriteFile(bundle_ + "/Contents/Resources/main.html", "<html/>");
  WriteFile(bundle_ + "/Contents/Resources/images/appIcon.png", "dm-1x");
  WriteFile(bundle_ + "/Contents/Resources/images/appIcon2x.png", "dm-2x");
  for (int32_t mode : {0, 5}) {
    SCOPED_TRACE(mode);
    auto m = make(mode);
    m->copyBundleResources();
    const std::string temp = ViewMediatorBase::getTempResourcesPath();
    std::vector<std::string> expected = {"images/", "images/appIcon.png", "images/appIcon2x.png", "main.html"};
    // Mode 5 keeps a second copy of the two icons in "preserve", from which the icons folder is
    // filled later. Mode 0 must not have that folder. The first round's mediator is gone by the
    // time mode 5 runs, so nothing is left over from it.
    if (mode == 5) expected = {"images/", "images/appIcon.png", "images/appIcon2x.png", "main.html", "preserve/",
                               "preserve/appIcon.png", "preserve/appIcon2x.png"};
    EXPECT_EQ(PageTree(temp), expected);
  }
}

TEST_F(ResourcePreparationTest, ProductModeFillsTheIconsFolderAndTheTemporaryFolder) {
  productFiles();
  ::umask(0);  // the rights step, not the creation mask, keeps others out
  // The source icon may be written by everyone, so the copied tree has something for the rights
  // step to take away.
  WriteFile(app_ + "/resources/content/images/appIcon.png", "icon-1x", 0666);
  sign();
  auto m = make(0);
  m->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  // The bundle's "Config.xml" arrives under the name "config.xml", and the icons lose their
  // "content/images" folders and lie directly in the product's folder.
  EXPECT_EQ(Tree(icons_), (std::vector<std::string>{"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png",
                                                     "KSKT_3.0/carousel/", "KSKT_3.0/carousel/index.html",
                                                     "KSKT_3.0/carousel/slide.css", "KSKT_3.0/config.xml"}));
  // Each icon arrives twice, as appIcon and as productIcon. The configuration is not copied here,
  // since only the icons folder receives it.
  EXPECT_EQ(PageTree(temp), (std::vector<std::string>{"carousel/", "carousel/index.html", "carousel/slide.css", "images/",
                                                   "images/appIcon.png", "images/appIcon2x.png",
                                                   "images/productIcon.png", "images/productIcon2x.png"}));
  EXPECT_EQ(ReadFile(temp + "/images/productIcon2x.png"), "icon-2x");
  EXPECT_EQ(ReadFile(icons_ + "/KSKT_3.0/config.xml"), "<Config/>");
  EXPECT_EQ(mapValue(*m, "carouselHtml"), temp + "/carousel/index.html") << "the copy, never the source";

  EXPECT_FALSE(WritableByOthers(shared_).empty()) << "the fixture must show the rights step at work";
  // The step removes the write bits of group and others and leaves the rest: a file open as 0666
  // ends as 0644 and a folder open as 0777 ends as 0755, the two modes checked below.
  EXPECT_TRUE(m->setSharedFolderPermissions());
  EXPECT_EQ(WritableByOthers(shared_), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(lstat((icons_ + "/KSKT_3.0/appIcon.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(lstat((icons_ + "/KSKT_3.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::umask(022);

  // A second run keeps the first run's configuration (no overwrite) and says so.
  WriteFile(app_ + "/resources/Config.xml", "<Config changed=\"1\"/>");
  auto again = make(0);
  again->prepareResources();
  EXPECT_EQ(ReadFile(icons_ + "/KSKT_3.0/config.xml"), "<Config/>");
}

TEST_F(ResourcePreparationTest, ProductModeWithoutConfigOrCarouselIndexGoesOn) {
  // With both flags off only the icons and slide.css exist. Neither gap may stop the run: the
  // icons must still arrive, and each gap must leave its own line in the log.
  productFiles(false, false);
  auto m = make(0);
  m->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  EXPECT_TRUE(Exists(icons_ + "/KSKT_3.0/appIcon2x.png"));
  EXPECT_FALSE(Exists(icons_ + "/KSKT_3.0/config.xml"));
  EXPECT_FALSE(Exists(temp + "/carousel/slide.css")) << "a carousel without index.html is not copied";
  EXPECT_EQ(mapValue(*m, "carouselHtml"), "<absent>");
  const std::string logged = sink_.all();
  // The expected text has the sink's form of level, component and message. It names the source as
  // "config.xml" in small letters, although productFiles() would write "Config.xml".
  EXPECT_NE(logged.find("30 ViewMediatorBase: Failed to copy " + app_ + "/resources/config.xml to " + icons_ +
                        "/KSKT_3.0/config.xml"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("30 ViewMediatorBase: Carousel path " + app_ + "/resources/carousel doesn't exist"),
            std::string::npos);
}

// The bundle's folder may belong to whoever asks root to run it: an installation puts in the shared
// icons folder, which later runs show to every user, only what the bundle's maker signed, and this
// run's page shows nothing else either. A file changed or added after signing is left out as if the
// bundle had none, with a line saying so; one such file in the carousel leaves out the whole carousel.
// So is a file given its bytes and entry from an older list of the maker's.
TEST_F(ResourcePreparationTest, ProductModeTakesOnlyWhatTheMakerSignedFromTheBundle) {
  const std::string carousel = app_ + "/resources/carousel";
  struct Case {
    const char* name;
    std::function<void()> spoil;     // after the maker signed the bundle
    std::string leftOut;             // the file the log names
    std::vector<std::string> icons;  // the icons folder afterwards
    std::vector<std::string> temp;   // the run's images and carousel afterwards
  };
  // How much is lost depends on the file. One bad carousel file empties the carousel in both
  // places but leaves its folder. One bad icon costs that resolution alone, which is one file in
  // the icons folder but two in the temporary folder, appIcon2x.png and productIcon2x.png. A bad
  // configuration is missing from the icons folder only.
  const std::vector<Case> cases = {
      {"a changed carousel file", [&] { WriteFile(carousel + "/slide.css", "body{background:url(//x)}"); },
       carousel + "/slide.css",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png", "KSKT_3.0/carousel/", "KSKT_3.0/config.xml"},
       {"carousel/", "images/", "images/appIcon.png", "images/appIcon2x.png", "images/productIcon.png",
        "images/productIcon2x.png"}},
      {"an unsigned extra file in the carousel", [&] { WriteFile(carousel + "/extra.js", "parent.x = 1;"); },
       carousel + "/extra.js",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png", "KSKT_3.0/carousel/", "KSKT_3.0/config.xml"},
       {"carousel/", "images/", "images/appIcon.png", "images/appIcon2x.png", "images/productIcon.png",
        "images/productIcon2x.png"}},
      {"a link in the carousel to a signed file",
       [&] { ASSERT_EQ(symlink("../Config.xml", (carousel + "/link.xml").c_str()), 0); }, carousel + "/link.xml",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png", "KSKT_3.0/carousel/", "KSKT_3.0/config.xml"},
       {"carousel/", "images/", "images/appIcon.png", "images/appIcon2x.png", "images/productIcon.png",
        "images/productIcon2x.png"}},
      {"a changed icon", [&] { WriteFile(app_ + "/resources/content/images/appIcon2x.png", "planted"); },
       app_ + "/resources/content/images/appIcon2x.png",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/carousel/", "KSKT_3.0/carousel/index.html",
        "KSKT_3.0/carousel/slide.css", "KSKT_3.0/config.xml"},
       {"carousel/", "carousel/index.html", "carousel/slide.css", "images/", "images/appIcon.png",
        "images/productIcon.png"}},
      {"a large carousel file changed between the samples of its sampled digest",
       [&] {
         // The file is 2 MiB of spaces when it is signed. Then 11 bytes at offset 50000 are
         // overwritten, so the size stays the same and, as the case's name says, the samples miss
         // the change. Only a check of the complete contents can notice it.
         WriteFile(carousel + "/slide.css", std::string(2 * 1024 * 1024, ' '));
         sign();
         ChangeBytes(carousel + "/slide.css", 50000, "/*planted*/");
       },
       carousel + "/slide.css",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png", "KSKT_3.0/carousel/", "KSKT_3.0/config.xml"},
       {"carousel/", "images/", "images/appIcon.png", "images/appIcon2x.png", "images/productIcon.png",
        "images/productIcon2x.png"}},
      {"another signed file's entry and bytes at an icon's path",
       [&] {
         // The bytes and the signature values both belong to Config.xml and agree with each other.
         // The only thing wrong is the path they are given for, so the case passes only if a
         // signature is bound to its member's path.
         GiveEntryOf("resources/Config.xml", "resources/content/images/appIcon2x.png");
         WriteFile(app_ + "/resources/content/images/appIcon2x.png", ReadFile(app_ + "/resources/Config.xml"));
       },
       app_ + "/resources/content/images/appIcon2x.png",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/carousel/", "KSKT_3.0/carousel/index.html",
        "KSKT_3.0/carousel/slide.css", "KSKT_3.0/config.xml"},
       {"carousel/", "carousel/index.html", "carousel/slide.css", "images/", "images/appIcon.png",
        "images/productIcon.png"}},
      {"an icon with its bytes and entry from the maker's older list",
       [&] {
         const std::string icon = app_ + "/resources/content/images/appIcon2x.png";
         // The old bytes are saved before PutOlderEntryFirst signs "icon-2x, fixed" and puts the
         // earlier entry at the front. Restoring "icon-2x" afterwards gives a file that matches
         // the first entry, a real one of the maker's, but not the newer entry behind it. The file
         // must still be left out.
         const std::string older = ReadFile(icon);
         PutOlderEntryFirst("resources/content/images/appIcon2x.png", [&] { WriteFile(icon, "icon-2x, fixed"); });
         WriteFile(icon, older);
       },
       app_ + "/resources/content/images/appIcon2x.png",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/carousel/", "KSKT_3.0/carousel/index.html",
        "KSKT_3.0/carousel/slide.css", "KSKT_3.0/config.xml"},
       {"carousel/", "carousel/index.html", "carousel/slide.css", "images/", "images/appIcon.png",
        "images/productIcon.png"}},
      {"a changed configuration", [&] { WriteFile(app_ + "/resources/Config.xml", "<Config planted=\"1\"/>"); },
       app_ + "/resources/Config.xml",
       {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png", "KSKT_3.0/carousel/",
        "KSKT_3.0/carousel/index.html", "KSKT_3.0/carousel/slide.css"},
       {"carousel/", "carousel/index.html", "carousel/slide.css", "images/", "images/appIcon.png",
        "images/appIcon2x.png", "images/productIcon.png", "images/productIcon2x.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder also takes away extra files, links and the edited list of the case
    // before; productFiles() then writes and signs a fresh state for spoil() to change.
    uitest::RemoveTree(app_ + "/resources");
    productFiles();
    c.spoil();
    auto m = make(0);
    m->prepareResources();
    const std::string temp = ViewMediatorBase::getTempResourcesPath();
    EXPECT_EQ(Tree(icons_), c.icons);
    EXPECT_EQ(PageTree(temp), c.temp) << "nothing else of the bundle is left in the run's folder either";
    for (const std::string& item : Tree(icons_)) {
      if (item.back() == '/') continue;
      EXPECT_EQ(ReadFile(icons_ + "/" + item).find("planted"), std::string::npos) << item;
    }
    const bool carouselShown = mapValue(*m, "carouselHtml") != "<absent>";
    // The map must offer a carousel exactly when the expected list has its index.html, so the page
    // is never pointed at a file that was left out.
    EXPECT_EQ(carouselShown, std::find(c.temp.begin(), c.temp.end(), "carousel/index.html") != c.temp.end());
    EXPECT_TRUE(loggedAsLeftOut(c.leftOut)) << sink_.all();
    m.reset();
    // The shared tree has to go between cases, because an install keeps a configuration that is
    // already there and leftovers from one case would appear in the next one's list.
    uitest::RemoveTree(shared_);
  }
}

// A suite's carousel and its products' icons come from the bundle as well.
TEST_F(ResourcePreparationTest, SuiteModeTakesOnlyWhatTheMakerSignedFromTheBundle) {
  // `products` holds raw pointers, so the product made by the fixture is deleted and the list
  // cleared together. `currentProduct` still points to the deleted product until it is set to the
  // new one below, so nothing may use it in between.
  for (ESDProductInfo* product : metaData_.products) delete product;
  metaData_.products.clear();
  ESDProductInfo* p = metaData_.addProduct();
  p->sapCode = "KPNT";
  p->codexVersion = "7.0";
  p->platform = "osx10-64";
  p->icons = {{"Size88x84", "products/KPNT/icons/Size88x84.png"}, {"Size176x168", "products/KPNT/icons/Size176x168.png"}};
  metaData_.currentProduct = p;
  WriteFile(app_ + "/products/KPNT/icons/Size88x84.png", "KPNT-1x");
  WriteFile(app_ + "/products/KPNT/icons/Size176x168.png", "KPNT-2x");
  WriteFile(app_ + "/resources/carousel/index.html", "<html/>");
  sign();
  // Both files are changed after signing, which leaves Size88x84.png as the only file here that
  // still matches the list.
  WriteFile(app_ + "/products/KPNT/icons/Size176x168.png", "planted");
  WriteFile(app_ + "/resources/carousel/index.html", "<html>planted</html>");

  auto m = make(4);
  m->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  // A suite's folder name is built from the codex version and the platform. Size88x84 becomes
  // appIcon.png and Size176x168 would become appIcon2x.png, which is missing here because its
  // source was changed.
  EXPECT_EQ(Tree(icons_), (std::vector<std::string>{"KPNT_7.0_osx10-64/", "KPNT_7.0_osx10-64/appIcon.png"}));
  EXPECT_EQ(ReadFile(icons_ + "/KPNT_7.0_osx10-64/appIcon.png"), "KPNT-1x");
  EXPECT_EQ(PageTree(temp), (std::vector<std::string>{"carousel/", "products/", "products/KPNT/", "products/KPNT/icons/",
                                                   "products/KPNT/icons/Size88x84.png"}));
  EXPECT_EQ(mapValue(*m, "carouselHtml"), "<absent>");
  EXPECT_TRUE(loggedAsLeftOut(app_ + "/products/KPNT/icons/Size176x168.png")) << sink_.all();
  EXPECT_TRUE(loggedAsLeftOut(app_ + "/resources/carousel/index.html")) << sink_.all();
}

TEST_F(ResourcePreparationTest, UninstallAndUpdateMoveTheFirstOlderLayoutFound) {
  struct Case {
    std::vector<std::string> present;  // folders of the icons root before the run
    std::string moved;                 // the one that becomes KSKT_3.0
  };
  // The cases with two folders fix the order of the search: "KSKT_3.0_osx10-64" goes before
  // "KSKT_3.1.0", which goes before "KSKT_3.1.0_osx10-64". The first one found is renamed to
  // "KSKT_3.0" and the search ends.
  const Case cases[] = {
      {{"KSKT_3.1.0"}, "KSKT_3.1.0"},
      {{"KSKT_3.1.0_osx10-64"}, "KSKT_3.1.0_osx10-64"},
      {{"KSKT_3.0_osx10-64", "KSKT_3.1.0"}, "KSKT_3.0_osx10-64"},
      {{"KSKT_3.1.0", "KSKT_3.1.0_osx10-64"}, "KSKT_3.1.0"},
  };
  for (int32_t mode : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(mode) + " " + c.moved);
      for (const std::string& folder : c.present) {
        // The contents carry the name of their folder, so the icon read from the temporary folder
        // below proves which of the folders was used.
        WriteFile(icons_ + "/" + folder + "/appIcon.png", folder + "-1x");
        WriteFile(icons_ + "/" + folder + "/appIcon2x.png", folder + "-2x");
        WriteFile(icons_ + "/" + folder + "/carousel/index.html", "<html/>");
      }
      auto m = make(mode);
      m->prepareResources();
      std::vector<std::string> expected = {"KSKT_3.0/", "KSKT_3.0/appIcon.png", "KSKT_3.0/appIcon2x.png",
                                           "KSKT_3.0/carousel/", "KSKT_3.0/carousel/index.html"};
      // A folder that was not chosen must remain complete under its old name, so all its items are
      // added to the expected list.
      for (const std::string& folder : c.present) {
        if (folder == c.moved) continue;
        for (const char* item : {"/", "/appIcon.png", "/appIcon2x.png", "/carousel/", "/carousel/index.html"}) {
          expected.push_back(folder + item);
        }
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Tree(icons_), expected);
      const std::string temp = ViewMediatorBase::getTempResourcesPath();
      EXPECT_EQ(ReadFile(temp + "/images/appIcon2x.png"), c.moved + "-2x");
      EXPECT_EQ(mapValue(*m, "carouselHtml"), temp + "/carousel/index.html");
      m.reset();
      uitest::RemoveTree(shared_);
    }
  }
  EXPECT_TRUE(sink_.has(30, "ViewMediatorBase", "Base Version 3.0"));
}

TEST_F(ResourcePreparationTest, UpdateWithOnlyTheStandardIconUsesItForBoth) {
  WriteFile(icons_ + "/KSKT_3.0/appIcon.png", "only-1x");
  auto m = make(2);
  m->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  EXPECT_EQ(ReadFile(temp + "/images/appIcon.png"), "only-1x");
  // The standard icon stands in for the missing double resolution in the run's own folder only.
  // The tree of the icons folder shows that no second file was added there.
  EXPECT_EQ(ReadFile(temp + "/images/appIcon2x.png"), "only-1x");
  EXPECT_EQ(Tree(icons_), (std::vector<std::string>{"KSKT_3.0/", "KSKT_3.0/appIcon.png"}));
}

TEST_F(ResourcePreparationTest, SuiteModeCopiesEachProductsSixIconsAndItsApplicationIcons) {
  const char* sizes[] = {"Size20x19", "Size32x32", "Size44x42", "Size64x64", "Size88x84", "Size176x168"};
  for (ESDProductInfo* product : metaData_.products) delete product;
  metaData_.products.clear();
  metaData_.currentProduct = nullptr;
  // The suite has icons of its own, and the page's appIcon files come from these. The icons of its
  // products go to "products/" in the temporary folder, and two of the six sizes also go to the
  // icons folder.
  metaData_.icons = {{"Size88x84", "resources/suite/icon88.png"}, {"Size176x168", "resources/suite/icon176.png"}};
  WriteFile(app_ + "/resources/suite/icon88.png", "suite-1x");
  WriteFile(app_ + "/resources/suite/icon176.png", "suite-2x");
  WriteFile(app_ + "/resources/carousel/index.html", "<html/>");
  for (const char* sap : {"KSKT", "KPNT"}) {
    ESDProductInfo* p = metaData_.addProduct();
    p->sapCode = sap;
    p->codexVersion = "7.0";
    p->platform = "osx10-64";
    for (const char* size : sizes) {
      p->icons[size] = std::string("products/") + sap + "/icons/" + size + ".png";
      // Each file contains its product's code and its size, for example "KPNTSize176x168", so a
      // later read shows exactly which source a copy came from.
      WriteFile(app_ + "/" + p->icons[size], std::string(sap) + size);
    }
  }
  // Icon paths and identities that would leave their folders.
  WriteFile(sandbox_.base() + "/outside.png", "outside");
  // The icon path of this product is a valid one and only its identity is not; for the product
  // after it the opposite holds. Each rule is thus tested alone, and neither product may get an
  // icons folder or keep the others from getting theirs.
  ESDProductInfo* bad = metaData_.addProduct();
  bad->sapCode = "../../KBAD";
  bad->codexVersion = "1.0";
  bad->platform = "osx10-64";
  bad->icons = {{"Size88x84", "products/KSKT/icons/Size88x84.png"}};
  ESDProductInfo* escaping = metaData_.addProduct();
  escaping->sapCode = "KESC";
  escaping->codexVersion = "1.0";
  escaping->platform = "osx10-64";
  // One path climbs out of the bundle's folder with ".." and the other is absolute. The file
  // exists, so it can't be missing from the results merely because there was nothing to copy.
  escaping->icons = {{"Size20x19", "../outside.png"}, {"Size88x84", sandbox_.base() + "/outside.png"}};
  metaData_.currentProduct = metaData_.products.front();
  sign();

  auto m = make(4);
  m->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  std::vector<std::string> expectedTemp = {"carousel/", "carousel/index.html", "images/", "images/appIcon.png",
                                           "images/appIcon2x.png", "products/"};
  for (const char* sap : {"KSKT", "KPNT"}) {
    expectedTemp.push_back(std::string("products/") + sap + "/");
    expectedTemp.push_back(std::string("products/") + sap + "/icons/");
    for (const char* size : sizes) expectedTemp.push_back(std::string("products/") + sap + "/icons/" + size + ".png");
  }
  std::sort(expectedTemp.begin(), expectedTemp.end());
  EXPECT_EQ(PageTree(temp), expectedTemp);
  EXPECT_EQ(ReadFile(temp + "/images/appIcon2x.png"), "suite-2x");
  EXPECT_EQ(Tree(icons_), (std::vector<std::string>{"KPNT_7.0_osx10-64/",
                                                     "KPNT_7.0_osx10-64/appIcon.png", "KPNT_7.0_osx10-64/appIcon2x.png",
                                                     "KSKT_7.0_osx10-64/", "KSKT_7.0_osx10-64/appIcon.png",
                                                     "KSKT_7.0_osx10-64/appIcon2x.png"}));
  EXPECT_EQ(ReadFile(icons_ + "/KPNT_7.0_osx10-64/appIcon2x.png"), "KPNTSize176x168");
  EXPECT_FALSE(Exists(sandbox_.root() + "/Users/KBAD_1.0_osx10-64"));
  // The complete listing shows a folder created anywhere below Users. "../../KBAD_1.0_osx10-64"
  // taken from the icons folder would lead to Shared/Zubro, past Icons and Installer, and would
  // appear here.
  EXPECT_EQ(Tree(sandbox_.base() + "/root/Users"),
            (std::vector<std::string>{"Shared/", "Shared/Zubro/", "Shared/Zubro/Installer/",
                                      "Shared/Zubro/Installer/Icons/",
                                      "Shared/Zubro/Installer/Icons/KPNT_7.0_osx10-64/",
                                      "Shared/Zubro/Installer/Icons/KPNT_7.0_osx10-64/appIcon.png",
                                      "Shared/Zubro/Installer/Icons/KPNT_7.0_osx10-64/appIcon2x.png",
                                      "Shared/Zubro/Installer/Icons/KSKT_7.0_osx10-64/",
                                      "Shared/Zubro/Installer/Icons/KSKT_7.0_osx10-64/appIcon.png",
                                      "Shared/Zubro/Installer/Icons/KSKT_7.0_osx10-64/appIcon2x.png"}));
}

TEST_F(ResourcePreparationTest, DesktopManagerModeUnpacksTheCarouselAndPreservesItForTheIconsFolder) {
  WriteFile(bundle_ + "/Contents/Resources/images/appIcon.png", "dm-1x");
  WriteFile(bundle_ + "/Contents/Resources/images/appIcon2x.png", "dm-2x");
  WriteFile(bundle_ + "/Contents/Resources/Config.xml", "<Config/>");
  uitest::MakeDirs(bundle_ + "/Contents/Resources");
  MakeZip(bundle_ + "/Contents/Resources/carousel.zip", {{"index.html", "<html/>"}, {"img/a.png", "a"}});
  auto m = make(5);
  // The copy of the bundle's resources comes first, because it puts the two icons into "preserve".
  // prepareResources then adds the unpacked carousel and the configuration, and the icons folder
  // is filled with the result.
  m->copyBundleResources();
  m->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  EXPECT_EQ(mapValue(*m, "carouselHtml"), temp + "/carousel/index.html");
  EXPECT_EQ(Tree(temp + "/preserve"),
            (std::vector<std::string>{"Config.xml", "appIcon.png", "appIcon2x.png", "carousel/", "carousel/img/",
                                      "carousel/img/a.png", "carousel/index.html"}));
  // The icons folder must mirror "preserve" item by item. In this mode the configuration therefore
  // keeps its capital letter as "Config.xml", unlike in product mode.
  EXPECT_EQ(Tree(icons_ + "/KSKT_3.0"), Tree(temp + "/preserve"));
  EXPECT_EQ(ReadFile(icons_ + "/KSKT_3.0/appIcon2x.png"), "dm-2x");
}

TEST_F(ResourcePreparationTest, PackageDownloadModeTouchesNothing) {
  // The bundle's files are there on purpose: a run that looked for them would find something to
  // copy, so the missing shared folder shows that this mode does no work at all.
  productFiles();
  auto m = make(6);
  m->prepareResources();
  m->deleteSharedResources();
  EXPECT_FALSE(Exists(shared_));
  EXPECT_EQ(m->getResourcePathMap(), Json::Value());
}

TEST_F(ResourcePreparationTest, SharedResourcesAreDeletedOnlyAfterAnUninstall) {
  for (int32_t mode : {0, 1, 2, 4, 5, 6}) {
    SCOPED_TRACE(mode);
    // Both folders are written again in every round, since the round with mode 1 deletes the first
    // of them.
    WriteFile(icons_ + "/KSKT_3.0/appIcon.png", "x");
    WriteFile(icons_ + "/KSKT_3.1.0_osx10-64/appIcon.png", "x");
    auto m = make(mode);
    m->deleteSharedResources();
    EXPECT_EQ(Exists(icons_ + "/KSKT_3.0"), mode != 1);
    EXPECT_TRUE(Exists(icons_ + "/KSKT_3.1.0_osx10-64")) << "only the first candidate that exists goes";
  }
  // With the first candidate gone, the same call has to move on to the next name that exists and
  // delete that one.
  uitest::RemoveTree(icons_ + "/KSKT_3.0");
  auto m = make(1);
  m->deleteSharedResources();
  EXPECT_FALSE(Exists(icons_ + "/KSKT_3.1.0_osx10-64"));
}

TEST_F(ResourcePreparationTest, IdentitiesThatAreNotOneFolderNameGiveNoIconsFolder) {
  struct Case {
    const char* sap;
    const char* version;
    const char* platform;
    bool withPlatform;
    bool valid;
  };
  // The platform counts only when it is part of the name, so "../../../etc" is harmless without it
  // and refused with it. Empty parts still give one valid folder name, "_", while a slash or a
  // line break in a used part gives no path.
  const Case cases[] = {{"KSKT", "3.0", "osx10-64", false, true},    {"KSKT", "3.0", "osx10-64", true, true},
                        {"../..", "", "osx10-64", false, false},      {"KSKT", "3.0/../../x", "", false, false},
                        {"KSKT", "3.0", "../../../etc", true, false}, {"KSKT", "3.0", "../../../etc", false, true},
                        {"", "", "", false, true},                    {"KS\nKT", "3.0", "", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sap) + "|" + c.version + "|" + c.platform);
    product_->sapCode = c.sap;
    product_->platform = c.platform;
    auto m = make(1);
    const std::string path = m->getIconsFolderPath(c.version, c.withPlatform);
    if (c.valid) {
      EXPECT_EQ(path, icons_ + "/" + c.sap + "_" + c.version + (c.withPlatform ? std::string("_") + c.platform : ""));
    } else {
      EXPECT_EQ(path, "");
    }
  }
  // An uninstall named with such an identity deletes nothing.
  WriteFile(sandbox_.root() + "/Users/Shared/keep.txt", "keep");
  // Dots and slashes in the code and in both versions make every candidate name invalid, the
  // current one as well as the older ones, so neither call has a folder to work on.
  product_->sapCode = "..";
  product_->baseVersion = "/../../..";
  product_->codexVersion = "/../../..";
  auto m = make(1);
  m->prepareResources();
  m->deleteSharedResources();
  EXPECT_TRUE(Exists(sandbox_.root() + "/Users/Shared/keep.txt"));
}

TEST_F(ResourcePreparationTest, NoCopyDeletionOrRightsChangeFollowsALinkOutOfTheSharedFolder) {
  const std::string victim = sandbox_.base() + "/victim";
  WriteFile(victim + "/appIcon.png", "victim", 0666);
  WriteFile(victim + "/carousel/index.html", "victim", 0666);
  productFiles();
  uitest::MakeDirs(icons_);
  // The links stand at the current name and at an older one. An install would copy into the first,
  // an uninstall would delete through it, and an update or uninstall would look at either for
  // something to show or move.
  ASSERT_EQ(symlink(victim.c_str(), (icons_ + "/KSKT_3.0").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (icons_ + "/KSKT_3.1.0").c_str()), 0);

  // Modes 0, 1 and 2 stand for copying, deleting and moving, and the rights step runs after each.
  // The checks come after the loop, as none of the three may leave a trace in the linked folder.
  for (int32_t mode : {0, 1, 2}) {
    auto m = make(mode);
    m->prepareResources();
    m->deleteSharedResources();
    m->setSharedFolderPermissions();
  }
  EXPECT_EQ(Tree(victim), (std::vector<std::string>{"appIcon.png", "carousel/", "carousel/index.html"}));
  EXPECT_EQ(ReadFile(victim + "/appIcon.png"), "victim");
  struct stat st {};
  ASSERT_EQ(lstat((victim + "/appIcon.png").c_str(), &st), 0);
  // The file was created as 0666. Had the rights step followed the link, the mode would now be
  // 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666u) << "the rights step changed a file outside";

  // A linked "Installer" folder, or a linked shared folder: nothing is written, read or deleted through it.
  uitest::RemoveTree(shared_ + "/Installer");
  ASSERT_EQ(symlink(victim.c_str(), (shared_ + "/Installer").c_str()), 0);
  auto m = make(0);
  m->prepareResources();
  EXPECT_EQ(Tree(victim), (std::vector<std::string>{"appIcon.png", "carousel/", "carousel/index.html"}));

  const std::string outside = sandbox_.base() + "/outside";
  // The linked folder has the complete layout down to the product's icon, so a run that followed
  // the link would find real files to show, delete or restrict.
  WriteFile(outside + "/Installer/Icons/KSKT_3.0/appIcon.png", "outside", 0666);
  uitest::RemoveTree(shared_);
  ASSERT_EQ(symlink(outside.c_str(), shared_.c_str()), 0);
  for (int32_t mode : {0, 1, 4}) {
    auto linked = make(mode);
    linked->prepareResources();
    linked->deleteSharedResources();
    EXPECT_FALSE(linked->setSharedFolderPermissions());
  }
  EXPECT_EQ(Tree(outside), (std::vector<std::string>{"Installer/", "Installer/Icons/", "Installer/Icons/KSKT_3.0/",
                                                       "Installer/Icons/KSKT_3.0/appIcon.png"}));
  ASSERT_EQ(lstat((outside + "/Installer/Icons/KSKT_3.0/appIcon.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// Below the shared folder only folders of this process's user or root that nobody else may write
// are used: the shared folder lies in a folder every user may write to, and another user who made a
// level first, or may write to one, could swap what lies in it between a check and a use. An update
// or uninstall moves and shows nothing from such a tree and deletes nothing in it, an install writes
// nothing into it, and the rights step changes nothing that another user owns or that lies below it.
TEST_F(ResourcePreparationTest, ALevelOfAnotherUserOrOpenToOthersIsNotUsed) {
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  // Changing an owner takes root, and a "nobody" with uid 0 would not be another user. Without
  // both conditions the cases with another owner are skipped and those about mode bits still run.
  const bool canGive = geteuid() == 0 && nobody && nobody->uid != 0;
  const std::string oldName = "/Installer/Icons/KSKT_3.0_osx10-64";
  struct Case {
    std::string level;  // below the shared folder
    mode_t mode;
    bool otherOwner;
  };
  // The same four levels, from the shared folder itself (the empty string) down to the old product
  // folder, are tried twice. First they are open to others: 0775 through the group, 0757 through
  // everyone else, 0777 through both. Then they have the usual 0755 but another owner.
  const Case cases[] = {
      {"", 0775, false},          {"/Installer", 0757, false},       {"/Installer/Icons", 0775, false},
      {oldName, 0777, false},     {"", 0755, true},                  {"/Installer", 0755, true},
      {"/Installer/Icons", 0755, true}, {oldName, 0755, true},
  };
  productFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + (c.otherOwner ? " of another user" : " open to others"));
    if (c.otherOwner && !canGive) continue;  // only root can give a folder away
    const std::string old = shared_ + oldName;
    WriteFile(old + "/appIcon.png", "old-1x");
    WriteFile(old + "/carousel/index.html", "<html/>");
    // This file tests the rights step. It is readable by its owner only, so a step that gave the
    // usual 0644 to everything would make it readable to all.
    WriteFile(old + "/key.txt", "secret", 0600);
    const std::string level = shared_ + c.level;
    ASSERT_EQ(0, ::chmod(level.c_str(), c.mode));
    if (c.otherOwner) {
      ASSERT_EQ(0, ::lchown(level.c_str(), nobody->uid, nobody->gid));
    }
    // Neither run may move the old folder to the current name or show anything from it, and the
    // delete that follows must leave its icon in place.
    for (int32_t mode : {1, 2}) {
      auto m = make(mode);
      m->prepareResources();
      const std::string temp = ViewMediatorBase::getTempResourcesPath();
      EXPECT_FALSE(Exists(icons_ + "/KSKT_3.0")) << mode;
      EXPECT_FALSE(Exists(temp + "/images/appIcon.png")) << mode;
      EXPECT_EQ(mapValue(*m, "carouselHtml"), "<absent>") << mode;
      m->deleteSharedResources();
      EXPECT_EQ(ReadFile(old + "/appIcon.png"), "old-1x") << mode;
    }
    // When the bad level is the old product folder itself, the folders above it are in order and
    // an install may create its own "KSKT_3.0" beside it, so nothing is checked for that case.
    if (c.level != oldName) {
      auto install = make(0);
      install->prepareResources();
      EXPECT_FALSE(Exists(icons_ + "/KSKT_3.0"));
      if (c.otherOwner) {
        EXPECT_FALSE(install->setSharedFolderPermissions());
      }
    }
    if (c.otherOwner) {
      // This is done for all four levels, the old product folder included, which the install above
      // left out.
      auto m = make(1);
      m->setSharedFolderPermissions();
      struct stat st {};
      ASSERT_EQ(0, lstat((old + "/key.txt").c_str(), &st));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "the rights step opened a file in another user's tree to everyone";
    }
    EXPECT_NE(sink_.all().find("may have been changed by another user; not used"), std::string::npos);
    uitest::RemoveTree(shared_);
  }
}

// A privileged run copies the bundle's files for its own use: what it stages and places is its own,
// whoever owns the bundle, and without set-id bits. An update or uninstall reads nothing in the
// icons folder that another user owns (an earlier run may have left such files): that user could
// have changed it since. An install replaces such a file where it places its own.
TEST_F(ResourcePreparationTest, ARootRunOwnsWhatItCopiesAndReadsNoIconsFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  const auto give = [&](const std::string& path, uid_t uid, gid_t gid) {
    // lchown changes the item at the path itself and would not pass through a link to its target.
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  };
  productFiles();
  // Tree() doesn't list the folder it starts from, so `app_` is given away separately before its
  // contents.
  give(app_, nobody->uid, nobody->gid);
  for (const std::string& item : Tree(app_)) {
    give(app_ + "/" + (item.back() == '/' ? item.substr(0, item.size() - 1) : item), nobody->uid, nobody->gid);
  }
  ASSERT_EQ(::chmod((app_ + "/resources/carousel/slide.css").c_str(), 06755), 0);  // after chown, which clears it
  const std::string product = icons_ + "/KSKT_3.0";
  // The icon of an earlier run lies where the install will place its own and belongs to another
  // user. The install must replace it, not write into it, or the owner check below would find that
  // user's file.
  WriteFile(product + "/appIcon.png", "old-1x");
  give(product + "/appIcon.png", nobody->uid, nobody->gid);

  auto install = make(0);
  install->prepareResources();
  const std::string temp = ViewMediatorBase::getTempResourcesPath();
  for (const std::string& root : {icons_, temp}) {
    ASSERT_FALSE(Tree(root).empty()) << root;
    for (const std::string& item : Tree(root)) {
      struct stat st {};
      ASSERT_EQ(lstat((root + "/" + item).c_str(), &st), 0) << item;
      EXPECT_EQ(st.st_uid, geteuid()) << root << ": " << item;
      // The mask 07000 covers set-user-id, set-group-id and the sticky bit. The source slide.css
      // was given 06755, so a copy that took over the complete mode would fail here.
      EXPECT_EQ(st.st_mode & 07000, 0u) << root << ": " << item;
    }
  }
  EXPECT_EQ(ReadFile(product + "/appIcon.png"), "icon-1x");
  EXPECT_EQ(ReadFile(product + "/carousel/slide.css"), "body{}");
  EXPECT_TRUE(install->setSharedFolderPermissions()) << "nothing there is left to another user";
  install.reset();

  // One file of another user at a time: it is left out, and what else is there is still shown.
  struct Case {
    const char* item;
    bool icon;
    bool carousel;
  };
  // An icon stands alone, so losing appIcon.png leaves appIcon2x.png in use. The carousel is taken
  // whole or not at all, so another user's file at either of its two paths hides all of it.
  const Case cases[] = {{"appIcon.png", false, true}, {"carousel/index.html", true, false},
                        {"carousel/slide.css", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string path = product + "/" + c.item;
    give(path, nobody->uid, nobody->gid);
    for (int32_t mode : {1, 2}) {
      auto m = make(mode);
      m->prepareResources();
      const std::string copy = ViewMediatorBase::getTempResourcesPath();
      EXPECT_EQ(Exists(copy + "/images/appIcon.png"), c.icon) << mode;
      EXPECT_TRUE(Exists(copy + "/images/appIcon2x.png")) << mode;
      EXPECT_EQ(Exists(copy + "/carousel/index.html"), c.carousel) << mode;
      EXPECT_EQ(mapValue(*m, "carouselHtml"), c.carousel ? copy + "/carousel/index.html" : "<absent>") << mode;
    }
    // The file goes back to root so that the next case again has exactly one item of another user.
    give(path, 0, 0);
  }

  // An older icons folder holding a file of another user is not moved to the current name, where it
  // would become this process's.
  const std::string old = icons_ + "/KSKT_3.0_osx10-64";
  ASSERT_EQ(::rename(product.c_str(), old.c_str()), 0);
  // A rename keeps the owners of what a folder contains, so this file would stay the other user's
  // even under the new name. The update must therefore leave the whole folder where it is.
  give(old + "/carousel/slide.css", nobody->uid, nobody->gid);
  auto update = make(2);
  update->prepareResources();
  EXPECT_FALSE(Exists(product));
  EXPECT_EQ(ReadFile(old + "/carousel/slide.css"), "body{}");
  EXPECT_EQ(mapValue(*update, "carouselHtml"), "<absent>");
}

// A folder inside the icons folder that another user owns, or that others may write, passes for
// nothing even while it is empty: whoever may write to it could fill it between the look at it and
// the copy that reads it again. An update or uninstall shows no carousel holding such a folder, an
// older icons folder holding one is not moved to the current name, and an install puts none of its
// files into one but replaces it with a folder of its own, so that later runs show the carousel.
TEST_F(ResourcePreparationTest, AnEmptyFolderOfAnotherUserOrOpenToOthersInTheIconsFolderIsNotUsed) {
  const auto nobody = kivo::platform::LookupUser(std::string("nobody"));
  const bool canGive = geteuid() == 0 && nobody && nobody->uid != 0;
  struct Case {
    mode_t mode;
    bool otherOwner;
  };
  const Case cases[] = {{0777, false}, {0755, true}};
  // Written before productFiles(), whose signing then covers it. The carousel needs a subfolder
  // with a signed file, so that an install has something to put where the emptied folder stands.
  WriteFile(app_ + "/resources/carousel/js/app.js", "app()");
  productFiles();
  const std::string product = icons_ + "/KSKT_3.0";
  const std::string old = icons_ + "/KSKT_3.0_osx10-64";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otherOwner ? "of another user" : "open to others");
    if (c.otherOwner && !canGive) continue;  // only root can give a folder away
    // What an earlier run may have left: the folder, emptied.
    const auto leaveForeignFolder = [&](const std::string& folder) {
      uitest::RemoveTree(folder);
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
      // The mode is set separately because mkdir applies the process's creation mask: with 022, a
      // request for 0777 would give 0755 and the folder would not be open to others.
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      if (c.otherOwner) {
        ASSERT_EQ(::lchown(folder.c_str(), nobody->uid, nobody->gid), 0);
      }
    };
    // The mediator lives only for this statement and its temporary folder goes with it. What it
    // placed in the icons folder stays for the steps that follow.
    make(0)->prepareResources();
    ASSERT_EQ(ReadFile(product + "/carousel/js/app.js"), "app()");
    // Only this empty folder is out of order; index.html and slide.css beside it are still the
    // install's own. A check that looked at files alone would find nothing wrong and show the
    // carousel.
    leaveForeignFolder(product + "/carousel/js");
    for (int32_t mode : {1, 2}) {
      auto m = make(mode);
      m->prepareResources();
      const std::string copy = ViewMediatorBase::getTempResourcesPath();
      EXPECT_EQ(mapValue(*m, "carouselHtml"), "<absent>") << mode;
      EXPECT_FALSE(Exists(copy + "/carousel/index.html")) << mode;
    }

    // This second install finds the emptied folder in its way. The owner, the mode and the file
    // checked next show that it made a folder of its own there and did not fill the one it found.
    make(0)->prepareResources();
    struct stat st {};
    ASSERT_EQ(::lstat((product + "/carousel/js").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "the install's files went into another user's folder";
    EXPECT_EQ(st.st_mode & 022, 0u) << "the install's files went into a folder open to others";
    EXPECT_EQ(ReadFile(product + "/carousel/js/app.js"), "app()");
    {
      auto update = make(2);
      update->prepareResources();
      // After that replacement the carousel is shown again, so one bad folder doesn't hide it for
      // good.
      EXPECT_EQ(mapValue(*update, "carouselHtml"), ViewMediatorBase::getTempResourcesPath() + "/carousel/index.html");
    }

    // The repaired tree is moved to an older name and its "js" folder is spoiled again. The update
    // then has no current folder and only this older one to consider.
    ASSERT_EQ(::rename(product.c_str(), old.c_str()), 0);
    leaveForeignFolder(old + "/carousel/js");
    auto update = make(2);
    update->prepareResources();
    EXPECT_FALSE(Exists(product)) << "an older icons folder holding the folder was moved";
    EXPECT_TRUE(Exists(old + "/carousel/js"));
    EXPECT_EQ(mapValue(*update, "carouselHtml"), "<absent>");
    update.reset();
    uitest::RemoveTree(shared_);
  }
}

TEST_F(ResourcePreparationTest, RightsStepReportsAMissingInstallerFolderAfterOpeningTheSharedFolder) {
  uitest::MakeDirs(shared_, 0777);
  ::chmod(shared_.c_str(), 0777);
  auto m = make(0);
  // The step reports failure because there is no Installer folder, yet it has already dealt with
  // the shared folder itself, which goes from 0777 to 0755. A false result therefore doesn't mean
  // that nothing was changed.
  EXPECT_FALSE(m->setSharedFolderPermissions());
  struct stat st {};
  ASSERT_EQ(lstat(shared_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
