// The parts of the device stack that the scanner object reaches through
// narrow calls: the shared pnp list, the PC id of the event channel and the
// device monitor (the device probe's are in os_cosusbprobe.cpp).
#include "internal/usb/cosusb_seams.h"

#include "internal/core/cosimpl.h"
#include "os_coslog.h"
#include "os_cosusbhttp.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosusbpnplist.h"

namespace cosusb {

COsUsbPnpList* PnpListCreate(COsUsb* a_posusb, const char* a_szEntryXml, const char* a_szKept) {
  return COsUsbPnpList::Create(a_posusb, a_szEntryXml, a_szKept);
}
// The pointer comes in by value, so whatever Delete does to it, the caller's own copy keeps its
// old value and must be cleared there.
void PnpListDelete(COsUsbPnpList* a_posusbpnplist) { COsUsbPnpList::Delete(a_posusbpnplist); }
EOSSTS PnpListAdd(COsUsbPnpList* a_posusbpnplist, const char* a_szEntryXml) {
  return a_posusbpnplist->Add(a_szEntryXml, nullptr, false);
}
void PnpListReleaseSlots(COsUsbPnpList* a_posusbpnplist) { a_posusbpnplist->ReleaseSlots(); }
EOSSTS PnpListIsResourceAvailable(COsUsbPnpList* a_posusbpnplist, const char* a_szDeviceFileName) {
  return a_posusbpnplist->IsResourceAvailable(a_szDeviceFileName);
}
// The count leaves out slot 0, so the scanner object walks slots 1 to the result. A list count of
// 5 gives 4, and both 1 and 0 give 0; without the test an empty list would wrap to a huge unsigned
// number.
int32_t PnpListSlotCount(COsUsbPnpList* a_posusbpnplist) {
  const uint32_t u32Count = a_posusbpnplist->SlotCount();
  return u32Count > 1 ? static_cast<int32_t>(u32Count - 1) : 0;
}
const char* PnpListSlot(COsUsbPnpList* a_posusbpnplist, int32_t a_lSlot) {
  // Slot 0 and negative numbers are answered here, before the cast, which would turn -1 into
  // 4294967295.
  return a_lSlot > 0 ? a_posusbpnplist->SlotText(static_cast<uint32_t>(a_lSlot)) : nullptr;
}

bool PcidRead(char* a_szPcid, size_t a_sizePcid) {
  if (a_szPcid == nullptr || a_sizePcid == 0) return false;
  // Emptied first because the text itself is the result: the return value only asks whether the
  // constructor below left something in it.
  a_szPcid[0] = '\0';
  // A channel built without its threads only settles the PC id.
  COsUsbHttp osusbhttp(-1, nullptr, nullptr, 0, a_szPcid, a_sizePcid, 0);
  return a_szPcid[0] != '\0';
}

COsMonitor* MonitorCreate(EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szName,
                          OsMonitorCallback a_pfnosmonitorcallback, void* a_pvUser, bool a_blStartPrograms,
                          char* a_szReport, int32_t a_lReportSize, bool a_blUseNewPnpList, bool a_blFilterLoad) {
  COsMonitor* posmonitor =
      OsMemNew(COsMonitor, a_eosmonitormode, a_szDeviceConfig, a_szName, a_pfnosmonitorcallback, a_pvUser,
               a_blStartPrograms, a_szReport, a_lReportSize, a_blUseNewPnpList, a_blFilterLoad);
  // The allocation and the implementation behind the object can fail separately, so a non-null
  // object alone does not prove a usable monitor.
  if (posmonitor != nullptr && posmonitor->GetImpl() == nullptr) {
    cosimpl::Delete(posmonitor, __FILE__, __LINE__);
  }
  return posmonitor;
}
// Stopping and setting the notification accept a NULL monitor, unlike the pnp list calls above,
// which dereference their list at once.
void MonitorStop(COsMonitor* a_posmonitor) {
  if (a_posmonitor != nullptr) a_posmonitor->MonitorStop();
}
void MonitorDelete(COsMonitor* a_posmonitor) { OsMemDelete(a_posmonitor); }
void MonitorSetEventNotify(COsMonitor* a_posmonitor, OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext,
                           COsUsb* a_posusb) {
  if (a_posmonitor != nullptr) a_posmonitor->SetEventNotify(a_pfnosusbcallback, a_pvContext, a_posusb);
}

}  // namespace cosusb
