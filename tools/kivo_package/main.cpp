// kivo_package: runs one package workflow and reports it as a client sees it while polling.
//
//   kivo_package [options] URL
//
// Prints "state=<state> percentage=<percent>" whenever either changes, and as its last line
// "state=<state> error=0", or "state=<state> error=<type> resumable=<0|1> string=<chain> url=<url>"
// when an error was recorded. Exit status: 0 when the workflow completed (state 32, or 128 for
// type 3), 1 otherwise, 2 for wrong usage.
//
// The proxy comes from http_proxy / https_proxy / no_proxy; proxy credentials only from
// KIVO_PROXY_USER and KIVO_PROXY_PASSWORD (read again before every resume). --ca-file names the
// certificate authorities that verify HTTPS servers (KIVO_CA_FILE does the same).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "package_manager/AssetDownloadHandle.h"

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
    "  --ca-file PATH         certificate authorities that verify HTTPS servers\n"
    "  --resume-on-pause N    resume up to N times after a resumable error\n";

constexpr int kPollMilliseconds = 100;

int Usage(const std::string& problem) {
  std::fprintf(stderr, "kivo_package: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

bool Number(const std::string& text, long& value) {
  if (text.empty() || text.size() > 9) return false;
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

// The URL with any user information before the host replaced by "****".
std::string UrlForDisplay(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t pathStart = url.find_first_of("/?#", hostStart);
  const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + "****" + url.substr(at);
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
    long n = 0;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--type") {
      if (!takeValue() || !Number(value, n)) return Usage("--type needs a number");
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
      if (!takeValue() || !Number(value, n) || n < 0) return Usage("--resume-on-pause needs a count");
      resumes = n;
    } else if (arg == "--no-signature" && !inlineValue) {
      input.assetInfo.validateSignature = false;
    } else if (arg == "--user-agent" && !inlineValue) {
      input.assetInfo.addUserAgent = true;
    } else if (arg.rfind("-", 0) == 0) {
      return Usage("unknown or incomplete option " + arg);
    } else if (url.empty()) {
      url = arg;
    } else {
      return Usage("more than one URL");
    }
  }
  if (!haveOut) return Usage("--out is required");
  input.assetInfo.initiatorURL = url;
  if (!manifestFile.empty()) {
    std::ifstream in(manifestFile, std::ios::binary);
    if (!in) return Usage("cannot read the manifest file");
    input.assetInfo.initiatorData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The engine reads the file's name once, at its first connection.
  if (!caFile.empty()) ::setenv("KIVO_CA_FILE", caFile.c_str(), 1);
  ProxyCredentialsFromEnvironment(input.downloadPreference);
  // Extracting while downloading reads the partial file, which the engine keeps under its name.
  if (input.assetInfo.workflowType == 3) input.downloadPreference.overlappedExtraction = true;

  AssetDownloadHandle handle;
  const int32_t initialised = handle.initialize(input);
  if (initialised != 0) return Usage("the input was rejected (" + std::to_string(initialised) + ")");
  const int32_t started = handle.startWorkflow();
  if (started != 0) {
    std::printf("state=%d error=0 start=%d\n", IDLE, started);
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
      std::printf("state=%d percentage=%d\n", shownState, shownPercentage);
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
  if (error.errorType == 0) {
    std::printf("state=%d error=0\n", progress.vezState);
  } else {
    std::printf("state=%d error=%d resumable=%d string=%s url=%s\n", progress.vezState, error.errorType,
                error.isResumable ? 1 : 0, error.errorString.c_str(), UrlForDisplay(error.errorURL).c_str());
  }
  std::fflush(stdout);
  return progress.vezState == COMPLETE || progress.vezState == COMPLETE_EXTRACTED ? 0 : 1;
}
