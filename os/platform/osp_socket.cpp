/*
 * Wraps the system's TCP socket, option and IPv4 name calls for callers that do not block on input
 * or output. SocketTcp and SocketAccept make non-blocking, close-on-exec descriptors, which the
 * caller owns and gives back to SocketClose. Addresses pass through in network order, while ports
 * are in host order except in the result of PortToNet. Failures are reported in differing ways:
 * some functions set the last error, others return an errno value or a resolver code.
 */
#include "osp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osp_lasterror.h"

namespace osp {

// Address families are handed to the system calls unconverted, so a differing constant has to stop
// the build.
static_assert(kFamilyInet == AF_INET && kFamilyInet6 == AF_INET6, "address families");
static_assert(kInet4Any == INADDR_ANY && kInet4TextSize == INET_ADDRSTRLEN, "IPv4 address forms");

namespace {

// The level starts as SOL_SOCKET and is replaced only for NoDelay, which belongs to TCP.
void OptionOf(SockOption a_sockoption, int* a_piLevel, int* a_piOption) {
  *a_piLevel = SOL_SOCKET;
  switch (a_sockoption) {
    case SockOption::KeepAlive: *a_piOption = SO_KEEPALIVE; break;
    case SockOption::NoDelay:
      *a_piLevel = IPPROTO_TCP;
      *a_piOption = TCP_NODELAY;
      break;
    case SockOption::SendBuffer: *a_piOption = SO_SNDBUF; break;
    case SockOption::ReceiveBuffer: *a_piOption = SO_RCVBUF; break;
  }
}

// The port is converted here but the address is not, as it already comes in network order.
// Converting it again would reverse its bytes on a little-endian machine.
sockaddr_in MakeAddress(uint32_t a_u32AddressNet, uint16_t a_u16Port) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a_u16Port);
  sin.sin_addr.s_addr = a_u32AddressNet;
  return sin;
}

}  // namespace

int SocketTcp() {
  const int iSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (iSocket < 0) SetLastErrorFromErrno();
  return iSocket;
}

void SocketClose(int a_iSocket) {
  // A negative number is ignored, so the result of a failed SocketTcp may be passed in.
  if (a_iSocket >= 0) ::close(a_iSocket);
}

bool SocketSetOption(int a_iSocket, int a_iLevel, int a_iOption, int a_iValue) {
  if (::setsockopt(a_iSocket, a_iLevel, a_iOption, &a_iValue, sizeof(a_iValue)) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool SocketGetOption(int a_iSocket, int a_iLevel, int a_iOption, int* a_piValue) {
  socklen_t socklen = sizeof(*a_piValue);
  if (::getsockopt(a_iSocket, a_iLevel, a_iOption, a_piValue, &socklen) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

int SocketOptionSet(int a_iSocket, SockOption a_sockoption, int a_iValue) {
  int iLevel = 0;
  int iOption = 0;
  OptionOf(a_sockoption, &iLevel, &iOption);
  return SocketSetOption(a_iSocket, iLevel, iOption, a_iValue) ? 0 : errno;
}

int SocketOptionGet(int a_iSocket, SockOption a_sockoption, int* a_piValue) {
  int iLevel = 0;
  int iOption = 0;
  OptionOf(a_sockoption, &iLevel, &iOption);
  return SocketGetOption(a_iSocket, iLevel, iOption, a_piValue) ? 0 : errno;
}

int InetToText(int a_iFamily, const void* a_pvAddress, char* a_szDst, size_t a_sizeDst) {
  // A buffer too small for the text gives ENOSPC.
  return ::inet_ntop(a_iFamily, a_pvAddress, a_szDst, static_cast<socklen_t>(a_sizeDst)) != nullptr ? 0 : errno;
}

int InetFromText(int a_iFamily, const char* a_szText, void* a_pvDst) {
  const int iRc = ::inet_pton(a_iFamily, a_szText, a_pvDst);
  if (iRc == 1) return 0;
  // inet_pton answers 0 for text that is no address, without setting errno, and -1 for an
  // unsupported family, with errno set.
  return iRc == 0 ? EINVAL : errno;
}

// A nonzero result is an EAI_* code, not an errno value. Only the first address in the list is
// used, and the output address is left alone unless *a_pbFound turns true.
int ResolveInet4(const char* a_szName, const char* a_szService, bool* a_pbFound, uint32_t* a_pu32AddressNet) {
  *a_pbFound = false;
  addrinfo addrinfoHints;
  std::memset(&addrinfoHints, 0, sizeof(addrinfoHints));
  addrinfoHints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  addrinfoHints.ai_socktype = SOCK_STREAM;
  addrinfo* paddrinfo = nullptr;
  const int iRc = ::getaddrinfo(a_szName, a_szService, &addrinfoHints, &paddrinfo);
  if (iRc != 0) return iRc;
  if (paddrinfo == nullptr) return EAI_NONAME;
  if (paddrinfo->ai_family == AF_INET && paddrinfo->ai_addr != nullptr) {
    *a_pu32AddressNet = reinterpret_cast<const sockaddr_in*>(paddrinfo->ai_addr)->sin_addr.s_addr;
    *a_pbFound = true;
  }
  ::freeaddrinfo(paddrinfo);
  return 0;
}

int NameOfInet4(uint32_t a_u32AddressNet, uint16_t a_u16Port, char* a_szName, size_t a_sizeName) {
  const sockaddr_in sin = MakeAddress(a_u32AddressNet, a_u16Port);
  char szService[32];
  // Without NI_NAMEREQD an address that has no name comes back as numeric text instead of an
  // error. NI_NUMERICSERV spares a lookup of the service name, which is discarded anyway.
  return ::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin), a_szName,
                       static_cast<socklen_t>(a_sizeName), szService, sizeof(szService), NI_NUMERICSERV);
}

uint16_t PortToNet(uint16_t a_u16Port) { return htons(a_u16Port); }

// Reading SO_ERROR also clears it, so the error must be used from this call; asking again gives 0
// unless a new one has come up. -1 means the query itself failed.
int SocketPendingError(int a_iSocket) {
  int iError = 0;
  return SocketGetOption(a_iSocket, SOL_SOCKET, SO_ERROR, &iError) ? iError : -1;
}

// The number of bytes that can be read at once, or -1.
int SocketPending(int a_iSocket) {
  int iPending = 0;
  if (::ioctl(a_iSocket, FIONREAD, &iPending) != 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  return iPending;
}

int SocketConnect(int a_iSocket, uint32_t a_u32AddressNet, uint16_t a_u16Port) {
  const sockaddr_in sin = MakeAddress(a_u32AddressNet, a_u16Port);
  if (::connect(a_iSocket, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) == 0) return 0;
  // An interrupted connect goes on in the background just like one in progress. For both, the
  // caller waits until the socket is writable and then asks SocketPendingError for the outcome.
  if (errno == EINPROGRESS || errno == EINTR) return 1;
  SetLastErrorFromErrno();
  return -1;
}

bool SocketBind(int a_iSocket, uint32_t a_u32AddressNet, uint16_t a_u16Port, uint16_t* a_pu16Bound) {
  const sockaddr_in sin = MakeAddress(a_u32AddressNet, a_u16Port);
  if (::bind(a_iSocket, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Read back because binding to port 0 lets the kernel choose; for a fixed port the answer is the
  // same number.
  sockaddr_in sinBound;
  socklen_t socklen = sizeof(sinBound);
  if (::getsockname(a_iSocket, reinterpret_cast<sockaddr*>(&sinBound), &socklen) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (a_pu16Bound) *a_pu16Bound = ntohs(sinBound.sin_port);
  return true;
}

bool SocketListen(int a_iSocket, int a_iBacklog) {
  if (::listen(a_iSocket, a_iBacklog) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

int SocketAccept(int a_iSocket, uint32_t* a_pu32AddressNet, uint16_t* a_pu16Port) {
  sockaddr_in sin;
  socklen_t socklen = sizeof(sin);
  std::memset(&sin, 0, sizeof(sin));
  int iSocket;
  do {
    // The flags are given again because on Linux an accepted socket does not inherit them from the
    // listener.
    iSocket = ::accept4(a_iSocket, reinterpret_cast<sockaddr*>(&sin), &socklen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (iSocket < 0 && errno == EINTR);
  if (iSocket < 0) {
    // An empty queue (EAGAIN) also ends here, so -1 need not mean a broken listener.
    SetLastErrorFromErrno();
    return -1;
  }
  if (a_pu32AddressNet) *a_pu32AddressNet = sin.sin_addr.s_addr;
  if (a_pu16Port) *a_pu16Port = ntohs(sin.sin_port);
  return iSocket;
}

// Returns the count taken, which may be less than asked, so the caller must send the rest. -1
// means try again later and leaves the last error alone; -2 is a real failure.
ssize_t SocketSend(int a_iSocket, const void* a_pvData, size_t a_sizeData) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal, and MSG_DONTWAIT keeps the
    // call from blocking even on a blocking socket.
    const ssize_t ss = ::send(a_iSocket, a_pvData, a_sizeData, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (ss >= 0) return ss;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    SetLastErrorFromErrno();
    return -2;
  }
}

// Uses the codes of SocketSend. On a TCP socket 0 means the peer has finished sending, provided
// the buffer size was not 0.
ssize_t SocketRecv(int a_iSocket, void* a_pvBuffer, size_t a_sizeBuffer) {
  for (;;) {
    const ssize_t ss = ::recv(a_iSocket, a_pvBuffer, a_sizeBuffer, MSG_DONTWAIT);
    if (ss >= 0) return ss;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    SetLastErrorFromErrno();
    return -2;
  }
}

// 0 ends receiving, 1 ends sending and any other value ends both. The descriptor stays open and
// still needs SocketClose.
void SocketShutdown(int a_iSocket, int a_iHow) {
  if (a_iSocket < 0) return;
  ::shutdown(a_iSocket, a_iHow == 0 ? SHUT_RD : (a_iHow == 1 ? SHUT_WR : SHUT_RDWR));
}

}  // namespace osp
