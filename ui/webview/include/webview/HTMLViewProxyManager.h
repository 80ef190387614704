#pragma once
// The process's proxy credentials for the web views' requests, and the views that use them. Created
// on first use; gone when the last view leaves, taking the credentials with it. The views answer
// proxy challenges (never a site's own) with these credentials; nothing is cached.
#include <mutex>
#include <string>
#include <vector>

namespace kivo::webview {

// A web view that answers proxy challenges; told when the credentials change.
class ProxyAuthClient {
 public:
  virtual ~ProxyAuthClient() = default;
  virtual void proxyCredentialsChanged() = 0;
};

class HTMLViewProxyManager {
 public:
  // The manager, created when there is none.
  static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();
  // The manager when there is one, else null (no manager: no challenge is answered).
  static HTMLViewProxyManager* existingInstance();

  void setProxyCrdentials(const std::string& user, const std::string& password);
  std::string getProxyUsername() const;
  std::string getProxyPassword() const;
  std::vector<ProxyAuthClient*> getWebViewInstances() const;

  static void addWebViewReference(ProxyAuthClient* view);
  // The last view removed ends the manager and forgets the credentials.
  static void removeWebViewReference(ProxyAuthClient* view);

  // Both credentials in one read; false without a manager or with an empty user name.
  static bool currentCredentials(std::string* user, std::string* password);

 private:
  HTMLViewProxyManager() = default;
  mutable std::mutex mutex_;
  std::string authProxyUserName;
  std::string authProxyPassword;
  std::vector<ProxyAuthClient*> webViewInstances;
};

}  // namespace kivo::webview
