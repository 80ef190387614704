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

// The largest TCP segment of an Ethernet path (IPv4; IPv6 paths have smaller ones anyway), and the
// largest packet of such a path.
inline constexpr int kEthernetSegmentBytes = 1460;
inline constexpr int kEthernetPacketBytes = 1500;

// `data`, when not null, is a curl_socket_t that receives each connection's socket.
inline int LimitSegmentToEthernet(void* data, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int bytes = kEthernetSegmentBytes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes);  // a hint: the connection works without it
    if (data != nullptr) *static_cast<curl_socket_t*>(data) = fd;
  }
  return CURL_SOCKOPT_OK;
}

// Has the connections `easy` opens announce segments no larger than an Ethernet path's (set before
// they connect). A peer sizes its first send buffer and first flight from the segment size: ten
// segments and twice their memory, about 150 KB at this size, where the 64 KiB segments of a
// loopback or jumbo-frame path give it megabytes. No-op on an Ethernet path. With `opened`, the
// socket of a connection it opens is written there.
inline void LimitSegmentsToEthernet(CURL* easy, curl_socket_t* opened = nullptr) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &LimitSegmentToEthernet);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, opened);
}

// Whether the path of the connected socket `fd` carries packets larger than an Ethernet path's (a
// loopback or jumbo-frame path): there the limit above makes the connection's segments smaller than
// they could be. False when it cannot be told.
inline bool PathTakesMoreThanEthernet(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return false;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  int mtu = 0;
  socklen_t size = sizeof mtu;
  const bool read = local.ss_family == AF_INET6 ? ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &size) == 0
                                                : ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &size) == 0;
  return read && mtu > kEthernetPacketBytes;
}

}  // namespace kivo::platform
