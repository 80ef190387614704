// kivo_signin: the sign-in library's foundation from the command line.
//
//   kivo_signin [--config FILE] COMMAND [options]
//
//   log [--level LEVEL] [--component NAME] [--error-id ID] [MESSAGE...]
//       writes one record to the library log (~/Library/Logs/Vek/VekClient_default.log); without a
//       message the message is read from standard input. LEVEL: trace, debug, info, warn, error, fatal.
//   device-id [--type N]          the device identifier of type 0 (device), 1 (user) or 2 (VDI)
//   hash [--type N] [FILE]        SHA-1 (0), SHA-256 (1, default) or SHA-512 (2) of a file or standard input
//   base64 [--decode] [--url] [FILE]
//                                 Base64 (or its URL-safe form) of a file or standard input
//   watch FILE                    prints "2" at once when FILE cannot be read (missing), then
//                                 "<status> <content>" once per change of FILE until interrupted (0
//                                 changed, 2 changed but unreadable or removed); "1" and exit status 1
//                                 when its folder cannot be watched
//   http --method M --url U [--retries N] [--timeout T] [--second-ms MS]
//                                 one request through the library's HTTP layer (M: GET, POST, PUT or
//                                 DELETE; the body is read from standard input unless it is a terminal);
//                                 prints the status, the HTTP code, the response headers and the body
//                                 size, and exits with the request status. T seconds without data end an
//                                 attempt (default 60); N further attempts follow a time-out or network
//                                 failure (default 0). --second-ms shortens the second of time-outs and
//                                 retry waits (for tests). KIVO_CA_FILE names certificate authorities
//                                 trusted in place of the system's; proxies come from http_proxy,
//                                 https_proxy and no_proxy.
//   storage save|get|delete --service S --account A [--device]
//                                 an item of the secure store (the user's keychain, or the machine's
//                                 with --device); save reads the value from standard input (one final
//                                 line feed dropped), get prints
//                                 it. The exit status is the storage status (0 success, 1 other
//                                 failure, 4 no storage, 5 invalid parameter, 7 insufficient storage,
//                                 8 not found, 9 access denied, ...).
//   proxy save [--persist] | get | clear
//                                 the proxy credentials: save reads "user" and "password" as two lines
//                                 of standard input; get prints the user name only (never the password)
//   principal-item-name           the keychain service name of the user principal in this environment
//   token --device-id D [--force] [--throttle] [--repeat N]
//                                 an access token from the device token on standard input (cache, then
//                                 refresh-token grant, then device grant); prints the connector status,
//                                 the library status and the user, lifetime and presence of the tokens
//                                 (never the tokens themselves), or the error or Retry-After answer
//   profile [--force] [--throttle] [--repeat N]
//                                 the identity profile of the access token on standard input
//   revoke                        revokes the device token on standard input
//   continue-token --target-client-id C [--target-scope S] [--target-redirect-uri U]
//                  [--target-response-type T] [--throttle] [--repeat N]
//                                 a continue (jump) URL for the bearer token on standard input
//   authorize-url --device-id D | logout-url
//                                 the browser URLs of the identity service
//   status-text N                 the library's status text of N ("Unhandled Error" when it has none)
//   workflow-normalize            reads a workflow JSON text on standard input and writes it as the
//                                 library writes workflows (exit 1 when it does not read)
//   env [--code N]                the environment the library chooses for the configured code N
//                                 (default 6: discovered from VEK_ENVIRONMENT, /tmp/VEK_ENVIRONMENT or
//                                 the maker's support file, else 5)
//   runtime-config [--code N] [--app-id A] [--app-version V] [--client-id C] [--scope S]
//                                 configures the library as an application would and prints its
//                                 runtime configuration (never the client secret, only whether one is
//                                 set); the library log is then named VekClient_<A><V>.log
//   ingest-burst --count N --mode M [--hold] [--second-ms MS] [--linger-ms MS]
//                                 starts the library's usage-event service in operating mode M, queues N
//                                 network events and waits until their full batches of ten have been
//                                 posted (and MS more milliseconds); prints the state, the events still
//                                 queued and the batches posted. --hold keeps the worker from taking
//                                 events (prints the oldest queued event); --second-ms shortens the
//                                 worker's 300 s and 1 h waits
//   principal save | get | delete
//                                 the stored user principal: save reads the device token from standard
//                                 input and hands it to the helper executable; get prints the user id
//   profile-info save | get | remove
//                                 the user's profile information, encrypted with the principal's
//                                 identifier (save: the text on standard input)
//   facade OP [options]           one identity operation of the library facade (FacadeCommand.cpp):
//                                 access-token [--force], cached-token, principal, authorize,
//                                 invalidate, workflow KIND; prints "status=<n>" and redacted facts
//   installer-road [--environment E] [--wait-ms MS]
//                                 the installer's sign-in through its user-profile wrapper and the
//                                 sign-in controller (InstallerRoadCommand.cpp); prints each step
//   controller [--seconds N] [--env E] [--app-id A] [--app-version V] [--client-id C] [--scope S] [--locale L]
//                                 builds the sign-in controller as the installer does, prints
//                                 "init status=<n>" and every callback ("data <id>", "workflow <id>") for
//                                 N seconds (default 3), then destroys it
//   controller --script FILE [--seconds N] [...]
//                                 runs the script's steps, one a line (ControllerScriptCommand.cpp):
//                                 signin | authorize (device token on standard input) | continue [QUERY] |
//                                 token [force] | profile; prints each callback, each workflow's "id" and
//                                 "workflowIdCode" and each step's status; N bounds each step's wait
//                                 (default 30)
//   sso-watch --seconds N [--quiet-ms MS]       (SsoWatchCommand.cpp)
//   browser (--sign-in | --workflow FILE) [--headless] [...]
//                                 one controller workflow in the embedded sign-in browser (BrowserCommand.cpp)
//   log-upload-pass --threshold KB [...]        (LogUploadPassCommand.cpp)
//   These and the identity commands take --env 1|2|5 (default 5) and --host URL (the identity service's base
//   address in place of the environment's); N repetitions share the process's caches and throttle
//   states. Their exit status is the last connector status.
//
// --config FILE reads a deployment configuration (service addresses and client values) from a JSON file.
// The folders come from KIVO_HOME and KIVO_SYSTEM_ROOT. Texts to hash or encode are read from files or
// standard input, never from the command line, so that secrets stay out of process listings.
//
// Exit status: 0 done; 1 the operation failed; 2 wrong usage (the argument and what is wrong with it
// are named); http: the request status (0 success). --help (also after a command) prints the usage.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ToolArguments.h"
#include "platform/DeploymentConfig.h"
#include "signin/foundation/http/HttpRequest.h"
#include "signin/foundation/logging/LogControl.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/foundation/platform/VekFileWatcher.h"
#include "signin/foundation/storage/DeviceIdentifier.h"
#include "signin/foundation/storage/DataStorage.h"
#include "signin/foundation/storage/HashGenerator.h"
#include "signin/foundation/storage/StorageManager.h"
#include "signin/services/TyxConnector.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/UserPrincipal.h"
#include "signin/services/VekIngestEvent.h"
#include "signin/services/VekIngestManager.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"

#include <json/reader.h>
#include <json/writer.h>

using namespace zubro::vek::internal;

int CommandFacade(int argc, char** argv, int at);
int CommandInstallerRoad(int argc, char** argv, int at);
int CommandController(int argc, char** argv);  // ControllerCommand.cpp
int CommandSsoWatch(int argc, char** argv, int from);       // SsoWatchCommand.cpp
int CommandLogUploadPass(int argc, char** argv, int from);  // LogUploadPassCommand.cpp
int CommandBrowser(int argc, char** argv, int at);         // BrowserCommand.cpp

namespace {

const char* kUsage =
    "usage: kivo_signin [--config FILE] COMMAND [options]\n"
    "  log [--level LEVEL] [--component NAME] [--error-id ID] [MESSAGE...]\n"
    "  device-id [--type 0|1|2]\n"
    "  hash [--type 0|1|2] [FILE]\n"
    "  base64 [--decode] [--url] [FILE]\n"
    "  watch FILE\n"
    "  http --method GET|POST|PUT|DELETE --url URL [--retries N] [--timeout T] [--second-ms MS]\n"
    "  storage save|get|delete --service S --account A [--device]   (save: value on standard input)\n"
    "  proxy save [--persist] | get | clear   (save: user and password lines on standard input)\n"
    "  principal-item-name\n"
    "  token --device-id D [--force] [--throttle] [--repeat N]   (device token on standard input)\n"
    "  profile [--force] [--throttle] [--repeat N]   (access token on standard input)\n"
    "  revoke   (device token on standard input)\n"
    "  continue-token --target-client-id C [--target-scope S] [--target-redirect-uri U]\n"
    "                 [--target-response-type T] [--throttle] [--repeat N]   (bearer token on standard input)\n"
    "  authorize-url --device-id D | logout-url\n"
    "  status-text N\n"
    "  workflow-normalize   (workflow JSON on standard input)\n"
    "  env [--code N]\n"
    "  runtime-config [--code N] [--app-id A] [--app-version V] [--client-id C] [--scope S]\n"
    "  ingest-burst --count N --mode M [--hold] [--second-ms MS] [--linger-ms MS]\n"
    "  principal save|get|delete   (save: device token on standard input)\n"
    "  profile-info save|get|remove   (save: profile information on standard input)\n"
    "  facade access-token [--force] | cached-token | principal | authorize | invalidate | workflow KIND\n"
    "  installer-road [--environment E] [--wait-ms MS]\n"
    "  controller [--seconds N] [--env E] [--app-id A] [--app-version V] [--client-id C] [--scope S] [--locale L]\n"
    "  controller --script FILE [options as above]   (steps, one a line: signin | authorize | continue [QUERY] |\n"
    "             token [force] | profile; authorize reads the device token from standard input)\n"
    "  sso-watch --seconds N [--quiet-ms MS]\n"
    "  browser (--sign-in | --workflow FILE) [--headless] [--environment E] [--bundle DIR] [--wait-ms MS]\n"
    "  log-upload-pass --threshold KB [--largest KB] [--keep N] [--env 1|2|5] [--app-id A] [--app-version V]\n"
    "                  [--second-ms MS]   (access token on standard input)\n"
    "  (identity commands: [--env 1|2|5] [--host URL])\n"
    "  -h, --help   this text\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments; http and the identity commands: their status.\n";

int Usage(const std::string& problem) { return kivo_tools::UsageError("kivo_signin", problem, kUsage); }

bool ReadInput(const std::string& file, std::string& out) {
  if (file.empty() || file == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ParseInt(const std::string& text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < -1000000 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

// A whole number in [min, max] given as `shown` ("--type 7"): the problem in words, or empty.
std::string IntProblem(const std::string& shown, const std::string& text, int min, int max, int& value) {
  if (!ParseInt(text, value)) return shown + " is not a number";
  if (value < min || value > max) {
    return shown + " is out of range (" + std::to_string(min) + " .. " + std::to_string(max) + ")";
  }
  return "";
}

// Options "--name VALUE" or "--name=VALUE"; flags; the rest are operands.
struct Args {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;
  bool Has(const std::string& name) const {
    for (const auto& o : options) {
      if (o.first == name) return true;
    }
    return false;
  }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    for (const auto& o : options) {
      if (o.first == name) return o.second;
    }
    return fallback;
  }
};

bool Parse(int argc, char** argv, int from, const std::vector<std::string>& valued,
           const std::vector<std::string>& flags, Args& args, std::string& problem) {
  bool operandsOnly = false;
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    if (operandsOnly || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      if (a == "--") {
        operandsOnly = true;
        continue;
      }
      args.operands.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (std::find(flags.begin(), flags.end(), name) != flags.end() && eq == std::string::npos) {
      args.options.emplace_back(name, "");
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (eq != std::string::npos) {
        args.options.emplace_back(name, a.substr(eq + 1));
      } else if (i + 1 < argc) {
        args.options.emplace_back(name, argv[++i]);
      } else {
        problem = kivo_tools::NeedsValue("--" + name);
        return false;
      }
    } else if (eq != std::string::npos && std::find(flags.begin(), flags.end(), name) != flags.end()) {
      problem = kivo_tools::TakesNoValue("--" + name);
      return false;
    } else {
      problem = kivo_tools::UnknownOption(a);
      return false;
    }
  }
  return true;
}

// The option's whole number in [min, max], its default when it is absent: the problem in words, or
// empty.
std::string IntOption(const Args& args, const std::string& name, int fallback, int min, int max, int& value) {
  value = fallback;
  if (!args.Has(name)) return "";
  const std::string text = args.Get(name);
  return IntProblem("--" + name + " " + text, text, min, max, value);
}

// "<command> takes no operands (<first>)", or empty.
std::string NoOperands(const std::string& command, const Args& args) {
  return args.operands.empty() ? "" : command + " takes no operands (" + args.operands[0] + ")";
}

int CommandLog(const Args& args) {
  const int level = LogLevelFromText(args.Get("level", "info"));
  if (level < 0 || level == kLogAll || level == kLogNone) return Usage("unknown level " + args.Get("level"));
  std::string message;
  if (args.operands.empty()) {
    if (!ReadInput("", message)) return 1;
    while (!message.empty() && message.back() == '\n') message.pop_back();
  } else {
    for (const auto& word : args.operands) message += (message.empty() ? "" : " ") + word;
  }
  const std::string component = args.Get("component", "KivoSignin");
  const std::string errorId = args.Get("error-id");
  if (!VekLog(level, component.c_str(), errorId.c_str(), "%s", message.c_str())) {
    std::fputs("kivo_signin: the record was not written (the log folder or the log cannot be written)\n", stderr);
    return 1;
  }
  return 0;
}

int CommandDeviceId(const Args& args) {
  int type = 0;
  for (const std::string& problem : {IntOption(args, "type", 0, 0, 2, type), NoOperands("device-id", args)}) {
    if (!problem.empty()) return Usage(problem);
  }
  std::string id;
  const int status = DeviceIdentifierCache::GetInstance()->GetDeviceIdentifier(type, id);
  if (status != 0) {
    std::fprintf(stderr, "kivo_signin: no device identifier (status %d)\n", status);
    return 1;
  }
  std::printf("%s\n", id.c_str());
  return 0;
}

int CommandHash(const Args& args) {
  int type = 1;
  if (const std::string problem = IntOption(args, "type", 1, 0, 2, type); !problem.empty()) return Usage(problem);
  if (args.operands.size() > 1) return Usage("hash takes one FILE at most (" + args.operands[1] + ")");
  std::string input, digest;
  if (!ReadInput(args.operands.empty() ? "" : args.operands[0], input)) {
    std::fprintf(stderr, "kivo_signin: cannot read the input\n");
    return 1;
  }
  if (!HashGenerator().GenerateHash(type, input, digest)) {
    std::fprintf(stderr, "kivo_signin: no digest (empty input or unknown type)\n");
    return 1;
  }
  std::printf("%s\n", digest.c_str());
  return 0;
}

int CommandBase64(const Args& args) {
  if (args.operands.size() > 1) return Usage("base64 takes one FILE at most (" + args.operands[1] + ")");
  std::string input;
  if (!ReadInput(args.operands.empty() ? "" : args.operands[0], input)) {
    std::fprintf(stderr, "kivo_signin: cannot read the input\n");
    return 1;
  }
  EncodingUtils encoding;
  if (args.Has("decode")) {
    // Line breaks of wrapped Base64 text are not part of it.
    input.erase(std::remove_if(input.begin(), input.end(), [](char c) { return c == '\n' || c == '\r'; }),
                input.end());
    const std::string bytes = encoding.Base64Decode(input);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  if (input.size() > 0x7fffffffu) return 1;
  const int length = static_cast<int>(input.size());
  const std::string text = args.Has("url") ? encoding.Base64UrlEncode(bytes, length, false)
                                           : encoding.Base64Encode(bytes, length);
  std::printf("%s\n", text.c_str());
  return 0;
}

// Whether the watched file can be read now, as the watcher reads it: a regular file, never through a
// link.
bool WatchedFileReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

int CommandWatch(const Args& args) {
  if (args.operands.empty()) return Usage("watch needs a FILE");
  if (args.operands.size() > 1) return Usage("watch takes one FILE (" + args.operands[1] + ")");
  const std::string path = args.operands[0];
  // Signals are taken by this thread only; the watch runs on its own thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::mutex printing;
  std::atomic<bool> failed{false}, ended{false};
  VekFileWatcher watcher(path, [&](int status, const std::string& content) {
    std::lock_guard<std::mutex> lock(printing);
    if (status == 1) failed = true;
    if (content.empty()) {
      std::printf("%d\n", status);
    } else {
      std::printf("%d %s\n", status, content.c_str());
    }
    std::fflush(stdout);
  });
  std::thread watching([&] {
    watcher.StartWatching();
    ended = true;
    if (failed) kill(getpid(), SIGTERM);  // nothing to wait for
  });
  // Once the watch is in place, a file that cannot be read now is told at once; every later change
  // comes from the watch.
  for (int i = 0; i < 1000 && !watcher.IsRunning() && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (watcher.IsRunning() && !WatchedFileReadable(path)) {
    std::lock_guard<std::mutex> lock(printing);
    std::printf("2\n");
    std::fflush(stdout);
  }
  int received = 0;
  sigwait(&signals, &received);
  watcher.StopWatching();
  watching.join();
  if (failed) std::fprintf(stderr, "kivo_signin: cannot watch %s: its folder cannot be watched (missing?)\n",
                           path.c_str());
  return failed ? 1 : 0;
}

// Text from a server, made safe to print on a terminal.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out;
}

int CommandHttp(const Args& args) {
  const std::string method = args.Get("method");
  const std::string url = args.Get("url");
  int retries = 0, timeout = 60, secondMs = 1000;
  if (method.empty()) return Usage("http needs --method (GET, POST, PUT or DELETE)");
  if (url.empty()) return Usage("http needs --url");
  for (const std::string& problem :
       {NoOperands("http", args), kivo_tools::UrlProblem(url), IntOption(args, "retries", 0, 0, 100, retries),
        IntOption(args, "timeout", 60, 1, 86400, timeout), IntOption(args, "second-ms", 1000, 1, 1000000, secondMs)}) {
    if (!problem.empty()) return Usage(problem);
  }
  std::string body;
  if (method != "DELETE" && !::isatty(0) && !ReadInput("", body)) {
    std::fprintf(stderr, "kivo_signin: cannot read the body\n");
    return 1;
  }
  std::unique_ptr<HttpRequest> request;
  if (method == "POST" || method == "PUT") {
    request = HttpRestConnectorForPost(url, {}, {}, body);
    if (request && method == "PUT") request->requestData.method = kHttpPut;
  } else if (method == "GET") {
    request = HttpRestConnectorForGet(url, {}, {}, body, false);
  } else if (method == "DELETE") {
    request = HttpRestConnectorForDelete(url, {}, {});
  } else {
    return Usage("--method " + method + " is not GET, POST, PUT or DELETE");
  }
  if (!request) return Usage("--url needs an address");
  HttpClock::SetSecondLength(std::chrono::milliseconds(secondMs));
  HttpRestResponseData response;
  int32_t seconds = timeout;
  const HttpRequestStatus status = request->SendHttpRequestSync(response, seconds, static_cast<uint32_t>(retries));
  std::printf("status=%d\nhttpCode=%d\n", status, static_cast<int>(response.httpCode));
  for (const auto& header : response.headers)
    std::printf("header=%s: %s\n", Printable(header.first).c_str(), Printable(header.second).c_str());
  std::printf("bodySize=%zu\n", response.body.size());
  return status;
}

int CommandStorage(const Args& args) {
  if (args.operands.size() != 1 || !args.Has("service") || !args.Has("account")) {
    return Usage("storage save|get|delete --service S --account A [--device]");
  }
  const std::string& verb = args.operands[0];
  const std::string service = args.Get("service"), account = args.Get("account");
  const bool device = args.Has("device");
  auto storage = CreateDataStorage(0, {});
  if (!storage) return kStorageNoStorage;
  if (verb == "save") {
    std::string value;
    if (!ReadInput("", value)) return kStorageOther;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    const int status = device ? storage->SaveToDeviceStorage(service, account, value, nullptr, {})
                              : storage->SaveToUserStorage(service, account, value, nullptr, {});
    std::fill(value.begin(), value.end(), '\0');
    return status;
  }
  if (verb == "get") {
    std::string value;
    const int status = device ? storage->GetFromDeviceStorage(service, account, value, nullptr, {})
                              : storage->GetFromUserStorage(service, account, value, nullptr, {});
    if (status == kStorageSuccess) std::printf("%s\n", value.c_str());
    std::fill(value.begin(), value.end(), '\0');
    return status;
  }
  if (verb == "delete") {
    return device ? storage->DeleteFromDeviceStorage(service, account, true)
                  : storage->DeleteFromUserStorage(service, account, true);
  }
  return Usage("storage save|get|delete --service S --account A [--device]");
}

int CommandProxy(const Args& args) {
  if (args.operands.size() != 1) return Usage("proxy save [--persist] | get | clear");
  auto manager = VekLibFactory::GetInstance()->CreateStorageManager(1);
  const std::string& verb = args.operands[0];
  if (verb == "save") {
    std::string user, password;
    std::getline(std::cin, user);
    std::getline(std::cin, password);
    const int status = manager->SaveProxyCredentials(user, password, args.Has("persist"));
    std::fill(password.begin(), password.end(), '\0');
    return status;
  }
  if (verb == "get") {
    std::string user, password;
    const int status = manager->GetProxyCredentials(user, password);
    if (status == kStorageSuccess) std::printf("%s\n", user.c_str());
    std::fill(password.begin(), password.end(), '\0');
    return status;
  }
  if (verb == "clear") return StorageManager::ClearProxyCredentials() ? 0 : 1;
  return Usage("proxy save [--persist] | get | clear");
}

int CommandPrincipalItemName(const Args& args) {
  if (!args.operands.empty()) return Usage("principal-item-name");
  auto manager = VekLibFactory::GetInstance()->CreateStorageManager(1);
  std::printf("%s\n", StorageManager::PrincipalServiceName(manager->GetEnvironment()).c_str());
  return 0;
}

// ---- Identity service ----

// The token read from standard input, one final line feed (and carriage return) dropped.
bool ReadToken(std::string& token) {
  if (!ReadInput("", token)) return false;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return true;
}

std::unique_ptr<TyxConnector> MakeConnector(const Args& args, int& problem) {
  int environment = 5;
  if (!ParseInt(args.Get("env", "5"), environment) || (environment != 1 && environment != 2 && environment != 5)) {
    problem = Usage("--env " + args.Get("env") + " is not 1, 2 or 5");
    return nullptr;
  }
  VekLibFactory* context = VekLibFactory::GetInstance();
  context->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>("", "", "", "KSKT", "1.0", "", VekRuntimeConfig::kLibraryVersion,
                                                               "MAC", "10.15.7", environment));
  std::unique_ptr<TyxConnectorConfig> config = context->CreateTyxConnectorConfig("", "", "");
  if (args.Has("host")) config->host = args.Get("host");
  auto connector = std::make_unique<TyxConnector>(std::move(config));
  connector->SetThrottlingEnabled(args.Has("throttle"));
  return connector;
}

void PrintStatus(TyxConnectorStatus status) {
  std::printf("status=%d vek=%d\n", status, static_cast<int>(zubro::vek::VekCommonLib::ToVekStatusCode(status)));
}

// A token answer without its secrets: the user, the lifetime and whether each token came back.
std::string Summary(const std::string& json) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // What does not read as an object (also a text too deep for the reader) is shown redacted.
  try {
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject()) {
      return RedactLogText(json);
    }
  } catch (const std::exception&) {
    return RedactLogText(json);
  }
  for (const char* secret : {"access_token", "refresh_token"}) {
    if (root.isMember(secret)) root[secret] = "<present>";
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

int Repeats(const Args& args, int& count) {
  if (const std::string problem = IntOption(args, "repeat", 1, 1, 100000, count); !problem.empty()) {
    return Usage(problem);
  }
  return 0;
}

int CommandIdentity(const std::string& command, const Args& args) {
  int problem = 0;
  int repeat = 1;
  if (!args.operands.empty()) return Usage(command + " takes no operands");
  if ((problem = Repeats(args, repeat)) != 0) return problem;
  std::unique_ptr<TyxConnector> connector = MakeConnector(args, problem);
  if (!connector) return problem;
  if (command == "authorize-url") {
    if (!args.Has("device-id")) return Usage("authorize-url --device-id D");
    std::printf("%s\n", connector->GetDeviceAuthorizeUrl(args.Get("device-id")).c_str());
    return 0;
  }
  if (command == "logout-url") {
    std::printf("%s\n", connector->GetLogoutUrl().c_str());
    return 0;
  }
  std::string token;
  if (!ReadToken(token)) {
    std::fprintf(stderr, "kivo_signin: cannot read the token\n");
    return 1;
  }
  TyxConnectorStatus status = 0;
  for (int i = 0; i < repeat; ++i) {
    std::string out;
    if (command == "token") {
      status = connector->FetchAccessTokenFromDeviceToken(token, args.Get("device-id"), out, args.Has("force"));
      out = Summary(out);
    } else if (command == "profile") {
      status = connector->FetchProfile(token, out, args.Has("force"));
    } else if (command == "revoke") {
      status = connector->RevokeDeviceToken(token);
    } else {
      status = connector->FetchContinueToken(token, args.Get("target-client-id"), args.Get("target-scope"),
                                             args.Get("target-redirect-uri"), args.Get("target-response-type"), out);
    }
    PrintStatus(status);
    if (!out.empty()) std::printf("%s\n", out.c_str());
  }
  return status;
}

// ---- Library vocabulary and configuration ----

int CommandStatusText(const Args& args) {
  int value = 0;
  if (args.operands.size() != 1) return Usage("status-text needs one number N");
  if (!ParseInt(args.operands[0], value)) return Usage("N " + args.operands[0] + " is not a number");
  std::printf("%s\n", zubro::vek::GetVekStatusCodeCategory().message(value).c_str());
  return 0;
}

int CommandWorkflowNormalize(const Args& args) {
  if (!args.operands.empty()) return Usage("workflow-normalize takes no operands");
  std::string text, out;
  if (!ReadInput("", text)) return 1;
  bool ok = false;
  std::unique_ptr<zubro::vek::WorkflowEntity> workflow = zubro::vek::WorkflowEntity::FromJsonString(text, ok);
  if (!ok || !workflow || !workflow->ToJsonString(out)) {
    std::fprintf(stderr, "kivo_signin: not a workflow\n");
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

int ChosenEnvironment(const Args& args, int& environment) {
  int code = 6;
  if (!ParseInt(args.Get("code", "6"), code)) return Usage("--code " + args.Get("code") + " is not a number");
  if (code == kEnvDiscover) {
    if (!DiscoverEnvironment(environment)) environment = kEnvProduction;
  } else {
    environment = NormalizeEnvironment(code);
  }
  return 0;
}

int CommandEnv(const Args& args) {
  if (!args.operands.empty()) return Usage(NoOperands("env", args));
  int environment = 0;
  if (int problem = ChosenEnvironment(args, environment)) return problem;
  std::printf("%d\n", environment);
  return 0;
}

int CommandRuntimeConfig(const Args& args) {
  if (!args.operands.empty()) return Usage("runtime-config takes no operands");
  int code = 6;
  if (!ParseInt(args.Get("code", "6"), code)) return Usage("--code " + args.Get("code") + " is not a number");
  zubro::vek::VekAppLibConfig config;
  config.appId = args.Get("app-id", "KivoSignin");
  config.appVersion = args.Get("app-version", "1.0");
  config.clientId = args.Get("client-id");
  config.scope = args.Get("scope");
  config.environment = code;
  const auto result = zubro::vek::VekAppLib::GetInstance()->SetConfig(config);
  const VekRuntimeConfig* runtime = VekLibFactory::GetInstance()->GetRuntimeConfig();
  if (!zubro::vek::IsVekSuccess(result.status) || runtime == nullptr) {
    std::fprintf(stderr, "kivo_signin: %s\n", result.status.message().c_str());
    return 1;
  }
  const IZubroEndpointConfig* endpoints = runtime->GetEndpointConfig();
  std::printf("environment=%d\nclientId=%s\nclientSecret=%s\nscope=%s\nappId=%s\nappVersion=%s\n"
              "libVersion=%s\nosName=%s\nosVersion=%s\nidentityHost=%s\nworkflowServiceHost=%s\n"
              "ingestUrl=%s\nlogCollection=%s%s\nredirectOrigin=%s\nuserAgent=%s\nrunMode=%d\n",
              runtime->GetEnvironment(), runtime->GetClientId().c_str(),
              runtime->GetClientSecret().empty() ? "<none>" : "<set>", runtime->GetScope().c_str(),
              runtime->GetAppId().c_str(), runtime->GetAppVersion().c_str(), runtime->GetLibVersion().c_str(),
              runtime->GetOSName().c_str(), runtime->GetOSVersion().c_str(), runtime->GetTyxHost().c_str(),
              runtime->GetWorkflowServiceHost().c_str(), runtime->GetIngestUrl().c_str(),
              endpoints->GetLogCollectionHost().c_str(), endpoints->GetLogCollectionPath().c_str(),
              runtime->GetRedirectOrigin().c_str(), runtime->GetUserAgent().c_str(), result.result->runMode);
  return 0;
}

// ---- Usage events and the principal store ----

bool Configure(const Args& args) {
  int environment = 5;
  if (!ParseInt(args.Get("env", "5"), environment) || (environment != 1 && environment != 2 && environment != 5)) {
    return false;
  }
  VekLibFactory::GetInstance()->SetRuntimeConfig(std::make_unique<VekRuntimeConfig>(
      "", "", "", "KSKT", "1.0", "", VekRuntimeConfig::kLibraryVersion, "MAC", "10.15.7", environment));
  return true;
}

int CommandIngestBurst(const Args& args) {
  int count = 0, mode = 0, secondMs = 0, lingerMs = 0;
  if (!args.Has("count") || !args.Has("mode")) return Usage("ingest-burst needs --count and --mode");
  for (const std::string& problem :
       {NoOperands("ingest-burst", args), IntOption(args, "count", 0, 0, 1000000, count),
        IntOption(args, "mode", 0, -1000000, 1000000, mode), IntOption(args, "second-ms", 0, 0, 1000000, secondMs),
        IntOption(args, "linger-ms", 0, 0, 1000000, lingerMs)}) {
    if (!problem.empty()) return Usage(problem);
  }
  if (!Configure(args)) return Usage("--env " + args.Get("env") + " is not 1, 2 or 5");
  VekIngestManager::SetSecondLengthForTesting(std::chrono::milliseconds(secondMs));
  const bool hold = args.Has("hold");
  VekIngestManager::HoldWorkerForTesting(hold);
  VekLibFactory::StartIngest(mode);
  // Events are taken only once the worker runs.
  const auto started = std::chrono::steady_clock::now();
  while (VekIngestManager::GetState() != kIngestRunning && VekIngestManager::GetState() != kIngestOff &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < count; ++i) {
    SendConfiguredNetworkIngestEvent(21, 232, 500, 15, "/burst/" + std::to_string(i), "burst-" + std::to_string(i));
  }
  if (!hold) {
    const uint64_t batches = VekIngestManager::IsRunning() ? static_cast<uint64_t>(count) / 10 : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (VekIngestManager::PostedBatches() < batches && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
  }
  std::printf("state=%s queued=%zu posted=%llu\n", VekIngestManager::GetStateName(VekIngestManager::GetState()).c_str(),
              VekIngestManager::QueueSize(), static_cast<unsigned long long>(VekIngestManager::PostedBatches()));
  const auto queued = VekIngestManager::QueuedEvents();
  if (!queued.empty()) {
    if (auto* event = dynamic_cast<VekIngestNetworkEvent*>(queued.front().get()))
      std::printf("oldest=%s\n", event->apiName.c_str());
  }
  VekLibFactory::ShutdownIngest();
  VekIngestManager::HoldWorkerForTesting(false);
  return 0;
}

int CommandPrincipal(const std::string& command, const Args& args) {
  if (args.operands.size() != 1 || !Configure(args)) return Usage(command + " save|get|delete|remove");
  const std::string& verb = args.operands[0];
  VekLibFactory* context = VekLibFactory::GetInstance();
  std::unique_ptr<IUserPrincipalMgr> manager = context->CreateUserPrincipalManager();
  int status = 0;
  if (command == "principal" && verb == "save") {
    std::string token;
    if (!ReadToken(token)) return 1;
    status = manager->SaveUserPrincipal(token, "");
    std::fill(token.begin(), token.end(), '\0');
  } else if (command == "principal" && verb == "get") {
    auto principal = manager->GetUserPrincipal(status);
    if (principal) std::printf("user_id=%s\n", principal->GetUserId().c_str());
  } else if (command == "principal" && verb == "delete") {
    status = manager->DeleteUserPrincipal();
  } else if (command == "profile-info" && verb == "save") {
    std::string info;
    if (!ReadToken(info)) return 1;
    status = manager->SaveUserProfileInfo(info, context->GetIdentifierForTyxInteraction(false));
    std::fill(info.begin(), info.end(), '\0');
  } else if (command == "profile-info" && verb == "get") {
    std::string info;
    status = manager->GetUserProfileInfo(info);
    if (status == 0) std::printf("%s\n", info.c_str());
    std::fill(info.begin(), info.end(), '\0');
  } else if (command == "profile-info" && verb == "remove") {
    status = manager->RemoveUserProfileInfo();
  } else {
    return Usage(command + " save|get|" + (command == "principal" ? "delete" : "remove"));
  }
  std::printf("status=%d\n", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  auto isHelp = [&](int i) {
    return i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0);
  };
  if (isHelp(at)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (at < argc && (std::strcmp(argv[at], "--config") == 0 || std::strncmp(argv[at], "--config=", 9) == 0)) {
    std::string path;
    if (argv[at][8] == '=') {
      path = argv[at] + 9;
    } else if (at + 1 < argc) {
      path = argv[++at];
    } else {
      return Usage(kivo_tools::NeedsValue("--config") + " (a file)");
    }
    ++at;
    if (!DeploymentConfig::Load(path)) {
      std::fprintf(stderr, "kivo_signin: cannot read the configuration file %s\n", path.c_str());
      return 2;
    }
  }
  if (at >= argc) return Usage("a COMMAND is needed");
  // "--help" (or "help") as the command, or "--help" as the command's first argument.
  if (isHelp(at) || std::strcmp(argv[at], "help") == 0 || isHelp(at + 1)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string command = argv[at];
  Args args;
  std::string problem;
  int result = 2;
  if (command == "controller") return CommandController(argc - at - 1, argv + at + 1);
  if (command == "log") {
    if (!Parse(argc, argv, at + 1, {"level", "component", "error-id"}, {}, args, problem)) return Usage(problem);
    result = CommandLog(args);
  } else if (command == "device-id") {
    if (!Parse(argc, argv, at + 1, {"type"}, {}, args, problem)) return Usage(problem);
    result = CommandDeviceId(args);
  } else if (command == "hash") {
    if (!Parse(argc, argv, at + 1, {"type"}, {}, args, problem)) return Usage(problem);
    result = CommandHash(args);
  } else if (command == "base64") {
    if (!Parse(argc, argv, at + 1, {}, {"decode", "url"}, args, problem)) return Usage(problem);
    result = CommandBase64(args);
  } else if (command == "storage") {
    if (!Parse(argc, argv, at + 1, {"service", "account"}, {"device"}, args, problem)) return Usage(problem);
    result = CommandStorage(args);
  } else if (command == "proxy") {
    if (!Parse(argc, argv, at + 1, {}, {"persist"}, args, problem)) return Usage(problem);
    result = CommandProxy(args);
  } else if (command == "principal-item-name") {
    if (!Parse(argc, argv, at + 1, {}, {}, args, problem)) return Usage(problem);
    result = CommandPrincipalItemName(args);
  } else if (command == "watch") {
    if (!Parse(argc, argv, at + 1, {}, {}, args, problem)) return Usage(problem);
    result = CommandWatch(args);
  } else if (command == "http") {
    if (!Parse(argc, argv, at + 1, {"method", "url", "retries", "timeout", "second-ms"}, {}, args, problem))
      return Usage(problem);
    result = CommandHttp(args);
  } else if (command == "token" || command == "profile" || command == "revoke" || command == "continue-token" ||
             command == "authorize-url" || command == "logout-url") {
    if (!Parse(argc, argv, at + 1,
               {"device-id", "repeat", "env", "host", "target-client-id", "target-scope", "target-redirect-uri",
                "target-response-type"},
               {"force", "throttle"}, args, problem))
      return Usage(problem);
    result = CommandIdentity(command, args);
  } else if (command == "status-text" || command == "workflow-normalize" || command == "env" ||
             command == "runtime-config") {
    if (!Parse(argc, argv, at + 1, {"code", "app-id", "app-version", "client-id", "scope"}, {}, args, problem))
      return Usage(problem);
    if (command == "status-text") result = CommandStatusText(args);
    else if (command == "workflow-normalize") result = CommandWorkflowNormalize(args);
    else if (command == "env") result = CommandEnv(args);
    else result = CommandRuntimeConfig(args);
  } else if (command == "ingest-burst") {
    if (!Parse(argc, argv, at + 1, {"count", "mode", "second-ms", "linger-ms", "env"}, {"hold"}, args, problem))
      return Usage(problem);
    result = CommandIngestBurst(args);
  } else if (command == "principal" || command == "profile-info") {
    if (!Parse(argc, argv, at + 1, {"env"}, {}, args, problem)) return Usage(problem);
    result = CommandPrincipal(command, args);
  } else if (command == "facade") {
    result = CommandFacade(argc, argv, at + 1);
  } else if (command == "installer-road") {
    result = CommandInstallerRoad(argc, argv, at + 1);
  } else if (command == "sso-watch") {
    result = CommandSsoWatch(argc, argv, at + 1);
  } else if (command == "browser") {
    result = CommandBrowser(argc, argv, at + 1);
  } else if (command == "log-upload-pass") {
    result = CommandLogUploadPass(argc, argv, at + 1);
  } else {
    return Usage(command.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(command) : kivo_tools::UnknownCommand(command));
  }
  VekLibFactory::Shutdown();
  return result;
}
