/*
 * Wraps the Linux datagram socket calls that multicast DNS needs, for IPv4 and IPv6, and turns
 * each failure into an errno value. A caller opens a socket, binds it, then joins groups and sets
 * up receiving, or picks the outgoing adapter, hop limit and loopback before sending.
 * WaitReadableMany tells which sockets have something pending, and MdnsSocketReceive then takes
 * one datagram from one of them without blocking. Nothing is kept here between calls: the settings
 * live in the kernel's socket, and the caller owns the descriptor until MdnsSocketClose.
 */
#include "osp_mdnssocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "osp_lasterror.h"
#include "osp_time.h"

namespace osp {

namespace {

// Descriptors 0 to 2 would read as "none" in the socket records.
constexpr int kLowestFd = 3;

// Must run straight after the failed call, while errno is still its own. The value is copied
// first, so the answer does not depend on what recording the last error does to errno. An errno of
// 0 becomes EIO, because 0 would tell the caller that the call succeeded.
int Fail() {
  const int iErr = errno;
  SetLastErrorFromErrno();
  return iErr != 0 ? iErr : EIO;
}

int SetInt(int a_iSocket, int a_iLevel, int a_iOption, int a_iValue) {
  return ::setsockopt(a_iSocket, a_iLevel, a_iOption, &a_iValue, sizeof(a_iValue)) == 0 ? 0 : Fail();
}

}  // namespace

// On failure the caller's socket stays 0 and no descriptor is left open. The output is written
// with the real descriptor only once the options are set.
int MdnsSocketOpen(int a_iFamily, int* a_piSocket) {
  if (a_piSocket == nullptr || (a_iFamily != AF_INET && a_iFamily != AF_INET6)) return EINVAL;
  *a_piSocket = 0;
  int iSocket = ::socket(a_iFamily, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (iSocket < 0) return Fail();
  // With standard input closed, socket() can return 0. F_DUPFD_CLOEXEC then duplicates it to the
  // lowest free number from 3 up, and the low one is closed. The duplicate shares the open socket,
  // so it stays non-blocking; close-on-exec belongs to the descriptor and is asked for again.
  if (iSocket < kLowestFd) {
    const int iMoved = ::fcntl(iSocket, F_DUPFD_CLOEXEC, kLowestFd);
    // Fail() has to come before the close, which may overwrite errno.
    const int iErr = iMoved < 0 ? Fail() : 0;
    ::close(iSocket);
    if (iErr != 0) return iErr;
    iSocket = iMoved;
  }
  // Address reuse counts at bind time, so it is set here, before any caller can bind.
  int iErr = SetInt(iSocket, SOL_SOCKET, SO_REUSEADDR, 1);
  if (iErr == 0) iErr = SetInt(iSocket, SOL_SOCKET, SO_REUSEPORT, 1);
  if (iErr != 0) {
    ::close(iSocket);
    return iErr;
  }
  *a_piSocket = iSocket;
  return 0;
}

// Anything below 3, such as 0 for "none" or a negative value, is ignored, so a record that was
// never opened cannot close a standard stream.
void MdnsSocketClose(int a_iSocket) {
  if (a_iSocket >= kLowestFd) ::close(a_iSocket);
}

// Only the port is converted: 5353 is 0x14E9 and goes out as the bytes 14 E9. The address is
// already in network order, and swapping it again would bind to another one. An address of 0 binds
// to all local addresses.
int MdnsSocketBind4(int a_iSocket, uint32_t a_u32AddressNet, uint16_t a_u16Port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a_u16Port);
  sin.sin_addr.s_addr = a_u32AddressNet;
  return ::bind(a_iSocket, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) == 0 ? 0 : Fail();
}

// When the index is not 0, Linux chooses the adapter by it and not by the address; with index 0
// the address decides.
int MdnsSocketMembership4(int a_iSocket, bool a_bJoin, uint32_t a_u32GroupNet, uint32_t a_u32InterfaceNet,
                          uint32_t a_u32Index) {
  ip_mreqn mreqn{};
  mreqn.imr_multiaddr.s_addr = a_u32GroupNet;
  mreqn.imr_address.s_addr = a_u32InterfaceNet;
  mreqn.imr_ifindex = static_cast<int>(a_u32Index);
  return ::setsockopt(a_iSocket, IPPROTO_IP, a_bJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreqn, sizeof(mreqn)) ==
                 0
             ? 0
             : Fail();
}

int MdnsSocketMulticastTtl4(int a_iSocket, int a_iTtl) {
  return SetInt(a_iSocket, IPPROTO_IP, IP_MULTICAST_TTL, a_iTtl);
}

int MdnsSocketMulticastLoop4(int a_iSocket, bool a_bLoop) {
  return SetInt(a_iSocket, IPPROTO_IP, IP_MULTICAST_LOOP, a_bLoop ? 1 : 0);
}

// Chooses the adapter for outgoing multicast only; it joins no group. Address 0 gives the choice
// back to the system.
int MdnsSocketMulticastIf4(int a_iSocket, uint32_t a_u32InterfaceNet) {
  in_addr inaddr{};
  inaddr.s_addr = a_u32InterfaceNet;
  return ::setsockopt(a_iSocket, IPPROTO_IP, IP_MULTICAST_IF, &inaddr, sizeof(inaddr)) == 0 ? 0 : Fail();
}

// Linux has IP_MULTICAST_ALL on by default, which lets a socket bound to the wildcard address
// receive groups that other sockets on the host joined. IP_PKTINFO makes the kernel attach the
// control message from which MdnsSocketReceive reads the arrival index. The first failure ends the
// setup.
int MdnsSocketReceiveSetup4(int a_iSocket) {
  int iErr = SetInt(a_iSocket, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  if (iErr == 0) iErr = SetInt(a_iSocket, IPPROTO_IP, IP_PKTINFO, 1);
  return iErr;
}

// A null address leaves the zeroed structure as it is, which is the IPv6 wildcard. A link-local
// address needs the scope, the adapter's index, because the same address may exist on several
// links.
int MdnsSocketBind6(int a_iSocket, const uint8_t* a_pbAddress16, uint32_t a_u32Scope, uint16_t a_u16Port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a_u16Port);
  if (a_pbAddress16 != nullptr) std::memcpy(&sin6.sin6_addr, a_pbAddress16, 16);
  sin6.sin6_scope_id = a_u32Scope;
  return ::bind(a_iSocket, reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6)) == 0 ? 0 : Fail();
}

// The group must point to 16 readable bytes; unlike the address in MdnsSocketBind6 it may not be
// null. IPv6 names the adapter by index alone.
int MdnsSocketMembership6(int a_iSocket, bool a_bJoin, const uint8_t* a_pbGroup16, uint32_t a_u32Index) {
  ipv6_mreq mreq{};
  std::memcpy(&mreq.ipv6mr_multiaddr, a_pbGroup16, 16);
  mreq.ipv6mr_interface = a_u32Index;
  return ::setsockopt(a_iSocket, IPPROTO_IPV6, a_bJoin ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &mreq,
                      sizeof(mreq)) == 0
             ? 0
             : Fail();
}

int MdnsSocketMulticastHops6(int a_iSocket, int a_iHops) {
  return SetInt(a_iSocket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, a_iHops);
}

int MdnsSocketMulticastLoop6(int a_iSocket, bool a_bLoop) {
  return SetInt(a_iSocket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, a_bLoop ? 1 : 0);
}

// IPv6 takes an interface index here, where the IPv4 counterpart takes an address.
int MdnsSocketMulticastIf6(int a_iSocket, uint32_t a_u32Index) {
  return SetInt(a_iSocket, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(a_u32Index));
}

int MdnsSocketReceiveSetup6(int a_iSocket) {
  int iErr = SetInt(a_iSocket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  if (iErr == 0) iErr = SetInt(a_iSocket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  return iErr;
}

// Both outputs are cleared before the receive, so after an error they hold a length of 0 and an
// empty source. A length of 0 with an answer of 0 is an empty datagram, not a closed connection.
int MdnsSocketReceive(int a_iSocket, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeRead,
                      MdnsSource* a_pmdnssource) {
  if (a_pvBuffer == nullptr || a_psizeRead == nullptr || a_pmdnssource == nullptr) return EINVAL;
  *a_psizeRead = 0;
  std::memset(a_pmdnssource, 0, sizeof(*a_pmdnssource));
  sockaddr_storage sockaddrstorage{};
  iovec iov{a_pvBuffer, a_sizeBuffer};
  // The control headers are read in place by the CMSG macros, so the byte buffer needs the
  // alignment of cmsghdr.
  alignas(cmsghdr) unsigned char abControl[256];
  msghdr msg{};
  msg.msg_name = &sockaddrstorage;
  msg.msg_namelen = sizeof(sockaddrstorage);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = abControl;
  msg.msg_controllen = sizeof(abControl);
  ssize_t ss;
  do {
    ss = ::recvmsg(a_iSocket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (ss < 0 && errno == EINTR);
  // An empty queue is an ordinary outcome and leaves the last error untouched; other failures go
  // through Fail().
  if (ss < 0) return errno == EWOULDBLOCK ? EAGAIN : Fail();
  *a_psizeRead = static_cast<size_t>(ss);
  if (sockaddrstorage.ss_family == AF_INET) {
    const auto* psin = reinterpret_cast<const sockaddr_in*>(&sockaddrstorage);
    a_pmdnssource->iFamily = AF_INET;
    std::memcpy(a_pmdnssource->abAddress, &psin->sin_addr, 4);
    a_pmdnssource->u16Port = ntohs(psin->sin_port);
  } else if (sockaddrstorage.ss_family == AF_INET6) {
    const auto* psin6 = reinterpret_cast<const sockaddr_in6*>(&sockaddrstorage);
    a_pmdnssource->iFamily = AF_INET6;
    std::memcpy(a_pmdnssource->abAddress, &psin6->sin6_addr, 16);
    a_pmdnssource->u16Port = ntohs(psin6->sin6_port);
  }
  // The arrival index comes only from these messages, so it stays 0 unless the matching receive
  // setup was done on the socket. The payload is copied out with memcpy because CMSG_DATA does not
  // promise alignment for the structure.
  for (cmsghdr* pcmsghdr = CMSG_FIRSTHDR(&msg); pcmsghdr != nullptr; pcmsghdr = CMSG_NXTHDR(&msg, pcmsghdr)) {
    if (pcmsghdr->cmsg_level == IPPROTO_IP && pcmsghdr->cmsg_type == IP_PKTINFO) {
      in_pktinfo inpktinfo;
      std::memcpy(&inpktinfo, CMSG_DATA(pcmsghdr), sizeof(inpktinfo));
      a_pmdnssource->u32ArrivalIndex = static_cast<uint32_t>(inpktinfo.ipi_ifindex);
    } else if (pcmsghdr->cmsg_level == IPPROTO_IPV6 && pcmsghdr->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo in6pktinfo;
      std::memcpy(&in6pktinfo, CMSG_DATA(pcmsghdr), sizeof(in6pktinfo));
      a_pmdnssource->u32ArrivalIndex = in6pktinfo.ipi6_ifindex;
    }
  }
  return 0;
}

namespace {

// Shared by both send calls. An interrupted send is repeated, while a full send buffer is not
// waited for: it comes back as EAGAIN, and the datagram has not been sent.
int SendTo(int a_iSocket, const void* a_pvData, size_t a_sizeData, const sockaddr* a_psockaddr, socklen_t a_socklen) {
  ssize_t ss;
  do {
    ss = ::sendto(a_iSocket, a_pvData, a_sizeData, MSG_NOSIGNAL | MSG_DONTWAIT, a_psockaddr, a_socklen);
  } while (ss < 0 && errno == EINTR);
  if (ss < 0) return Fail();
  return static_cast<size_t>(ss) == a_sizeData ? 0 : EMSGSIZE;
}

}  // namespace

int MdnsSocketSend4(int a_iSocket, const void* a_pvData, size_t a_sizeData, uint32_t a_u32AddressNet,
                    uint16_t a_u16Port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a_u16Port);
  sin.sin_addr.s_addr = a_u32AddressNet;
  return SendTo(a_iSocket, a_pvData, a_sizeData, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
}

// The address must be 16 readable bytes in network order. For link-local destinations, such as the
// group ff02::fb, the scope names the link to send on.
int MdnsSocketSend6(int a_iSocket, const void* a_pvData, size_t a_sizeData, const uint8_t* a_pbAddress16,
                    uint32_t a_u32Scope, uint16_t a_u16Port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a_u16Port);
  std::memcpy(&sin6.sin6_addr, a_pbAddress16, 16);
  sin6.sin6_scope_id = a_u32Scope;
  return SendTo(a_iSocket, a_pvData, a_sizeData, reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6));
}

// Null arrays are accepted only with a count of 0. Each ready flag is cleared before waiting, so
// flags from an earlier call do not survive.
int WaitReadableMany(const int* a_piFds, size_t a_sizeCount, int64_t a_i64TimeoutMs, bool* a_pbReady,
                     size_t* a_psizeReady) {
  if (a_psizeReady == nullptr || (a_sizeCount != 0 && (a_piFds == nullptr || a_pbReady == nullptr))) return EINVAL;
  *a_psizeReady = 0;
  std::vector<pollfd> vpollfd(a_sizeCount);
  for (size_t i = 0; i < a_sizeCount; i++) {
    vpollfd[i].fd = a_piFds[i];
    vpollfd[i].events = POLLIN;
    a_pbReady[i] = false;
  }
  // The deadline is fixed once, before the loop. If a 1000 ms wait is interrupted after 400 ms,
  // the next poll gets about 600 ms and not a fresh 1000.
  const uint64_t u64Deadline = DeadlineNs(a_i64TimeoutMs);
  for (;;) {
    const int iMs = a_i64TimeoutMs < 0 ? -1 : PollMsLeft(u64Deadline);
    const int i = ::poll(vpollfd.data(), vpollfd.size(), iMs);
    if (i < 0 && errno == EINTR) continue;
    if (i < 0) return Fail();
    for (size_t ii = 0; ii < a_sizeCount; ii++) {
      // Any event counts, not just POLLIN: poll also reports errors and hang-ups unasked. A ready
      // descriptor may therefore answer the next receive with an error. After a time-out no
      // revents are set, so the count stays 0.
      if (vpollfd[ii].revents == 0) continue;
      a_pbReady[ii] = true;
      (*a_psizeReady)++;
    }
    return 0;
  }
}

}  // namespace osp
