// Pieces the service-side parts of the device monitor share: the device
// event texts, configuration numbers, and the static-IP poller's start and
// stop as the monitor's life calls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfg.h"
#include "os_cosusbfind.h"

// The model family whose scanners tell their serial number only in their
// status; a build may name another.
#ifndef OS_MONITOR_EXEMPT_FAMILY
#define OS_MONITOR_EXEMPT_FAMILY "qxrexempt"
#endif

class COsMonitor;
class COsMonitorImpl;

namespace cosmonitor {

// The heads of the arrival and removal texts.
extern const char kszConnectedHead[];
extern const char kszDisconnectedHead[];

// A configuration number of the main section (base 0); 0 without a
// configuration.
int32_t CfgLong(EOSCFGTAG a_eoscfgtag);

// The wire as the trace lines name it ("usb", "ether", ..., decimal digits
// between the named ones).
const char* WireWord(uint32_t a_u32Wire);

// The <device> element of one record as the device list writes it; false
// (with the text empty) when it cannot be written into the size.
bool DeviceElement(const OsUsbFind* a_posusbfind, char* a_szOut, size_t a_sizeOut);

// Head, device element and tail handed to the monitor's callback, whole:
// nothing goes out without a callback or a device element.
void SendDeviceText(COsMonitorImpl* a_p, const char* a_szHead, const char* a_szDevice);

// A fixed wait that has no setting of its own, shortened by the tests'
// divisor.
int32_t TestScaledMs(int32_t a_i32Ms);

// Starts "staticipmonitor" when the monitor has its thread object, and waits
// (bounded) until it runs. False when it could not be started.
bool StaticipStart(COsMonitor* a_posmonitor);
// Ends the poller: no report leaves it once this returns.
void StaticipStop(COsMonitorImpl* a_p);

}  // namespace cosmonitor
