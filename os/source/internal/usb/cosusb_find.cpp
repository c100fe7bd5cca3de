// Finding a scanner through the probe the object made: the first and next
// probed device of a group, and the walks over the registered and probed
// entries.
#include <cstring>

#include "internal/usb/cosusb_impl.h"
#include "os_coscfginfo.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_cosusbprobe.h"

namespace {

constexpr int32_t kWiaFindTries = 600;
constexpr int32_t kWiaFindSleepMs = 100;

bool OtherGroup(const OsUsbInfo* a_posusbinfo, const char* a_szGroup) {
  return a_szGroup && a_szGroup[0] && strcmp(a_posusbinfo->osusbfind.szGroup, a_szGroup) != 0;
}

// The next entry of the wanted group (any without a group).
OsUsbInfo* NextOfGroup(COsUsbProbe* a_posusbprobe, OsUsbInfo* a_posusbinfo, const char* a_szGroup) {
  while (a_posusbinfo && OtherGroup(a_posusbinfo, a_szGroup)) a_posusbinfo = a_posusbprobe->GetNext();
  return a_posusbinfo;
}

// A find runs only on a closed device and needs the caller's record.
bool Refused(const OsUsbImplPod* a_ppod, const OsUsbFind* a_posusbfind) {
  if (a_ppod->m_lIsOpen.load()) {
    OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
    return true;
  }
  if (a_posusbfind == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> a_posusbfind is null...");
    return true;
  }
  return false;
}

// The caller's record after a find names the previous device: where it is
// reached must not outlive the merge with the next entry, which copies only
// the fields that entry has.
void ForgetWhereReached(OsUsbFind* a_posusbfind) {
  a_posusbfind->szIpdns[0] = '\0';
  a_posusbfind->szIpv4[0] = '\0';
  a_posusbfind->szIpv6[0] = '\0';
  memset(a_posusbfind->abIpv4, 0, sizeof(a_posusbfind->abIpv4));
  memset(a_posusbfind->abIpv6, 0, sizeof(a_posusbfind->abIpv6));
  a_posusbfind->szHost[0] = '\0';
  a_posusbfind->szLockPortIn[0] = '\0';
  a_posusbfind->szLockPortOut[0] = '\0';
  a_posusbfind->szEventPortIn[0] = '\0';
  a_posusbfind->szNetSerialNumber[0] = '\0';
  a_posusbfind->lTls = 0;
}

// The chosen entry's record, whole, into the caller's.
void TakeFound(COsUsbImpl* a_posusbimpl, OsUsbFind* a_posusbfind, OsUsbInfo* a_posusbinfo) {
  a_posusbimpl->SetInfoFromFind(a_posusbfind, a_posusbinfo);
  COsDeviceList::Update(a_posusbfind, &a_posusbinfo->osusbfind);
}

}  // namespace

void COsUsbImpl::SetUsbInfo(OsUsbInfo* a_posusbinfo) {
  OsUsbImplPod* p = m_ppod;
  // The record Init made stands in only until a device is chosen.
  if (p->m_blOwnUsbInfo && p->m_posusbinfo && p->m_posusbinfo != a_posusbinfo) {
    OsMemFree(p->m_posusbinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  p->m_blOwnUsbInfo = 0;
  p->m_posusbinfo = a_posusbinfo;
}

EOSSTS COsUsbImpl::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::FindFirst...");
  if (Refused(p, a_posusbfind)) return OS_STS_FAIL;
  COsUsbProbe* posusbprobe = p->m_posusbprobe;
  if (posusbprobe == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  const EOSSTS eossts = posusbprobe->Probe();
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usb>>> nothing found...");
    return eossts;
  }
  p->m_blSimulation = posusbprobe->IsSimulation() ? 1 : 0;

  OsUsbInfo* posusbinfo = posusbprobe->GetFirst();
  // The still-image host may ask before the service has listed the device.
  if (posusbinfo == nullptr && posusbprobe->Legacy() == nullptr && OsCfgIsWiaHost() != 0) {
    for (int32_t l = 0; l < kWiaFindTries && posusbinfo == nullptr; l++) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> GetFirst didn't find a device...");
      OsSleep(kWiaFindSleepMs);
      posusbinfo = posusbprobe->GetFirst();
    }
  }
  SetUsbInfo(NextOfGroup(posusbprobe, posusbinfo, a_szGroup));
  if (p->m_posusbinfo == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usb>>> nothing found...");
    return OS_STS_ENDOFLIST;
  }
  TakeFound(this, a_posusbfind, p->m_posusbinfo);
  OSTRACE(OS_LOG_TRACE, "usb>>> we found something...");
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::FindNext...");
  if (p->m_posusbinfo == nullptr || p->m_blOwnUsbInfo) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call FindFirst first...");
    return OS_STS_FAIL;
  }
  if (Refused(p, a_posusbfind)) return OS_STS_FAIL;
  if (p->m_posusbprobe == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return OS_STS_ENDOFLIST;
  }
  OsUsbInfo* posusbinfo = NextOfGroup(p->m_posusbprobe, p->m_posusbprobe->GetNext(), a_szGroup);
  if (posusbinfo == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usb>>> nothing found...");
    return OS_STS_ENDOFLIST;
  }
  // m_posusbinfo stays at the entry FindFirst chose: an open uses the
  // record the caller hands it, which is this entry's own, addresses and
  // ports included.
  ForgetWhereReached(a_posusbfind);
  TakeFound(this, a_posusbfind, posusbinfo);
  OSTRACE(OS_LOG_TRACE, "usb>>> we found something...");
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::WalkEntry(OsUsbFind* a_posusbfind, bool a_blRegistered, bool a_blFirst) {
  if (a_posusbfind == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posusbfind is null...");
    return OS_STS_FAIL;
  }
  COsUsbProbe* posusbprobe = m_ppod->m_posusbprobe;
  if (posusbprobe == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return OS_STS_ENDOFLIST;
  }
  OsUsbInfo* posusbinfo = a_blRegistered
                              ? (a_blFirst ? posusbprobe->GetFirstRegistered() : posusbprobe->GetNextRegistered())
                              : (a_blFirst ? posusbprobe->GetFirstProbed() : posusbprobe->GetNextProbed());
  if (posusbinfo == nullptr) return OS_STS_ENDOFLIST;
  return SetInfoFromFind(a_posusbfind, posusbinfo);
}

EOSSTS COsUsbImpl::FindFirstRegistered(OsUsbFind* a_posusbfind) { return WalkEntry(a_posusbfind, true, true); }
EOSSTS COsUsbImpl::FindNextRegistered(OsUsbFind* a_posusbfind) { return WalkEntry(a_posusbfind, true, false); }
EOSSTS COsUsbImpl::FindFirstProbed(OsUsbFind* a_posusbfind) { return WalkEntry(a_posusbfind, false, true); }
EOSSTS COsUsbImpl::FindNextProbed(OsUsbFind* a_posusbfind) { return WalkEntry(a_posusbfind, false, false); }
