// The service's filter list: load, add, remove: not built yet. Each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

bool COsMonitor::FilterAdd(const char*) {
  NotYet("COsMonitor::FilterAdd");
  return false;
}

void COsMonitor::FilterRemove(const char*) { NotYet("COsMonitor::FilterRemove"); }

// No filters yet is an empty filter list: the service then announces
// nothing, as with no family registered.
bool COsMonitor::FilterLoad(bool, char* a_szReport, int32_t a_i32ReportSize) {
  NotYet("COsMonitor::FilterLoad");
  if (a_szReport != nullptr && a_i32ReportSize > 0) a_szReport[0] = '\0';
  return true;
}
