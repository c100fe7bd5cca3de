/*
 * Keeps one record per adapter address, with its two sockets, in a COsLnk list and closes the
 * sockets when the address goes. The found flag carries a scan: ClearAllAdapterFound lowers it,
 * SetFound and Add raise it, and RemoveAllUnusedAdapters drops the entries where it is still low,
 * so a scan has to call them in that order. A walk holds the list's lock from GetFirst to Unlock,
 * and Unlock is due even when the walk found nothing.
 */
#include "os_cossocketinfo.h"

#include <cstring>

#include "internal/core/cosbyteorder.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "osp_mdnssocket.h"
#include "osp_socket.h"
#include "osp_time.h"

namespace {

constexpr uint32_t kChunk = 64;
constexpr uint8_t kabGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Whole seconds of a monotonic clock, so setting the system time does not move the grace period.
// The fraction is dropped: 7999999999 ns gives 7.
int64_t NowSeconds() { return static_cast<int64_t>(osp::MonotonicNs() / 1000000000u); }

// One address of one adapter: two addresses of the same adapter are two
// entries, and each goes only when its own address goes.
bool SameAddress(const OsSocketInfo* a_p1, const OsSocketInfo* a_p2) {
  const OsNicAddress& n1 = a_p1->osnicaddress;
  const OsNicAddress& n2 = a_p2->osnicaddress;
  // Index and family come first, so that below both entries are known to use the same address
  // member.
  if (n1.u32AdapterIndex != n2.u32AdapterIndex || n1.u32Family != n2.u32Family) return false;
  if (n1.u32Family == kOsNicFamilyInet) return n1.sockaddrin.sin_addr.s_addr == n2.sockaddrin.sin_addr.s_addr;
  if (n1.u32Family == kOsNicFamilyInet6)
    return std::memcmp(&n1.sockaddrin6.sin6_addr, &n2.sockaddrin6.sin6_addr, sizeof(n1.sockaddrin6.sin6_addr)) == 0;
  // For another family the adapter index and the family alone decide.
  return true;
}

// Leaves the multicast group while its socket is still open, then closes both sockets. The entry
// stays in the list with its socket fields at 0; taking it out is left to Remove.
void LeaveAndClose(OsSocketInfo* a_p) {
  OsNicAddress& n = a_p->osnicaddress;
  char szAddress[64] = "";
  if (n.u32Family == kOsNicFamilyInet) {
    OsSocketGetInetNtop()(osp::kFamilyInet, &n.sockaddrin.sin_addr, szAddress, sizeof(szAddress));
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns remove nic index=%u desc=%s ipv4=%s port=5353", n.u32AdapterIndex,
            n.szDescription, szAddress);
    // The group is left whenever there is a socket; the debug setting at the end of the condition
    // only decides whether a failure is traced.
    if (a_p->iMulticastSocket != 0 &&
        osp::MdnsSocketMembership4(a_p->iMulticastSocket, false, cosbyteorder::HostToNet32(osp::kMdnsGroup4),
                                   n.sockaddrin.sin_addr.s_addr, n.u32AdapterIndex) != 0 &&
        g_poslog && g_poslog->GetDebugMdns()) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> setsockopt(IP_DROP_MEMBERSHIP) failed: %u %s", n.u32AdapterIndex,
              n.szFriendlyName);
    }
  } else if (n.u32Family == kOsNicFamilyInet6) {
    OsSocketGetInetNtop()(osp::kFamilyInet6, &n.sockaddrin6.sin6_addr, szAddress, sizeof(szAddress));
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns remove nic index=%u desc=%s ipv6=%s port=5353", n.u32AdapterIndex,
            n.szDescription, szAddress);
    if (a_p->iMulticastSocket != 0 &&
        osp::MdnsSocketMembership6(a_p->iMulticastSocket, false, kabGroup6, n.u32AdapterIndex) != 0) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_DROP_MEMBERSHIP) failed: %u %s", n.u32AdapterIndex,
            n.szFriendlyName);
    }
  }
  if (a_p->iMulticastSocket != 0) osp::MdnsSocketClose(a_p->iMulticastSocket);
  a_p->iMulticastSocket = 0;
  a_p->iMulticastEvent = 0;
  if (a_p->iQuerySocket != 0) osp::MdnsSocketClose(a_p->iQuerySocket);
  a_p->iQuerySocket = 0;
  a_p->iQueryEvent = 0;
}

}  // namespace

COsSocketInfoList::COsSocketInfoList() : m_poslnk(nullptr) {
  m_poslnk = OsMemNew(COsLnk, static_cast<uint32_t>(sizeof(OsSocketInfo)), kChunk, nullptr);
  if (m_poslnk == nullptr) OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
}

COsSocketInfoList::~COsSocketInfoList() { OsMemDelete(m_poslnk); }

bool COsSocketInfoList::Add(const OsSocketInfo* a_possocketinfo) {
  if (m_poslnk == nullptr || a_possocketinfo == nullptr) return false;
  // Stamp and flag are set in a local copy, so the caller's record stays as it was.
  OsSocketInfo ossocketinfo = *a_possocketinfo;
  ossocketinfo.i64Stamp = NowSeconds();
  ossocketinfo.bFound = 1;
  return m_poslnk->Add(&ossocketinfo);
}

OsSocketInfo* COsSocketInfoList::GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine) {
  if (m_poslnk == nullptr) return nullptr;
  // The last two arguments are true and false for a walk that takes the lock. Walks that begin
  // with the lock already held pass false and true, as Remove can.
  return static_cast<OsSocketInfo*>(m_poslnk->GetFirst(a_szOwner, a_szFile, a_iLine, true, false));
}

OsSocketInfo* COsSocketInfoList::GetNext(OsSocketInfo* a_possocketinfo) {
  if (m_poslnk == nullptr || a_possocketinfo == nullptr) return nullptr;
  return static_cast<OsSocketInfo*>(m_poslnk->GetNext(a_possocketinfo));
}

void COsSocketInfoList::Unlock() {
  if (m_poslnk != nullptr) m_poslnk->Unlock();
}

void COsSocketInfoList::ClearAllAdapterFound() {
  const int64_t i64Now = NowSeconds();
  for (OsSocketInfo* p = GetFirst("COsSocketInfoList::ClearAllAdapterFound", __FILE__, __LINE__); p != nullptr;
       p = GetNext(p)) {
    // An entry stamped 100 keeps its flag at 104 and can lose it from 105 on, so a scan that has
    // not yet seen a new address does not drop it.
    if (p->i64Stamp + kOsSocketInfoGraceSeconds <= i64Now) p->bFound = 0;
  }
  Unlock();
}

void COsSocketInfoList::SetFound(OsSocketInfo* a_possocketinfo) {
  if (a_possocketinfo != nullptr) a_possocketinfo->bFound = 1;
}

void COsSocketInfoList::SetUnicastSent(OsSocketInfo* a_possocketinfo, bool a_bFlag) {
  if (a_possocketinfo != nullptr) a_possocketinfo->bUnicastSent = a_bFlag ? 1 : 0;
}

void COsSocketInfoList::SetCast(const OsSocketInfo* a_possocketinfo, uint32_t a_u32Bits) {
  if (a_possocketinfo == nullptr) return;
  const OsSocketInfo ossocketinfoKey = *a_possocketinfo;
  for (OsSocketInfo* p = GetFirst("COsSocketInfoList::SetCast", __FILE__, __LINE__); p != nullptr; p = GetNext(p)) {
    if (SameAddress(p, &ossocketinfoKey)) {
      // Bits add up and are not cleared here: 1 followed by 2 leaves 3.
      p->u32Cast |= a_u32Bits;
      break;
    }
  }
  Unlock();
}

void COsSocketInfoList::Remove(const OsSocketInfo* a_possocketinfo, bool a_bKeepLocked) {
  if (m_poslnk == nullptr || a_possocketinfo == nullptr) return;
  const OsSocketInfo ossocketinfoKey = *a_possocketinfo;
  for (auto* p = static_cast<OsSocketInfo*>(
           m_poslnk->GetFirst("COsSocketInfoList::Remove", __FILE__, __LINE__, !a_bKeepLocked, a_bKeepLocked));
       p != nullptr; p = GetNext(p)) {
    if (!SameAddress(p, &ossocketinfoKey)) continue;
    // Closing has to come before the copy below, because it zeroes socket fields that take part in
    // the compare.
    LeaveAndClose(p);
    // The default compare is byte-wise: a copy of the closed entry finds it.
    const OsSocketInfo ossocketinfoClosed = *p;
    m_poslnk->Remove(&ossocketinfoClosed, false, false);
    break;
  }
  if (!a_bKeepLocked) m_poslnk->Unlock();
}

bool COsSocketInfoList::RemoveAllUnusedAdapters(OsSocketInfoCallback a_pfncallback, void* a_pvArg, bool* a_pbRemoved) {
  if (m_poslnk == nullptr) return true;
  OsSocketInfo* p = GetFirst("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE__, __LINE__);
  while (p != nullptr) {
    if (p->bFound != 0) {
      p = GetNext(p);
      continue;
    }
    // The callback gets a copy made before Remove runs, so the socket values in it are those of
    // the still open sockets.
    OsSocketInfo ossocketinfo = *p;
    if (a_pfncallback != nullptr) a_pfncallback(a_pvArg, &ossocketinfo);
    Remove(p, true);
    // Set to true but never to false here, so the caller has to initialise it.
    if (a_pbRemoved != nullptr) *a_pbRemoved = true;
    // The entry behind p is gone, so the walk starts again from the head with the lock still held.
    // With A found and B and C not, B goes, A is passed again, C goes, and A is passed once more.
    p = static_cast<OsSocketInfo*>(
        m_poslnk->GetFirst("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE__, __LINE__, false, true));
  }
  Unlock();
  return true;
}
