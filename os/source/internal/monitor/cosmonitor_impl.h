// The device monitor's state block, shared by all of its parts. Each list
// carries its own lock; nothing here is held across a callback.
//
// Where the members of COsMonitor are defined, file by file (under os/source):
//   internal/monitor/cosmonitor_cache.cpp         CacheAdd, CacheRemove, CacheRefresh, UpdatePnpListFiles
//   internal/monitor/cosmonitor_callbacks.cpp     UsbCallbackThunk, DnsCallbackThunk, CallbackUsb, CallbackDns,
//                                                 EventCallbackThunk, EventCallback, EventConnect, MoveButtonCache,
//                                                 EventDisconnected, EventButton, MonitoringCallbackThunk,
//                                                 SendMonitoringCallback
//   internal/monitor/cosmonitor_eventsfolder.cpp  EventsFolderCallback
//   internal/monitor/cosmonitor_filterlist.cpp    FilterAdd, FilterRemove
//   internal/monitor/cosmonitor_filterload.cpp    FilterLoad
//   internal/monitor/cosmonitor_filterset.cpp     FilterGet, FilterSet
//   internal/monitor/cosmonitor_newpnplist.cpp    MonitorNewPnpListRegistercallback, NewPnpListCallbackThunk
//   internal/monitor/cosmonitor_nics.cpp          NicsGet, NicsRevert, NicsScanSsid, NicsSet
//   internal/monitor/cosmonitor_pnplist.cpp       PnpListCallbackThunk, MonitorPnpListRegistercallback
//   internal/monitor/cosmonitor_snapshot.cpp      MonitorGetSnapshot
//   internal/monitor/cosmonitor_staticip.cpp      StaticipThreadProc, Staticip
//   os_cosmonitor.cpp                             IsNetworkDriverInstalled, MonitorStart, MonitorStop,
//                                                 MonitorUserChanged, SetEventNotify
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os_cosmonitor.h"
#include "os_cosmonitorstate.h"
#include "os_cosusbopen.h"

class COsDeviceList;
class COsDnsMonitor;
class COsDnsResolver;
class COsFile;
class COsMonitorCacheMgr;
class COsSocket;
class COsThread;
class COsUsbNewPnpList;
class COsUsbPnpList;
class COsWebApi;

constexpr size_t kMonitorFamilyMax = 128;
constexpr size_t kMonitorFamilySize = 64;

class COsMonitorImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsMonitorImpl* Of(const COsMonitor& a_osmonitor) { return a_osmonitor.GetImpl(); }

  COsUsbMonitor* m_posusbmonitor = nullptr;
  COsThread* m_posthreadstaticip = nullptr;
  std::atomic<uint32_t> m_bstaticiprunning{0};
  COsDnsMonitor* m_posdnsmonitor = nullptr;
  COsDeviceList* m_posdevicelistfilter = nullptr;
  COsDeviceList* m_posdevicelistconfig = nullptr;
  COsDnsResolver* m_posdnsresolver = nullptr;
  std::atomic<uint8_t> m_bnotowner{0};
  COsDeviceList* m_posdevicelistcache = nullptr;
  COsWebApi* m_poswebapi = nullptr;
  volatile uint32_t m_ulspinlock = 0;
  std::atomic<uint8_t> m_bstop{0};
  char m_szfiltersfolder[512] = {};
  char m_szfiltersfolderlegacy[512] = {};
  char m_szfilter[8192] = {};
  EOSMONITORMODE m_eosmonitormode = OS_MONITOR_MODE_NONE;
  char m_szname[64] = {};
  OsMonitorCallback m_pfnosmonitorcallback = nullptr;
  void* m_pvuser = nullptr;
  uint8_t m_bstartprograms = 0;
  // Written by the owner's thread, read by the watchers' threads.
  std::atomic<OsUsbCallbackFunction> m_pfneventnotify{nullptr};
  std::atomic<void*> m_ieventnotify1{nullptr};
  std::atomic<void*> m_ieventnotify2{nullptr};
  COsUsbPnpList* m_posusbpnplist = nullptr;
  COsUsbNewPnpList* m_posusbnewpnplist = nullptr;
  COsFile* m_posfileevents = nullptr;
  uint8_t m_busenewpnplist = 0;
  COsMonitorCacheMgr* m_posmonitorcachemgr = nullptr;
  char m_szloggedin[16] = {};
  char m_szsessionid[16] = {};
  char m_szusername[256] = {};
  char* m_pszfamilyfilter = nullptr;
  char m_aszfamily[kMonitorFamilyMax][kMonitorFamilySize] = {};
  COsMonitorOnline* m_posmonitoronline = nullptr;
  std::atomic<uint8_t> m_bmonitoringsent{0};
  std::atomic<uint8_t> m_bunregistersent{0};
  uint32_t m_ulmonitormask = 0;
  // MonitorStop ended the USB and network watchers; the next start makes
  // them watch again.
  std::atomic<bool> m_bwatchersstopped{false};

  // The present-device cache's changes, one at a time from the exact-match
  // test to the rewritten list files (the list's own lock covers one walk).
  std::recursive_mutex m_mutexcache;
  // The resolver is made on first need by whichever thread needs it.
  std::mutex m_mutexresolver;
  // The poller's socket while it runs, so that a stop can end its request.
  std::mutex m_mutexstaticip;
  COsSocket* m_possocketstaticip = nullptr;
};

namespace cosmonitor {

// A text of the main configuration section; "" without a configuration.
const char* CfgText(int32_t a_i32Tag);

// The scanner service's own process: the configured application name holds
// "vmscannerservice", or the test switch says so (read once per process).
bool IsServiceProcess();

}  // namespace cosmonitor
