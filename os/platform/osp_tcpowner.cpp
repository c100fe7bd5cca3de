/*
 * Finds the user behind the other end of a local TCP connection by looking up the connection's two
 * addresses in the kernel's text tables. TcpPeerUid asks the socket for both ends, brings them
 * into the same 16-byte form the table parser yields, and reads each table afresh into a string.
 * TcpTableFindOwner walks that text line by line through TcpTableParseLine and compares bytes, so
 * both sides must build identical TcpEnd values. Results are errno values, with ENOENT alone
 * leading to another pass.
 */
#include "osp_tcpowner.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace osp {

namespace {

constexpr const char* kaszTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
// A table read while sockets come and go may skip a row: a missing row is
// looked for again a few times.
constexpr int kPasses = 4;
constexpr long kPassPauseNs = 1000000;

int HexDigit(char a_ch) {
  if (a_ch >= '0' && a_ch <= '9') return a_ch - '0';
  if (a_ch >= 'A' && a_ch <= 'F') return a_ch - 'A' + 10;
  if (a_ch >= 'a' && a_ch <= 'f') return a_ch - 'a' + 10;
  return -1;
}

// Reads the digits with the most significant first and leaves the output alone on a bad one. The
// caller limits the length: more than 8 digits would push the leading ones out of the 32 bits.
bool ParseHex(const char* a_pch, size_t a_size, uint32_t* a_pu32) {
  uint32_t u32 = 0;
  for (size_t i = 0; i < a_size; ++i) {
    const int iDigit = HexDigit(a_pch[i]);
    if (iDigit < 0) return false;
    u32 = (u32 << 4) | static_cast<uint32_t>(iDigit);
  }
  *a_pu32 = u32;
  return true;
}

// "0100007F:1F90" or 32 hex digits and a port: the kernel prints each 32-bit
// word of the address as a number of this machine's byte order.
bool ParseEnd(const char* a_pch, size_t a_size, TcpEnd* a_ptcpend) {
  *a_ptcpend = TcpEnd();
  const char* pchColon = static_cast<const char*>(std::memchr(a_pch, ':', a_size));
  if (pchColon == nullptr) return false;
  const size_t sizeAddress = static_cast<size_t>(pchColon - a_pch);
  // For "0100007F:1F90" the address takes 8 characters, leaving 13 - 8 - 1 = 4 for the port, and
  // 1F90 gives port 8080.
  const size_t sizePort = a_size - sizeAddress - 1;
  uint32_t u32Port = 0;
  if (sizePort != 4 || !ParseHex(pchColon + 1, 4, &u32Port)) return false;
  a_ptcpend->u16Port = static_cast<uint16_t>(u32Port);
  uint32_t u32Word = 0;
  if (sizeAddress == 8) {
    if (!ParseHex(a_pch, 8, &u32Word)) return false;
    // An IPv4 address gets the ::ffff: prefix, as in EndOf. Copying the word's memory undoes the
    // kernel's printing: on a little-endian machine 0100007F is stored as 7F 00 00 01, which is
    // 127.0.0.1.
    a_ptcpend->au8Address[10] = 0xff;
    a_ptcpend->au8Address[11] = 0xff;
    std::memcpy(a_ptcpend->au8Address + 12, &u32Word, 4);
    return true;
  }
  if (sizeAddress != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!ParseHex(a_pch + 8 * i, 8, &u32Word)) return false;
    std::memcpy(a_ptcpend->au8Address + 4 * i, &u32Word, 4);
  }
  return true;
}

// Accepts plain digits up to a_u64Max, with no sign or blanks. Twenty digits are the length of the
// largest 64-bit number. The maximum must be at least 9, or subtracting a digit from it could
// wrap.
bool ParseDecimal(const char* a_pch, size_t a_size, uint64_t a_u64Max, uint64_t* a_pu64) {
  if (a_size == 0 || a_size > 20) return false;
  uint64_t u64 = 0;
  for (size_t i = 0; i < a_size; ++i) {
    if (a_pch[i] < '0' || a_pch[i] > '9') return false;
    const uint64_t u64Digit = static_cast<uint64_t>(a_pch[i] - '0');
    // Tests before multiplying, so the sum can't overflow. With a maximum of 25 and 2 read so far,
    // a 5 passes since (25 - 5) / 10 is 2, while a 6 fails since (25 - 6) / 10 is 1.
    if (u64 > (a_u64Max - u64Digit) / 10) return false;
    u64 = u64 * 10 + u64Digit;
  }
  *a_pu64 = u64;
  return true;
}

bool SameEnd(const TcpEnd& a_tcpend1, const TcpEnd& a_tcpend2) {
  return a_tcpend1.u16Port == a_tcpend2.u16Port &&
         std::memcmp(a_tcpend1.au8Address, a_tcpend2.au8Address, sizeof(a_tcpend1.au8Address)) == 0;
}

// Gives a socket address the form ParseEnd gives a table row: address bytes in network order, port
// in host order. Families other than IPv4 and IPv6 return false.
bool EndOf(const sockaddr_storage& a_ss, TcpEnd* a_ptcpend) {
  *a_ptcpend = TcpEnd();
  if (a_ss.ss_family == AF_INET) {
    const auto* psin = reinterpret_cast<const sockaddr_in*>(&a_ss);
    a_ptcpend->au8Address[10] = 0xff;
    a_ptcpend->au8Address[11] = 0xff;
    std::memcpy(a_ptcpend->au8Address + 12, &psin->sin_addr, 4);
    a_ptcpend->u16Port = ntohs(psin->sin_port);
    return true;
  }
  if (a_ss.ss_family == AF_INET6) {
    const auto* psin6 = reinterpret_cast<const sockaddr_in6*>(&a_ss);
    std::memcpy(a_ptcpend->au8Address, &psin6->sin6_addr, 16);
    a_ptcpend->u16Port = ntohs(psin6->sin6_port);
    return true;
  }
  return false;
}

int ReadTable(const char* a_szPath, std::string* a_pstr) {
  a_pstr->clear();
  const int iFd = ::open(a_szPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return errno;
  char ach[16384];
  int iErr = 0;
  for (;;) {
    // Reads until the end instead of asking for a size first, because files under /proc report
    // none.
    const ssize_t ss = ::read(iFd, ach, sizeof(ach));
    if (ss < 0 && errno == EINTR) continue;
    if (ss < 0) iErr = errno;
    if (ss <= 0) break;
    a_pstr->append(ach, static_cast<size_t>(ss));
  }
  ::close(iFd);
  return iErr;
}

}  // namespace

bool TcpTableParseLine(const char* a_pchLine, size_t a_sizeLine, TcpTableRow* a_prow) {
  *a_prow = TcpTableRow();
  // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode.
  constexpr size_t kFields = 10;
  const char* apch[kFields];
  size_t asize[kFields];
  size_t sizeFields = 0;
  size_t i = 0;
  while (sizeFields < kFields) {
    while (i < a_sizeLine && (a_pchLine[i] == ' ' || a_pchLine[i] == '\t')) ++i;
    if (i >= a_sizeLine || a_pchLine[i] == '\n') break;
    const size_t sizeStart = i;
    while (i < a_sizeLine && a_pchLine[i] != ' ' && a_pchLine[i] != '\t' && a_pchLine[i] != '\n') ++i;
    apch[sizeFields] = a_pchLine + sizeStart;
    asize[sizeFields] = i - sizeStart;
    ++sizeFields;
  }
  if (sizeFields < kFields) return false;
  // The slot number ends in a colon, as in "12:", which the heading's first word lacks.
  if (asize[0] < 2 || apch[0][asize[0] - 1] != ':') return false;
  uint64_t u64Slot = 0;
  uint64_t u64Uid = 0;
  if (!ParseDecimal(apch[0], asize[0] - 1, UINT64_MAX, &u64Slot)) return false;
  if (!ParseEnd(apch[1], asize[1], &a_prow->tcpendLocal) || !ParseEnd(apch[2], asize[2], &a_prow->tcpendRemote) ||
      !ParseDecimal(apch[7], asize[7], UINT32_MAX, &u64Uid) ||
      !ParseDecimal(apch[9], asize[9], UINT64_MAX, &a_prow->u64Inode)) {
    *a_prow = TcpTableRow();
    return false;
  }
  a_prow->u32Uid = static_cast<uint32_t>(u64Uid);
  return true;
}

// The first matching row with an inode wins at once. A match without one is only remembered, since
// a live row may still follow it in the text.
int TcpTableFindOwner(const char* a_pchText, size_t a_sizeText, const TcpEnd& a_tcpendLocal,
                      const TcpEnd& a_tcpendRemote, uint32_t* a_pu32Uid) {
  bool bClosed = false;
  size_t sizeStart = 0;
  while (sizeStart < a_sizeText) {
    const char* pchEnd = static_cast<const char*>(std::memchr(a_pchText + sizeStart, '\n', a_sizeText - sizeStart));
    const size_t sizeLine = pchEnd ? static_cast<size_t>(pchEnd - (a_pchText + sizeStart)) : a_sizeText - sizeStart;
    TcpTableRow row;
    if (TcpTableParseLine(a_pchText + sizeStart, sizeLine, &row) && SameEnd(row.tcpendLocal, a_tcpendLocal) &&
        SameEnd(row.tcpendRemote, a_tcpendRemote)) {
      // A closed socket of the same two ends may linger beside a live one.
      if (row.u64Inode == 0) {
        bClosed = true;
      } else {
        *a_pu32Uid = row.u32Uid;
        return 0;
      }
    }
    // Steps over the newline too. After a last line without one this lands past the end, which
    // also stops the loop.
    sizeStart += sizeLine + 1;
  }
  return bClosed ? ESRCH : ENOENT;
}

int TcpPeerUid(int a_iSocket, uint32_t* a_pu32Uid) {
  sockaddr_storage ssPeer;
  sockaddr_storage ssOwn;
  socklen_t socklenPeer = sizeof(ssPeer);
  socklen_t socklenOwn = sizeof(ssOwn);
  std::memset(&ssPeer, 0, sizeof(ssPeer));
  std::memset(&ssOwn, 0, sizeof(ssOwn));
  if (::getpeername(a_iSocket, reinterpret_cast<sockaddr*>(&ssPeer), &socklenPeer) != 0) return errno;
  if (::getsockname(a_iSocket, reinterpret_cast<sockaddr*>(&ssOwn), &socklenOwn) != 0) return errno;
  // The peer's row has the peer's end as its local one and ours as remote.
  TcpEnd tcpendPeer;
  TcpEnd tcpendOwn;
  if (!EndOf(ssPeer, &tcpendPeer) || !EndOf(ssOwn, &tcpendOwn)) return EAFNOSUPPORT;
  std::string strTable;
  int iResult = ENOENT;
  // At most four passes with three pauses of a millisecond between them. A row of a closed socket
  // is an answer and ends the passes, just as a live one does.
  for (int iPass = 0; iPass < kPasses && iResult == ENOENT; ++iPass) {
    if (iPass > 0) {
      const timespec ts = {0, kPassPauseNs};
      ::nanosleep(&ts, nullptr);
    }
    // An IPv4 peer may be a dual-stack socket of the IPv6 table.
    for (const char* szTable : kaszTables) {
      const int iRead = ReadTable(szTable, &strTable);
      if (iRead == ENOENT) continue;  // no IPv6 here
      if (iRead != 0) return iRead;
      const int iFound = TcpTableFindOwner(strTable.data(), strTable.size(), tcpendPeer, tcpendOwn, a_pu32Uid);
      if (iFound == 0) return 0;
      // The remaining table is still searched, as it may hold the live socket. A later ENOENT does
      // not replace this result.
      if (iFound == ESRCH) iResult = ESRCH;
    }
  }
  return iResult;
}

}  // namespace osp
