// The scanner service's present-device cache, kept in wire order (USB,
// Ethernet, Wi-Fi, static IP), and the per-family list files published from
// it.

#include <cstring>
#include <mutex>

#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace {

constexpr char kszFamilySuffix[] = ".pnp.list";

// Where a record of this wire goes among the cached ones: in front of the
// first record this one outranks.
bool GoesBefore(uint32_t a_u32New, uint32_t a_u32Cached) {
  if (a_u32New == OS_USBWIRE_ETHER) return a_u32Cached == OS_USBWIRE_WIFI || a_u32Cached == OS_USBWIRE_STATICIP;
  if (a_u32New == OS_USBWIRE_WIFI) return a_u32Cached == OS_USBWIRE_STATICIP;
  return false;
}

// The cached record a removal names: its own serial number (an empty one
// only matches an empty one), and the fields that tell two scanners of one
// model apart. A report without a serial may still name a record whose
// serial came from its filter entry.
bool SameDevice(const OsUsbFind* a_posusbfindCached, const OsUsbFind* a_posusbfindKey, bool a_bExactSerial) {
  const OsUsbFind* r = a_posusbfindCached;
  const OsUsbFind* k = a_posusbfindKey;
  if (r->eosusbwire != k->eosusbwire || r->lVid != k->lVid || r->lPid != k->lPid) return false;
  if (a_bExactSerial ? std::strcmp(r->szSerialNumber, k->szSerialNumber) != 0
                     : (k->szSerialNumber[0] != '\0' || r->szSerialNumber[0] == '\0'))
    return false;
  if (r->lAdapterIndex != 0 && k->lAdapterIndex != 0 && r->lAdapterIndex != k->lAdapterIndex) return false;
  if (r->eosusbwire == OS_USBWIRE_USB && r->szDevicefilename[0] && k->szDevicefilename[0] &&
      cosstring::CompareNoCase(r->szDevicefilename, k->szDevicefilename) != 0)
    return false;
  return true;
}

// Where a driver reaches a network scanner, as its latest report gives it:
// the fields the report carries replace the cached ones. True when one
// changed.
bool TakePlace(OsUsbFind* a_posusbfindCached, const OsUsbFind* a_posusbfindReport) {
  if (a_posusbfindCached->eosusbwire == OS_USBWIRE_USB) return false;
  bool bChanged = false;
  auto Take = [&bChanged](char* a_szTo, const char* a_szFrom, size_t a_size) {
    if (a_szFrom[0] == '\0' || strncmp(a_szTo, a_szFrom, a_size) == 0) return;
    SStrNcpy(a_szTo, a_size, a_szFrom, a_size - 1);
    bChanged = true;
  };
  OsUsbFind* c = a_posusbfindCached;
  const OsUsbFind* r = a_posusbfindReport;
  Take(c->szNetworkAddress, r->szNetworkAddress, sizeof(c->szNetworkAddress));
  Take(c->szIpv4, r->szIpv4, sizeof(c->szIpv4));
  Take(c->szIpv6, r->szIpv6, sizeof(c->szIpv6));
  Take(c->szHost, r->szHost, sizeof(c->szHost));
  Take(c->szLockPortOut, r->szLockPortOut, sizeof(c->szLockPortOut));
  Take(c->szLockPortIn, r->szLockPortIn, sizeof(c->szLockPortIn));
  Take(c->szEventPortIn, r->szEventPortIn, sizeof(c->szEventPortIn));
  static const uint8_t s_abZero[16] = {};
  if (memcmp(r->abIpv4, s_abZero, sizeof(r->abIpv4)) != 0) memcpy(c->abIpv4, r->abIpv4, sizeof(c->abIpv4));
  if (memcmp(r->abIpv6, s_abZero, sizeof(r->abIpv6)) != 0) memcpy(c->abIpv6, r->abIpv6, sizeof(c->abIpv6));
  return bChanged;
}

}  // namespace

bool COsMonitor::CacheAdd(OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindCopy, bool* a_pbKnown, bool* a_pbMoved) {
  if (a_posusbfindCopy != nullptr) std::memset(a_posusbfindCopy, 0, sizeof(*a_posusbfindCopy));
  if (a_pbKnown != nullptr) *a_pbKnown = false;
  if (a_pbMoved != nullptr) *a_pbMoved = false;
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || a_posusbfind == nullptr || p->m_posdevicelistcache == nullptr) return false;
  COsDeviceList* poscache = p->m_posdevicelistcache;
  COsDeviceList* posfilter = p->m_posdevicelistfilter;

  // From the exact-match test to the insertion one report at a time: two
  // reports of one new scanner on two threads must not both insert it.
  std::lock_guard<std::recursive_mutex> lock(p->m_mutexcache);

  OsUsbFind* posfound = poscache->Find("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, false, false);
  if (posfound != nullptr) {
    if (a_posusbfindCopy != nullptr) *a_posusbfindCopy = *posfound;
    if (a_pbKnown != nullptr) *a_pbKnown = true;
    posfound->bSurprisePending = 0;
    posfound->lSurpriseCountdown = cosmonitor::CfgLong(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN);
    // A scanner that moved: its family's drivers find it where it is now.
    const bool bMoved = TakePlace(posfound, a_posusbfind);
    if (a_pbMoved != nullptr) *a_pbMoved = bMoved;
    OsUsbFind osusbfindMoved;
    if (bMoved) osusbfindMoved = *posfound;
    if (bMoved && a_posusbfindCopy != nullptr) *a_posusbfindCopy = *posfound;
    poscache->Unlock();
    if (bMoved) {
      UpdatePnpListFiles(&osusbfindMoved);
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns moved %s index=%u %04x/%04x sn=%s ip=%s lock=%s",
              cosmonitor::WireWord(osusbfindMoved.eosusbwire), unsigned(osusbfindMoved.lAdapterIndex),
              osusbfindMoved.lVid, osusbfindMoved.lPid, osusbfindMoved.szNetSerialNumber,
              osusbfindMoved.szNetworkAddress[0] ? osusbfindMoved.szNetworkAddress : osusbfindMoved.szIpv4,
              osusbfindMoved.szLockPortOut);
    }
    return true;
  }
  poscache->Unlock();

  // The same scanner on a worse wire gives up its button session.
  OsUsbFind osusbfindWorse;
  bool bWorse = false;
  posfound = poscache->Find("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, true, false);
  if (posfound != nullptr && a_posusbfind->eosusbwire < posfound->eosusbwire) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> closing buttons for a better wire: (%d < %d) (%x/%x == %x/%x) (%s == %s)",
            int(a_posusbfind->eosusbwire), int(posfound->eosusbwire), a_posusbfind->lVid, a_posusbfind->lPid,
            posfound->lVid, posfound->lPid, a_posusbfind->szSerialNumber, posfound->szSerialNumber);
    osusbfindWorse = *posfound;
    bWorse = true;
  }
  poscache->Unlock();
  if (bWorse && p->m_posmonitorcachemgr != nullptr) {
    COsMonitorCacheMgr* posmgr = p->m_posmonitorcachemgr;
    for (COsMonitorCache* pos = posmgr->GetFirstAndLock("COsMonitor::CacheAdd", __FILE__, __LINE__); pos != nullptr;
         pos = posmgr->GetNext())
      pos->CleanupButtonMonitoring(&osusbfindWorse);
    posmgr->Unlock();
  }

  OsUsbFind osusbfindNew;
  std::memset(&osusbfindNew, 0, sizeof(osusbfindNew));
  if (posfilter != nullptr && !posfilter->IsEmpty()) {
    OsUsbFind* posentry = posfilter->Find("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, false, false);
    if (posentry == nullptr) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> no match for: %04x/%04x/%s", a_posusbfind->lVid, a_posusbfind->lPid,
              a_posusbfind->szSerialNumber);
      posfilter->Unlock();
      return false;
    }
    osusbfindNew = *posentry;
    posentry->u64LastSeen = uint64_t(OsTimeNow());
    posfilter->Unlock();
  }
  if (!COsDeviceList::Update(&osusbfindNew, a_posusbfind)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Update failed...");
    return false;
  }

  // Insert by wire, under the cache's lock.
  bool bAdded = false;
  OsUsbFind* posprev = nullptr;
  OsUsbFind* posat = poscache->GetFirst("COsMonitor::CacheAdd", __FILE__, __LINE__, true);
  if (osusbfindNew.eosusbwire == OS_USBWIRE_USB || posat == nullptr) {
    bAdded = poscache->LinkCreate(&osusbfindNew, nullptr, true);
  } else {
    for (; posat != nullptr && !GoesBefore(osusbfindNew.eosusbwire, posat->eosusbwire);
         posat = poscache->GetNext(posat))
      posprev = posat;
    // posprev is the record to follow (the last one when nothing is
    // outranked); none means the new record leads.
    bAdded = posprev != nullptr ? poscache->LinkCreate(&osusbfindNew, posprev, false)
                                : poscache->LinkCreate(&osusbfindNew, nullptr, true);
  }
  poscache->Unlock();
  if (!bAdded) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...");
    return false;
  }

  UpdatePnpListFiles(&osusbfindNew);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns add %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s",
          cosmonitor::WireWord(osusbfindNew.eosusbwire), unsigned(osusbfindNew.lAdapterIndex),
          osusbfindNew.szAdapterDescription, osusbfindNew.lVid, osusbfindNew.lPid, osusbfindNew.szNetSerialNumber,
          osusbfindNew.szDeviceFriendlyName,
          osusbfindNew.szNetworkAddress[0] ? osusbfindNew.szNetworkAddress : osusbfindNew.szIpv4);
  if (a_posusbfindCopy != nullptr) *a_posusbfindCopy = osusbfindNew;
  return true;
}

void COsMonitor::CacheRemove(OsUsbFind* a_posusbfind) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || a_posusbfind == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns remove %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s",
          cosmonitor::WireWord(a_posusbfind->eosusbwire), unsigned(a_posusbfind->lAdapterIndex),
          a_posusbfind->szAdapterDescription, a_posusbfind->lVid, a_posusbfind->lPid, a_posusbfind->szNetSerialNumber,
          a_posusbfind->szDeviceFriendlyName, a_posusbfind->szNetworkAddress);
  std::lock_guard<std::recursive_mutex> lock(p->m_mutexcache);
  COsDeviceList* posfilter = p->m_posdevicelistfilter;
  if (posfilter != nullptr && !posfilter->IsEmpty()) {
    OsUsbFind* posentry = posfilter->Find("COsMonitor::CacheRemove", __FILE__, __LINE__, a_posusbfind, false, false);
    if (posentry != nullptr) posentry->u64LastSeen = uint64_t(OsTimeNow());
    posfilter->Unlock();
  }
  COsDeviceList* poscache = p->m_posdevicelistcache;
  if (poscache != nullptr) {
    // The record of this very scanner: first by its exact serial number,
    // then a serial-less report against a record that took its serial from
    // the filter. A twin of the same model is never taken for it.
    OsUsbFind* posgone = nullptr;
    for (int iPass = 0; iPass < 2 && posgone == nullptr; ++iPass) {
      for (OsUsbFind* pos = poscache->GetFirst("COsMonitor::CacheRemove", __FILE__, __LINE__, true); pos != nullptr;
           pos = poscache->GetNext(pos)) {
        if (SameDevice(pos, a_posusbfind, iPass == 0)) {
          posgone = pos;
          break;
        }
      }
      if (posgone != nullptr) poscache->LinkFreeItem(posgone, false);
      poscache->Unlock();
    }
  }
  if (!a_posusbfind->bMonitorCache) UpdatePnpListFiles(nullptr);
}

bool COsMonitor::CacheRefresh() {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return true;
  COsDeviceList* posdevicelist = MonitorGetSnapshot(false, false, OS_USBWIRE_UNDEFINED);
  if (posdevicelist != nullptr) OsMemDelete(posdevicelist);
  std::lock_guard<std::recursive_mutex> lock(p->m_mutexcache);
  if (p->m_posdevicelistcache != nullptr) p->m_posdevicelistcache->LinkFreeAll();
  return true;
}

bool COsMonitor::UpdatePnpListFiles(OsUsbFind* a_posusbfind) {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> UpdatePnpListFiles()");
  if (p == nullptr) return true;
  // One writer at a time: a text made before another thread's change must
  // not land after that thread's.
  std::lock_guard<std::recursive_mutex> lock(p->m_mutexcache);
  for (size_t ii = 0; ii < kMonitorFamilyMax && p->m_aszfamily[ii][0] != '\0'; ++ii) {
    const char* szFamily = p->m_aszfamily[ii];
    if (a_posusbfind != nullptr && cosstring::CompareNoCase(szFamily, a_posusbfind->szFolder) != 0) continue;
    char szFile[kMonitorFamilySize + sizeof(kszFamilySuffix)];
    if (SStrPrintf(szFile, sizeof(szFile), "%s%s", szFamily, kszFamilySuffix) < 0) continue;
    OsUsbFind osusbfindTemplate;
    std::memset(&osusbfindTemplate, 0, sizeof(osusbfindTemplate));
    SStrCpy(osusbfindTemplate.szFolder, sizeof(osusbfindTemplate.szFolder), szFamily);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> UpdatePnpListFiles(%s,%s)", szFile, szFamily);
    COsDeviceList::UpdateFile(szFile, p->m_posdevicelistcache, &osusbfindTemplate, nullptr, p->m_posdevicelistfilter,
                              false, true, __FILE__, __LINE__);
  }
  return true;
}
