/*
 * Lists IPv4 addresses with their netmasks, one entry per address rather than per adapter: an
 * adapter with two addresses fills two entries with the same index. The address is stored whole,
 * not masked.
 */
#include "osp_netsubnet.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "osp_lasterror.h"

namespace osp {

int NetSubnets4(NetSubnet4* a_pnetsubnet4, size_t a_sizeMax, size_t* a_psizeCount) {
  *a_psizeCount = 0;
  ifaddrs* pifaddrs = nullptr;
  if (getifaddrs(&pifaddrs) != 0) {
    // Kept first, as the next call could change errno before it is returned.
    const int iError = errno;
    SetLastErrorFromErrno();
    return iError;
  }
  for (ifaddrs* p = pifaddrs; p != nullptr && *a_psizeCount < a_sizeMax; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const unsigned uIndex = if_nametoindex(p->ifa_name);
    if (uIndex == 0) continue;
    NetSubnet4& subnet = a_pnetsubnet4[(*a_psizeCount)++];
    subnet.u32Index = uIndex;
    subnet.u32AddressNet = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    subnet.u32MaskNet = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
  }
  freeifaddrs(pifaddrs);
  return 0;
}

}  // namespace osp
