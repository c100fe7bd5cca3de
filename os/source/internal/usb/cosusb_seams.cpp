// The parts of the device stack that the scanner object reaches before they
// exist: each answers as that part does when it cannot be had.
#include "internal/usb/cosusb_seams.h"

#include "os_coslog.h"

namespace cosusb {

COsUsbPnpList* PnpListCreate(COsUsb*, const char*, const char*) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> the shared pnp list is not available yet...");
  return nullptr;
}
void PnpListDelete(COsUsbPnpList*) {}
EOSSTS PnpListAdd(COsUsbPnpList*, const char*) { return OS_STS_FAIL; }
void PnpListReleaseSlots(COsUsbPnpList*) {}
EOSSTS PnpListIsResourceAvailable(COsUsbPnpList*, const char*) { return OS_STS_BUSY; }
int32_t PnpListSlotCount(COsUsbPnpList*) { return 0; }
const char* PnpListSlot(COsUsbPnpList*, int32_t) { return nullptr; }

bool PcidRead(char* a_szPcid, size_t a_sizePcid) {
  if (a_szPcid && a_sizePcid) a_szPcid[0] = '\0';
  OSTRACE(OS_LOG_TRACE, "usb>>> the event channel is not available yet, no PC id...");
  return false;
}

COsMonitor* MonitorCreate(EOSMONITORMODE, const char*, const char*, OsMonitorCallback, void*, bool, char*, int32_t,
                          bool, bool) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> the device monitor is not available yet...");
  return nullptr;
}
void MonitorStop(COsMonitor*) {}
void MonitorDelete(COsMonitor*) {}
EOSSTS MonitorStart(COsMonitor*, bool) { return OS_STS_FAIL; }
void MonitorSetEventNotify(COsMonitor*, OsUsbCallbackFunction, void*, COsUsb*) {}

}  // namespace cosusb
