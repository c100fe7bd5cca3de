// Members of the device monitor and its button caches that later parts
// build. Until then each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

// Gives callers of the device monitor, its button caches and their manager a fixed answer without
// touching a real cache or list. Object pointers come back null, and a caller's out parameter is
// cleared when one was passed, so no stale value is read. Most members pass through NotYet, which
// writes one trace line with the operation's name; the plain getters, the destructors and Unlock
// stay silent. One thunk forwards to its member, and the rest end where they are called.
void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

// --- the events-folder watch ---

EOSSTS COsMonitor::EventsFolderCallback(COsFile*) {
  NotYet("COsMonitor::EventsFolderCallback");
  return OS_STS_SUCCESS;
}

// --- clients ---

EOSSTS COsMonitor::PnpListCallbackThunk(COsFile*) {
  NotYet("COsMonitor::PnpListCallbackThunk");
  return OS_STS_SUCCESS;
}

// Nonzero is the failure answer here, unlike the EOSSTS members around it, where the status
// constant itself tells.
int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*) {
  NotYet("COsMonitor::MonitorPnpListRegistercallback");
  return 1;
}

void COsMonitor::NewPnpListCallbackThunk(void* a_pvUser, const char* a_szText) {
  // The user pointer is cast back unchecked, so it has to be the COsMonitor itself; null drops the
  // text. The member's result is discarded, because this callback returns void.
  if (a_pvUser != nullptr) static_cast<COsMonitor*>(a_pvUser)->MonitorNewPnpListRegistercallback(a_szText);
}

int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char*) {
  NotYet("COsMonitor::MonitorNewPnpListRegistercallback");
  return 1;
}

// --- filters ---

const char* COsMonitor::FilterGet() {
  NotYet("COsMonitor::FilterGet");
  // A string literal, so the caller may read it but must not free or change it.
  return "";
}

EOSSTS COsMonitor::FilterSet(const char*, const char*, const char*, char** a_pszDeviceListOut, const char*,
                             const char*) {
  NotYet("COsMonitor::FilterSet");
  // Cleared before the failure is returned, so a caller that frees the list after any outcome
  // finds null and not an old pointer.
  if (a_pszDeviceListOut != nullptr) *a_pszDeviceListOut = nullptr;
  return OS_STS_FAIL;
}

bool COsMonitor::FilterAdd(const char*) {
  NotYet("COsMonitor::FilterAdd");
  return false;
}

void COsMonitor::FilterRemove(const char*) { NotYet("COsMonitor::FilterRemove"); }

// No filters yet is an empty filter list: the service then announces
// nothing, as with no family registered.
bool COsMonitor::FilterLoad(bool, char* a_szReport, int32_t a_i32ReportSize) {
  NotYet("COsMonitor::FilterLoad");
  // The terminator needs one byte, so a size of 0 or less leaves the buffer as it was.
  if (a_szReport != nullptr && a_i32ReportSize > 0) a_szReport[0] = '\0';
  return true;
}

// --- button monitoring ---

COsMonitorCache::COsMonitorCache(bool, const char*, const char*, const char*, const char*, OsMonitorCacheOwnerCallback,
                                 void*)
    : m_posmonitorcacheimpl(nullptr) {
  NotYet("COsMonitorCache::COsMonitorCache");
}

// The constructor sets the implementation pointer to null, so there is nothing to release.
COsMonitorCache::~COsMonitorCache() {}

bool COsMonitorCache::InitializeButtonMonitoring(int32_t* a_pi32RetryDelayMs) {
  NotYet("COsMonitorCache::InitializeButtonMonitoring");
  // Success is returned with a delay of 0, so the caller does not wait on whatever its variable
  // held before.
  if (a_pi32RetryDelayMs != nullptr) *a_pi32RetryDelayMs = 0;
  return true;
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind*) {
  NotYet("COsMonitorCache::CleanupButtonMonitoring");
  return true;
}

const char* COsMonitorCache::SendTask(char*, size_t, int32_t, int32_t) {
  NotYet("COsMonitorCache::SendTask");
  // The reply is the returned literal; nothing is written into the caller's buffer, so the answer
  // must be taken from the return value.
  return "<task><status>fail</status></task>";
}

// The cast is needed because an enumeration takes no plain 0. The wire, both ids and the empty
// serial number are constants, readable at any time without a lock.
EOSUSBWIRE COsMonitorCache::GetWire() { return EOSUSBWIRE(0); }

uint32_t COsMonitorCache::GetVid() { return 0; }

uint32_t COsMonitorCache::GetPid() { return 0; }

const char* COsMonitorCache::GetSerialNumber() { return ""; }

void COsMonitorCache::CallbackButtonEvent(const char*, OsUsbFind*) { NotYet("COsMonitorCache::CallbackButtonEvent"); }

void COsMonitorCache::CallbackConnectionChange(const char*) { NotYet("COsMonitorCache::CallbackConnectionChange"); }

void COsMonitorCache::ButtonEvent(const char*, OsUsbFind*) { NotYet("COsMonitorCache::ButtonEvent"); }

bool COsMonitorCache::FindButton(const char*, char* a_szButton, size_t a_sizeButton) {
  NotYet("COsMonitorCache::FindButton");
  // Not found still leaves a valid empty text, provided the buffer has room for its terminator.
  if (a_szButton != nullptr && a_sizeButton > 0) a_szButton[0] = '\0';
  return false;
}

bool COsMonitorCache::MatchDevice(const char*) {
  NotYet("COsMonitorCache::MatchDevice");
  return false;
}

void COsMonitorCache::MonitorUserChanged(const char*, const char*, const char*) {
  NotYet("COsMonitorCache::MonitorUserChanged");
}

void COsMonitorCache::ConnectionChange(const char*) { NotYet("COsMonitorCache::ConnectionChange"); }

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

bool COsMonitorCache::Spawn(const char*, int32_t) {
  NotYet("COsMonitorCache::Spawn");
  return false;
}

bool COsMonitorCache::UpdateOcp(bool) {
  NotYet("COsMonitorCache::UpdateOcp");
  return false;
}

EOSSTS COsMonitorCache::UpdateOcpCallback(COsFile*) {
  NotYet("COsMonitorCache::UpdateOcpCallback");
  return OS_STS_SUCCESS;
}

// --- the cache manager ---

COsMonitorCacheMgr::COsMonitorCacheMgr() : m_poslnkcaches(nullptr), m_pvcursor(nullptr) {}

COsMonitorCacheMgr::~COsMonitorCacheMgr() {}

COsMonitorCache* COsMonitorCacheMgr::New(bool, bool, const char*, const char*, const char*, const char*,
                                         OsMonitorCacheOwnerCallback, void*) {
  NotYet("COsMonitorCacheMgr::New");
  // The list callback takes null as a device to skip: it traces the entry and goes on to the next
  // one.
  return nullptr;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache** a_pposmonitorcache) {
  NotYet("COsMonitorCacheMgr::Delete");
  // New hands out no object, so clearing the caller's pointer is all there is to do.
  if (a_pposmonitorcache != nullptr) *a_pposmonitorcache = nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::GetFirstAndLock(const char*, const char*, int) {
  NotYet("COsMonitorCacheMgr::GetFirstAndLock");
  // Null ends a GetFirstAndLock and GetNext walk before its first step.
  return nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::GetNext() { return nullptr; }

// GetFirstAndLock takes no lock, so a walk that ends with Unlock stays balanced.
void COsMonitorCacheMgr::Unlock() {}
