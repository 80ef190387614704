#pragma once
// VekWorkflowUtil: workflows of the embedded sign-in browser's local pages (the network-error page,
// the proxy-credentials page and pages a workflow JSON names), the query map of an address, and
// whether and with which caption a workflow's first page is covered by the spinner page.
//
// The local pages are "ui/index.html" of the offline bundle folder, opened with a query that names
// the page; they end their workflow or ask for an action by navigating to the intercept address.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "signin/services/WorkflowEntity.h"

namespace kivo::signin_browser {

// The https origin of the maker's sign-in pages (the deployment's "signinInterceptOrigin", without a
// trailing "/"); when the deployment names none, the sign-in redirect origin is used.
std::string InterceptOrigin();

class VekWorkflowUtil {
 public:
  using QueryMap = std::map<std::string, std::string>;

  // "file://" address of <bundle>/ui/<name>.<extension>, or "" when no file is there.
  static std::string GetLocalResourceUrl(const std::string& bundlePath, const std::string& name,
                                         const std::string& extension);
  // The query of an address (cut at "#") as a map; values as they stand; the first value of a key wins.
  static QueryMap ParseUrlQuery(const std::string& url);
  // Items of `text` separated by `delimiter`, appended to `out` (no item for an empty text or a
  // final delimiter; adjacent delimiters give an empty item).
  static void SplitString(const std::string& text, char delimiter, std::vector<std::string>& out);

  static std::unique_ptr<zubro::vek::WorkflowEntity> CreateNetworkErrorWorkflow(const std::string& bundlePath,
                                                                               const std::string& locale,
                                                                               const std::string& applicationName);
  static std::unique_ptr<zubro::vek::WorkflowEntity> CreateProxyAuthWorkflow(const std::string& bundlePath,
                                                                            const std::string& locale,
                                                                            const std::string& applicationName);
  static std::unique_ptr<zubro::vek::WorkflowEntity> CreateLocalWorkflow(const zubro::vek::WorkflowEntity& source,
                                                                        const std::string& workflowJson,
                                                                        const std::string& bundlePath);

  // Window height of a local page by workflow code (`retry`: its query asks "again=true").
  static int LocalPageHeight(int workflowCode, bool retry);

  // True when no spinner is to be shown. A "SPINNER_FIRST" content is used once: it is cleared.
  static bool GetSpinnerContent(zubro::vek::WorkflowEntity& workflow, std::string& caption);
  // True when the spinner is to be shown; a caption is appended to `spinnerUrl` as "content".
  static bool AppendSpinnerContent(const std::shared_ptr<zubro::vek::WorkflowEntity>& workflow,
                                   std::string& spinnerUrl);
};

}  // namespace kivo::signin_browser
