// What the scanner object needs of other parts of the device stack, each
// behind a narrow call: the shared pnp list, the device probe, the device
// monitor and the event channel that reads the PC id. Each answers NULL,
// false or a failure status when its part cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmonitorstate.h"
#include "os_cossts.h"
#include "os_cosusbopen.h"

class COsMonitor;
class COsUsb;
class COsUsbPnpList;
class COsUsbProbe;

namespace cosusb {

// The shared pnp list, opened for the owner and registering the entry when
// one is given; NULL when it cannot be made.
COsUsbPnpList* PnpListCreate(COsUsb* a_posusb, const char* a_szEntryXml, const char* a_szKept);
void PnpListDelete(COsUsbPnpList* a_posusbpnplist);
EOSSTS PnpListAdd(COsUsbPnpList* a_posusbpnplist, const char* a_szEntryXml);
void PnpListReleaseSlots(COsUsbPnpList* a_posusbpnplist);
EOSSTS PnpListIsResourceAvailable(COsUsbPnpList* a_posusbpnplist, const char* a_szDeviceFileName);
// The slot texts as last read (slot 1 to the count); NULL past the count.
int32_t PnpListSlotCount(COsUsbPnpList* a_posusbpnplist);
const char* PnpListSlot(COsUsbPnpList* a_posusbpnplist, int32_t a_lSlot);

// This computer's PC id from the event channel's files; false leaves it
// empty.
bool PcidRead(char* a_szPcid, size_t a_sizePcid);

// The device probe; NULL when there is none (Init then keeps a record of
// its own).
COsUsbProbe* ProbeCreate(COsUsb* a_posusb, COsUsbPnpList* a_posusbpnplist, bool a_blUseNewPnpList);
void ProbeDelete(COsUsbProbe* a_posusbprobe);
EOSSTS ProbeRegisterDevicesForProbe(COsUsbProbe* a_posusbprobe, const char* a_szDeviceList,
                                    const char* a_szModelFolder);
bool ProbeIsSimulation(COsUsbProbe* a_posusbprobe);

// The device monitor in a mode; NULL when it cannot be made.
COsMonitor* MonitorCreate(EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szName,
                          OsMonitorCallback a_pfnosmonitorcallback, void* a_pvUser, bool a_blStartPrograms,
                          char* a_szReport, int32_t a_lReportSize, bool a_blUseNewPnpList, bool a_blFilterLoad);
void MonitorStop(COsMonitor* a_posmonitor);
void MonitorDelete(COsMonitor* a_posmonitor);
void MonitorSetEventNotify(COsMonitor* a_posmonitor, OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext,
                           COsUsb* a_posusb);

}  // namespace cosusb
