// What the scanner object uses of the groups above it: the device monitor it
// hosts (defined with the monitor) and this computer's PC id (defined with
// the event channel). Each answers NULL or false when its part cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmonitorstate.h"
#include "os_cosusbopen.h"

class COsMonitor;
class COsUsb;

namespace cosusb {

// This computer's PC id from the event channel's files; false leaves it
// empty.
bool PcidRead(char* a_szPcid, size_t a_sizePcid);

// The device monitor in a mode; NULL when it cannot be made.
COsMonitor* MonitorCreate(EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szName,
                          OsMonitorCallback a_pfnosmonitorcallback, void* a_pvUser, bool a_blStartPrograms,
                          char* a_szReport, int32_t a_lReportSize, bool a_blUseNewPnpList, bool a_blFilterLoad);
void MonitorStop(COsMonitor* a_posmonitor);
void MonitorDelete(COsMonitor* a_posmonitor);
void MonitorSetEventNotify(COsMonitor* a_posmonitor, OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext,
                           COsUsb* a_posusb);

}  // namespace cosusb
