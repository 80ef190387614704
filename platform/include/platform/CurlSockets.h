#pragma once
// libcurl opens the sockets of its connections without close-on-exec: a program started while a
// transfer runs would hold the connection. Every easy handle of the installer has its sockets
// opened here instead, close-on-exec from the start. (Header only: the users link libcurl.)
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kivo::platform {

inline curl_socket_t OpenCloseOnExecSocket(void* /*data*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Has `easy` open its sockets close-on-exec. Set again after curl_easy_reset.
inline void OpenSocketsCloseOnExec(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

// The largest TCP segment of an Ethernet path (IPv4; IPv6 paths have smaller ones anyway).
inline constexpr int kEthernetSegmentBytes = 1460;

inline int LimitSegmentToEthernet(void* /*data*/, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int bytes = kEthernetSegmentBytes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes);  // a hint: the connection works without it
  }
  return CURL_SOCKOPT_OK;
}

// Has the connections `easy` opens announce segments no larger than an Ethernet path's (set before
// they connect). A peer sizes its first send buffer and first flight from the segment size: ten
// segments and twice their memory, about 150 KB at this size, where the 64 KiB segments of a
// loopback or jumbo-frame path give it megabytes. No-op on an Ethernet path.
inline void LimitSegmentsToEthernet(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &LimitSegmentToEthernet);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
}

}  // namespace kivo::platform
