// A button cache's reconnection, program launch and panel update: not built yet. Each answers its failure with a trace
// line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

// Answers seven COsMonitorCache members by tracing a fixed name through NotYet and then returning
// a constant where a result is due. No object state is read or changed, no thread is started and
// no argument is looked at, so the calls depend on no order.
void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

void COsMonitorCache::StartReconnection() { NotYet("COsMonitorCache::StartReconnection"); }

bool COsMonitorCache::StopReconnection() {
  NotYet("COsMonitorCache::StopReconnection");
  return false;
}

int32_t COsMonitorCache::ReconnectionThreadProc(COsThread*) {
  NotYet("COsMonitorCache::ReconnectionThreadProc");
  return 0;
}

void COsMonitorCache::ReconnectionThread(COsThread*) { NotYet("COsMonitorCache::ReconnectionThread"); }

bool COsMonitorCache::Spawn(const char*, int32_t, const char*) {
  NotYet("COsMonitorCache::Spawn");
  return false;
}

bool COsMonitorCache::UpdateOcp(bool) {
  NotYet("COsMonitorCache::UpdateOcp");
  return false;
}

// The status is success although no table was sent, where UpdateOcp answers false.
EOSSTS COsMonitorCache::UpdateOcpCallback(COsFile*) {
  NotYet("COsMonitorCache::UpdateOcpCallback");
  return OS_STS_SUCCESS;
}
