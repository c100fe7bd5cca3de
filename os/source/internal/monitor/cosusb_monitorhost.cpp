// The scanner object as host of a device monitor: the monitor made, stopped
// and deleted with the object, the monitor calls that go to it, and the
// device-list helpers that work on the lists its snapshots hand out. None of
// them touches the connection.
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/usb/cosusb_hosted.h"
#include "internal/usb/cosusb_impl.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"

namespace {

// Forwards monitor calls from the scanner object to the device monitor held in its shared data
// block, and gives a fixed answer when there is none. The last reported login is kept in the same
// block, so that MonitorStart can repeat it to a monitor that has just been started. The list
// helpers take the address of the caller's list pointer and use no monitor. The free functions at
// the end cover the monitor's life: create, set the event callback, stop, delete.
constexpr char kszTrue[] = "true";

// The list a helper works on; a missing address is the caller's mistake.
COsDeviceList* ListAt(COsDeviceList** a_ppdevicelist) {
  // Only a missing address is logged. A null list behind a valid address is returned quietly, and
  // the helpers treat both cases as an empty list.
  if (a_ppdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "argument is null...");
    return nullptr;
  }
  return *a_ppdevicelist;
}

}  // namespace

EOSSTS COsUsbImpl::MonitorStart(bool a_blVerbose) {
  COsMonitor* posmonitor = m_ppod->m_posmonitor;
  if (posmonitor == nullptr) {
    OSLOG(OS_LOG_ERROR, "m_posmonitor is NULL...");
    // A missing monitor is logged but still counts as success, so the caller cannot learn from the
    // status whether monitoring runs.
    return OS_STS_SUCCESS;
  }
  // The monitor reports its own failures; the caller goes on either way.
  posmonitor->MonitorStart(a_blVerbose);
  // Repeats the login stored by MonitorUserChanged, and does so after the start call. Only the
  // exact text "true" triggers it; with "false" stored the monitor is told nothing.
  if (std::strcmp(m_ppod->m_szLoggedIn, kszTrue) == 0)
    posmonitor->MonitorUserChanged(m_ppod->m_szLoggedIn, m_ppod->m_szSessionId, m_ppod->m_szUserName);
  return OS_STS_SUCCESS;
}

void COsUsbImpl::MonitorStop() {
  if (m_ppod->m_posmonitor != nullptr) m_ppod->m_posmonitor->MonitorStop();
}

void COsUsbImpl::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName) {
  OsUsbImplPod* p = m_ppod;
  // Without a monitor the texts are not stored either, so a login reported this early is not
  // repeated by a later MonitorStart.
  if (p->m_posmonitor == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> MonitorUserChanged(%s,%s,%s)...", a_szLoggedIn ? a_szLoggedIn : "(null)",
          a_szSessionId ? a_szSessionId : "(null)", a_szUserName ? a_szUserName : "(null)");
  // The stored state is reduced to "true" or "false", the form MonitorStart compares against.
  // "TRUE" or null is stored as "false", while the call at the end still passes on the caller's
  // own text.
  SStrCpy(p->m_szLoggedIn, sizeof(p->m_szLoggedIn),
          (a_szLoggedIn != nullptr && std::strcmp(a_szLoggedIn, kszTrue) == 0) ? kszTrue : "false");
  // The count is one less than the buffer, which leaves room for the terminator.
  SStrNcpy(p->m_szSessionId, sizeof(p->m_szSessionId), a_szSessionId ? a_szSessionId : "",
           sizeof(p->m_szSessionId) - 1);
  SStrNcpy(p->m_szUserName, sizeof(p->m_szUserName), a_szUserName ? a_szUserName : "", sizeof(p->m_szUserName) - 1);
  // The monitor decides for itself what the texts mean.
  p->m_posmonitor->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName);
}

COsDeviceList* COsUsbImpl::MonitorGetSnapshot(bool a_blFromService, bool a_blCache, EOSUSBWIRE a_eosusbwire) {
  // Null here means that there is no monitor. The list helpers accept a pointer holding null, so a
  // caller may walk or free the result without testing it first.
  if (m_ppod->m_posmonitor == nullptr) return nullptr;
  return m_ppod->m_posmonitor->MonitorGetSnapshot(a_blFromService, a_blCache, a_eosusbwire);
}

const char* COsUsbImpl::FilterGet() {
  if (m_ppod->m_posmonitor == nullptr) return nullptr;
  return m_ppod->m_posmonitor->FilterGet();
}

EOSSTS COsUsbImpl::FilterSet(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate,
                             char** a_pszDeviceListOut, const char* a_szDisplayImageFile, const char* a_szDisplayText) {
  // On this path a_pszDeviceListOut is not written, so the caller has to initialise it before the
  // call.
  if (m_ppod->m_posmonitor == nullptr) return OS_STS_FAIL;
  return m_ppod->m_posmonitor->FilterSet(a_szDeviceList, a_szPairing, a_szImmediate, a_pszDeviceListOut,
                                         a_szDisplayImageFile, a_szDisplayText);
}

char* COsUsbImpl::NicsGet() {
  if (m_ppod->m_posmonitor == nullptr) return nullptr;
  return m_ppod->m_posmonitor->NicsGet();
}

bool COsUsbImpl::NicsSet(const char* a_szSettings, const char* a_szSecond) {
  // The && keeps the monitor from being called through a null pointer; false therefore means
  // either no monitor or a refusal by it.
  return m_ppod->m_posmonitor != nullptr && m_ppod->m_posmonitor->NicsSet(a_szSettings, a_szSecond);
}

bool COsUsbImpl::NicsRevert(const char* a_szCommandFile, const char* a_szSecond) {
  return m_ppod->m_posmonitor != nullptr && m_ppod->m_posmonitor->NicsRevert(a_szCommandFile, a_szSecond);
}

bool COsUsbImpl::NicsScanSsid(const char* a_szCommandFile, const char* a_szSecond, int32_t a_i32Third) {
  return m_ppod->m_posmonitor != nullptr && m_ppod->m_posmonitor->NicsScanSsid(a_szCommandFile, a_szSecond, a_i32Third);
}

void COsUsbImpl::DeviceListFree(COsDeviceList** a_ppdevicelist) {
  // Freeing nothing is allowed and not logged, unlike the walking helpers, which report a missing
  // address through ListAt.
  if (a_ppdevicelist == nullptr || *a_ppdevicelist == nullptr) return;
  cosimpl::Delete(*a_ppdevicelist, __FILE__, __LINE__);
}

OsUsbFind* COsUsbImpl::DeviceListGetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                          COsDeviceList** a_ppdevicelist) {
  COsDeviceList* posdevicelist = ListAt(a_ppdevicelist);
  // Starts a walk that DeviceListGetNext continues from the entry returned here and
  // DeviceListUnlock finishes.
  return posdevicelist != nullptr ? posdevicelist->GetFirst(a_szOwner, a_szFile, a_iLine, true) : nullptr;
}

OsUsbFind* COsUsbImpl::DeviceListGetNext(COsDeviceList** a_ppdevicelist, OsUsbFind* a_posusbfind) {
  COsDeviceList* posdevicelist = ListAt(a_ppdevicelist);
  return posdevicelist != nullptr ? posdevicelist->GetNext(a_posusbfind) : nullptr;
}

void COsUsbImpl::DeviceListUnlock(COsDeviceList** a_ppdevicelist) {
  COsDeviceList* posdevicelist = ListAt(a_ppdevicelist);
  if (posdevicelist != nullptr) posdevicelist->Unlock();
}

namespace cosusb {

COsMonitor* MonitorCreate(EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szName,
                          OsMonitorCallback a_pfnosmonitorcallback, void* a_pvUser, bool a_blStartPrograms,
                          char* a_szReport, int32_t a_lReportSize, bool a_blUseNewPnpList, bool a_blFilterLoad) {
  COsMonitor* posmonitor =
      OsMemNew(COsMonitor, a_eosmonitormode, a_szDeviceConfig, a_szName, a_pfnosmonitorcallback, a_pvUser,
               a_blStartPrograms, a_szReport, a_lReportSize, a_blUseNewPnpList, a_blFilterLoad);
  // The object can exist while its implementation does not, since a constructor returns no status.
  // Such a half-built monitor is deleted at once, so callers need only one test: a non-null result
  // has its implementation.
  if (posmonitor != nullptr && COsMonitorImpl::Of(*posmonitor) == nullptr) {
    OsMemDelete(posmonitor);
    posmonitor = nullptr;
  }
  return posmonitor;
}

void MonitorStop(COsMonitor* a_posmonitor) {
  if (a_posmonitor != nullptr) a_posmonitor->MonitorStop();
}

// The pointer comes in by value, so the caller's own copy still holds the old address afterwards
// and must be cleared there.
void MonitorDelete(COsMonitor* a_posmonitor) { OsMemDelete(a_posmonitor); }

void MonitorSetEventNotify(COsMonitor* a_posmonitor, OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext,
                           COsUsb* a_posusb) {
  // With no monitor the callback is dropped and not remembered, so this has to be called after
  // MonitorCreate has succeeded.
  if (a_posmonitor != nullptr) a_posmonitor->SetEventNotify(a_pfnosusbcallback, a_pvContext, a_posusb);
}

}  // namespace cosusb
