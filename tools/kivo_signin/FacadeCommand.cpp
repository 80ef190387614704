// kivo_signin facade OP: one identity operation of the configured library facade. Prints
// "status=<n>" (the library status) and redacted facts only; tokens are read from standard input only.
//
//   facade access-token [--force]     an access token for the stored principal
//   facade cached-token               the cached access token of the stored principal
//   facade principal                  the stored principal (its user id; whether a device token is there)
//   facade authorize                  the authorisation result on standard input (the URL the sign-in
//                                     page redirected to, or a bare device token) stores the principal
//   facade invalidate                 local sign-out
//   facade workflow KIND [--warm]     a workflow: signin (the profile provider's latest answer),
//                                     manage_account, error_notification [--error-code C]
//                                     [--error-message M], alternate_user [--client-id C] [--scope S],
//                                     adhoc --workflow-id I [--workflow-version V]; --warm fetches an
//                                     access token first, as after a profile query
//   (all: [--env 1|2|5] [--locale L])
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "../common/ToolArguments.h"
#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/platform/TextUtils.h"
#include "signin/services/NUWorkflowMgr.h"
#include "signin/services/VekAppLib.h"
#include "signin/services/VekLibFactory.h"
#include "signin/services/VekStatusCode.h"
#include "signin/services/WorkflowEntity.h"

using namespace zubro::vek;
using namespace zubro::vek::internal;

namespace {

const char* kFacadeUsage =
    "usage: kivo_signin facade access-token [--force] | cached-token | principal | authorize | invalidate |\n"
    "       workflow signin|manage_account|error_notification|alternate_user|adhoc [--warm]\n"
    "       [--error-code C] [--error-message M] [--client-id C] [--scope S] [--workflow-id I]\n"
    "       [--workflow-version V]   (all: [--env 1|2|5] [--locale L]; tokens on standard input)\n";

int FacadeUsage(const std::string& problem) { return kivo_tools::UsageError("kivo_signin", problem, kFacadeUsage); }

void Wipe(std::string& text) {
  for (char& c : text) c = '\0';
  text.clear();
}

const char* Presence(const std::string& text) { return text.empty() ? "absent" : "present"; }

// The facts of a workflow JSON text that may be shown: its type, id and the redacted entry URL.
void PrintWorkflow(const std::string& json) {
  if (json.empty()) {
    std::printf("workflow=none\n");
    return;
  }
  bool ok = false;
  std::unique_ptr<WorkflowEntity> workflow = WorkflowEntity::FromJsonString(json, ok);
  if (!ok || !workflow) {
    std::printf("workflow=unreadable\n");
    return;
  }
  std::printf("workflow.type=%s\nworkflow.id=%s\nworkflow.entryUrl=%s\nworkflow.interceptUrl=%s\n",
              workflow->GetType().c_str(), workflow->GetId().c_str(), RedactLogText(workflow->GetEntryUrl()).c_str(),
              RedactLogText(workflow->GetInterceptUrl()).c_str());
}

bool Configure(const std::map<std::string, std::string>& options) {
  auto get = [&options](const char* name, const char* fallback) {
    auto it = options.find(name);
    return it == options.end() ? std::string(fallback) : it->second;
  };
  const std::string env = get("env", "5");
  if (env != "1" && env != "2" && env != "5") return false;
  VekAppLibConfig config;
  config.appId = "KivoSignin";
  config.appVersion = "1.0";
  config.environment = std::stoi(env);
  VekAppLib* lib = VekAppLib::GetInstance();
  lib->SetAppRuntimeConfig(VekAppRuntimeConfig(get("locale", "en_US"), "Kivo Signin", "1.0"));
  return IsVekSuccess(lib->SetConfig(config).status);
}

int Finish(int status) {
  std::printf("status=%d\n", status);
  return status == 0 ? 0 : 1;
}

int Workflow(const std::string& kind, const std::map<std::string, std::string>& options) {
  auto get = [&options](const char* name) {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  };
  VekAppLib* lib = VekAppLib::GetInstance();
  if (options.count("warm") != 0) lib->TyxAccessToken(false, false);
  if (kind == "signin") {
    auto answer = lib->GetLatestVekProfile(nullptr, 0, kProfileSignIn);
    const int status = answer.status.value();
    const std::string workflow =
        answer.result && answer.result->GetProfileResult() ? answer.result->GetProfileResult()->GetWorkflow() : "";
    std::printf("status=%d\nresponseType=%d\n", status, answer.result ? answer.result->GetResponseType() : 9);
    PrintWorkflow(workflow);
    return status == 0 ? 0 : 1;
  }
  std::unique_ptr<NUWorkflowMgr> manager = VekLibFactory::GetInstance()->CreateNUWorkflowMgr();
  if (!manager) return Finish(501);
  std::string json;
  int status = 0;
  if (kind == "manage_account") {
    status = static_cast<int>(manager->GetManageAccountWorkflow(json));
  } else if (kind == "error_notification") {
    status = static_cast<int>(
        NUWorkflowMgr::ToVekStatus(manager->GetErrorWorkflow(get("error-code"), get("error-message"), json)));
  } else if (kind == "alternate_user") {
    status = static_cast<int>(
        NUWorkflowMgr::ToVekStatus(manager->GetAlternateUserWorkflow(get("client-id"), get("scope"), json)));
  } else if (kind == "adhoc") {
    AdhocWorkflowRequest request;
    request.workflowId = get("workflow-id");
    request.workflowVersion = get("workflow-version");
    status = static_cast<int>(NUWorkflowMgr::ToVekStatus(manager->GetAdhocWorkflow(request, json)));
  } else {
    return FacadeUsage("unknown workflow kind " + kind);
  }
  std::printf("status=%d\n", status);
  PrintWorkflow(json);
  return status == 0 ? 0 : 1;
}

}  // namespace

// The "facade" command; `at` is the index of the operation in argv.
int CommandFacade(int argc, char** argv, int at) {
  if (at >= argc) return FacadeUsage("facade needs an operation");
  const std::string op = argv[at];
  if (op.rfind("-", 0) == 0) return FacadeUsage(kivo_tools::UnknownOption(op));
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;
  static const char* const kValued[] = {"env", "locale", "error-code", "error-message", "client-id",
                                        "scope", "workflow-id", "workflow-version"};
  for (int i = at + 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--force" || a == "--warm") {
      options[a.substr(2)] = "";
      continue;
    }
    bool known = false;
    for (const char* name : kValued) {
      if (a == std::string("--") + name) {
        if (i + 1 >= argc) return FacadeUsage(kivo_tools::NeedsValue(a));
        options[name] = argv[++i];
        known = true;
      }
    }
    if (known) continue;
    if (a.rfind("--", 0) == 0) return FacadeUsage(kivo_tools::UnknownOption(a));
    operands.push_back(a);
  }
  if ((op == "workflow") != (operands.size() == 1) || operands.size() > 1) {
    return FacadeUsage(op == "workflow" ? "workflow needs one kind" : op + " takes no operands");
  }
  if (!Configure(options)) return FacadeUsage("--env takes 1, 2 or 5");
  VekAppLib* lib = VekAppLib::GetInstance();

  if (op == "access-token") {
    auto result = lib->TyxAccessToken(options.count("force") != 0, false);
    std::string token = result.result ? result.result->accessTokenResponse : std::string();
    const int status = Finish(result.status.value());
    std::printf("token=%s\n", Presence(token));
    Wipe(token);
    if (result.result) Wipe(result.result->accessTokenResponse);
    return status;
  }
  if (op == "cached-token") {
    auto [status, token] = lib->TyxCachedAccessToken();
    const int exit = Finish(status.value());
    std::printf("token=%s\n", Presence(token));
    Wipe(token);
    return exit;
  }
  if (op == "principal") {
    auto result = lib->GetPrincipal();
    const int exit = Finish(result.status.value());
    if (result.result) {
      std::printf("user_id=%s\ndevice_token=%s\n", result.result->userId.c_str(),
                  Presence(result.result->deviceToken));
      Wipe(result.result->deviceToken);
    }
    return exit;
  }
  if (op == "authorize") {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.pop_back();
    std::string response = input;
    if (input.find("://") == std::string::npos) {
      // A bare device token: the URL the sign-in page would have redirected to.
      const VekRuntimeConfig* runtime = VekLibFactory::GetInstance()->GetRuntimeConfig();
      std::string encoded;
      QueryStringUtils::UrlEncodeString(input, encoded);
      response = (runtime ? runtime->GetRedirectOrigin() : std::string()) + "/?device_token=" + encoded;
      Wipe(encoded);
    }
    Wipe(input);
    WorkflowResult result("signin", "kivo-signin", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", response);
    Wipe(response);
    const int exit = Finish(lib->ProcessAuthorizationResult(result).status.value());
    result.SetResponse(std::string());
    return exit;
  }
  if (op == "invalidate") return Finish(lib->HandleTokenInvalidation() ? 0 : 503);
  if (op == "workflow") return Workflow(operands[0], options);
  return FacadeUsage("unknown facade operation " + op);
}
