// kivo_analytics: the installer's analytics manager for one mode, with the settings and product
// metadata of a bundle fixture, sends the reports named on the command line, then shuts the senders
// down (which sends everything queued).
//
//   kivo_analytics --mode N --fixture DIR [--silent] [--locale L] [--profile USER-ID] REPORT...
//
// DIR is a bundle fixture folder: its products/Driver.xml (a product) or products/SuiteInfo.xml (a
// suite) gives the metadata. Reports:
//   event:ID                 sendEvent
//   progress:ID:TEXT         sendEventWithProgress
//   consent:ID:LABEL         sendConsentEvent
//   options:ID               sendInstallOptionsEvent
//   suite:ID                 sendSuiteInstallStatusEvent
//   error:ID:TYPE:CODE:DESCRIPTION:RETRYABLE:PROGRESS    sendErrorEvent (RETRYABLE "true"/"false")
// Service hosts come from the deployment configuration (KIVO_DEPLOYMENT_CONFIG); a private test CA
// from KIVO_CA_FILE. Prints "<report> queued" when the manager took the report for sending, or
// "<report> dropped" when it did not (disabled, or no event for that id in the mode). The senders
// deliver in the background: whether the services accepted a report is not told by this program's
// output or exit status (the stand-in's request log shows what arrived). Exit status 0 (also for --help), or 2 for usage
// (an unknown option, a missing or malformed value: named on standard error with the usage) and an unreadable fixture.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/ToolArguments.h"
#include "analytics/AnalyticsManager.h"
#include "bootstrap/ConfigXml.h"
#include "bootstrap/ESDMetaData.h"
#include "signin_integration/UserProfileSeam.h"

namespace {

const char* kUsage =
    "usage: kivo_analytics --mode N --fixture DIR [--silent] [--locale L] [--profile USER-ID] REPORT...\n"
    "  REPORT: event:ID | progress:ID:TEXT | consent:ID:LABEL | options:ID | suite:ID |\n"
    "          error:ID:TYPE:CODE:DESCRIPTION:RETRYABLE:PROGRESS\n"
    "  -h, --help   this text\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_analytics", problem, kUsage); }

std::vector<std::string> Split(const std::string& text, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < parts) {
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    out.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

bool ParseId(const std::string& text, int32_t& id) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  id = std::atoi(text.c_str());
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A signed-in profile whose fields are made up from the given user id.
class DemoProfile : public NotSignedInUserProfile {
 public:
  explicit DemoProfile(std::string userId) : userId_(std::move(userId)) {}
  UserProfileFields getSelectedUserProfile() override {
    return {userId_, "device-" + userId_, "DE", "type2", "KSVC", "standard", "active", "KivoInstaller1", "demo-token"};
  }

 private:
  std::string userId_;
};

// One report; -1 for a report that is not understood.
int Send(AnalyticsManager& manager, const std::string& report) {
  const std::string kind = report.substr(0, report.find(':'));
  const size_t fields = kind == "error" ? 7 : (kind == "progress" || kind == "consent") ? 3 : 2;
  const std::vector<std::string> parts = Split(report, fields);
  int32_t id = 0;
  if (parts.size() != fields || !ParseId(parts[1], id)) return -1;
  if (kind == "event") return manager.sendEvent(id);
  if (kind == "progress") return manager.sendEventWithProgress(id, parts[2]);
  if (kind == "consent") return manager.sendConsentEvent(id, parts[2]);
  if (kind == "options") return manager.sendInstallOptionsEvent(id);
  if (kind == "suite") return manager.sendSuiteInstallStatusEvent(id);
  if (kind == "error") {
    if (parts[5] != "true" && parts[5] != "false") return -1;
    return manager.sendErrorEvent(id, parts[6], parts[2], parts[3], parts[4], parts[5] == "true");
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t mode = -1;
  std::string fixture, locale = "en_US", userId;
  bool silent = false;
  std::vector<std::string> reports;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (kivo_tools::IsHelp(arg)) {
      return kivo_tools::Help(kUsage);
    } else if (arg == "--mode") {
      if (!value(text)) return Usage(kivo_tools::NeedsValue(arg));
      uint64_t number = 0;
      if (const std::string problem = kivo_tools::NumberProblem(arg + " " + text, text, 0, 6, number); !problem.empty()) {
        return Usage(problem);
      }
      mode = static_cast<int32_t>(number);
    } else if (arg == "--fixture") {
      if (!value(fixture)) return Usage(kivo_tools::NeedsValue(arg) + " (a folder)");
    } else if (arg == "--locale") {
      if (!value(locale)) return Usage(kivo_tools::NeedsValue(arg));
    } else if (arg == "--profile") {
      if (!value(userId)) return Usage(kivo_tools::NeedsValue(arg) + " (a user id)");
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(kivo_tools::UnknownOption(arg));
    } else {
      reports.push_back(arg);
    }
  }
  if (mode < 0) return Usage(kivo_tools::IsRequired("--mode"));
  if (fixture.empty()) return Usage(kivo_tools::IsRequired("--fixture"));

  ConfigXml config;
  config.setAppLocale(locale);
  config.setProductInstallLanguage(locale);
  config.setProductInstallLocation("/Applications");
  config.setProperty(ConfigXml::kIsSilent, silent ? "true" : "false");
  ESDMetaData metadata(&config);
  const std::string driver = fixture + "/products/Driver.xml", suite = fixture + "/products/SuiteInfo.xml";
  bool read = false;
  if (Exists(suite)) {
    read = metadata.initWithSuiteXml(suite);
  } else if (Exists(driver)) {
    read = metadata.initWithDriverXml(driver);
  }
  if (!read) return Usage("the fixture has no readable products/Driver.xml or products/SuiteInfo.xml");
  if (metadata.currentProduct == nullptr && !metadata.products.empty()) metadata.currentProduct = metadata.products.front();

  DemoProfile profile(userId);
  AnalyticsManager manager(mode, nullptr, &config, &metadata, userId.empty() ? nullptr : &profile);
  int status = 0;
  for (const std::string& report : reports) {
    const int sent = Send(manager, report);
    if (sent < 0) {
      std::fprintf(stderr, "kivo_analytics: report not understood: %s\n", report.c_str());
      status = 2;
      continue;
    }
    std::printf("%s %s\n", report.c_str(), sent ? "queued" : "dropped");
  }
  manager.shutDown();
  return status;
}
