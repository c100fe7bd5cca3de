#include "osp_netif.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

namespace osp {

namespace {

bool Exists(const char* a_szName, const char* a_szEntry) {
  char szPath[256];
  std::snprintf(szPath, sizeof(szPath), "/sys/class/net/%s/%s", a_szName, a_szEntry);
  struct stat st {};
  return ::stat(szPath, &st) == 0;
}

uint32_t TypeOf(const char* a_szName, unsigned a_uFlags) {
  if ((a_uFlags & IFF_LOOPBACK) != 0) return kIfTypeLoopback;
  if (Exists(a_szName, "wireless") || Exists(a_szName, "phy80211")) return kIfTypeWifi;
  return kIfTypeEthernet;
}

}  // namespace

int NetAdapters(NetAdapter* a_pnetadapter, size_t a_sizeMax, size_t* a_psizeCount) {
  if (a_psizeCount == nullptr || (a_pnetadapter == nullptr && a_sizeMax != 0)) return EINVAL;
  *a_psizeCount = 0;
  ifaddrs* pifaddrs = nullptr;
  if (::getifaddrs(&pifaddrs) != 0) return errno;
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
