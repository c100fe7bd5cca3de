// Who holds the other end of a TCP connection on this machine: the kernel's
// socket tables (/proc/net/tcp and /proc/net/tcp6) list every socket of the
// network namespace with its two ends, the user that made it and its inode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// One end of a connection: an IPv6 address (IPv4 as ::ffff:a.b.c.d) in the
// bytes the kernel keeps, and the port in host order.
struct TcpEnd {
  uint8_t au8Address[16] = {};
  uint16_t u16Port = 0;
};

// One row of a socket table. The inode is 0 for a socket no process holds
// any more (closed, in TIME_WAIT or orphaned), whose user then says nothing.
struct TcpTableRow {
  TcpEnd tcpendLocal;
  TcpEnd tcpendRemote;
  uint32_t u32Uid = 0;
  uint64_t u64Inode = 0;
};

// Parses one line of either table; false for the heading and anything else
// that is not a row.
bool TcpTableParseLine(const char* a_pchLine, size_t a_sizeLine, TcpTableRow* a_prow);

// In a whole table's text, the user of the socket held by a process whose
// local end is a_tcpendLocal and remote end a_tcpendRemote: 0 with the user,
// ESRCH when only sockets no process holds have those ends, ENOENT when no
// row has them.
int TcpTableFindOwner(const char* a_pchText, size_t a_sizeText, const TcpEnd& a_tcpendLocal,
                      const TcpEnd& a_tcpendRemote, uint32_t* a_pu32Uid);

// The user whose process holds the other end of the connected socket: 0
// with the user, ESRCH when the peer has already closed its end, ENOENT when
// no socket of this machine is that end (or it stayed unseen while the
// tables changed), else the errno of the look-up.
int TcpPeerUid(int a_iSocket, uint32_t* a_pu32Uid);

}  // namespace osp
