// A button cache's session with the model library: not built yet. Each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

// Runs no session: the calls that would do work leave a trace line and give a fixed answer, and
// the getters report wire 0, vendor and product 0 and an empty serial. The constructor leaves the
// implementation pointer null and the destructor has nothing to release, so no method here may
// dereference that pointer.
void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

COsMonitorCache::COsMonitorCache(bool, const char*, const char*, const char*, const char*, OsMonitorCacheOwnerCallback,
                                 void*)
    : m_posmonitorcacheimpl(nullptr) {
  NotYet("COsMonitorCache::COsMonitorCache");
}

COsMonitorCache::~COsMonitorCache() {}

bool COsMonitorCache::InitializeButtonMonitoring(int32_t* a_pi32RetryDelayMs) {
  NotYet("COsMonitorCache::InitializeButtonMonitoring");
  // The delay is written on this path too, so a caller that reads it after the call finds 0; a
  // null pointer means it is not wanted.
  if (a_pi32RetryDelayMs != nullptr) *a_pi32RetryDelayMs = 0;
  return true;
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind*) {
  NotYet("COsMonitorCache::CleanupButtonMonitoring");
  return true;
}

const char* COsMonitorCache::SendTask(char*, size_t, int32_t, int32_t) {
  NotYet("COsMonitorCache::SendTask");
  // The reply is a string literal, not text in the caller's buffer, which stays untouched; it must
  // not be freed or modified.
  return "<task><status>fail</status></task>";
}

EOSUSBWIRE COsMonitorCache::GetWire() { return EOSUSBWIRE(0); }

uint32_t COsMonitorCache::GetVid() { return 0; }

uint32_t COsMonitorCache::GetPid() { return 0; }

const char* COsMonitorCache::GetSerialNumber() { return ""; }
