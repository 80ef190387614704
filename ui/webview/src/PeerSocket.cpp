#include "PeerSocket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace kivo::webview {
namespace {

// An address and port, IPv4 addresses mapped to IPv6 so that both compare alike.
struct Endpoint {
  in6_addr address{};
  uint16_t port = 0;  // network order

  bool mapped() const { return IN6_IS_ADDR_V4MAPPED(&address); }
  bool operator==(const Endpoint& other) const {
    return port == other.port && std::memcmp(&address, &other.address, sizeof address) == 0;
  }
};

void mapV4(Endpoint& e, uint32_t v4) {
  e.address = in6_addr{};
  e.address.s6_addr[10] = 0xff;
  e.address.s6_addr[11] = 0xff;
  std::memcpy(&e.address.s6_addr[12], &v4, sizeof v4);
}

std::optional<Endpoint> endpointOf(const sockaddr* a) {
  if (a == nullptr) return std::nullopt;
  Endpoint e;
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    mapV4(e, in->sin_addr.s_addr);
    e.port = in->sin_port;
  } else if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    e.address = in6->sin6_addr;
    e.port = in6->sin6_port;
  } else {
    return std::nullopt;
  }
  return e;
}

// An endpoint of the kernel's answer, in the family the socket has.
Endpoint endpointOf(uint8_t family, const __be32* address, __be16 port) {
  Endpoint e;
  if (family == AF_INET)
    mapV4(e, address[0]);
  else
    std::memcpy(&e.address, address, sizeof e.address);
  e.port = port;
  return e;
}

void putAddress(const Endpoint& e, bool asV4, __be32* out) {
  if (asV4)
    std::memcpy(&out[0], &e.address.s6_addr[12], 4);
  else
    std::memcpy(out, &e.address, sizeof e.address);
}

using kivo::platform::UniqueFd;

std::atomic<uint32_t> nextSequence{1};

}  // namespace

std::optional<TcpSocketFacts> QueryTcpSocket(const sockaddr* localAddress, const sockaddr* remoteAddress) {
  const auto local = endpointOf(localAddress), remote = endpointOf(remoteAddress);
  if (!local || !remote) return std::nullopt;
  const bool asV4 = local->mapped() && remote->mapped();

  const UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(kSocketQueryWait.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(kSocketQueryWait.count() % 1000 * 1000);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;  // port 0: only the kernel's messages are received
  if (::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::connect(nl.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0)
    return std::nullopt;

  // A request for one socket, named by its addresses and ports (no dump of the table).
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  const uint32_t sequence = nextSequence.fetch_add(1);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = asV4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = local->port;
  request.body.id.idiag_dport = remote->port;
  putAddress(*local, asV4, request.body.id.idiag_src);
  putAddress(*remote, asV4, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  ssize_t sent;
  do sent = ::send(nl.get(), &request, sizeof request, 0);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  // The answer: the socket's facts, or an error (none such). Each receive waits kSocketQueryWait
  // at most, and a few receives at most are made for messages that are not the answer.
  alignas(nlmsghdr) char buffer[8192];
  for (int receives = 0; receives < 4; ++receives) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = fromLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(nl.get(), &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    if (message.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    int left = static_cast<int>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error, the end of an empty answer, or something short
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel looks the socket up as a packet to it would be: that could also find a
      // listener of the local port. Only the socket of exactly these addresses counts.
      if (!(endpointOf(found->idiag_family, found->id.idiag_src, found->id.idiag_sport) == *local) ||
          !(endpointOf(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport) == *remote))
        return std::nullopt;
      TcpSocketFacts facts;
      facts.state = found->idiag_state;
      facts.uid = static_cast<uid_t>(found->idiag_uid);
      facts.inode = found->idiag_inode;
      facts.receiveQueue = found->idiag_rqueue;
      facts.sendQueue = found->idiag_wqueue;
      return facts;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> ConnectedPeerUser(int sock) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::nullopt;
  // The peer's socket: its own address is our connection's peer address, its remote one ours.
  const auto facts = QueryTcpSocket(reinterpret_cast<const sockaddr*>(&peer), reinterpret_cast<const sockaddr*>(&self));
  if (!facts || facts->state != TCP_ESTABLISHED || facts->inode == 0) return std::nullopt;
  return facts->uid;
}

}  // namespace kivo::webview
