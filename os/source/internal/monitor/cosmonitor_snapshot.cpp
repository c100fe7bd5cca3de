// Which scanners of one wire are there now: from the scanner service's
// "net.list" (static-IP ones with the host names of the driver's filter,
// resolved on the spot), or from the monitor's own lists.
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/core/cosimpl.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsresolver.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"

namespace {

// Finds the scanners present on one wire and returns them as a device list, or null when there are
// none or the source cannot be used. MonitorGetSnapshot chooses the source; a network wire asked
// of the service goes to FromService, which needs the service online, loads its list and copies
// out the records of that wire that the configuration knows. For static-IP scanners the host names
// are first taken from the filter and resolved, so the copies carry fresh addresses. The resolver
// is shared through the monitor and created on first use.
constexpr int32_t kReadLockMs = 10000;

bool IsNetworkWire(EOSUSBWIRE a_eosusbwire) {
  return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBWIRE_STATICIP;
}

// The whole text of a file of the lists or filters folder; NULL (with the
// trace) when it cannot be read, and for an empty one.
char* ReadText(EOSPATH a_eospath) {
  char szPath[OS_FILE_PATH_SIZE];
  if (COsCfg::PathGet(szPath, sizeof(szPath), a_eospath, nullptr, nullptr, nullptr, nullptr) != OS_STS_SUCCESS)
    return nullptr;
  char* szText = nullptr;
  const EOSSTS eossts = OsFileReadNoFollow(szPath, &szText, true, 0, nullptr, kReadLockMs);
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, int(eossts));
    return nullptr;
  }
  if (szText != nullptr && szText[0] == '\0') {
    // An empty text is freed here because callers see only null and would have nothing to free.
    OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
    szText = nullptr;
  }
  return szText;
}

COsDnsResolver* Resolver(COsMonitorImpl* a_p) {
  // The lock covers both the test and the creation, so two threads cannot each create a resolver.
  // After a failed allocation the pointer stays null and the next call tries again.
  std::lock_guard<std::mutex> lock(a_p->m_mutexresolver);
  if (a_p->m_posdnsresolver == nullptr) a_p->m_posdnsresolver = OsMemNew(COsDnsResolver);
  return a_p->m_posdnsresolver;
}

bool SameModel(const OsUsbFind* a_p1, const OsUsbFind* a_p2) {
  return a_p1->eosusbwire == OS_USBWIRE_STATICIP && a_p2->eosusbwire == OS_USBWIRE_STATICIP &&
         a_p1->lVid == a_p2->lVid && a_p1->lPid == a_p2->lPid;
}

// Whether the filter entry is this very scanner: its serial number, or the
// host it was published under.
bool SameScanner(const OsUsbFind* a_posusbfindEntry, const OsUsbFind* a_posusbfindRecord) {
  // When both sides have a serial number it alone decides: different numbers mean different
  // scanners even under the same host.
  if (a_posusbfindEntry->szSerialNumber[0] && a_posusbfindRecord->szSerialNumber[0])
    return std::strcmp(a_posusbfindEntry->szSerialNumber, a_posusbfindRecord->szSerialNumber) == 0;
  // The entry's host may be a name or an address in text form, so it is compared with both fields
  // of the record.
  return std::strcmp(a_posusbfindEntry->szIpdns, a_posusbfindRecord->szIpdns) == 0 ||
         std::strcmp(a_posusbfindEntry->szIpdns, a_posusbfindRecord->szIpv4) == 0;
}

// Each static-IP record of the network list takes the host name of its own
// filter entry: the entry of the same scanner, else one of the same model
// that no other record took. Two scanners of one model so keep apart.
void ResolveStaticHosts(COsMonitorImpl* a_p, COsDeviceList* a_posdevicelistNet, COsDeviceList* a_posdevicelistFilter) {
  // Both vectors point into the lists, so the lists stay locked until the last name is copied.
  std::vector<const OsUsbFind*> vecEntries;
  std::vector<OsUsbFind*> vecRecords;
  for (OsUsbFind* pos = a_posdevicelistFilter->GetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true);
       pos != nullptr; pos = a_posdevicelistFilter->GetNext(pos)) {
    // An entry without a host name has nothing to give and would only use up a record's match.
    if (pos->eosusbwire == OS_USBWIRE_STATICIP && pos->szIpdns[0] != '\0') vecEntries.push_back(pos);
  }
  for (OsUsbFind* pos = a_posdevicelistNet->GetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true);
       pos != nullptr; pos = a_posdevicelistNet->GetNext(pos)) {
    if (pos->eosusbwire == OS_USBWIRE_STATICIP) vecRecords.push_back(pos);
  }
  std::vector<const OsUsbFind*> vecChosen(vecRecords.size(), nullptr);
  std::vector<bool> vecTaken(vecEntries.size(), false);
  // Exact matches go first. Say record 1 matches no entry exactly, record 2 matches entry A, and
  // entry B is of the same model: pass 0 gives A to record 2, and pass 1 leaves B for record 1. In
  // a single pass record 1 would have taken A.
  for (int iPass = 0; iPass < 2; ++iPass) {
    for (size_t r = 0; r < vecRecords.size(); ++r) {
      // The test for a chosen entry ends the search at the first match and also keeps pass 1 from
      // replacing what pass 0 found.
      for (size_t e = 0; e < vecEntries.size() && vecChosen[r] == nullptr; ++e) {
        if (vecTaken[e] || !SameModel(vecEntries[e], vecRecords[r])) continue;
        if (iPass == 0 && !SameScanner(vecEntries[e], vecRecords[r])) continue;
        vecChosen[r] = vecEntries[e];
        vecTaken[e] = true;
      }
    }
  }
  for (size_t r = 0; r < vecRecords.size(); ++r) {
    // A record without an entry keeps the host and address the service wrote.
    if (vecChosen[r] == nullptr) continue;
    OsUsbFind* pos = vecRecords[r];
    // The name must be in place first, because the query below reads it from the record and is
    // given the record's own address field for the answer.
    SStrCpy(pos->szIpdns, sizeof(pos->szIpdns), vecChosen[r]->szIpdns);
    COsDnsResolver* posdnsresolver = Resolver(a_p);
    if (posdnsresolver != nullptr) posdnsresolver->Query(pos->szIpdns, pos->szIpv4, sizeof(pos->szIpv4));
  }
  a_posdevicelistNet->Unlock();
  a_posdevicelistFilter->Unlock();
}

COsDeviceList* FromService(COsMonitorImpl* a_p, EOSUSBWIRE a_eosusbwire) {
  if (a_p->m_posmonitoronline == nullptr || !a_p->m_posmonitoronline->IsOnline()) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is offline...");
    return nullptr;
  }
  char* szText = ReadText(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST);
  if (szText == nullptr) return nullptr;
  COsDeviceList* posdevicelistNet = OsMemNew(COsDeviceList);
  const bool bLoaded = posdevicelistNet != nullptr && posdevicelistNet->Load(false, szText) == OS_STS_SUCCESS;
  // Freed on success and failure alike, since the list is all that is used from here on.
  OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (!bLoaded) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
    if (posdevicelistNet != nullptr) OsMemDelete(posdevicelistNet);
    return nullptr;
  }

  // The filter only improves the records: when it cannot be read or loaded, the snapshot goes on
  // with the service's own values.
  if (a_eosusbwire == OS_USBWIRE_STATICIP) {
    char* szFilter = ReadText(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_FILTER);
    if (szFilter != nullptr) {
      COsDeviceList* posdevicelistFilter = OsMemNew(COsDeviceList);
      if (posdevicelistFilter != nullptr && posdevicelistFilter->Load(false, szFilter) == OS_STS_SUCCESS)
        ResolveStaticHosts(a_p, posdevicelistNet, posdevicelistFilter);
      if (posdevicelistFilter != nullptr) OsMemDelete(posdevicelistFilter);
      OsMemFree(szFilter, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }

  // Created at the first record that passes, so a wire without scanners gives null and not an
  // empty list.
  COsDeviceList* posdevicelistOut = nullptr;
  bool bFailed = false;
  for (OsUsbFind* pos = posdevicelistNet->GetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true);
       pos != nullptr && !bFailed; pos = posdevicelistNet->GetNext(pos)) {
    if (pos->eosusbwire != a_eosusbwire) continue;
    // Without a configuration list every record of the wire passes.
    if (a_p->m_posdevicelistconfig != nullptr) {
      const bool bKnown = a_p->m_posdevicelistconfig->Find("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, pos,
                                                           true, false) != nullptr;
      // Must come before the continue, or an unknown scanner would leave the configuration list
      // locked.
      a_p->m_posdevicelistconfig->Unlock();
      if (!bKnown) continue;
    }
    if (posdevicelistOut == nullptr) posdevicelistOut = OsMemNew(COsDeviceList);
    if (posdevicelistOut == nullptr || !posdevicelistOut->LinkCreate(pos)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...");
      bFailed = true;
    }
  }
  posdevicelistNet->Unlock();
  OsMemDelete(posdevicelistNet);
  // A partly filled list is dropped, so the caller gets every matching scanner or null, not a list
  // with some missing.
  if (bFailed && posdevicelistOut != nullptr) {
    cosimpl::Delete(posdevicelistOut, __FILE__, __LINE__);
  }
  return posdevicelistOut;
}

}  // namespace

COsDeviceList* COsMonitor::MonitorGetSnapshot(bool a_bFromService, bool a_bCache, EOSUSBWIRE a_eosusbwire) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return nullptr;
  // USB asked of the service does not stop here; it falls through to the filter list below.
  if (a_bFromService && IsNetworkWire(a_eosusbwire)) return FromService(p, a_eosusbwire);
  // The wire is not looked at here: a cache request that is not for the service gets the snapshot
  // of the cache list for any wire. With the service flag set as well, the cache flag has no
  // effect.
  if (a_bCache && !a_bFromService) return COsDeviceList::GetSnapshot(p->m_posdevicelistcache, nullptr);
  if (a_eosusbwire == OS_USBWIRE_USB) return COsDeviceList::GetSnapshot(p->m_posdevicelistfilter, nullptr);
  if (IsNetworkWire(a_eosusbwire))
    return p->m_posdnsmonitor != nullptr ? p->m_posdnsmonitor->CacheGetSnapshot() : nullptr;
  return nullptr;
}
