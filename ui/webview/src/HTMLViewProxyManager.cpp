/*
 * Keeps one pair of proxy credentials for the process and the list of web views to be told when it
 * changes. Views join and leave through the static add and remove calls; the manager is created on
 * first use and destroyed, credentials included, when the last view is removed. Where both locks
 * are held, the instance lock is taken first and the manager's own second.
 */
#include "webview/HTMLViewProxyManager.h"

#include <algorithm>
#include <memory>

namespace kivo::webview {
namespace {
// Guards the instance pointer; the instance's own mutex guards its fields.
std::mutex gInstanceMutex;
std::unique_ptr<HTMLViewProxyManager> gInstance;
}  // namespace

HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (!gInstance) gInstance.reset(new HTMLViewProxyManager());
  return gInstance.get();
}

HTMLViewProxyManager* HTMLViewProxyManager::existingInstance() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  return gInstance.get();
}

void HTMLViewProxyManager::setProxyCrdentials(const std::string& user, const std::string& password) {
  std::vector<ProxyAuthClient*> views;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    authProxyUserName = user;
    authProxyPassword = password;
    views = webViewInstances;
  }
  // Called without the lock: mutex_ is not recursive, so a client that reads the credentials back
  // through the getters here would otherwise deadlock.
  for (auto* v : views) v->proxyCredentialsChanged();
}

std::string HTMLViewProxyManager::getProxyUsername() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authProxyUserName;
}

std::string HTMLViewProxyManager::getProxyPassword() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authProxyPassword;
}

std::vector<ProxyAuthClient*> HTMLViewProxyManager::getWebViewInstances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webViewInstances;
}

void HTMLViewProxyManager::addWebViewReference(ProxyAuthClient* view) {
  auto* m = getHTMLViewProxyManagerInstance();
  std::lock_guard<std::mutex> lock(m->mutex_);
  if (std::find(m->webViewInstances.begin(), m->webViewInstances.end(), view) ==
      m->webViewInstances.end())
    m->webViewInstances.push_back(view);
}

void HTMLViewProxyManager::removeWebViewReference(ProxyAuthClient* view) {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (!gInstance) return;
  bool empty;
  {
    std::lock_guard<std::mutex> l(gInstance->mutex_);
    auto& list = gInstance->webViewInstances;
    list.erase(std::remove(list.begin(), list.end(), view), list.end());
    empty = list.empty();
  }
  // The inner lock has already ended, because the reset destroys the mutex it held.
  if (empty) gInstance.reset();
}

// Reads both values under one lock so that they belong together, and never creates the manager.
// Without a manager, or with an empty user name, it returns false and leaves the outputs
// untouched.
bool HTMLViewProxyManager::currentCredentials(std::string* user, std::string* password) {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (!gInstance) return false;
  std::lock_guard<std::mutex> l(gInstance->mutex_);
  if (gInstance->authProxyUserName.empty()) return false;
  *user = gInstance->authProxyUserName;
  *password = gInstance->authProxyPassword;
  return true;
}

}  // namespace kivo::webview
