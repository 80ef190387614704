/*
 * Keeps the process-wide state behind libcurl requests. Init must run before Share, which returns
 * null until then; the NTLM guard and the CA path have locks of their own and need no such call.
 */
#include "CurlProcess.h"

#include <cstdlib>
#include <mutex>

#include "KivoUtils/NativeCriticalSection.h"
#include "RIRLog.h"

namespace curl_process {
namespace {

std::once_flag gCurlOnce;
CURLSH* gShare = nullptr;
// One mutex per kind of shared data, indexed by curl_lock_data, so a cookie access does not wait
// for a DNS one.
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

// Serialises NTLM proxy authentication across every communicator of the process; it lives until
// the process exits.
KivoUtils::NativeCriticalSection& NtlmCS() {
  static auto* ntlmCS = new KivoUtils::NativeCriticalSection("DLEHTTPCommunicator::HttpCommunicator::NTLM");
  return *ntlmCS;
}

std::mutex gCaMutex;
std::string gCaFile;
// Kept apart from gCaFile because an empty path is a valid choice: once set, it still stops
// KIVO_CA_FILE from being read.
bool gCaChosen = false;

}  // namespace

void Init() {
  std::call_once(gCurlOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gShare = curl_share_init();
    curl_share_setopt(gShare, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(gShare, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  });
}

CURLSH* Share() { return gShare; }

// The choice is stored in held_ so that the destructor leaves the section only if this constructor
// entered it.
NtlmGuard::NtlmGuard(bool take) : held_(take) {
  if (held_) {
    NtlmCS().enter();
    RIR_TRACE("entered the NTLM critical section");
  }
}

NtlmGuard::~NtlmGuard() {
  if (held_) {
    RIR_TRACE("leaving the NTLM critical section");
    NtlmCS().leave();
  }
}

void SetCertificateAuthorityFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gCaMutex);
  gCaFile = path;
  gCaChosen = true;
}

std::string CertificateAuthorityFile() {
  std::lock_guard<std::mutex> lock(gCaMutex);
  if (!gCaChosen) {
    // Unless a file was set, KIVO_CA_FILE names it (read once), as for the installer's HTTP client.
    const char* fromEnvironment = std::getenv("KIVO_CA_FILE");
    gCaFile = fromEnvironment ? fromEnvironment : "";
    gCaChosen = true;
  }
  return gCaFile;
}

}  // namespace curl_process
