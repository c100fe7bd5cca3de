/*
 * Opens an ICMP socket and sends and receives whole messages on it, hiding which of two socket
 * kinds is in use. IcmpOpen reports the kind it got, and the caller must pass that same kind to
 * IcmpReceive, because only raw sockets deliver an IP header that has to be cut off. Nothing is
 * remembered between calls, and errors are returned as errno values rather than stored as the last
 * error.
 */
#include "osp_icmp.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace osp {

namespace {

sockaddr_in Inet4(uint32_t a_u32AddressNet, uint16_t a_u16PortNet) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = a_u16PortNet;
  sin.sin_addr.s_addr = a_u32AddressNet;
  return sin;
}

// Binds a datagram socket to the wanted identifier, or to one the system
// picks when another socket holds it; 0 or an errno value.
int BindIdentifier(int a_iSocket, uint16_t a_u16Wanted, uint16_t* a_pu16Id) {
  // On an ICMP datagram socket the port field of the address carries the echo identifier, so
  // binding to a port claims an identifier.
  sockaddr_in sin = Inet4(htonl(INADDR_ANY), htons(a_u16Wanted));
  if (::bind(a_iSocket, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
    sin = Inet4(htonl(INADDR_ANY), 0);
    if (::bind(a_iSocket, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) return errno;
  }
  // After a bind to port 0 only getsockname can tell which identifier the system picked.
  socklen_t socklen = sizeof(sin);
  if (::getsockname(a_iSocket, reinterpret_cast<sockaddr*>(&sin), &socklen) != 0) return errno;
  *a_pu16Id = ntohs(sin.sin_port);
  return 0;
}

}  // namespace

int IcmpOpen(uint16_t a_u16Wanted, int* a_piSocket, IcmpKind* a_picmpkind, uint16_t* a_pu16Id) {
  *a_piSocket = -1;
  int iSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (iSocket >= 0) {
    const int iErr = BindIdentifier(iSocket, a_u16Wanted, a_pu16Id);
    if (iErr != 0) {
      ::close(iSocket);
      return iErr;
    }
    *a_piSocket = iSocket;
    *a_picmpkind = IcmpKind::Datagram;
    return 0;
  }
  // Saved because the raw attempt overwrites errno.
  const int iErrDatagram = errno;
  iSocket = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (iSocket < 0) return iErrDatagram;
  *a_piSocket = iSocket;
  *a_picmpkind = IcmpKind::Raw;
  *a_pu16Id = a_u16Wanted;
  return 0;
}

void IcmpClose(int a_iSocket) {
  if (a_iSocket >= 0) ::close(a_iSocket);
}

int IcmpSetTtl(int a_iSocket, int a_iTtl) {
  return ::setsockopt(a_iSocket, IPPROTO_IP, IP_TTL, &a_iTtl, sizeof(a_iTtl)) == 0 ? 0 : errno;
}

int IcmpSend(int a_iSocket, uint32_t a_u32AddressNet, const void* a_pvMessage, size_t a_sizeMessage) {
  const sockaddr_in sin = Inet4(a_u32AddressNet, 0);
  const ssize_t ss = ::sendto(a_iSocket, a_pvMessage, a_sizeMessage, MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
  if (ss < 0) return errno;
  return static_cast<size_t>(ss) == a_sizeMessage ? 0 : EMSGSIZE;
}

int IcmpReceive(int a_iSocket, IcmpKind a_icmpkind, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeGot,
                uint32_t* a_pu32FromNet, int a_iTimeoutMs) {
  *a_psizeGot = 0;
  pollfd pfd{a_iSocket, POLLIN, 0};
  // A negative time-out would make poll wait without end, so it is treated as 0, a mere check.
  const int iReady = ::poll(&pfd, 1, a_iTimeoutMs < 0 ? 0 : a_iTimeoutMs);
  if (iReady < 0) return errno;
  if (iReady == 0) return ETIMEDOUT;
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  socklen_t socklen = sizeof(sin);
  const ssize_t ss =
      ::recvfrom(a_iSocket, a_pvBuffer, a_sizeBuffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sin), &socklen);
  // A socket that poll called readable may still have nothing to read. That counts as a time-out,
  // so ETIMEDOUT can come back before the full time has passed.
  if (ss < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
  size_t sizeGot = static_cast<size_t>(ss);
  if (a_icmpkind == IcmpKind::Raw) {
    // The IP header comes first; its length is in the low nibble, in words.
    uint8_t* pu8 = static_cast<uint8_t*>(a_pvBuffer);
    // A first byte of 0x45 gives 5 words, thus 20 bytes, the smallest valid IPv4 header. An empty
    // message gives 0 and is refused by the next check.
    const size_t sizeHeader = sizeGot > 0 ? static_cast<size_t>(pu8[0] & 0x0F) * 4 : 0;
    if (sizeHeader < 20 || sizeHeader > sizeGot) return EBADMSG;
    // Source and destination overlap, hence memmove. The caller's buffer must have room for the
    // header too: 84 bytes received with a 20-byte header leave 64.
    std::memmove(pu8, pu8 + sizeHeader, sizeGot - sizeHeader);
    sizeGot -= sizeHeader;
  }
  *a_psizeGot = sizeGot;
  *a_pu32FromNet = sin.sin_addr.s_addr;
  return 0;
}

}  // namespace osp
