// kivo_package: runs one package workflow and reports it as a client sees it while polling.
//
//   kivo_package [options] URL
//
// Prints "state=<state> percentage=<percent>" whenever either changes, and as its last line
// "state=<state> error=0", or "state=<state> error=<type> resumable=<0|1> string=<chain> url=<url>"
// when an error was recorded (the URL without its query, parameters, fragment and user information);
// each line ends with the state and error in words, in parentheses. A server whose certificate does
// not verify (the transfer's code 60) is named as such, with the way to trust its authority, and so
// is a server that answered a request for a part of the file with the whole file (-45 with 200).
// Exit status: 0 when the workflow completed (state 32, or 128 for type 3), 1 otherwise, 2 for wrong
// usage (a missing or bad argument, an address that is not http or https, a host name that does not
// exist).
//
// The proxy comes from http_proxy / https_proxy / no_proxy; proxy credentials only from
// KIVO_PROXY_USER and KIVO_PROXY_PASSWORD (read again before every resume). --ca-file names the
// certificate authorities that verify HTTPS servers (KIVO_CA_FILE does the same).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../common/ToolArguments.h"
#include "package_manager/AssetDownloadHandle.h"
#include "package_manager/AssetGlobalData.h"
#include "platform/LogRedaction.h"

using namespace zubro::PackageDownloadManager;

namespace {

const char* kUsage =
    "usage: kivo_package [options] URL\n"
    "  --type N               workflow type: 0 package from a manifest URL, 1 one file (default),\n"
    "                         2 package from a manifest file, 3 as 2, extracting while downloading\n"
    "  --out FOLDER           where the result goes (required)\n"
    "  --file NAME            name of the downloaded file (default: from the URL)\n"
    "  --head-url URL         URL of the size request (type 1)\n"
    "  --manifest-file PATH   the package manifest (types 2 and 3)\n"
    "  --extract-to FOLDER    extraction folder while downloading (type 3)\n"
    "  --no-signature         do not check the code signature of the file (type 1)\n"
    "  --user-agent           send the installer's User-Agent with the validation data\n"
    "  --ca-file PATH         certificate authorities that verify HTTPS servers (also KIVO_CA_FILE)\n"
    "  --resume-on-pause N    resume up to N times after a resumable error\n"
    "  -h, --help             this text\n"
    "Exit status: 0 complete, 1 failed or paused by an error, 2 bad arguments.\n";

constexpr int kPollMilliseconds = 100;

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_package", problem, kUsage); }

// A workflow state in words.
const char* StateText(int32_t state) {
  switch (state) {
    case PAUSED_BY_ERROR: return "paused by an error";
    case FAILED: return "failed";
    case IDLE: return "idle";
    case RUNNING: return "running";
    case COMPLETE: return "complete";
    case COMPLETE_EXTRACTION_FAILED: return "complete, but the extraction while downloading failed";
    case COMPLETE_EXTRACTED: return "complete and extracted";
    default: return "unknown state";
  }
}

// A workflow error in words; `folder` is where the files go, `plainFile` a file whose code
// signature was checked (type 1), `fileKept` whether such a file is still in the folder.
std::string ErrorText(int32_t type, const std::string& folder, bool plainFile, bool fileKept = false) {
  switch (type) {
    case VEZ_NO_ERROR: return "no error";
    case VEZ_INVALID_PACKAGE_DATA: return "the package manifest or its validation data cannot be used";
    case VEZ_ENGINE_ERROR_4: return "file not found on the server";
    case VEZ_ENGINE_ERROR_8: return "proxy authentication required (KIVO_PROXY_USER, KIVO_PROXY_PASSWORD)";
    case VEZ_ENGINE_ERROR_10: return "invalid input or preferences";
    case VEZ_ENGINE_ERROR_15: return "the server does not serve parts of the file";
    case VEZ_ENGINE_ERROR_20: return "access denied to a file or folder";
    case VEZ_ENGINE_ERROR_30: return "no space left on " + folder;
    case VEZ_ENGINE_ERROR_45: return "connection error or time-out";
    case VEZ_ENGINE_ERROR_50: return "server unreachable";
    case VEZ_ENGINE_ERROR_60: return "a segment failed its validation data more often than it was downloaded again";
    case VEZ_ENGINE_ERROR_GROUP_190: return "file-system error (an invalid path, or the file's name is taken)";
    case VEZ_ENGINE_ERROR_OTHER: return "download error";
    case VEZ_SIGNATURE_REJECTED:
      if (!plainFile) return "the code signature of the downloaded file was rejected";
      return std::string("the code signature of the downloaded file was rejected") +
             (fileKept ? ", and the file could not be removed from " + folder : " and the file removed") +
             "; --no-signature skips the check for a file that is not signed";
    case VEZ_ACTION_TYPE0_FAILED:
    case VEZ_ACTION_FAILED: return "an action of the package (its extraction) failed";
    default: return "error " + std::to_string(type);
  }
}

// Whether the error chain ("P:-210,PS:60,G:-40") holds the download engine's server error with the
// transfer's code 60: the server's certificate did not verify.
bool UntrustedServer(const std::string& chain) {
  return (chain + ",").find(",PS:60,G:-40,") != std::string::npos;
}

// Whether the error chain holds the download engine's error -45 with the code 200 ("PS:200,G:-45"):
// the HTTP status of a server that answered a request for a part of the file with the whole file,
// not a connection error.
bool RangeNotHonoured(const std::string& chain) {
  return (chain + ",").find(",PS:200,G:-45,") != std::string::npos;
}

void ProxyCredentialsFromEnvironment(RIRPrefStruct& preferences) {
  const char* user = std::getenv("KIVO_PROXY_USER");
  const char* password = std::getenv("KIVO_PROXY_PASSWORD");
  preferences.proxyUserName = user ? user : "";
  preferences.proxyPassword = password ? password : "";
}

}  // namespace

int main(int argc, char** argv) {
  VEZInputStruct input;
  long resumes = 0;
  std::string url, manifestFile, caFile;
  bool haveOut = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return !value.empty();
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return !value.empty();
    };
    uint64_t n = 0;
    std::string problem;
    if (kivo_tools::IsHelp(arg)) {
      return kivo_tools::Help(kUsage);
    } else if (arg == "--type") {
      if (!takeValue()) return Usage("--type needs a number (0 .. 3)");
      problem = kivo_tools::NumberProblem("--type " + value, value, 0, 3, n);
      input.assetInfo.workflowType = static_cast<int32_t>(n);
    } else if (arg == "--out") {
      if (!takeValue()) return Usage("--out needs a folder");
      input.assetInfo.operationLocation = value;
      haveOut = true;
    } else if (arg == "--file") {
      if (!takeValue()) return Usage("--file needs a name");
      input.assetInfo.targetFileName = value;
    } else if (arg == "--head-url") {
      if (!takeValue()) return Usage("--head-url needs a URL");
      input.assetInfo.headCallURL = value;
      problem = kivo_tools::UrlProblem(value, kivo::platform::UrlForLog(value));
    } else if (arg == "--manifest-file") {
      if (!takeValue()) return Usage("--manifest-file needs a path");
      manifestFile = value;
    } else if (arg == "--extract-to") {
      if (!takeValue()) return Usage("--extract-to needs a folder");
      input.assetInfo.extractionLocation = value;
    } else if (arg == "--ca-file") {
      if (!takeValue()) return Usage("--ca-file needs a path");
      caFile = value;
    } else if (arg == "--resume-on-pause") {
      if (!takeValue()) return Usage("--resume-on-pause needs a count");
      problem = kivo_tools::NumberProblem("--resume-on-pause " + value, value, 0, 1000, n);
      resumes = static_cast<long>(n);
    } else if (arg == "--no-signature" && !inlineValue) {
      input.assetInfo.validateSignature = false;
    } else if (arg == "--user-agent" && !inlineValue) {
      input.assetInfo.addUserAgent = true;
    } else if (arg == "--no-signature" || arg == "--user-agent") {
      problem = kivo_tools::TakesNoValue(arg);
    } else if (arg.rfind("-", 0) == 0) {
      problem = kivo_tools::UnknownOption(arg);
    } else if (url.empty()) {
      url = arg;
    } else {
      problem = "more than one URL: " + kivo::platform::UrlForLog(url) + " and " + kivo::platform::UrlForLog(arg);
    }
    if (!problem.empty()) return Usage(problem);
  }
  if (!haveOut) return Usage("--out is required");
  const int32_t type = input.assetInfo.workflowType;
  if (url.empty() && (type == 0 || type == 1)) return Usage("URL is missing");
  if ((type == 2 || type == 3) && manifestFile.empty()) return Usage("--manifest-file is required for --type " +
                                                                     std::to_string(type));
  if (!url.empty()) {
    if (const std::string problem = kivo_tools::UrlProblem(url, kivo::platform::UrlForLog(url)); !problem.empty()) {
      return Usage(problem);
    }
    // A host name that does not exist is the argument's fault, not a download to resume later.
    if (const std::string problem = kivo_tools::HostProblem(url); !problem.empty()) {
      std::fprintf(stderr, "kivo_package: %s\n", problem.c_str());
      return 2;
    }
  }
  input.assetInfo.initiatorURL = url;
  if (!manifestFile.empty()) {
    std::ifstream in(manifestFile, std::ios::binary);
    if (!in) return Usage("cannot read the manifest file " + manifestFile);
    input.assetInfo.initiatorData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The engine reads the file's name once, at its first connection.
  if (!caFile.empty()) ::setenv("KIVO_CA_FILE", caFile.c_str(), 1);
  ProxyCredentialsFromEnvironment(input.downloadPreference);
  // Extracting while downloading reads the partial file, which the engine keeps under its name.
  if (input.assetInfo.workflowType == 3) input.downloadPreference.overlappedExtraction = true;

  AssetDownloadHandle handle;
  const int32_t initialised = handle.initialize(input);
  if (initialised != 0) {
    return Usage("the input was rejected (" + std::to_string(initialised) + ", " +
                 ErrorText(initialised, input.assetInfo.operationLocation, false) + ")");
  }
  const int32_t started = handle.startWorkflow();
  if (started != 0) {
    std::printf("state=%d error=0 start=%d (%s: the workflow did not start)\n", IDLE, started, StateText(IDLE));
    return 1;
  }

  VEZProgressStruct progress;
  VEZErrorStruct error;
  int32_t shownState = -1, shownPercentage = -2;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    handle.getCurrentProgress(progress);
    if (progress.vezState != shownState || progress.percentage != shownPercentage) {
      shownState = progress.vezState;
      shownPercentage = progress.percentage;
      std::printf("state=%d percentage=%d (%s)\n", shownState, shownPercentage, StateText(shownState));
      std::fflush(stdout);
    }
    const int32_t state = progress.vezState;
    if (state == PAUSED_BY_ERROR && resumes > 0) {
      --resumes;
      RIRPrefStruct preferences = input.downloadPreference;
      ProxyCredentialsFromEnvironment(preferences);
      handle.setDownloadPreference(preferences);
      handle.resumeWorkflow();
      continue;
    }
    if (state == PAUSED_BY_ERROR || state == FAILED || state == COMPLETE || state == COMPLETE_EXTRACTION_FAILED ||
        state == COMPLETE_EXTRACTED || state == IDLE)
      break;
  }
  handle.getCurrentError(error);
  // A file whose signature was rejected is removed by the workflow; the line says whether it is gone.
  bool fileKept = false;
  if (error.errorType == VEZ_SIGNATURE_REJECTED && type == 1) {
    std::string name = input.assetInfo.targetFileName;
    struct stat st;
    if (!name.empty() || AssetGlobalData::getFileNameFromURL(url, name))
      fileKept = ::lstat((input.assetInfo.operationLocation + "/" + name).c_str(), &st) == 0;
  }
  const std::string words =
      std::string(StateText(progress.vezState)) +
      (error.errorType == 0 ? std::string()
       : UntrustedServer(error.errorString)
           ? ": " + kivo_tools::UntrustedServerText()
       : RangeNotHonoured(error.errorString)
           ? std::string(": ") + kivo_tools::kRangeNotHonouredText
           : ": " + ErrorText(error.errorType, input.assetInfo.operationLocation,
                              type == 1 && input.assetInfo.validateSignature, fileKept));
  if (error.errorType == 0) {
    std::printf("state=%d error=0 (%s)\n", progress.vezState, words.c_str());
  } else {
    std::printf("state=%d error=%d resumable=%d string=%s url=%s (%s)\n", progress.vezState, error.errorType,
                error.isResumable ? 1 : 0, error.errorString.c_str(), kivo::platform::UrlForLog(error.errorURL).c_str(),
                words.c_str());
  }
  std::fflush(stdout);
  return progress.vezState == COMPLETE || progress.vezState == COMPLETE_EXTRACTED ? 0 : 1;
}
