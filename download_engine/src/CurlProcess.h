#pragma once
// What the engine's HTTP client shares across the process: libcurl's global set-up, the cookie
// store (and the DNS cache) every request shares, the critical section that serialises NTLM proxy
// authentication, and the CA bundle that verifies servers.
#include <curl/curl.h>

#include <string>

namespace curl_process {

// Sets libcurl up once for the process, with the shared cookie store.
void Init();
// The share handle of the cookie store and the DNS cache (after Init).
CURLSH* Share();

// Holds the process's NTLM critical section for a scope when asked to.
class NtlmGuard {
 public:
  explicit NtlmGuard(bool take);
  ~NtlmGuard();
  NtlmGuard(const NtlmGuard&) = delete;
  NtlmGuard& operator=(const NtlmGuard&) = delete;

 private:
  bool held_;
};

// The CA bundle (empty: the system's store); until one is set, the file named by KIVO_CA_FILE.
void SetCertificateAuthorityFile(const std::string& path);
std::string CertificateAuthorityFile();

}  // namespace curl_process
