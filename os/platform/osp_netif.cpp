/*
 * Turns the system's interface list into flat records in the caller's arrays and classifies single
 * interfaces by name. Both listings walk getifaddrs, which gives an entry per address, and fold
 * entries of the same name into one record. Details that getifaddrs lacks come from small text
 * files in sysfs, read through one helper. Nothing is cached, so each call sees the current state
 * of the system.
 */
#include "osp_netif.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osp {

namespace {

bool Exists(const char* a_szName, const char* a_szEntry) {
  char szPath[256];
  std::snprintf(szPath, sizeof(szPath), "/sys/class/net/%s/%s", a_szName, a_szEntry);
  struct stat st {};
  return ::stat(szPath, &st) == 0;
}

// Answers Ethernet for whatever is neither loopback nor Wi-Fi, so a tunnel is Ethernet in the
// listings, while NetInterfaceType calls it kIfTypeOther.
uint32_t TypeOf(const char* a_szName, unsigned a_uFlags) {
  if ((a_uFlags & IFF_LOOPBACK) != 0) return kIfTypeLoopback;
  if (Exists(a_szName, "wireless") || Exists(a_szName, "phy80211")) return kIfTypeWifi;
  return kIfTypeEthernet;
}

// The first line of /sys/class/net/<name>/<entry>, without its line end;
// false when it cannot be read.
bool ReadEntry(const char* a_szName, const char* a_szEntry, char* a_szOut, size_t a_sizeOut) {
  char szPath[256];
  std::snprintf(szPath, sizeof(szPath), "/sys/class/net/%s/%s", a_szName, a_szEntry);
  // Emptied before the open, so callers that ignore the result, as for ifalias and operstate, find
  // an empty string on failure.
  a_szOut[0] = 0;
  const int iFd = ::open(szPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return false;
  ssize_t ss;
  do {
    ss = ::read(iFd, a_szOut, a_sizeOut - 1);
  } while (ss < 0 && errno == EINTR);
  ::close(iFd);
  if (ss < 0) return false;
  a_szOut[ss] = 0;
  a_szOut[std::strcspn(a_szOut, "\r\n")] = 0;
  return true;
}

}  // namespace

uint32_t NetInterfaceType(const char* a_szName) {
  // The name becomes a path component, so a slash, "." and ".." are refused: they would lead to
  // another directory.
  if (a_szName == nullptr || a_szName[0] == 0 || std::strlen(a_szName) >= IFNAMSIZ || std::strchr(a_szName, '/') ||
      std::strcmp(a_szName, ".") == 0 || std::strcmp(a_szName, "..") == 0)
    return 0;
  char szType[32];
  if (!ReadEntry(a_szName, "type", szType, sizeof(szType))) return 0;
  // Asked before the type number, since Wi-Fi interfaces commonly report type 1 as well.
  if (Exists(a_szName, "wireless") || Exists(a_szName, "phy80211")) return kIfTypeWifi;
  const long lType = std::strtol(szType, nullptr, 10);
  if (lType == 1) return kIfTypeEthernet;
  if (lType == 772) return kIfTypeLoopback;
  return kIfTypeOther;
}

uint32_t NetInterfaceIndex(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0 || std::strlen(a_szName) >= IFNAMSIZ) return 0;
  return ::if_nametoindex(a_szName);
}

namespace {

void FillFromSys(NetAdapterInfo* a_p, unsigned a_uFlags) {
  char sz[256];
  a_p->u32Type = TypeOf(a_p->szName, a_uFlags);
  if (ReadEntry(a_p->szName, "mtu", sz, sizeof(sz))) a_p->u32Mtu = static_cast<uint32_t>(std::strtoul(sz, nullptr, 10));
  ReadEntry(a_p->szName, "ifalias", a_p->szAlias, sizeof(a_p->szAlias));
  unsigned au[6];
  // bMac relies on the record being zeroed beforehand. It turns true at the first byte that is not
  // 0: 00:1a:00:00:00:00 sets it at i = 1, all zeros never do.
  if (ReadEntry(a_p->szName, "address", sz, sizeof(sz)) &&
      std::sscanf(sz, "%2x:%2x:%2x:%2x:%2x:%2x", &au[0], &au[1], &au[2], &au[3], &au[4], &au[5]) == 6) {
    for (int i = 0; i < 6; i++) {
      a_p->abMac[i] = static_cast<uint8_t>(au[i]);
      a_p->bMac = a_p->bMac || au[i] != 0;
    }
  }
  ReadEntry(a_p->szName, "operstate", sz, sizeof(sz));
  // With "unknown" both flags must be set; an interface that is IFF_UP but not IFF_RUNNING counts
  // as down.
  a_p->bOperUp = std::strcmp(sz, "up") == 0 ||
                 (std::strcmp(sz, "unknown") == 0 && (a_uFlags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING));
}

}  // namespace

int NetAdapterInfos(NetAdapterInfo* a_pnetadapterinfo, size_t a_sizeMax, size_t* a_psizeCount) {
  if (a_psizeCount == nullptr || (a_pnetadapterinfo == nullptr && a_sizeMax != 0)) return EINVAL;
  *a_psizeCount = 0;
  ifaddrs* pifaddrs = nullptr;
  if (::getifaddrs(&pifaddrs) != 0) return errno;
  for (const ifaddrs* p = pifaddrs; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || std::strlen(p->ifa_name) >= sizeof(a_pnetadapterinfo->szName)) continue;
    NetAdapterInfo* pinfo = nullptr;
    for (size_t i = 0; i < *a_psizeCount && pinfo == nullptr; i++)
      if (std::strcmp(a_pnetadapterinfo[i].szName, p->ifa_name) == 0) pinfo = &a_pnetadapterinfo[i];
    if (pinfo == nullptr) {
      const unsigned uIndex = ::if_nametoindex(p->ifa_name);
      // A full array skips new adapters but does not end the walk, because later entries may still
      // carry addresses of adapters already recorded.
      if (uIndex == 0 || *a_psizeCount == a_sizeMax) continue;
      pinfo = &a_pnetadapterinfo[(*a_psizeCount)++];
      // FillFromSys leaves u32Mtu alone when it cannot be read, and the address counts are only
      // incremented, so all must start at zero.
      std::memset(pinfo, 0, sizeof(*pinfo));
      std::snprintf(pinfo->szName, sizeof(pinfo->szName), "%s", p->ifa_name);
      pinfo->u32Index = uIndex;
      pinfo->u32Flags = p->ifa_flags;
      FillFromSys(pinfo, p->ifa_flags);
    }
    if (p->ifa_addr == nullptr) continue;
    // A 17th IPv4 address matches neither branch and is dropped; IPv6 addresses are counted but
    // not stored.
    if (p->ifa_addr->sa_family == AF_INET && pinfo->sizeAddresses4 < kNetAddresses4) {
      NetAddress4& netaddress4 = pinfo->anetaddress4[pinfo->sizeAddresses4++];
      netaddress4.u32AddressNet = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
      netaddress4.u32NetmaskNet =
          p->ifa_netmask != nullptr ? reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr : 0;
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      pinfo->sizeAddresses6++;
    }
  }
  ::freeifaddrs(pifaddrs);
  return 0;
}

int NetAdapters(NetAdapter* a_pnetadapter, size_t a_sizeMax, size_t* a_psizeCount) {
  if (a_psizeCount == nullptr || (a_pnetadapter == nullptr && a_sizeMax != 0)) return EINVAL;
  *a_psizeCount = 0;
  ifaddrs* pifaddrs = nullptr;
  if (::getifaddrs(&pifaddrs) != 0) return errno;
  // Unlike in NetAdapterInfos, the walk can stop once the array is full, since repeated entries
  // add nothing here.
  for (const ifaddrs* p = pifaddrs; p != nullptr && *a_psizeCount < a_sizeMax; p = p->ifa_next) {
    if (p->ifa_name == nullptr || std::strlen(p->ifa_name) >= sizeof(a_pnetadapter->szName)) continue;
    bool bSeen = false;
    for (size_t i = 0; i < *a_psizeCount && !bSeen; i++) bSeen = std::strcmp(a_pnetadapter[i].szName, p->ifa_name) == 0;
    if (bSeen) continue;
    NetAdapter& netadapter = a_pnetadapter[(*a_psizeCount)++];
    std::snprintf(netadapter.szName, sizeof(netadapter.szName), "%s", p->ifa_name);
    netadapter.u32Type = TypeOf(p->ifa_name, p->ifa_flags);
    netadapter.bUp = (p->ifa_flags & IFF_UP) != 0;
  }
  ::freeifaddrs(pifaddrs);
  return 0;
}

}  // namespace osp
