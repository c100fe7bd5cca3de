// The device monitor's life: construction by mode, start, stop, user change
// and the destructor's order.
#include "os_cosmonitor.h"

#include "internal/monitor/cosmonitor_impl.h"

COsMonitor::COsMonitor(EOSMONITORMODE, const char*, const char*, OsMonitorCallback, void*, bool, char*, int32_t, bool,
                       bool)
    : m_posmonitorimpl(nullptr) {}

COsMonitor::~COsMonitor() {}

bool COsMonitor::MonitorStart(bool) { return false; }

void COsMonitor::MonitorStop() {}

void COsMonitor::MonitorUserChanged(const char*, const char*, const char*) {}

void COsMonitor::SetEventNotify(OsUsbCallbackFunction, void*, void*) {}

bool COsMonitor::IsNetworkDriverInstalled() { return false; }
