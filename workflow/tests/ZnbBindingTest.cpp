// The helper's desktop-manager binding on the stand-in installer library: which library copy is
// loaded and its signature check, the install from the bundle and the latest install with their
// records, the progress callback, the uninstall with its process ending, and the error mapping.
#include <gtest/gtest.h>
#include <dirent.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/ConfigXml.h"
#include "bootstrap/FWBSException.h"
#include "platform/StandardFolders.h"
#include "support/RecordingDispatcher.h"
#include "support/RunProgram.h"
#include "support/Sandbox.h"
#include "support/ScriptedGateway.h"
#include "support/SinkLines.h"
#include "workflow/WorkFlowHelper.h"

// POSIX leaves the declaration of environ to the program. It stands outside the unnamed namespace
// because a declaration inside would name a different variable with internal linkage.
extern char** environ;

namespace {

using wftest::PostedMessage;

// A file that can't be opened gives an empty string rather than a failure, so a wrong path shows
// up later, as an empty library or program.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes. The chmod sets the exact mode whatever the umask is, and also for a file that
// already existed.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Creates the folder and its missing parents by calling mkdir on each prefix that ends before a
// slash or at the end of the path. For "/a/b" that is "/a" at 2 and "/a/b" at 4. Results are
// ignored, so folders that exist already do no harm, and a real failure shows only when the path
// is used.
void MakeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

// Places a stand-in variant at `path`, signed by the maker (or by a key the check does not trust).
void PlaceLibrary(const std::string& path, const std::string& variant = "ZubroPIM", bool sign = true,
                  const std::string& otherKeyFolder = "") {
  // Cuts the path at its last slash, so the path must contain one.
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFile(path, ReadFile(std::string(KIVO_ZUBROPIM_DIR) + "/" + variant + "/ZubroPIM.dylib"), 0755);
  // An unsigned copy ends here, so otherKeyFolder has no effect when sign is false.
  if (!sign) return;
  // Makes a fresh key pair and signs with it under the same authority text as the maker's
  // signature. The two kinds of copy therefore differ in the key alone, and a check that compared
  // just the authority name would accept both.
  if (!otherKeyFolder.empty()) {
    const std::string key = otherKeyFolder + "/other.key", pub = otherKeyFolder + "/other.pub";
    // ASSERT_EQ returns from this function only, which is why it returns void. The calling test
    // records the failure but goes on.
    ASSERT_EQ(kivo::test::RunProgram({KIVO_CODESIGN_TOOL_PATH, "--generate-key", key, pub}), 0);
    ASSERT_EQ(kivo::test::RunProgram({KIVO_CODESIGN_TOOL_PATH, "--sign", "--key=" + key,
                   "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", path}),
              0);
    return;
  }
  ASSERT_EQ(kivo::test::RunProgram({KIVO_CODESIGN_TOOL_PATH, "--sign", std::string("--key=") + KIVO_CODESIGN_SIGNING_KEY,
                 "--authority=Developer ID Application: Zubro Systems, Inc. (TEST)", path}),
            0);
}

class ZnbBindingTest : public ::testing::Test {
 protected:
  // The helper is a member and so is constructed before this runs. The environment, executable
  // path and source setting made here reach just what it reads after its construction.
  void SetUp() override {
    ::setenv("KIVO_SYSTEM_ROOT", sandbox_.root().c_str(), 1);
    record_ = sandbox_.base() + "/pim.jsonl";
    ::setenv("KIVO_ZUBROPIM_RECORD", record_.c_str(), 1);
    ::unsetenv("KIVO_ZUBROPIM_SCRIPT");
    dist_ = sandbox_.base() + "/dist";
    MakeDirs(dist_ + "/Install.app/Contents/MacOS");
    // The path ends four levels below dist_, so resources/osx10 and common/osx10 lie beside
    // Install.app and not inside it.
    kivo::platform::SetExecutablePathOverride(dist_ + "/Install.app/Contents/MacOS/Install");
    esd_ = sandbox_.base() + "/esd";
    MakeDirs(esd_);
    settings_.setProperty(ConfigXml::kEsdSourcePath, esd_);
    bundleLibrary_ = dist_ + "/resources/osx10/ZubroPIM.dylib";
    common_ = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common";
    nimbrel_ = sandbox_.root() + "/Applications/Utilities/Zubro Nimbrel/ZNB/Nimbrel.app";
  }
  void TearDown() override {
    stop();
    kivo::platform::SetExecutablePathOverride("");
    ::unsetenv("KIVO_SYSTEM_ROOT");
    ::unsetenv("KIVO_ZUBROPIM_RECORD");
    ::unsetenv("KIVO_ZUBROPIM_SCRIPT");
  }

  void script(const std::string& json) {
    const std::string path = sandbox_.base() + "/pim-script.json";
    WriteFile(path, json);
    ::setenv("KIVO_ZUBROPIM_SCRIPT", path.c_str(), 1);
  }
  // The dispatcher learns of the helper before the thread starts, so messages find their receiver
  // from the beginning. A test calls this once, since assigning to a thread that is still joinable
  // ends the program.
  void start() {
    dispatcher_.setWorkflow(&helper_);
    runner_ = std::thread([this] { helper_.run(); });
  }
  // Asks run to return and waits for it. Without the join the thread member would be destroyed
  // while joinable, which calls std::terminate. The check at the top lets a test stop early and
  // TearDown call this again, and covers tests that never started the thread.
  void stop() {
    if (!runner_.joinable()) return;
    helper_.handleMessage("quit", "");
    runner_.join();
  }
  // Keeps the messages addressed to the peer, in the order they were posted; those for other
  // targets are dropped.
  std::vector<PostedMessage> answers() const {
    std::vector<PostedMessage> out;
    for (const auto& m : dispatcher_.messages()) {
      if (m.target == MessageGateway::kTargetPeer) out.push_back(m);
    }
    return out;
  }
  // The library's latest recorded call; a failure (and an empty value) when it recorded none.
  Json::Value lastRecord() const {
    const std::vector<Json::Value> all = records();
    if (all.empty()) {
      ADD_FAILURE() << "the library recorded no call";
      return Json::Value();
    }
    return all.back();
  }
  // Looks through everything posted so far, so it succeeds at once if the name arrived earlier. To
  // wait for a second message of the same name, a test has to count, as several below do.
  bool waitFor(const std::string& name) const {
    return dispatcher_.waitFor([&](const std::vector<PostedMessage>& all) {
      for (const auto& m : all) {
        if (m.target == MessageGateway::kTargetPeer && m.name == name) return true;
      }
      return false;
    });
  }
  std::string names() const {
    std::string out;
    for (const auto& m : answers()) out += m.name + " ";
    return out;
  }
  // The progress percentages sent, in order.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& m : answers()) {
      if (m.name != "znbInstallProgress") continue;
      // 20 is the length of the tag, so the slice starts at the value and runs to the next "<".
      const size_t at = m.data.find("<progressPercentage>") + 20;
      out.push_back(m.data.substr(at, m.data.find('<', at) - at));
    }
    return out;
  }
  // Returns the text between the tag, 11 characters long, and the next "<": "17" for
  // "<errorCode>17</errorCode>". A message without the tag gives an empty string.
  static std::string errorCode(const PostedMessage& m) {
    const size_t at = m.data.find("<errorCode>");
    return at == std::string::npos ? "" : m.data.substr(at + 11, m.data.find('<', at + 11) - at - 11);
  }
  // Reads one JSON value from each line. A missing file gives an empty list, and lines that don't
  // parse are left out.
  std::vector<Json::Value> records() const {
    std::vector<Json::Value> out;
    std::ifstream in(record_);
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(in, line);) {
      Json::Value v;
      std::string errors;
      std::istringstream stream(line);
      if (Json::parseFromStream(builder, stream, &v, &errors)) out.push_back(v);
    }
    return out;
  }
  // Turns the helper's exception into a number a table can hold, with 0 for a call that returned
  // normally. Exceptions of other types pass through and fail the test.
  int32_t codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const FWBSException& e) {
      return e.code;
    }
    return 0;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : sink_.lines()) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  // The helper and dispatcher hold pointers or references to the members above them. Members are
  // destroyed in reverse order, so settings_ and gateway_ must stay declared before helper_.
  ConfigXml settings_;
  std::string record_, dist_, esd_, bundleLibrary_, common_, nimbrel_;
  wftest::ScriptedGateway gateway_;
  wftest::RecordingDispatcher dispatcher_{gateway_};
  WorkFlowHelper helper_{&settings_, 3, &gateway_};
  std::thread runner_;
};

// The fallback below the source path counts only when the bundle has no copy. A bundle copy that
// is there but fails its check ends the load with 72, even with a signed fallback waiting. A
// missing library gives the same 72.
TEST_F(ZnbBindingTest, TheBundleCopyIsLoadedOnlyWhenSignedAndTheFallbackAlsoNeedsASignature) {
  enum Copy { Missing, Signed, Unsigned, OtherKey };
  struct Case {
    const char* name;
    Copy bundle, fallback;
    int32_t code;
  };
  const Case cases[] = {
      {"signed bundle copy", Signed, Missing, 0},
      {"unsigned bundle copy, signed fallback", Unsigned, Signed, 72},
      {"bundle copy of another key", OtherKey, Signed, 72},
      {"no bundle copy, signed fallback", Missing, Signed, 0},
      {"no bundle copy, unsigned fallback", Missing, Unsigned, 72},
      {"no copy at all", Missing, Missing, 72},
  };
  const std::string fallback = esd_ + "/resources/osx10/ZubroPIM.dylib";
  // Both places are emptied before each case, so a copy from the previous row can't satisfy the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(bundleLibrary_.c_str());
    ::unlink(fallback.c_str());
    // Missing matches none of these conditions, so nothing is placed for it.
    auto place = [&](Copy copy, const std::string& path) {
      if (copy == Signed) PlaceLibrary(path);
      if (copy == Unsigned) PlaceLibrary(path, "ZubroPIM", false);
      if (copy == OtherKey) PlaceLibrary(path, "ZubroPIM", true, sandbox_.base());
    };
    place(c.bundle, bundleLibrary_);
    place(c.fallback, fallback);
    EXPECT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), c.code);
  }
  EXPECT_TRUE(logged("Sign-check failed for PIM at path: " + bundleLibrary_));
  EXPECT_TRUE(logged("Sign-check failed for PIM at path: " + fallback));
}

// The flag text is compared exactly: "false" adds skipZAV, while "False", "0" and data that is no
// XML leave it out and the install still goes ahead.
TEST_F(ZnbBindingTest, InstallFromTheBundlePassesSkipZAVOnlyForExactlyFalseAndTheSourcePath) {
  PlaceLibrary(bundleLibrary_);
  // This folder must exist for the source path to be chosen; the next test shows what is named
  // without it.
  MakeDirs(esd_ + "/common/osx10");
  struct Case {
    const char* data;
    bool skip;
  };
  const Case cases[] = {
      {"<messageData><IsQRMRequired>false</IsQRMRequired></messageData>", true},
      {"<messageData><IsQRMRequired>False</IsQRMRequired></messageData>", false},
      {"<messageData><IsQRMRequired>0</IsQRMRequired></messageData>", false},
      {"<messageData><IsQRMRequired>true</IsQRMRequired></messageData>", false},
      {"not xml <", false},
  };
  start();
  // Counts the installs already answered. Messages pile up over the loop, so the first case waits
  // for one answer, the second for two, and so on.
  size_t completes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    helper_.handleMessage("installZNB", c.data);
    ASSERT_TRUE(dispatcher_.waitFor([&](const std::vector<PostedMessage>& all) {
      size_t n = 0;
      // Errors count as answers too, so a failed install ends the wait at once and the checks
      // below show what went wrong.
      for (const auto& m : all) n += m.name == "znbInstallComplete" || m.name == "znbInstallError";
      return n > completes;
    })) << names();
    ++completes;
    const Json::Value last = lastRecord();
    EXPECT_EQ(last["call"].asString(), "pim_startWorkflowWithData");
    // The install from the bundle runs in mode 1 and without application XML or proxy data; the
    // latest install further down uses mode 0 and passes the proxy user.
    EXPECT_EQ(last["mode"].asInt(), 1);
    EXPECT_TRUE(last["applicationXml"].isNull());
    EXPECT_TRUE(last["proxyUserName"].isNull());
    EXPECT_TRUE(last["valueZero"].asBool());
    const std::string expected = std::string("<data>") +
                                 (c.skip ? "<properties><property>skipZAV</property></properties>" : "") +
                                 "<sourcePath>" + esd_ + "/common/osx10</sourcePath></data>";
    EXPECT_EQ(last["data"].asString(), expected);
  }
  // The wait accepted errors as well, so this confirms that none of the five installs ended in
  // one.
  EXPECT_EQ(names().find("znbInstallError"), std::string::npos) << names();
  struct stat st {};
  EXPECT_EQ(::stat((nimbrel_ + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(::stat((common_ + "/Core/ZubroPIM.dylib").c_str(), &st), 0);
}

// The source folder exists here but has no common/osx10 in it, so the data names the folder beside
// the app bundle instead.
TEST_F(ZnbBindingTest, WithoutThePackageFolderBelowTheSourceThePackagesBesideTheBundleAreNamed) {
  PlaceLibrary(bundleLibrary_);
  start();
  helper_.handleMessage("installZNB", "<messageData/>");
  ASSERT_TRUE(waitFor("znbInstallComplete")) << names();
  EXPECT_EQ(lastRecord()["data"].asString(), "<data><sourcePath>" + dist_ + "/common/osx10</sourcePath></data>");
}

TEST_F(ZnbBindingTest, ProgressIsForwardedOnlyWhenItsWholePercentRisesAcrossInstalls) {
  PlaceLibrary(bundleLibrary_);
  script(R"({"progress": [0.5, 0.9, 1.2, 1.7, 2.0]})");
  start();
  helper_.handleMessage("installZNB", "<messageData/>");
  ASSERT_TRUE(waitFor("znbInstallComplete")) << names();
  // 0.9 and 1.7 are dropped because their whole parts, 0 and 1, were already reported by 0.5 and
  // 1.2. The closing 100 comes from the successful end, as the script stops at 2.0.
  EXPECT_EQ(progress(), (std::vector<std::string>{"0.500000", "1.200000", "2.000000", "100.000000"}));
  EXPECT_EQ(answers().back().name, "znbInstallComplete");

  // The helper's highest whole percentage stays: a second install reports only above it.
  script(R"({"progress": [0.5, 1.5, 2.9, 3.0, 3.5, 4.25]})");
  helper_.handleMessage("installZNB", "<messageData/>");
  ASSERT_TRUE(dispatcher_.waitFor([](const std::vector<PostedMessage>& all) {
    size_t n = 0;
    for (const auto& m : all) n += m.name == "znbInstallComplete";
    return n == 2;
  }));
  // The highest whole part is still 2, so 0.5, 1.5 and 2.9 are dropped, 3.0 passes, 3.5 is dropped
  // and 4.25 passes. The closing 100 of the first install must not raise that mark, or 3.0 and
  // 4.25 would be lost.
  EXPECT_EQ(progress(), (std::vector<std::string>{"0.500000", "1.200000", "2.000000", "100.000000", "3.000000",
                                                  "4.250000", "100.000000"}));
}

// One failed install can post two errors: 17 when the callback reports it, then 23 when the start
// function returns. The order of the codes shows that the first is not held back.
TEST_F(ZnbBindingTest, ACallbackErrorIsSentAtOnceAndTheStartResultDecidesTheAnswer) {
  PlaceLibrary(bundleLibrary_);
  script(R"({"progress": [10], "callbackError": 17, "returnCode": 23})");
  start();
  helper_.handleMessage("installZNB", "<messageData/>");
  ASSERT_TRUE(dispatcher_.waitFor([](const std::vector<PostedMessage>& all) {
    size_t n = 0;
    for (const auto& m : all) n += m.name == "znbInstallError";
    return n == 2;
  })) << names();
  std::vector<std::string> codes;
  for (const auto& m : answers()) {
    if (m.name == "znbInstallError") codes.push_back(errorCode(m));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"17", "23"}));
  EXPECT_EQ(names().find("znbInstallComplete"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(nimbrel_.c_str(), &st), 0);

  // The callback's own return value goes back to the library: -1 for a null pointer and 4 when the
  // data carries an error code, whatever that code is (9 here).
  EXPECT_EQ(WorkFlowHelper::pimProgressCallbackProc(nullptr), -1);
  ZubroPIMCallbackData error{};
  error.errorCode = 9;
  EXPECT_EQ(WorkFlowHelper::pimProgressCallbackProc(&error), 4);
}

// The helper picks the start function by what the loaded library offers: the three variants lead
// to the data, the flags and the plain call. skipQuim needs IsNonNBProduct "true" without
// IsNBDRequired "true", and skipZAV needs IsQRMRequired "false". Upper-case values set neither.
TEST_F(ZnbBindingTest, TheLatestInstallChoosesItsStartFunctionAndFlags) {
  struct Case {
    const char* variant;
    const char* nonNB;
    const char* qrm;
    const char* nbd;
    const char* call;
    // Null stands for the plain call, where neither data nor flags may be recorded.
    const char* text;  // data XML or flags text
  };
  // The fourth row has IsQRMRequired "false" like the first, yet its flags text names skipQuim
  // alone: skipZAV travels in the data XML and not in the flags.
  const Case cases[] = {
      {"ZubroPIM", "true", "false", "", "pim_startWorkflowWithData",
       "<data><properties><property>skipQuim</property><property>skipZAV</property></properties></data>"},
      {"ZubroPIM", "true", "false", "true", "pim_startWorkflowWithData",
       "<data><properties><property>skipZAV</property></properties></data>"},
      {"ZubroPIM", "TRUE", "FALSE", "", "pim_startWorkflowWithData", "<data><properties></properties></data>"},
      {"ZubroPIM_flags", "true", "false", "", "pim_startWorkflowWithPropertyFlags", "skipQuim"},
      {"ZubroPIM_flags", "true", "", "true", "pim_startWorkflowWithPropertyFlags", ""},
      {"ZubroPIM_plain", "true", "false", "", "pim_startWorkflow", nullptr},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.nonNB + " " + c.qrm + " " + c.nbd);
    PlaceLibrary(bundleLibrary_, c.variant);
    // installLatestZnb is called directly and uses the library already loaded, so each variant
    // must be loaded after it is placed.
    ASSERT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), 0);
    const std::string data = std::string("<messageData><ProxyUserName>kiva</ProxyUserName>") +
                             "<ProxyPassword>pw-secret</ProxyPassword><IsNonNBProduct>" + c.nonNB +
                             "</IsNonNBProduct><IsQRMRequired>" + c.qrm + "</IsQRMRequired><IsNBDRequired>" +
                             c.nbd + "</IsNBDRequired></messageData>";
    EXPECT_EQ(codeOf([&] { helper_.installLatestZnb(data); }), 0);
    const Json::Value last = lastRecord();
    EXPECT_EQ(last["call"].asString(), c.call);
    EXPECT_EQ(last["mode"].asInt(), 0);
    EXPECT_EQ(last["proxyUserName"].asString(), "kiva");
    EXPECT_TRUE(last["proxyPasswordGiven"].asBool());
    if (c.text == nullptr) {
      EXPECT_FALSE(last.isMember("data") || last.isMember("flags"));
    } else {
      EXPECT_EQ(last[last.isMember("data") ? "data" : "flags"].asString(), c.text);
    }
  }
}

// A start result of 6 counts as success for the latest install, while 5 is thrown as it is. A
// library without a start function and data that can't be parsed both give 1.
TEST_F(ZnbBindingTest, TheLatestInstallAcceptsSixRefusesOtherCodesAndNeedsAStartFunctionAndXml) {
  struct Case {
    const char* variant;
    const char* script;
    const char* data;
    int32_t code;
  };
  const Case cases[] = {
      {"ZubroPIM", R"({"returnCode": 6})", "<messageData/>", 0},
      {"ZubroPIM", R"({"returnCode": 5})", "<messageData/>", 5},
      {"ZubroPIM_nostart", "{}", "<messageData/>", 1},
      {"ZubroPIM", "{}", "no xml", 1},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.script + " " + c.data);
    PlaceLibrary(bundleLibrary_, c.variant);
    // Rows with "{}" need this as much as the others, since it removes the return code of the row
    // before.
    script(c.script);
    ASSERT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), 0);
    EXPECT_EQ(codeOf([&] { helper_.installLatestZnb(c.data); }), c.code);
  }
  // Only the accepted 6 closes with 100.
  EXPECT_EQ(progress(), std::vector<std::string>{"100.000000"});
  // The install from the bundle does not accept 6.
  PlaceLibrary(bundleLibrary_);
  script(R"({"returnCode": 6})");
  ASSERT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), 0);
  // Runs the bundle install's worker on the test's thread, so its exception reaches codeOf instead
  // of becoming a message.
  EXPECT_EQ(codeOf([&] { helper_.InstallThreadProc("<messageData/>"); }), 6);
  PlaceLibrary(bundleLibrary_, "ZubroPIM_nostart");
  ASSERT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), 0);
  EXPECT_EQ(codeOf([&] { helper_.InstallThreadProc("<messageData/>"); }), 1);
}

// A process started from a copy of `sleep` at `path`.
pid_t StartSleeper(const std::string& path) {
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFile(path, ReadFile("/bin/sleep"), 0755);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// True when the child ended by SIGKILL within a few seconds.
bool Killed(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The install first puts a library in place, which the uninstall then loads for its two cleaners.
TEST_F(ZnbBindingTest, UninstallEndsProcessesBelowTheFolderOnlyRunsBothCleanersAndAlwaysCompletes) {
  PlaceLibrary(bundleLibrary_);
  start();
  helper_.handleMessage("installZNB", "<messageData/>");
  ASSERT_TRUE(waitFor("znbInstallComplete")) << names();
  const pid_t inside = StartSleeper(common_ + "/bin/znbsleeper");
  // The sibling's path starts with the same characters as the folder, so a plain prefix comparison
  // without the closing slash would end this process too.
  const pid_t sibling = StartSleeper(common_ + "2/bin/znbsleeper");
  ASSERT_GT(inside, 0);
  ASSERT_GT(sibling, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both exec

  helper_.handleMessage("uninstallZNB", "<messageData/>");
  ASSERT_TRUE(waitFor("znbUninstallComplete")) << names();
  EXPECT_TRUE(Killed(inside));
  int status = 0;
  // With WNOHANG, 0 means the child is still running. It is then killed and reaped here so that it
  // doesn't outlive the test.
  EXPECT_EQ(::waitpid(sibling, &status, WNOHANG), 0) << "the sibling folder's process was ended";
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, &status, 0);

  std::vector<std::string> calls;
  for (const auto& r : records()) calls.push_back(r["call"].asString());
  ASSERT_GE(calls.size(), 2u);
  // The order is checked as well: the ZDC cleaner is the last call but one, and the QRM cleaner
  // the last.
  EXPECT_EQ(calls[calls.size() - 2], "pim_uninstallZDCUsingZDCCleanerTool");
  EXPECT_EQ(calls.back(), "pim_uninstallQRMUsingQRMCleanerTool");
  struct stat st {};
  EXPECT_NE(::stat(nimbrel_.c_str(), &st), 0);
  EXPECT_NE(::stat((common_ + "/Core/ZubroPIM.dylib").c_str(), &st), 0);
  EXPECT_TRUE(answers().back().data.empty());

  // Nothing installed any more, then an installed library without cleaners: complete each time.
  auto completes = [this](size_t times) {
    return dispatcher_.waitFor([times](const std::vector<PostedMessage>& all) {
      size_t n = 0;
      for (const auto& m : all) n += m.name == "znbUninstallComplete";
      return n == times;
    });
  };
  helper_.handleMessage("uninstallZNB", "<messageData/>");
  ASSERT_TRUE(completes(2)) << names();
  PlaceLibrary(common_ + "/Core/ZubroPIM.dylib", "ZubroPIM_nocleaner", false);
  helper_.handleMessage("uninstallZNB", "<messageData/>");
  ASSERT_TRUE(completes(3)) << names();
  EXPECT_TRUE(logged("Could not find Zubro PIM DLL from path"));
  EXPECT_TRUE(logged("Error in finding uninstall functions in pim library"));
}

// The same library loads with mode 0755 and is refused with 1 at 0777, so the difference lies in
// the write permission for others.
TEST_F(ZnbBindingTest, TheUninstallCopyLiesInAPrivateFolderAndAnInstalledLibraryOthersMayChangeIsRefused) {
  PlaceLibrary(common_ + "/Core/ZubroPIM.dylib");
  ASSERT_EQ(codeOf([&] { helper_.loadInstalledPimForUninstall(); }), 0);
  // A library every user may write is not loaded by the privileged helper.
  ::chmod((common_ + "/Core/ZubroPIM.dylib").c_str(), 0777);
  EXPECT_EQ(codeOf([&] { helper_.loadInstalledPimForUninstall(); }), 1);

  const std::string folder = WorkFlowHelper::createPrivateFolder(sandbox_.base());
  ASSERT_FALSE(folder.empty());
  struct stat st {};
  // lstat doesn't follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call with the same parent has to give another folder, so two loads don't share one.
  EXPECT_NE(folder, WorkFlowHelper::createPrivateFolder(sandbox_.base()));
}

// Each load of the desktop manager's installer library works on a private copy: the copy stays
// while the library is loaded (it may read its own file) and goes when it is unloaded, when the next
// load replaces it, and at once when it is refused or fails to load. Nothing is left behind.
TEST_F(ZnbBindingTest, EveryCopyOfTheLibraryGoesWhenItIsUnloadedOrRefused) {
  const std::string temporary = sandbox_.base() + "/tmp";
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  // Set before the first load, so that the copies land where entries can count them.
  helper_.setTemporaryFolder(temporary);
  // Lists the folder without "." and "..". The calls to front() in the messages below are
  // evaluated only when the check fails, which is when the list has an entry.
  auto entries = [&] {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(temporary.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(dir);
    }
    return names;
  };

  // Refused copies go at once.
  PlaceLibrary(bundleLibrary_, "ZubroPIM", false);
  EXPECT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), 72);
  EXPECT_TRUE(entries().empty()) << entries().front();

  // A loaded copy stays while loaded; the next load replaces it.
  PlaceLibrary(bundleLibrary_);
  ASSERT_EQ(codeOf([&] { helper_.loadZubroPIMLibrary(); }), 0);
  const auto first = entries();
  ASSERT_EQ(first.size(), 1u);
  PlaceLibrary(common_ + "/Core/ZubroPIM.dylib");
  ASSERT_EQ(codeOf([&] { helper_.loadInstalledPimForUninstall(); }), 0);
  const auto second = entries();
  ASSERT_EQ(second.size(), 1u);
  // One entry both times but under another name shows that the old copy was replaced and not
  // reused or joined by a second one.
  EXPECT_NE(second, first);

  // The workers unload after their work: install, then uninstall.
  start();
  helper_.handleMessage("installZNB", "<messageData/>");
  ASSERT_TRUE(waitFor("znbInstallComplete")) << names();
  // This is checked straight after the completion message, so the worker has to unload and remove
  // the copy before it posts that message.
  EXPECT_TRUE(entries().empty()) << entries().front();
  helper_.handleMessage("uninstallZNB", "<messageData/>");
  ASSERT_TRUE(waitFor("znbUninstallComplete")) << names();
  EXPECT_TRUE(entries().empty()) << entries().front();
  stop();

  // A library still loaded when the helper ends (a failed uninstall keeps it) goes with the helper.
  PlaceLibrary(common_ + "/Core/ZubroPIM.dylib", "ZubroPIM_nocleaner", false);
  {
    // A second helper in its own block lets the test look at the folder after its destructor has
    // run, which must remove the copy still loaded.
    WorkFlowHelper other(&settings_, 3, &gateway_);
    other.setTemporaryFolder(temporary);
    ASSERT_EQ(codeOf([&] { other.loadInstalledPimForUninstall(); }), 0);
    EXPECT_EQ(entries().size(), 1u);
  }
  EXPECT_TRUE(entries().empty()) << entries().front();
}

// 0 stays 0, and the listed types have codes of their own. The last four rows, among them the
// positive 7, show that other types fall back to 201.
TEST(ZnbErrorCodes, PackageManagerErrorTypesMapToTheHelpersCodes) {
  const std::pair<int32_t, int32_t> table[] = {
      {0, 0},      {-230, 46},  {-220, 203}, {-190, 204}, {-60, 205}, {-50, 206}, {-45, 207},  {-30, 208},
      {-20, 209},  {-15, 210},  {-10, 211},  {-8, 212},   {-4, 213},  {-3, 214},  {-201, 201}, {-210, 201},
      {-1, 201},   {7, 201},
  };
  // The type is added to the message because the loop runs one check for the whole table, and the
  // line alone wouldn't tell which row failed.
  for (const auto& [type, code] : table) EXPECT_EQ(WorkFlowHelper::errorCodeForVEZError(type), code) << type;
}

}  // namespace
