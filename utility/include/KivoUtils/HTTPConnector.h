#pragma once
// KivoUtils::HTTPConnector: the installer's synchronous HTTP client.
//
// One connector sends one request at a time on the calling thread and blocks until the answer is
// complete, the request's time-out expires or the request is cancelled (CancelRequest with the
// connector's current cancel-port GUID). Proxies come from the environment (http_proxy, https_proxy,
// no_proxy); a proxy that asks for authentication gets the credentials set on the connector (Basic,
// Digest or NTLM). TLS peers are always verified, against the system store or the CA file set with
// SetTrustedCAFile. The outcome is one integer result code:
//
//   0          exchange complete, HTTP status below 400
//   2          time-out
//   4          invalid arguments (empty URL or method)
//   5          cancelled, or the request could not be built or sent
//   65 .. 70   transport errors by kind: 65 connection (socket level), 66 name resolution,
//              67 network services, 68 HTTP protocol, 69 proxy configuration, 70 any other
//   97 .. 99   certificate errors: 97 root not trusted, 98 no root certificate, 99 expired
//   190        the proxy requires authentication (407)
//   191        proxy authentication failed after the retries
//   400 .. 599 the HTTP status of the answer (407 excepted)
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace KivoUtils {

// One request, filled by the caller and only read by the connector. The address of the exchange is
// url, then ":" and the port when port is not 0, then path.
struct HTTPRequest {
  std::string url;     // scheme and host (and any leading part of the address)
  std::string path;    // appended after the optional port; may hold a path and a query
  std::string method;  // "GET", "POST", "PUT" or any other method name
  std::map<std::string, std::string> headers;  // request header fields, sorted by name (byte order)
  std::string body;    // sent only by "PUT" and "POST"
  uint64_t reserved = 0;  // always zero; not read
  int32_t timeout = 0;    // seconds for the whole exchange
  int32_t port = 0;       // 0 = none
  bool compression = false;  // true asks for compressed answers ("Accept-Encoding")
  // The largest answer body this request keeps (0: the general limit, kMaxResponseBodyBytes). A
  // longer body (a gzip-encoded one counted unpacked) stops the transfer and fails the request with
  // 5, as the general limit does; an error status (400-599) stays the result, without the body.
  // Small service answers name one of the small limits below.
  unsigned long long maxResponseBytes = 0;
};

// Limits of the small service answers: the features and reachability answers, the identity and
// sign-in answers and the analytics acknowledgements hold a few kilobytes; the update feed and the
// catalogues a few megabytes.
inline constexpr unsigned long long kMaxSmallAnswerBytes = 1ull << 20;  // 1 MiB


class HTTPConnector {
 public:
  HTTPConnector();
  ~HTTPConnector();
  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  // Logger (a kivo::Logger*) for this connector's log lines; null: the utility library's log entry.
  void setLogger(void* logger);

  // Stores the proxy credentials offered after a 407. An empty user name keeps the previous pair
  // and returns false. A user name "DOMAIN\name" carries an account domain for schemes that use one.
  bool setProxyCredentials(const std::string& userName, const std::string& password);

  // Performs the exchange and returns a result code (see above). The response header fields are
  // written into *responseHeaders (a later duplicate name overwrites); the body string is replaced
  // only when the answer carries a body. A gzip-encoded body is unpacked.
  int sendHTTPRequest(const HTTPRequest& request,
                      std::map<std::string, std::string>* responseHeaders,
                      std::string& responseBody);

  // The status code of the last response header received (0 before any).
  long getHTTPResponseCode() const;

  // Whether the last exchange failed (with 5) because its answer was past the body limit: the
  // server answered, with a status that is not an error (see getHTTPResponseCode), but with an
  // answer too large to be kept.
  bool responseTooLarge() const { return responseTooLarge_; }

  // The GUID of the current attempt's cancel port; a new one is made before every attempt.
  std::string getCancelPortGUID() const;

  // Cancels the attempt whose cancel-port GUID is given, from any thread of the process. Returns
  // false when no attempt with that GUID is waiting. The attempt then ends with result 5.
  static bool CancelRequest(const std::string& cancelPortGUID);

  // The url with every pair appended as a query parameter (values are not encoded): the same as
  // URLUtils::addQueryParamsToUrl.
  static std::string AddQueryParamsToUrl(const std::string& url,
                                         const std::multimap<std::string, std::string>& params);

  // Process-wide CA certificate file (PEM) that TLS peers are verified against instead of the
  // system store; empty for the system store. Read once from KIVO_CA_FILE at first use.
  static void SetTrustedCAFile(const std::string& path);
  static std::string GetTrustedCAFile();

  // The largest response body that is kept in memory; a longer one fails the request with 5
  // instead of growing without end. Tests lower it; 0 restores kMaxResponseBodyBytes.
  static constexpr unsigned long long kMaxResponseBodyBytes = 256ull << 20;
  static void SetMaxResponseBodyBytes(unsigned long long bytes);

  // The request and answer log lines (level 30). Credential-carrying header values are never shown.
  void logRequest(const HTTPRequest& request);
  void logResponse(const HTTPRequest& request,
                   const std::map<std::string, std::string>& responseHeaders);

 private:
  friend struct HTTPConnectorAccess;

  std::string proxyUserName_;
  std::string proxyPassword_;
  void* logger_ = nullptr;
  mutable std::mutex guidMutex_;  // getCancelPortGUID may be called from another thread
  std::string cancelPortGUID_;
  std::string serverUserName_;
  std::string serverPassword_;
  bool streamError_ = false;
  bool responseTooLarge_ = false;
  long lastHTTPStatus_ = 0;
  int32_t streamErrorDomain_ = 0;
  int64_t streamErrorCode_ = 0;
};

}  // namespace KivoUtils
