// The connection monitors of an open scanner. On USB the thread
// "usbmonitor" decides when the device has gone (the still-image device
// list changed and the device file is missing, a "suspend" file, a pass
// that came long after the previous one because the machine slept) and when
// it is back (the probe finds it). Beside the scanner service a watch of the
// service's pnp list asks the probe after each change of the list whether
// the device is still listed, and on which wire.
#include "internal/usb/cosusb_monitor.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/cfg/coscfg_impl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_openusb.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgpath.h"
#include "os_coscfgregistry.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbprobe.h"
#include "os_cosusbvms.h"
#include "osp_env.h"
#include "osp_event.h"
#include "osp_registry.h"
#include "osp_stillimage.h"

namespace {

// Spacing of the passes of MonitorUsbThread, and also the length of its first wait after going
// offline. Both go through MonitorWaitMs, so a test can shorten them.
constexpr int32_t kPassMs = 1000;
constexpr int32_t kStandbyDelaySeconds = 5;
// Passed to DeviceLock when MonitorPnpList takes back a device lock that it gave up earlier.
constexpr int32_t kRelockMs = 30000;
constexpr int32_t kPingTimeoutMs = 1000;
constexpr int32_t kPingTlsMode = 3;
constexpr size_t kChangeBufferSize = 65536;
constexpr int32_t kOsVersionDeviceClasses = 12;
constexpr char kszKeyDeviceClasses[] =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr char kszKeyUsbscanEnum[] = "SYSTEM\\CurrentControlSet\\services\\usbscan\\Enum";

// A setting as a number; the default when it is empty or there is no
// configuration at all (then a_i64None).
int64_t CfgNumber(int32_t a_i32Tag, int64_t a_i64Default, int64_t a_i64None) {
  // Without a configuration the callers get a_i64None, not the default. Base 0 lets the prefix
  // pick the number system, so "0x10" gives 16 and "010" gives 8, and text that is no number gives
  // 0.
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return a_i64None;
  const char* szValue = g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
  return szValue != nullptr && szValue[0] != 0 ? std::strtoll(szValue, nullptr, 0) : a_i64Default;
}

// The larger value minus the smaller, so a clock that was set back counts as a gap just like one
// that ran ahead.
int64_t Distance(int64_t a_i64A, int64_t a_i64B) { return a_i64A > a_i64B ? a_i64A - a_i64B : a_i64B - a_i64A; }

// The still-image device list's change notification; without one the
// thread looks at the device file on every pass.
class Notification {
 public:
  Notification() {
    // Below version 12 the watched key is the device class list, from 12 on the Enum key of the
    // usbscan service.
    const char* szKey = COsCfg::InfoGetLong(OS_CFGINFO_OS_ENUM, 0, false) < kOsVersionDeviceClasses
                            ? kszKeyDeviceClasses
                            : kszKeyUsbscanEnum;
    char szTop[1024];
    // When the top key can't be resolved or the open fails, m_pnotify stays null. Exists() then
    // reports false and MonitorUsbThread treats each pass as a change.
    if (OsCfgRegistryTop("HKEY_LOCAL_MACHINE", szTop, sizeof(szTop)) &&
        osp::RegNotifyOpen(szTop, szKey, &m_pnotify) != 0) {
      m_pnotify = nullptr;
    }
    OSTRACE(OS_LOG_TRACE, "usb>>> notification system...%p", static_cast<void*>(m_pnotify));
  }
  ~Notification() {
    if (m_pnotify != nullptr) osp::RegNotifyClose(m_pnotify);
  }
  // The destructor closes m_pnotify, so a copy would close the same handle a second time.
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  bool Exists() const { return m_pnotify != nullptr; }
  // True once when the list changed since the last call (and asks for the
  // next change).
  bool Signalled() {
    // Needs an open notification, so callers ask Exists() first. The wait has a timeout of 0 and
    // merely polls, which keeps the pace of the thread in its own WaitEvent.
    const int iFd = osp::RegNotifyFd(m_pnotify);
    if (osp::WaitReadable(&iFd, 1, 0) != 0) return false;
    osp::RegNotifyRearm(m_pnotify);
    return true;
  }

 private:
  osp::RegNotify* m_pnotify = nullptr;
};

// What "usbmonitor" holds for a feeder device: the pnp list whose changes
// go to the driver's pnp-change callback.
struct ListWatch {
  // Both pointers stay null for a device that is no feeder or has no list, and ReportListChange
  // returns early on that. The destructor releases whatever was obtained, so MonitorUsbThread can
  // return at any point of its setup.
  COsUsbPnpList* posusbpnplist = nullptr;
  char* szBuffer = nullptr;

  ~ListWatch() {
    if (posusbpnplist != nullptr) {
      OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(posusbpnplist));
      COsUsbPnpList::Delete(posusbpnplist);
    }
    if (szBuffer != nullptr) OsMemFree(szBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
};

// The type must be exactly "adf", in lower case, and the device list text must not be empty.
bool IsFeederWithList(const OsUsbImplPod* a_ppod) {
  return a_ppod->m_posusbinfo != nullptr && strcmp(a_ppod->m_posusbinfo->osusbfind.szDeviceType, "adf") == 0 &&
         a_ppod->m_pszDeviceList != nullptr && a_ppod->m_pszDeviceList[0] != '\0';
}

// The device file is there while it can be opened.
bool DeviceFilePresent(const char* a_szName) {
  // The file is closed again at once, because only the result of the open matters here. A
  // successful open that yields no handle counts as absent.
  osp::StiFile* pfile = nullptr;
  if (osp::StiOpen(a_szName, &pfile) != osp::kStiErrorSuccess || pfile == nullptr) return false;
  osp::StiClose(pfile);
  return true;
}

const char* StateName(int32_t a_eosusbconnection) {
  return a_eosusbconnection == OS_USBCONNECTION_ONLINE ? "online" : "offline";
}

// The path of the scanner service's per-model list and the folder watch's
// arguments for it.
void SplitPath(const char* a_szPath, char* a_szFolder, size_t a_sizeFolder, char* a_szPattern, size_t a_sizePattern) {
  // For "/data/lists/Model.pnp.list" the folder becomes "/data/lists" and the pattern
  // "model.pnp.list". Only the pattern is put in lower case; the folder keeps its spelling. A path
  // without a slash ends up whole in both buffers.
  SStrCpy(a_szFolder, a_sizeFolder, a_szPath);
  char* szSlash = strrchr(a_szFolder, '/');
  const char* szName = szSlash ? szSlash + 1 : a_szFolder;
  SStrCpy(a_szPattern, a_sizePattern, szName);
  if (szSlash) *szSlash = '\0';
  for (char* sz = a_szPattern; *sz; sz++) *sz = char(tolower(static_cast<unsigned char>(*sz)));
}

EOSSTS WatchPnpList(COsUsbImpl* a_posusbimpl) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  // Without device info the wire is taken as 0.
  const uint32_t u32Wire = p->m_posusbinfo ? uint32_t(p->m_posusbinfo->osusbfind.eosusbwire) : 0;
  const bool blUsb = u32Wire == OS_USBWIRE_USB || u32Wire == OS_USBWIRE_1394;
  const char* szNamePart =
      blUsb ? "COsUsbImpl::OpenAndDeviceLock(*.pnp.list)" : "COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)";
  bool blModelList = blUsb;
  // USB and 1394 go straight to the per-model list. For other wires the device configuration
  // decides between that list and the shared pnp.list, and its text is released here after the
  // question.
  if (!blUsb) {
    char* szConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
    blModelList = OsUsbUseNewPnpList(szConfig);
    if (szConfig) OsMemFree(szConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  EOSSTS eossts = OS_STS_FAIL;
  if (blModelList) {
    char szPath[512] = {}, szFolder[512], szPattern[512];
    COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr, nullptr,
                    nullptr, nullptr);
    SplitPath(szPath, szFolder, sizeof(szFolder), szPattern, sizeof(szPattern));
    // The scanner object goes along as the user value, which OsUsbPnpListCallback gets back
    // through MonitorGetStatus. The object therefore has to outlive the watch.
    eossts =
        p->m_posfilePnpListWatch->MonitorFolder(szNamePart, szFolder, szPattern, OsUsbPnpListCallback, a_posusbimpl);
  } else {
    const char* szShared = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "";
    char szPath[512];
    SStrPrintf(szPath, sizeof(szPath), "%s/pnp.list", szShared ? szShared : "");
    eossts = p->m_posfilePnpListWatch->MonitorFile(szNamePart, szPath, OsUsbPnpListCallback, a_posusbimpl);
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usb>>> MonitorStart failed...");
    return eossts;
  }
  // Set only after the watch has started, so a failed start leaves the flag as it was.
  p->m_blPnpListWatchRunning = 1;
  return OS_STS_SUCCESS;
}

EOSSTS StartMonitorThread(COsUsbImpl* a_posusbimpl) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  if (OsCfgIsWiaHost() != 0) {
    // The still-image host's own monitor has no counterpart here.
    OSTRACE(OS_LOG_TRACE, "usb>>> usbmonitorwia: there is no still-image host here...");
    return OS_STS_FAIL;
  }
  // The thread object is created on the first start and used again by later ones.
  if (p->m_posthreadMonitor == nullptr) {
    p->m_posthreadMonitor = OsMemNew(COsThread);
    if (p->m_posthreadMonitor == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> failed to new usbmonitor...");
      return OS_STS_SUCCESS;
    }
  }
  return p->m_posthreadMonitor->Start("usbmonitor", OsUsbMonitorThreadFriend, a_posusbimpl);
}

}  // namespace

namespace cosusb {

// With a divisor of 10 a wait of 1000 becomes 100. A divisor of 1 or less, or text that is no
// number, leaves the wait unchanged, and a divisor larger than the wait gives 0.
int32_t MonitorWaitMs(int32_t a_lMs) {
  std::string strDivisor;
  if (!osp::EnvGet("OSTEST_TIME_DIVISOR", &strDivisor)) return a_lMs;
  const long lDivisor = strtol(strDivisor.c_str(), nullptr, 10);
  return lDivisor > 1 ? int32_t(a_lMs / lDivisor) : a_lMs;
}

// Starts one monitor per call: the pnp list watch when a_blPnpListWatch is true, otherwise the
// "usbmonitor" thread. The watch needs m_posfilePnpListWatch to exist already, since it is not
// created here.
EOSSTS WatcherStart(COsUsbImpl* a_posusbimpl, bool a_blPnpListWatch) {
  if (a_posusbimpl == nullptr || a_posusbimpl->GetPod() == nullptr) return OS_STS_FAIL;
  if (a_blPnpListWatch) {
    if (a_posusbimpl->GetPod()->m_posfilePnpListWatch == nullptr) return OS_STS_FAIL;
    return WatchPnpList(a_posusbimpl);
  }
  return StartMonitorThread(a_posusbimpl);
}

}  // namespace cosusb

int32_t OsUsbMonitorThreadFriend(COsThread* a_posthread) {
  COsUsbImpl* posusbimpl = static_cast<COsUsbImpl*>(a_posthread->GetArg());
  // Runs the whole monitor loop and comes back when that ends. Exit() follows in either case, also
  // when the thread was given no scanner object.
  if (posusbimpl != nullptr) posusbimpl->MonitorUsbThread(a_posthread);
  a_posthread->Exit();
  return 0;
}

EOSSTS OsUsbPnpListCallback(COsFile* a_posfileWatcher) {
  uint8_t u8Starting = 0;
  void* pvUser = nullptr;
  a_posfileWatcher->MonitorGetStatus(&u8Starting, nullptr, 0, nullptr, nullptr, &pvUser);
  if (u8Starting || pvUser == nullptr) return OS_STS_SUCCESS;
  return EOSSTS(static_cast<COsUsbImpl*>(pvUser)->MonitorPnpList(a_posfileWatcher));
}

namespace {

// A change of the pnp list that concerns the feeder device goes to the
// driver's pnp-change callback, which reads it with GetDeviceChangeText.
void ReportListChange(COsUsbImpl* a_posusbimpl, ListWatch* a_plistwatch, bool a_blQuiet) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  if (a_plistwatch->posusbpnplist == nullptr) return;
  char* sz = a_plistwatch->szBuffer;
  // The size passed is one less than the buffer, which keeps the last byte free for the terminator
  // written next.
  const EOSSTS eossts = a_plistwatch->posusbpnplist->CheckForUpdate(sz, kChangeBufferSize - 1, false, a_blQuiet);
  sz[kChangeBufferSize - 1] = '\0';
  if (eossts != OS_STS_SUCCESS || sz[0] == '\0' ||
      p->m_apfnCallback[OS_USBPIPE_LAST][OS_USBCALLBACK_PNPLISTCHANGED] == nullptr) {
    return;
  }
  OSTRACE(OS_LOG_TRACE, "usb>>> calling pnp.list's devicechange callback...");
  // The text lives in the thread's own buffer and is published just for the length of the
  // callback. The pointer is cleared afterwards because the next CheckForUpdate is given the same
  // buffer, so a driver that needs the text longer must copy it.
  p->m_pszDeviceChange = sz;
  OsUsbCallback osusbcallback = {};
  osusbcallback.u32Size = sizeof(osusbcallback);
  osusbcallback.eosusbpipe = OS_USBPIPE_LAST;
  osusbcallback.eosusbcallback = OS_USBCALLBACK_PNPLISTCHANGED;
  osusbcallback.pvContext = p->m_apvCallbackContext[OS_USBPIPE_LAST][OS_USBCALLBACK_PNPLISTCHANGED];
  osusbcallback.posusb = p->m_posusb;
  a_posusbimpl->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_PNPLISTCHANGED, &osusbcallback);
  p->m_pszDeviceChange = nullptr;
}

// Two things can end the thread: a withdrawn run request and a scanner that is closing.
bool KeepRunning(COsThread* a_posthread, const OsUsbImplPod* a_ppod) {
  return a_posthread->GetRunRequest() == 1 && !a_ppod->m_vblIsClosing;
}

}  // namespace

int32_t COsUsbImpl::MonitorUsbThread(COsThread* a_posthread) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "usb>>> MonitorUsbThread starting...");
  // Time of the last online pass that stayed below the sleep threshold, or of the last return to
  // online. The distance from it shows whether the machine slept.
  int64_t i64Stamp = OsTimeNow();
  // The limit has the unit of OsTimeNow, seconds, and is 10 when the setting is empty. A value of
  // 0, which also results when there is no configuration, turns the sleep check off.
  const int64_t i64Threshold = CfgNumber(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 10, 0);
  const int64_t i64Retries = CfgNumber(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, 10, 0);

  ListWatch listwatch;
  if (IsFeederWithList(p)) {
    // If this or the list creation fails, the return ends the monitor thread and listwatch
    // releases what was already obtained.
    listwatch.szBuffer =
        static_cast<char*>(OsMemAlloc(kChangeBufferSize, __FILE__, __LINE__, OS_LOG_MEM, true, "usbmonitor changes"));
    if (listwatch.szBuffer == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return 0;
    }
    listwatch.posusbpnplist = COsUsbPnpList::Create(p->m_posusb, nullptr, p->m_pszDeviceList);
    if (listwatch.posusbpnplist == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
      return 0;
    }
    OSTRACE(OS_LOG_MEM, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(listwatch.posusbpnplist), 600,
            "COsUsbPnpList");
  }

  char szSuspend[512];
  // The path is built once, so a directory setting changed later has no effect on a running
  // thread.
  SStrPrintf(szSuspend, sizeof(szSuspend), "%s/suspend",
             g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYSHARED) : "");
  OSTRACE(OS_LOG_TRACE, "suspend file: Monitoring for <%s>...", szSuspend);

  Notification notification;
  int64_t i64RetryCount = 0;
  int32_t lLastState = -1;
  int32_t lOfflineWaitMs = cosusb::MonitorWaitMs(kPassMs);
  for (;;) {
    // The test before the wait avoids sleeping through a stop that was already requested, and the
    // one after it keeps a stop that came during the wait from starting another pass. Each
    // continue below leads back here, so no branch spins without this wait.
    if (KeepRunning(a_posthread, p)) a_posthread->WaitEvent(cosusb::MonitorWaitMs(kPassMs), __FILE__, __LINE__);
    if (!KeepRunning(a_posthread, p)) break;

    // Stays true when there is no notification, which makes every online pass look at the device
    // file.
    bool blChanged = true;
    if (notification.Exists()) {
      if (notification.Signalled()) {
        // The device file may vanish some time after the list changes, so the check is repeated.
        // With 10 the file is tested on the pass that saw the change and on the next nine, while
        // the count runs from 10 down to 1; at 0 the tests stop until the next change.
        i64RetryCount = i64Retries;
      } else {
        blChanged = false;
        if (i64RetryCount != 0) i64RetryCount--;
      }
    }
    // Read anew on each pass, because the info can be absent for a while; such a pass does
    // nothing.
    OsUsbInfo* pinfo = p->m_posusbinfo;
    if (pinfo == nullptr) continue;
    const int32_t lState = int32_t(pinfo->osusbfind.eosusbconnection);
    if (lState != lLastState) {
      OSTRACE(OS_LOG_TRACE, "usb>>> connection is now %s", StateName(lState));
      lLastState = lState;
    }

    if (lState == OS_USBCONNECTION_ONLINE) {
      if (OsFileExists(szSuspend)) {
        OSLOG(OS_LOG_ERROR, "suspend file: detected, going off-line...");
        OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false);
        continue;
      }
      const int64_t i64Now = OsTimeNow();
      // Passes normally come about a second apart. With a stamp of 100 and a limit of 10, a pass
      // at 112 has a distance of 12 and takes the device offline, while one at 101 just moves the
      // stamp.
      if (i64Threshold != 0 && Distance(i64Now, i64Stamp) >= i64Threshold) {
        OSLOG(OS_LOG_ERROR, "usb>>> exceeded timeout (%d >= %d), going off-line...", int(Distance(i64Now, i64Stamp)),
              int(i64Threshold));
        OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false);
        continue;
      }
      i64Stamp = i64Now;
      // The open is the last operand, so quiet passes don't touch the device.
      if ((blChanged || i64RetryCount != 0) && !DeviceFilePresent(pinfo->osusbfind.szDevicefilename)) {
        OSTRACE(OS_LOG_TRACE, "usb>>> we've lost our USBSCAN file...<%s>", pinfo->osusbfind.szDevicefilename);
        OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false);
        continue;
      }
      ReportListChange(this, &listwatch, false);
      continue;
    }

    if (OsFileExists(szSuspend)) {
      OSLOG(OS_LOG_ERROR, "suspend file: waiting for it to be removed...");
      continue;
    }
    if (p->m_llStandbyStamp != 0) {
      // The stamp is in seconds and the limit in ms, hence the factor 1000. For a stamp of 100, a
      // pass at 103 gives 3000 < 5000 and waits on; at 105 the delay is over and the stamp is
      // cleared.
      if (Distance(OsTimeNow(), int64_t(p->m_llStandbyStamp)) * 1000 <
          cosusb::MonitorWaitMs(kStandbyDelaySeconds * 1000)) {
        OSLOG(OS_LOG_ERROR, "suspend file: waiting for delay to expire...");
        continue;
      }
      p->m_llStandbyStamp = 0;
    }
    // A result other than a timeout means that the thread was woken, so the loop goes back to its
    // stop test instead of probing. The first offline pass waits one more period here; after that
    // the wait is 0 and the probes keep the pace of the loop.
    if (a_posthread->WaitEvent(lOfflineWaitMs, __FILE__, __LINE__) != OS_STS_TIMEOUT) continue;
    lOfflineWaitMs = 0;
    if (p->m_posusbprobe == nullptr || !p->m_posusbprobe->Online(nullptr, nullptr)) continue;
    OSTRACE(OS_LOG_TRACE, "usb>>> Online reports true...");
    // Restores the extra wait for the next time the device goes offline.
    lOfflineWaitMs = cosusb::MonitorWaitMs(kPassMs);
    OsUsbSetConnection(OS_USBCONNECTION_ONLINE, false, false, false);
    DeviceUnlock(false, false);
    // The state is read back because the device may not have stayed online through the calls
    // above. In that case the thread pauses one more period before it goes on.
    if (p->m_posusbinfo == nullptr || p->m_posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE) {
      OSTRACE(OS_LOG_TRACE, "usb>>> even though online said true, we couldn't open the file...");
      if (a_posthread->WaitEvent(cosusb::MonitorWaitMs(kPassMs), __FILE__, __LINE__) != OS_STS_TIMEOUT) continue;
    }
    // Without a new stamp the next online pass would count the whole offline time as sleep and
    // take the device offline again.
    i64Stamp = OsTimeNow();
  }
  OSTRACE(OS_LOG_TRACE, "usb>>> MonitorUsbThread being asked to stop...");
  return 0;
}

int32_t COsUsbImpl::MonitorPnpList(COsFile* a_posfileWatcher) {
  OsUsbImplPod* p = m_ppod;
  OsUsbFind osusbfind;
  // Zeroed so that a wire of 0 and empty names mean that the probe filled in nothing. Without a
  // probe the device counts as absent and is set offline below.
  memset(&osusbfind, 0, sizeof(osusbfind));
  bool blPresent = false;
  if (p->m_posusbprobe != nullptr) {
    blPresent = p->m_posusbprobe->Online(&osusbfind, a_posfileWatcher);
  } else {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
  }
  OsUsbInfo* pinfo = p->m_posusbinfo;
  // On an unchanged wire the device may have a new file name or mDNS name, which is taken over
  // without a reopen. Empty names are skipped so that they don't wipe the known ones.
  if (pinfo != nullptr && osusbfind.eosusbwire == pinfo->osusbfind.eosusbwire) {
    if (osusbfind.szDevicefilename[0])
      SStrCpy(pinfo->osusbfind.szDevicefilename, sizeof(pinfo->osusbfind.szDevicefilename), osusbfind.szDevicefilename);
    if (osusbfind.szMdnsName[0])
      SStrCpy(pinfo->osusbfind.szMdnsName, sizeof(pinfo->osusbfind.szMdnsName), osusbfind.szMdnsName);
  }
  const uint32_t u32OpenWire = pinfo ? uint32_t(pinfo->osusbfind.eosusbwire) : 0;
  // The device is listed on another wire than the open one, so the connection has to be opened
  // again. If there is no device info the open wire is 0, and any reported wire leads here.
  if (blPresent && osusbfind.eosusbwire != 0 && uint32_t(osusbfind.eosusbwire) != u32OpenWire) {
    if (osusbfind.eosusbwire == OS_USBWIRE_STATICIP) {
      // The scanner answers on its own lock ports; an empty port is the
      // usual one.
      const int32_t lLockPort = int32_t(strtol(osusbfind.szLockPortOut, nullptr, 10));
      const int32_t lEventPort = int32_t(strtol(osusbfind.szLockPortIn, nullptr, 10));
      // A scanner that doesn't answer the ping leaves the present connection and its state
      // untouched.
      if (!COsUsb::Ping(osusbfind.szIpv4, lLockPort, lEventPort, 1, kPingTimeoutMs, nullptr, nullptr, 0, false,
                        kPingTlsMode, nullptr)) {
        return 0;
      }
    }
    const EOSSTS eosstsReopen = Reopen(&osusbfind);
    OSTRACE(OS_LOG_TRACE, "usb>>> MonitorPnpList: reopened for wire %d...%d", int(osusbfind.eosusbwire),
            int(eosstsReopen));
    if (eosstsReopen != OS_STS_SUCCESS) return 0;
    // Fetched again so that the code below doesn't rely on a pointer taken before Reopen.
    p = m_ppod;
    if (p->m_blRelockAfterChange) {
      // Cleared before the lock is taken, so one release leads to one attempt to lock again.
      p->m_blRelockAfterChange = 0;
      DeviceLock(kRelockMs, "MonitorPnpList", false, false, nullptr, nullptr, false);
    }
    return 0;
  }
  if (blPresent) {
    if (p->m_blRelockAfterChange) {
      p->m_blRelockAfterChange = 0;
      DeviceLock(kRelockMs, "MonitorPnpList", false, false, nullptr, nullptr, false);
    }
    // The device lock just taken holds the device spin lock only while it
    // runs; the connection lock is taken here as every change takes it.
    if (OsUsbSetConnection(OS_USBCONNECTION_ONLINE, false, false, false) == OS_STS_SUCCESS) return 0;
  } else {
    OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false);
  }
  // Reached when the device is gone, or when it is listed but could not be set online. A held
  // device lock is released and remembered: if the device drops off the list while locked, the
  // flag becomes 1, and the change that lists it again clears the flag and calls DeviceLock.
  if (IsDeviceLocked() != 0) {
    p->m_blRelockAfterChange = 1;
    DeviceUnlock(true, true);
  }
  return 0;
}
