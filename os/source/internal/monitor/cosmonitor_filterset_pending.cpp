// A driver's filter: get and set: not built yet. Each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

const char* COsMonitor::FilterGet() {
  NotYet("COsMonitor::FilterGet");
  return "";
}

EOSSTS COsMonitor::FilterSet(const char*, const char*, const char*, char** a_pszDeviceListOut, const char*,
                             const char*) {
  NotYet("COsMonitor::FilterSet");
  if (a_pszDeviceListOut != nullptr) *a_pszDeviceListOut = nullptr;
  return OS_STS_FAIL;
}
