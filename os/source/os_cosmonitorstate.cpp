// Set by the device monitor; read by the list files and the resolver.
#include "os_cosmonitorstate.h"

#include <atomic>

namespace {
std::atomic<bool> s_bServiceRunning{false};
std::atomic<uint32_t> s_u32MonitorMask{0};
std::atomic<bool> s_bVerbose{false};
}  // namespace

bool OsMonitorIsServiceRunning() { return s_bServiceRunning.load(); }

void OsMonitorSetServiceRunning(bool a_bRunning) { s_bServiceRunning.store(a_bRunning); }

uint32_t OsMonitorGetMask() { return s_u32MonitorMask.load(); }

void OsMonitorSetMask(uint32_t a_u32Mask) { s_u32MonitorMask.store(a_u32Mask); }

bool OsMonitorGetVerbose() { return s_bVerbose.load(); }

void OsMonitorSetVerbose(bool a_bVerbose) { s_bVerbose.store(a_bVerbose); }
