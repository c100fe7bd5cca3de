// Process-wide state that the device monitor owns: whether it runs as the
// scanner service (list files are written only then) and the copy of its
// monitor mask.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// How a device monitor runs; 0 is no monitor at all.
enum EOSMONITORMODE : int32_t {
  OS_MONITOR_MODE_NONE = 0,
  OS_MONITOR_MODE_SNAPSHOT = 1,
  OS_MONITOR_MODE_SERVICE = 2,
  OS_MONITOR_MODE_CLIENT = 3,
  OS_MONITOR_MODE_PASSIVE = 4,
};

// Where a client monitor hands its <callback> texts.
typedef EOSSTS (*OsMonitorCallback)(void* a_pvUser, const char* a_szCallback);

// What the service watches (a bit set).
constexpr uint32_t OS_MONITORMASK_USB = 1;
constexpr uint32_t OS_MONITORMASK_MDNS = 2;
constexpr uint32_t OS_MONITORMASK_STATICIP = 4;
// Take the given mask without the platform test; cleared once read.
constexpr uint32_t OS_MONITORMASK_FORCED = 8;

bool OsMonitorIsServiceRunning();
void OsMonitorSetServiceRunning(bool a_bRunning);

// 0 until the monitor is made in service mode.
uint32_t OsMonitorGetMask();
void OsMonitorSetMask(uint32_t a_u32Mask);

// Set from the monitor's verbose start argument: the network discovery then
// prints each datagram that changed its devices to the standard output.
bool OsMonitorGetVerbose();
void OsMonitorSetVerbose(bool a_bVerbose);
