// The IPv4 subnets of the adapters, for telling a sender on the link from
// one behind a router.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

struct NetSubnet4 {
  uint32_t u32Index;       // the interface index
  uint32_t u32AddressNet;  // network order
  uint32_t u32MaskNet;     // network order
};

// At most a_sizeMax of them, in the system's order: 0 or an errno value.
int NetSubnets4(NetSubnet4* a_pnetsubnet4, size_t a_sizeMax, size_t* a_psizeCount);

}  // namespace osp
