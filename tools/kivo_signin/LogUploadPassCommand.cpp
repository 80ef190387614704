// kivo_signin log-upload-pass --threshold KB [--largest KB] [--keep N] [--env 1|2|5] [--app-id A]
//                             [--app-version V] [--second-ms MS]
//   Configures the library for application A (default "KSKT") version V (default "1.0") and runs one
//   upload pass over the rolled-over library logs of both log folders: uploads them to the
//   environment's log-collection service when their total reaches KB kilobytes (files over --largest,
//   default 20,000 KB, are deleted; at most --keep, default 50, stay waiting). The access token is the
//   first line of standard input (none: nothing is uploaded). Prints "kept <name>" or "deleted <name>"
//   for every file the pass saw, oldest first, then "pass=<true|false>". --second-ms shortens the
//   second of the request's 60-second time-out (for tests).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../common/ToolArguments.h"
#include "signin/controller/VekLogUploader.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/platform/FileSystemUtils.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekRuntimeConfig.h"

namespace {

bool ParseNumber(const std::string& text, long long maximum, long long& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > maximum) return false;
  value = v;
  return true;
}

int LogUploadUsage(const std::string& problem) {
  return kivo_tools::UsageError("kivo_signin", problem,
                                "usage: kivo_signin log-upload-pass --threshold KB [--largest KB] [--keep N] [--env 1|2|5] "
                                "[--app-id A] [--app-version V] [--second-ms MS]   (access token on standard input)\n");
}

}  // namespace

int CommandLogUploadPass(int argc, char** argv, int from) {
  using namespace zubro::vek::internal;
  long long threshold = -1, largest = 20000, keep = 50, environment = 5, secondMs = 0;
  std::string appId = "KSKT", appVersion = "1.0";
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    const bool known = a == "--threshold" || a == "--largest" || a == "--keep" || a == "--env" || a == "--second-ms" ||
                       a == "--app-id" || a == "--app-version";
    if (!known) return LogUploadUsage(a.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(a) : "unexpected argument " + a);
    if (i + 1 >= argc) return LogUploadUsage(kivo_tools::NeedsValue(a));
    const std::string v = argv[++i];
    bool ok = true;
    if (a == "--threshold") ok = ParseNumber(v, 1LL << 40, threshold);
    else if (a == "--largest") ok = ParseNumber(v, 1LL << 40, largest);
    else if (a == "--keep") ok = ParseNumber(v, 1LL << 40, keep);
    else if (a == "--env") ok = ParseNumber(v, 5, environment) && (environment == 1 || environment == 2 || environment == 5);
    else if (a == "--second-ms") ok = ParseNumber(v, 60000, secondMs);
    else if (a == "--app-id") appId = v;
    else if (a == "--app-version") appVersion = v;
    if (!ok) {
      const std::string most = a == "--second-ms" ? "60000" : std::to_string(1LL << 40);
      return LogUploadUsage(a + " " + v + (a == "--env" ? " is not 1, 2 or 5" : " is not a number (0 .. " + most + ")"));
    }
  }
  if (threshold < 0) return LogUploadUsage(kivo_tools::IsRequired("--threshold"));
  if (secondMs > 0) HttpClock::SetSecondLength(std::chrono::milliseconds(secondMs));

  std::string token;
  if (!isatty(0)) std::getline(std::cin, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == '\n')) token.pop_back();

  VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
      "", "", "", appId, appVersion, "", VekRuntimeConfig::kLibraryVersion, "MAC", "10.15.7",
      static_cast<int>(environment)));

  zubro::vek::LogUploadServices services;
  services.cachedAccessToken = [&token] {
    return token.empty() ? std::make_pair(uint32_t{1}, std::string()) : std::make_pair(uint32_t{0}, token);
  };
  services.fetchAccessToken = [] { return std::make_pair(uint32_t{1}, std::string()); };
  std::vector<std::string> files;
  zubro::vek::VekLogUploader::CollectLogFiles(files);
  bool result = false;
  {
    zubro::vek::VekLogUploader uploader(services);
    result = uploader.PostLogFile(static_cast<uint64_t>(threshold), static_cast<uint64_t>(largest),
                                  static_cast<uint64_t>(keep));
  }
  for (const std::string& file : files) {
    std::printf("%s %s\n", FileSystemUtils::FileExists(file) ? "kept" : "deleted",
                FileSystemUtils::LastPathComponent(file).c_str());
  }
  std::printf("pass=%s\n", result ? "true" : "false");
  return 0;
}
