// The service's filter list: the devices the registered families want, and
// the families' names that the list files are written for.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"

namespace {

// The loaded list of a filter text, or NULL (logged).
COsDeviceList* LoadText(const char* a_szText) {
  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return nullptr;
  }
  if (posdevicelist->Load(false, a_szText) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", a_szText);
    OsMemDelete(posdevicelist);
    return nullptr;
  }
  return posdevicelist;
}

// The family in the first slot that is empty or holds it already; the
// slots are only ever filled, so the first empty one ends the names.
void RegisterFamily(COsMonitorImpl* a_p, const char* a_szFamily) {
  for (size_t ii = 0; ii < kMonitorFamilyMax; ++ii) {
    char* szSlot = a_p->m_aszfamily[ii];
    if (std::strcmp(szSlot, a_szFamily) == 0) return;
    if (szSlot[0] == '\0') {
      SStrNcpy(szSlot, kMonitorFamilySize, a_szFamily, kMonitorFamilySize - 1);
      return;
    }
  }
  OSLOG(OS_LOG_ERROR, "family name overflow...");
}

}  // namespace

bool COsMonitor::FilterAdd(const char* a_szFilter) {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> FilterAdd: <%s>", a_szFilter ? a_szFilter : "");
  if (p == nullptr || p->m_posdevicelistfilter == nullptr || a_szFilter == nullptr) return false;
  COsDeviceList* posdevicelist = LoadText(a_szFilter);
  if (posdevicelist == nullptr) return false;

  bool bOk = true;
  for (OsUsbFind* pos = posdevicelist->GetFirst("COsMonitor::FilterAdd", __FILE__, __LINE__, true); pos != nullptr;
       pos = posdevicelist->GetNext(pos)) {
    if (!p->m_posdevicelistfilter->LinkCreate(pos)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...<%s>", a_szFilter);
      bOk = false;
      break;
    }
    RegisterFamily(p, pos->szFolder);
  }
  posdevicelist->Unlock();
  OsMemDelete(posdevicelist);
  if (!bOk) return false;

  if (p->m_pszfamilyfilter != nullptr) OsMemFree(p->m_pszfamilyfilter, __FILE__, __LINE__, OS_LOG_MEM, true);
  p->m_pszfamilyfilter = OsStrDup(a_szFilter, __FILE__, __LINE__, 0, 0);
  if (p->m_pszfamilyfilter == nullptr) OSLOG(OS_LOG_ERROR, "OsStrDup failed...");
  return true;
}

void COsMonitor::FilterRemove(const char* a_szFilter) {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> FilterRemove: <%s>", a_szFilter ? a_szFilter : "*whole list*");
  if (p == nullptr || p->m_posdevicelistfilter == nullptr) return;
  if (a_szFilter == nullptr) {
    p->m_posdevicelistfilter->LinkFreeAll();
    return;
  }
  COsDeviceList* posdevicelist = LoadText(a_szFilter);
  if (posdevicelist == nullptr) return;
  for (OsUsbFind* pos = posdevicelist->GetFirst("COsMonitor::FilterRemove", __FILE__, __LINE__, true); pos != nullptr;
       pos = posdevicelist->GetNext(pos)) {
    p->m_posdevicelistfilter->LinkFree(pos, true);
  }
  posdevicelist->Unlock();
  OsMemDelete(posdevicelist);
}
