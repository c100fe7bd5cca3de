// The events-folder watch and the two clients: not built yet. Each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

EOSSTS COsMonitor::EventsFolderCallback(COsFile*) {
  NotYet("COsMonitor::EventsFolderCallback");
  return OS_STS_SUCCESS;
}

EOSSTS COsMonitor::PnpListCallbackThunk(COsFile*) {
  NotYet("COsMonitor::PnpListCallbackThunk");
  return OS_STS_SUCCESS;
}

int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*) {
  NotYet("COsMonitor::MonitorPnpListRegistercallback");
  return 1;
}

// Bridges a plain callback to the object: a_pvUser must be the COsMonitor itself, since the cast
// from void* cannot check it. With a null pointer the text is dropped, and the member's return
// value goes nowhere because the callback has no result.
void COsMonitor::NewPnpListCallbackThunk(void* a_pvUser, const char* a_szText) {
  if (a_pvUser != nullptr) static_cast<COsMonitor*>(a_pvUser)->MonitorNewPnpListRegistercallback(a_szText);
}

int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char*) {
  NotYet("COsMonitor::MonitorNewPnpListRegistercallback");
  return 1;
}
