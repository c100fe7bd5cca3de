// UDP sockets for multicast DNS: one per adapter address to listen on the
// group, one to ask from the adapter's own address. Every call answers 0 or
// an errno value (the last error set too). Sockets are non-blocking,
// close-on-exec and never descriptors 0 to 2, so that 0 can mean "none".
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

constexpr uint16_t kMdnsPort = 5353;
// The IPv4 group, 224.0.0.251, in host order.
constexpr uint32_t kMdnsGroup4 = 0xE00000FBu;

// A UDP socket of the family (kFamilyInet or kFamilyInet6 of osp_socket.h)
// with SO_REUSEADDR set, so that it binds beside another responder on the
// same port (not SO_REUSEPORT: see the source).
int MdnsSocketOpen(int a_iFamily, int* a_piSocket);
void MdnsSocketClose(int a_iSocket);

// IPv4. Addresses are in network order, ports in host order.
int MdnsSocketBind4(int a_iSocket, uint32_t a_u32AddressNet, uint16_t a_u16Port);
// Joins (or leaves) the group on the adapter given by its address and index.
int MdnsSocketMembership4(int a_iSocket, bool a_bJoin, uint32_t a_u32GroupNet, uint32_t a_u32InterfaceNet,
                          uint32_t a_u32Index);
int MdnsSocketMulticastTtl4(int a_iSocket, int a_iTtl);
int MdnsSocketMulticastLoop4(int a_iSocket, bool a_bLoop);
int MdnsSocketMulticastIf4(int a_iSocket, uint32_t a_u32InterfaceNet);
// Only the groups joined on this socket reach it (IP_MULTICAST_ALL off), and
// each datagram carries the adapter it arrived on (IP_PKTINFO).
int MdnsSocketReceiveSetup4(int a_iSocket);

// IPv6.
int MdnsSocketBind6(int a_iSocket, const uint8_t* a_pbAddress16, uint32_t a_u32Scope, uint16_t a_u16Port);
int MdnsSocketMembership6(int a_iSocket, bool a_bJoin, const uint8_t* a_pbGroup16, uint32_t a_u32Index);
int MdnsSocketMulticastHops6(int a_iSocket, int a_iHops);
int MdnsSocketMulticastLoop6(int a_iSocket, bool a_bLoop);
int MdnsSocketMulticastIf6(int a_iSocket, uint32_t a_u32Index);
int MdnsSocketReceiveSetup6(int a_iSocket);

// Where a datagram came from and the adapter it arrived on (0 when the
// system did not say).
struct MdnsSource {
  int iFamily;
  uint8_t abAddress[16];  // IPv4 in the first 4 bytes, network order
  uint16_t u16Port;
  uint32_t u32ArrivalIndex;
};

// One datagram: 0 with its length (truncated to the buffer), EAGAIN when
// nothing is waiting, or another errno value.
int MdnsSocketReceive(int a_iSocket, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeRead,
                      MdnsSource* a_pmdnssource);
// Sends the datagram to the address and port whole: 0, or an errno value.
int MdnsSocketSend4(int a_iSocket, const void* a_pvData, size_t a_sizeData, uint32_t a_u32AddressNet,
                    uint16_t a_u16Port);
int MdnsSocketSend6(int a_iSocket, const void* a_pvData, size_t a_sizeData, const uint8_t* a_pbAddress16,
                    uint32_t a_u32Scope, uint16_t a_u16Port);

// Waits until at least one descriptor is readable or the time-out passes (a
// negative one waits without limit; interruptions go on with the time that
// is left): 0 with a_pbReady[i] set for each readable one (and the count),
// or an errno value. A time-out answers 0 with a count of 0.
int WaitReadableMany(const int* a_piFds, size_t a_sizeCount, int64_t a_i64TimeoutMs, bool* a_pbReady,
                     size_t* a_psizeReady);

}  // namespace osp
