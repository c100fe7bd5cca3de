// The network adapters as the host search and the adapter layer see them:
// getifaddrs for the list, /sys/class/net for each one's kind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// Interface types in the numbering the callers keep.
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeLoopback = 24;
constexpr uint32_t kIfTypeWifi = 71;

struct NetAdapter {
  char szName[64];
  uint32_t u32Type;  // kIfType*: Wi-Fi by its wireless or phy80211 entry, never by its name
  bool bUp;
};

// The adapters in the system's order, at most a_sizeMax of them; 0 or an
// errno value.
int NetAdapters(NetAdapter* a_pnetadapter, size_t a_sizeMax, size_t* a_psizeCount);

}  // namespace osp
