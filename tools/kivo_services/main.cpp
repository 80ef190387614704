// kivo_services: the loopback stand-in for the vendor's web services, for tests, benchmarks and the
// demo.
//
//   kivo_services --cert C --key K [--http] --port P --root DIR --log FILE [--scenario FILE]
//                 [--lifetime S] [--pages]
//
// Listens on 127.0.0.1 only (HTTPS with the given certificate and key; plain HTTP with --http, where
// it also answers proxy-form requests such as "GET http://host/path"; it has no CONNECT). Port 0
// picks a free port. Prints "port=<n>" once it listens, writes one JSON line per request to the log
// (method, path, query, headers, body, answer; the values of Authorization and
// Proxy-Authorization and of every cookie masked; "connection" is the client's port; "id" numbers the
// requests from 1), and ends after S seconds (default 300) or on SIGTERM/SIGINT. When an answer's body
// has ended (sent whole, cut by a scenario, or ended by the client), one more line {"id": N, "served":
// BYTES} gives the body bytes actually written for request N; a line with "method" is a request.
//
// With --pages the instance stands for the sign-in page origins (redirect origin, installer intercept
// URL, intercept origin): any GET answers a small page; nothing else is served.
//
// The scenario (JSON, see Scenario.cpp) comes from --scenario and can be replaced at run time with
// "POST /_control/scenario".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/ToolArguments.h"
#include "Services.h"

namespace {

using kivo::services::Context;
using kivo::services::Reply;
using kivo::services::Rule;

// A request log of one JSON object per line, appended with one write per line.
class RequestLog {
 public:
  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  }
  void write(const Json::Value& entry) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, entry) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::mutex mutex_;
};

// The credentials of an authorisation header never reach the log: only its scheme does.
// A scheme with no credentials after it ("Bearer ", which the server may trim to "Bearer") holds
// nothing to hide and is logged as sent.
std::string MaskCredentials(const std::string& value) {
  if (strcasecmp(value.c_str(), "Bearer") == 0 || strcasecmp(value.c_str(), "Bearer ") == 0) return value;
  const size_t space = value.find(' ');
  return (space == std::string::npos ? std::string() : value.substr(0, space + 1)) + "****";
}

bool IsSecretHeader(const std::string& name) {
  return strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0;
}

// Cookie values never reach the log either (a page's token rides in one): only their names do.
std::string MaskCookies(const std::string& value) {
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string pair = value.substr(start, end - start);
    const size_t eq = pair.find('=');
    out += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + "****";
    if (end == value.size()) break;
    out += ";";
    start = end + 1;
  }
  return out;
}

// Secrets in a form body or a query (tokens, client secrets, codes) never reach the log: their values
// are replaced by "****"; the other fields are logged as sent.
std::string MaskFormSecrets(const std::string& body) {
  static const char* const kSecret[] = {"client_secret", "refresh_token", "device_token", "code",
                                        "bearer_token",  "token",         "access_token"};
  if (body.find('=') == std::string::npos || body.find('{') == 0) return body;
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      for (const char* name : kSecret)
        if (pair.compare(0, eq, name) == 0) pair = pair.substr(0, eq + 1) + "****";
    }
    out += pair;
    if (amp == std::string::npos) break;
    out += "&";
    start = amp + 1;
  }
  return out;
}

// The path of an origin-form or proxy-form target, without scheme, host and query.
std::string RequestPath(const httplib::Request& request) {
  std::string path = request.path;
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    const size_t slash = path.find('/', path.find("://") + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  const size_t query = path.find('?');
  if (query != std::string::npos) path.resize(query);
  return path;
}

std::string RawQuery(const httplib::Request& request) {
  const size_t mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

// An address as the log shows it: the secrets of its query masked (a page's address may carry a
// device token).
std::string MaskQueryOf(const std::string& address) {
  const size_t mark = address.find('?');
  return mark == std::string::npos ? address : address.substr(0, mark + 1) + MaskFormSecrets(address.substr(mark + 1));
}

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(value >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(k[((value << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Sleeps `ms` milliseconds in short steps; false when the server is stopping.
bool Pause(std::chrono::microseconds total, const std::atomic<bool>& stopping) {
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping.load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(20)));
  }
  return !stopping.load();
}

class Dispatcher {
 public:
  Dispatcher(Context& context, RequestLog& log) : context_(context), log_(log) {}

  void handle(const httplib::Request& request, httplib::Response& response) {
    // Ranges are answered by the services themselves; the library must not cut the answer again.
    const_cast<httplib::Request&>(request).ranges.clear();
    const std::string path = RequestPath(request);
    Reply reply;
    std::optional<Rule> rule;
    if (path == "/_control/scenario") {
      control(request, reply);
    } else {
      rule = takeRule(path);
      answer(request, path, rule, reply);
    }
    const uint64_t id = nextId_++;
    record(request, path, reply, id);
    send(request, reply, rule, response, id);
  }

 private:
  void control(const httplib::Request& request, Reply& reply) {
    if (request.method != "POST") return reply.text(405, "POST a scenario\n");
    kivo::services::Scenario scenario;
    std::string error;
    if (!kivo::services::ParseScenario(request.body, scenario, error)) return reply.text(400, error + "\n");
    std::lock_guard<std::mutex> lock(context_.mutex);
    context_.scenario = std::move(scenario);
    reply.text(200, "scenario replaced\n");
  }

  std::optional<Rule> takeRule(const std::string& path) {
    std::lock_guard<std::mutex> lock(context_.mutex);
    for (Rule& rule : context_.scenario.rules) {
      if (path.rfind(rule.prefix, 0) != 0) continue;
      if (rule.times != 0 && rule.used >= rule.times) continue;
      ++rule.used;
      return rule;
    }
    return std::nullopt;
  }

  void answer(const httplib::Request& request, const std::string& path, const std::optional<Rule>& rule,
              Reply& reply) {
    if (rule && !rule->proxyUser.empty()) {
      const std::string expected = "Basic " + Base64(rule->proxyUser + ":" + rule->proxyPassword);
      if (request.get_header_value("Proxy-Authorization") != expected) {
        reply.text(407, "proxy authentication required\n");
        reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"kivo\"");
        return;
      }
    }
    if (rule && rule->stallMs > 0 && !Pause(std::chrono::milliseconds(rule->stallMs), *context_.stopping))
      return reply.text(503, "stopping\n");
    if (rule && !rule->body.empty()) {
      reply.text(rule->status != 0 ? rule->status : 200, rule->body);
      reply.repeat = rule->bodyRepeat;
      return;
    }
    if (rule && rule->status != 0) return reply.text(rule->status, "scenario status\n");
    httplib::Request view = request;
    if (rule && rule->noRanges) view.headers.erase("Range");
    if (context_.pagesOnly) {
      kivo::services::HandlePageOrigin(view, path, context_, reply);
    } else {
      for (const auto& group : kivo::services::ServiceGroups())
        if (group.handle(view, path, context_, reply)) break;
    }
    if (rule && rule->noRanges) {
      for (auto it = reply.headers.begin(); it != reply.headers.end();)
        it = strcasecmp(it->first.c_str(), "Accept-Ranges") == 0 ? reply.headers.erase(it) : it + 1;
    }
  }

  void record(const httplib::Request& request, const std::string& path, const Reply& reply, uint64_t id) {
    Json::Value entry(Json::objectValue);
    entry["id"] = static_cast<Json::UInt64>(id);
    entry["method"] = request.method;
    entry["path"] = path;
    entry["query"] = MaskFormSecrets(RawQuery(request));  // a redirect address carries a device token
    Json::Value headers(Json::objectValue);
    for (const auto& [name, value] : request.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      // A Referer is the address of the page that asked.
      const std::string shown = IsSecretHeader(name)                      ? MaskCredentials(value)
                                : strcasecmp(name.c_str(), "Cookie") == 0  ? MaskCookies(value)
                                : strcasecmp(name.c_str(), "Referer") == 0 ? MaskQueryOf(value)
                                                                           : value;
      headers[name] = headers.isMember(name) ? headers[name].asString() + ", " + shown : shown;
    }
    entry["headers"] = headers;
    entry["body"] = MaskFormSecrets(request.body);
    entry["answer"] = reply.status;
    entry["connection"] = request.remote_port;
    log_.write(entry);
  }

  // The line that closes request `id`: the body bytes actually written for it.
  static void recordServed(RequestLog& log, uint64_t id, uint64_t served) {
    Json::Value entry(Json::objectValue);
    entry["id"] = static_cast<Json::UInt64>(id);
    entry["served"] = static_cast<Json::UInt64>(served);
    log.write(entry);
  }

  void send(const httplib::Request& request, Reply& reply, const std::optional<Rule>& rule,
            httplib::Response& response, uint64_t id) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    const uint64_t length = reply.bodyLength();
    if (length == 0) {
      response.set_content("", reply.contentType);
      recordServed(log_, id, 0);
      return;
    }
    if (request.method == "HEAD") {
      // The library sends the headers of a provider's answer without calling it.
      response.set_content_provider(length, reply.contentType,
                                    [](size_t, size_t, httplib::DataSink&) { return false; });
      recordServed(log_, id, 0);
      return;
    }
    auto source = std::make_shared<Source>();
    if (!reply.file.empty()) {
      source->fd = ::open(reply.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (source->fd < 0) {
        response.status = 500;
        response.headers.clear();
        const std::string text = "cannot read the file\n";
        response.set_content(text, "text/plain");
        recordServed(log_, id, text.size());
        return;
      }
    }
    source->body = std::move(reply.body);
    source->repeat = reply.repeat;
    source->fileOffset = reply.fileOffset;
    source->resourceOffset = reply.resourceOffset;
    if (rule) {
      source->dropAfter = rule->dropAfter;
      source->corruptAt = rule->corruptAt;
      source->rateLimit = rule->rateLimit;
    }
    std::atomic<bool>* stopping = context_.stopping;
    response.set_content_provider(
        length, reply.contentType,
        [source, length, stopping](size_t offset, size_t, httplib::DataSink& sink) {
          if (stopping->load() || offset >= length) return false;
          if (source->dropAfter >= 0 && offset >= static_cast<uint64_t>(source->dropAfter)) return false;
          uint64_t n = std::min<uint64_t>(length - offset, 256 * 1024);
          if (source->dropAfter >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(source->dropAfter) - offset);
          if (source->rateLimit > 0) n = std::min<uint64_t>(n, std::max<uint64_t>(source->rateLimit / 20, 1));
          std::string chunk;
          if (source->fd >= 0) {
            chunk.resize(n);
            const ssize_t got = ::pread(source->fd, chunk.data(), n, static_cast<off_t>(source->fileOffset + offset));
            if (got <= 0) return false;
            chunk.resize(static_cast<size_t>(got));
          } else if (source->repeat > 1) {
            const size_t size = source->body.size();
            chunk.reserve(n);
            for (uint64_t at = offset; chunk.size() < n;) {
              const size_t from = static_cast<size_t>(at % size);
              const size_t take = static_cast<size_t>(std::min<uint64_t>(n - chunk.size(), size - from));
              chunk.append(source->body, from, take);
              at += take;
            }
          } else {
            chunk = source->body.substr(offset, n);
          }
          if (source->corruptAt >= 0) {
            const uint64_t at = static_cast<uint64_t>(source->corruptAt);
            const uint64_t first = source->resourceOffset + offset;
            if (at >= first && at < first + chunk.size()) chunk[at - first] = static_cast<char>(chunk[at - first] ^ 0xFF);
          }
          if (source->rateLimit > 0 &&
              !Pause(std::chrono::microseconds(chunk.size() * 1000000 / source->rateLimit), *stopping))
            return false;
          if (!sink.write(chunk.data(), chunk.size())) return false;
          source->served += chunk.size();
          return true;
        },
        // The library lets go of the provider once the body has ended, however it ended.
        [source, id, &log = log_](bool) { recordServed(log, id, source->served); });
  }

  struct Source {
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    std::string body;
    uint64_t fileOffset = 0, resourceOffset = 0;
    uint64_t repeat = 1;
    int64_t dropAfter = -1, corruptAt = -1;
    uint64_t rateLimit = 0;
    uint64_t served = 0;  // body bytes the sink took
  };

  Context& context_;
  RequestLog& log_;
  std::atomic<uint64_t> nextId_{1};
};

const char* kUsage =
    "usage: kivo_services --cert C --key K [--http] --port P --root DIR --log FILE [--scenario FILE]\n"
    "                     [--lifetime S] [--pages]\n"
    "  --cert C, --key K   the server's certificate and private key (PEM; not needed with --http)\n"
    "  --http              plain HTTP instead of HTTPS (also proxy-form requests)\n"
    "  --port P            port on 127.0.0.1 (0 .. 65535; 0 picks a free one, printed as \"port=<n>\")\n"
    "  --root DIR          the folder the services serve from (packages, applications, workflows)\n"
    "  --log FILE          one JSON line per request, credentials masked, and one line with\n"
    "                      the body bytes served when its answer ends\n"
    "  --scenario FILE     failures and answers to stage (JSON; replaceable at POST /_control/scenario)\n"
    "  --lifetime S        seconds until the server ends by itself (default 300)\n"
    "  --pages             answer as the sign-in page origins only\n"
    "  -h, --help          this text\n"
    "Exit status: 0 after its lifetime or SIGTERM/SIGINT; 2 a bad argument, a file that cannot be used or a\n"
    "port that cannot be had.\n";

int Usage(const std::string& message) { return kivo_tools::UsageError("kivo_services", message, kUsage); }

// An argument whose file cannot be used, or a port that cannot be had: named, without the usage text.
int Failure(const std::string& message) {
  fprintf(stderr, "kivo_services: %s\n", message.c_str());
  return 2;
}

// Whether a file can be opened for reading (the certificate and key files).
bool Readable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, root, logPath, scenarioPath;
  long port = -1, lifetime = 300;
  bool http = false, pages = false;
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
    } else if (arg == "--http") {
      http = true;
    } else if (arg == "--pages") {
      pages = true;
    } else if (arg == "--cert") {
      if (!value(cert)) return Usage(kivo_tools::NeedsValue(arg));
    } else if (arg == "--key") {
      if (!value(key)) return Usage(kivo_tools::NeedsValue(arg));
    } else if (arg == "--root") {
      if (!value(root)) return Usage(kivo_tools::NeedsValue(arg));
    } else if (arg == "--log") {
      if (!value(logPath)) return Usage(kivo_tools::NeedsValue(arg));
    } else if (arg == "--scenario") {
      if (!value(scenarioPath)) return Usage(kivo_tools::NeedsValue(arg));
    } else if (arg == "--port" || arg == "--lifetime") {
      if (!value(text)) return Usage(kivo_tools::NeedsValue(arg) + " (a number)");
      uint64_t number = 0;
      const std::string problem = arg == "--port" ? kivo_tools::NumberProblem(arg + " " + text, text, 0, 65535, number)
                                                  : kivo_tools::NumberProblem(arg + " " + text, text, 0, 86400, number);
      if (!problem.empty()) return Usage(problem);
      (arg == "--port" ? port : lifetime) = static_cast<long>(number);
    } else {
      return Usage(arg.rfind("-", 0) == 0 ? kivo_tools::UnknownOption(arg) : "unexpected argument " + arg);
    }
  }
  if (port < 0) return Usage("--port is required (0: a free port)");
  if (root.empty()) return Usage("--root is required");
  if (const std::string problem = kivo_tools::FolderProblem("--root " + root, root); !problem.empty()) {
    return Usage(problem);
  }
  if (logPath.empty()) return Usage("--log is required");
  if (!http && (cert.empty() || key.empty())) return Usage("--cert and --key are required without --http");
  if (!http) {
    for (const auto& [option, path] : {std::pair<std::string, std::string>{"--cert", cert}, {"--key", key}}) {
      if (!Readable(path)) return Failure("cannot read the " + option.substr(2) + " file " + path);
    }
  }

  Context context;
  std::atomic<bool> stopping{false};
  context.root = root;
  context.plainHttp = http;
  context.pagesOnly = pages;
  context.stopping = &stopping;
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in) return Failure("cannot read the scenario file " + scenarioPath);
    if (!kivo::services::ParseScenario(text.str(), context.scenario, error)) {
      return Failure("bad scenario in " + scenarioPath + ": " + error);
    }
  }
  RequestLog log;
  if (!log.open(logPath)) return Failure("cannot open the log " + logPath + " as a regular file of this user");

  // SIGTERM and SIGINT are taken by the main thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (http)
    server = std::make_unique<httplib::Server>();
  else
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) {
    return Failure("cannot use the certificate " + cert + " with the key " + key +
                   " (both PEM, the key the certificate's own)");
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_payload_max_length(64 * 1024 * 1024);
  // Answers leave at once: a kept-alive connection does not hold a small answer's last piece back
  // until the client's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  Dispatcher dispatcher(context, log);
  auto handler = [&dispatcher](const httplib::Request& req, httplib::Response& res) { dispatcher.handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  server->Patch(".*", handler);

  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                        : (server->bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound <= 0) return Failure("cannot listen on 127.0.0.1 port " + std::to_string(port));
  std::thread listener([&] { server->listen_after_bind(); });
  // A stop before the listener runs would be lost and leave it accepting for ever.
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  printf("port=%d\n", bound);
  fflush(stdout);

  struct timespec timeout {};
  timeout.tv_sec = lifetime;
  while (sigtimedwait(&signals, nullptr, &timeout) < 0 && errno == EINTR) {
  }
  stopping.store(true);
  server->stop();
  listener.join();
  return 0;
}
