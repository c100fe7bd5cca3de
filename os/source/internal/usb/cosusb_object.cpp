// Construction, destruction and Init of a scanner connection, and the
// flatbed registration in the shared pnp list.
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_hosted.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_remote.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbprobe.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"

namespace {

// Builds, prepares and tears down the record behind a scanner connection. The constructor fills an
// OsUsbImplPod in stages and can stop early; m_blUsable then tells a partial record that stays in
// use from one that is given up. When a flatbed is named, its entry is looked up in the device
// configuration, turned into a device list and handed to a pnp list object. Init follows
// construction and may be repeated while the device is closed, storing only what is still missing,
// apart from the wire. Teardown takes one of two paths, chosen by whether that pnp list object
// exists.
constexpr size_t kFlatbedBuffer = 65536;
constexpr char kszScannerServiceProgram[] = "vmscannerservice";

// Reads one tag of the main configuration section as a number. Base 0 lets strtol accept decimal,
// 0x hexadecimal and leading-zero octal text, so "16" gives 16, "0x10" gives 16 and "010" gives 8.
// Without a configuration object, or while it has no implementation behind it, the answer is 0,
// the same as for text without digits.
int32_t CfgLong(int32_t a_lTag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return 0;
  return int32_t(strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag), OsCfgGetEndPointer(), 0));
}

// Compares only the file name behind the last slash, and exactly: "/opt/bin/vmscannerservice"
// matches, "vmscannerservice2" does not. A path without a slash is compared whole.
bool InScannerService() {
  char szPath[1024];
  OsCfgGetModuleFileName(nullptr, szPath, sizeof(szPath), false);
  const char* szName = strrchr(szPath, '/');
  szName = szName ? szName + 1 : szPath;
  return strcmp(szName, kszScannerServiceProgram) == 0;
}

// Takes the pointer by reference so that the caller's own field becomes null; a second teardown of
// the same record then finds nothing left to delete.
template <typename T>
void DeleteObject(T*& a_p) {
  if (a_p) OsMemDelete(a_p);
  a_p = nullptr;
}

// In this order: the threads, the lock files, the probe, the tasks.
void DeleteThreadsFilesProbeTasks(OsUsbImplPod* a_p) {
  DeleteObject(a_p->m_posthreadInterrupt);
  DeleteObject(a_p->m_posthreadMonitor);
  DeleteObject(a_p->m_posfileLock);
  DeleteObject(a_p->m_posfileLockLog);
  DeleteObject(a_p->m_posfilePing);
  if (a_p->m_posusbprobe) OsMemDelete(a_p->m_posusbprobe);
  a_p->m_posusbprobe = nullptr;
  DeleteObject(a_p->m_posxmltaskLockInquiry);
  DeleteObject(a_p->m_posxmltaskLock);
  DeleteObject(a_p->m_posxmltaskUnlock);
}

}  // namespace

namespace cosusb {

// Finds the device element with exactly this friendly name and copies its tags into a_posusbfind.
// The record is zeroed first and filled only after a match, so a false return leaves it all zero.
// The matching element's text stays in a_szWork and szElement points into it, so the work buffer
// must not be reused before the last tag has been read.
bool FlatbedRecord(const char* a_szDeviceConfig, const char* a_szFriendlyName, const char* a_szDeviceFile,
                   const char* a_szSerialNumber, OsUsbFind* a_posusbfind, char* a_szWork, size_t a_sizeWork) {
  memset(a_posusbfind, 0, sizeof(*a_posusbfind));
  const char* szElement = nullptr;
  // The step of 8 is the length of "<device>", so after a continue the search resumes just behind
  // the tag already examined. A null configuration never enters the loop and ends in the error
  // below.
  for (const char* sz = a_szDeviceConfig; sz && (sz = strstr(sz, "<device>")) != nullptr; sz += 8) {
    char szFriendly[64];
    // An element that cannot be extracted ends the whole search; it is not skipped in favour of a
    // later one.
    if (!OsXmlGetTagData(sz, "<device>", "</device>", a_szWork, a_sizeWork, false, false)) break;
    if (!OsXmlGetTagData(a_szWork, "<devicefriendlyname>", "</devicefriendlyname>", szFriendly, sizeof(szFriendly),
                         true, false) ||
        strcmp(szFriendly, a_szFriendlyName) != 0) {
      continue;
    }
    // The first element with the right friendly name decides. If its model or device type is
    // missing or empty, szElement stays null and the loop still ends, so a later element of the
    // same name is not tried.
    char szModel[64], szType[64];
    if (OsXmlGetTagData(a_szWork, "<model>", "</model>", szModel, sizeof(szModel), true, false) && szModel[0] &&
        OsXmlGetTagData(a_szWork, "<devicetype>", "</devicetype>", szType, sizeof(szType), true, false) && szType[0]) {
      szElement = a_szWork;
    }
    break;
  }
  if (szElement == nullptr) {
    OSLOG(OS_LOG_ERROR, "Bad device config (can't find friendly name)...<%s> <%s>", a_szFriendlyName,
          a_szDeviceConfig ? a_szDeviceConfig : "");
    return false;
  }
  OsUsbFind* p = a_posusbfind;
  char szHex[512];
  p->eosusbwire = OS_USBWIRE_USB;
  p->bInUse = 1;
  SStrCpy(p->szDevicefilename, sizeof(p->szDevicefilename), a_szDeviceFile);
  // The one serial number fills both serial fields; a null one is stored as an empty string.
  SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
  SStrCpy(p->szUsbSerialNumber, sizeof(p->szUsbSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
  OsXmlGetTagData(szElement, "<group>", "</group>", p->szGroup, sizeof(p->szGroup), true, false);
  OsXmlGetTagData(szElement, "<devicetype>", "</devicetype>", p->szDeviceType, sizeof(p->szDeviceType), true, false);
  OsXmlGetTagData(szElement, "<model>", "</model>", p->szModelName, sizeof(p->szModelName), true, false);
  OsXmlGetTagData(szElement, "<devicefriendlyname>", "</devicefriendlyname>", p->szDeviceFriendlyName,
                  sizeof(p->szDeviceFriendlyName), true, false);
  OsXmlGetTagData(szElement, "<folder>", "</folder>", p->szFolder, sizeof(p->szFolder), true, false);
  OsXmlGetTagData(szElement, "<mfg>", "</mfg>", p->szMfg, sizeof(p->szMfg), true, false);
  OsXmlGetTagData(szElement, "<mdl>", "</mdl>", p->szMdl, sizeof(p->szMdl), true, false);
  // The ids are hexadecimal text, so "1a" is stored as 26. An id whose tag is missing keeps the
  // zero from the memset.
  if (OsXmlGetTagData(szElement, "<vid>", "</vid>", szHex, sizeof(szHex), true, false)) p->lVid = SStrHexToU32(szHex);
  if (OsXmlGetTagData(szElement, "<pid>", "</pid>", szHex, sizeof(szHex), true, false)) p->lPid = SStrHexToU32(szHex);
  return true;
}

}  // namespace cosusb

// Both members get their values before Constructor runs, because it can return early. No status
// comes back from here: the outcome is what m_ppod and m_blUsable hold afterwards.
COsUsbImpl::COsUsbImpl(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szFlatbedDeviceFile,
                       const char* a_szFlatbedFriendlyName, const char* a_szFlatbedSerialNumber, bool a_blSkipClose,
                       EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig, const char* a_szMonitorName,
                       OsMonitorCallback a_pfnosmonitorcallback, void* a_pvMonitorUser, bool a_blStartPrograms,
                       char* a_szFilterReport, int32_t a_lFilterReportSize, bool a_blFromFacade, bool a_blFilterLoad)
    : m_ppod(nullptr), m_blUsable(false) {
  Constructor(a_posusb, a_posresource, a_szFlatbedDeviceFile, a_szFlatbedFriendlyName, a_szFlatbedSerialNumber,
              a_blSkipClose, a_eosmonitormode, a_szDeviceConfig, a_szMonitorName, a_pfnosmonitorcallback,
              a_pvMonitorUser, a_blStartPrograms, a_szFilterReport, a_lFilterReportSize, a_blFromFacade,
              a_blFilterLoad);
}

// Without a record nothing else was made either. Otherwise the contents must go first, since
// Destructor reaches them through m_ppod, and the record itself last.
COsUsbImpl::~COsUsbImpl() {
  if (m_ppod == nullptr) return;
  Destructor(true);
  cosimpl::Delete(m_ppod, __FILE__, __LINE__);
}

// Has several ways out. No record: m_ppod is null and the object unusable. Missing tasks, a failed
// monitor or a finished monitor that is not passive: usable, but without lock file or probe. A
// passive monitor and a plain connection run on to the end, and a failure there returns with
// m_blUsable false; what was made until then stays in the record for Destructor to delete.
void COsUsbImpl::Constructor(COsUsb* a_posusb, COsResource* a_posresource, const char* a_szFlatbedDeviceFile,
                             const char* a_szFlatbedFriendlyName, const char* a_szFlatbedSerialNumber,
                             bool a_blSkipClose, EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceConfig,
                             const char* a_szMonitorName, OsMonitorCallback a_pfnosmonitorcallback,
                             void* a_pvMonitorUser, bool a_blStartPrograms, char* a_szFilterReport,
                             int32_t a_lFilterReportSize, bool a_blFromFacade, bool a_blFilterLoad) {
  OSTRACE(OS_LOG_TRACE, "COsUsbImpl::Constructor: enter(%p,%p,%p,%p)...", static_cast<void*>(a_posusb),
          static_cast<void*>(a_posresource), static_cast<const void*>(a_szFlatbedDeviceFile),
          static_cast<const void*>(a_szFlatbedFriendlyName));
  m_blUsable = false;
  // The code relies on the pointers in a new record being null: with OS_MONITOR_MODE_NONE,
  // m_posmonitor is tested further down without having been assigned here.
  m_ppod = OsMemNew(OsUsbImplPod);
  if (m_ppod == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  OsUsbImplPod* p = m_ppod;
  p->m_posusb = a_posusb;
  p->m_blDebugUsbOverrun = (g_poslog && g_poslog->GetDebugUsbOverrun()) ? 1 : 0;
  p->m_lMinimumDataXfer = 0;
  p->m_usFrameVersion = 1;
  p->m_lDeviceLockInterval = CfgLong(OS_CFGTAG_FORCEDEVICELOCKINTERVAL);
  p->m_blInScannerService = InScannerService() ? 1 : 0;
  for (int32_t l = 0; l < OS_USBOPEN_PIPES; l++) p->m_ahRemoteMutex[l] = 0;

  // The PC id comes from a throw-away event channel; without one it stays
  // empty.
  cosusb::PcidRead(p->m_szPcid, sizeof(p->m_szPcid));

  p->m_posxmltaskLockInquiry = OsMemNew(COsXmlTask, nullptr, 65536);
  p->m_posxmltaskLock = OsMemNew(COsXmlTask, nullptr, 65536);
  p->m_posxmltaskUnlock = OsMemNew(COsXmlTask, nullptr, 65536);
  // The three tasks are kept together or not at all. If one is missing, the others are deleted and
  // their fields nulled, so no later code finds only part of the set.
  if (!p->m_posxmltaskLockInquiry || !p->m_posxmltaskLock || !p->m_posxmltaskUnlock) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    DeleteObject(p->m_posxmltaskLockInquiry);
    DeleteObject(p->m_posxmltaskLock);
    DeleteObject(p->m_posxmltaskUnlock);
    m_blUsable = true;  // a partial record: later calls fail through the missing parts
    return;
  }

  // Worked out before the monitor is made, because both the monitor and the probe at the end are
  // given the same choice of list.
  p->m_blUseNewPnpList = OsUsbUseNewPnpList(a_szDeviceConfig) ? 1 : 0;

  if (a_eosmonitormode != OS_MONITOR_MODE_NONE) {
    m_blUsable = true;  // a monitor that cannot be made leaves a partial record
    p->m_posmonitor = cosusb::MonitorCreate(a_eosmonitormode, a_szDeviceConfig, a_szMonitorName, a_pfnosmonitorcallback,
                                            a_pvMonitorUser, a_blStartPrograms, a_szFilterReport, a_lFilterReportSize,
                                            p->m_blUseNewPnpList != 0, a_blFilterLoad);
    if (p->m_posmonitor == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
      return;
    }
    if (a_blFromFacade) {
      p->m_blPnpListWatchRunning = 0;
      p->m_posfilePnpListWatch = OsMemNew(COsFile);
      if (p->m_posfilePnpListWatch == nullptr) {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
      }
    }
    // Only a passive monitor also needs the lock file and the probe. The other monitor modes are
    // complete here and leave with m_blUsable already true.
    if (a_eosmonitormode != OS_MONITOR_MODE_PASSIVE) return;
    // The driver path of a passive monitor: its failures abandon the object.
    m_blUsable = false;
    OSTRACE(OS_LOG_TRACE, "COsUsbImpl::Constructor: driver path...");
  }

  char szDebugUsb[16];
  GetEnv("QXR_DEBUGUSB", "", sizeof(szDebugUsb), szDebugUsb, false);
  // Only the first character counts: "1" and "10" switch it on, "yes" does not.
  p->m_blDebugUsb = szDebugUsb[0] == '1' ? 1 : 0;
  p->m_blSkipClose = a_blSkipClose ? 1 : 0;

  p->m_posfileLock = OsMemNew(COsFile);
  // An object with a monitor gets no ping file, so the check below treats a missing one as a
  // failure only when there is no monitor.
  if (p->m_posmonitor == nullptr) p->m_posfilePing = OsMemNew(COsFile);
  if (p->m_posfileLock == nullptr || (p->m_posmonitor == nullptr && p->m_posfilePing == nullptr)) {
    OSLOG(OS_LOG_ERROR, "ResourceLock: device lock OsMemNew failed...");
    return;
  }

  // Registration needs the resource, the device file and the friendly name together, and no
  // monitor. The serial number may be null.
  if (p->m_posmonitor == nullptr && a_posresource && a_szFlatbedDeviceFile && a_szFlatbedFriendlyName) {
    OSTRACE(OS_LOG_TRACE, "registering the flatbed in pnp.list...<%s> <%s>", a_szFlatbedDeviceFile,
            a_szFlatbedFriendlyName);
    // The buffer is larger than the resource by 65536 zeroed bytes, so the copy ends as a C string
    // even if the resource has no terminator. With 1000 bytes of data it holds 66536, and
    // everything from index 1000 on is zero.
    const size_t sizeData = a_posresource->GetSize();
    char* szConfig = static_cast<char*>(
        OsMemAlloc(sizeData + kFlatbedBuffer, __FILE__, __LINE__, OS_LOG_MEM, true, "flatbed device config"));
    char* szWork = static_cast<char*>(OsMemAlloc(kFlatbedBuffer, __FILE__, __LINE__, OS_LOG_MEM, true, "flatbed work"));
    // Carries a failure past the two frees below, so that giving up does not leak the buffers. The
    // return that follows leaves m_blUsable false.
    bool blAbandon = false;
    if (szConfig == nullptr || szWork == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      blAbandon = true;
    } else {
      memset(szConfig, 0, sizeData + kFlatbedBuffer);
      if (a_posresource->GetData() && sizeData) memcpy(szConfig, a_posresource->GetData(), sizeData);
      OsUsbFind osusbfind;
      // A friendly name that is not in the configuration does not abandon the object:
      // FlatbedRecord logs it, blAbandon stays false, and construction goes on without a
      // registration.
      if (cosusb::FlatbedRecord(szConfig, a_szFlatbedFriendlyName, a_szFlatbedDeviceFile, a_szFlatbedSerialNumber,
                                &osusbfind, szWork, kFlatbedBuffer)) {
        // By now every field has been copied into osusbfind, so nothing points into szWork any
        // more and the same buffer can take the device list.
        memset(szWork, 0, kFlatbedBuffer);
        if (COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, szWork, kFlatbedBuffer, nullptr, false, false,
                                            nullptr, false, false, false) == nullptr) {
          OSLOG(OS_LOG_ERROR, "CreateDeviceList failed...");
          blAbandon = true;
        } else if ((p->m_posusbpnplist = COsUsbPnpList::Create(a_posusb, szWork, nullptr)) == nullptr) {
          OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
          blAbandon = true;
        }
      }
    }
    if (szConfig) OsMemFree(szConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (szWork) OsMemFree(szWork, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (blAbandon) return;
  }

  // A missing probe is logged but does not make the object unusable; Init tests the pointer before
  // each use.
  p->m_posusbprobe = OsMemNew(COsUsbProbe, a_posusb, p->m_posusbpnplist, p->m_blUseNewPnpList != 0);
  if (p->m_posusbprobe == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
  p->m_lRetries = kUsbImplRetries;
  m_blUsable = true;
}

// Empties the record without freeing it. With a_blFull false the pnp list watch file, the remote
// control requester and the device record stay in place. Fields are nulled as their objects go, so
// the call can be repeated on the same record.
void COsUsbImpl::Destructor(bool a_blFull) {
  OsUsbImplPod* p = m_ppod;
  if (p == nullptr) return;
  if (p->m_posusbpnplist) {
    // A flatbed registration: nothing was opened.
    COsUsbPnpList::Delete(p->m_posusbpnplist);
    p->m_posusbpnplist = nullptr;
    DeleteThreadsFilesProbeTasks(p);
    cosusb::MonitorDelete(p->m_posmonitor);
    p->m_posmonitor = nullptr;
  } else {
    // Comes before any deletion, so that closing still finds the tasks, lock files, probe and
    // monitor in the record.
    Close(false, "COsUsbImpl::~COsUsbImpl", __LINE__);
    if (p->m_posmonitor) {
      cosusb::MonitorStop(p->m_posmonitor);
      cosusb::MonitorDelete(p->m_posmonitor);
      p->m_posmonitor = nullptr;
    }
    for (char** ppsz : {&p->m_pszDeviceList, &p->m_pszModelFolder, &p->m_pszOsUsbOpen}) {
      if (*ppsz) OsMemFree(*ppsz, __FILE__, __LINE__, OS_LOG_MEM, true);
      *ppsz = nullptr;
    }
    if (a_blFull) DeleteObject(p->m_posfilePnpListWatch);
    DeleteThreadsFilesProbeTasks(p);
  }
  if (a_blFull) cosusb::RemoteControlRequesterClose(p);
  // A record Init allocated goes with the object.
  if (p->m_posusbinfo && p->m_blOwnUsbInfo && a_blFull) {
    OsMemFree(p->m_posusbinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
    p->m_posusbinfo = nullptr;
    p->m_blOwnUsbInfo = 0;
  }
}

// Looks up SimulationCallback in a library the caller has already loaded and registers it for
// OS_USBPIPE_UNDEFINED instead of one particular pipe. Nothing is loaded here.
EOSSTS COsUsbImpl::InstallSimulator(COsFile* a_posfileSimulator) {
  if (!a_posfileSimulator->SharedLibraryIsLoaded()) {
    OSLOG(OS_LOG_ERROR, "usb>>> osfile provided, but no library loaded...");
    return OS_STS_FAIL;
  }
  void* pv = a_posfileSimulator->SharedLibraryGetProc("SimulationCallback", OS_FILE_THISLIBRARY, OS_FILEPROC_NAME);
  if (pv == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> SimulationCallback not found...");
    return OS_STS_FAIL;
  }
  // The cast checks nothing: the library has to export a function with exactly the signature of
  // OsUsbCallbackFunction.
  return RegisterCallback(OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_SIMULATION, reinterpret_cast<OsUsbCallbackFunction>(pv),
                          nullptr);
}

// Refuses an open device and a wire value out of range before it changes anything. On a repeated
// call the first device list, model folder and simulator stay, while the wire is replaced.
EOSSTS COsUsbImpl::Init(uint32_t a_eosusbwire, const char* a_szDeviceList, const char* a_szModelFolder,
                        COsFile* a_posfileSimulator) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "usb>>> Init(%d,%p,%p,%p)", int(a_eosusbwire), static_cast<const void*>(a_szDeviceList),
          static_cast<const void*>(a_szModelFolder), static_cast<void*>(a_posfileSimulator));
  if (p->m_lIsOpen.load()) {
    OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  if (a_eosusbwire < 1 || a_eosusbwire > OS_USBWIRE_LAST) {
    OSLOG(OS_LOG_ERROR, "usb>>> please specify one or more valid wires...%d", int(a_eosusbwire));
    return OS_STS_FAIL;
  }
  // Registration with the probe sits inside this block, so it happens only in the call that first
  // stores a list.
  if (a_szDeviceList && p->m_pszDeviceList == nullptr) {
    p->m_pszDeviceList = OsStrDup(a_szDeviceList, __FILE__, __LINE__, 0, 0);
    if (p->m_pszDeviceList == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    if (p->m_posusbprobe &&
        p->m_posusbprobe->RegisterDevicesForProbe(p->m_pszDeviceList, a_szModelFolder) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usb>>> RegisterDevicesForProbe failed...");
      return OS_STS_FAIL;
    }
  }
  if (a_szModelFolder && p->m_pszModelFolder == nullptr) {
    p->m_pszModelFolder = OsStrDup(a_szModelFolder, __FILE__, __LINE__, 0, 0);
    if (p->m_pszModelFolder == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
  }
  // The pointer is borrowed: Destructor does not delete it. The caller has to keep the library
  // loaded for as long as its callback may be called.
  if (a_posfileSimulator && p->m_posfileSimulator == nullptr) p->m_posfileSimulator = a_posfileSimulator;
  // The defaults are set only together with a new device record, so a later Init keeps timeouts
  // that were changed in between.
  if (p->m_posusbinfo == nullptr) {
    p->m_lIsOpen = 0;
    for (int32_t& l : p->m_alTimeout) l = kUsbImplTimeoutDefault;
    // Until a device is chosen through the probe, Init keeps a device
    // record of its own.
    p->m_posusbinfo =
        static_cast<OsUsbInfo*>(OsMemAlloc(sizeof(OsUsbInfo), __FILE__, __LINE__, OS_LOG_MEM, true, "OsUsbInfo"));
    if (p->m_posusbinfo == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    memset(p->m_posusbinfo, 0, sizeof(OsUsbInfo));
    // The zeroing above would leave 0, which is a valid descriptor number; -1 marks a pipe that is
    // not open.
    for (int32_t& l : p->m_posusbinfo->ahPipe) l = -1;
    p->m_blOwnUsbInfo = 1;
  }
  p->m_eosusbwire = a_eosusbwire;
  // Needs a probe in simulation and a library passed in this very call; one remembered from an
  // earlier call does not lead here.
  if (p->m_posusbprobe && p->m_posusbprobe->IsSimulation() && a_posfileSimulator) {
    return InstallSimulator(a_posfileSimulator);
  }
  return OS_STS_SUCCESS;
}
