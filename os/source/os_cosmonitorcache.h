// Button monitoring inside the scanner service: one COsMonitorCache per
// scanner drives the model's device-event library (or its device library)
// for that scanner's buttons and connection, and COsMonitorCacheMgr keeps
// the list of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbfind.h"

class COsFile;
class COsLnk;
class COsMonitorCacheImpl;
class COsThread;

// The owner's callback of a cache, with the owner argument.
typedef int32_t (*OsMonitorCacheOwnerCallback)(void* a_pvOwner);

class COsMonitorCache {
 public:
  COsMonitorCache(bool a_bStartPrograms, const char* a_szDevice, const char* a_szLoggedIn, const char* a_szSessionId,
                  const char* a_szUserName, OsMonitorCacheOwnerCallback a_pfnowner, void* a_pvOwner);
  ~COsMonitorCache();
  COsMonitorCache(const COsMonitorCache&) = delete;
  COsMonitorCache& operator=(const COsMonitorCache&) = delete;

  // True when finished (monitoring runs, or is skipped or failed for good);
  // false asks for another try after the delay.
  bool InitializeButtonMonitoring(int32_t* a_pi32RetryDelayMs);
  // False when the record names another device.
  bool CleanupButtonMonitoring(const OsUsbFind* a_posusbfind);
  // The library's reply or the ready-made fail text; never NULL.
  const char* SendTask(char* a_szTask, size_t a_sizeTask, int32_t a_i32Attempts, int32_t a_i32DelayMs);

  EOSUSBWIRE GetWire();
  uint32_t GetVid();
  uint32_t GetPid();
  const char* GetSerialNumber();

  // Registered with the library; the callee owns nothing.
  static void CallbackButtonEvent(const char* a_szCallback, OsUsbFind* a_posusbfind);
  static void CallbackConnectionChange(const char* a_szCallback);
  void ButtonEvent(const char* a_szCallback, OsUsbFind* a_posusbfind);
  // The entry of the button the text names, read from the model's buttons
  // file when it is trusted, and that file's user and group (either pointer
  // may be NULL), whom its program runs as.
  bool FindButton(const char* a_szText, char* a_szButton, size_t a_sizeButton, uint32_t* a_pu32OwnerUser = nullptr,
                  uint32_t* a_pu32OwnerGroup = nullptr);
  bool MatchDevice(const char* a_szDevice);
  void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
  void ConnectionChange(const char* a_szCallback);

  void StartReconnection();
  bool StopReconnection();
  static int32_t ReconnectionThreadProc(COsThread* a_posthread);
  void ReconnectionThread(COsThread* a_posthread);
  // Starts the button entry's program, as the owner of a_szSourceFile (the
  // ".buttons" or ".events" file the entry was read from) when we are root.
  // Nothing starts without a trusted source file, nor a program that is not
  // trusted (an absolute path, in folders only root or that owner may
  // change, a file only they may write).
  static bool Spawn(const char* a_szButton, int32_t a_i32SpawnFlags, const char* a_szSourceFile);
  bool UpdateOcp(bool a_bLock);
  static EOSSTS UpdateOcpCallback(COsFile* a_posfile);

 private:
  COsMonitorCacheImpl* m_posmonitorcacheimpl;
};

class COsMonitorCacheMgr {
 public:
  COsMonitorCacheMgr();
  ~COsMonitorCacheMgr();
  COsMonitorCacheMgr(const COsMonitorCacheMgr&) = delete;
  COsMonitorCacheMgr& operator=(const COsMonitorCacheMgr&) = delete;

  COsMonitorCache* New(bool a_bStartPrograms, bool a_bStartReconnection, const char* a_szDevice,
                       const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName,
                       OsMonitorCacheOwnerCallback a_pfnowner, void* a_pvOwner);
  void Delete(COsMonitorCache** a_pposmonitorcache);

  // A walk: GetFirstAndLock, GetNext until NULL, then always Unlock.
  COsMonitorCache* GetFirstAndLock(const char* a_szOwner, const char* a_szFile, int a_iLine);
  COsMonitorCache* GetNext();
  void Unlock();

 private:
  COsLnk* m_poslnkcaches;
  void* m_pvcursor;
};
