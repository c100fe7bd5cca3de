// The pieces of the network utilities that need no network: the echo
// request and the test of what came back, and the in-house decision over a
// resolver the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cossocketnet {

constexpr size_t kEchoSize = 32;
constexpr size_t kReceiveSize = 1044;

// Type 8, code 0, identifier and sequence in network order, 4 bytes of the
// counter, 0xDEADBEEF over the last 20 bytes, and the Internet checksum.
void BuildEchoRequest(uint8_t (&a_au8)[kEchoSize], uint16_t a_u16Id, uint16_t a_u16Sequence, uint32_t a_u32Counter);
// Only an echo reply to this request from the address asked is an answer:
// on a raw socket every ICMP message of the host arrives, our own request to
// a local address among them.
bool IsEchoReply(const uint8_t* a_pu8, size_t a_sizeMessage, uint16_t a_u16Id, uint16_t a_u16Sequence,
                 uint32_t a_u32FromNet, uint32_t a_u32AskedNet);

// Where the maker's own network is: its domain suffix (with the leading
// dot) and three hosts that resolve only inside it.
struct InHouseNetwork {
  const char* szSuffix;
  const char* aszHosts[3];
};
extern const InHouseNetwork kInHouseNetwork;

using ResolvesFn = bool (*)(const char* a_szName);
// A name ending with the suffix is inside, any other name with a '.' is
// outside; a bare name is inside when it resolves with the suffix appended,
// else when any of the hosts resolves.
bool IsInHouse(const char* a_szComputer, const InHouseNetwork& a_network, ResolvesFn a_pfnResolves);

}  // namespace cossocketnet
