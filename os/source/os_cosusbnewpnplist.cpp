// The client of the scanner service's per-model list files: a folder watch
// on the lists folder, the "monitorvms" thread that notices a service gone
// without a file change, and the poll that tells removed and added devices.
#include "os_cosusbnewpnplist.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cfg/coscfg_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdevicelist.h"
#include "os_cosencode.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbvms.h"

namespace {

constexpr size_t kPath = 512;
constexpr char kPollOwner[] = "COsUsbNewPnpList::Poll()";

bool PathOf(EOSPATH a_eospath, char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = '\0';
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return false;
  return COsCfg::PathGet(a_szOut, a_sizeOut, a_eospath, nullptr, nullptr, nullptr, nullptr) == OS_STS_SUCCESS;
}

// The list's checksum ignores line ends, tabs and blanks: a list rewritten
// with another layout is the same list.
uint16_t CompactChecksum(const char* a_szText, size_t* a_psizeCompact) {
  std::vector<char> vec;
  vec.reserve(std::strlen(a_szText));
  for (const char* pc = a_szText; *pc; ++pc) {
    if (*pc != '\r' && *pc != '\n' && *pc != '\t' && *pc != ' ') vec.push_back(*pc);
  }
  if (a_psizeCompact) *a_psizeCompact = vec.size();
  return OsMemChecksum(vec.data(), static_cast<int64_t>(vec.size()));
}

// The whole file under its lock; NULL when it cannot be read.
char* ReadText(const char* a_szPath, bool a_bQuiet, int32_t a_i32LockMs, EOSSTS* a_peossts) {
  char* psz = nullptr;
  uint32_t u32Read = 0;
  const EOSSTS eossts = OsFileReadNoFollow(a_szPath, &psz, a_bQuiet, 0, &u32Read, a_i32LockMs);
  if (a_peossts) *a_peossts = eossts;
  if (eossts != OS_STS_SUCCESS) {
    if (psz) OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  return psz;
}

std::vector<OsUsbFind> Records(COsDeviceList* a_posdevicelist) {
  std::vector<OsUsbFind> vec;
  if (a_posdevicelist == nullptr) return vec;
  for (OsUsbFind* p = a_posdevicelist->GetFirst(kPollOwner, __FILE__, __LINE__, true); p;
       p = a_posdevicelist->GetNext(p)) {
    vec.push_back(*p);
  }
  a_posdevicelist->Unlock();
  return vec;
}

bool Contains(const std::vector<OsUsbFind>& a_vec, const OsUsbFind& a_osusbfind) {
  for (const OsUsbFind& osusbfind : a_vec) {
    if (std::memcmp(&osusbfind, &a_osusbfind, sizeof(OsUsbFind)) == 0) return true;
  }
  return false;
}

}  // namespace

struct COsUsbNewPnpListState {
  void* pvOwner = nullptr;
  char szListPath[kPath] = "";
  char szEventsPath[kPath] = "";
  char szOnlinePath[kPath] = "";
  char szFolder[kPath] = "";
  char szModel[64] = "";

  // Both watching threads decide on these under the lock: each change is
  // reported by exactly one of them.
  std::mutex mutexFields;
  bool bListKnown = false;
  uint16_t u16ListChecksum = 0;
  bool bEventsKnown = false;
  uint16_t u16EventsChecksum = 0;

  COsFile* posfileMonitor = nullptr;
  COsThread* posthreadOnline = nullptr;
  OsUsbNewPnpListCallback pfnCallback = nullptr;
  void* pvUser = nullptr;

  // The owner's thread only.
  COsDeviceList* posdevicelistLast = nullptr;
  bool bPollKnown = false;
  uint16_t u16PollChecksum = 0;
  uint64_t u64ServiceId = 0;

  void Call(const char* a_szText) {
    if (pfnCallback) pfnCallback(pvUser, a_szText);
  }
  // Marks the list unknown; true when it was known (the owner must hear).
  bool Forget() {
    std::lock_guard<std::mutex> lock(mutexFields);
    const bool bWasKnown = bListKnown;
    bListKnown = false;
    u16ListChecksum = 0;
    return bWasKnown;
  }
  bool IsOnline();
  void OnFilesChanged();
};

namespace {

EOSSTS MonitorCallback(COsFile* a_posfileOwner) {
  void* pvUser = nullptr;
  a_posfileOwner->MonitorGetStatus(nullptr, nullptr, 0, nullptr, nullptr, &pvUser);
  if (pvUser) static_cast<COsUsbNewPnpListState*>(pvUser)->OnFilesChanged();
  return OS_STS_SUCCESS;
}

int32_t OnlineThread(COsThread* a_posthread) {
  COsUsbNewPnpListState* pstate = static_cast<COsUsbNewPnpListState*>(a_posthread->GetArg());
  while (a_posthread->GetRunRequest() == 1) {
    bool bKnown = false;
    {
      std::lock_guard<std::mutex> lock(pstate->mutexFields);
      bKnown = pstate->bListKnown;
    }
    // A service that died leaves its files as they were: only its lock
    // goes, and no folder change tells of that. One that comes back may
    // write the very same files again, so its return is looked for too.
    const bool bRunning = IsVmScannerServiceRunning(nullptr);
    if (bKnown && !bRunning && pstate->Forget()) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice went away...");
      pstate->Call(nullptr);
    } else if (!bKnown && bRunning) {
      pstate->OnFilesChanged();
    }
    a_posthread->WaitEvent(1000, __FILE__, __LINE__);
  }
  a_posthread->Exit();
  return 0;
}

// Whether the file's byte 0 is locked by someone, tested on a description
// of our own: the test never touches a lock this process holds elsewhere.
int32_t TestOnline(const char* a_szOnline) {
  COsFile osfile;
  // Read access is enough to test the lock: the file is the service's alone.
  const EOSSTS eosstsOpen =
      osfile.OpenNoFollow(a_szOnline, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, 0);
  if (eosstsOpen == OS_STS_FILE_INUSE || eosstsOpen == OS_STS_BUSY) return 1;
  if (eosstsOpen != OS_STS_SUCCESS) return -1;
  const EOSSTS eosstsTest = osfile.TestLock(0, 1);
  osfile.Close();
  if (eosstsTest == OS_STS_BUSY) return 1;
  return eosstsTest == OS_STS_SUCCESS ? 0 : -1;
}

}  // namespace

bool COsUsbNewPnpListState::IsOnline() {
  if (!OsFileExists(szOnlinePath)) return false;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) OsSleep(500);
    if (TestOnline(szOnlinePath) == 1) return true;
  }
  return false;
}

void COsUsbNewPnpListState::OnFilesChanged() {
  if (!IsOnline() || !IsVmScannerServiceRunning(nullptr)) {
    if (Forget()) Call(nullptr);
    return;
  }
  char* pszList = OsFileExists(szListPath) ? ReadText(szListPath, true, 10000, nullptr) : nullptr;
  if (pszList == nullptr) {
    // An unreadable list is no list: the owner hears once.
    if (Forget()) Call(nullptr);
    return;
  }
  const uint16_t u16List = CompactChecksum(pszList, nullptr);
  OsMemFree(pszList, __FILE__, __LINE__, OS_LOG_MEM, true);
  bool bChanged = false;
  {
    std::lock_guard<std::mutex> lock(mutexFields);
    bChanged = !bListKnown || u16ListChecksum != u16List;
    bListKnown = true;
    u16ListChecksum = u16List;
  }
  if (bChanged) Call(nullptr);

  EOSSTS eossts = OS_STS_FILE_NOTFOUND;
  char* pszEvents = OsFileExists(szEventsPath) ? ReadText(szEventsPath, true, 10000, &eossts) : nullptr;
  bool bReport = false;
  {
    std::lock_guard<std::mutex> lock(mutexFields);
    if (pszEvents == nullptr) {
      if (eossts != OS_STS_FILE_NOTFOUND) {
        OSTRACE(OS_LOG_TRACE, "event>>> OsFileReadFile failed <%s> %d (curr=%d/prev=%d)", szEventsPath,
                static_cast<int>(eossts), 0, 0);
      }
      bEventsKnown = false;
      u16EventsChecksum = 0;
    } else {
      const uint16_t u16Events = OsMemChecksum(pszEvents, static_cast<int64_t>(std::strlen(pszEvents)));
      OSTRACE(OS_LOG_TRACE, "event>>> event=<%s> (curr=%d/prev=%d)", pszEvents, u16Events, u16EventsChecksum);
      bReport = pszEvents[0] != '\0' && (!bEventsKnown || u16Events != u16EventsChecksum);
      bEventsKnown = pszEvents[0] != '\0';
      u16EventsChecksum = u16Events;
    }
  }
  if (bReport) Call(pszEvents);
  if (pszEvents) OsMemFree(pszEvents, __FILE__, __LINE__, OS_LOG_MEM, true);
}

COsUsbNewPnpList::COsUsbNewPnpList(void* a_pvOwner) : m_pstate(new COsUsbNewPnpListState) {
  m_pstate->pvOwner = a_pvOwner;
  PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST, m_pstate->szListPath, kPath);
  PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_EVENTS, m_pstate->szEventsPath, kPath);
  PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_ONLINE, m_pstate->szOnlinePath, kPath);
  PathOf(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, m_pstate->szFolder, kPath);
  if (g_poscfg && COsCfgImpl::Of(*g_poscfg)) {
    const char* szModel = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL);
    SStrNcpy(m_pstate->szModel, sizeof(m_pstate->szModel), szModel ? szModel : "", sizeof(m_pstate->szModel) - 1);
  }
}

COsUsbNewPnpList::~COsUsbNewPnpList() {
  MonitorStop();
  delete m_pstate;
}

EOSSTS COsUsbNewPnpList::MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void* a_pvUser) {
  COsUsbNewPnpListState* p = m_pstate;
  if (p->posfileMonitor != nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> pnp.list file monitor is already running...");
    return OS_STS_FAIL;
  }
  p->pfnCallback = a_pfnCallback;
  p->pvUser = a_pvUser;
  p->posfileMonitor = new COsFile;
  char szPatterns[64];
  SStrPrintf(szPatterns, sizeof(szPatterns), "%s*;online", p->szModel);
  if (p->szFolder[0] == '\0' ||
      p->posfileMonitor->MonitorFolder("COsUsbPnpList::MonitorStart(*.pnp.list/*.events)", p->szFolder, szPatterns,
                                       MonitorCallback, p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
    MonitorStop();
    return OS_STS_FAIL;
  }
  p->posthreadOnline = new COsThread;
  if (p->posthreadOnline->Start("monitorvms", OnlineThread, p) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> monitorvms did not start...");
    delete p->posthreadOnline;
    p->posthreadOnline = nullptr;
  }
  return OS_STS_SUCCESS;
}

void COsUsbNewPnpList::MonitorStop() {
  COsUsbNewPnpListState* p = m_pstate;
  if (p->posthreadOnline) {
    p->posthreadOnline->Stop(false, 70000);
    delete p->posthreadOnline;
    p->posthreadOnline = nullptr;
  }
  if (p->posfileMonitor) {
    p->posfileMonitor->MonitorStop();
    delete p->posfileMonitor;
    p->posfileMonitor = nullptr;
  }
  delete p->posdevicelistLast;
  p->posdevicelistLast = nullptr;
  p->bPollKnown = false;
  // A new start tells the owner of the lists as they are then.
  p->Forget();
  std::lock_guard<std::mutex> lock(p->mutexFields);
  p->bEventsKnown = false;
  p->u16EventsChecksum = 0;
}

COsDeviceList* COsUsbNewPnpList::Poll() {
  COsUsbNewPnpListState* p = m_pstate;
  char* pszText = nullptr;
  uint64_t u64Service = 0;
  if (IsVmScannerServiceRunning(&u64Service)) {
    p->u64ServiceId = u64Service;
    pszText = ReadText(p->szListPath, false, 5000, nullptr);
    if (pszText == nullptr && p->posdevicelistLast == nullptr) return nullptr;
  }
  std::string strText = pszText ? pszText : "";
  if (pszText) OsMemFree(pszText, __FILE__, __LINE__, OS_LOG_MEM, true);
  size_t sizeCompact = 0;
  const uint16_t u16Checksum = CompactChecksum(strText.c_str(), &sizeCompact);
  if (p->bPollKnown && u16Checksum == p->u16PollChecksum) return nullptr;

  // An empty text (the service gone, its list unreadable) is a list
  // without devices.
  COsDeviceList* posdevicelistNew = nullptr;
  if (sizeCompact != 0) {
    posdevicelistNew = new COsDeviceList;
    if (posdevicelistNew->Load(true, strText.c_str()) != OS_STS_SUCCESS) {
      // Not recorded: the same text is tried again at the next poll.
      OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
      delete posdevicelistNew;
      return nullptr;
    }
    if (posdevicelistNew->IsEmpty()) {
      delete posdevicelistNew;
      posdevicelistNew = nullptr;
    }
  }
  p->bPollKnown = true;
  p->u16PollChecksum = u16Checksum;

  // Every device of the model counts, not only the first one.
  const std::vector<OsUsbFind> vecOld = Records(p->posdevicelistLast);
  const std::vector<OsUsbFind> vecNew = Records(posdevicelistNew);
  COsDeviceList* posdevicelistResult = new COsDeviceList;
  for (const OsUsbFind& osusbfind : vecOld) {
    if (Contains(vecNew, osusbfind)) continue;
    OsUsbFind osusbfindRemoved = osusbfind;
    osusbfindRemoved.lPnp = 2;
    posdevicelistResult->LinkCreate(&osusbfindRemoved);
  }
  for (const OsUsbFind& osusbfind : vecNew) {
    if (Contains(vecOld, osusbfind)) continue;
    OsUsbFind osusbfindAdded = osusbfind;
    osusbfindAdded.lPnp = 1;
    posdevicelistResult->LinkCreate(&osusbfindAdded);
  }
  delete p->posdevicelistLast;
  p->posdevicelistLast = posdevicelistNew;
  if (posdevicelistResult->IsEmpty()) {
    delete posdevicelistResult;
    return nullptr;
  }
  return posdevicelistResult;
}

const char* COsUsbNewPnpList::GetListPath() const { return m_pstate->szListPath; }
const char* COsUsbNewPnpList::GetEventsPath() const { return m_pstate->szEventsPath; }
void* COsUsbNewPnpList::GetOwner() const { return m_pstate->pvOwner; }

bool COsUsbNewPnpList::IsOnlineFileLocked(const char* a_szOnlinePath) {
  return a_szOnlinePath != nullptr && TestOnline(a_szOnlinePath) == 1;
}
