// The device monitor: which scanners are attached and what happens to them.
//
// COsMonitor runs in one mode for its whole life (os_cosmonitorstate.h): as
// the scanner service it watches USB and the network itself, keeps the
// present-device cache and publishes list files; as a client it follows
// those files (or the shared pnp list) and hands <callback> texts to its
// owner; as a snapshot user it only answers questions.
//
// COsUsbMonitor is the service's USB arrival watcher ("usbmonitornew") and
// COsMonitorOnline the service's liveness: a one-byte lock on the online
// file, held while the service's monitor runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os_cosmonitorstate.h"
#include "os_cossts.h"
#include "os_costestaccess.h"
#include "os_cosusbfind.h"
#include "os_cosusbopen.h"

class COsDeviceList;
class COsFile;
class COsMonitorImpl;
class COsThread;

// One USB arrival (the record's pnp mark 1) or removal (2). The record is the
// callee's for the call only.
typedef void (*OsUsbMonitorCallback)(OsUsbFind* a_posusbfind, void* a_pvUser);

// The service's USB watcher over the still-image device list and its change
// notification. Its cache holds the scanners of the last scan.
class COsUsbMonitor {
 public:
  explicit COsUsbMonitor(COsDeviceList* a_posdevicelistConfig);
  ~COsUsbMonitor();
  COsUsbMonitor(const COsUsbMonitor&) = delete;
  COsUsbMonitor& operator=(const COsUsbMonitor&) = delete;

  // False when the constructor could not make its cache or stop event.
  bool IsValid() const;

  // 0 once the thread object exists (whatever its start gave), 1 without
  // one.
  int32_t MonitorStart(OsUsbMonitorCallback a_pfncallback, void* a_pvUser);
  void MonitorStop();

  static int32_t MonitorThreadProc(COsThread* a_posthread);
  int32_t MonitorThread(COsThread* a_posthread);

  // One scan's records against the cache: removals reported, usb.list
  // written, then additions reported. 0.
  int32_t UpdateCache(COsDeviceList* a_posdevicelistScan);

  // Copies of the cached records, or NULL when there are none; the caller
  // deletes the list.
  COsDeviceList* CacheGetSnapshot();

 private:
  int m_hstop;  // manual-reset stop event; 0 when none
  COsThread* m_posthread;
  COsDeviceList* m_posdevicelistcache;
  COsDeviceList* m_posdevicelistconfig;
  OsUsbMonitorCallback m_pfncallback;
  void* m_pvuser;
};

// The scanner service's online file: held (byte 0 locked) by the service,
// tested by everyone else.
class COsMonitorOnline {
 public:
  explicit COsMonitorOnline(EOSMONITORMODE a_eosmonitormode);
  ~COsMonitorOnline();
  COsMonitorOnline(const COsMonitorOnline&) = delete;
  COsMonitorOnline& operator=(const COsMonitorOnline&) = delete;

  // Service mode only: opens and locks the online file.
  void SetOnline();
  // True when the scanner service is alive.
  bool IsOnline();
  // Drops the lock; the service also deletes the file it held.
  void SetOffline();
  // Ends a waiting IsOnline (from any thread), then goes offline.
  void Abort();

  const char* GetOnlineFile() const { return m_szonlinefile; }

 private:
  EOSMONITORMODE m_eosmonitormode;
  uint8_t m_bserviceprocess;
  char m_szonlinefile[512];
  COsFile* m_posfileonline;
  std::atomic<bool> m_babort;
  // The service's file object holds the lock (not merely exists).
  bool m_bholdslock;
  // Abort's SetOffline from another thread waits for a running IsOnline to
  // let go of the file object.
  std::mutex m_mutex;
};

class COsMonitor {
 public:
  COsMonitor(EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceList, const char* a_szName,
             OsMonitorCallback a_pfnosmonitorcallback, void* a_pvUser, bool a_bStartPrograms, char* a_szReport,
             int32_t a_i32ReportSize, bool a_bUseNewPnpList, bool a_bFilterLoadFlag);
  ~COsMonitor();
  COsMonitor(const COsMonitor&) = delete;
  COsMonitor& operator=(const COsMonitor&) = delete;

  // Life.
  bool MonitorStart(bool a_bVerbose);
  void MonitorStop();
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  void SetEventNotify(OsUsbCallbackFunction a_pfneventnotify, void* a_pvEventNotify1, void* a_pvEventNotify2);

  // Service-side device events and <callback> texts.
  static void UsbCallbackThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor);
  static void DnsCallbackThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor);
  void CallbackUsb(OsUsbFind* a_posusbfind);
  void CallbackDns(OsUsbFind* a_posusbfind);
  static EOSSTS EventCallbackThunk(void* a_pvUser, const char* a_szText);
  int32_t EventCallback(const char* a_szText);
  int32_t EventConnect(const char* a_szText);
  int32_t EventDisconnected(const char* a_szText);
  void MoveButtonCache(const OsUsbFind* a_posusbfindMoved);
  int32_t EventButton(const char* a_szText);
  static int32_t MonitoringCallbackThunk(COsMonitor* a_posmonitor);
  int32_t SendMonitoringCallback();

  // The present-device cache and the per-family list files.
  // a_pbMoved: a known network scanner heard at another address or port.
  bool CacheAdd(OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindCopy, bool* a_pbKnown, bool* a_pbMoved = nullptr);
  void CacheRemove(OsUsbFind* a_posusbfind);
  bool CacheRefresh();
  bool UpdatePnpListFiles(OsUsbFind* a_posusbfind);

  // Snapshots; the caller deletes the list.
  COsDeviceList* MonitorGetSnapshot(bool a_bFromService, bool a_bCache, EOSUSBWIRE a_eosusbwire);

  // Events-folder watch and the network-driver test.
  static EOSSTS EventsFolderCallback(COsFile* a_posfile);
  bool IsNetworkDriverInstalled();

  // Clients.
  static EOSSTS PnpListCallbackThunk(COsFile* a_posfile);
  int32_t MonitorPnpListRegistercallback(COsFile* a_posfile);
  static void NewPnpListCallbackThunk(void* a_pvUser, const char* a_szText);
  int32_t MonitorNewPnpListRegistercallback(const char* a_szText);

  // Filters.
  const char* FilterGet();
  EOSSTS FilterSet(const char* a_szDeviceList, const char* a_szPairing, const char* a_szImmediate,
                   char** a_pszDeviceListOut, const char* a_szDisplayImageFile, const char* a_szDisplayText);
  bool FilterAdd(const char* a_szFilter);
  void FilterRemove(const char* a_szFilter);
  bool FilterLoad(bool a_bSkip, char* a_szReport, int32_t a_i32ReportSize);

  // Network adapters.
  char* NicsGet();
  bool NicsRevert(const char* a_szFirst, const char* a_szSecond);
  bool NicsScanSsid(const char* a_szFirst, const char* a_szSecond, int32_t a_i32Third);
  bool NicsSet(const char* a_szFirst, const char* a_szSecond);

  // The static-IP poller.
  static int32_t StaticipThreadProc(COsThread* a_posthread);
  void Staticip(COsThread* a_posthread);

 private:
  friend class COsMonitorImpl;
  friend struct OsTestAccess;

  // The state block, for the monitor's own parts; NULL when it could not
  // be made.
  COsMonitorImpl* GetImpl() const { return m_posmonitorimpl; }

  COsMonitorImpl* m_posmonitorimpl;
};

// The device element of one USB scanner. Always true.
bool OsUsbDeviceXml(char* a_szOut, int32_t a_i32Size, const OsUsbFind* a_posusbfind, const char* a_szModel,
                    const char* a_szFriendlyName, const char* a_szDeviceType, const char* a_szDeviceFileName,
                    const char* a_szSerialNumber, const char* a_szResourceModelName, const char* a_szResourceDeviceType,
                    const char* a_szResourceDeviceFileName);
