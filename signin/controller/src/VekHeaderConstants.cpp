#include "signin/controller/VekHeaderConstants.h"

#include <json/json.h>

#include "platform/DeploymentConfig.h"

namespace zubro::vekcontroller::VekHeaderConstants {

namespace {

// The intercept URL as a JSON string literal, with "%" doubled so that it stays literal in the format.
std::string QuotedInterceptUrl() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string quoted =
      Json::writeString(builder, Json::Value(DeploymentConfig::Get(DeploymentConfig::kInstallerInterceptUrl)));
  std::string escaped;
  for (char c : quoted) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

}  // namespace

const std::string& LocallyStoredWorkflowTemplate() {
  static const std::string* text = new std::string(
      std::string("{\"chainedWorkflow\" : false, \"entryResourceId\" : \"%s\", \"entryQueryString\" : \"%s\", "
                  "\"id\" : \"%s\", \"instanceId\" : \"<guid>\", \"interceptUrl\" : ") +
      QuotedInterceptUrl() + ", \"type\" : \"%s\", \"version\" : %d, \"workflowIdCode\" : %d}");
  return *text;
}

}  // namespace zubro::vekcontroller::VekHeaderConstants
