// Members of the device monitor and its button caches that later parts
// build. Until then each answers its failure with a trace line.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s is not available yet...", a_szOperation); }

}  // namespace

// --- service-side device events and callback texts ---

void COsMonitor::UsbCallbackThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor) {
  if (a_pvMonitor != nullptr) static_cast<COsMonitor*>(a_pvMonitor)->CallbackUsb(a_posusbfind);
}

void COsMonitor::DnsCallbackThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor) {
  if (a_pvMonitor != nullptr) static_cast<COsMonitor*>(a_pvMonitor)->CallbackDns(a_posusbfind);
}

void COsMonitor::CallbackUsb(OsUsbFind*) { NotYet("COsMonitor::CallbackUsb"); }

void COsMonitor::CallbackDns(OsUsbFind*) { NotYet("COsMonitor::CallbackDns"); }

EOSSTS COsMonitor::EventCallbackThunk(void* a_pvUser, const char* a_szText) {
  if (a_pvUser != nullptr) static_cast<COsMonitor*>(a_pvUser)->EventCallback(a_szText);
  return OS_STS_SUCCESS;
}

int32_t COsMonitor::EventCallback(const char*) {
  NotYet("COsMonitor::EventCallback");
  return 0;
}

int32_t COsMonitor::EventConnect(const char*) {
  NotYet("COsMonitor::EventConnect");
  return 0;
}

int32_t COsMonitor::EventDisconnected(const char*) {
  NotYet("COsMonitor::EventDisconnected");
  return 0;
}

int32_t COsMonitor::EventButton(const char*) {
  NotYet("COsMonitor::EventButton");
  return 0;
}

int32_t COsMonitor::MonitoringCallbackThunk(COsMonitor* a_posmonitor) {
  if (a_posmonitor != nullptr) a_posmonitor->SendMonitoringCallback();
  return 0;
}

int32_t COsMonitor::SendMonitoringCallback() {
  NotYet("COsMonitor::SendMonitoringCallback");
  return 0;
}

bool OsUsbDeviceXml(char* a_szOut, int32_t a_i32Size, const OsUsbFind*, const char*, const char*, const char*,
                    const char*, const char*, const char*, const char*, const char*) {
  NotYet("OsUsbDeviceXml");
  if (a_szOut != nullptr && a_i32Size > 0) a_szOut[0] = '\0';
  return true;
}

// --- the present-device cache and the per-family list files ---

bool COsMonitor::CacheAdd(OsUsbFind*, OsUsbFind*, bool* a_pbKnown) {
  NotYet("COsMonitor::CacheAdd");
  if (a_pbKnown != nullptr) *a_pbKnown = false;
  return false;
}

void COsMonitor::CacheRemove(OsUsbFind*) { NotYet("COsMonitor::CacheRemove"); }

bool COsMonitor::CacheRefresh() {
  NotYet("COsMonitor::CacheRefresh");
  return true;
}

bool COsMonitor::UpdatePnpListFiles(OsUsbFind*) {
  NotYet("COsMonitor::UpdatePnpListFiles");
  return true;
}

// --- snapshots ---

COsDeviceList* COsMonitor::MonitorGetSnapshot(bool, bool, EOSUSBWIRE) {
  NotYet("COsMonitor::MonitorGetSnapshot");
  return nullptr;
}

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

int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*) {
  NotYet("COsMonitor::MonitorPnpListRegistercallback");
  return 1;
}

void COsMonitor::NewPnpListCallbackThunk(void* a_pvUser, const char* a_szText) {
  if (a_pvUser != nullptr) static_cast<COsMonitor*>(a_pvUser)->MonitorNewPnpListRegistercallback(a_szText);
}

int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char*) {
  NotYet("COsMonitor::MonitorNewPnpListRegistercallback");
  return 1;
}

// --- filters ---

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

// --- network adapters ---

char* COsMonitor::NicsGet() {
  NotYet("COsMonitor::NicsGet");
  return nullptr;
}

bool COsMonitor::NicsRevert(const char*, const char*) {
  NotYet("COsMonitor::NicsRevert");
  return false;
}

bool COsMonitor::NicsScanSsid(const char*, const char*, int32_t) {
  NotYet("COsMonitor::NicsScanSsid");
  return false;
}

bool COsMonitor::NicsSet(const char*, int32_t) {
  NotYet("COsMonitor::NicsSet");
  return false;
}

// --- the static-IP poller ---

int32_t COsMonitor::StaticipThreadProc(COsThread* a_posthread) {
  NotYet("COsMonitor::StaticipThreadProc");
  (void)a_posthread;
  return 0;
}

void COsMonitor::Staticip(COsThread*) { NotYet("COsMonitor::Staticip"); }

// --- button monitoring ---

COsMonitorCache::COsMonitorCache(bool, const char*, const char*, const char*, const char*, OsMonitorCacheOwnerCallback,
                                 void*)
    : m_posmonitorcacheimpl(nullptr) {
  NotYet("COsMonitorCache::COsMonitorCache");
}

COsMonitorCache::~COsMonitorCache() {}

bool COsMonitorCache::InitializeButtonMonitoring(int32_t* a_pi32RetryDelayMs) {
  NotYet("COsMonitorCache::InitializeButtonMonitoring");
  if (a_pi32RetryDelayMs != nullptr) *a_pi32RetryDelayMs = 0;
  return true;
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind*) {
  NotYet("COsMonitorCache::CleanupButtonMonitoring");
  return true;
}

const char* COsMonitorCache::SendTask(char*, size_t, int32_t, int32_t) {
  NotYet("COsMonitorCache::SendTask");
  return "<task><status>fail</status></task>";
}

EOSUSBWIRE COsMonitorCache::GetWire() { return EOSUSBWIRE(0); }

uint32_t COsMonitorCache::GetVid() { return 0; }

uint32_t COsMonitorCache::GetPid() { return 0; }

const char* COsMonitorCache::GetSerialNumber() { return ""; }

void COsMonitorCache::CallbackButtonEvent(const char*, OsUsbFind*) { NotYet("COsMonitorCache::CallbackButtonEvent"); }

void COsMonitorCache::CallbackConnectionChange(const char*) { NotYet("COsMonitorCache::CallbackConnectionChange"); }

void COsMonitorCache::ButtonEvent(const char*, OsUsbFind*) { NotYet("COsMonitorCache::ButtonEvent"); }

bool COsMonitorCache::FindButton(const char*, char* a_szButton, size_t a_sizeButton) {
  NotYet("COsMonitorCache::FindButton");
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
  return nullptr;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache** a_pposmonitorcache) {
  NotYet("COsMonitorCacheMgr::Delete");
  if (a_pposmonitorcache != nullptr) *a_pposmonitorcache = nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::GetFirstAndLock(const char*, const char*, int) {
  NotYet("COsMonitorCacheMgr::GetFirstAndLock");
  return nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::GetNext() { return nullptr; }

void COsMonitorCacheMgr::Unlock() {}
