#pragma once
// Who is at the other end of a local TCP connection, asked of the kernel for that one socket
// (netlink socket diagnostics) rather than read from a table of every socket.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kivo::webview {

// Longest wait for the kernel's answer about one socket.
inline constexpr std::chrono::milliseconds kSocketQueryWait{1000};

// What the kernel tells of one TCP socket.
struct TcpSocketFacts {
  int state = 0;        // TCP_ESTABLISHED, TCP_LISTEN, ... (netinet/tcp.h)
  uid_t uid = 0;        // the user that made it
  uint64_t inode = 0;   // 0 once no process holds it any longer (closed, waiting out its end)
  uint32_t receiveQueue = 0;  // a listener: connections waiting to be accepted
  uint32_t sendQueue = 0;     // a listener: the most that may wait (its backlog)
};

// The TCP socket whose own address is `local` and whose remote address is `remote` (each an IPv4
// or IPv6 address with its port; an IPv4 address mapped to IPv6 is the same as the IPv4 one). A
// listener is asked for with an unspecified remote address and port 0. Nothing when the kernel
// knows no such socket, answers with an error, or does not answer within kSocketQueryWait.
std::optional<TcpSocketFacts> QueryTcpSocket(const sockaddr* local, const sockaddr* remote);

// The user of the socket at the other end of our connected TCP socket `sock`, only while that
// socket is established and still held by a process. Nothing for anything else: a peer that has
// closed or reset its end (the kernel then keeps its socket for a while without an owner), no
// answer, an error.
std::optional<uid_t> ConnectedPeerUser(int sock);

}  // namespace kivo::webview
