// The install states on the doubles: the desktop manager's preferences (21), the product's
// installation through the peer (23), the finish screen (30), the desktop manager's start (34), the
// product's launch (35) and the desktop manager's download in mode 5 (18).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/FileUtils.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/FWBSException.h"
#include "bootstrap/FWBSUtils.h"
#include "platform/ConsoleUser.h"
#include "support/ManagerRun.h"
#include "support/PrivateLockFolder.h"
#include "support/Sandbox.h"
#include "support/ScopedEnv.h"

using wftest::Answer;
using wftest::ManagerRun;
using Names = std::vector<std::string>;

namespace {

// The smallest driver document these tests need. It has no RequestInfo, so when one shows up in a
// sent message, the install state added it.
constexpr const char* kDriver =
    "<DriverInfo><ProductInfo><SAPCode>KSKT</SAPCode><CodexVersion>3.1.0</CodexVersion></ProductInfo></DriverInfo>";

// The value starts out empty and is returned even if parsing or the query fails, so "" can mean an
// absent node as well as an empty one. The dazMode and verifyZips checks rely on that.
std::string Field(const std::string& xml, const std::string& path) {
  KivoUtils::XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(path, value);
  return value;
}

// The child names of a <messageData> document, in order.
Names Keys(const std::string& xml) {
  KivoUtils::XMLParser1 parser;
  Names keys;
  KivoUtils::XMLParser1::ZBNode root = nullptr;
  int32_t count = 0;
  // A document that does not parse gives an empty list, which fails the comparison with the
  // expected names instead of ending the test run.
  if (!parser.initWithXMLString(xml) || !parser.getRootNode(root)) return keys;
  auto list = parser.getChildrenNodeList(root, &count);
  for (int32_t i = 0; i < count; ++i) {
    std::string tag;
    parser.getNodeTag(parser.getNodeAtIndexFromNodeList(list, i), tag);
    keys.push_back(tag);
  }
  return keys;
}

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of its statement, so the content is on disk before the mode is set; the explicit chmod
// makes the mode independent of the umask, which matters for the 0755 scripts.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Builds a rule for the recording dispatcher: a message onName to onTarget is answered with the
// given name and data. Tests that leave async true call joinAnswers() before they read the
// recorded messages, so that the answer is in the list.
Answer On(int32_t target, const std::string& name, const std::string& answer, bool async = true,
          const std::string& data = "") {
  Answer a;
  a.onTarget = target;
  a.onName = name;
  a.name = answer;
  a.async = async;
  a.data = data;
  return a;
}

// Registers the state and makes it current, as in a real run, but calls the handler directly.
// lastResult is preset to -1, so a test that wants to see another value passed through has to set
// it and call the handler itself.
int32_t RunState(ManagerRun& run, int32_t state, FWStateMachine::Handler handler) {
  run.manager->stateMachine.addState(state, handler);
  run.manager->stateMachine.setCurrentState(state);
  run.manager->lastResult = -1;
  return handler(run.manager.get());
}

// The first message of that name to that target (a copy: the recorder's list keeps growing).
std::optional<wftest::PostedMessage> Find(const std::vector<wftest::PostedMessage>& all, int32_t target,
                                          const std::string& name) {
  for (const auto& m : all) {
    if (m.target == target && m.name == name) return m;
  }
  return std::nullopt;
}

// Searches everything logged so far in this run, so a text from an earlier state call on the same
// ManagerRun still counts. Tests that run a state repeatedly look for a different text each time.
bool Logged(const ManagerRun& run, const std::string& text) { return run.sink.all().find(text) != std::string::npos; }

// Uses the same id, number and lock type as the NativeLock in the 501 test, so both talk about the
// same lock.
bool ZnbLockHeld() {
  return KivoUtils::NativeLock::IsLocked(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder,
                                         nullptr, false);
}

// The stand-in install engine where the runtime check looks for it.
void PlaceEngine() {
  std::string folder;
  // ASSERT macros work only in functions returning void, hence no return value here. A failure
  // leaves this helper but not the test that called it.
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(35, folder));
  std::filesystem::create_directories(folder + "/FWBox");
  std::filesystem::copy_file(KIVO_FWIM_LIBRARY, folder + "/FWBox/FWIM.dylib",
                             std::filesystem::copy_options::overwrite_existing);
}

std::string PreferencesFolder(const kivo::test::Sandbox& sandbox) {
  std::string folder;
  EXPECT_TRUE(FWBSUtils::getUserKivoFolder(folder));
  // rfind with position 0 can match only at the very start, so this is a prefix test: the
  // preferences folder must lie under the sandbox's home and not under that of the user running
  // the tests.
  EXPECT_EQ(folder.rfind(sandbox.home(), 0), 0u);
  return folder;
}

// Wraps a panel document in a preferences file. The panel is XML stored as the text of a property,
// so it passes through the parser, which escapes it; writing it in raw would turn it into child
// nodes.
std::string Preferences(const std::string& panel, const std::string& extra = "") {
  std::string escaped = panel;
  KivoUtils::XMLParser1 holder;  // the panel document is the property's text
  std::string doc;
  holder.initWithXMLString("<prefs/>");
  KivoUtils::XMLParser1::ZBNode root = nullptr, property = nullptr;
  holder.getRootNode(root);
  holder.addChildToNode("property", panel, root, property);
  holder.addAttributeToNode(property, "key", "Apps_Panel_Pref");
  holder.getXMLString(doc);
  // The extra text is raw XML and must already be escaped where needed. It goes just before the
  // closing tag, and so after the panel property, an order the "later property wins" case depends
  // on.
  if (!extra.empty()) doc.insert(doc.rfind("</prefs>"), extra);
  return doc;
}

// Location and language are pasted in unescaped, so they must not contain markup characters.
std::string Panel(const std::string& location, const std::string& language) {
  return "<nbmPreferences><prodPref><installLocation>" + location + "</installLocation><installLanguage>" +
         language + "</installLanguage></prodPref></nbmPreferences>";
}

}  // namespace

// ---- 21 ----

TEST(InstallStates, PreferencesGiveTheInstallFolderAndLanguage) {
  struct Case {
    const char* what;
    std::string authId, guid;
    std::string file;     // name in the preferences folder; empty: none written
    std::string content;
    bool showOptions;
    std::string location, language;  // expected afterwards ("/orig", "en_US" unchanged)
  };
  const std::string good = Preferences(Panel("/Apps/Here", "de_DE"));
  const std::vector<Case> cases = {
      {"id cut at the first at-sign", "abc@kivo.test@x", "G", "com.zubro.znbc.apps.abc.prefs", good, false,
       "/Apps/Here", "de_DE"},
      {"id starting with an at-sign", "@abc", "G", "com.zubro.znbc.apps..prefs", good, false, "/Apps/Here", "de_DE"},
      {"user GUID when the id is empty", "", "GUID7@Zubro", "com.zubro.znbc.apps.GUID7.prefs", good, false,
       "/Apps/Here", "de_DE"},
      {"option screen shown", "abc", "", "com.zubro.znbc.apps.abc.prefs", good, true, "/orig", "en_US"},
      {"no id at all", "", "", "com.zubro.znbc.apps..prefs", good, false, "/orig", "en_US"},
      {"empty language", "abc", "", "com.zubro.znbc.apps.abc.prefs", Preferences(Panel("/Only/Folder", "")), false,
       "/Only/Folder", "en_US"},
      {"later property wins", "abc", "", "com.zubro.znbc.apps.abc.prefs",
       Preferences(Panel("/First", "fr_FR"),
                   "<property key=\"Apps_Panel_Pref\">&lt;nbmPreferences&gt;&lt;prodPref&gt;&lt;installLocation&gt;"
                   "/Second&lt;/installLocation&gt;&lt;/prodPref&gt;&lt;/nbmPreferences&gt;</property>"),
       false, "/Second", "en_US"},
      {"no panel property", "abc", "", "com.zubro.znbc.apps.abc.prefs",
       "<prefs><property key=\"other\">x</property></prefs>", false, "/orig", "en_US"},
      {"panel not XML", "abc", "", "com.zubro.znbc.apps.abc.prefs",
       "<prefs><property key=\"Apps_Panel_Pref\">not xml</property></prefs>", false, "/orig", "en_US"},
      {"file not XML", "abc", "", "com.zubro.znbc.apps.abc.prefs", "\x01\x02 garbage <", false, "/orig", "en_US"},
      {"missing file", "abc", "", "", "", false, "/orig", "en_US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox for every row, so a file written for one case cannot be found by the next,
    // which matters most for "missing file".
    kivo::test::Sandbox sandbox;
    ManagerRun run(0);
    run.config.setProductInstallLocation("/orig");
    run.config.setProductInstallLanguage("en_US");
    run.config.setProperty("showInstallOptions", c.showOptions ? "TRUE" : "false");
    run.profile.authId = c.authId;
    run.profile.userGUID = c.guid;
    const std::string folder = PreferencesFolder(sandbox);
    if (!c.file.empty()) WriteFile(folder + c.file, c.content);
    // The state has to hand back lastResult untouched whatever it found, so 7 goes in and 7 is
    // expected in every row, including those with unreadable files.
    run.manager->lastResult = 7;
    EXPECT_EQ(WorkflowManager::readInstallPreferences(run.manager.get()), 7);
    EXPECT_EQ(run.config.getProductInstallLocation(), c.location);
    // Location and language are taken independently: an empty language keeps "en_US" while the
    // location still changes. Panels are not merged either: when the second property wins with no
    // language of its own, the "fr_FR" of the first is not kept.
    EXPECT_EQ(run.config.getProductInstallLanguage(), c.language);
  }
}

TEST(InstallStates, PreferencesLogWhatWasReadOrMissed) {
  kivo::test::Sandbox sandbox;
  ManagerRun run(0);
  run.profile.authId = "abc";
  const std::string path = PreferencesFolder(sandbox) + "com.zubro.znbc.apps.abc.prefs";
  // The same path goes through three stages: no file, a file that is not XML, and a good one. Each
  // must log its own message with the full path, so a missing file can be told from a broken one.
  RunState(run, 21, &WorkflowManager::readInstallPreferences);
  EXPECT_TRUE(Logged(run, "Failed to find ZNB preferences files " + path)) << run.sink.all();
  WriteFile(path, "not xml");
  RunState(run, 21, &WorkflowManager::readInstallPreferences);
  EXPECT_TRUE(Logged(run, "Failed to load ZNB preferences file from location " + path)) << run.sink.all();
  WriteFile(path, Preferences(Panel("/A", "de_DE")));
  RunState(run, 21, &WorkflowManager::readInstallPreferences);
  EXPECT_TRUE(Logged(run, "Successfully parsed ZNB preferences files " + path)) << run.sink.all();
}

// A key from the identity service never steers the path: a key holding "/" or NUL reads no file,
// even where one lies at the path it would make.
TEST(InstallStates, AUserKeyWithASlashOrNulReadsNoPreferences) {
  // The explicit length 4 keeps the NUL and the "c" after it; built from the literal alone, the
  // string would end at "ab".
  for (const std::string& id : {std::string("sub/abc@x"), std::string("../../../etc/abc"), std::string("ab\0c", 4)}) {
    kivo::test::Sandbox sandbox;
    ManagerRun run(0);
    run.config.setProductInstallLocation("/orig");
    run.profile.authId = id;
    const std::string folder = PreferencesFolder(sandbox);
    const std::string key = id.substr(0, id.find('@'));
    // Puts a readable file exactly where an unchecked key would lead. "../../../etc/abc" makes the
    // name "com.zubro.znbc.apps.../../../etc/abc.prefs": the first part becomes a folder, and the
    // two ".." after it climb to the parent of the preferences folder.
    WriteFile(folder + "com.zubro.znbc.apps." + key + ".prefs", Preferences(Panel("/Steered", "de_DE")));
    // A second bait for the NUL key: if the key were cut at the NUL and the suffix still appended,
    // this is the file that would be read.
    WriteFile(folder + "com.zubro.znbc.apps.ab.prefs", Preferences(Panel("/Steered", "de_DE")));
    RunState(run, 21, &WorkflowManager::readInstallPreferences);
    EXPECT_EQ(run.config.getProductInstallLocation(), "/orig");
  }
}

// Files that are not a small regular XML file are refused without harm: one larger than the limit
// (valid XML otherwise), a deeply nested one, and a FIFO, which would block a plain read for ever.
TEST(InstallStates, HostilePreferencesFilesDoNoHarm) {
  const std::string good = Preferences(Panel("/Hostile", "de_DE"));
  std::string huge = good;
  // The filler comment alone is as long as the limit, so the whole file is certain to exceed it
  // while remaining well-formed; size is then the one reason to refuse it.
  huge.insert(huge.rfind("</prefs>"), "<!--" + std::string(WorkflowManager::kMaxPreferencesFileBytes, 'x') + "-->");
  std::string nested;
  // A hundred thousand levels would exhaust the stack of a parser or tree walk that recurses once
  // per level without a bound.
  for (int i = 0; i < 100000; ++i) nested += "<prefs>";
  nested += "<property key=\"Apps_Panel_Pref\">x</property>";
  for (int i = 0; i < 100000; ++i) nested += "</prefs>";
  for (const auto& [what, content] : std::vector<std::pair<std::string, std::string>>{
           {"huge", huge}, {"nested", nested}, {"fifo", ""}, {"folder", ""}}) {
    SCOPED_TRACE(what);
    kivo::test::Sandbox sandbox;
    ManagerRun run(0);
    run.config.setProductInstallLocation("/orig");
    run.profile.authId = "abc";
    const std::string path = PreferencesFolder(sandbox) + "com.zubro.znbc.apps.abc.prefs";
    if (what == "fifo") {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // No process ever opens the write end, so a blocking open for reading would not return and
      // the test would hang here.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (what == "folder") {
      std::filesystem::create_directories(path);
    } else {
      WriteFile(path, content);
    }
    RunState(run, 21, &WorkflowManager::readInstallPreferences);
    EXPECT_EQ(run.config.getProductInstallLocation(), "/orig");
    // Something exists at the path in all four cases, so the message must be the one for a failed
    // load and not the one for a missing file.
    EXPECT_TRUE(Logged(run, "Failed to load ZNB preferences file from location")) << run.sink.all();
  }
}

// ---- 23 ----

class InstallProductTest : public ::testing::Test {
 protected:
  // Puts in place what the install state reads, and must run before it. The installer type selects
  // the branch: 0 sends "installFWProduct", 2 sends "installThirdPartyProduct", and 1 sends
  // nothing to the peer. It takes the first product of the metadata, so there has to be one.
  void prepare(ManagerRun& run, int32_t installerType = 0) {
    run.meta.minimumSupportedRuntimeVersion = "7.0";
    ESDProductInfo* product = run.meta.products.front();
    product->installerType = installerType;
    product->platform = "osx10-64";
    product->properties.set("driverXMLData", kDriver);
    run.meta.currentProduct = product;
    run.config.setProductInstallLocation("/Apps");
    run.config.setProductInstallLanguage("fr_FR");
  }

  // Declared before the sandbox, so it is set up first and torn down last, around everything the
  // test does with the lock.
  kivo::test::PrivateLockFolder locks_{WorkflowManager::kZnbInstallationLockId};
  kivo::test::Sandbox sandbox_;
};

TEST_F(InstallProductTest, FWPackageIsInstalledThroughThePeerWithTheLockHeld) {
  for (int32_t mode : {0, 5}) {
    SCOPED_TRACE(mode);
    ManagerRun run(mode);
    prepare(run);
    if (mode == 0) PlaceEngine();  // mode 5 skips the runtime check: no engine is needed
    run.manager->proxyUserName = "proxy-user";
    run.manager->proxyPassword = "proxy-pass";
    bool heldDuringInstall = false;
    run.dispatcher->answer(On(2, "installFWProduct", "fwInstallComplete"));
    // RunState blocks this thread until the answer arrives, so a second thread has to look at the
    // lock while the install is under way.
    std::thread watcher([&] {
      run.dispatcher->waitForMessage(2, "installFWProduct");
      heldDuringInstall = ZnbLockHeld();
    });
    EXPECT_EQ(RunState(run, 23, &WorkflowManager::installProduct), -1);
    // The flag is a plain bool; joining the watcher first is what makes reading it here well
    // defined.
    watcher.join();
    run.dispatcher->joinAnswers();
    EXPECT_TRUE(heldDuringInstall);
    EXPECT_FALSE(ZnbLockHeld()) << "released at the end of the state";

    const auto all = run.dispatcher->messages();
    const auto install = Find(all, 2, "installFWProduct");
    ASSERT_TRUE(install);
    Names keys{"driverXMLData", "installLanguage", "installLocation"};
    // The keys arrive in byte order, and "dazMode" sorts before "driverXMLData", so it belongs at
    // the front.
    if (mode == 5) keys.insert(keys.begin(), "dazMode");
    EXPECT_EQ(Keys(install->data), keys);
    EXPECT_EQ(Field(install->data, "/messageData/installLocation"), "/Apps");
    EXPECT_EQ(Field(install->data, "/messageData/installLanguage"), "fr_FR");
    EXPECT_EQ(Field(install->data, "/messageData/dazMode"), mode == 5 ? "true" : "");
    // The driver is an XML document carried as text inside another one. This first lookup undoes
    // the escaping, and only then can the paths below be queried in it.
    const std::string driver = Field(install->data, "/messageData/driverXMLData");
    EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/ProxyUserName"), "proxy-user");
    EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/verifyZips"), mode == 0 ? "true" : "");
    EXPECT_EQ(Field(driver, "/DriverInfo/ProductInfo/SAPCode"), "KSKT");
    EXPECT_FALSE(Find(all, 2, "cancelFWProduct"));
    EXPECT_TRUE(Find(all, 0, "updateProgress")) << "progress 0 is reported as the install starts";
  }
}

// After the install's wait: a skip, a location retry or a cancel sends "cancelFWProduct" with the
// same data and waits again; the retry's 15 is returned so that the state runs again.
TEST_F(InstallProductTest, SkipRetryOrCancelSendsCancelAndWaitsAgain) {
  // "answer" and "data" are what the peer's wait receives in place of a plain completion. Of the
  // four, only the location retry changes the return value; skip and cancel end with -1 just like
  // a finished install, and differ from it by the cancel message.
  struct Case {
    const char* answer;
    std::string data;
    bool cancels;
    int32_t result;
  } cases[] = {
      {"fwInstallComplete", "", false, -1},
      {"skipClicked", "", true, -1},
      {"locationRetryClicked", "<messageData><installLocation>/Elsewhere</installLocation></messageData>", true, 15},
      {"cancelClicked", "", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ManagerRun run(0);
    prepare(run);
    PlaceEngine();
    run.manager->productCursor = run.meta.products.data();  // as the run sets it
    run.dispatcher->answer(On(2, "installFWProduct", c.answer, true, c.data));
    run.dispatcher->answer(On(2, "cancelFWProduct", "fwCancelComplete"));
    EXPECT_EQ(RunState(run, 23, &WorkflowManager::installProduct), c.result);
    run.dispatcher->joinAnswers();
    const auto all = run.dispatcher->messages();
    const auto install = Find(all, 2, "installFWProduct");
    const auto cancel = Find(all, 2, "cancelFWProduct");
    ASSERT_TRUE(install);
    ASSERT_EQ(cancel.has_value(), c.cancels);
    if (c.cancels) {
      EXPECT_EQ(cancel->data, install->data);
      EXPECT_TRUE(run.dispatcher->waitForMessage(1, "fwCancelComplete")) << "the second wait ends on the answer";
    }
    // Holds on all four ways out. After a retry this matters at once, because the state is entered
    // again and needs the lock.
    EXPECT_FALSE(ZnbLockHeld());
  }
}

// A failed runtime check throws 501 before anything reaches the peer, and the installation lock
// does not outlive the state (another installer of the suite could otherwise not run until this
// process ends).
TEST_F(InstallProductTest, FailedRuntimeCheckThrows501AndReleasesTheLock) {
  ManagerRun run(0);
  prepare(run);  // no engine placed
  // Caught by hand instead of with EXPECT_THROW, because the code and the empty message have to be
  // checked too.
  try {
    RunState(run, 23, &WorkflowManager::installProduct);
    ADD_FAILURE() << "no exception";
  } catch (const FWBSException& e) {
    EXPECT_EQ(e.code, 501);
    EXPECT_EQ(e.message, "");
  }
  EXPECT_TRUE(Logged(run, "Minimum Runtime client check failed. FWIM can't be loaded"));
  // Target 2 is the peer; messages to other targets are allowed.
  for (const auto& m : run.dispatcher->messages()) EXPECT_NE(m.target, 2) << m.name;
  EXPECT_FALSE(ZnbLockHeld());
  // Goes beyond asking whether the lock is held: another holder must really be able to take it. It
  // is released by hand straight afterwards.
  KivoUtils::NativeLock other(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr,
                              false);
  EXPECT_TRUE(other.acquireLock());
  other.releaseLock();
}

TEST_F(InstallProductTest, OtherVendorsInstallerGetsItsSevenKeysAndPeltNothing) {
  {
    ManagerRun run(0);
    prepare(run, 2);
    PlaceEngine();
    ESDProductInfo* product = run.meta.products.front();
    product->installCommand.path = "/opt/vendor/setup";
    // The placeholder in brackets must reach the peer unexpanded. Lists travel as one string
    // joined with "#@#", so these two arguments become "--dir=[installDir]#@#--quiet" and the exit
    // codes "0#@#3010".
    product->installCommand.arguments = {"--dir=[installDir]", "--quiet"};
    product->installCommand.successExitCodes = {"0", "3010"};
    product->properties.set("DefaultInstallDir", "[ZubroProgramFiles]/Vendor");
    run.dispatcher->answer(On(2, "installThirdPartyProduct", "thirdPartyInstallComplete"));
    EXPECT_EQ(RunState(run, 23, &WorkflowManager::installProduct), -1);
    run.dispatcher->joinAnswers();
    const auto install = Find(run.dispatcher->messages(), 2, "installThirdPartyProduct");
    ASSERT_TRUE(install);
    // A std::map iterates in sorted key order, which is also the order of the message's children,
    // so the loop below can collect the expected key list from it.
    const std::map<std::string, std::string> expected = {
        {"arguments", "--dir=[installDir]#@#--quiet"}, {"defaultInstallDir", "[ZubroProgramFiles]/Vendor"},
        {"installLanguage", "fr_FR"},                   {"installLocation", "/Apps"},
        {"path", "/opt/vendor/setup"},                  {"platform", "osx10-64"},
        {"successExitCodes", "0#@#3010"}};
    Names keys;
    for (const auto& [key, value] : expected) {
      keys.push_back(key);
      EXPECT_EQ(Field(install->data, "/messageData/" + key), value) << key;
    }
    EXPECT_EQ(Keys(install->data), keys);
    EXPECT_FALSE(Find(run.dispatcher->messages(), 2, "cancelFWProduct"));
  }
  {
    ManagerRun run(0);
    prepare(run, 1);
    PlaceEngine();
    run.manager->lastResult = 9;
    // Called directly, since RunState would overwrite the 9 with -1. With installer type 1 the
    // state passes lastResult through.
    EXPECT_EQ(WorkflowManager::installProduct(run.manager.get()), 9);
    for (const auto& m : run.dispatcher->messages()) EXPECT_NE(m.target, 2) << m.name;
  }
}

// ---- 30, 34, 35, 18 ----

TEST(InstallStates, FinishScreenReturnsTheLaunchRequest) {
  kivo::test::Sandbox sandbox;
  ManagerRun run(0);
  // The last argument makes this answer synchronous, so the test needs no joinAnswers() before it
  // reads the messages.
  run.dispatcher->answer(On(0, "showInstallFinishScreen", "fwLaunchProduct", false));
  EXPECT_EQ(RunState(run, 30, &WorkflowManager::showInstallFinish), 14);
  const auto finish = Find(run.dispatcher->messages(), 0, "showInstallFinishScreen");
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->data, "");
}

TEST(InstallStates, DesktopManagerStartsInTheBackgroundWithItsOneArgument) {
  kivo::test::Sandbox sandbox;
  ManagerRun run(0);
  // The first run comes before the program is written: a missing desktop manager is logged and
  // skipped, and the result is the same -1 as for a start that works.
  EXPECT_EQ(RunState(run, 34, &WorkflowManager::launchDesktopManager), -1);
  EXPECT_TRUE(Logged(run, "Path existence check for ZNB failed. Skipping its launch."));

  std::string folder;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(38, folder));
  const std::string executable = folder + "/ZNB/Nimbrel.app/Contents/MacOS/Nimbrel";
  const std::string record = sandbox.base() + "/nimbrel-args";
  // Not waited for: the program is held on a FIFO until the state has returned. A state that waited
  // for it would be let go by the guard only after a long while, and the test sees who let it go.
  const std::string gate = sandbox.base() + "/nimbrel-gate";
  ASSERT_EQ(0, ::mkfifo(gate.c_str(), 0600));
  // A run as root starts it only for a console user other than root: here "nobody", who may write
  // the record and read the gate.
  std::optional<kivo::platform::ConsoleUser> asUser;
  if (::geteuid() == 0) {
    asUser = kivo::platform::LookupUser(std::string("nobody"));
    if (!asUser || asUser->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
    // The script runs as "nobody" and has to create its record in the sandbox's base folder, which
    // belongs to root in this branch.
    ASSERT_EQ(::chmod(sandbox.base().c_str(), 0777), 0);
    ASSERT_EQ(::chown(gate.c_str(), asUser->uid, asUser->gid), 0);
    kivo::platform::SetConsoleUserOverride(asUser);
  }
  // The script writes each argument followed by "|" to a temporary name and then renames it, so
  // the record is complete as soon as it exists. Only after that does it block, as opening the
  // gate for reading waits for a writer.
  WriteFile(executable, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" +
                            record + "'\nread line < '" + gate + "'\n", 0755);
  const auto release = [&gate] {  // once the program reads (a bounded wait: it may never have started)
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      // Opening a FIFO for writing without blocking fails as long as nobody has it open for
      // reading, so success means that the script has reached its read. 6000 tries of 10 ms bound
      // the wait to about a minute.
      fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  };
  std::mutex mutex;
  std::condition_variable returned;
  bool stateReturned = false, releasedByGuard = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false only if the state has still not come back after 60 seconds. The guard then
    // lets the script go, so a state that waits for its program produces a failed test and not a
    // hang.
    if (!returned.wait_for(lock, std::chrono::seconds(60), [&] { return stateReturned; })) {
      releasedByGuard = true;
      // Unlocked first because release() can itself take up to a minute, and the main thread needs
      // the mutex to report that the state has returned.
      lock.unlock();
      release();
    }
  });
  EXPECT_EQ(RunState(run, 34, &WorkflowManager::launchDesktopManager), -1);
  // The override is global, so it is lifted as soon as the state returns and later tests get the
  // real look-up again.
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stateReturned = true;
    EXPECT_FALSE(releasedByGuard) << "the state waited for the program";
  }
  returned.notify_all();
  guard.join();
  // The script reads a single line, so it is let go once, by the guard or here. With the guard
  // joined, its flag can be read without the mutex.
  if (!releasedByGuard) release();
  EXPECT_TRUE(Logged(run, "Launching Zubro Nimbrel"));
  // The program runs on its own after the state returns, so its record may appear late; 500 steps
  // of 10 ms give it about five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The separator shows the number of arguments as well: a second one would add another
  // "|"-terminated part, and none at all would leave just "|".
  EXPECT_EQ(args, "--showwindow=false|");
}

// The desktop manager's folder may be the user's to change: a run as root never starts it as root.
// Without a console user to start it for, or when that user is root itself (a root shell, a log-in
// as root, a deployment tool: no elevating user is known), it is not started at all.
TEST(InstallStates, ARunAsRootNeverStartsTheDesktopManagerAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    // Two levels of optional tell three situations apart: an empty outer value sets no override,
    // an outer value holding an empty inner one says that there is no console user, and a full one
    // names the user.
    std::optional<std::optional<kivo::platform::ConsoleUser>> consoleUser;  // nothing: the real look-up
  };
  const Case cases[] = {
      {"no console user", std::optional<kivo::platform::ConsoleUser>{}},
      {"the console user is root", kivo::platform::LookupUser(static_cast<uid_t>(0))},
      {"no elevating user is named", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::test::Sandbox sandbox;
    // Keeps the environment of whoever started the tests, for instance through sudo, from naming a
    // user to the real look-up in the third case.
    kivo::test::ScopedEnv pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr),
        named("KIVO_CONSOLE_USER", nullptr);
    ManagerRun run(0);
    std::string folder;
    ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(38, folder));
    const std::string executable = folder + "/ZNB/Nimbrel.app/Contents/MacOS/Nimbrel";
    const std::string record = sandbox.base() + "/nimbrel-ran-as";
    // The file's mere existence is the failure; the uid in it goes into the failure message.
    WriteFile(executable, "#!/bin/sh\nid -u > '" + record + "'\n", 0755);
    kivo::platform::SetConsoleUserOverride(c.consoleUser);
    EXPECT_EQ(RunState(run, 34, &WorkflowManager::launchDesktopManager), -1);
    kivo::platform::SetConsoleUserOverride(std::nullopt);
    EXPECT_TRUE(Logged(run, "No console user other than root to start Zubro Nimbrel for. Skipping its launch."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a program that did start has written by now
    std::ifstream ranAs(record);
    std::string uid;
    std::getline(ranAs, uid);
    EXPECT_FALSE(std::filesystem::exists(record)) << "the desktop manager ran as uid " << uid;
  }
}

TEST(InstallStates, LaunchSendsTheDriverOrTheLaunchDetailThenPausesFiveSeconds) {
  // With an empty detail the product's own driver is sent unchanged; otherwise the detail replaces
  // it, wrapped in a DriverInfo element.
  for (const std::string& detail : {std::string(), std::string("<ProductInfo><SAPCode>OTHR</SAPCode></ProductInfo>")}) {
    SCOPED_TRACE(detail);
    kivo::test::Sandbox sandbox;
    ManagerRun run(0);
    run.meta.currentProduct = run.meta.products.front();
    run.meta.currentProduct->properties.set("driverXMLData", kDriver);
    run.config.setProperty("launchProductDetail", detail);
    std::vector<int64_t> pauses;
    // Replaces the real pause, so the test records its length in microseconds (5000000 is five
    // seconds) without waiting for it.
    run.manager->setSleeper([&](int64_t us) { pauses.push_back(us); });
    std::vector<std::vector<std::string>> opened;
    // The opener is shared by the whole process and captures the local "opened" by reference. It
    // has to be reset before this round of the loop ends, or a later call would write to a
    // destroyed vector.
    KivoUtils::ProcessUtils::SetOpener([&](const std::vector<std::string>& argv) {
      opened.push_back(argv);
      return true;
    });
    run.dispatcher->answer(On(2, "launchFWProduct", "fwLaunchComplete"));
    EXPECT_EQ(RunState(run, 35, &WorkflowManager::launchProduct), -1);
    KivoUtils::ProcessUtils::SetOpener(nullptr);
    run.dispatcher->joinAnswers();
    EXPECT_EQ(pauses, (std::vector<int64_t>{5000000}));
    ASSERT_EQ(opened.size(), 1u) << "the URI handler is registered";
    // Fixes the order as well as the set: the screen is shown on target 0 before the command goes
    // to the peer on target 2, and the answer comes back on target 1.
    EXPECT_EQ(run.dispatcher->names(), (Names{"T0 showLaunchingProductScreen", "T2 launchFWProduct",
                                              "T1 fwLaunchComplete"}));
    const auto launch = Find(run.dispatcher->messages(), 2, "launchFWProduct");
    ASSERT_TRUE(launch);
    EXPECT_EQ(Keys(launch->data), (Names{"driverXMLData"}));
    EXPECT_EQ(Field(launch->data, "/messageData/driverXMLData"),
              detail.empty() ? std::string(kDriver) : "<DriverInfo>" + detail + "</DriverInfo>");
  }
}

TEST(InstallStates, ModeFiveDownloadsAndInstallsTheDesktopManager) {
  kivo::test::Sandbox sandbox;
  ManagerRun run(5);
  // The URL is merely passed on in the command. The dispatcher double answers in the peer's place,
  // so nothing is downloaded.
  run.config.setProperty("packageServiceURL", "https://127.0.0.1:9/packages");
  run.manager->proxyUserName = "u";
  run.manager->proxyPassword = "p";
  run.dispatcher->answer(On(2, "downloadAndInstallZNB", "znbInstallComplete"));
  EXPECT_EQ(RunState(run, 18, &WorkflowManager::downloadAndInstallDesktopManager), -1);
  run.dispatcher->joinAnswers();
  const auto command = Find(run.dispatcher->messages(), 2, "downloadAndInstallZNB");
  ASSERT_TRUE(command);
  // Byte order again: capitals sort before small letters, which puts "packageServiceURL" last.
  EXPECT_EQ(Keys(command->data), (Names{"IsNBDRequired", "IsNonNBProduct", "IsQRMRequired", "ProxyPassword",
                                        "ProxyUserName", "packageServiceURL"}));
  EXPECT_EQ(Field(command->data, "/messageData/packageServiceURL"), run.config.getPackageServiceURL());
  EXPECT_EQ(Field(command->data, "/messageData/ProxyUserName"), "u");
  EXPECT_EQ(Field(command->data, "/messageData/IsQRMRequired"), "true");  // the metadata's default
  EXPECT_EQ(Field(command->data, "/messageData/IsNonNBProduct"), "false");
}
