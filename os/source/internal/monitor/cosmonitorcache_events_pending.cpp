// A button cache's button and connection events: not built yet. Each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

// Every event entry point here traces its own name and ignores the texts it is given, so no record
// is written and no cache state changes.
void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

void COsMonitorCache::CallbackButtonEvent(const char*, OsUsbFind*) { NotYet("COsMonitorCache::CallbackButtonEvent"); }

void COsMonitorCache::CallbackConnectionChange(const char*) { NotYet("COsMonitorCache::CallbackConnectionChange"); }

void COsMonitorCache::ButtonEvent(const char*, OsUsbFind*) { NotYet("COsMonitorCache::ButtonEvent"); }

bool COsMonitorCache::FindButton(const char*, char* a_szButton, size_t a_sizeButton) {
  NotYet("COsMonitorCache::FindButton");
  // Cleared so that a caller that reads the entry despite the false result finds an empty text; a
  // null or zero-sized buffer is not touched.
  if (a_szButton != nullptr && a_sizeButton > 0) a_szButton[0] = '\0';
  return false;
}

bool COsMonitorCache::MatchDevice(const char*) {
  NotYet("COsMonitorCache::MatchDevice");
  // No device text matches, not even the cache's own.
  return false;
}

void COsMonitorCache::MonitorUserChanged(const char*, const char*, const char*) {
  NotYet("COsMonitorCache::MonitorUserChanged");
}

void COsMonitorCache::ConnectionChange(const char*) { NotYet("COsMonitorCache::ConnectionChange"); }
