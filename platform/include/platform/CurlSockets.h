#pragma once
// libcurl opens the sockets of its connections without close-on-exec: a program started while a
// transfer runs would hold the connection. Every easy handle of the installer has its sockets
// opened here instead, close-on-exec from the start. (Header only: the users link libcurl.)
#include <curl/curl.h>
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

}  // namespace kivo::platform
