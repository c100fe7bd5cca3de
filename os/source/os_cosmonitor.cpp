// The device monitor's life: construction by mode, the service's mask,
// start, stop, user change and the destructor's order.
#include "os_cosmonitor.h"

#include <cstdlib>
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_coscfgpath.h"
#include "os_coscfgprofile.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbhttp.h"
#include "os_cosusbnewpnplist.h"
#include "os_cosusbpnplist.h"

namespace {

// How long the owner waits for a client handler to let go of the
// monitor's spin lock.
constexpr int32_t kSpinLockWaitMs = 2000;
// The destructor tries the lock while i * 10 is below 2000, so at most 200 times, with a 10 ms
// sleep after each failed try.
constexpr int32_t kWaitStepMs = 10;

using cosmonitor::CfgText;

// The folder of a configuration tag with two more components; false when
// the tag is empty or the path does not fit.
bool TagFolder(char* a_szOut, size_t a_sizeOut, int32_t a_i32Tag) {
  // Emptied first, so that each false return leaves an empty string, never old or half-built text.
  a_szOut[0] = '\0';
  const char* szRoot = CfgText(a_i32Tag);
  if (szRoot[0] == '\0') return false;
  if (SStrCpy(a_szOut, a_sizeOut, szRoot) < 0 || SStrCat(a_szOut, a_sizeOut, "/vmscannerservice/filters") < 0) {
    a_szOut[0] = '\0';
    return false;
  }
  OsFilePathNormalize(a_szOut, '/');
  return true;
}

// The service's list files, deleted when it starts and when it stops.
void DeleteListFiles(bool a_bFamilyLists) {
  // Names and wildcards both go through UpdateFile with every content pointer null, which is how a
  // list is removed instead of written.
  static const char* const s_aszStart[] = {"usb.list", "net.list", "nic.list", "*.events"};
  for (const char* sz : s_aszStart) {
    COsDeviceList::UpdateFile(sz, nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
  }
  // Only MonitorStop asks for this. MonitorStart passes false, so the *.pnp.list files found at a
  // start are kept.
  if (a_bFamilyLists) {
    COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
  }
}

// Declared ahead because ServiceMask calls it and the body follows further down.
bool NetworkDriverInstalled();

// The mask the service starts from, before the network bits are settled.
uint32_t ServiceMask() {
  // The environment wins, and 0 there means not set. Next comes the configuration text, read with
  // base 0, so "0x5" and "5" both give 5. An empty text gives -1, which asks for the defaults
  // below; a configured "0" stays 0 and does not.
  int32_t i32Mask = GetEnvLong("QXR_MONITORMASK", 0);
  if (i32Mask == 0) {
    const char* sz = CfgText(OS_CFGTAG_FORCEMONITORMASK);
    i32Mask = sz[0] ? static_cast<int32_t>(std::strtol(sz, nullptr, 0)) : -1;
  }
  if (i32Mask == -1) {
    // Not a server edition here: the TLS level alone decides.
    if (OsCfgGetTlsSecurityLevel() != 0) {
      // 5 is 7 without bit 0x2, so a nonzero TLS level drops exactly that one kind of watching
      // from the default.
      i32Mask = 5;
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> ForceMonitorMask default for tls: 0x%x...", unsigned(i32Mask));
    } else {
      i32Mask = 7;
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> ForceMonitorMask default for non-tls desktop: 0x%x...", unsigned(i32Mask));
    }
  }
  uint32_t u32Mask = static_cast<uint32_t>(i32Mask);
  // The forced bit is a marker, not a wire: it is taken out before the mask is used. It skips the
  // platform restriction in the else branch, but not the driver check after it.
  if ((u32Mask & OS_MONITORMASK_FORCED) != 0) {
    u32Mask &= ~OS_MONITORMASK_FORCED;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> ForceMonitorMask forced to 0x%x...", u32Mask);
  } else {
    const int32_t i32Family = COsCfg::InfoGetLong(OS_CFGINFO_OS_FAMILY, 0, false);
    if (i32Family == 1) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> Windows uses all wires...0x%x", u32Mask);
    } else if (i32Family == 2 || i32Family == 3) {
      // Assigned, not masked: on these families the result is USB even when the configured mask
      // did not contain it. An unknown family is logged and keeps its mask.
      u32Mask = OS_MONITORMASK_USB;
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> USB only (Linux/Mac restriction)...");
    } else {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> What platform is this...%d", int(i32Family));
    }
  }
  // A numeric comparison, so that a mask no greater than the USB bit avoids the folder search,
  // which has to query driver libraries. With a larger mask and no network driver, the whole mask
  // is replaced by USB, forced or not.
  if (u32Mask > OS_MONITORMASK_USB) {
    if (!NetworkDriverInstalled()) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> USB only (we didn't detect any network capable scanners)...");
      u32Mask = OS_MONITORMASK_USB;
    }
  }
  return u32Mask;
}

// A driver library under a model folder of the system folder
// ("<model>/lib/device.so") that works through the service and serves
// network scanners.
bool NetworkDriverInstalled() {
  char szPattern[OS_FILE_PATH_SIZE];
  const char* szSystem = CfgText(OS_CFGTAG_SYSTEMDIRECTORY);
  // Without a system folder, or with one too long for the buffer, the answer is false, and
  // ServiceMask then falls back to USB only.
  if (szSystem[0] == '\0' || SStrCpy(szPattern, sizeof(szPattern), szSystem) < 0 ||
      SStrCat(szPattern, sizeof(szPattern), "/*.*") < 0) {
    return false;
  }
  OsFileInfo osfileinfo;
  bool bFound = false;
  // The loop stops at the first match, but its step runs before the condition is tested again, so
  // one more entry is fetched after bFound is set.
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !bFound;
       eossts = OsFileFindNext(&osfileinfo)) {
    if (osfileinfo.u32Type != 1) continue;
    const char* szName = osfileinfo.szName;
    // The two dot entries would lead back to this folder or its parent, and the service's own
    // folder is no model folder. Its name is compared without regard to case.
    if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0 ||
        cosstring::CompareNoCase(szName, "vmscannerservice") == 0) {
      continue;
    }
    char szLibrary[OS_FILE_PATH_SIZE];
    // The tests run left to right, so the library is queried only when its path fits, has got the
    // platform's extension and names an existing file. A path that fails skips this one model
    // folder, not the whole search.
    if (SStrCpy(szLibrary, sizeof(szLibrary), osfileinfo.szFullPath) < 0 ||
        SStrCat(szLibrary, sizeof(szLibrary), "/lib/device") < 0 ||
        OsFileAddDllExtension(szLibrary, sizeof(szLibrary)) != OS_STS_SUCCESS || !OsFileExists(szLibrary)) {
      continue;
    }
    bool bNetwork = false;
    // Both answers are needed: a driver that uses the service but serves no network scanner does
    // not count. bNetwork is declared inside the loop, so one driver's answer cannot carry over to
    // the next.
    if (OsUsbDeviceDllUsesVmScannerService(szLibrary, nullptr, &bNetwork, nullptr) && bNetwork) bFound = true;
  }
  // A search that ended early on a match can still hold its handle, so it is closed here, after
  // the loop, for each way out of it.
  if (osfileinfo.hFind != nullptr) OsFileFindClose(&osfileinfo);
  return bFound;
}

// A watcher stopped, deleted and forgotten.
template <typename T>
void StopAndDelete(T** a_ppt) {
  // Takes the address of the pointer, since callers rely on it being null afterwards: MonitorStart
  // makes a new watcher only when it finds null. A null pointer is accepted, so a second call does
  // nothing.
  if (*a_ppt == nullptr) return;
  (*a_ppt)->MonitorStop();
  cosimpl::Delete(*a_ppt, __FILE__, __LINE__);
}

// The client modes' watchers (pnp.list, the per-model files, the events
// folder).
void DeleteClientWatchers(COsMonitorImpl* a_p) {
  // This list is made by its own Create and must go back through its own Delete, so StopAndDelete
  // cannot be used, and the pointer is cleared by hand.
  if (a_p->m_posusbpnplist != nullptr) {
    a_p->m_posusbpnplist->MonitorStop();
    COsUsbPnpList::Delete(a_p->m_posusbpnplist);
    a_p->m_posusbpnplist = nullptr;
  }
  StopAndDelete(&a_p->m_posusbnewpnplist);
  StopAndDelete(&a_p->m_posfileevents);
}

}  // namespace

// Gives code outside this file the same search that ServiceMask uses. Nothing is cached: each call
// walks the system folder again.
bool COsMonitor::IsNetworkDriverInstalled() { return NetworkDriverInstalled(); }

// A constructor cannot return a status, so each failure is logged and ends the set-up early,
// leaving the later pointers unset. The other methods therefore test the pointers they use.
// m_posmonitoronline is made last and exists only when the chosen mode's branch ran to its end.
COsMonitor::COsMonitor(EOSMONITORMODE a_eosmonitormode, const char* a_szDeviceList, const char* a_szName,
                       OsMonitorCallback a_pfnosmonitorcallback, void* a_pvUser, bool a_bStartPrograms,
                       char* a_szReport, int32_t a_i32ReportSize, bool a_bUseNewPnpList, bool a_bFilterLoadFlag)
    : m_posmonitorimpl(OsMemNew(COsMonitorImpl)) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  p->m_bstartprograms = a_bStartPrograms ? 1 : 0;
  p->m_eosmonitormode = a_eosmonitormode;
  // Only the client mode keeps the caller's name, callback and user pointer. The service mode
  // installs its own callback further down, and the other modes ignore these arguments.
  if (a_eosmonitormode == OS_MONITOR_MODE_CLIENT) {
    if (a_szName != nullptr) SStrNcpy(p->m_szname, sizeof(p->m_szname), a_szName, sizeof(p->m_szname) - 1);
    p->m_pfnosmonitorcallback = a_pfnosmonitorcallback;
    p->m_pvuser = a_pvUser;
  }
  p->m_busenewpnplist = a_bUseNewPnpList ? 1 : 0;
  SStrCpy(p->m_szloggedin, sizeof(p->m_szloggedin), "false");

  // The filters folder: a test's own, used as it is, else the shared one.
  char szEnv[512] = "";
  // With this variable set, the folder is neither normalized nor created, and the legacy folder is
  // not filled in.
  if (GetEnv("QXR_MONITORFOLDER", "", sizeof(szEnv), szEnv, false) == OS_STS_SUCCESS && szEnv[0] != '\0') {
    SStrCpy(p->m_szfiltersfolder, sizeof(p->m_szfiltersfolder), szEnv);
  } else {
    // The order matters: the folder is looked for only when its path was built, and created only
    // when it is absent. A failed creation is logged and the construction goes on.
    if (TagFolder(p->m_szfiltersfolder, sizeof(p->m_szfiltersfolder), OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) &&
        !OsFileExists(p->m_szfiltersfolder) && OsFileCreateDirectory(p->m_szfiltersfolder, nullptr) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Failed to create: %s", p->m_szfiltersfolder);
    }
    TagFolder(p->m_szfiltersfolderlegacy, sizeof(p->m_szfiltersfolderlegacy), OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY);
  }

  // The lists, the cache manager and the web-status reader.
  p->m_posdevicelistfilter = OsMemNew(COsDeviceList);
  // Each object is made only when the one before it succeeded, so the single test of m_poswebapi
  // below covers all four.
  if (p->m_posdevicelistfilter != nullptr) p->m_posdevicelistcache = OsMemNew(COsDeviceList);
  if (p->m_posdevicelistcache != nullptr) p->m_posmonitorcachemgr = OsMemNew(COsMonitorCacheMgr);
  if (p->m_posmonitorcachemgr != nullptr) p->m_poswebapi = OsMemNew(COsWebApi);
  if (p->m_poswebapi == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return;
  }

  switch (a_eosmonitormode) {
    case OS_MONITOR_MODE_SNAPSHOT:
      p->m_posdevicelistconfig = OsMemNew(COsDeviceList);
      if (p->m_posdevicelistconfig == nullptr) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
      }
      if (p->m_posdevicelistconfig->Load(true, nullptr) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return;
      }
      // Emptied so that the snapshot filters by the caller's device list alone.
      p->m_posdevicelistfilter->LinkFreeAll();
      if (a_szDeviceList == nullptr) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> NULL filter, was this on purpose?");
        return;
      }
      if (!FilterAdd(a_szDeviceList)) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> FilterAdd failed...");
        return;
      }
      {
        char szNet[OS_FILE_PATH_SIZE];
        // Reached only after the filter was accepted. The network list file is removed if one
        // exists, and the result of the deletion does not affect the construction.
        if (COsCfg::PathGet(szNet, sizeof(szNet), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_NET, nullptr,
                            nullptr, nullptr, nullptr) == OS_STS_SUCCESS &&
            OsFileExists(szNet)) {
          OsFileDelete(szNet, 2, false, false, false);
        }
      }
      break;
    case OS_MONITOR_MODE_SERVICE:
      p->m_ulmonitormask = ServiceMask();
      p->m_posdevicelistconfig = OsMemNew(COsDeviceList);
      if (p->m_posdevicelistconfig == nullptr) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
      }
      if (p->m_posdevicelistconfig->Load(true, nullptr) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return;
      }
      if (!FilterLoad(a_bFilterLoadFlag, a_szReport, a_i32ReportSize)) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> FilterLoad failed...<%s>", a_szReport ? a_szReport : "");
        return;
      }
      // The filter now decides which network watching is worth its cost. With only static-address
      // entries in it, the poller's thread object is made and the mDNS bit is cleared; with only a
      // Wi-Fi entry whose lMdnsNeeded is 0, the bit stays and no thread object is made.
      if ((p->m_ulmonitormask & (OS_MONITORMASK_MDNS | OS_MONITORMASK_STATICIP)) != 0) {
        bool bMdns = false, bStaticip = false;
        COsDeviceList* posdevicelist = p->m_posdevicelistfilter;
        // The list stays locked from here to the Unlock after the loop, so the loop must not
        // return early.
        for (OsUsbFind* pf = posdevicelist->GetFirst("COsMonitor::COsMonitor", __FILE__, __LINE__, true); pf;
             pf = posdevicelist->GetNext(pf)) {
          if (pf->eosusbwire == OS_USBWIRE_STATICIP) bStaticip = true;
          if ((pf->eosusbwire == OS_USBWIRE_ETHER || pf->eosusbwire == OS_USBWIRE_WIFI) &&
              (pf->lMdnsNeeded == 0 || pf->lMdnsNeeded == 2)) {
            bMdns = true;
          }
        }
        posdevicelist->Unlock();
        // The static-address bit is left in the mask even when no entry needs it. A null thread
        // pointer then stands for "nothing to poll", which is why MonitorStart tests both.
        if (bStaticip) {
          p->m_posthreadstaticip = OsMemNew(COsThread);
          if (p->m_posthreadstaticip == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        }
        if (!bMdns) p->m_ulmonitormask &= ~OS_MONITORMASK_MDNS;
      }
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> monitoring for 0x%x...", p->m_ulmonitormask);
      // Published only now, after the network bits are settled, so that other code gets the final
      // mask.
      OsMonitorSetMask(p->m_ulmonitormask);
      // The service handles its own events: the static thunk gets this object back through
      // m_pvuser, so the object must stay at its address while watchers run.
      p->m_pfnosmonitorcallback = COsMonitor::EventCallbackThunk;
      p->m_pvuser = this;
      break;
    case OS_MONITOR_MODE_CLIENT:
      // The client loads the filter list directly and makes no configuration list, unlike the
      // service and snapshot modes.
      if (p->m_posdevicelistfilter->Load(true, nullptr) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return;
      }
      break;
    case OS_MONITOR_MODE_PASSIVE: break;
    default: OSLOG(OS_LOG_ERROR, "usbpnp>>> Unrecognized mode...%d", int(a_eosmonitormode)); break;
  }

  p->m_posmonitoronline = OsMemNew(COsMonitorOnline, a_eosmonitormode);
}

COsMonitor::~COsMonitor() {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return;
  p->m_bstop.store(1);
  // A client handler may still be inside: wait for it to let go, with a
  // bound, and keep the lock so that none enters again.
  bool bLocked = false;
  for (int32_t i = 0; i * kWaitStepMs < kSpinLockWaitMs; ++i) {
    if (OsSyncSpinLockNoWait(&p->m_ulspinlock) == OS_STS_SUCCESS) {
      bLocked = true;
      break;
    }
    OsSleep(kWaitStepMs);
  }
  if (!bLocked) OSLOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::~COsMonitor: the spin lock is still held, going on...");

  // Whatever can still report goes first. The USB and DNS monitors were given raw pointers to the
  // device lists, so they must be gone before those lists are deleted below.
  StopAndDelete(&p->m_posusbmonitor);
  if (p->m_posthreadstaticip != nullptr) {
    // The poller has to end before its thread object is deleted.
    cosmonitor::StaticipStop(p);
    cosimpl::Delete(p->m_posthreadstaticip, __FILE__, __LINE__);
  }
  StopAndDelete(&p->m_posdnsmonitor);
  if (p->m_pszfamilyfilter != nullptr) {
    OsMemFree(p->m_pszfamilyfilter, __FILE__, __LINE__, OS_LOG_MEM, true);
    p->m_pszfamilyfilter = nullptr;
  }
  if (p->m_posmonitoronline != nullptr) {
    p->m_posmonitoronline->Abort();
    cosimpl::Delete(p->m_posmonitoronline, __FILE__, __LINE__);
  }
  DeleteClientWatchers(p);
  OsMemDelete(p->m_posdevicelistconfig);
  OsMemDelete(p->m_posdnsresolver);
  OsMemDelete(p->m_posdevicelistcache);
  OsMemDelete(p->m_posdevicelistfilter);
  OsMemDelete(p->m_poswebapi);
  // The cache manager deletes every cache under its list's lock.
  OsMemDelete(p->m_posmonitorcachemgr);
  // Released only when this call took it, and before the next line, because the lock lives inside
  // the object deleted there.
  if (bLocked) OsSyncSpinUnlock(&p->m_ulspinlock);
  cosimpl::Delete(m_posmonitorimpl, __FILE__, __LINE__);
}

// May be called again after MonitorStop. Existing watchers are reused or replaced as each kind
// allows. A false return does not undo what was already started; MonitorStop or the destructor
// ends it.
bool COsMonitor::MonitorStart(bool a_bVerbose) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return false;
  OsMonitorSetVerbose(a_bVerbose);
  switch (p->m_eosmonitormode) {
    case OS_MONITOR_MODE_SNAPSHOT: return true;
    case OS_MONITOR_MODE_SERVICE: {
      DeleteListFiles(false);
      OsMonitorSetServiceRunning(true);
      // Made and dropped at once: it creates the shared pnp.list when it is
      // missing and clears dead entries.
      COsUsbPnpList::Delete(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
      if ((p->m_ulmonitormask & OS_MONITORMASK_USB) != 0) {
        if (p->m_posusbmonitor == nullptr) {
          p->m_posusbmonitor = OsMemNew(COsUsbMonitor, p->m_posdevicelistconfig);
          if (p->m_posusbmonitor == nullptr) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return false;
          }
        }
        // A watcher that a stop ended watches again.
        p->m_posusbmonitor->MonitorStart(COsMonitor::UsbCallbackThunk, this);
      }
      if ((p->m_ulmonitormask & OS_MONITORMASK_MDNS) != 0) {
        // A stopped querier cannot start again: a stop is followed by a
        // new one.
        if (p->m_posdnsmonitor != nullptr && p->m_bwatchersstopped.load()) {
          cosimpl::Delete(p->m_posdnsmonitor, __FILE__, __LINE__);
        }
        // The querier is started only where it is made, so a second start without a stop between
        // leaves the running one alone.
        if (p->m_posdnsmonitor == nullptr) {
          p->m_posdnsmonitor = OsMemNew(COsDnsMonitor, p->m_posdevicelistconfig, p->m_posdevicelistfilter);
          if (p->m_posdnsmonitor == nullptr) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return false;
          }
          p->m_posdnsmonitor->MonitorStart("_scanner._tcp.local", COsMonitor::DnsCallbackThunk, this);
        }
      }
      // Cleared only after the test above has read it. Cleared earlier, a restart would keep the
      // stopped querier.
      p->m_bwatchersstopped.store(false);
      if ((p->m_ulmonitormask & OS_MONITORMASK_STATICIP) != 0 && p->m_posthreadstaticip != nullptr &&
          p->m_posthreadstaticip->IsRunning() != 2 && !cosmonitor::StaticipStart(this))
        return false;
      // Comes last, so that the monitor goes online only once its watchers are started.
      if (p->m_posmonitoronline != nullptr) p->m_posmonitoronline->SetOnline();
      return true;
    }
    case OS_MONITOR_MODE_CLIENT:
    case OS_MONITOR_MODE_PASSIVE: {
      // Only the service process watches the events folder, and one watch is enough, so an
      // existing one is kept. A failure here is logged and does not fail the start.
      if (cosmonitor::IsServiceProcess() && p->m_posfileevents == nullptr) {
        char szLists[OS_FILE_PATH_SIZE];
        if (COsCfg::PathGet(szLists, sizeof(szLists), OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, nullptr, nullptr,
                            nullptr, nullptr) == OS_STS_SUCCESS) {
          p->m_posfileevents = OsMemNew(COsFile);
          if (p->m_posfileevents != nullptr &&
              p->m_posfileevents->MonitorFolder("events", szLists, "*.events", COsMonitor::EventsFolderCallback,
                                                this) != OS_STS_SUCCESS) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorFolder failed...<%s>", szLists);
          }
        }
      }
      // The new list replaces the old one: this branch returns before the pnp.list watcher is
      // made. It serves the passive mode as well as the client mode.
      if (p->m_busenewpnplist) {
        if (p->m_posusbnewpnplist == nullptr) {
          p->m_posusbnewpnplist = OsMemNew(COsUsbNewPnpList, this);
          if (p->m_posusbnewpnplist == nullptr) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return false;
          }
        }
        // Reset before the watch starts, since a callback may come as soon as it does.
        p->m_bmonitoringsent.store(0);
        if (p->m_posusbnewpnplist->MonitorStart(COsMonitor::NewPnpListCallbackThunk, this) != OS_STS_SUCCESS) {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
          return false;
        }
        return true;
      }
      // A passive monitor without the new list watches no list at all, and its start still
      // succeeds.
      if (p->m_eosmonitormode == OS_MONITOR_MODE_CLIENT) {
        if (p->m_posusbpnplist == nullptr) {
          p->m_posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
          if (p->m_posusbpnplist == nullptr) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return false;
          }
        }
        if (p->m_posusbpnplist->MonitorStart(COsMonitor::PnpListCallbackThunk, this) != OS_STS_SUCCESS) {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
          return false;
        }
      }
      return true;
    }
    default: OSLOG(OS_LOG_ERROR, "usbpnp>>> unrecognized mode...%d", int(p->m_eosmonitormode)); return false;
  }
}

void COsMonitor::MonitorStop() {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "COsMonitor::MonitorStop...");
  if (p == nullptr) return;
  if (p->m_eosmonitormode == OS_MONITOR_MODE_SERVICE) {
    // The poller first: nothing it reports may follow the stop.
    cosmonitor::StaticipStop(p);
    OsMonitorSetServiceRunning(false);
    OsSleep(100);
    if (p->m_posmonitoronline != nullptr) p->m_posmonitoronline->SetOffline();
    // True removes the family lists too, which a start leaves in place.
    DeleteListFiles(true);
  }
  // Unlike the two monitors below, these are deleted, and the next MonitorStart makes new ones.
  DeleteClientWatchers(p);
  // Kept, so that their caches live on; the next start watches again.
  if (p->m_posusbmonitor != nullptr) p->m_posusbmonitor->MonitorStop();
  if (p->m_posdnsmonitor != nullptr) p->m_posdnsmonitor->MonitorStop();
  // Tells the next MonitorStart that the querier it finds has ended and must be replaced.
  p->m_bwatchersstopped.store(true);
}

// The three values are stored first and the stored copies are then handed to every cache, so the
// monitor and its caches hold the same cleaned text. Without a cache manager they are only stored.
void COsMonitor::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return;
  // Only the exact text "true" counts as logged in; NULL, "True" or "1" are stored as "false".
  SStrCpy(p->m_szloggedin, sizeof(p->m_szloggedin),
          (a_szLoggedIn != nullptr && std::strcmp(a_szLoggedIn, "true") == 0) ? "true" : "false");
  // NULL becomes an empty string, and a longer text is cut to leave room for the terminator.
  SStrNcpy(p->m_szsessionid, sizeof(p->m_szsessionid), a_szSessionId ? a_szSessionId : "",
           sizeof(p->m_szsessionid) - 1);
  SStrNcpy(p->m_szusername, sizeof(p->m_szusername), a_szUserName ? a_szUserName : "", sizeof(p->m_szusername) - 1);
  COsMonitorCacheMgr* posmgr = p->m_posmonitorcachemgr;
  if (posmgr == nullptr) return;
  for (COsMonitorCache* pc = posmgr->GetFirstAndLock("COsMonitor::MonitorUserChanged", __FILE__, __LINE__); pc;
       pc = posmgr->GetNext()) {
    pc->MonitorUserChanged(p->m_szloggedin, p->m_szsessionid, p->m_szusername);
  }
  // Needed even when the list was empty and the loop never ran, since GetFirstAndLock takes the
  // lock either way.
  posmgr->Unlock();
}

void COsMonitor::SetEventNotify(OsUsbCallbackFunction a_pfneventnotify, void* a_pvEventNotify1,
                                void* a_pvEventNotify2) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return;
  // The arguments are stored before the function, so a thread that loads the function first and
  // sees the new one also finds its arguments in place. Keep this order.
  p->m_ieventnotify1.store(a_pvEventNotify1);
  p->m_ieventnotify2.store(a_pvEventNotify2);
  p->m_pfneventnotify.store(a_pfneventnotify);
}
