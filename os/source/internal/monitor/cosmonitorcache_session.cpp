// A button cache's session with its model's library: loading the library,
// the opening tasks of either entry point, and the closing ones.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitorcache_impl.h"
#include "internal/monitor/cosmonitorcache_records.h"
#include "internal/monitor/cosmonitorcache_tasks.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgpath.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"

namespace {

using cosmonitor::CfgText;
using namespace cosmonitorcache;

// The model family whose network scanners keep their buttons to the event
// channel: its device library serves buttons on USB only, so a cache of
// this family on any other wire loads nothing.
constexpr char kszUsbButtonsOnlyFamily[] = "qxrusbbuttons";

constexpr char kszEntryDevice[] = "ScannerEntry";
constexpr char kszEntryEvent[] = "DeviceEventHttp";

// How long a clean-up waits for another one before it goes on anyway.
constexpr int32_t kCleanupWaitMs = 60000;
constexpr int32_t kCleanupPollMs = 100;

bool Succeeded(const char* a_szReply) { return std::strstr(a_szReply, kszStatusSuccess) != nullptr; }

// The text between the device text's "<device>" and "</device>", at most
// a_sizeOut - 1 characters of it.
void DeviceInner(const char* a_szDevice, char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = '\0';
  const char* szStart = std::strstr(a_szDevice, "<device>");
  if (szStart == nullptr) return;
  szStart += std::strlen("<device>");
  const char* szEnd = std::strstr(szStart, "</device>");
  if (szEnd == nullptr) return;
  SStrNcpy(a_szOut, a_sizeOut, szStart, std::min(size_t(szEnd - szStart), a_sizeOut - 1));
}

// The language the session asks for: the configured default, else the
// user's language when the library lists it, else "en_usa".
void SessionLanguage(const char* a_szInterfaceOpenReply, char* a_szLanguage, size_t a_sizeLanguage) {
  SStrCpy(a_szLanguage, a_sizeLanguage, "en_usa");
  const char* szDefault = CfgText(OS_CFGTAG_DEFAULTLANGUAGE);
  if (szDefault[0] != '\0') {
    if (cosstring::CompareNoCaseN(szDefault, "l_", 2) == 0) szDefault += 2;
    SStrNcpy(a_szLanguage, a_sizeLanguage, szDefault, a_sizeLanguage - 1);
    return;
  }
  if (g_poslocale == nullptr) return;
  const char* szCode = g_poslocale->GetLanguageGlossan(OS_LANGUAGE_NONE);
  if (szCode == nullptr || szCode[0] == '\0') return;
  const std::string strValue = std::string("<value>") + szCode + "</value>";
  if (std::strstr(a_szInterfaceOpenReply, strValue.c_str()) != nullptr) {
    SStrNcpy(a_szLanguage, a_sizeLanguage, szCode, a_sizeLanguage - 1);
  }
}

// Frees a library object that was never handed to the cache.
void DropLibrary(COsFile*& a_rposfile) {
  if (a_rposfile == nullptr) return;
  a_rposfile->SharedLibraryFree();
  cosimpl::Delete(a_rposfile, __FILE__, __LINE__);
}

// The result of one opening: finished or not, and whether the session is
// to be cleaned up before the answer goes out.
struct Outcome {
  bool bResult;
  bool bCleanup;
};

constexpr Outcome kDone = {true, false};
constexpr Outcome kDoneCleanup = {true, true};
constexpr Outcome kRetryCleanup = {false, true};

// Hands a loaded library and its entry point to the cache; from here on
// SendTask reaches it and a clean-up unloads it.
void Publish(COsMonitorCacheImpl* p, COsFile* a_posfile, const char* a_szEntry, OsMonitorCacheEntry a_pfnentry) {
  std::lock_guard<std::mutex> lock(p->m_mutextask);
  p->m_pszentry = a_szEntry;
  p->m_pfnentry = a_pfnentry;
  __atomic_store_n(&p->m_posfiledeviceevent, a_posfile, __ATOMIC_RELEASE);
}

// Loads the library at the cache's path and hands it with its entry point
// to the cache; false (the object freed) when either is missing.
bool LoadAndPublish(COsMonitorCacheImpl* p, COsFile*& a_rposfile, const char* a_szEntry) {
  const bool bEvent = std::strcmp(a_szEntry, kszEntryEvent) == 0;
  if (a_rposfile->SharedLibraryLoad(p->m_szdeviceeventpath, OS_FILEOPEN_CREATE, nullptr, 1) != OS_STS_SUCCESS) {
    if (bEvent) {
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%p,%s>, could not find or load "
            "DLL file...",
            static_cast<void*>(a_rposfile), p->m_szdeviceeventpath);
    } else {
      OSLOG(
          OS_LOG_ERROR,
          "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%s>, could not find or load DLL "
          "file...",
          p->m_szdeviceeventpath);
    }
    DropLibrary(a_rposfile);
    return false;
  }
  if (bEvent) {
    OSTRACE(OS_LOG_TRACE, "event>>> COsMonitorCache::InitializeButtonMonitoring: Loaded DeviceEvent <%s>...",
            p->m_szdeviceeventpath);
  } else {
    OSTRACE(OS_LOG_USB, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Loaded Device <%s>...",
            p->m_szdeviceeventpath);
  }
  auto pfnentry = reinterpret_cast<OsMonitorCacheEntry>(
      a_rposfile->SharedLibraryGetProc(a_szEntry, OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
  if (pfnentry == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Unabled to load the %s for the library",
          a_szEntry);
    DropLibrary(a_rposfile);
    return false;
  }
  Publish(p, a_rposfile, a_szEntry, pfnentry);
  return true;
}

// Sends one opening task (5 attempts, 1 s apart); true on success, the
// reply logged under the step's name otherwise.
bool SendOpening(COsMonitorCache* a_pos, char* a_szTask, size_t a_sizeTask, const char* a_szStep,
                 std::string* a_pstrReply = nullptr) {
  const char* szReply = a_pos->SendTask(a_szTask, a_sizeTask, kOpenAttempts, kOpenDelayMs);
  if (a_pstrReply != nullptr) a_pstrReply->assign(szReply);
  if (Succeeded(szReply)) return true;
  OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: %s failed...<%s>", a_szStep, szReply);
  return false;
}

COsFile* NewLibraryObject() {
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: OsMemNew failed...");
  return posfile;
}

// The device-event library must not be loaded in this process already (a
// driver of the same model may hold it): it is looked for once a second
// for up to ten seconds. False with the outcome set when the opening ends
// here.
bool WaitUntilNotLoaded(COsMonitorCacheImpl* p, COsFile* a_posfile, Outcome* a_poutcome) {
  constexpr int kLooks = 10;
  constexpr int32_t kLookDelayMs = 1000;
  for (int i = 0; i < kLooks; ++i) {
    if (a_posfile->SharedLibraryLoad(p->m_szdeviceeventpath, OS_FILEOPEN_OPEN, nullptr, 1) != OS_STS_SUCCESS) {
      return true;
    }
    a_posfile->SharedLibraryFree();  // only taken, so only forgotten
    COsThread* posthread = p->m_posthreadreconnection;
    if (posthread != nullptr) {
      posthread->WaitEvent(kLookDelayMs, __FILE__, __LINE__);
      if (posthread->GetRunRequest() == 2) {
        *a_poutcome = kDone;
        return false;
      }
    } else {
      OsSleep(kLookDelayMs);
    }
  }
  OSLOG(OS_LOG_ERROR,
        "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%s>, already loaded...",
        p->m_szdeviceeventpath);
  *a_poutcome = kDoneCleanup;
  return false;
}

// A model with the HTTP event channel: its device-event library is given
// the device and told of the user.
Outcome OpenEventLibrary(COsMonitorCache* a_pos, COsMonitorCacheImpl* p, const char* a_szFolder) {
  COsFile* posfile = NewLibraryObject();
  if (posfile == nullptr) return kDoneCleanup;
  Outcome outcome = kDone;
  if (!WaitUntilNotLoaded(p, posfile, &outcome)) {
    DropLibrary(posfile);
    return outcome;
  }
  // The settings handed to the library name the model.
  OsServicesBuildArguments("", a_szFolder, "", "", "", "", "", false, false);
  if (!LoadAndPublish(p, posfile, kszEntryEvent)) return kDoneCleanup;

  char szTask[kOpenTaskSize];
  p->m_binterfaceopen = 1;
  if (!TaskInterfaceOpenEvent(szTask, sizeof(szTask)) || !SendOpening(a_pos, szTask, sizeof(szTask), "interfaceopen")) {
    return kDoneCleanup;
  }
  char szInner[kOpenTaskSize];
  DeviceInner(p->m_szdevice, szInner, sizeof(szInner));
  p->m_bmonitoring = 1;
  if (!TaskMonitorBegin(szTask, sizeof(szTask), szInner) ||
      !SendOpening(a_pos, szTask, sizeof(szTask), "monitorbegin")) {
    return kDoneCleanup;
  }
  if (std::strcmp(p->m_szloggedin, "true") == 0) a_pos->MonitorUserChanged(nullptr, nullptr, nullptr);
  return kDone;
}

// Tells the readers of the model's events file that its buttons are
// watched, when the model has a buttons file.
void WriteMonitoringRecord(COsMonitorCacheImpl* p, const char* a_szFolder) {
  char szButtons[512];
  if (!ModelPath(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS, a_szFolder, szButtons,
                 sizeof(szButtons)) ||
      !OsFileExists(szButtons)) {
    return;
  }
  WriteEventsRecord(a_szFolder, MonitoringRecord(uint64_t(OsTimeNow()), p->m_szusername));
}

// Any other USB scanner: its device library, with a resource lock, a
// session, the button table and two registered callbacks.
Outcome OpenDeviceLibrary(COsMonitorCache* a_pos, COsMonitorCacheImpl* p, const char* a_szFolder,
                          int32_t* a_pi32Delay) {
  if (std::strstr(p->m_szdevice, "<usb>") == nullptr) {
    OSTRACE(OS_LOG_TRACE,
            "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: not loading the driver (it's only used for USB "
            "buttons)...");
    return kDone;
  }
  p->m_bsessionopen = 0;
  p->m_binterfaceopen = 0;
  COsFile* posfile = NewLibraryObject();
  if (posfile == nullptr) return kDoneCleanup;
  SStrReplace(p->m_szdeviceeventpath, sizeof(p->m_szdeviceeventpath), "deviceevent", "device", true);
  if (!LoadAndPublish(p, posfile, kszEntryDevice)) return kDoneCleanup;

  char szTask[kOpenTaskSize];
  char szDeviceFile[64];
  szDeviceFile[0] = '\0';
  OsXmlGetTagData(p->m_szdevice, "<devicefilename>", "</devicefilename>", szDeviceFile, sizeof(szDeviceFile), 1, 0);
  const char* szVersion = g_poscfg != nullptr ? g_poscfg->GetVersionResource() : "";
  std::string strReply;
  p->m_binterfaceopen = 1;
  if (!TaskInterfaceOpenDevice(szTask, sizeof(szTask), "vmscannerservice", szVersion, szDeviceFile) ||
      !SendOpening(a_pos, szTask, sizeof(szTask), "interfaceopen", &strReply)) {
    return kDoneCleanup;
  }
  char szLanguage[32];
  SessionLanguage(strReply.c_str(), szLanguage, sizeof(szLanguage));

  if (!TaskResourceLock(szTask, sizeof(szTask)) || !SendOpening(a_pos, szTask, sizeof(szTask), "resourcelock")) {
    *a_pi32Delay = 0;
    return kRetryCleanup;
  }

  // From here the lock is held: whatever fails, it is given back before
  // the answer, and a session that did not open completely is a failure
  // to be tried again, never a running one.
  bool bOpened = false;
  p->m_bsessionopen = 1;
  if (TaskSessionBegin(szTask, sizeof(szTask), szLanguage) &&
      SendOpening(a_pos, szTask, sizeof(szTask), "sessionbegin")) {
    if (!a_pos->UpdateOcp(false)) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: UpdateOcp failed...");
    }
    bOpened = TaskRegisterCallback(szTask, sizeof(szTask), "buttonevent",
                                   reinterpret_cast<const void*>(&COsMonitorCache::CallbackButtonEvent), a_pos) &&
              SendOpening(a_pos, szTask, sizeof(szTask), "registercallback") &&
              TaskRegisterCallback(szTask, sizeof(szTask), "connectionchange",
                                   reinterpret_cast<const void*>(&COsMonitorCache::CallbackConnectionChange), a_pos) &&
              SendOpening(a_pos, szTask, sizeof(szTask), "registercallback");
  }

  // The unlock is sent twice, the same text both times.
  TaskResourceUnlock(szTask, sizeof(szTask));
  for (int i = 0; i < 2; ++i) SendOpening(a_pos, szTask, sizeof(szTask), "resourceunlock");

  *a_pi32Delay = 0;
  if (!bOpened) return kRetryCleanup;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit button init successful...");
  WriteMonitoringRecord(p, a_szFolder);
  return kDone;
}

// The opening proper, under the cache's init lock.
Outcome OpenSession(COsMonitorCache* a_pos, COsMonitorCacheImpl* p, int32_t* a_pi32Delay) {
  char szFolder[128];
  char szWire[64];
  szFolder[0] = '\0';
  szWire[0] = '\0';
  OsXmlGetTagData(p->m_szdevice, "<folder>", "</folder>", szFolder, sizeof(szFolder), 1, 0);
  OsXmlGetTagData(p->m_szdevice, "<wire>", "</wire>", szWire, sizeof(szWire), 1, 0);

  // The short device texts the service hands its caches carry no <wire>:
  // their wire tag tells then.
  const bool bUsb = szWire[0] != '\0' ? std::strcmp(szWire, "usb") == 0 : p->m_eosusbwire == OS_USBWIRE_USB;
  if ((cosstring::CompareNoCase(szFolder, kszUsbButtonsOnlyFamily) == 0 && !bUsb) || OsCfgIsWiaHost() != 0) {
    return kDoneCleanup;
  }

  if (OsUsbIsSetupWizardRunning(1, nullptr)) {
    // While the wizard runs, only a model it has handed a filter set to is
    // monitored.
    std::string strFilterSet = std::string(CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED)) +
                               "/vmscannerservice/filters/" + szFolder + ".pifilterset";
    char szFilterSet[512];
    SStrCpy(szFilterSet, sizeof(szFilterSet), strFilterSet.c_str());
    OsFilePathNormalize(szFilterSet, '/');
    if (!OsFileExists(szFilterSet)) {
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: skip monitoring while setupwizard is "
              "running...<%s>",
              szFilterSet);
      *a_pi32Delay = 1000;
      return {false, false};
    }
    OSTRACE(OS_LOG_TRACE,
            "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: .filterset detected while setupwizard is "
            "running...<%s>",
            szFilterSet);
  }

  COsCfg::PathGet(p->m_szdeviceeventpath, sizeof(p->m_szdeviceeventpath),
                  OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEEVENTDLL, "XMODELDIRX", szFolder, nullptr, nullptr);
  char* szConfig = OsUsbDeviceConfig(p->m_szdeviceeventpath, false, nullptr);
  const bool bEventChannel = szConfig != nullptr && std::strstr(szConfig, "BULKOUTINTERRUPT") != nullptr;
  if (szConfig != nullptr) OsMemFree(szConfig, __FILE__, __LINE__, OS_LOG_MEM, true);

  return bEventChannel ? OpenEventLibrary(a_pos, p, szFolder) : OpenDeviceLibrary(a_pos, p, szFolder, a_pi32Delay);
}

}  // namespace

bool COsMonitorCache::InitializeButtonMonitoring(int32_t* a_pi32RetryDelayMs) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  int32_t i32Delay = -1;
  if (p == nullptr) {
    if (a_pi32RetryDelayMs != nullptr) *a_pi32RetryDelayMs = i32Delay;
    return true;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: enter...<%s>", p->m_szdevice);
  OsSyncSpinLock(&p->m_ulspinlockinit);
  const Outcome outcome = OpenSession(this, p, &i32Delay);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit...%d", outcome.bResult ? 1 : 0);
  OsSyncSpinUnlock(&p->m_ulspinlockinit);
  if (outcome.bCleanup) CleanupButtonMonitoring(nullptr);
  if (a_pi32RetryDelayMs != nullptr) *a_pi32RetryDelayMs = i32Delay;
  return outcome.bResult;
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind* a_posusbfind) {
  COsMonitorCacheImpl* p = m_posmonitorcacheimpl;
  if (p == nullptr) return true;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...<%s>", p->m_szdeviceeventpath);
  if (__atomic_load_n(&p->m_posfiledeviceevent, __ATOMIC_ACQUIRE) == nullptr) return true;
  __atomic_add_fetch(&p->m_u32cleanupcallers, 1, __ATOMIC_ACQ_REL);

  bool bLocked = false;
  for (int32_t i32Waited = 0;; i32Waited += kCleanupPollMs) {
    if (OsSyncSpinLockNoWait(&p->m_ulspinlockcleanup) == OS_STS_SUCCESS) {
      bLocked = true;
      break;
    }
    if (i32Waited >= kCleanupWaitMs) {
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: OsSyncSpinLockNoWait timed out, we're going to keep "
            "going...");
      break;
    }
    OsSleep(kCleanupPollMs);
  }

  bool bResult = false;
  if (a_posusbfind == nullptr || (a_posusbfind->lVid == p->m_ulvid && a_posusbfind->lPid == p->m_ulpid)) {
    bResult = true;
    // Whoever takes the library object ends the session; a clean-up that
    // comes second finds nothing left to end or unload.
    COsFile* posfile = __atomic_exchange_n(&p->m_posfiledeviceevent, static_cast<COsFile*>(nullptr), __ATOMIC_ACQ_REL);
    if (posfile != nullptr) {
      // The "*.buttons" monitor sends tasks of its own: it is stopped
      // before the session ends and the library goes.
      COsFile* posbuttons = __atomic_exchange_n(&p->m_posfilebuttons, static_cast<COsFile*>(nullptr), __ATOMIC_ACQ_REL);
      if (posbuttons != nullptr) OsMemDelete(posbuttons);

      // Each closing task goes once, when its flag was still set.
      auto close = [this](uint8_t* a_pbFlag, bool (*a_pfnbuild)(char*, size_t), const char* a_szStep) {
        char szTask[kCloseTaskSize];
        if (__atomic_exchange_n(a_pbFlag, uint8_t(0), __ATOMIC_ACQ_REL) == 0 || !a_pfnbuild(szTask, sizeof(szTask))) {
          return;
        }
        const char* szReply = SendTask(szTask, sizeof(szTask), 1, 0);
        if (!Succeeded(szReply)) {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: %s failed...<%s>", a_szStep,
                szReply);
        }
      };
      const char* szEntry = p->m_pszentry;
      if (szEntry != nullptr && std::strcmp(szEntry, kszEntryEvent) == 0) {
        close(&p->m_bmonitoring, TaskMonitorEnd, "monitorend");
      } else if (szEntry != nullptr && std::strcmp(szEntry, kszEntryDevice) == 0) {
        close(&p->m_bsessionopen, TaskSessionEnd, "sessionend");
      }
      if (szEntry != nullptr) close(&p->m_binterfaceopen, TaskInterfaceClose, "interfaceclose");

      // No task reaches the library once it is gone.
      {
        std::lock_guard<std::mutex> lock(p->m_mutextask);
        p->m_pfnentry = nullptr;
        p->m_pszentry = nullptr;
      }
      OSTRACE(OS_LOG_TRACE, "event>>> COsMonitorCache::CleanupButtonMonitoring: Unloaded DeviceEvent <%p>...",
              static_cast<void*>(posfile));
      posfile->SharedLibraryFree();
      OsMemDelete(posfile);
      p->m_szdeviceeventpath[0] = '\0';
    }
    p->m_bsessionopen = 0;
    p->m_binterfaceopen = 0;
  }

  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: exit...%d", bResult ? 1 : 0);
  if (bLocked) OsSyncSpinUnlock(&p->m_ulspinlockcleanup);
  __atomic_sub_fetch(&p->m_u32cleanupcallers, 1, __ATOMIC_ACQ_REL);
  return bResult;
}
