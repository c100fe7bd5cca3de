// ICMP echo for the ping call. An unprivileged ICMP datagram socket is used
// where the system allows it (net.ipv4.ping_group_range); otherwise a raw
// ICMP socket, which needs CAP_NET_RAW. Either way the caller sees whole
// ICMP messages, header first, and their sender. Every socket is
// non-blocking and close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

enum class IcmpKind { Datagram, Raw };

// Opens the socket. The identifier the echo requests must carry comes back
// in *a_pu16Id: on a datagram socket the system owns it (it replaces the one
// sent with the socket's own), on a raw one it is a_u16Wanted. 0 or an errno
// value (that of the datagram socket when neither kind can be had).
int IcmpOpen(uint16_t a_u16Wanted, int* a_piSocket, IcmpKind* a_picmpkind, uint16_t* a_pu16Id);
void IcmpClose(int a_iSocket);
// The time-to-live of what is sent: 0 or an errno value.
int IcmpSetTtl(int a_iSocket, int a_iTtl);
// Sends one ICMP message to an IPv4 address (network order): 0 or an errno
// value.
int IcmpSend(int a_iSocket, uint32_t a_u32AddressNet, const void* a_pvMessage, size_t a_sizeMessage);
// Waits up to the time-out for one message: 0 with its size and its
// sender's address (network order), ETIMEDOUT when none came, or another
// errno value (an error the network reported for an earlier send, among
// others). A raw socket's IP header is removed.
int IcmpReceive(int a_iSocket, IcmpKind a_icmpkind, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeGot,
                uint32_t* a_pu32FromNet, int a_iTimeoutMs);

}  // namespace osp
