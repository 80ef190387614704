// The helper workflow on the stand-in install engine: dispatch to the worker groups, the engine's
// records and modes, progress and error callbacks, cancel, the refused second command, update and
// conflicting-process queries, and which engine files are loaded at all.
#include <gtest/gtest.h>
#include <json/json.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommunicationBridge/CommBridgeImpl.h"
#include "bootstrap/DeploymentConfig.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/MessageGateway.h"
#include "support/KivoServices.h"
#include "support/PackageFixtures.h"
#include "support/RecordingDispatcher.h"
#include "support/RootsAloneFolder.h"
#include "support/Sandbox.h"
#include "support/ScriptedGateway.h"
#include "support/SignedPayload.h"
#include "support/SinkLines.h"
#include "workflow/WorkFlowHelper.h"

namespace {

using wftest::PostedMessage;

constexpr const char* kDriver =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DriverInfo><ProductInfo><Name>Kivo Sketch</Name>"
    "<SAPCode>KSKT</SAPCode><CodexVersion>3.1.0</CodexVersion><Platform>osx10-64</Platform>"
    "<BaseVersion>3.0</BaseVersion><EsdDirectory>./KSKT/</EsdDirectory></ProductInfo></DriverInfo>";

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A copy of `from` with the given mode, made by the kernel: the engine library is tens of
// megabytes, and every test places it.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << from << " -> " << to << ": " << error.message();
  ::chmod(to.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void MakeDirs(const std::string& path, mode_t mode = 0755) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), mode);
  }
}

std::string Command(const std::map<std::string, std::string>& entries) {
  std::string data;
  FWBSUtils::createMessageDataFromMap(data, entries);
  return data;
}

// Install data: the driver as escaped text.
std::string InstallData(const std::string& location = "", const std::string& daz = "") {
  return Command({{"driverXMLData", kDriver}, {"installLocation", location}, {"installLanguage", "en_US"},
                  {"dazMode", daz}});
}

// Uninstall and update-check data: the driver as an element.
std::string ElementData(const std::string& extra = "") {
  std::string driver = kDriver;
  driver = driver.substr(driver.find("<DriverInfo>"));
  return "<messageData><driverXMLData><!-- product -->" + driver + "</driverXMLData>"
         "<installLocation/><installLanguage>de_DE</installLanguage>" + extra + "</messageData>";
}

// The number of worker bodies that have returned (a worker answers, if at all, before it returns).
// It outlives the helper that counts into it.
class WorkerEnds {
 public:
  void ended() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t ended_ = 0;
};

// The helper with every worker counted into a WorkerEnds when its body returns. A control worker
// (cancel, retry, launch) may be made to start late, as on a loaded machine.
class CountingHelper : public WorkFlowHelper {
 public:
  CountingHelper(MessageGateway* gateway, WorkerEnds& ends) : WorkFlowHelper(nullptr, 3, gateway), ends_(ends) {}
  void delayControlWorkers(std::chrono::milliseconds delay) { controlDelay_ = delay; }

 protected:
  bool startWorkerThread(WorkerGroup group, std::function<void()> body) override {
    const std::chrono::milliseconds delay = group == WorkerGroup::Control ? controlDelay_.load() : std::chrono::milliseconds(0);
    return WorkFlowHelper::startWorkerThread(group, [this, delay, body = std::move(body)] {
      std::this_thread::sleep_for(delay);
      body();
      ends_.ended();
    });
  }

 private:
  WorkerEnds& ends_;
  std::atomic<std::chrono::milliseconds> controlDelay_{std::chrono::milliseconds(0)};
};

class WorkFlowHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KIVO_SYSTEM_ROOT", sandbox_.root().c_str(), 1);
    record_ = sandbox_.base() + "/record.jsonl";
    ::setenv("KIVO_FWIM_RECORD", record_.c_str(), 1);
    ::unsetenv("KIVO_FWIM_SCRIPT");
    products_ = sandbox_.base() + "/dist/products";
    MakeDirs(products_ + "/KSKT/Resources");
    WriteFile(products_ + "/KSKT/Application.json", "{\"SAPCode\": \"KSKT\"}");
    WriteFile(products_ + "/KSKT/Resources/payload.bin", std::string(3000, 'k'));
    // Signed as its maker signs it; the engine checks it with the key the deployment file names.
    kivo::test::SignPayloads(sandbox_.base() + "/dist");
    ::setenv("KIVO_DEPLOYMENT_CONFIG", kivo::test::WriteTestDeployment(sandbox_.base()).c_str(), 1);
    boxFolder_ = sandbox_.root() + "/Library/Application Support/Zubro/Zubro Desktop Common/FWBox";
    MakeDirs(boxFolder_);
    CopyFile(KIVO_FWIM_LIBRARY, boxFolder_ + "/FWIM.dylib", 0755);
    script({});
  }
  void TearDown() override {
    stop();
    ::unsetenv("KIVO_SYSTEM_ROOT");
    ::unsetenv("KIVO_FWIM_RECORD");
    ::unsetenv("KIVO_FWIM_SCRIPT");
    ::unsetenv("KIVO_DEPLOYMENT_CONFIG");
    DeploymentConfig::Reset();
  }

  // The engine's script; the payload folder is always the sandbox's.
  void script(Json::Value value) {
    value["productsFolder"] = products_;
    Json::StreamWriterBuilder builder;
    const std::string path = sandbox_.base() + "/script.json";
    WriteFile(path, Json::writeString(builder, value));
    ::setenv("KIVO_FWIM_SCRIPT", path.c_str(), 1);
  }

  void start() {
    dispatcher_.setWorkflow(&helper_);
    runner_ = std::thread([this] { helper_.run(); });
  }
  void stop() {
    if (!runner_.joinable()) return;
    helper_.handleMessage("quit", "");
    runner_.join();
  }
  void send(const std::string& name, const std::string& data) { helper_.handleMessage(name, data); }

  std::vector<PostedMessage> answers() const {
    std::vector<PostedMessage> out;
    for (const auto& m : dispatcher_.messages()) {
      if (m.target == MessageGateway::kTargetPeer) out.push_back(m);
    }
    return out;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& m : answers()) n += m.name == name;
    return n;
  }
  bool waitFor(const std::string& name, size_t times = 1) const {
    return dispatcher_.waitFor([&](const std::vector<PostedMessage>& all) {
      size_t n = 0;
      for (const auto& m : all) n += m.target == MessageGateway::kTargetPeer && m.name == name;
      return n >= times;
    });
  }
  std::string names() const {
    std::string out;
    for (const auto& m : answers()) out += m.name + " ";
    return out;
  }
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
  std::vector<Json::Value> recordsOf(const std::string& call, const std::string& action = "") const {
    std::vector<Json::Value> out;
    for (const auto& r : records()) {
      if (r["call"].asString() == call && (action.empty() || r["action"].asString() == action)) out.push_back(r);
    }
    return out;
  }
  std::string query(const std::string& sql) const {
    sqlite3* db = nullptr;
    const std::string path = sandbox_.root() + "/Library/Application Support/Zubro/caps/fwpim.db";
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, sql.c_str(),
          [](void* acc, int n, char** values, char**) {
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(acc) += std::string(values[i] ? values[i] : "NULL") + "|";
            return 0;
          },
          &out, nullptr);
    }
    sqlite3_close(db);
    return out;
  }
  static std::string errorCode(const PostedMessage& m) {
    const size_t at = m.data.find("<errorCode>");
    return at == std::string::npos ? "" : m.data.substr(at + 11, m.data.find('<', at + 11) - at - 11);
  }

  kivo::test::Sandbox sandbox_;
  wftest::SinkLines sink_;
  std::string record_, products_, boxFolder_;
  wftest::ScriptedGateway gateway_;
  wftest::RecordingDispatcher dispatcher_{gateway_};
  WorkerEnds ends_;
  CountingHelper helper_{&gateway_, ends_};
  std::thread runner_;
};

TEST_F(WorkFlowHelperTest, InstallCopiesThePayloadRecordsTheProductAndForwardsEveryProgress) {
  Json::Value s;
  s["progress"] = Json::Value(Json::arrayValue);
  for (double p : {10.0, 40.5, 70.0}) s["progress"].append(p);
  s["details"].append("<step><name>copy</name></step>");
  s["details"].append("not xml <");
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();

  const auto all = answers();
  ASSERT_EQ(all.size(), 4u) << names();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i].name, "fwInstallProgress");
  EXPECT_NE(all[0].data.find("<progressPercentage>10.000000</progressPercentage>"), std::string::npos);
  EXPECT_NE(all[0].data.find("<step>"), std::string::npos);  // the detail's root element
  EXPECT_NE(all[1].data.find("<progressPercentage>40.500000</progressPercentage>"), std::string::npos);
  EXPECT_EQ(all[1].data.find("not xml"), std::string::npos);
  EXPECT_EQ(all[3].data, "");

  // The engine saw mode 1, the action, the driver unescaped, no location and the language.
  const auto starts = recordsOf("nbim_startWorkflowWithMode");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["mode"].asInt(), 1);
  const auto actions = recordsOf("nbim_UserAction");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["action"].asString(), "install");
  EXPECT_EQ(actions[0]["dataXml"].asString(), kDriver);
  EXPECT_TRUE(actions[0]["installLocation"].isNull());
  EXPECT_EQ(actions[0]["installLanguage"].asString(), "en_US");
  EXPECT_EQ(recordsOf("nbim_endWorkflow").size(), 1u);

  const std::string folder = sandbox_.root() + "/Applications/Kivo Sketch";
  EXPECT_EQ(ReadFile(folder + "/Resources/payload.bin"), std::string(3000, 'k'));
  EXPECT_EQ(query("SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info"),
            "KSKT|3.1.0|64Bit|1|");
  EXPECT_EQ(query("SELECT Value FROM product_installation_meta_info WHERE Key = 'InstallDir'"), folder + "|");
}

TEST_F(WorkFlowHelperTest, ModeAndEngineDataFollowTheCommand) {
  struct Case {
    const char* command;
    std::string data;
    int mode;
    const char* action;
    bool driverAsText;
    const char* answer;
  };
  const std::string location = sandbox_.base() + "/Programs";
  // The update's driver names a payload folder and no packages: the engine refuses it (an update is
  // made from its packages alone), and the helper answers with the error.
  const std::vector<Case> cases = {
      {"installFWProduct", InstallData(location, "1"), 4, "install", true, "fwInstallComplete"},
      {"installFWUpdate", InstallData(location), 4, "update", true, "fwInstallError"},
      {"uninstallFWProduct", ElementData(), 1, "uninstall", false, "fwUninstallComplete"},
  };
  start();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command);
    send(c.command, c.data);
    ASSERT_TRUE(waitFor(c.answer, 1)) << names();
    const auto starts = recordsOf("nbim_startWorkflowWithMode");
    ASSERT_EQ(starts.size(), i + 1);
    EXPECT_EQ(starts.back()["mode"].asInt(), c.mode);
    const auto actions = recordsOf("nbim_UserAction");
    ASSERT_EQ(actions.size(), i + 1);
    EXPECT_EQ(actions.back()["action"].asString(), c.action);
    if (c.driverAsText) {
      EXPECT_EQ(actions.back()["dataXml"].asString(), kDriver);
      EXPECT_EQ(actions.back()["installLocation"].asString(), location);
    } else {
      // The element's markup, the comment before it left out.
      const std::string markup = actions.back()["dataXml"].asString();
      EXPECT_EQ(markup.rfind("<DriverInfo>", 0), 0u) << markup;
      EXPECT_TRUE(actions.back()["installLocation"].isNull());
      EXPECT_EQ(actions.back()["installLanguage"].asString(), "de_DE");
    }
  }
  // Installed into the given location, then uninstalled: folder and rows are gone.
  struct stat st {};
  EXPECT_NE(::lstat((location + "/Kivo Sketch").c_str(), &st), 0);
  EXPECT_EQ(query("SELECT count(*) FROM product_installation_info"), "0|");
  EXPECT_EQ(query("SELECT count(*) FROM product_installation_meta_info"), "0|");
}

// The proxy credentials of the driver's RequestInfo are masked in the engine's call record, with
// the driver given as text (install) and as an element (uninstall).
TEST_F(WorkFlowHelperTest, RecordedDriverHoldsNoProxyCredentials) {
  const auto withRequestInfo = [](const std::string& user, const std::string& password) {
    std::string driver = kDriver;
    driver.insert(driver.rfind("</DriverInfo>"), "<RequestInfo><ProxyUserName>" + user +
                                                     "</ProxyUserName><ProxyPassword>" + password +
                                                     "</ProxyPassword></RequestInfo>");
    return driver;
  };
  const std::string driver = withRequestInfo("kivo-proxy-user", "Pr0xy-Secr3t");
  start();
  send("installFWProduct", Command({{"driverXMLData", driver}, {"installLanguage", "en_US"}}));
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
  send("uninstallFWProduct", "<messageData><driverXMLData>" + driver.substr(driver.find("<DriverInfo>")) +
                                 "</driverXMLData><installLocation/><installLanguage>de_DE</installLanguage>"
                                 "</messageData>");
  ASSERT_TRUE(waitFor("fwUninstallComplete")) << names();

  const auto actions = recordsOf("nbim_UserAction");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["dataXml"].asString(), withRequestInfo("****", "****"));
  EXPECT_NE(actions[1]["dataXml"].asString().find("<ProxyPassword>****</ProxyPassword>"), std::string::npos)
      << actions[1]["dataXml"].asString();
  const std::string record = ReadFile(record_);
  EXPECT_EQ(record.find("Pr0xy-Secr3t"), std::string::npos) << record;
  EXPECT_EQ(record.find("kivo-proxy-user"), std::string::npos) << record;
}

TEST_F(WorkFlowHelperTest, EngineFailuresBecomeOneErrorAnswerWithTheirCode) {
  struct Case {
    std::string name;
    Json::Value returnCodes;
    std::string data;
    const char* command;
    const char* errorName;
    std::string code;
  };
  Json::Value startFails, installFails, uninstallFails;
  startFails["startWorkflowWithMode"] = 7;
  installFails["install"] = 9;
  uninstallFails["uninstall"] = 11;
  const std::string secret = "<messageData><driverXMLData>hunter2-Secret";
  const std::vector<Case> cases = {
      {"start refused", startFails, InstallData(), "installFWProduct", "fwInstallError", "7"},
      {"action refused", installFails, InstallData(), "installFWProduct", "fwInstallError", "9"},
      {"uninstall refused", uninstallFails, ElementData(), "uninstallFWProduct", "fwUninstallError", "11"},
      {"not XML", Json::Value(), secret, "installFWProduct", "fwInstallError", "1"},
      // A payload folder outside the products folder is refused by the engine.
      {"payload leaves the bundle", Json::Value(),
       Command({{"driverXMLData", std::regex_replace(kDriver, std::regex("\\./KSKT/"), "../../etc")}}),
       "installFWProduct", "fwInstallError", "4"},
  };
  start();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json::Value s;
    if (!cases[i].returnCodes.isNull()) s["returnCodes"] = cases[i].returnCodes;
    script(s);
    // Counted before sending: the answer may come back before the send returns.
    const size_t errorsBefore = count(cases[i].errorName);
    send(cases[i].command, cases[i].data);
    ASSERT_TRUE(waitFor(cases[i].errorName, errorsBefore + 1)) << names();
    const auto all = answers();
    EXPECT_EQ(all.size(), i + 1) << names();  // exactly one answer, no progress, no completion
    EXPECT_EQ(errorCode(all.back()), cases[i].code);
    EXPECT_NE(all.back().data.find("<isResumable>false</isResumable>"), std::string::npos);
    EXPECT_TRUE(helper_.isProductStopped());
  }
  // The data's length is logged, never the data.
  EXPECT_EQ(sink_.all().find("hunter2"), std::string::npos);
  EXPECT_TRUE(sink_.has(50, "WorkFlowHelper", "Failed to parse XML: " + std::to_string(secret.size()) + " bytes of data."))
      << sink_.all();
  EXPECT_TRUE(sink_.has(50, "WorkFlowHelper", "Failed to start workflow. Return error code: 7"));
  EXPECT_TRUE(sink_.has(50, "WorkFlowHelper", "Failed to install product. Return error code: 9"));
}

TEST_F(WorkFlowHelperTest, ErrorCallbacksAreNamedByTheActionAndCarryTheirData) {
  Json::Value s;
  Json::Value e;
  e["errorCode"] = 33;
  e["resumable"] = true;
  e["moreInfoLink"] = "https://help.example.test/33";
  e["errorParamXML"] = "<param><disk>full</disk></param>";
  e["text"] = "sub-7";
  s["errors"].append(e);
  script(s);
  start();
  send("uninstallFWProduct", ElementData());
  ASSERT_TRUE(ends_.waitFor(1)) << names();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(ends_.waitFor(2)) << names();
  // The error is each command's answer: no completion follows it.
  EXPECT_EQ(count("fwUninstallComplete") + count("fwInstallComplete"), 0u) << names();
  std::vector<PostedMessage> errors;
  for (const auto& m : answers()) {
    if (m.name.find("Error") != std::string::npos) errors.push_back(m);
  }
  ASSERT_EQ(errors.size(), 2u) << names();
  EXPECT_EQ(errors[0].name, "fwUninstallError");
  EXPECT_EQ(errors[1].name, "fwInstallError");
  for (const auto& m : errors) {
    EXPECT_EQ(errorCode(m), "33");
    EXPECT_NE(m.data.find("<isResumable>true</isResumable>"), std::string::npos);
    EXPECT_NE(m.data.find("<moreInfoLink>https://help.example.test/33</moreInfoLink>"), std::string::npos);
    EXPECT_NE(m.data.find("<errorDetail>"), std::string::npos);
  }
}

// The engine reports a failure through its callback and then "finished", and its action call returns
// as for a success: the command's answer is the error alone. A completion after it would take the
// front process to its finish screen with nothing installed.
TEST_F(WorkFlowHelperTest, AnEngineErrorIsTheCommandsOnlyAnswer) {
  struct Case {
    const char* command;
    std::string data;
    const char* error;
  };
  // The update of the installed product brings its files in a package (an update driver names no
  // payload folder), served over plain HTTP on the loopback.
  const std::string server = sandbox_.base() + "/server", source = sandbox_.base() + "/update-source";
  MakeDirs(server);
  MakeDirs(source);
  WriteFile(source + "/Application.json", "{\"SAPCode\": \"KSKT\"}");
  kivo::test::KivoServices::Options plain;
  plain.http = true;
  kivo::test::KivoServices services(sandbox_.base(), server, plain);
  kivo::test::PackageFiles files;
  ASSERT_TRUE(kivo::test::WritePackage(server, "KSKTCore", kivo::test::AssetKind::Zip, source, services.base(),
                                       64 * 1024, files));
  const std::string update = Command(
      {{"driverXMLData",
        "<DriverInfo><ProductInfo><Name>Kivo Sketch</Name><SAPCode>KSKT</SAPCode><CodexVersion>3.2.0</CodexVersion>"
        "<Platform>osx10-64</Platform><BaseVersion>3.0</BaseVersion><Packages><Package><PackageName>KSKTCore"
        "</PackageName><PackageVersion>3.2.0</PackageVersion><ManifestURL>" + files.manifestURL +
            "</ManifestURL></Package></Packages></ProductInfo></DriverInfo>"},
       {"installLocation", ""}, {"installLanguage", "en_US"}, {"dazMode", ""}});
  const Case cases[] = {
      {"installFWProduct", InstallData(), "fwInstallError"},
      {"installFWUpdate", update, "fwInstallError"},
      {"uninstallFWProduct", ElementData(), "fwUninstallError"},
  };
  Json::Value s;
  Json::Value e;
  e["errorCode"] = 120;
  e["errorParamXML"] = "<param><drive>Scratch</drive></param>";
  s["errors"].append(e);
  script(s);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t before = answers().size();
    const size_t ended = ends_.count();
    send(c.command, c.data);
    ASSERT_TRUE(ends_.waitFor(ended + 1)) << names();
    const auto all = answers();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].name != "fwInstallProgress") got.push_back(all[i].name);
    }
    EXPECT_EQ(got, std::vector<std::string>{c.error});
    EXPECT_EQ(errorCode(all.back()), "120");
  }
  // A command after the failed ones is answered as before.
  script({});
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
}

TEST_F(WorkFlowHelperTest, APayloadWithALinkIsNotCopiedAndTheEngineReportsIt) {
  const std::string outside = sandbox_.base() + "/outside.txt";
  WriteFile(outside, "not part of the product");
  ASSERT_EQ(::symlink(outside.c_str(), (products_ + "/KSKT/Resources/link.txt").c_str()), 0);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(ends_.waitFor(1)) << names();
  ASSERT_EQ(count("fwInstallError"), 1u) << names();
  EXPECT_EQ(count("fwInstallComplete"), 0u) << "a failed install is never reported complete: " << names();
  for (const auto& m : answers()) {
    if (m.name == "fwInstallError") {
      EXPECT_EQ(errorCode(m), "20");
    }
  }
  // Neither the product folder nor a half-made copy is left, and nothing is recorded.
  DIR* dir = ::opendir((sandbox_.root() + "/Applications").c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> left;
  while (dirent* e = ::readdir(dir)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
  }
  ::closedir(dir);
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_NE(query("SELECT count(*) FROM product_installation_info"), "1|");
}

TEST_F(WorkFlowHelperTest, CancelDuringASlowInstallAnswersOnceAndTheInstallStaysSilent) {
  Json::Value s;
  s["progressCount"] = 200;
  s["delayMs"] = 20;
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallProgress", 2));
  send("cancelFWProduct", "");
  ASSERT_TRUE(waitFor("fwCancelComplete"));
  stop();  // joins every worker
  EXPECT_EQ(count("fwCancelComplete"), 1u);
  EXPECT_EQ(count("fwInstallComplete"), 0u) << names();
  EXPECT_EQ(count("fwInstallError"), 0u);
  EXPECT_EQ(recordsOf("nbim_UserAction", "cancel").size(), 1u);
  // Nothing was installed, nothing recorded.
  struct stat st {};
  EXPECT_NE(::lstat((sandbox_.root() + "/Applications/Kivo Sketch").c_str(), &st), 0);
  EXPECT_NE(query("SELECT count(*) FROM product_installation_info"), "1|");
}

// A cancel sent right after the install, before the install's worker has given the engine its action
// (the user cancels as the install starts): the install is stopped, the cancel answers once, and
// nothing is installed. Several rounds, since the two workers race.
TEST_F(WorkFlowHelperTest, ACancelRightAfterTheInstallStopsIt) {
  Json::Value s;
  s["progressCount"] = 20;
  s["delayMs"] = 100;
  script(s);
  start();
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    send("installFWProduct", InstallData());
    send("cancelFWProduct", "");
    ASSERT_TRUE(waitFor("fwCancelComplete", static_cast<size_t>(round))) << names();
    // Both workers of the round have returned (a worker answers, if at all, before it returns).
    ASSERT_TRUE(ends_.waitFor(2 * static_cast<size_t>(round)));
    EXPECT_EQ(count("fwInstallComplete"), 0u) << names();
    EXPECT_EQ(count("fwInstallError"), 0u) << names();
    struct stat st {};
    EXPECT_NE(::lstat((sandbox_.root() + "/Applications/Kivo Sketch").c_str(), &st), 0);
    EXPECT_NE(query("SELECT count(*) FROM product_installation_info"), "1|");
  }
  stop();
  EXPECT_EQ(count("fwInstallComplete"), 0u) << names();
  EXPECT_EQ(count("fwCancelComplete"), 5u) << names();
}

// A cancel stops the product commands received before it, never one received after it, whichever
// worker starts first: here the cancel's worker starts well after the install's.
TEST_F(WorkFlowHelperTest, ALateCancelWorkerStopsOnlyTheCommandsReceivedBeforeTheCancel) {
  Json::Value s;
  s["progressCount"] = 10;
  s["delayMs"] = 60;
  script(s);
  helper_.delayControlWorkers(std::chrono::milliseconds(300));
  start();
  struct Case {
    const char* order;
    bool cancelFirst;
    size_t completes;  // fwInstallComplete answers after the round
  } cases[] = {
      {"cancel, then install: the install completes", true, 1},
      {"install, then cancel: the install is stopped", false, 1},
  };
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    ++round;
    if (c.cancelFirst) send("cancelFWProduct", "");
    send("installFWProduct", InstallData());
    if (!c.cancelFirst) send("cancelFWProduct", "");
    ASSERT_TRUE(ends_.waitFor(2 * round)) << names();
    EXPECT_EQ(count("fwCancelComplete"), round) << names();
    EXPECT_EQ(count("fwInstallComplete"), c.completes) << names();
    EXPECT_EQ(count("fwInstallError"), 0u) << names();
  }
  // Only the first round's install asked the engine to install; the second was cancelled before it
  // began, and no cancel reached a running workflow that came after it.
  EXPECT_EQ(recordsOf("nbim_UserAction", "install").size(), 1u);
  EXPECT_EQ(recordsOf("nbim_UserAction", "cancel").size(), 0u);
  EXPECT_EQ(query("SELECT count(*) FROM product_installation_info"), "1|");
}

// The same without any delay: the threads start in whatever order the system gives them.
TEST_F(WorkFlowHelperTest, ACancelSentBeforeAnInstallNeverStopsItInAnyStartOrder) {
  Json::Value s;
  s["progressCount"] = 2;
  s["delayMs"] = 1;
  script(s);
  start();
  for (size_t round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    send("cancelFWProduct", "");
    send("installFWProduct", InstallData());
    ASSERT_TRUE(ends_.waitFor(2 * round));
    ASSERT_EQ(count("fwInstallComplete"), round) << names();
    ASSERT_EQ(count("fwCancelComplete"), round) << names();
  }
  EXPECT_EQ(count("fwInstallError"), 0u) << names();
}

// Another vendor's command that runs beside a product command neither stops the product command nor
// undoes a cancel: a failing one leaves the install to answer and the next cancel to reach the
// engine, and one that starts after a cancel does not make the cancelled install answer.
TEST_F(WorkFlowHelperTest, OtherVendorsCommandsLeaveTheProductCommandsAndTheCancelAlone) {
  const std::string missing = Command({{"path", sandbox_.base() + "/no-such-setup"}});
  // An installer of the bundle that its maker signed (root runs no other).
  const std::string installer = products_ + "/VNDR/setup";
  MakeDirs(products_ + "/VNDR");
  WriteFile(installer, "#!/bin/sh\nexit 0\n", 0755);
  kivo::test::SignPayloads(sandbox_.base() + "/dist");
  DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, kivo::test::MetadataTestPublicKeyText());
  // As root the installer runs from a private copy, made in a folder of copies of this test's own.
  const kivo::test::RootsAloneFolder copies;
  if (::geteuid() == 0) {
    ASSERT_FALSE(copies.path().empty()) << "no test folder in /var/cache";
    helper_.setOtherVendorCopyFolder(copies.path() + "/copies");
  }
  struct Case {
    const char* name;
    bool engineRefusesCancel;  // the install then runs to its end, and only the cancel answers
    bool cancelBefore;         // a cancel comes before the other vendor's command
    const char* command;
    std::string data;
    const char* answer;
    bool cancelAfter;  // a cancel follows the other vendor's answer
    size_t completes;  // fwInstallComplete answers of the round
    size_t engineCancels;
  };
  const std::vector<Case> cases = {
      {"a failing installer during an install", false, false, "installThirdPartyProduct", missing,
       "thirdPartyInstallError", false, 1, 0},
      {"a failing installer, then a cancel", false, false, "installThirdPartyProduct", missing,
       "thirdPartyInstallError", true, 0, 1},
      {"a failing launch, then a cancel", false, false, "launchThirdPartyProduct", missing, "thirdPartyLaunchError",
       true, 0, 1},
      {"an installer that starts after a cancel", true, true, "installThirdPartyProduct",
       Command({{"path", installer}}), "thirdPartyInstallComplete", false, 0, 1},
  };
  start();
  size_t workers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value s;
    s["progressCount"] = 20;
    s["delayMs"] = 50;
    if (c.engineRefusesCancel) s["returnCodes"]["cancel"] = 5;
    script(s);
    const size_t completes = count("fwInstallComplete"), cancels = count("fwCancelComplete");
    const size_t engineCancels = recordsOf("nbim_UserAction", "cancel").size();
    const size_t answered = count(c.answer), progress = count("fwInstallProgress");
    send("installFWProduct", InstallData());
    ASSERT_TRUE(waitFor("fwInstallProgress", progress + 2)) << names();
    if (c.cancelBefore) {
      send("cancelFWProduct", "");
      // The cancel has stopped the install (its worker marks it before it asks the engine).
      bool asked = false;
      for (int i = 0; i < 2000 && !asked; ++i) {
        asked = recordsOf("nbim_UserAction", "cancel").size() > engineCancels;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(asked) << names();
    }
    send(c.command, c.data);
    ASSERT_TRUE(waitFor(c.answer, answered + 1)) << names();
    if (c.cancelAfter) send("cancelFWProduct", "");
    workers += 2 + (c.cancelBefore || c.cancelAfter ? 1 : 0);
    ASSERT_TRUE(ends_.waitFor(workers)) << names();
    EXPECT_EQ(count("fwInstallComplete") - completes, c.completes) << names();
    EXPECT_EQ(count("fwCancelComplete") - cancels, c.cancelBefore || c.cancelAfter ? 1u : 0u) << names();
    EXPECT_EQ(recordsOf("nbim_UserAction", "cancel").size() - engineCancels, c.engineCancels);
    EXPECT_EQ(count("fwInstallError"), 0u) << names();
    EXPECT_EQ(helper_.isProductStopped(), c.cancelBefore || c.cancelAfter);
    EXPECT_EQ(helper_.isOtherVendorStopped(), std::string(c.answer).find("Error") != std::string::npos);
  }
}

// "quit" while a product installs (the front went away): the install is cancelled as a cancel
// would cancel it, so nothing reports it complete; the cancel's answer goes instead, once.
TEST_F(WorkFlowHelperTest, QuitDuringAnInstallCancelsItAndNeverReportsItComplete) {
  Json::Value s;
  s["progressCount"] = 200;
  s["delayMs"] = 20;
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallProgress", 2));
  stop();  // "quit", then the run ends
  EXPECT_EQ(count("fwInstallComplete"), 0u) << names();
  EXPECT_EQ(count("fwInstallError"), 0u) << names();
  EXPECT_EQ(count("fwCancelComplete"), 1u) << names();
  EXPECT_EQ(recordsOf("nbim_UserAction", "cancel").size(), 1u);
  EXPECT_TRUE(helper_.isProductStopped());
  struct stat st {};
  EXPECT_NE(::lstat((sandbox_.root() + "/Applications/Kivo Sketch").c_str(), &st), 0);
}

TEST_F(WorkFlowHelperTest, CancelWithoutARunningProductAnswersAtOnceAlsoTwice) {
  start();
  send("cancelFWProduct", "");
  send("cancelFWProduct", "");
  ASSERT_TRUE(waitFor("fwCancelComplete", 2));
  EXPECT_TRUE(helper_.isProductStopped());
  EXPECT_TRUE(recordsOf("nbim_UserAction").empty());
  // The next product command clears the stop and answers normally.
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
  EXPECT_FALSE(helper_.isProductStopped());
}

TEST_F(WorkFlowHelperTest, WithheldFinishedIsEndedByACancel) {
  Json::Value s;
  s["withholdFinished"] = true;
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallProgress", 2));
  send("cancelFWProduct", "");
  ASSERT_TRUE(waitFor("fwCancelComplete"));
  stop();
  EXPECT_EQ(count("fwInstallComplete"), 0u);
}

TEST_F(WorkFlowHelperTest, ASecondProductCommandIsRefusedWith501AndTheFirstCompletes) {
  Json::Value s;
  s["progressCount"] = 10;
  s["delayMs"] = 30;
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallProgress"));
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallError"));
  send("launchFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwLaunchError"));
  EXPECT_FALSE(helper_.isProductStopped());  // the refusals leave the running command alone
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
  EXPECT_EQ(count("fwInstallError"), 1u);
  for (const auto& m : answers()) {
    if (m.name == "fwInstallError" || m.name == "fwLaunchError") {
      EXPECT_EQ(errorCode(m), "501");
    }
  }
  EXPECT_EQ(count("fwInstallProgress"), 10u);
}

TEST_F(WorkFlowHelperTest, EngineFilesOthersCouldChangeAreNotLoaded) {
  struct Case {
    const char* name;
    std::function<void(const std::string& box)> spoil;
  };
  std::vector<Case> cases = {
      {"group-writable folder", [](const std::string& box) { ::chmod(box.c_str(), 0775); }},
      {"others-writable file", [](const std::string& box) { ::chmod((box + "/FWIM.dylib").c_str(), 0757); }},
      {"group-writable parent",
       [](const std::string& box) { ::chmod(box.substr(0, box.rfind('/')).c_str(), 0770); }},
      {"library is a link",
       [this](const std::string& box) {
         const std::string real = sandbox_.base() + "/elsewhere.dylib";
         ::rename((box + "/FWIM.dylib").c_str(), real.c_str());
         ::symlink(real.c_str(), (box + "/FWIM.dylib").c_str());
       }},
      {"missing", [](const std::string& box) { ::unlink((box + "/FWIM.dylib").c_str()); }},
  };
  if (::geteuid() == 0) {
    // Another user's library, or a folder of another user, in an otherwise closed tree.
    cases.push_back({"another user's file", [](const std::string& box) {
                       EXPECT_EQ(::chown((box + "/FWIM.dylib").c_str(), 65534, 65534), 0);
                     }});
    cases.push_back({"another user's folder",
                     [](const std::string& box) { EXPECT_EQ(::chown(box.c_str(), 65534, 65534), 0); }});
  }
  start();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A fresh engine folder per case.
    const std::string box = sandbox_.base() + "/box" + std::to_string(i) + "/Zubro Desktop Common/FWBox";
    MakeDirs(box);
    CopyFile(KIVO_FWIM_LIBRARY, box + "/FWIM.dylib", 0755);
    std::string reason;
    ASSERT_TRUE(WorkFlowHelper::isTrustedLibraryFile(box + "/FWIM.dylib", reason)) << reason;
    cases[i].spoil(box);
    EXPECT_FALSE(WorkFlowHelper::isTrustedLibraryFile(box + "/FWIM.dylib", reason));
  }
  // Through the helper: the engine folder made group-writable refuses the command with 501.
  ::chmod(boxFolder_.c_str(), 0775);
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallError"));
  EXPECT_EQ(errorCode(answers().back()), "501");
  EXPECT_TRUE(records().empty());
  ::chmod(boxFolder_.c_str(), 0755);
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
}

TEST_F(WorkFlowHelperTest, OddCallbackRecordsNeverCrashAndAStrayFinishedIsDrained) {
  Json::Value s;
  const auto raw = [](int type, Json::Value text, double progress = 5) {
    Json::Value r;
    r["type"] = type;
    r["progress"] = progress;
    if (!text.isNull()) r["text"] = text;
    return r;
  };
  s["callbacks"].append(raw(1, Json::Value()));               // progress without detail
  s["callbacks"].append(raw(77, "<<not xml"));                 // unknown type: progress
  s["callbacks"].append(raw(4, Json::Value()));               // error with null texts
  s["callbacks"].append(raw(-3, "<a><b/></a>", -12.5));        // negative values
  s["afterFinished"].append(raw(3, Json::Value()));           // a second "finished"
  s["afterFinished"].append(raw(1, "<late/>", 100));          // progress after "finished"
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(ends_.waitFor(1)) << names();
  EXPECT_EQ(count("fwInstallError"), 1u) << names();
  EXPECT_EQ(count("fwInstallComplete"), 0u) << "the error record is the install's answer: " << names();

  // The stray "finished" of that run must not end the next one early: it runs all its steps.
  Json::Value slow;
  slow["progressCount"] = 5;
  slow["delayMs"] = 20;
  script(slow);
  send("launchFWProduct", InstallData());  // the engine reports "finished" after a launch too
  ASSERT_TRUE(waitFor("fwLaunchComplete")) << names();
  const size_t before = count("fwInstallProgress");
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
  const auto all = answers();
  EXPECT_EQ(all.back().name, "fwInstallComplete");
  EXPECT_EQ(count("fwInstallProgress") - before, 5u) << names();
  EXPECT_EQ(recordsOf("nbim_startWorkflowWithMode").at(1)["mode"].asInt(), -1);
  EXPECT_EQ(recordsOf("nbim_UserAction", "launchApp").size(), 1u);
}

TEST_F(WorkFlowHelperTest, UpdateQueryAsksTheEngineInOrderAndForwardsOnlyErrors) {
  struct Case {
    const char* name;
    const char* enabled;
    const char* updates;  // null: none
    const char* answer;
    std::vector<std::string> actions;
  };
  const std::vector<Case> cases = {
      {"disabled", "false", "<u/>", "noUpdateAvailable", {"isProductUpdateEnabled"}},
      {"none", "true", nullptr, "noUpdateAvailable",
       {"isProductUpdateEnabled", "checkForUpdate", "getAvailableUpdates"}},
      {"available", "true", "<Updates><Update version=\"3.2\"/></Updates>", "updateIsAvailable",
       {"isProductUpdateEnabled", "checkForUpdate", "getAvailableUpdates"}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record_.c_str());
    Json::Value s;
    s["updateEnabled"] = c.enabled;
    if (c.updates) s["availableUpdates"] = c.updates;
    Json::Value e;
    e["errorCode"] = 12;
    s["errors"].append(e);
    script(s);
    const size_t before = answers().size();
    const size_t answersBefore = count(c.answer);  // before sending: the answer may come back first
    send("getAvailableUpdate", ElementData());
    ASSERT_TRUE(waitFor(c.answer, answersBefore + 1)) << names();
    std::vector<std::string> asked;
    for (const auto& r : records()) {
      if (r["call"] == "nbim_GetInformation" || r["call"] == "nbim_UserAction") asked.push_back(r["action"].asString());
    }
    EXPECT_EQ(asked, c.actions);
    EXPECT_EQ(recordsOf("nbim_startWorkflowWithMode").at(0)["mode"].asInt(), 4);
    const auto all = answers();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); ++i) got.push_back(all[i].name);
    if (c.actions.size() == 1) {
      EXPECT_EQ(got, std::vector<std::string>{c.answer});
    } else {
      // Progress during the check is not forwarded; its error is an install error.
      EXPECT_EQ(got, (std::vector<std::string>{"fwInstallError", c.answer}));
    }
    if (std::string(c.answer) == "updateIsAvailable") {
      EXPECT_NE(all.back().data.find("<updateInfo>&lt;Updates&gt;"), std::string::npos) << all.back().data;
    } else {
      EXPECT_EQ(all.back().data, "");
    }
  }
}

TEST_F(WorkFlowHelperTest, UpdateCheckCancelledWhileWaitingAsksNoMoreAndOnlyTheCancelAnswers) {
  Json::Value s;
  s["progressCount"] = 200;
  s["delayMs"] = 20;
  s["availableUpdates"] = "<Updates/>";
  script(s);
  start();
  send("getAvailableUpdate", ElementData());
  // Progress of the check is not forwarded: wait until the engine runs it.
  for (int i = 0; i < 2000 && recordsOf("nbim_UserAction", "checkForUpdate").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(recordsOf("nbim_UserAction", "checkForUpdate").size(), 1u);
  send("cancelFWProduct", "");
  ASSERT_TRUE(waitFor("fwCancelComplete"));
  stop();
  EXPECT_EQ(names(), "fwCancelComplete ");
  EXPECT_TRUE(recordsOf("nbim_GetInformation", "getAvailableUpdates").empty());
  EXPECT_EQ(recordsOf("nbim_endWorkflow").size(), 1u);
}

TEST_F(WorkFlowHelperTest, ConflictingProcessQueryNamesTheRunningOnes) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string me = self;
  me = me.substr(me.rfind('/') + 1);
  start();
  send("checkConflictingProcess",
       "<messageData><ConflictingProcesses><ConflictingProcess>" + me +
           "</ConflictingProcess><ConflictingProcess>kivo-not-running-xyz</ConflictingProcess>"
           "</ConflictingProcesses></messageData>");
  ASSERT_TRUE(waitFor("conflictingProcessRunning")) << names();
  EXPECT_EQ(answers().back().data,
            "<ConflictingProcesses><ConflictingProcess>" + me + "</ConflictingProcess></ConflictingProcesses>");
  const auto asked = recordsOf("nbim_GetInformation", "checkConflictingProcess");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0]["dataXml"].asString().find("<ConflictingProcesses>"), std::string::npos);

  send("checkConflictingProcess",
       "<messageData><ConflictingProcesses><ConflictingProcess>kivo-not-running-xyz</ConflictingProcess>"
       "</ConflictingProcesses></messageData>");
  ASSERT_TRUE(waitFor("conflictingProcessNotRunning")) << names();
  EXPECT_EQ(answers().back().data, "");
}

TEST_F(WorkFlowHelperTest, RetryReachesTheRunningEngineAndNeverAnswers) {
  Json::Value s;
  s["progressCount"] = 20;
  s["delayMs"] = 15;
  script(s);
  start();
  send("installFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallProgress"));
  send("retryFWProduct", "not xml");
  send("retryFWProduct", InstallData());
  ASSERT_TRUE(waitFor("fwInstallComplete")) << names();
  send("retryFWProduct", InstallData());  // the engine is unloaded again: nothing is asked
  stop();
  const auto retries = recordsOf("nbim_UserAction", "retryv2");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["dataXml"].asString(), kDriver);
  EXPECT_EQ(answers().size(), 21u) << names();  // 20 progress and the completion, nothing for the retries
}

// A helper whose worker threads cannot be started.
class NoThreadsHelper : public WorkFlowHelper {
 public:
  using WorkFlowHelper::WorkFlowHelper;

 protected:
  bool startWorkerThread(WorkerGroup, std::function<void()>) override { return false; }
};

TEST(WorkFlowHelperDispatch, FailedStartsAnswerTheGroupsInstallErrorAndOtherNamesNothing) {
  kivo::test::Sandbox sandbox;
  wftest::SinkLines sink;
  wftest::ScriptedGateway gateway;
  wftest::RecordingDispatcher dispatcher(gateway);
  NoThreadsHelper helper(nullptr, 3, &gateway);
  dispatcher.setWorkflow(&helper);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"installZNB", "znbInstallError"},
      {"uninstallZNB", "znbInstallError"},
      {"installFWProduct", "fwInstallError"},
      {"getAvailableUpdate", "fwInstallError"},
      {"cancelFWProduct", "fwInstallError"},
      {"launchFWProduct", "fwInstallError"},
      {"installThirdPartyProduct", "thirdPartyInstallError"},
      {"launchThirdPartyProduct", "thirdPartyInstallError"},
      {"InstallFWProduct", ""},  // not a command: letter case counts
      {"installfwproduct", ""},
      {"somethingElse", ""},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    const size_t before = dispatcher.messages().size();
    helper.handleMessage(command, "<messageData/>");
    const auto all = dispatcher.messages();
    if (expected.empty()) {
      EXPECT_EQ(all.size(), before);
      continue;
    }
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().target, MessageGateway::kTargetPeer);
    EXPECT_EQ(all.back().name, expected);
    EXPECT_NE(all.back().data.find("<errorCode>1</errorCode>"), std::string::npos);
  }
}

// Commands from the peer never make threads without a bound: workers that have ended are joined
// when the next one starts, and past kMaxLiveWorkers running at once a command is answered as one
// whose thread could not be started.
class HeldWorkersHelper : public WorkFlowHelper {
 public:
  using WorkFlowHelper::WorkFlowHelper;
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 protected:
  bool startWorkerThread(WorkerGroup group, std::function<void()> body) override {
    return WorkFlowHelper::startWorkerThread(group, [this, body = std::move(body)] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !held_; });
      }
      body();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
};

TEST(WorkFlowHelperDispatch, WorkerThreadsStayBoundedWhateverThePeerSends) {
  kivo::test::Sandbox sandbox;
  wftest::SinkLines sink;
  wftest::ScriptedGateway gateway;
  wftest::RecordingDispatcher dispatcher(gateway);
  HeldWorkersHelper helper(nullptr, 3, &gateway);
  dispatcher.setWorkflow(&helper);
  std::thread runner([&] { helper.run(); });
  const size_t extra = 36;
  for (size_t i = 0; i < WorkFlowHelper::kMaxLiveWorkers + extra; ++i) helper.handleMessage("retryFWProduct", "");
  EXPECT_EQ(helper.workerThreadsHeld(), WorkFlowHelper::kMaxLiveWorkers);
  size_t refused = 0;
  for (const auto& m : dispatcher.messages()) {
    if (m.target != MessageGateway::kTargetPeer) continue;
    EXPECT_EQ(m.name, "fwInstallError");
    EXPECT_NE(m.data.find("<errorCode>1</errorCode>"), std::string::npos) << m.data;
    ++refused;
  }
  EXPECT_EQ(refused, extra);

  // Once they have ended, the next command's start joins them: a long run of commands keeps no
  // thread for each one.
  helper.release();
  size_t held = helper.workerThreadsHeld();
  for (int i = 0; i < 2000 && held > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    helper.handleMessage("retryFWProduct", "");
    held = helper.workerThreadsHeld();
  }
  EXPECT_LE(held, 1u);
  helper.handleMessage("quit", "");
  runner.join();
  dispatcher.setWorkflow(nullptr);
}

TEST(WorkFlowHelperDispatch, UnbuiltGroupsAnswerAndLaunchSelfUsesTheGateway) {
  kivo::test::Sandbox sandbox;
  wftest::SinkLines sink;
  wftest::ScriptedGateway gateway;
  wftest::RecordingDispatcher dispatcher(gateway);
  {
    WorkFlowHelper helper(nullptr, 3, &gateway);
    dispatcher.setWorkflow(&helper);
    std::thread runner([&] { helper.run(); });
    helper.handleMessage("installZNB", "<messageData/>");
    helper.handleMessage("uninstallZNB", "<messageData/>");
    helper.handleMessage("installThirdPartyProduct", "<messageData/>");
    helper.handleMessage("launchThirdPartyProduct", "<messageData/>");
    helper.handleMessage("launchSelfFromFWBox",
                         "<messageData><pipename>P-1</pipename><isNonNB>true</isNonNB>"
                         "<sourceFolder>/src</sourceFolder></messageData>");
    helper.handleMessage("launchSelfFromFWBox", "not xml");
    gateway.launchSelfResult = false;
    helper.handleMessage("launchSelfFromFWBox", "<messageData><isNonNB>TRUE</isNonNB></messageData>");
    helper.handleMessage("quit", "");
    runner.join();  // every worker was joined
    dispatcher.setWorkflow(nullptr);
  }
  std::multiset<std::string> names;
  for (const auto& m : dispatcher.messages()) {
    if (m.target == MessageGateway::kTargetPeer) names.insert(m.name);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"znbInstallError", "znbUninstallComplete", "thirdPartyInstallError",
                                               "thirdPartyLaunchError", "launchedSelfFromFWBoxSuccessful",
                                               "launchSelfError", "launchSelfError"}));
  EXPECT_EQ(gateway.launchSelfCalls, 2);
  EXPECT_TRUE(gateway.lastFromFWBox);
  EXPECT_EQ(gateway.lastPipeName, "");
  EXPECT_FALSE(gateway.lastEditWorkflow);  // "TRUE" is not "true"
  EXPECT_TRUE(gateway.initIPCCalls == 1 && !gateway.lastMainSide);
}

TEST(WorkFlowHelperDispatch, APipeThatCannotBeLinkedEndsTheRunAfterGenericError) {
  kivo::test::Sandbox sandbox;
  wftest::SinkLines sink;
  wftest::ScriptedGateway gateway;
  gateway.initIPCResult = false;
  wftest::RecordingDispatcher dispatcher(gateway);
  WorkFlowHelper helper(nullptr, 3, &gateway);
  helper.run();  // returns: nothing could send "quit"
  ASSERT_EQ(dispatcher.messages().size(), 1u);
  EXPECT_EQ(dispatcher.messages()[0].name, "genericError");
  EXPECT_NE(dispatcher.messages()[0].data.find("<errorCode>1</errorCode>"), std::string::npos);
}

// "quit" (in the helper process also what SIGTERM, SIGINT and SIGHUP become) while the helper still
// waits for its front to link: the wait ends at once, the FIFOs it made are removed and the helper
// ends as on quit, long before the link's time-out.
TEST(WorkFlowHelperLink, QuitWhileWaitingForTheFrontEndsTheWait) {
  CommunicationBridge::SetBridgeTiming({});  // the protocol's own timing: the front is waited for 600 s
  MessageGateway::setIPCTimeout(MessageGateway::kDefaultIPCTimeoutMs);
  MessageGateway gateway;
  const std::string in = "/tmp/" + gateway.getPipeName() + "_IN";
  const std::string out = "/tmp/" + gateway.getPipeName() + "_OUT";
  WorkFlowHelper helper(nullptr, 3, &gateway);
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread runner([&] {
    helper.run();
    ended.set_value();
  });
  struct stat st {};
  for (int i = 0; i < 2000 && ::lstat(out.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::lstat(out.c_str(), &st), 0) << "the helper side never made its FIFOs";
  helper.handleMessage("quit", "");
  const bool endedEarly = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  int front = -1;
  if (!endedEarly) {
    // Plays the front so that the run links and ends, instead of waiting out the time-out.
    front = ::open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    done.wait();
  }
  runner.join();
  gateway.closeIPC();
  if (front != -1) ::close(front);
  EXPECT_TRUE(endedEarly);
  EXPECT_NE(::lstat(in.c_str(), &st), 0);
  EXPECT_NE(::lstat(out.c_str(), &st), 0);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
}

}  // namespace
