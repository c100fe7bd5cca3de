// The probe: chooses its strategy once and forwards every call to it.
#include "os_cosusbprobe.h"

#include <cctype>
#include <cstring>

#include "internal/usb/cosusbprobe_legacy.h"
#include "internal/usb/cosusbprobe_newlist.h"
#include "internal/usb/cosusbprobe_pnplist.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbvms.h"

namespace {

// The cast to unsigned char matters: tolower has undefined behaviour for a negative char, which
// bytes above 0x7F can be.
void Lower(char* a_sz) {
  for (; *a_sz; ++a_sz) *a_sz = char(tolower(static_cast<unsigned char>(*a_sz)));
}

// A failed allocation is only logged here. The strategy pointer stays null, so later forwarded
// calls run through to NotInitialized and return their failure value.
template <typename T>
void Announce(T* a_p, const char* a_szClass) {
  if (a_p == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return;
  }
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(a_p), int(sizeof(T)), a_szClass);
}

// Accepts null, so the destructor can call it on all four pointers although at most one strategy
// was ever made.
template <typename T>
void Retire(T* a_p) {
  if (a_p == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(a_p));
  OsMemDelete(a_p);
}

void NotInitialized() { OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized..."); }

}  // namespace

// Makes exactly one attempt at one strategy and never changes it afterwards. A decision other than
// 1 or 2 gives the legacy strategy, which reads no list. Otherwise the kind of process is tested
// first, then the caller's flag, and the shared pnp list is what remains.
COsUsbProbe::COsUsbProbe(COsUsb* a_posusb, COsUsbPnpList* a_posusbpnplist, bool a_blUseNewPnpList) {
  const int32_t lDecision = OsUsbUseVmScannerService(false, nullptr);
  if (lDecision != 1 && lDecision != 2) {
    m_posusbprobelegacy = OsMemNew(COsUsbProbeLegacy, a_posusb);
    Announce(m_posusbprobelegacy, "COsUsbProbeLegacy");
    return;
  }
  // The first name is the program that runs, the second the module this code was linked into; the
  // test below needs both.
  char szProgram[512] = {}, szModule[512] = {}, szList[512] = {};
  OsCfgGetModuleFileName(nullptr, szProgram, sizeof(szProgram), false);
  OsCfgGetModuleFileName(OsCfgGetModuleHandle(), szModule, sizeof(szModule), false);
  // strstr compares case exactly and the literals below are lower case, so both names are folded
  // first.
  Lower(szProgram);
  Lower(szModule);
  bool blUsbList = false;
  if (OsCfgIsWiaHost() != 0) {
    blUsbList = true;
  } else if ((strstr(szProgram, "vmscannerservice") != nullptr || OsUsbIsTestToolAsScannerService()) &&
             strstr(szModule, "device.dll") != nullptr) {
    blUsbList = true;
  }
  // This test comes before the caller's flag, so a process that qualifies reads the USB list file
  // even when a_blUseNewPnpList is set.
  if (blUsbList) {
    COsCfg::PathGet(szList, sizeof(szList), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USBLIST, nullptr, nullptr, nullptr,
                    nullptr);
    m_posusbprobenewpnplist = OsMemNew(COsUsbProbeNewPnpList, szList);
    Announce(m_posusbprobenewpnplist, "COsUsbProbeNewPnpList");
  } else if (a_blUseNewPnpList) {
    COsCfg::PathGet(szList, sizeof(szList), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr, nullptr,
                    nullptr, nullptr);
    m_posusbprobenewpnplist = OsMemNew(COsUsbProbeNewPnpList, szList);
    Announce(m_posusbprobenewpnplist, "COsUsbProbeNewPnpList");
  } else {
    // The only strategy that gets the shared list object. The one above is built from a file path
    // alone.
    m_posusbprobepnplist = OsMemNew(COsUsbProbePnpList, a_posusb, a_posusbpnplist);
    Announce(m_posusbprobepnplist, "COsUsbProbePnpList");
  }
}

COsUsbProbe::~COsUsbProbe() {
  // The watcher's events thread probes through the strategy: it stops
  // before the strategy goes.
  if (m_posfileWatcher) m_posfileWatcher->MonitorStop();
  Retire(m_posusbprobelegacy);
  Retire(m_posusbprobepnplist);
  Retire(m_posusbprobenewpnplist);
  Retire(m_posfileWatcher);
}

// Every call goes to the one strategy there is.
#define OS_PROBE_FORWARD(call, none)                                   \
  do {                                                                 \
    if (m_posusbprobelegacy) return m_posusbprobelegacy->call;         \
    if (m_posusbprobepnplist) return m_posusbprobepnplist->call;       \
    if (m_posusbprobenewpnplist) return m_posusbprobenewpnplist->call; \
    NotInitialized();                                                  \
    return none;                                                       \
  } while (0)

// The macro contains the return statements, so nothing placed after it in these methods would run.
// Its second argument is what the caller gets when no strategy could be allocated.
EOSSTS COsUsbProbe::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) {
  OS_PROBE_FORWARD(RegisterDevicesForProbe(a_szDeviceList, a_szOptions), OS_STS_FAIL);
}
EOSSTS COsUsbProbe::Probe() { OS_PROBE_FORWARD(Probe(), OS_STS_FAIL); }
OsUsbInfo* COsUsbProbe::GetFirst() { OS_PROBE_FORWARD(GetFirst(), nullptr); }
OsUsbInfo* COsUsbProbe::GetNext() { OS_PROBE_FORWARD(GetNext(), nullptr); }
OsUsbInfo* COsUsbProbe::GetFirstRegistered() { OS_PROBE_FORWARD(GetFirstRegistered(), nullptr); }
OsUsbInfo* COsUsbProbe::GetNextRegistered() { OS_PROBE_FORWARD(GetNextRegistered(), nullptr); }
OsUsbInfo* COsUsbProbe::GetFirstProbed() { OS_PROBE_FORWARD(GetFirstProbed(), nullptr); }
OsUsbInfo* COsUsbProbe::GetNextProbed() { OS_PROBE_FORWARD(GetNextProbed(), nullptr); }
bool COsUsbProbe::IsSimulation() { OS_PROBE_FORWARD(IsSimulation(), false); }

// Written out instead of using the macro because the legacy Online takes no arguments; with that
// strategy the record and the watcher are left untouched.
bool COsUsbProbe::Online(OsUsbFind* a_posusbfind, COsFile* a_posfileWatcher) {
  if (m_posusbprobelegacy) return m_posusbprobelegacy->Online();
  if (m_posusbprobepnplist) return m_posusbprobepnplist->Online(a_posusbfind, a_posfileWatcher);
  if (m_posusbprobenewpnplist) return m_posusbprobenewpnplist->Online(a_posusbfind, a_posfileWatcher);
  NotInitialized();
  return false;
}

// May be called repeatedly: with a watcher already in place, or with a strategy that reads no
// list, it returns true and does nothing. False means that a watch was wanted but could not be set
// up.
bool COsUsbProbe::MonitorStart() {
  if ((m_posusbprobepnplist == nullptr && m_posusbprobenewpnplist == nullptr) || m_posfileWatcher != nullptr)
    return true;
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return false;
  }
  char* szConfig = OsUsbDeviceConfig(nullptr, false, nullptr);
  // The device configuration picks the file to watch, not the strategy pointer. Without a
  // configuration text the answer is true, so the folder watch is used.
  const bool blNewList = OsUsbUseNewPnpList(szConfig);
  if (szConfig) OsMemFree(szConfig, __FILE__, __LINE__, OS_LOG_MEM, true);
  char szPath[512] = {};
  EOSSTS eossts = OS_STS_FAIL;
  if (blNewList) {
    COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, nullptr, nullptr,
                    nullptr, nullptr);
    // The folder watch is given the list's own folder and matches the
    // list's file name.
    char szFolder[512];
    // For "/a/b/pnp.list" the cut leaves "/a/b" as the folder and "pnp.list" as the pattern. The
    // name pointer lies behind the slash, so writing the terminator there does not damage it.
    SStrCpy(szFolder, sizeof(szFolder), szPath);
    char* szSlash = strrchr(szFolder, '/');
    const char* szName = szSlash ? szSlash + 1 : szFolder;
    if (szSlash) *szSlash = '\0';
    char szPattern[512];
    SStrCpy(szPattern, sizeof(szPattern), szName);
    Lower(szPattern);
    eossts = posfile->MonitorFolder("COsUsbProbe::MonitorStart:pnp.list", szFolder, szPattern,
                                    COsUsbProbe::PnpListCallback, this);
  } else {
    const char* szShared = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "";
    SStrPrintf(szPath, sizeof(szPath), "%s/pnp.list", szShared ? szShared : "");
    eossts = posfile->MonitorFile("COsUsbProbe::MonitorStart:pnp.list", szPath, COsUsbProbe::PnpListCallback, this);
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "MonitorStart failed...");
    // The member has not been set yet, so after this a later call can try again from the start.
    OsMemDelete(posfile);
    return false;
  }
  m_posfileWatcher = posfile;
  return true;
}

// Runs for the watch set up by MonitorStart and finds its probe through the user pointer given
// there. It returns success on each path, even when the status cannot be read or there is nothing
// to probe.
EOSSTS COsUsbProbe::PnpListCallback(COsFile* a_posfile) {
  if (a_posfile == nullptr) return OS_STS_SUCCESS;
  uint8_t u8Initial = 0;
  void* pvUser = nullptr;
  if (a_posfile->MonitorGetStatus(&u8Initial, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS)
    return OS_STS_SUCCESS;
  COsUsbProbe* posusbprobe = static_cast<COsUsbProbe*>(pvUser);
  // A nonzero flag marks the watch's initial call, which reports no change and so causes no probe.
  // Only the shared-list strategy is probed again from here; the list-file strategy is left alone.
  if (u8Initial == 0 && posusbprobe != nullptr && posusbprobe->m_posusbprobepnplist != nullptr)
    posusbprobe->m_posusbprobepnplist->Probe();
  return OS_STS_SUCCESS;
}

// The probe's own status is dropped, so success here does not tell whether a device was found or
// whether that strategy exists.
EOSSTS COsUsbProbe::ProbePnpList() {
  if (m_posusbprobepnplist) m_posusbprobepnplist->Probe();
  return OS_STS_SUCCESS;
}

// The scanner object's hold on its probe.
