// Support operations of the front workflow: proxy credentials (and what reaches the log), the
// page's retry, the consent record, the driver XML transforms, launching a suite product, the
// install engine's minimum version and the URI handler's registration.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KivoUtils/EventUtils.h"
#include "KivoUtils/FileUtils.h"
#include "KivoUtils/ProcessUtils.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/LogSink.h"
#include "kivo/LogTarget.h"
#include "kivo/Logger.h"
#include "kivo/LoggingCore.h"
#include "platform/ConsoleUser.h"
#include "support/FakeUiLoop.h"
#include "support/LogCapture.h"
#include "support/ManagerRun.h"
#include "support/Sandbox.h"

using KivoUtils::EventUtils;
using KivoUtils::FileUtils;
using KivoUtils::XMLParser1;
using wftest::Answer;
using wftest::ManagerRun;
using Names = std::vector<std::string>;

namespace {

// The inner text goes in as it stands, so callers escape markup themselves.
std::string Data(const std::string& inner) { return "<messageData>" + inner + "</messageData>"; }

// Gives the text of the node with entities resolved. A text that does not parse gives an empty
// string, just as an empty node does; use Has where the difference matters.
std::string Field(const std::string& xml, const std::string& path) {
  XMLParser1 parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(path, value);
  return value;
}

bool Has(const std::string& xml, const std::string& path) {
  XMLParser1 parser;
  return parser.initWithXMLString(xml) && parser.getNodeForXQuery(path) != nullptr;
}

std::string ReadFile(const std::string& path) { return kivo::test::ReadAll(path); }

// Replaces the content in place, writing through a link if there is one. The folder must exist; a
// failed open shows up only in later checks.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Contains(const std::vector<wftest::SinkLine>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// A 64-bit ELF shared object with one "__info_plist" section (and the section-name table), as the
// stand-in libraries carry their version.
std::string ElfWithVersion(const std::string& version) {
  // Writes the lowest byte first, as the header bytes below declare: put(f, 0x10, 3, 2) stores 03
  // 00. The string must already be long enough.
  auto put = [](std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleVersion</key><string>" + version + "</string></dict></plist>";
  // The 64 zeroed bytes are the ELF64 header. Bytes 4 to 6 mark 64-bit, little-endian and version
  // 1, and the 3 at 0x10 is the type of a shared object.
  std::string f(64, '\0');
  std::memcpy(&f[0], "\x7f" "ELF", 4);
  f[4] = 2;
  f[5] = 1;
  f[6] = 1;
  put(f, 0x10, 3, 2);
  // The names start with and contain zero bytes, so the length is given: 1 + 12 + 1 + 9 + 1 = 24.
  // "__info_plist" starts at offset 1 and ".shstrtab" at 14, the two name offsets written below.
  const std::string names = std::string("\0__info_plist\0.shstrtab\0", 24);
  const size_t dataAt = f.size();
  f += plist;
  const size_t namesAt = f.size();
  f += names;
  while (f.size() % 8) f.push_back('\0');
  // The section table starts at a multiple of 8 and has three entries of 64 bytes. Entry 0 stays
  // zero, as ELF requires.
  const size_t shoff = f.size();
  f.resize(shoff + 3 * 64, '\0');
  // Entry 1 is the plist: name offset 1, type 1 for program data, then its place and length in the
  // file. Entry 2 is the name table, with type 3 for strings.
  put(f, shoff + 64, 1, 4);
  put(f, shoff + 64 + 4, 1, 4);
  put(f, shoff + 64 + 0x18, dataAt, 8);
  put(f, shoff + 64 + 0x20, plist.size(), 8);
  put(f, shoff + 128, 14, 4);
  put(f, shoff + 128 + 4, 3, 4);
  put(f, shoff + 128 + 0x18, namesAt, 8);
  put(f, shoff + 128 + 0x20, names.size(), 8);
  // The header gets the table's offset, entry size, entry count and, at 0x3E, the index 2 of the
  // name table; with a wrong index no section could be found by name.
  put(f, 0x28, shoff, 8);
  put(f, 0x3A, 64, 2);
  put(f, 0x3C, 3, 2);
  put(f, 0x3E, 2, 2);
  return f;
}

// An async answer comes from a thread of its own, so a test that uses it must join the answers
// before the manager goes away.
Answer On(int32_t target, const std::string& name, const std::string& answer) {
  Answer a;
  a.onTarget = target;
  a.onName = name;
  a.name = answer;
  a.async = true;
  return a;
}

}  // namespace

// ---- Proxy credentials ----

TEST(WorkflowSupport, ProxyCredentialsPersistOnlyForExactlyTrue) {
  // The comparison is exact, unlike that of the skip settings: "TRUE" and "true " with a trailing
  // space count as no. The credentials are handed over in every case; only the persist flag
  // differs.
  const std::pair<const char*, const char*> cases[] = {
      {"true", "1"}, {"TRUE", "0"}, {"True", "0"}, {"false", "0"}, {"", "0"}, {"true ", "0"}};
  for (const auto& [remember, persisted] : cases) {
    SCOPED_TRACE(remember);
    ManagerRun run(0);
    run.post("proxyAlertLoginButtonClicked",
             Data("<userName>kuser</userName><password>kpass</password><rememberMe>" + std::string(remember) +
                  "</rememberMe>"));
    EXPECT_EQ(run.profile.calls().back(), std::string("setProxyCredentials kuser ") + persisted);
    EXPECT_EQ(run.profile.storedProxyPassword, "kpass");
    EXPECT_EQ(run.analytics.linesStartingWith({"proxy"}), Names{"proxy"});
    // Message 0 is the posted click itself, since the dispatcher records what goes in as well as
    // what comes out.
    const auto messages = run.dispatcher->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].target, 0);
    EXPECT_EQ(messages[1].name, "setProxyCredentials");
    EXPECT_EQ(Field(messages[1].data, "/messageData/proxyUserName"), "kuser");
    EXPECT_EQ(Field(messages[1].data, "/messageData/proxyPassword"), "kpass");
    EXPECT_EQ(run.config.getProperty("proxyUserName"), "kuser");
    EXPECT_EQ(run.config.getProperty("proxyPassword"), "kpass");
  }
}

// Values absent from the dialog's answer leave the members as they were; the retry that follows
// re-runs the waiting network state.
TEST(WorkflowSupport, ProxyDialogKeepsAbsentValuesAndRetries) {
  ManagerRun run(0);
  run.manager->proxyUserName = "old-user";
  run.manager->proxyPassword = "old-pass";
  run.manager->rememberProxyCredentials = "true";
  // Puts the manager into state 5 without running its tables, because a retry looks at the current
  // state to choose what to do.
  run.manager->stateMachine.addState(5, &WorkflowManager::startWorkflowState);
  run.manager->stateMachine.setCurrentState(5);
  // An empty element is a value and an absent one is not: the password becomes empty, while the
  // user name and the remember flag keep what they had.
  run.post("proxyAlertLoginButtonClicked", Data("<password></password>"));
  EXPECT_EQ(run.manager->proxyUserName, "old-user");
  EXPECT_EQ(run.manager->proxyPassword, "");
  EXPECT_EQ(run.manager->rememberProxyCredentials, "true");
  // 15 is the result a rerun leaves for the waiting state. The wait time of 0 only looks at the
  // event and does not block.
  EXPECT_EQ(run.manager->lastResult, 15);
  EXPECT_EQ(EventUtils::WaitforEvent(run.manager->userActionEvent, 0), KivoUtils::kEventSignalled);
}

// The password travels in message data that the silent mediator logs at level 20 and in the
// driver XML of a retry; the installer log holds neither in the clear.
TEST(WorkflowSupport, ProxyPasswordIsMaskedInTheInstallerLog) {
  kivo::test::Sandbox sandbox;
  const std::string folder = sandbox.base() + "/logs";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::string identifier = "Bootstrapper_Logs-wfsupport-" + std::to_string(getpid());
  kivo::LogTargetDefault target(identifier.c_str());
  ASSERT_TRUE(target.setLogFile("FWInstaller.log", folder.c_str()));
  target.setLogLevel(kivo::LOG_TRACE);
  ASSERT_TRUE(kivo::LoggingCore::getInstance()->registerTarget(&target));
  kivo::Logger logger(identifier.c_str());
  {
    ManagerRun run(0);
    ApplicationContext context;
    context.logTarget = &target;
    context.logger = &logger;
    // The current context is a global pointer to a local object, so it is cleared before the block
    // ends. The log target is likewise unregistered before it is destroyed.
    ApplicationContext::setCurrent(&context);
    // 23 is one of the states whose retry goes to the peer, which puts the credentials into driver
    // XML as well.
    run.manager->stateMachine.addState(23, &WorkflowManager::startWorkflowState);
    run.manager->stateMachine.setCurrentState(23);
    run.post("proxyAlertLoginButtonClicked",
             Data("<userName>kivo-proxy-user</userName><password>Sup3r&amp;Secr3t</password><rememberMe>true</rememberMe>"));
    // What a mediator and the gateway write about each message.
    for (const auto& m : run.dispatcher->messages()) {
      gLogSinkFnPtr(kivo::LOG_DEBUG, gLogSubDomain, "ViewMediatorSilent", "", "", "Message %s data: %s",
                    m.name.c_str(), m.data.c_str());
    }
    ASSERT_TRUE(run.dispatcher->waitForMessage(2, "retryFWProduct"));
    ApplicationContext::setCurrent(nullptr);
  }
  kivo::LoggingCore::getInstance()->unregisterTarget(&target);
  const std::string log = ReadFile(target.getFilePath());
  // Shows first that the messages reached the log, as an empty log would pass the two absence
  // checks. The text searched for is the part of the password after the ampersand, which reads the
  // same escaped and decoded.
  EXPECT_NE(log.find("setProxyCredentials"), std::string::npos) << log;
  EXPECT_NE(log.find("****"), std::string::npos);
  EXPECT_EQ(log.find("Secr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("kivo-proxy-user"), std::string::npos) << log;
}

// ---- Retry ----

TEST(WorkflowSupport, RetryByCurrentState) {
  for (int32_t state : {1, 2, 5, 14, 22, 27, 42, 43, 12, 23, 25, 28, 0, 17, 30, 44, 10}) {
    for (bool withProxy : {false, true}) {
      SCOPED_TRACE(std::to_string(state) + (withProxy ? " with proxy" : ""));
      ManagerRun run(0);
      if (withProxy) {
        run.manager->proxyUserName = "kuser";
        run.manager->proxyPassword = "kpass";
      }
      run.manager->stateMachine.addState(state, &WorkflowManager::startWorkflowState);
      run.manager->stateMachine.setCurrentState(state);
      run.post("retryClicked");
      // The states fall into three groups: these eight are released with result 15, the four below
      // pass the retry to target 2, and for 0, 17, 30, 44 and 10 the click leaves no result, event
      // or message.
      const bool rerun = state == 1 || state == 2 || state == 5 || state == 14 || state == 22 || state == 27 ||
                         state == 42 || state == 43;
      const bool peer = state == 12 || state == 23 || state == 25 || state == 28;
      EXPECT_EQ(run.manager->lastResult, rerun ? 15 : -1);
      EXPECT_EQ(EventUtils::WaitforEvent(run.manager->userActionEvent, 0) == KivoUtils::kEventSignalled, rerun);
      const auto messages = run.dispatcher->messages();
      ASSERT_EQ(messages.size(), peer ? 2u : 1u);
      if (!peer) continue;
      EXPECT_EQ(messages[1].target, 2);
      EXPECT_EQ(messages[1].name, "retryFWProduct");
      const std::string driver = Field(messages[1].data, "/messageData/driverXMLData");
      if (withProxy) {
        EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/ProxyUserName"), "kuser");
        EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/ProxyPassword"), "kpass");
      } else {
        // Without credentials the driver gets no RequestInfo at all, not even an empty one.
        EXPECT_EQ(driver, "<DriverInfo></DriverInfo>");
      }
    }
  }
}

// ---- Consent record ----

class ConsentRecord : public ::testing::Test {
 protected:
  ConsentRecord() {
    run_.profile.email = "kivo.user@example.test";
    run_.profile.userGUID = "GUID-1";
    run_.profile.authId = "AUTH-1";
    run_.config.setAppLocale("de_DE");
    // A fatal ASSERT returns from its function with a value-less return, which GoogleTest does not
    // allow in a constructor, so the check is an EXPECT.
    EXPECT_TRUE(WorkflowManager::consentRecordPath(path_));
    folder_ = path_.substr(0, path_.rfind('/'));
  }
  // The keys and values of the record's properties, in order.
  std::vector<std::pair<std::string, std::string>> properties() {
    // A missing or unreadable record gives an empty list, which the callers' size checks catch.
    std::vector<std::pair<std::string, std::string>> out;
    XMLParser1 parser;
    if (!parser.initWithXMLPath(path_)) return out;
    int32_t count = 0;
    XMLParser1::ZBNodeList list = parser.getNodeListForXQuery("/prefs/property", &count);
    for (int32_t i = 0; i < count; ++i) {
      XMLParser1::ZBNode node = parser.getNodeAtIndexFromNodeList(list, i);
      std::string value;
      parser.getNodeXMLString(node, value);
      out.emplace_back(parser.getAttrsMapOfNode(node)["key"], value);
    }
    return out;
  }
  // The ASSERT ends this helper only; the calling test goes on after a failure.
  void mkdirs(const std::string& path) { ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(path)); }

  // The order counts: the sandbox is built before the manager and destroyed after it, so that the
  // manager and the record's path see the sandbox's home and not the real one.
  kivo::test::Sandbox sandbox_;
  ManagerRun run_{0};
  std::string path_;
  std::string folder_;
};

TEST_F(ConsentRecord, WrittenWithTheEightPropertiesInOrder) {
  run_.post("piiContinueButtonClicked", Data("<consentButtonLabel>Continue &amp; agree</consentButtonLabel>"));
  // rfind from position 0 is a prefix test: the record lies under the sandbox's home.
  EXPECT_EQ(path_.rfind(sandbox_.home(), 0), 0u) << path_;
  EXPECT_NE(path_.find("/Zubro/PII/com.zubro.pii.prefs"), std::string::npos);
  const auto props = properties();
  ASSERT_EQ(props.size(), 8u) << ReadFile(path_);
  const char* keys[] = {"piiNoticeShown", "piiNoticeVersion", "timestamp", "zubroID",
                        "userGuid",       "authGuid",         "locale",    "consentButtonLabel"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(props[i].first, keys[i]);
  EXPECT_EQ(props[0].second, "YES");
  EXPECT_EQ(props[1].second, "2.0");
  EXPECT_TRUE(std::regex_match(props[2].second, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << props[2].second;
  EXPECT_EQ(props[3].second, "kivo.user@example.test");
  EXPECT_EQ(props[4].second, "GUID-1");
  EXPECT_EQ(props[5].second, "AUTH-1");
  EXPECT_EQ(props[6].second, "de_DE");
  // The ampersand travels escaped in the message, is decoded for analytics and must be escaped
  // again in the file; otherwise the record would not parse.
  EXPECT_EQ(Field(ReadFile(path_), "/prefs/property[@key='consentButtonLabel']"), "Continue & agree");
  EXPECT_EQ(run_.analytics.linesStartingWith({"consent "}), Names{"consent 17 Continue & agree"});
  EXPECT_EQ(EventUtils::WaitforEvent(run_.manager->userActionEvent, 0), KivoUtils::kEventSignalled);
  // Nothing but the record is left in its folder (no temporary file).
  std::vector<std::string> files;
  FileUtils::GetFilePathsWithExtensionAtPath(folder_, "", files, true);
  EXPECT_LE(files.size(), 1u);
}

TEST_F(ConsentRecord, AnEmptyLabelWritesNothing) {
  // An empty label, a text that is not XML and data without the element all count as no label.
  for (const std::string& data : {Data("<consentButtonLabel></consentButtonLabel>"), std::string("not xml"), Data("")}) {
    run_.post("piiContinueButtonClicked", data);
    EXPECT_FALSE(FileUtils::PathExists(path_));
    // Continue releases the waiting state even when nothing was recorded.
    EXPECT_EQ(EventUtils::WaitforEvent(run_.manager->userActionEvent, 0), KivoUtils::kEventSignalled);
  }
  EXPECT_TRUE(run_.analytics.linesStartingWith({"consent "}).empty());
}

// Whatever is at the path is replaced: a folder with its contents, an old file, and a link, which
// is replaced itself and never written through.
TEST_F(ConsentRecord, ReplacesWhatIsThereWithoutFollowingLinks) {
  // A folder with contents.
  mkdirs(path_ + "/inner");
  WriteFile(path_ + "/inner/file", "x");
  run_.manager->saveConsentRecord("OK");
  struct stat st {};
  // lstat looks at the item itself; stat would follow a link and report its target, which would
  // hide a link that stayed in place.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(properties().size(), 8u);

  // An old, half-written record.
  WriteFile(path_, "<prefs><property key=\"piiNo");
  run_.manager->saveConsentRecord("Again");
  EXPECT_EQ(Field(ReadFile(path_), "/prefs/property[@key='consentButtonLabel']"), "Again");

  // A link to a file elsewhere: the link goes, the file it pointed to stays as it was.
  const std::string elsewhere = sandbox_.base() + "/elsewhere.txt";
  WriteFile(elsewhere, "keep me");
  // symlink fails when the name exists, so the record of the previous step has to go first.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
  run_.manager->saveConsentRecord("Linked");
  EXPECT_EQ(ReadFile(elsewhere), "keep me");
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Field(ReadFile(path_), "/prefs/property[@key='consentButtonLabel']"), "Linked");

  // A link to a folder elsewhere: the link goes, the folder and its contents stay.
  const std::string otherFolder = sandbox_.base() + "/other-folder";
  mkdirs(otherFolder);
  WriteFile(otherFolder + "/precious", "data");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::symlink(otherFolder.c_str(), path_.c_str()), 0);
  run_.manager->saveConsentRecord("Linked folder");
  EXPECT_EQ(ReadFile(otherFolder + "/precious"), "data");
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The record's folder itself a link to somewhere else: nothing is written through it.
TEST_F(ConsentRecord, ALinkedFolderIsRefused) {
  const std::string target = sandbox_.base() + "/captured";
  mkdirs(target);
  // Only the parent is made, which leaves the folder's own name free for the link.
  mkdirs(folder_.substr(0, folder_.rfind('/')));
  ASSERT_EQ(::symlink(target.c_str(), folder_.c_str()), 0);
  run_.manager->saveConsentRecord("OK");
  EXPECT_FALSE(FileUtils::PathExists(target + "/com.zubro.pii.prefs"));
  EXPECT_TRUE(Contains(run_.sink.lines(), "Save PII failed - File: " + path_));
}

// The record's folder a link to a folder that holds a folder of the record's name: that folder is
// not the one in the record's place and stays with its contents.
TEST_F(ConsentRecord, AFolderReachedThroughALinkedFolderIsKept) {
  const std::string target = sandbox_.base() + "/captured";
  // Seen through the link, path_ names this folder. Code that simply removed what is at path_
  // before writing would delete it and the file in it.
  mkdirs(target + "/com.zubro.pii.prefs");
  WriteFile(target + "/com.zubro.pii.prefs/precious", "data");
  mkdirs(folder_.substr(0, folder_.rfind('/')));
  ASSERT_EQ(::symlink(target.c_str(), folder_.c_str()), 0);
  run_.manager->saveConsentRecord("OK");
  EXPECT_EQ(ReadFile(target + "/com.zubro.pii.prefs/precious"), "data");
  EXPECT_TRUE(Contains(run_.sink.lines(), "Save PII failed - File: " + path_));
}

// Root writing on the console user's behalf: the record and its folders belong to that user.
TEST_F(ConsentRecord, RootWritesTheRecordForTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto user = kivo::platform::LookupUser(std::string("nobody"));
  if (!user || user->uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
  // The user's own home, with what the run has made in it so far, which the user can reach.
  ASSERT_EQ(::chmod(sandbox_.base().c_str(), 0755), 0);
  // nftw takes a plain function pointer, so the lambda cannot capture; static variables can be
  // used without a capture. They are assigned separately because a static initialiser runs only
  // once.
  static uid_t uid;
  static gid_t gid;
  uid = user->uid;
  gid = user->gid;
  // FTW_PHYS and lchown act on links themselves and not on their targets. A nonzero return from
  // the callback stops the walk and becomes nftw's result, so 0 means that every item changed
  // hands.
  ASSERT_EQ(nftw(sandbox_.home().c_str(),
                 [](const char* p, const struct stat*, int, struct FTW*) { return ::lchown(p, uid, gid); }, 16,
                 FTW_PHYS),
            0);
  // Pointing the looked-up user at the sandbox's home keeps the record out of that user's real
  // one.
  user->home = sandbox_.home();
  kivo::platform::SetConsoleUserOverride(user);
  run_.manager->saveConsentRecord("OK");
  for (const std::string& item : {path_, folder_, folder_.substr(0, folder_.rfind('/'))}) {
    struct stat st {};
    ASSERT_EQ(::lstat(item.c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_uid, user->uid) << item;
    EXPECT_EQ(st.st_gid, user->gid) << item;
  }
  // A record that root left behind earlier is replaced by one of the user's.
  WriteFile(path_, "<prefs/>");
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  run_.manager->saveConsentRecord("Again");
  // The override holds for the whole process, so it is cleared before the remaining checks, which
  // can end the test early.
  kivo::platform::SetConsoleUserOverride(std::nullopt);
  EXPECT_EQ(Field(ReadFile(path_), "/prefs/property[@key='consentButtonLabel']"), "Again");
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid);
}

// ---- Driver XML transforms ----

TEST(WorkflowSupport, ProxyIntoDriverXml) {
  struct Case {
    const char* what;
    std::string user, password, driver;
    bool changed;
    const char* where;  // the RequestInfo that receives the credentials
  };
  // Either credential alone is enough for a change. A user name or password of the driver's own,
  // even just one of the two, blocks it. Under a root other than DriverInfo, a DriverInfo node is
  // added to hold the RequestInfo.
  const std::vector<Case> cases = {
      {"no credentials", "", "", "<DriverInfo/>", false, ""},
      {"not XML", "u", "p", "<DriverInfo>", false, ""},
      {"empty driver", "u", "p", "<DriverInfo></DriverInfo>", true, "/DriverInfo/RequestInfo"},
      {"password only", "", "p", "<DriverInfo/>", true, "/DriverInfo/RequestInfo"},
      {"existing RequestInfo", "u", "p", "<DriverInfo><RequestInfo><A>1</A></RequestInfo></DriverInfo>", true,
       "/DriverInfo/RequestInfo"},
      {"driver holds its own password", "u", "p",
       "<DriverInfo><RequestInfo><ProxyUserName></ProxyUserName><ProxyPassword>own</ProxyPassword></RequestInfo></DriverInfo>",
       false, ""},
      {"driver holds its own user", "u", "p",
       "<DriverInfo><RequestInfo><ProxyUserName>own</ProxyUserName></RequestInfo></DriverInfo>", false, ""},
      {"another root", "u", "p", "<Other/>", true, "/Other/DriverInfo/RequestInfo"},
      {"markup in the credentials", "<u&>", "p\"'<]]>", "<DriverInfo/>", true, "/DriverInfo/RequestInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun run(0);
    run.manager->proxyUserName = c.user;
    run.manager->proxyPassword = c.password;
    std::string driver = c.driver;
    run.manager->addProxyToDriverXml(driver);
    // Compared as text, so even a mere reformatting of the driver would fail.
    if (!c.changed) {
      EXPECT_EQ(driver, c.driver);
      continue;
    }
    // Reading back through the parser shows that markup in the credentials was escaped and did not
    // become nodes.
    EXPECT_EQ(Field(driver, std::string(c.where) + "/ProxyUserName"), c.user) << driver;
    EXPECT_EQ(Field(driver, std::string(c.where) + "/ProxyPassword"), c.password) << driver;
  }
}

TEST(WorkflowSupport, RequestInfoExtrasPerMode) {
  for (int32_t mode : {0, 1, 2, 4, 5}) {
    for (const std::string& features : {std::string(""), std::string("<features><f a=\"1\">x &amp; y</f></features>"),
                                        std::string("{not xml}")}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " " + features);
      ManagerRun run(mode);
      run.config.setAppLocale("ja_JP");
      run.manager->featuresData = features;
      std::string driver = "<DriverInfo><ProductInfo/></DriverInfo>";
      run.manager->addRequestInfoExtras(driver);
      EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/uiDisplayLanguage"), "ja_JP");
      // verifyZips belongs to modes 0 and 4 alone; in the others the node must be absent, not just
      // empty.
      EXPECT_EQ(Has(driver, "/DriverInfo/RequestInfo/verifyZips"), mode == 0 || mode == 4);
      if (mode == 0 || mode == 4) {
        EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/verifyZips"), "true");
      }
      // Of the three values just the one that begins with "<" is XML; the other two must leave no
      // FeaturesData node.
      const bool parses = features.rfind("<", 0) == 0;
      EXPECT_EQ(Has(driver, "/DriverInfo/RequestInfo/FeaturesData"), parses);
      if (parses) {
        // The markup is stored as text: read back, it equals the input with its own escapes
        // intact, and no features element is found below the node.
        EXPECT_EQ(Field(driver, "/DriverInfo/RequestInfo/FeaturesData"), features) << "kept as escaped text";
        EXPECT_FALSE(Has(driver, "/DriverInfo/RequestInfo/FeaturesData/features"));
      }
    }
  }
  // Unlike the proxy transform, which adds a DriverInfo under a foreign root, this one puts
  // RequestInfo directly under it.
  ManagerRun run(0);
  std::string other = "<Other/>";
  run.manager->addRequestInfoExtras(other);
  EXPECT_TRUE(Has(other, "/Other/RequestInfo/uiDisplayLanguage")) << "RequestInfo goes under the root";
  std::string broken = "<DriverInfo>";
  run.manager->addRequestInfoExtras(broken);
  EXPECT_EQ(broken, "<DriverInfo>");
}

// Driver texts no product should carry: both transforms keep going, never crash.
TEST(WorkflowSupport, HostileDriverXmlNeverCrashesTheTransforms) {
  // deep opens 20000 elements and closes none; deepClosed closes them all but is nested just as
  // far, which strains code that recurses once per level.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<DriverInfo>";
  std::string deepClosed = deep;
  for (int i = 0; i < 20000; ++i) deepClosed += "</DriverInfo>";
  // The entry with a zero byte needs its length, 12 + 1 + 13 = 26, or the string would end at the
  // zero.
  const std::vector<std::string> hostile = {
      "",
      "12abc",
      "<",
      deep,
      deepClosed,
      "<DriverInfo><RequestInfo>" + std::string(8 << 20, 'x') + "</RequestInfo></DriverInfo>",
      "<!DOCTYPE d [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><DriverInfo>&b;</DriverInfo>",
      "<!DOCTYPE d SYSTEM \"http://127.0.0.1:9/x.dtd\"><DriverInfo/>",
      std::string("<DriverInfo>\0</DriverInfo>", 26),
      "<DriverInfo><RequestInfo/><RequestInfo/></DriverInfo>",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><DriverInfo/>",
      "<DriverInfo xmlns=\"urn:k\"><RequestInfo/></DriverInfo>",
  };
  // No document at all: nothing to add to, so each comes back as it was.
  const std::vector<std::string> notXml = {"", "12abc", "<", deep, std::string("<DriverInfo>\0</DriverInfo>", 26)};
  for (int32_t mode : {0, 2, 4}) {
    ManagerRun run(mode);
    run.manager->proxyUserName = "u";
    run.manager->proxyPassword = "p";
    run.manager->featuresData = "<features/>";
    // No result is checked here: the calls only have to return. The third copy goes through both
    // transforms, so the second one gets text that the first may already have rewritten.
    for (const std::string& input : hostile) {
      SCOPED_TRACE(input.substr(0, 60));
      std::string a = input;
      run.manager->addProxyToDriverXml(a);
      std::string b = input;
      run.manager->addRequestInfoExtras(b);
      std::string c = input;
      run.manager->addRequestInfoExtras(c);
      run.manager->addProxyToDriverXml(c);
    }
    for (const std::string& input : notXml) {
      SCOPED_TRACE(input.substr(0, 60));
      std::string a = input;
      run.manager->addProxyToDriverXml(a);
      // EXPECT_TRUE on a comparison instead of EXPECT_EQ, because that would print both texts, and
      // deep is 240000 characters long.
      EXPECT_TRUE(a == input) << a.substr(0, 200);
      std::string b = input;
      run.manager->addRequestInfoExtras(b);
      EXPECT_TRUE(b == input) << b.substr(0, 200);
    }
  }
}

// ---- Launching a product of a finished suite ----

TEST(WorkflowSupport, LaunchSuiteProductPostsForTheFirstMatchAndWaitsForThePeer) {
  ManagerRun run(4, 4);
  auto& p = run.meta.products;
  // installerType decides the message: 0 gives launchFWProduct, 2 gives launchThirdPartyProduct,
  // and 1 gives none.
  auto setup = [](ESDProductInfo* product, const char* sap, const char* codex, const char* platform, int32_t type) {
    product->sapCode = sap;
    product->codexVersion = codex;
    product->platform = platform;
    product->installerType = type;
  };
  setup(p[0], "KSKT", "3.1", "osx10-64", 0);
  p[0]->properties.set(ESDProductInfo::kDriverXMLData, "<DriverInfo><ProductInfo>KSKT</ProductInfo></DriverInfo>");
  setup(p[1], "KSKT", "3.1", "osx10-64", 2);  // never reached: the first match wins
  setup(p[2], "TPVN", "1.0", "osx10-64", 2);
  p[2]->launchCommand.path = "/Applications/Other Vendor.app";
  p[2]->launchCommand.arguments = {"--open", "a b", ""};
  setup(p[3], "PLTN", "2.0", "osx10-64", 1);
  run.dispatcher->answer(On(2, "launchFWProduct", "fwLaunchComplete"));
  run.dispatcher->answer(On(2, "launchThirdPartyProduct", "thirdPartyLaunchError"));

  // The page's field order: SapCode, Platform, CodexVersion. A launch runs on the launch thread:
  // each click waits here for its launch's answer before the next, so that the order is fixed.
  run.post("suiteProductLaunchClicked",
           Data("<SapCode>KSKT</SapCode><Platform>osx10-64</Platform><CodexVersion>3.1</CodexVersion>"));
  ASSERT_TRUE(run.dispatcher->waitForMessage(1, "fwLaunchComplete"));
  run.post("suiteProductLaunchClicked",
           Data("<SapCode>TPVN</SapCode><Platform>osx10-64</Platform><CodexVersion>1.0</CodexVersion>"));
  ASSERT_TRUE(run.dispatcher->waitForMessage(1, "thirdPartyLaunchError"));
  // PLTN has type 1 and so no launch message, and the click after it has platform and version
  // swapped, so it matches no product. Each leaves only its own entry, and there is no answer to
  // wait for.
  run.post("suiteProductLaunchClicked",
           Data("<SapCode>PLTN</SapCode><Platform>osx10-64</Platform><CodexVersion>2.0</CodexVersion>"));
  run.post("suiteProductLaunchClicked",
           Data("<SapCode>KSKT</SapCode><Platform>3.1</Platform><CodexVersion>osx10-64</CodexVersion>"));
  // An answer is recorded before the answer thread hands it to the manager: the answer threads end
  // first, so that none still runs inside a manager that is gone.
  run.dispatcher->joinAnswers();
  run.manager.reset();  // joins the launch thread after the requests it has taken
  run.join();
  const auto messages = run.dispatcher->messages();
  Names names;
  for (const auto& m : messages) names.push_back("T" + std::to_string(m.target) + " " + m.name);
  EXPECT_EQ(names, (Names{"T1 suiteProductLaunchClicked", "T2 launchFWProduct", "T1 fwLaunchComplete",
                          "T1 suiteProductLaunchClicked", "T2 launchThirdPartyProduct", "T1 thirdPartyLaunchError",
                          "T1 suiteProductLaunchClicked", "T1 suiteProductLaunchClicked"}));
  EXPECT_EQ(Field(messages[1].data, "/messageData/driverXMLData"),
            "<DriverInfo><ProductInfo>KSKT</ProductInfo></DriverInfo>");
  EXPECT_EQ(Field(messages[4].data, "/messageData/path"), "/Applications/Other Vendor.app");
  // The argument list travels as one string with #@# as separator, so the space in "a b" needs no
  // quoting.
  EXPECT_EQ(Field(messages[4].data, "/messageData/arguments"), "--open#@#a b#@#");
}

// The page's launch arrives on the UI loop; the peer answers from its listener thread with progress,
// an error the page shows, and the launch's end, each of which the HTML mediator handles on that
// same loop. The launch must not wait for the peer on the loop: the loop keeps serving, the page
// sees every report, and the launch ends with the peer's answer. A cancel also ends a launch that
// waits.
TEST(WorkflowSupport, ALaunchFromThePageNeverWaitsForThePeerOnTheUiLoop) {
  // Locals are destroyed in reverse order, so the objects that the manager and the dispatcher
  // point to are declared before them.
  wftest::SinkLines sink;
  wftest::ScriptedProfile profile;
  wftest::ScriptedProfile::Installation installed{&profile};
  ConfigXml config;
  ESDMetaData meta{&config};
  for (const char* sap : {"KSKT", "KPNT"}) {
    ESDProductInfo* product = meta.addProduct();
    product->sapCode = sap;
    product->codexVersion = "3.1";
    product->platform = "osx10-64";
    product->installerType = 0;
    product->properties.set(ESDProductInfo::kDriverXMLData, std::string("<DriverInfo>") + sap + "</DriverInfo>");
  }
  meta.currentProduct = meta.products[0];
  wftest::ScriptedGateway gateway;
  wftest::FakeUiLoop loop;
  wftest::LoopDispatcher dispatcher(gateway, loop);
  auto manager = std::make_unique<WorkflowManager>(&config, 4, &gateway, nullptr, &meta);
  dispatcher.setWorkflow(manager.get());

  // The peer: KSKT reports progress, a launch error and its end; KPNT never answers.
  std::mutex peerMutex;
  std::vector<std::thread> peer;
  dispatcher.setPeer([&](const std::string& name, const std::string& data) {
    if (name != "launchFWProduct" || data.find("KSKT") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(peerMutex);
    // The reports come from a thread of their own, so the callback returns at once and they arrive
    // while the launch waits.
    peer.emplace_back([&gateway] {
      gateway.postMessage(1, "fwInstallProgress", Data("<progressPercentage>40.000000</progressPercentage>"));
      gateway.postMessage(1, "fwLaunchError",
                          Data("<errorData><errorCode>7</errorCode><isResumable>true</isResumable></errorData>"));
      gateway.postMessage(1, "fwLaunchComplete", "");
    });
  });
  auto click = [&](const char* sap) {
    const std::string data = Data(std::string("<SapCode>") + sap +
                                  "</SapCode><Platform>osx10-64</Platform><CodexVersion>3.1</CodexVersion>");
    // data is copied into the closure, because the loop may run it after click has returned; the
    // gateway outlives the loop.
    loop.post([&gateway, data] { gateway.postMessage(1, "suiteProductLaunchClicked", data); });
  };

  click("KSKT");
  // The loop must have handled the last report and still take work. A launch that waited on the
  // loop would hold up the very reports it waits for.
  if (!loop.waitUntil([&] { return dispatcher.handled("T1 fwLaunchComplete"); }) || !loop.serves()) {
    wftest::FailStuck("the launch waits for the peer on the UI loop, and the peer's reports wait for the loop");
  }
  click("KPNT");
  // Nine entries: seven from the first launch, then the click and the launchFWProduct for KPNT. No
  // answer follows, so the launch is now waiting.
  if (!loop.waitUntil([&] { return dispatcher.names().size() >= 9; }) || !loop.serves()) {
    wftest::FailStuck("the second launch waits on the UI loop");
  }
  // The page's cancel ends the wait of a launch the peer does not answer: the next launch starts.
  loop.post([&gateway] { gateway.postMessage(1, "cancelClicked", ""); });
  // Launches run one after another, so this one can start only when the cancel has ended KPNT's
  // wait.
  click("KSKT");
  auto count = [&](const std::string& entry) {
    const auto names = dispatcher.names();
    return std::count(names.begin(), names.end(), entry);
  };
  // The two completions belong to the first and third launches; KPNT's launch ends by the cancel
  // without one.
  if (!loop.waitUntil([&] { return count("T1 fwLaunchComplete") == 2; })) {
    wftest::FailStuck("a launch the cancel should have ended still waits: " +
                      ::testing::PrintToString(dispatcher.names()));
  }
  {
    // Joined before the vector goes, as destroying a joinable std::thread ends the program, and
    // before the gateway that the threads post to.
    std::lock_guard<std::mutex> lock(peerMutex);
    for (auto& t : peer) t.join();
  }
  manager.reset();
  const Names launch = {"T1 suiteProductLaunchClicked", "T2 launchFWProduct", "T1 fwInstallProgress",
                        "T0 updateProgress",           "T1 fwLaunchError",   "T0 fwLaunchError",
                        "T1 fwLaunchComplete"};
  Names expected = launch;
  for (const char* entry : {"T1 suiteProductLaunchClicked", "T2 launchFWProduct", "T1 cancelClicked",
                            "T0 showQuittingScreen"}) {
    expected.push_back(entry);
  }
  // 7 + 4 + 7 = 18 entries in a fixed order; the progress and the error each have their T0 entry
  // right after their T1 entry.
  expected.insert(expected.end(), launch.begin(), launch.end());
  EXPECT_EQ(dispatcher.names(), expected);
}

// ---- Install engine version ----

TEST(WorkflowSupport, MinimumRuntimeVersion) {
  struct Case {
    const char* what;
    const char* library;  // nullptr: no library; "": not a library
    const char* minimum;
    bool supported;
    const char* logged;
  };
  // Versions are compared part by part with missing parts as 0, so 5.2.1 meets 5.2 but not 5.2.2.
  // One that cannot be read counts as 0: it meets "0" and fails "0.0.1".
  const Case cases[] = {
      {"equal", "5.2.1", "5.2.1", true, nullptr},
      {"newer library", "5.2.1", "5.2", true, nullptr},
      {"older library", "5.2.1", "5.2.2", false,
       "Current version of FW Client 5.2.1.0.0 does not support this build with minimum supported version 5.2.2"},
      {"empty minimum", "5.2.1", "", false, "Minimum Supported Runtime Version found to be empty"},
      {"missing library", nullptr, "1.0", false, "FWIM Library missing at path: "},
      {"unreadable version", "", "0.0.1", false, "does not support this build"},
      {"unreadable version, zero minimum", "", "0", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new sandbox, so the missing library case cannot find the file of the case
    // before it.
    kivo::test::Sandbox sandbox;
    ManagerRun run(0);
    std::string folder;
    ASSERT_TRUE(FileUtils::GetDirectoryPath(35, folder));
    EXPECT_EQ(folder.rfind(sandbox.root(), 0), 0u);
    folder += "/FWBox";
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(folder));
    // A null pointer writes no file, an empty string a file that is no ELF, and other values a
    // library of that version.
    if (c.library != nullptr) {
      WriteFile(folder + "/FWIM.dylib", *c.library ? ElfWithVersion(c.library) : std::string("not a library"));
    }
    run.meta.minimumSupportedRuntimeVersion = c.minimum;
    EXPECT_EQ(run.manager->isMinimumRuntimeSupported(), c.supported);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Contains(run.sink.lines(), c.logged)) << run.sink.all();
    }
  }
}

// ---- URI handler ----

TEST(WorkflowSupport, RegisterUriHandlerOpensTheUpdateHelper) {
  kivo::test::Sandbox sandbox;
  ManagerRun run(0);
  std::vector<std::vector<std::string>> opened;
  // The recorder takes the place of the real opener, so nothing is started, and its true reports
  // success.
  KivoUtils::ProcessUtils::SetOpener([&](const std::vector<std::string>& argv) {
    opened.push_back(argv);
    return true;
  });
  run.manager->registerUriHandler();
  // Cleared before the checks, since a failed ASSERT returns at once and the recorder refers to
  // the local vector.
  KivoUtils::ProcessUtils::SetOpener(nullptr);
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(opened[0].size(), 2u);
  std::string folder;
  ASSERT_TRUE(FileUtils::GetDirectoryPath(35, folder));
  EXPECT_EQ(opened[0][0], folder + "/FWBox/Zubro Update Helper.app");
  EXPECT_EQ(opened[0][1], "--register=1");
}
