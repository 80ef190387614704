/*
 * Builds workflow records for pages shipped in the bundle and interprets the spinner instructions
 * a workflow carries. For a local page, the bundled index.html is turned into a file address, a
 * query is attached, and the height is picked from the workflow code. The factory functions return
 * null when the page cannot be found, so callers must check. The spinner functions change the
 * workflow they are given, which makes their result depend on whether they ran before.
 */
#include "signin/browser/VekWorkflowUtil.h"

#include <sys/stat.h>

#include <json/reader.h>
#include <json/value.h>

#include <cctype>
#include <sstream>

#include "platform/DeploymentConfig.h"
#include "signin/browser/BrowserLog.h"
#include "signin/controller/WorkflowCode.h"
#include "signin/foundation/logging/VekLog.h"
#include "signin/foundation/platform/TextUtils.h"

namespace kivo::signin_browser {

using zubro::vek::WorkflowDimensions;
using zubro::vek::WorkflowEntity;
using zubro::vek::internal::QueryStringUtils;
using zubro::vekcontroller::WorkflowCode;
namespace vl = zubro::vek::internal;

namespace {

constexpr const char* kComponent = "VekWorkflowUtil";
constexpr const char* kLocalType = "LOCALLY_STORED_WORKFLOW";
constexpr int kLocalPageWidth = 800;
// Largest workflow JSON read for a local page.
constexpr size_t kMaxWorkflowJsonBytes = 1024 * 1024;


// Characters a file address keeps as they are.
bool KeepInFileUrl(unsigned char c) {
  return std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
}

// Shared by the code pages and the JSON-described pages, so both get the same type, the 800 width
// and ABORT.
std::unique_ptr<WorkflowEntity> LocalRecord(const std::string& version, const std::string& instanceId,
                                            const std::string& id, const std::string& entryUrl,
                                            const std::string& interceptUrl, int height) {
  return std::make_unique<WorkflowEntity>(kLocalType, version, instanceId, id, entryUrl, "", interceptUrl, false,
                                          zubro::vek::ABORT, nullptr, "", nullptr, nullptr,
                                          std::make_unique<WorkflowDimensions>(kLocalPageWidth, height), nullptr);
}

std::unique_ptr<WorkflowEntity> CreateCodePage(const std::string& bundlePath, const std::string& locale,
                                               const std::string& applicationName, WorkflowCode code,
                                               const std::string& id) {
  const std::string page = VekWorkflowUtil::GetLocalResourceUrl(bundlePath, "index", "html");
  if (page.empty()) return nullptr;
  // The page receives the code as its message text, for example workflow=BROWSER_NAV_ERROR, so
  // changing that message changes the address the page sees.
  const std::string name = zubro::vekcontroller::make_error_code(code).message();
  const std::map<std::string, std::string> query = {
      {"locale", locale}, {"application", applicationName}, {"workflow", name}};
  const std::string entry = page + "?" + QueryStringUtils::BuildQueryFromMap(query);
  BrowserLog(vl::kLogInfo, kComponent, "", "Showing Local Workflow with ID : %s", name.c_str());
  // InterceptOrigin strips trailing slashes, so adding one here leaves exactly one at the end.
  // These pages are sized as a first showing, with retry false.
  return LocalRecord("1", "<guid>", id, entry, InterceptOrigin() + "/", VekWorkflowUtil::LocalPageHeight(static_cast<int>(code), false));
}

}  // namespace

std::string InterceptOrigin() {
  std::string origin = ::DeploymentConfig::Get(::DeploymentConfig::kSigninInterceptOrigin);
  // The redirect origin is a fallback for when the sign-in setting is empty; with both empty the
  // result is empty too.
  if (origin.empty()) origin = ::DeploymentConfig::Get(::DeploymentConfig::kVekRedirectOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string VekWorkflowUtil::GetLocalResourceUrl(const std::string& bundlePath, const std::string& name,
                                                 const std::string& extension) {
  const std::string path = bundlePath + "/" + "ui" + "/" + name + "." + extension;
  struct stat info {};
  // A relative bundle path or a file that stat cannot reach gives an empty string, which the
  // callers treat as having no page.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &info) != 0) return "";
  std::string url = "file://";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (KeepInFileUrl(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      // The two hex digits are the high and low half of the byte: a space, 0x20, becomes %20, so
      // /opt/My App turns into /opt/My%20App.
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    }
  }
  return url;
}

// Appends to out without clearing it. A delimiter at the very end adds no empty item, while two in
// a row do add one between them.
void VekWorkflowUtil::SplitString(const std::string& text, char delimiter, std::vector<std::string>& out) {
  std::istringstream stream(text);
  std::string item;
  while (std::getline(stream, item, delimiter)) out.push_back(item);
}

VekWorkflowUtil::QueryMap VekWorkflowUtil::ParseUrlQuery(const std::string& url) {
  QueryMap map;
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return map;
  std::string query = url.substr(mark + 1);
  // The fragment is cut off so that it does not end up in the last value.
  const size_t hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  std::vector<std::string> items;
  SplitString(query, '&', items);
  for (const std::string& item : items) {
    std::vector<std::string> parts;
    SplitString(item, '=', parts);
    // SplitString gives one part for both "a" and "a=", so each maps to an empty value. An item of
    // three or more parts, such as a=b=c, is left out. Names and values are stored as written,
    // without percent-decoding.
    if (parts.size() == 1 && !parts[0].empty()) {
      map.emplace(parts[0], "");
    } else if (parts.size() == 2) {
      map.emplace(parts[0], parts[1]);
    }
  }
  return map;
}

// The retry flag matters for codes 24 and 25 alone: code 24 gives 325 at first and 375 on a retry.
int VekWorkflowUtil::LocalPageHeight(int code, bool retry) {
  switch (code) {
    case 0:
      return 325;
    case 1:
    case 2:
    case 6:
    case 7:
      return 375;
    case 3:
    case 4:
    case 5:
      return 400;
    case 24:
    case 25:
      return retry ? 375 : 325;
    default:
      return 300;  // above 25, negative (absent), and the codes without a page
  }
}

std::unique_ptr<WorkflowEntity> VekWorkflowUtil::CreateNetworkErrorWorkflow(const std::string& bundlePath,
                                                                           const std::string& locale,
                                                                           const std::string& applicationName) {
  return CreateCodePage(bundlePath, locale, applicationName, WorkflowCode::BROWSER_NAV_ERROR, "ls_workflow");
}

std::unique_ptr<WorkflowEntity> VekWorkflowUtil::CreateProxyAuthWorkflow(const std::string& bundlePath,
                                                                        const std::string& locale,
                                                                        const std::string& applicationName) {
  return CreateCodePage(bundlePath, locale, applicationName, WorkflowCode::PROXY_AUTH_REQUIRED_SYSTEM_PREF,
                        "PROXY_AUTH_REQUIRED");
}

std::unique_ptr<WorkflowEntity> VekWorkflowUtil::CreateLocalWorkflow(const WorkflowEntity& source,
                                                                    const std::string& workflowJson,
                                                                    const std::string& bundlePath) {
  // Logged ahead of the checks below, so this line can appear even when null is returned.
  BrowserLog(vl::kLogInfo, kComponent, "", "Showing Local Workflow with ID : %s", source.GetId().c_str());
  // Checked before parsing, so an oversized text costs no parsing work; exactly 1048576 bytes
  // still passes.
  if (workflowJson.size() > kMaxWorkflowJsonBytes) return nullptr;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(workflowJson);
  try {
    // The object check has to come before the lookups by key, because jsoncpp raises an error for
    // a key lookup on an array or a number.
    if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject()) return nullptr;
  } catch (const std::exception&) {
    return nullptr;  // too deep a document
  }
  auto text = [&root](const char* key) {
    // A missing key or a value of another type counts as empty text, so none of the three fields
    // is mandatory.
    const Json::Value& v = root[key];
    return v.isString() ? v.asString() : std::string();
  };
  const std::string resource = text("entryResourceId");
  const std::string query = text("entryQueryString");
  const std::string intercept = text("interceptUrl");
  const Json::Value& codeValue = root["workflowIdCode"];
  // -1 stands for an absent or non-integer code and leads LocalPageHeight to its default of 300.
  const int code = codeValue.isInt() ? codeValue.asInt() : -1;
  const bool retry = query.find("again=true") != std::string::npos;
  const std::string page = GetLocalResourceUrl(bundlePath, "index", "html");
  if (page.empty()) return nullptr;
  std::string encoded;
  QueryStringUtils::EncodeUrlQuery(query, encoded);
  // The parts are joined with no separator, unlike in CreateCodePage, which writes the question
  // mark itself. Version, instance id and id come from the source, so the local page keeps the
  // identity of the workflow it stands for.
  return LocalRecord(source.GetVersion(), source.GetInstanceId(), source.GetId(), page + resource + encoded, intercept,
                     LocalPageHeight(code, retry));
}

// Returns true when no spinner is to be shown, the reverse of AppendSpinnerContent. The caption is
// cleared first, so it stays empty unless the content supplies text.
bool VekWorkflowUtil::GetSpinnerContent(WorkflowEntity& workflow, std::string& caption) {
  const std::string content = workflow.GetInitialContent();
  caption.clear();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (content.rfind("SPINNER_NONE", 0) == 0) {
    BrowserLog(vl::kLogDebug, kComponent, "", "Not showing spinner as received SPINNER_NONE from server");
    return true;
  }
  if (content.rfind("SPINNER_FIRST", 0) == 0) {
    // SPINNER_FIRST has 13 characters and one separator follows, so the text starts at index 14:
    // "SPINNER_FIRST:Wait" yields "Wait". With 14 characters or fewer there is no text, yet the
    // spinner is still shown.
    if (content.size() > 14) {
      QueryStringUtils::UrlEncodeString(content.substr(14), caption);
      BrowserLog(vl::kLogDebug, kComponent, "", "Showing spinner with content as %s", caption.c_str());
    } else {
      BrowserLog(vl::kLogDebug, kComponent, "", "Showing spinner without any text");
    }
    // Clearing the content makes the instruction work once: a second call on the same workflow no
    // longer finds SPINNER_FIRST and returns true.
    workflow.SetInitialContent("");
    return false;
  }
  BrowserLog(vl::kLogError, kComponent, "", "Received unknown spinner content %s, treating as SPINNER_NONE",
             content.c_str());
  return true;
}

// Returns true when the spinner should be shown, and false for a null workflow. The address is
// changed only if there is a caption, but the workflow's content may be cleared either way.
bool VekWorkflowUtil::AppendSpinnerContent(const std::shared_ptr<WorkflowEntity>& workflow, std::string& spinnerUrl) {
  if (!workflow) return false;
  std::string caption;
  const bool show = !GetSpinnerContent(*workflow, caption);
  if (show && !caption.empty()) {
    // An address that already has a query gets the caption as a further parameter; otherwise the
    // caption starts the query.
    spinnerUrl += spinnerUrl.find('?') != std::string::npos ? "&content=" : "?content=";
    spinnerUrl += caption;
  }
  return show;
}

}  // namespace kivo::signin_browser
