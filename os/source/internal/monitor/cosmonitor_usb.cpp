// The scanner service's USB arrival watcher.
#include "os_cosmonitor.h"

COsUsbMonitor::COsUsbMonitor(COsDeviceList* a_posdevicelistConfig)
    : m_hstop(-1),
      m_posthread(nullptr),
      m_posdevicelistcache(nullptr),
      m_posdevicelistconfig(a_posdevicelistConfig),
      m_pfncallback(nullptr),
      m_pvuser(nullptr) {}

COsUsbMonitor::~COsUsbMonitor() {}

bool COsUsbMonitor::IsValid() const { return false; }

int32_t COsUsbMonitor::MonitorStart(OsUsbMonitorCallback, void*) { return 1; }

void COsUsbMonitor::MonitorStop() {}

int32_t COsUsbMonitor::MonitorThreadProc(COsThread*) { return 0; }

int32_t COsUsbMonitor::MonitorThread(COsThread*) { return 0; }

int32_t COsUsbMonitor::UpdateCache(COsDeviceList*) { return 0; }

COsDeviceList* COsUsbMonitor::CacheGetSnapshot() { return nullptr; }
