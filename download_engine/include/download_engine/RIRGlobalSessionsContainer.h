#pragma once
// HTTPHeader (one extra request header field), ProxyManager (the current system proxy settings)
// and RIRGlobalSessionsContainer (the session's connection holder, which hands the proxy manager to
// every HTTP communicator).
#include <atomic>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

#include "download_engine/RIRTypes.h"

class RIRPreference;

class HTTPHeader {
 public:
  HTTPHeader() = default;
  HTTPHeader(std::string name, std::string value) : headerName_(std::move(name)), headerValue_(std::move(value)) {}

  const std::string& headerName() const { return headerName_; }
  void setHeaderName(const std::string& name) { headerName_ = name; }
  const std::string& headerValue() const { return headerValue_; }
  void setHeaderValue(const std::string& value) { headerValue_ = value; }

  bool operator==(const HTTPHeader&) const = default;

 private:
  std::string headerName_;
  std::string headerValue_;
};

// The proxy settings of the system. On this platform they are the environment's http_proxy,
// https_proxy, all_proxy and no_proxy (lower case first, then upper case).
struct ProxyDictionary {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  bool operator==(const ProxyDictionary&) const = default;
  // The proxy for a URL of the given scheme; empty for a direct connection.
  const std::string& proxyFor(bool secure) const { return secure ? httpsProxy : httpProxy; }
  static ProxyDictionary fromEnvironment();
};

class ProxyManager {
 public:
  // Initialises the manager and runs obtainProxySettings.
  ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Copies the current system proxy settings.
  void obtainProxySettings();
  // Copies the settings again (the system announced a change).
  void proxyHasChanged();
  // The dictionary last copied. A stream keeps its own reference, so a change never releases a
  // dictionary that a stream is using.
  std::shared_ptr<const ProxyDictionary> gProxyDict() const;
  // Replaces the dictionary; it is taken as it is and is no longer refreshed from the system.
  void setGProxyDict(std::shared_ptr<const ProxyDictionary> dict);
  // The dictionary for a new stream: the system settings are looked at again (this platform
  // announces no changes), unless the dictionary was set with setGProxyDict.
  std::shared_ptr<const ProxyDictionary> currentProxyDict();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProxyDictionary> dict_;
  bool fixed_ = false;
};

class RIRGlobalSessionsContainer {
 public:
  RIRGlobalSessionsContainer() = default;

  // No preferences: errorType -10, resumable, "Input preference is null"; false.
  bool init(RIRPreference* preference, ErrorStruct& error);
  // A fresh proxy manager takes the place of the current one (streams keep theirs).
  bool openHTTPConnection();
  std::shared_ptr<ProxyManager> getProxyManager() const;
  bool close();
  RIRPreference* getPreference() const { return preference_; }

  // Most idle connections kept for the session's next requests.
  static constexpr size_t kMaxIdleConnections = 64;
  // A connection a finished request left open (owned by the HTTP layer; its deleter closes it), or
  // null. A new proxy manager, and the close, drop every idle connection.
  std::shared_ptr<void> takeIdleConnection();
  void keepIdleConnection(std::shared_ptr<void> connection);
  size_t idleConnectionCount() const;

  // While set, every request of the session ends at its next look (within a read slice): a close
  // asked for from another thread does not wait for an answer that may take minutes to come.
  void stopRequests(bool stop) { requestsStopped_.store(stop); }
  bool requestsStopped() const { return requestsStopped_.load(); }

  // The download's server is far (its first answer waited DownloadGlobalData::slowLinkWaitMicros or
  // more): a new connection costs two waits for an answer, more than any limit of its segments.
  void setFarLink(bool far) { farLink_.store(far); }
  bool farLink() const { return farLink_.load(); }

 private:
  std::atomic<bool> farLink_{false};
  std::atomic<bool> requestsStopped_{false};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<void>> idle_;
  std::shared_ptr<ProxyManager> proxyManager_;
  RIRPreference* preference_ = nullptr;
};
