/*
 * Reads proxy settings from the process environment, and holds the proxy manager and the stack of
 * idle connections that downloads share. Proxy settings travel as shared read-only snapshots, so a
 * reader keeps the one it got while a refresh swaps the pointer. The container has a proxy
 * manager, and accepts returned connections, from init or openHTTPConnection until close. Each of
 * the two classes guards its state with its own mutex.
 */
#include "download_engine/RIRGlobalSessionsContainer.h"

#include <cstdlib>

#include "download_engine/RIRPreference.h"

namespace {
// The order of the names is their precedence. A variable set to an empty string counts as unset,
// so an empty https_proxy still lets HTTPS_PROXY through.
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}
}  // namespace

ProxyDictionary ProxyDictionary::fromEnvironment() {
  ProxyDictionary dict;
  const std::string all = FirstEnv({"all_proxy", "ALL_PROXY"});
  dict.httpProxy = FirstEnv({"http_proxy"});  // upper-case HTTP_PROXY is not trusted (it can be a CGI header)
  if (dict.httpProxy.empty()) dict.httpProxy = all;
  dict.httpsProxy = FirstEnv({"https_proxy", "HTTPS_PROXY"});
  if (dict.httpsProxy.empty()) dict.httpsProxy = all;
  dict.noProxy = FirstEnv({"no_proxy", "NO_PROXY"});
  return dict;
}

ProxyManager::ProxyManager() { obtainProxySettings(); }

void ProxyManager::obtainProxySettings() {
  auto dict = std::make_shared<const ProxyDictionary>(ProxyDictionary::fromEnvironment());
  std::lock_guard<std::mutex> lock(mutex_);
  dict_ = std::move(dict);
}

// Ends the pinning done by setGProxyDict and reads the environment again. The inner block frees
// mutex_ first, because obtainProxySettings locks the same non-recursive mutex.
void ProxyManager::proxyHasChanged() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fixed_ = false;
  }
  obtainProxySettings();
}

std::shared_ptr<const ProxyDictionary> ProxyManager::gProxyDict() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dict_;
}

// Pins this dictionary: while fixed_ is set, currentProxyDict returns it without looking at the
// environment.
void ProxyManager::setGProxyDict(std::shared_ptr<const ProxyDictionary> dict) {
  std::lock_guard<std::mutex> lock(mutex_);
  dict_ = std::move(dict);
  fixed_ = true;
}

std::shared_ptr<const ProxyDictionary> ProxyManager::currentProxyDict() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fixed_) return dict_;
  }
  // The environment is read without the lock, so fixed_ is tested again below: a dictionary pinned
  // in the meantime wins. Equal settings keep the old snapshot and so the same pointer.
  ProxyDictionary now = ProxyDictionary::fromEnvironment();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fixed_ && (!dict_ || !(*dict_ == now))) dict_ = std::make_shared<const ProxyDictionary>(std::move(now));
  return dict_;
}

bool RIRGlobalSessionsContainer::init(RIRPreference* preference, ErrorStruct& error) {
  if (preference == nullptr) {
    error.errorType = RIR_ERROR_INVALID_INPUT;
    error.isResumable = true;
    error.message = "Input preference is null";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  preference_ = preference;
  proxyManager_ = std::make_shared<ProxyManager>();
  return true;
}

bool RIRGlobalSessionsContainer::openHTTPConnection() {
  auto fresh = std::make_shared<ProxyManager>();
  std::lock_guard<std::mutex> lock(mutex_);
  proxyManager_ = std::move(fresh);
  idle_.clear();  // connections that waited through a pause are not trusted; new ones are opened
  return true;
}

// Hands out the connection kept last, and null when none is waiting.
std::shared_ptr<void> RIRGlobalSessionsContainer::takeIdleConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.empty()) return nullptr;
  std::shared_ptr<void> connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void RIRGlobalSessionsContainer::keepIdleConnection(std::shared_ptr<void> connection) {
  if (!connection) return;
  std::shared_ptr<void> dropped;  // closed outside the lock
  // Locals are destroyed in reverse order, so this guard unlocks before "dropped" lets go of the
  // connection.
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a proxy manager the container is closed or not yet opened, and a connection that comes
  // back late must not be stored.
  if (idle_.size() >= kMaxIdleConnections || !proxyManager_) {
    dropped = std::move(connection);
    return;
  }
  idle_.push_back(std::move(connection));
}

size_t RIRGlobalSessionsContainer::idleConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::shared_ptr<ProxyManager> RIRGlobalSessionsContainer::getProxyManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxyManager_;
}

bool RIRGlobalSessionsContainer::close() {
  // Declared before the guard for the same reason: the idle connections are released after mutex_
  // is unlocked.
  std::vector<std::shared_ptr<void>> idle;
  std::lock_guard<std::mutex> lock(mutex_);
  proxyManager_.reset();
  idle.swap(idle_);
  return true;
}
