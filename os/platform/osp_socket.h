// TCP over IPv4 for the socket object: every socket is non-blocking and
// close-on-exec, sends never raise SIGPIPE, and one wait covers the socket
// together with other descriptors (the cancel event, a watched process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace osp {

// What a socket wait looks for and what it found.
constexpr uint32_t kSockRead = 0x1;    // data, a connection to accept, or the peer's end
constexpr uint32_t kSockWrite = 0x2;   // room to send, or a finished connect
constexpr uint32_t kSockClosed = 0x4;  // the peer shut down its side, or the connection broke
constexpr uint32_t kSockError = 0x8;   // a failure is pending on the socket

// Address families as the socket object's callers name them.
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

// The IPv4 address that stands for every local one (the same in either byte
// order), and the room of an IPv4 address's text with its NUL.
constexpr uint32_t kInet4Any = 0;
constexpr size_t kInet4TextSize = 16;

// The options the socket object sets; 0 or an errno value (the last error
// set too).
enum class SockOption { KeepAlive, NoDelay, SendBuffer, ReceiveBuffer };
int SocketOptionSet(int a_iSocket, SockOption a_sockoption, int a_iValue);
int SocketOptionGet(int a_iSocket, SockOption a_sockoption, int* a_piValue);

// Text forms of IPv4 (4 bytes) and IPv6 (16 bytes) addresses: 0, or
// EAFNOSUPPORT for another family, ENOSPC for a destination too small and
// EINVAL for a text that is no address.
int InetToText(int a_iFamily, const void* a_pvAddress, char* a_szDst, size_t a_sizeDst);
int InetFromText(int a_iFamily, const char* a_szText, void* a_pvDst);
// The first IPv4 address (network order) that a name resolves to for a
// service (NULL: none). Answers the resolver's code (0, or an EAI_ value);
// *a_pbFound tells whether the first answer was an IPv4 address.
int ResolveInet4(const char* a_szName, const char* a_szService, bool* a_pbFound, uint32_t* a_pu32AddressNet);
// The host name of an IPv4 address (network order) with a numeric service:
// 0 or the resolver's code.
int NameOfInet4(uint32_t a_u32AddressNet, uint16_t a_u16Port, char* a_szName, size_t a_sizeName);
// A port in network order, as the trace lines show it.
uint16_t PortToNet(uint16_t a_u16Port);

// -1 with the last error set on failure.
int SocketTcp();
void SocketClose(int a_iSocket);
bool SocketSetOption(int a_iSocket, int a_iLevel, int a_iOption, int a_iValue);
bool SocketGetOption(int a_iSocket, int a_iLevel, int a_iOption, int* a_piValue);
// The pending error of the socket (SO_ERROR), cleared by reading it; -1 when
// it cannot be read.
int SocketPendingError(int a_iSocket);
// Bytes waiting to be read; -1 on failure.
int SocketPending(int a_iSocket);

// 0 done, 1 under way (wait for kSockWrite), -1 failure with the last error.
int SocketConnect(int a_iSocket, uint32_t a_u32AddressNet, uint16_t a_u16Port);
// Binds to the address (network order) and port; the port actually bound
// (host order) goes to a_pu16Bound. False with the last error set.
bool SocketBind(int a_iSocket, uint32_t a_u32AddressNet, uint16_t a_u16Port, uint16_t* a_pu16Bound);
bool SocketListen(int a_iSocket, int a_iBacklog);
// The accepted socket (non-blocking, close-on-exec) or -1; the peer's
// address (network order) and port (host order) when wanted.
int SocketAccept(int a_iSocket, uint32_t* a_pu32AddressNet, uint16_t* a_pu16Port);
// Bytes taken, 0 for the peer's end (recv only), -1 would block (EAGAIN),
// -2 failure with the last error set.
ssize_t SocketSend(int a_iSocket, const void* a_pvData, size_t a_sizeData);
ssize_t SocketRecv(int a_iSocket, void* a_pvBuffer, size_t a_sizeBuffer);
// 0 receive side, 1 send side, 2 both.
void SocketShutdown(int a_iSocket, int a_iHow);

// Waits for the socket's wanted conditions (kSockRead, kSockWrite; the
// peer's end and errors are always reported) or for one of the other
// descriptors to become readable. Answers 0 for the socket (what it found in
// a_pu32Found), 1 + i for a_piFds[i] (the lowest wins, after the socket), -1
// on time-out, -2 on failure. A negative time-out waits without limit.
// a_piFds[a_iFirst], when a_iFirst is not negative, wins before the socket.
// A negative socket waits on the other descriptors alone.
int SocketWait(int a_iSocket, uint32_t a_u32Wanted, uint32_t* a_pu32Found, const int* a_piFds, int a_iCount,
               int64_t a_i64TimeoutMs, int a_iFirst = -1);

// The same wait over a set of descriptors the kernel keeps from one wait to
// the next (epoll): a wait is one call, with nothing to register each time.
// The set is made at the first wait and made again when a wait names other
// descriptors. Reset it before any of them closes: a closed descriptor
// leaves the set unseen, and its number may come back as another file.
class SocketWaitSet {
 public:
  SocketWaitSet() = default;
  ~SocketWaitSet();
  SocketWaitSet(const SocketWaitSet&) = delete;
  SocketWaitSet& operator=(const SocketWaitSet&) = delete;

  // As SocketWait.
  int Wait(int a_iSocket, uint32_t a_u32Wanted, uint32_t* a_pu32Found, const int* a_piFds, int a_iCount,
           int64_t a_i64TimeoutMs, int a_iFirst = -1);
  void Reset();

 private:
  bool Holds(int a_iSocket, uint32_t a_u32Wanted, const int* a_piFds, int a_iCount) const;
  bool Build(int a_iSocket, uint32_t a_u32Wanted, const int* a_piFds, int a_iCount);

  int m_iEpoll = -1;
  int m_iSocket = -1;
  uint32_t m_u32Wanted = 0;
  int m_aiFds[7] = {};
  int m_iCount = 0;
};

}  // namespace osp
