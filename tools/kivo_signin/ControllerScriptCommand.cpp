// kivo_signin controller --script FILE: a scripted sign-in through the sign-in controller, built as the
// installer builds it. One step a line; blank lines and lines starting with "#" are skipped:
//   signin           a sign-in request; waits for its sign-in page (or data)
//   authorize        reads one line, a device token, from standard input and has the controller
//                    authorise it as the result of the last sign-in page ("?device_token=" at its
//                    intercept URL)
//   continue [TEXT]  finishes the last sign-in page: the request runs on with the result
//                    "<interceptUrl>?workflow_completed=true" (TEXT in place of the query); waits for
//                    the request's next callback
//   token [force]    an access-token request; waits for its callback
//   profile          a profile request; waits for its callback
// The steps start once the controller's first profile request has called back (as the installer
// waits for it). Prints each callback ("callback <data|workflow> request=N by=<request|controller>"),
// each workflow's "id" and "workflowIdCode", and each step's result status. Tokens are never printed.
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "signin/controller/VekController.h"
#include "signin/foundation/logging/LogRedaction.h"

namespace {

using zubro::vek::WorkflowResult;
using zubro::vekcontroller::VekController;

// The script's view of the controller's callbacks: every call is printed and remembered, and a step
// waits for one that carries its request number.
class CallbackLog {
 public:
  void Record(const char* kind, const char* by, unsigned long id) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::printf("callback %s request=%lu by=%s\n", kind, id, by);
    std::fflush(stdout);
    seen_.push_back({kind, id});
    changed_.notify_all();
  }
  // The kind of the first callback for `id` not yet taken ("" on time-out).
  std::string Await(unsigned long id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string kind;
    changed_.wait_for(lock, limit, [&] {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->second == id) {
          kind = it->first;
          seen_.erase(it);
          return true;
        }
      }
      return false;
    });
    return kind;
  }
  // Waits for any callback at all; false on time-out.
  bool AwaitAny(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !seen_.empty(); });
  }
  // Drops the callbacks of `id` still remembered (the controller's copies of a data notification).
  void Forget(unsigned long id) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(seen_, [id](const auto& entry) { return entry.second == id; });
  }
  void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, unsigned long>> seen_;
};

// The members of a workflow the script prints or answers with.
struct ShownWorkflow {
  bool parsed = false;
  std::string id, instanceId, version, type, interceptUrl, workflowIdCode;
};

std::string Text(const Json::Value& root, const char* name) {
  const Json::Value& value = root[name];
  if (value.isString()) return value.asString();
  if (value.isIntegral()) return std::to_string(value.asLargestInt());
  return {};
}

ShownWorkflow ReadWorkflow(const std::string& json) {
  ShownWorkflow shown;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (json.empty() || !reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject()) {
    return shown;
  }
  shown.parsed = true;
  shown.id = Text(root, "id");
  shown.instanceId = Text(root, "instanceId");
  shown.version = Text(root, "version");
  shown.type = Text(root, "type");
  shown.interceptUrl = Text(root, "interceptUrl");
  shown.workflowIdCode = Text(root, "workflowIdCode");
  return shown;
}


std::string Redacted(const std::string& text) { return zubro::vek::internal::RedactLogText(text); }

class ScriptRun {
 public:
  ScriptRun(VekController& controller, CallbackLog& log, std::chrono::milliseconds limit)
      : controller_(controller), log_(log), limit_(limit) {}

  // Runs one step; false ends the script (an unknown step, or input that is missing).
  bool Step(const std::string& verb, const std::string& argument) {
    if (verb == "signin") return SignIn();
    if (verb == "authorize") return Authorize();
    if (verb == "continue") return Continue(argument);
    if (verb == "token") return Token(argument);
    if (verb == "profile") return Profile();
    log_.Print("error unknown step " + Redacted(verb));
    return false;
  }

 private:
  // Waits for the request's callback; prints the workflow it brought or the request's status.
  void Follow(const char* step, unsigned long id, bool tokenRequest) {
    const std::string kind = log_.Await(id, limit_);
    if (kind.empty()) {
      log_.Print(std::string("timeout ") + step + " request=" + std::to_string(id));
      return;
    }
    if (kind == "workflow") {
      const std::string json = controller_.GetWorkflow(id);
      const ShownWorkflow shown = ReadWorkflow(json);
      log_.Print("workflow request=" + std::to_string(id) + " id=" + Redacted(shown.id) +
                 " workflowIdCode=" + (shown.workflowIdCode.empty() ? "-" : Redacted(shown.workflowIdCode)));
      if (shown.parsed && !tokenRequest) last_ = shown;
      log_.Forget(id);
      return;
    }
    log_.Forget(id);
    const int status = tokenRequest ? controller_.GetTyxAccessToken(id).status.value()
                                    : controller_.GetProfile(id).status.value();
    log_.Print(std::string("status ") + step + " request=" + std::to_string(id) + " status=" + std::to_string(status));
  }

  bool SignIn() {
    const unsigned long id = controller_.SignInWithoutSpinner();
    log_.Print("step signin request=" + std::to_string(id));
    Follow("signin", id, false);
    return true;
  }

  bool Authorize() {
    std::string token;
    if (!std::getline(std::cin, token)) {
      log_.Print("error authorize needs a device token on standard input");
      return false;
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    log_.Print(std::string("step authorize workflow=") + (last_.parsed ? Redacted(last_.id) : "-") +
               " token=" + (token.empty() ? "absent" : "present"));
    const WorkflowResult result(last_.id, last_.instanceId, last_.version, last_.type,
                                last_.interceptUrl + "?device_token=" + token);
    const auto answer = controller_.ProcessAuthorizationResultSync(result);
    log_.Print("status authorize status=" + std::to_string(answer.status.value()));
    return true;
  }

  bool Continue(const std::string& query) {
    const std::string response = last_.interceptUrl + "?" + (query.empty() ? "workflow_completed=true" : query);
    const auto request = controller_.GetRequestForWorkflowId(last_.instanceId);
    const unsigned long id = request ? request->requestId : 0;
    log_.Print("step continue request=" + std::to_string(id) +
               " workflow=" + (last_.parsed ? Redacted(last_.id) : "-"));
    controller_.ContinueRequestAfterWorkflow(
        WorkflowResult(last_.id, last_.instanceId, last_.version, last_.type, response));
    if (id != 0) Follow("continue", id, false);
    return true;
  }

  bool Token(const std::string& argument) {
    if (!argument.empty() && argument != "force") {
      log_.Print("error token takes nothing or \"force\"");
      return false;
    }
    const unsigned long id =
        controller_.GetTyxAccessToken([this](unsigned long n) { log_.Record("data", "request", n); },
                                      [this](unsigned long n) { log_.Record("workflow", "request", n); },
                                      argument == "force");
    log_.Print("step token request=" + std::to_string(id));
    if (id != 0) Follow("token", id, true);
    return true;
  }

  bool Profile() {
    const unsigned long id = controller_.GetProfile([this](unsigned long n) { log_.Record("data", "request", n); },
                                                    [this](unsigned long n) { log_.Record("workflow", "request", n); });
    log_.Print("step profile request=" + std::to_string(id));
    if (id != 0) Follow("profile", id, false);
    return true;
  }

  VekController& controller_;
  CallbackLog& log_;
  std::chrono::milliseconds limit_;
  ShownWorkflow last_;
};

}  // namespace

// Runs the script at `path` against a controller of `config`; each step waits at most `stepSeconds`
// for its callback. 0 when every step ran, 1 when the script stopped early, 2 for an unreadable script.
int RunControllerScript(const std::string& path, const zubro::vek::VekAppLibConfig& config, const std::string& locale,
                        long stepSeconds) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kivo_signin: cannot read the script %s\n", path.c_str());
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> steps;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string verb, argument;
    words >> verb;
    if (verb.empty() || verb[0] == '#') continue;
    words >> argument;
    steps.emplace_back(verb, argument);
  }

  CallbackLog log;
  int result = 0;
  {
    VekController controller(config);
    const auto initial =
        controller.InitializeProfileUpdates([&log](unsigned long id) { log.Record("data", "controller", id); },
                                            [&log](unsigned long id) { log.Record("workflow", "controller", id); },
                                            5000);
    log.Print("init status=" + std::to_string(initial.status.value()));
    controller.InitializeWorkflows(zubro::vek::VekAppRuntimeConfig(locale, "Zubro Installer", config.appVersion),
                                   false);
    // As the installer does, the first profile request is answered before anything else is asked.
    if (!log.AwaitAny(std::chrono::seconds(stepSeconds))) log.Print("timeout init");
    ScriptRun run(controller, log, std::chrono::seconds(stepSeconds));
    for (const auto& [verb, argument] : steps) {
      if (!run.Step(verb, argument)) {
        result = 1;
        break;
      }
    }
  }
  return result;
}
