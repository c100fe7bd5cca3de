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

// The kind of one interface by its /sys/class/net entry: kIfTypeWifi,
// kIfTypeEthernet (type 1, no wireless entry), kIfTypeLoopback, kIfTypeOther
// for any other type, 0 when there is no such interface (or the name could
// not be one).
constexpr uint32_t kIfTypeOther = 1;
uint32_t NetInterfaceType(const char* a_szName);
// The system's index of the named interface, 0 when there is none.
uint32_t NetInterfaceIndex(const char* a_szName);

// One IPv4 address of an adapter, network order.
struct NetAddress4 {
  uint32_t u32AddressNet;
  uint32_t u32NetmaskNet;
};

constexpr size_t kNetAddresses4 = 16;

// What the adapter layer of the mDNS querier needs of an adapter.
struct NetAdapterInfo {
  char szName[64];
  char szAlias[256];  // the adapter's alias ("ip link set ... alias"), else empty
  uint32_t u32Index;
  uint32_t u32Type;  // kIfType*, as for NetAdapter
  uint32_t u32Mtu;
  uint32_t u32Flags;  // IFF_*
  uint8_t abMac[6];
  bool bMac;     // a hardware address of 6 bytes, not all zero
  bool bOperUp;  // operationally up (lo, which reports "unknown", while it runs)
  size_t sizeAddresses4;
  NetAddress4 anetaddress4[kNetAddresses4];
  size_t sizeAddresses6;
};

// Every adapter with its addresses, at most a_sizeMax; 0 or an errno value.
int NetAdapterInfos(NetAdapterInfo* a_pnetadapterinfo, size_t a_sizeMax, size_t* a_psizeCount);

}  // namespace osp
