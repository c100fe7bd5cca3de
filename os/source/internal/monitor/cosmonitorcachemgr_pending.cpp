// The button cache manager: not built yet. Each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

// Manages no caches: New hands out null, a walk finds nothing to visit, and Delete only clears the
// caller's pointer. The list pointer and the cursor stay null throughout, so the destructor has
// nothing to free.
void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

COsMonitorCacheMgr::COsMonitorCacheMgr() : m_poslnkcaches(nullptr), m_pvcursor(nullptr) {}

COsMonitorCacheMgr::~COsMonitorCacheMgr() {}

COsMonitorCache* COsMonitorCacheMgr::New(bool, bool, const char*, const char*, const char*, const char*,
                                         OsMonitorCacheOwnerCallback, void*) {
  NotYet("COsMonitorCacheMgr::New");
  return nullptr;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache** a_pposmonitorcache) {
  NotYet("COsMonitorCacheMgr::Delete");
  // Nothing is freed here; the caller's pointer is cleared so that it cannot be used again, and a
  // null address is accepted.
  if (a_pposmonitorcache != nullptr) *a_pposmonitorcache = nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::GetFirstAndLock(const char*, const char*, int) {
  NotYet("COsMonitorCacheMgr::GetFirstAndLock");
  // No lock is taken before null is returned, which is why Unlock can be empty and a walk ends at
  // once.
  return nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::GetNext() { return nullptr; }

void COsMonitorCacheMgr::Unlock() {}
