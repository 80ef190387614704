// kivo_ui_replay: replays workflow messages against the silent mediator of a built bundle.
//
//   kivo_ui_replay --bundle=DIR --mode=N [--set NAME=VALUE]... SCRIPT
//
// DIR is an assembled bundle folder (holding Install.app beside products/ and resources/) or the
// Install.app itself. Settings come from --set (NAME=VALUE into the settings store; in uninstall and
// update modes sapCode, codexVersion, baseVersion, productPlatform and productName also describe
// the product, as on the installer's command line); metadata from the bundle's Driver.xml (modes 0
// and 5) or SuiteInfo.xml (mode 4). The system root and home come from KIVO_SYSTEM_ROOT and
// KIVO_HOME as for the installer.
//
// ViewMediatorSilent runs on the main thread: it prepares its resources and says "UILoaded". Then a
// second thread, standing in for the workflow, delivers SCRIPT's messages, one a line: the name, a
// tab, and the <messageData> text on the same line (blank lines and lines starting with '#' are
// skipped), up to "quit". Every message the mediator posts to the workflow (target 1) is printed as
// "-> name data" (data on one line) among the mediator's own output; the program ends with the
// mediator's exit code; wrong usage (an unknown option, a missing or malformed value, a script that
// cannot be read) ends it with 2 and names the argument on standard error, with the usage.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ToolArguments.h"
#include "KivoUtils/CommandLineParser.h"
#include "KivoUtils/XMLParser1.h"
#include "bootstrap/ApplicationContext.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "bootstrap/MessageGateway.h"
#include "platform/StandardFolders.h"
#include "support/RecordingAnalytics.h"
#include "ui/ViewMediatorSilent.h"

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
bool gUILoaded = false;

// <messageData> text on one line: each line's surrounding blanks removed.
std::string OneLine(const std::string& data) {
  std::istringstream in(data);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    out += line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  }
  return out;
}

void Dispatch(int32_t target, const std::string& envelope) {
  KivoUtils::XMLParser1 parser;
  std::string name;
  std::string data;
  if (parser.initWithXMLString(envelope)) {
    parser.stringValueForXQuery("/BootStrapMsg/MsgName", name);
    parser.stringValueForXQuery("/BootStrapMsg/MsgData", data);
  }
  const std::string compact = OneLine(data);
  std::string line = target == MessageGateway::kTargetWorkflow ? "-> " : "-> [target " + std::to_string(target) + "] ";
  line += name + (compact.empty() ? "" : " " + compact) + "\n";
  {
    std::lock_guard<std::mutex> lock(gMutex);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (name == "UILoaded") gUILoaded = true;
  }
  gChanged.notify_all();
}

const char* kUsage = "usage: kivo_ui_replay --bundle=DIR --mode=N [--set NAME=VALUE]... SCRIPT\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_ui_replay", problem, kUsage); }

struct ScriptLine {
  std::string name;
  std::string data;
};

bool ReadScript(const std::string& path, std::vector<ScriptLine>& lines) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    lines.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle;
  std::string script;
  int mode = -1;
  std::vector<std::pair<std::string, std::string>> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (kivo_tools::IsHelp(arg)) {
      return kivo_tools::Help(kUsage);
    } else if (arg == "--bundle" || arg == "--bundle=") {
      return Usage(kivo_tools::NeedsValue("--bundle") + " (--bundle=DIR)");
    } else if (arg.rfind("--bundle=", 0) == 0) {
      bundle = arg.substr(9);
    } else if (arg == "--mode" || arg == "--mode=") {
      return Usage(kivo_tools::NeedsValue("--mode") + " (--mode=N)");
    } else if (arg.rfind("--mode=", 0) == 0) {
      const std::string text = arg.substr(7);
      uint64_t number = 0;
      if (const std::string problem = kivo_tools::NumberProblem("--mode " + text, text, 0, 6, number); !problem.empty()) {
        return Usage(problem);
      }
      if (number == 3) return Usage("--mode 3 runs the helper's workflow, not this one");
      mode = static_cast<int>(number);
    } else if (arg == "--set") {
      if (i + 1 >= argc) return Usage(kivo_tools::NeedsValue(arg) + " (NAME=VALUE)");
      const std::string pair = argv[++i];
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("--set " + pair + " is not NAME=VALUE");
      settings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(kivo_tools::UnknownOption(arg));
    } else if (script.empty()) {
      script = arg;
    } else {
      return Usage("more than one SCRIPT: " + script + " and " + arg);
    }
  }
  if (bundle.empty()) return Usage(kivo_tools::IsRequired("--bundle"));
  if (mode < 0) return Usage(kivo_tools::IsRequired("--mode"));
  if (script.empty()) return Usage("SCRIPT is missing");
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) bundle += "/Install.app";
  const std::string appFolder = bundle.substr(0, bundle.rfind('/'));
  std::vector<ScriptLine> lines;
  if (!ReadScript(script, lines)) return Usage("cannot read " + script);

  // The installer's own location decides where its resources are found.
  kivo::platform::SetExecutablePathOverride(bundle + "/Contents/MacOS/Install");
  ConfigXml config;
  for (const auto& [name, value] : settings) config.setProperty(name, value);
  ESDMetaData metaData(&config);
  bool described = true;
  if (mode == 0 || mode == 5) {
    described = metaData.initWithDriverXml(appFolder + "/products/Driver.xml");
  } else if (mode == 4) {
    described = metaData.initWithSuiteXml(appFolder + "/products/SuiteInfo.xml");
  } else if (mode == 1 || mode == 2) {
    std::vector<std::string> args{"kivo_ui_replay"};
    for (const char* key : {"sapCode", "codexVersion", "baseVersion", "productPlatform", "productName"}) {
      const std::string value = config.getProperty(key);
      if (!value.empty()) args.push_back(std::string("--") + key + "=" + value);
    }
    std::vector<char*> argvText;
    for (std::string& a : args) argvText.push_back(a.data());
    argvText.push_back(nullptr);
    KivoUtils::CommandLineParser parser;
    parser.parseCommandLineArguments(static_cast<int>(args.size()), argvText.data());
    described = metaData.initWithCommandLine(parser);
  }
  if (!described) return Usage("no product description in " + appFolder);

  MessageGateway gateway;
  gateway.setPipeNameAndCallback("", &Dispatch);
  wftest::RecordingAnalytics analytics;
  auto* mediator = new ViewMediatorSilent(&gateway, &config, mode, analytics.manager(), &metaData);
  // As at the installer's start-up: an installation takes the product's files from the bundle only
  // as the bundle's signature list allows (the list is read whatever the checks of the start-up's
  // own files find; they are not this tool's concern).
  if (mode == 0 || mode == 4) {
    ApplicationContext context;
    context.mode = mode;
    (void)context.verifyAppInfoJson();
    mediator->setSignedFiles(context.memberContents);
  }

  std::thread workflow([&] {
    {
      std::unique_lock<std::mutex> lock(gMutex);
      gChanged.wait(lock, [] { return gUILoaded; });
    }
    for (const ScriptLine& line : lines) {
      mediator->handleGatewayMessage(line.name, line.data);
      if (line.name == "quit") return;
    }
    // The real workflow always ends with "quit"; without it the run would never end.
    std::fprintf(stderr, "kivo_ui_replay: the script ended without \"quit\"\n");
    mediator->handleGatewayMessage("quit", "");
  });
  mediator->run();
  workflow.join();
  const int32_t exitCode = mediator->getExitCode();
  delete mediator;
  return exitCode;
}
