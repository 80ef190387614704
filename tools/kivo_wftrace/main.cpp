// kivo_wftrace: runs the front process's WorkflowManager for one mode on test doubles and prints
// what it posts.
//
//   kivo_wftrace --mode N [--script FILE] [--timeout SECONDS] [profile and helper options]
//   kivo_wftrace --mode N --walk STATE=RESULT,... [--timeout SECONDS] [profile and helper options]
//
// The scripted profile: --signed-in, --access-token TOKEN, --sign-in-url URL,
// --websso-urls INTERNAL,EXTERNAL, --stored-proxy USER:PASSWORD (its stored proxy credentials).
// The helper double: --helper COMMAND=ANSWER,... answers each command posted to target 2 with the
// named message to target 1 (after a short pause, as the peer would); in a walk it then replaces
// the walk's answer to every command.
//
// The real peer: --peer real --installer FILE [--driver FILE] runs the helper copy of the installer
// at FILE (the executable of a signed bundle; elevated as the installer would be, or directly as
// root) on a pipe of its own; the workflow's commands reach it and its answers come back as the
// real front would see them. --driver reads the product from a driver document instead of the
// nameless product of the doubles.
//
// The program acts as a silent page: it posts "UILoaded" once the workflow runs. Without a script
// the mode's own tables run. A script is a JSON object:
//   "states":  the tables instead of the mode's: a list of
//              {"id": 17, "post": "showMainScreen", "target": 0, "wait": "user"|"helper", "next": {"-1": 44}}
//              {"id": 0, "return": 5, "runAgain": 2, "next": {"5": 17}}   (15 twice, then 5)
//              {"id": 18, "throw": true}
//              {"id": 6, "locks": true, "next": {"-1": 17, "4": 10}}     (takes the installer's locks)
//              {"id": 37, "release": true, "next": {"-1": 44}}
//              state 44 always quits.
//   "answers": a list of {"on": "showMainScreen", "target": 0, "post": "cancelClicked",
//              "data": {"key": "value"}, "to": 1, "async": false, "times": 1}: on that message to
//              that target, post the answer (to target 1 unless told), inside the post or, with
//              "async", from a thread of its own a moment later; "times" -1 answers every time.
//   "products": how many products the metadata holds (default 1; none in mode 6).
//   "signedIn": whether the scripted profile has a signed-in user (default false).
//
// A walk runs the mode's own table, and the listed states answer the given results instead of
// running ("5=2,11=7": state 5 answers 2, state 11 answers 7; a state listed again answers its
// results in turn, the last one from then on; unlisted states run). Every wait
// is answered at once (a screen by "UILoaded", a command to the peer by "fwLaunchComplete", which
// only wake the state). After the usual output it prints "states:" and the states visited, ending
// with 44 or with "genericError" when a result had no transition.
//
// Package-download mode with the real package manager: --package-url URL [--head-url URL]
// [--package-size BYTES] [--package-file NAME] [--package-name NAME] [--expiry MILLISECONDS]
// --download-dir DIR describes the package (the expiry defaults to a far future); the download runs
// through the package download manager, so "--mode 6 --walk 5=2 --package-url ..." downloads the
// file into DIR under NAME (the first free name). The address is trusted as the installer trusts
// it (KIVO_CA_FILE for a test authority); proxy credentials come from KIVO_PROXY_USER and
// KIVO_PROXY_PASSWORD, never from the command line.
//
// Output: one line per posted message, "T<target> <name> <one-line JSON of its data>" (the JSON the
// page would receive; none for empty data), then "analytics common <name> <ingest name> <value>" for each
// property added to every later analytics event, with a package "package file: NAME", then "last state: N" and "locks free" or "locks held" (the installer's three
// cross-process locks, as they are when the run has returned).
// Exit status: 0 the run returned (or --help); 1 a script or driver that cannot be used; 2 wrong usage (an
// unknown option, a missing or malformed value, options that do not go together: named on standard
// error with the usage); 3 the run did not return in time (it is then cancelled).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "../common/ToolArguments.h"
#include "KivoUtils/NativeLock.h"
#include "KivoUtils/ProcessUtils.h"
#include "platform/Elevation.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/FWBSUtils.h"
#include "bootstrap/MessageGateway.h"
#include "package_manager/WorkflowSeam.h"
#include "support/RecordingAnalytics.h"
#include "support/RecordingDispatcher.h"
#include "support/ScriptedGateway.h"
#include "support/ScriptedProfile.h"
#include "support/StateScript.h"
#include "workflow/WorkflowManager.h"

namespace {

const char* kUsage =
    "usage: kivo_wftrace --mode N [--script FILE] [--timeout SECONDS]\n"
    "       kivo_wftrace --mode N --walk STATE=RESULT,... [--timeout SECONDS]\n"
    "       profile: [--signed-in] [--access-token T] [--sign-in-url U] [--websso-urls I,E] [--stored-proxy U:P]\n"
    "       helper double: [--helper COMMAND=ANSWER,...]\n"
    "       real helper: [--peer real --installer FILE [--driver FILE]]\n"
    "       package (mode 6): --package-url U [--head-url U] [--package-size N] [--package-file NAME]\n"
    "                         [--package-name NAME] [--expiry MS] --download-dir DIR\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_wftrace", problem, kUsage); }

bool ParseInt(const std::string& text, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// JSON data of a message as <messageData>: an object becomes one child per member; a string is
// taken as the document itself.
std::string MessageData(const Json::Value& data) {
  if (data.isNull()) return "";
  if (data.isString()) return data.asString();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, data);
  FWBSUtils::jsonToMessageData(text);
  return text;
}

std::string OneLineJson(const std::string& data) {
  if (data.empty()) return "";
  std::string text = data;
  FWBSUtils::messageDataToJson(text);
  std::string line;
  for (char c : text) {
    if (c != '\n' && c != '\r') line += c;
  }
  return line;
}

// "5=2,11=7,24=19,24=20": per state, its results in order.
bool ParseWalk(const std::string& text, std::map<int32_t, std::vector<int32_t>>& results) {
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t eq = item.find('=');
    long state = 0;
    long result = 0;
    if (eq == std::string::npos || !ParseInt(item.substr(0, eq), state) || !ParseInt(item.substr(eq + 1), result) ||
        state < INT32_MIN || state > INT32_MAX || result < INT32_MIN || result > INT32_MAX) {
      return false;
    }
    results[static_cast<int32_t>(state)].push_back(static_cast<int32_t>(result));
  }
  return !results.empty();
}

// "installZNB=znbInstallComplete,quit=x": command name to answer name.
bool ParsePairs(const std::string& text, char separator, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t at = item.find(separator);
    if (at == std::string::npos || at == 0 || at + 1 == item.size()) return false;
    pairs.emplace_back(item.substr(0, at), item.substr(at + 1));
  }
  return !pairs.empty();
}

bool ReadScript(const std::string& path, Json::Value& script, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  Json::CharReaderBuilder reader;
  if (!Json::parseFromStream(reader, in, &script, &error)) return false;
  if (!script.isObject()) {
    error = "the script is not a JSON object";
    return false;
  }
  return true;
}

bool AddStates(const Json::Value& states, wftest::StateScript& script, std::string& error) {
  if (!states.isArray()) {
    error = "\"states\" is not a list";
    return false;
  }
  for (const Json::Value& s : states) {
    if (!s.isObject() || !s["id"].isInt()) {
      error = "a state without an integer \"id\"";
      return false;
    }
    wftest::ScriptedState state;
    state.id = s["id"].asInt();
    if (s.isMember("post") || s.isMember("wait")) {
      state.kind = wftest::ScriptedState::Kind::Wait;
      state.postName = s.get("post", "").asString();
      state.postTarget = state.postName.empty() ? -1 : s.get("target", 0).asInt();
      state.postData = MessageData(s["data"]);
      const std::string wait = s.get("wait", state.postTarget == 2 ? "helper" : "user").asString();
      if (wait != "user" && wait != "helper") {
        error = "\"wait\" is \"user\" or \"helper\"";
        return false;
      }
      state.onHelperEvent = wait == "helper";
    } else if (s.get("throw", false).asBool()) {
      state.kind = wftest::ScriptedState::Kind::Throw;
    } else if (s.get("locks", false).asBool()) {
      state.kind = wftest::ScriptedState::Kind::AcquireLocks;
      state.result = s.get("return", -1).asInt();
    } else if (s.get("release", false).asBool()) {
      state.kind = wftest::ScriptedState::Kind::ReleaseLocks;
    } else if (state.id == 44) {
      state.kind = wftest::ScriptedState::Kind::Quit;
    } else {
      state.kind = wftest::ScriptedState::Kind::Return;
      state.result = s.get("return", -1).asInt();
      state.runAgain = s.get("runAgain", 0).asInt();
    }
    const Json::Value& next = s["next"];
    if (!next.isNull() && !next.isObject()) {
      error = "\"next\" is not an object";
      return false;
    }
    for (const std::string& result : next.getMemberNames()) {
      long value = 0;
      if (!ParseInt(result, value) || !next[result].isInt()) {
        error = "\"next\" maps results to state ids";
        return false;
      }
      state.transitions.emplace_back(static_cast<int32_t>(value), next[result].asInt());
    }
    script.add(state);
  }
  return true;
}

bool AddAnswers(const Json::Value& answers, wftest::RecordingDispatcher& dispatcher, std::string& error) {
  if (answers.isNull()) return true;
  if (!answers.isArray()) {
    error = "\"answers\" is not a list";
    return false;
  }
  for (const Json::Value& a : answers) {
    if (!a.isObject() || !a["on"].isString() || !a["post"].isString()) {
      error = "an answer needs \"on\" and \"post\"";
      return false;
    }
    wftest::Answer answer;
    answer.onName = a["on"].asString();
    answer.onTarget = a.get("target", 0).asInt();
    answer.name = a["post"].asString();
    answer.data = MessageData(a["data"]);
    answer.target = a.get("to", MessageGateway::kTargetWorkflow).asInt();
    answer.async = a.get("async", false).asBool();
    answer.times = a.get("times", 1).asInt();
    dispatcher.answer(answer);
  }
  return true;
}

// The link to a real helper copy: the elevated start runs the given installer executable with the
// pipe's name, as the installer's own gateway would run its bundle's.
class RealPeerGateway : public MessageGateway {
 public:
  explicit RealPeerGateway(std::string installer) : installer_(std::move(installer)) {}
  bool launchSelfElevated(const std::string& /*sourceFolder*/) override {
    const std::vector<std::string> argv = kivo::platform::ElevatedArgv(installer_, {"--pipename=" + getPipeName()});
    if (argv.empty()) return false;
    unsigned long error = 0, exitStatus = 0;
    int reserved = 0;
    return KivoUtils::ProcessUtils::LaunchProcess(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                                  error, false, exitStatus, false, reserved);
  }

 private:
  std::string installer_;
};

bool InstallerLocksFree() {
  using KivoUtils::NativeLock;
  return !KivoUtils::SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockId) &&
         !NativeLock::IsLocked(WorkflowManager::kDezLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr, false) &&
         !NativeLock::IsLocked(WorkflowManager::kZnbInstallationLockId, 1, KivoUtils::kLockTypeTmpFolder, nullptr,
                               false);
}

}  // namespace

int main(int argc, char** argv) {
  long mode = -1;
  long timeoutSeconds = 10;
  std::string scriptPath;
  bool haveMode = false;
  bool walk = false;
  std::map<int32_t, std::vector<int32_t>> walkResults;
  bool signedIn = false;
  std::string accessToken, signInUrl, internalUrl, externalUrl, storedUser, storedPassword;
  std::vector<std::pair<std::string, std::string>> helperAnswers;
  bool realPeer = false;
  std::string installerPath, driverPath;
  GantPackageInfo package;
  package.packageName = "Package";
  package.downloadFileName = "package.bin";
  package.expiryTimestamp = "4102444800000";
  std::string downloadDir;
  // Every option but --signed-in takes the next argument as its value.
  static const char* const kValued[] = {"--mode", "--walk", "--access-token", "--sign-in-url", "--websso-urls",
                                        "--stored-proxy", "--helper", "--peer", "--installer", "--driver",
                                        "--package-url", "--head-url", "--package-size", "--package-file",
                                        "--package-name", "--expiry", "--download-dir", "--script", "--timeout"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (kivo_tools::IsHelp(arg)) return kivo_tools::Help(kUsage);
    if (arg == "--signed-in") {
      signedIn = true;
      continue;
    }
    if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
      return Usage(arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unexpected argument " + arg);
    }
    if (i + 1 >= argc) return Usage(kivo_tools::NeedsValue(arg));
    const std::string value = argv[++i];
    const std::string shown = arg + " " + value;
    if (arg == "--mode") {
      if (!ParseInt(value, mode)) return Usage(shown + " is not a number");
      haveMode = true;
    } else if (arg == "--walk") {
      if (!ParseWalk(value, walkResults)) return Usage(shown + " is not STATE=RESULT,...");
      walk = true;
    } else if (arg == "--access-token") {
      accessToken = value;
    } else if (arg == "--sign-in-url") {
      signInUrl = value;
    } else if (arg == "--websso-urls") {
      if (value.find(',') == std::string::npos) return Usage(shown + " is not INTERNAL,EXTERNAL");
      internalUrl = value.substr(0, value.find(','));
      externalUrl = value.substr(value.find(',') + 1);
    } else if (arg == "--stored-proxy") {
      // The value is not shown: it holds a password.
      if (value.find(':') == std::string::npos) return Usage(arg + " is not USER:PASSWORD");
      storedUser = value.substr(0, value.find(':'));
      storedPassword = value.substr(value.find(':') + 1);
    } else if (arg == "--helper") {
      if (!ParsePairs(value, '=', helperAnswers)) return Usage(shown + " is not COMMAND=ANSWER,...");
    } else if (arg == "--peer") {
      if (value != "real") return Usage(shown + " is not \"real\"");
      realPeer = true;
    } else if (arg == "--installer") {
      installerPath = value;
    } else if (arg == "--driver") {
      driverPath = value;
    } else if (arg == "--package-url") {
      package.downloadUrl = value;
    } else if (arg == "--head-url") {
      package.headUrl = value;
    } else if (arg == "--package-size") {
      package.downloadFileSize = value;
    } else if (arg == "--package-file") {
      package.downloadFileName = value;
    } else if (arg == "--package-name") {
      package.packageName = value;
    } else if (arg == "--expiry") {
      package.expiryTimestamp = value;
    } else if (arg == "--download-dir") {
      downloadDir = value;
    } else if (arg == "--script") {
      scriptPath = value;
    } else {  // --timeout
      if (!ParseInt(value, timeoutSeconds) || timeoutSeconds <= 0) return Usage(shown + " is not a positive number");
    }
  }
  if (!haveMode) return Usage(kivo_tools::IsRequired("--mode"));
  if (mode == 3) return Usage("--mode 3 runs the helper's workflow, not this one");
  if (mode < 0 || mode > 6) {
    return Usage("mode " + std::to_string(mode) + " has no workflow (modes 0 to 6, 3 aside)");
  }

  if (realPeer != !installerPath.empty() || (realPeer && !helperAnswers.empty())) {
    return Usage("--peer real needs --installer and no helper double");
  }
  if (walk && !scriptPath.empty()) return Usage("--walk and --script do not go together");
  Json::Value script(Json::objectValue);
  std::string error;
  if (!scriptPath.empty() && !ReadScript(scriptPath, script, error)) {
    std::fprintf(stderr, "kivo_wftrace: %s\n", error.c_str());
    return 1;
  }

  const bool realPackage = !package.downloadUrl.empty();
  if (realPackage && (mode != 6 || downloadDir.empty())) return Usage("a package needs --mode 6 and --download-dir");

  ConfigXml config;
  ESDMetaData meta(&config);
  if (realPackage) {
    if (package.headUrl.empty()) package.headUrl = package.downloadUrl;
    meta.packageInfo = new GantPackageInfo(package);
    config.setProductDownloadLocationFromCommandLine(downloadDir);
    const char* user = std::getenv("KIVO_PROXY_USER");
    const char* password = std::getenv("KIVO_PROXY_PASSWORD");
    if (user != nullptr) config.setProperty(ConfigXml::kProxyUserName, user);
    if (password != nullptr) config.setProperty(ConfigXml::kProxyPassword, password);
    zubro::PackageDownloadManager::InstallPackageManagerAssetDownloads();
  }
  if (!driverPath.empty()) {
    if (!meta.initWithDriverXml(driverPath)) {
      std::fprintf(stderr, "kivo_wftrace: cannot read the driver %s\n", driverPath.c_str());
      return 1;
    }
  } else {
    const int products = script.get("products", mode == 6 ? 0 : 1).asInt();
    for (int i = 0; i < products; ++i) meta.addProduct()->productName = "Product " + std::to_string(i + 1);
  }
  std::unique_ptr<MessageGateway> gatewayHolder;
  if (realPeer) {
    gatewayHolder = std::make_unique<RealPeerGateway>(installerPath);
  } else {
    gatewayHolder = std::make_unique<wftest::ScriptedGateway>();
  }
  MessageGateway& gateway = *gatewayHolder;
  wftest::RecordingAnalytics analytics;
  wftest::ScriptedProfile profile;
  profile.signedIn = signedIn || script.get("signedIn", false).asBool();
  profile.accessToken = accessToken;
  profile.signInUrl = signInUrl;
  profile.internalUrl = internalUrl;
  profile.externalUrl = externalUrl;
  profile.storedProxyUser = storedUser;
  profile.storedProxyPassword = storedPassword;
  wftest::ScriptedProfile::Installation profileInstalled(&profile);
  wftest::StateScript states;
  wftest::RecordingDispatcher dispatcher(gateway);
  dispatcher.setForwardToPeer(realPeer);
  if ((script.isMember("states") && !AddStates(script["states"], states, error)) ||
      !AddAnswers(script["answers"], dispatcher, error)) {
    std::fprintf(stderr, "kivo_wftrace: %s\n", error.c_str());
    return 1;
  }

  auto manager = std::make_unique<WorkflowManager>(&config, static_cast<int32_t>(mode), &gateway,
                                                   analytics.manager(), &meta);
  dispatcher.setWorkflow(manager.get());
  if (script.isMember("states")) states.install(*manager);
  for (const auto& [command, reply] : helperAnswers) {
    wftest::Answer answer;
    answer.onTarget = MessageGateway::kTargetPeer;
    answer.onName = command;
    answer.name = reply;
    answer.async = true;
    answer.times = -1;
    dispatcher.answer(answer);
  }
  if (walk) {
    manager->setPlaceholderResults(walkResults);
    for (int32_t target : {MessageGateway::kTargetUserInterface, MessageGateway::kTargetPeer}) {
      // The helper double or the real helper answers.
      if (target == MessageGateway::kTargetPeer && (!helperAnswers.empty() || realPeer)) continue;
      wftest::Answer answer;
      answer.onTarget = target;
      answer.onName = "*";
      answer.name = target == MessageGateway::kTargetPeer ? "fwLaunchComplete" : "UILoaded";
      answer.times = -1;
      dispatcher.answer(answer);
    }
  }

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread runner([&] {
    manager->StartWorkflow(false);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  });
  gateway.postMessage(MessageGateway::kTargetWorkflow, "UILoaded", "");
  bool inTime = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    inTime = ended.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] { return done; });
  }
  if (!inTime) gateway.postMessage(MessageGateway::kTargetWorkflow, "cancelClicked", "");
  runner.join();
  dispatcher.joinAnswers();

  for (const auto& message : dispatcher.messages()) {
    const std::string json = OneLineJson(message.data);
    std::printf("T%d %s%s%s\n", static_cast<int>(message.target), message.name.c_str(), json.empty() ? "" : " ",
                json.c_str());
  }
  // Properties every later analytics event carries (the feature flags), when any were added.
  for (const std::string& line : analytics.linesStartingWith({"common "})) std::printf("analytics %s\n", line.c_str());
  if (realPackage && meta.packageInfo != nullptr) std::printf("package file: %s\n", meta.packageInfo->downloadFileName.c_str());
  std::printf("last state: %d\n", static_cast<int>(manager->stateMachine.getCurrentState()));
  std::printf("%s\n", InstallerLocksFree() ? "locks free" : "locks held");
  if (walk) {
    std::string road = "states: 0";
    bool failed = false;
    for (const std::string& line : analytics.transitions()) {
      if (line.rfind("enter ", 0) == 0) road += " " + line.substr(6);
    }
    for (const auto& message : dispatcher.messages()) failed |= message.target == 0 && message.name == "genericError";
    if (failed) road += " genericError";
    std::printf("%s\n", road.c_str());
  }
  if (!inTime) std::printf("timed out after %ld s\n", timeoutSeconds);
  std::fflush(stdout);
  manager.reset();
  if (realPeer) gateway.closeIPC();
  return inTime ? 0 : 3;
}
