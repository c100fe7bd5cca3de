// The device lock: the re-entrant count, the per-device lock file shared by
// every process of the computer, the debug marker, the ping lock that
// serialises lock exchanges with network scanners, then the scanner's own
// lock.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_lock.h"
#include "internal/usb/cosusb_safename.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfgsecurity.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace {

constexpr int32_t kFileLockIntervalDefault = 250;
constexpr int32_t kRetryDelayMs = 1000;
std::atomic<int32_t> g_lRetryDelayMs{kRetryDelayMs};
// The connect-echo switch, read once per process (-1 not yet).
std::atomic<int32_t> g_lConnectEcho{-1};

const char* CfgText(int32_t a_lTag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return "";
  const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag);
  return sz ? sz : "";
}

int32_t CfgLong(int32_t a_lTag) { return int32_t(strtol(CfgText(a_lTag), OsCfgGetEndPointer(), 0)); }

bool Online(const OsUsbImplPod* a_ppod) {
  return a_ppod->m_posusbinfo->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE;
}

// Opens a shared lock file the way every process does, so that a
// low-integrity process that may only read still finds the file. A file
// made here is one every user of its folder's group can open.
EOSSTS OpenShared(COsFile* a_posfile, const char* a_szPath) {
  if (OsGetIntegrityLevel() == 1) {
    if (a_posfile->Open(a_szPath, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS) {
      return OS_STS_SUCCESS;
    }
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: device lock couldn't open <%s>, so we're going to do it in LocalLow...",
          a_szPath);
  }
  return a_posfile->OpenShared(a_szPath, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
}

// The lock file's name: ids and the serial as one safe component.
bool LockFileName(const OsUsbImplPod* a_ppod, char* a_szName, size_t a_sizeName) {
  const OsUsbFind& find = a_ppod->m_posusbinfo->osusbfind;
  char szSerial[cosusb::kSafeSerialMax + 1];
  if (!cosusb::SafeSerial(find.szSerialNumber, szSerial, sizeof(szSerial))) return false;
  const int i = std::snprintf(a_szName, a_sizeName, "%04x%04x%s.lock", unsigned(find.lVid) & 0xffffu,
                              unsigned(find.lPid) & 0xffffu, szSerial);
  return i > 0 && size_t(i) < a_sizeName;
}

// The per-device file's byte; opens the file on first use. A file that
// cannot be opened fails this call and is tried again by the next: without
// it nothing keeps other processes off the device.
EOSSTS LockFile(OsUsbImplPod* a_ppod, int32_t a_lTimeoutMs) {
  if (!a_ppod->m_posfileLock->IsOpen()) {
    char szFolder[512];
    char szName[256];
    SStrCpy(szFolder, sizeof(szFolder), CfgText(OS_CFGTAG_DEVICEDIRECTORYLEGACY));
    if (szFolder[0] != '\0') OsFileCreateDirectory(szFolder, nullptr);
    SStrCpy(a_ppod->m_szLockFile, sizeof(a_ppod->m_szLockFile), szFolder);
    EOSSTS eossts = OS_STS_FAIL;
    if (LockFileName(a_ppod, szName, sizeof(szName)) &&
        PathAppend(a_ppod->m_szLockFile, sizeof(a_ppod->m_szLockFile), "usb") == OS_STS_SUCCESS) {
      // A missing usb folder is made shared (set-group-id, 02770): the
      // users of its group all reach the lock files in it.
      if (szFolder[0] != '\0') OsFileCreateDirectory(a_ppod->m_szLockFile, OsCfgGetFileSecurityAttributes());
      if (PathAppend(a_ppod->m_szLockFile, sizeof(a_ppod->m_szLockFile), szName) == OS_STS_SUCCESS) {
        eossts = OpenShared(a_ppod->m_posfileLock, a_ppod->m_szLockFile);
      }
    }
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d",
            a_ppod->m_szLockFile, int(eossts));
      return OS_STS_FAIL;
    }
  }

  const int32_t lTimeout = a_lTimeoutMs == -1 ? 0x7FFFFFFF : a_lTimeoutMs;
  if (!Online(a_ppod) || lTimeout == 0) return a_ppod->m_posfileLock->Lock(0, 1, 0, "devicelock.once", true, false);

  const int32_t lInterval =
      a_ppod->m_lDeviceLockInterval > 0 ? a_ppod->m_lDeviceLockInterval : kFileLockIntervalDefault;
  EOSSTS eossts = a_ppod->m_posfileLock->Lock(0, 1, 0, "devicelock.timed", true, false);
  int64_t llWaited = 0;
  while (eossts == OS_STS_BUSY) {
    OsSleep(lInterval);
    llWaited += lInterval;
    if (llWaited >= lTimeout) return OS_STS_BUSY;
    if (!Online(a_ppod)) return OS_STS_FAIL;
    eossts = a_ppod->m_posfileLock->Lock(0, 1, 0, "devicelock.timed", true, false);
  }
  return eossts;
}

// The marker that shows, in the log folder, who holds the device.
void MarkerOpen(OsUsbImplPod* a_ppod) {
  char szPath[512];
  SStrCpy(szPath, sizeof(szPath), CfgText(OS_CFGTAG_LOGDIRECTORY));
  char szName[256];
  if (szPath[0] == '\0' || !LockFileName(a_ppod, szName, sizeof(szName))) return;
  if (std::strstr(szPath, "device") != nullptr && PathAppend(szPath, sizeof(szPath), "..") != OS_STS_SUCCESS) return;
  if (PathAppend(szPath, sizeof(szPath), "usb") != OS_STS_SUCCESS ||
      PathAppend(szPath, sizeof(szPath), szName) != OS_STS_SUCCESS) {
    return;
  }
  a_ppod->m_posfileLockLog = OsMemNew(COsFile);
  if (a_ppod->m_posfileLockLog == nullptr) return;
  if (a_ppod->m_posfileLockLog->Open(szPath, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) !=
      OS_STS_SUCCESS) {
    cosimpl::Delete(a_ppod->m_posfileLockLog, __FILE__, __LINE__);
  }
}

// The machine-wide ping lock; without its file the exchange goes on
// without it. OS_STS_BUSY when another process keeps it.
EOSSTS PingLock(OsUsbImplPod* a_ppod) {
  if (a_ppod->m_posfilePing != nullptr && !a_ppod->m_posfilePing->IsOpen()) {
    char szPath[512];
    SStrCpy(szPath, sizeof(szPath), CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
    EOSSTS eossts = OS_STS_FAIL;
    if (szPath[0] != '\0' && PathAppend(szPath, sizeof(szPath), "vmscannerservice") == OS_STS_SUCCESS &&
        PathAppend(szPath, sizeof(szPath), "ping") == OS_STS_SUCCESS) {
      OsFileCreateDirectory(szPath, nullptr);
      if (PathAppend(szPath, sizeof(szPath), "lock") == OS_STS_SUCCESS)
        eossts = OpenShared(a_ppod->m_posfilePing, szPath);
    }
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...<%s> %d",
            szPath, int(eossts));
      cosimpl::Delete(a_ppod->m_posfilePing, __FILE__, __LINE__);
    }
  }
  if (a_ppod->m_posfilePing == nullptr) return OS_STS_SUCCESS;
  const EOSSTS eossts = a_ppod->m_posfilePing->Lock(0, 1, CfgLong(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT) * 10,
                                                    "devicelock.ping", true, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...%d", int(eossts));
    return OS_STS_BUSY;
  }
  return OS_STS_SUCCESS;
}

void LowerCount(OsUsbImplPod* a_ppod) {
  if (a_ppod->m_lLockCount > 0) a_ppod->m_lLockCount--;
}

// Sleeps in short slices; false as soon as the object is closing.
bool SleepUnlessClosing(OsUsbImplPod* a_ppod, int32_t a_lMs) {
  constexpr int32_t kSliceMs = 10;
  for (int32_t l = 0; l < a_lMs; l += kSliceMs) {
    if (a_ppod->m_vblIsClosing.load()) return false;
    OsSleep(a_lMs - l < kSliceMs ? a_lMs - l : kSliceMs);
  }
  return !a_ppod->m_vblIsClosing.load();
}

}  // namespace

namespace cosusb {

OsUsbImplPod*& LockCallOfThisThread() {
  thread_local OsUsbImplPod* t_ppod = nullptr;
  return t_ppod;
}

void LockSetRetryDelayForTests(int32_t a_lMs) { g_lRetryDelayMs = a_lMs > 0 ? a_lMs : kRetryDelayMs; }
int32_t LockRetryDelay() { return g_lRetryDelayMs.load(); }

bool LockOverNetwork(uint32_t a_eosusbwire) {
  return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBWIRE_STATICIP;
}

int32_t LockConnectEcho() { return g_lConnectEcho.load(); }
void LockConnectEchoResetForTests() { g_lConnectEcho = -1; }

void PingUnlock(OsUsbImplPod* a_ppod) {
  if (a_ppod->m_posfilePing != nullptr && a_ppod->m_posfilePing->IsOpen()) a_ppod->m_posfilePing->Unlock(0, 1);
}

}  // namespace cosusb

EOSSTS COsUsbImpl::DeviceLock(int32_t a_lTimeoutMs, const char* a_szCaller) {
  return DeviceLock(a_lTimeoutMs, a_szCaller, false, false, nullptr, nullptr, false);
}

EOSSTS COsUsbImpl::DeviceLock(int32_t a_lTimeoutMs, const char* a_szCaller, bool a_blReconnect, bool a_blHoldsSpinLock,
                              uint16_t* a_pu16Vid, uint16_t* a_pu16Pid, bool a_blPipesOpen) {
  OsUsbImplPod* p = m_ppod;
  if (a_pu16Vid != nullptr) *a_pu16Vid = 0;
  if (a_pu16Pid != nullptr) *a_pu16Pid = 0;
  cosusb::LockBudgets budgets = {2, 2, cosusb::kLockWakingRounds};
  if (g_lConnectEcho.load() == -1) {
    char sz[32];
    GetEnv("QXR_NETCONNECTECHO", "", sizeof(sz), sz, false);
    g_lConnectEcho = int32_t(strtol(sz[0] ? sz : CfgText(OS_CFGTAG_FORCENETCONNECTECHO), nullptr, 0));
  }
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: %s (%d ms)...", a_szCaller ? a_szCaller : "", a_lTimeoutMs);
  if (p == nullptr || p->m_posusbinfo == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)...");
    return OS_STS_SUCCESS;
  }
  if (p->m_posfileLock == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock has been disabled...");
    return OS_STS_SUCCESS;
  }
  if (!a_blHoldsSpinLock) OsSyncSpinLock(&p->m_lSpinLockDevice);
  OsUsbImplPod* ppodOuter = cosusb::LockCallOfThisThread();
  cosusb::LockCallOfThisThread() = p;
  auto Leave = [&](EOSSTS a_eossts) {
    cosusb::PingUnlock(p);
    cosusb::LockCallOfThisThread() = ppodOuter;
    if (!a_blHoldsSpinLock) OsSyncSpinUnlock(&p->m_lSpinLockDevice);
    return a_eossts;
  };
  // A full close forgets the device under the spin lock; a call that waited
  // for it behind the close finds nothing left to lock.
  if (p->m_posusbinfo == nullptr || p->m_vblIsClosing.load()) {
    OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: the device is closing...");
    return Leave(OS_STS_CANCEL);
  }
  // Everything after the lock request is undone by a forced unlock.
  auto Refused = [&](EOSSTS a_eossts) {
    LowerCount(p);
    DeviceUnlock(true, true);
    return Leave(a_eossts);
  };

  if (p->m_lLockCount > 0) {
    p->m_lLockCount++;
  } else {
    const EOSSTS eossts = LockFile(p, a_lTimeoutMs);
    if (eossts != OS_STS_SUCCESS) {
      OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: device lock failed...%d", int(eossts));
      return Leave(eossts);
    }
    p->m_lLockCount++;
    if (p->m_blDebugUsb && p->m_lLockCount == 1 && p->m_posfileLockLog == nullptr) MarkerOpen(p);
  }
  if (p->m_blScannerLockGranted) return Leave(OS_STS_SUCCESS);

  OsUsbInfo* pinfo = p->m_posusbinfo;
  const uint32_t eosusbwire = pinfo->osusbfind.eosusbwire;
  const bool blUsb = eosusbwire == OS_USBWIRE_USB;
  const bool blNet = cosusb::LockOverNetwork(eosusbwire);
  const bool blConnect = blNet && (a_blReconnect || pinfo->apossocket[OS_USBPIPE_LOCKIN] == nullptr);
  bool blAsk = false;
  if (blUsb) blAsk = pinfo->ahPipe[OS_USBPIPE_LOCKOUT] > 0;
  if (blNet) blAsk = blConnect && p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe != OS_USBPIPE_UNDEFINED;
  if (!blAsk) return Leave(OS_STS_SUCCESS);
  if (blUsb && a_blPipesOpen) cosusb::UsbResetAll(this, 1, false);

  for (;;) {
    bool blMade = false;
    if (blNet && (a_blReconnect || pinfo->apossocket[OS_USBPIPE_LOCKIN] == nullptr)) {
      EOSSTS eossts = PingLock(p);
      if (eossts == OS_STS_SUCCESS) eossts = cosusb::LockConnect(this, &blMade);
      if (eossts != OS_STS_SUCCESS) {
        // The file byte stays held until a forced or final unlock.
        FreeSockets();
        LowerCount(p);
        return Leave(eossts);
      }
    }
    EOSSTS eossts = OS_STS_FAIL;
    const cosusb::LockPass lockpass = cosusb::LockExchange(this, &budgets, a_pu16Vid, a_pu16Pid, &eossts);
    if (lockpass == cosusb::LockPass::kFailed) return Refused(eossts);
    if (lockpass == cosusb::LockPass::kRetry) {
      FreeSockets();
      cosusb::PingUnlock(p);
      // The close waits for this call: it stops the retries rather than
      // sitting out the scanner's waking.
      if (!SleepUnlessClosing(p, cosusb::LockRetryDelay())) {
        OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: the device is closing, the retries end...");
        return Refused(OS_STS_CANCEL);
      }
      continue;
    }
    if (blNet && blMade) {
      eossts = cosusb::LockPipeSockets(this);
      if (eossts != OS_STS_SUCCESS) return Leave(eossts);
    }
    break;
  }
  cosusb::PingUnlock(p);
  p->m_blScannerLockGranted = 1;
  if (blUsb && a_blPipesOpen) cosusb::UsbResetAll(this, 2, false);
  return Leave(OS_STS_SUCCESS);
}
