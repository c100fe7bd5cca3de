// The scanner-service environment of a driver's process: the decision, the
// service and wizard searches, the busy-lock test, "pcid.txt", the desktop
// start and the wait for the WIA driver.
#include "os_cosusbvms.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosstring_case.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusbvms_impl.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_coscfgpath.h"
#include "os_coscfgregistry.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "osp_fs.h"
#include "osp_namedsync.h"
#include "osp_process.h"
#include "osp_procinfo.h"
#include "osp_proclock.h"
#include "osp_sysinfo.h"

namespace {

constexpr size_t kPath = 512;
// Serves both as a text searched for in program paths and as the name of the service's folder
// under the common directory.
constexpr char kServiceName[] = "vmscannerservice";

// The process search's traces are kept for its debug bit.
#define VMSTRACE(...)                                                                    \
  do {                                                                                   \
    if (g_poslog && (g_poslog->GetDebug() & 0x8000)) OSTRACE(OS_LOG_TRACE, __VA_ARGS__); \
  } while (0)

// The global object can exist without its implementation, so both are tested before a value is
// asked for.
bool HaveCfg() { return g_poscfg != nullptr && COsCfgImpl::Of(*g_poscfg) != nullptr; }

// Never returns null: a missing configuration and a missing value both become an empty text, so
// callers can pass the result straight to string functions.
const char* CfgText(int32_t a_i32Tag, int32_t a_i32Section = OS_CFGSECTION_MAIN) {
  if (!HaveCfg()) return "";
  const char* sz = g_poscfg->Get(a_i32Section, a_i32Tag);
  return sz ? sz : "";
}

// A number of the configuration (base 0); the default without one.
int32_t CfgNumber(int32_t a_i32Tag, int32_t a_i32Default) {
  if (!HaveCfg()) return a_i32Default;
  const char* sz = CfgText(a_i32Tag);
  if (sz[0] == '\0') return a_i32Default;
  // Base 0 lets the text choose its base: "10" is ten, "0x10" is 16 and "010" is 8. Text that is
  // not a number gives 0, not the default.
  return static_cast<int32_t>(std::strtol(sz, nullptr, 0));
}

// A path that comes back empty counts as a failure even when PathGet reports success, so true
// guarantees some text in the buffer.
bool PathOf(EOSPATH a_eospath, char* a_szOut, size_t a_sizeOut) {
  if (!HaveCfg()) {
    a_szOut[0] = '\0';
    return false;
  }
  return COsCfg::PathGet(a_szOut, a_sizeOut, a_eospath, nullptr, nullptr, nullptr, nullptr) == OS_STS_SUCCESS &&
         a_szOut[0] != '\0';
}

bool EndsWithNoCase(const char* a_sz, const char* a_szEnd) {
  const size_t size = std::strlen(a_sz);
  const size_t sizeEnd = std::strlen(a_szEnd);
  // The length test must come first: with a shorter text the pointer would land before its start.
  return size >= sizeEnd && cosstring::CompareNoCase(a_sz + size - sizeEnd, a_szEnd) == 0;
}

// Accepts both separators. A path that ends in one gives an empty name, and a path without one is
// returned whole.
const char* BaseName(const char* a_szPath) {
  const char* pc = a_szPath;
  for (const char* pcAt = a_szPath; *pcAt; ++pcAt) {
    if (*pcAt == '/' || *pcAt == '\\') pc = pcAt + 1;
  }
  return pc;
}

// Cuts the last component (and its separator); false when there is none.
bool CutLast(char* a_szPath) {
  // Remembers the last separator seen and ends the text there: "/a/b/c" becomes "/a/b", and "/a"
  // becomes an empty text with true returned.
  char* pcCut = nullptr;
  for (char* pc = a_szPath; *pc; ++pc) {
    if (*pc == '/' || *pc == '\\') pcCut = pc;
  }
  if (pcCut == nullptr) return false;
  *pcCut = '\0';
  return true;
}

bool UseUsersFolder() { return OsCfgUseUsersFolder(false, nullptr) != 0; }

// ---------------------------------------------------------------- decision

// The decision is made once, under this lock: a second thread waits for
// the first one's answer instead of computing its own.
std::mutex s_mutexDecision;
// True until the first call that needs the decision. Read and written only under s_mutexDecision.
bool s_bDecisionPending = true;
// 0 means the legacy path. A nonzero value only says that the service is used; later calls work
// out afresh whether it is 1 or 2.
int32_t s_i32Decision = 0;
// Filled by Decide while the lock is held. Liveness uses it only for its trace, so it plays no
// part in the answer.
char s_szServiceProgram[kPath];

// Guards s_i32SessionAware, which is written once inside the call_once and only read after it.
std::once_flag s_onceSessionAware;
int32_t s_i32SessionAware = 0;

std::mutex s_mutexPcid;
// Empty means not worked out yet. Once filled it keeps its text, because OsUsbGetPcidFile hands
// out a pointer to this buffer.
char s_szPcid[kPath];

// Keeps the instance object's name from being traced on each poll.
std::atomic<bool> s_bObjectNameLogged{false};

// Gives 2 when the service runs and 1 when it does not. Decide calls it with s_mutexDecision held,
// so nothing reached from here may take that lock: a std::mutex cannot be locked twice by one
// thread.
int32_t Liveness() {
  if (IsVmScannerServiceRunning(nullptr)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is running...");
    return 2;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice isn't running...<%s>", s_szServiceProgram);
  return 1;
}

// The forcing file: the shared const.ini's folder, one level up, "device".
void ForcingFile(char* a_szOut, size_t a_sizeOut) {
  char szFolder[kPath];
  SStrCpy(szFolder, sizeof(szFolder), CfgText(OS_CFGTAG_CONST_INI_SHARED));
  // The first cut removes the file name and the second its folder, so "/a/b/const.ini" becomes
  // "/a" and the search goes on in "/a/device". When the first cut finds no separator the second
  // is not tried.
  if (CutLast(szFolder)) CutLast(szFolder);
  if (PathAppend(szFolder, sizeof(szFolder), "device") != OS_STS_SUCCESS) {
    a_szOut[0] = '\0';
    return;
  }
  OsCfgGetConstIniPath(a_szOut, a_sizeOut, szFolder);
}

// Runs once, under s_mutexDecision, and the first test that applies settles the answer. The order
// counts: a forced value of 0 or 1 is honoured before the module, the device library or the
// service program is looked at.
int32_t Decide(bool* a_pbUsesService) {
  char szDriver[kPath];
  char szEvent[kPath];
  // A model that has a driver library but no device-event library takes the legacy path, whatever
  // the force-probe setting says. When the driver library itself is missing, this test is passed
  // over.
  if (PathOf(OS_PATH_READABLE_FILE_MODELDIR_DRIVERDLL, szDriver, sizeof(szDriver)) && OsFileExists(szDriver) &&
      !(PathOf(OS_PATH_READABLE_FILE_MODELDIR_DEVICEEVENTDLL, szEvent, sizeof(szEvent)) && OsFileExists(szEvent))) {
    if (a_pbUsesService) *a_pbUsesService = false;
    return 0;
  }
  char szForcing[kPath];
  ForcingFile(szForcing, sizeof(szForcing));
  // Without a forcing file null is passed, and OsUsbForceProbe then answers from the environment
  // or with 3.
  const int32_t i32Force = OsUsbForceProbe(szForcing[0] ? szForcing : nullptr);
  if (i32Force == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice ForceProbe=0, legacy path...");
    // This only reports the combination; the answer stays 0 either way.
    if (OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr) && OsCfgIsWiaHost() == 0) {
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> running the connection tool with ForceProbe=0 isn't supported, it will always fail...");
    }
    return 0;
  }
  // Returns before the service program is looked for, so 1 here does not mean that the program is
  // installed.
  if (i32Force == 1) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice ForceProbe=1, force pnp.list path...");
    return 1;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice ForceProbe=%d, we'll figure it out...", i32Force);
  char szModule[kPath];
  // The name keeps its case here, so the searches below match lower-case paths only.
  OsCfgGetModuleFileName(nullptr, szModule, sizeof(szModule), false);
  bool bInPlay = std::strstr(szModule, kServiceName) != nullptr || OsUsbIsTestToolAsScannerService() ||
                 std::strstr(szModule, "drvlets") != nullptr;
  // The device library is asked only when the running program has not settled the matter. The
  // caller's flag receives the family answer even when the library turns out not to use the
  // service.
  if (!bInPlay) {
    char szDevice[kPath] = "";
    if (PathOf(OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL, szDevice, sizeof(szDevice))) {
      bool bFamily = false;
      bInPlay = OsUsbDeviceDllUsesVmScannerService(szDevice, nullptr, nullptr, &bFamily);
      if (a_pbUsesService) *a_pbUsesService = bFamily;
    }
    if (!bInPlay) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice Device DLL doesn't use vmscannerservice...<%s>", szDevice);
      return 0;
    }
  }
  // Using the service also requires its program file to be present. Without it the process falls
  // back to the legacy path, and that 0 is kept.
  if (!OsUsbVmScannerServicePath(s_szServiceProgram, sizeof(s_szServiceProgram)) || !OsFileExists(s_szServiceProgram)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice not found...<%s>", s_szServiceProgram);
    return 0;
  }
  // In a WIA host the service is taken to be running, without a search through the processes.
  if (OsCfgIsWiaHost() != 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is running...");
    return 2;
  }
  return Liveness();
}

// ---------------------------------------------------------------- processes

struct ServiceSearch {
  // The input of one process search and its result. u64Found stays 0 until a process passes all
  // the tests, so 0 means none.
  const char* szProgram;
  const char* szOnline;
  bool bSameUser;
  uint64_t u64Found;
};

// True asks for the next process and false ends the walk, so the first process that serves is the
// one reported.
bool OnServiceCandidate(uint64_t a_u64ProcessId, void* a_pvArg) {
  ServiceSearch* psearch = static_cast<ServiceSearch*>(a_pvArg);
  if (!cosusbvms::ProcessServes(a_u64ProcessId, psearch->szProgram, psearch->szOnline, psearch->bSameUser)) {
    return true;
  }
  psearch->u64Found = a_u64ProcessId;
  return false;
}

// Whether the instance object of the service process is there.
bool ServiceObjectOpens(uint64_t a_u64ProcessId, char* a_szName, size_t a_sizeName) {
  char szUser[256];
  // The user text comes from this process's own log folder, so the name matches only a service
  // whose log folder gives the same text.
  cosusbvms::UserTextOfLogFolder(CfgText(OS_CFGTAG_LOGDIRECTORY), szUser, sizeof(szUser));
  if (!cosusbvms::ServiceObjectName(szUser, a_u64ProcessId, a_szName, a_sizeName)) return false;
  // exchange returns the previous value, so exactly one thread sees false and writes the trace.
  if (!s_bObjectNameLogged.exchange(true)) {
    OSTRACE(OS_LOG_TRACE, "IsVmScannerServiceRunning>>> semaphore is <%s>", a_szName);
  }
  bool bExisted = false;
  const int iHandle = osp::NamedSyncCreate(osp::SyncKind::Event, a_szName, true, false, &bExisted);
  if (iHandle == 0) return false;
  // Only the fact that a handle could be had matters, so it is given back at once.
  osp::SyncClose(iHandle);
  return true;
}

// Processes whose program file is named like one of the names (without any
// extension, ignoring case), optionally of one account.
struct NamedSearch {
  // The name list ends with a null pointer. A null or empty account means that processes of any
  // user count.
  const char* const* pszNames;
  const char* szAccount;
  uint64_t* pu64Ids;
  int32_t i32Capacity;
  int32_t i32Count;
};

bool ProgramNamed(const char* a_szProgramName, const char* a_szName) {
  char szName[128];
  // Tries the name with and without ".exe", so "tavtst.exe" matches a program file called "tavtst"
  // as well as one called "tavtst.exe".
  SStrCpy(szName, sizeof(szName), a_szName);
  if (EndsWithNoCase(szName, ".exe")) szName[std::strlen(szName) - 4] = '\0';
  return cosstring::CompareNoCase(a_szProgramName, szName) == 0 ||
         cosstring::CompareNoCase(a_szProgramName, a_szName) == 0;
}

bool OnNamedCandidate(uint64_t a_u64ProcessId, void* a_pvArg) {
  NamedSearch* psearch = static_cast<NamedSearch*>(a_pvArg);
  char szExe[4096];
  // A process whose program cannot be read, for instance because it has just ended or belongs to
  // someone else, is passed over and the walk goes on.
  if (osp::ProcessProgramLink(a_u64ProcessId, szExe, sizeof(szExe)) != 0) return true;
  // Linux adds these ten characters to the link of a program whose file was removed or replaced
  // while it runs. Cutting them lets such a process still match by name.
  if (EndsWithNoCase(szExe, " (deleted)")) szExe[std::strlen(szExe) - 10] = '\0';
  bool bMatch = false;
  for (const char* const* psz = psearch->pszNames; *psz && !bMatch; ++psz) bMatch = ProgramNamed(BaseName(szExe), *psz);
  if (!bMatch) return true;
  if (psearch->szAccount && psearch->szAccount[0]) {
    uint32_t u32User = 0;
    char szAccount[256];
    // When the account cannot be determined the process does not count, so a failed lookup never
    // reports another user's process as a match.
    if (osp::ProcessEffectiveUser(a_u64ProcessId, &u32User) != 0 ||
        osp::AccountName(u32User, szAccount, sizeof(szAccount)) != 0 ||
        cosstring::CompareNoCase(szAccount, psearch->szAccount) != 0) {
      return true;
    }
  }
  // With a capacity of 1 the first match is stored, the count becomes 1, and 1 < 1 is false, which
  // ends the walk. The answer therefore means "at least this many" once the array is full.
  if (psearch->i32Count < psearch->i32Capacity) psearch->pu64Ids[psearch->i32Count] = a_u64ProcessId;
  ++psearch->i32Count;
  return psearch->i32Count < psearch->i32Capacity;
}

// Clears the array first, so the unused places hold 0. The ids come in the order in which the
// processes are walked.
int32_t FindNamed(const char* const* a_pszNames, const char* a_szAccount, uint64_t* a_pu64Ids, int32_t a_i32Capacity) {
  for (int32_t i = 0; i < a_i32Capacity; ++i) a_pu64Ids[i] = 0;
  NamedSearch search{a_pszNames, a_szAccount, a_pu64Ids, a_i32Capacity, 0};
  osp::ProcessForEach(OnNamedCandidate, &search);
  return search.i32Count;
}

}  // namespace

// ---------------------------------------------------------------- pieces

namespace cosusbvms {

// Takes the component after the second separator: "/home/u1/logs" gives "u1", and so does
// "C:/Users/u1/logs". With fewer than two separators the whole text is used, and null counts as
// empty.
void UserTextOfLogFolder(const char* a_szLogFolder, char* a_szOut, size_t a_sizeOut) {
  char szText[256];
  SStrNcpy(szText, sizeof(szText), a_szLogFolder ? a_szLogFolder : "", 255);
  const char* pcFirst = std::strpbrk(szText, "/\\");
  const char* pcSecond = pcFirst ? std::strpbrk(pcFirst + 1, "/\\") : nullptr;
  if (pcSecond == nullptr) {
    SStrCpy(a_szOut, a_sizeOut, szText);
    return;
  }
  const char* pcStart = pcSecond + 1;
  // strcspn stops at the next separator or at the end of the text, so a folder that ends with the
  // user component works too.
  const size_t size = std::strcspn(pcStart, "/\\");
  SStrNcpy(a_szOut, a_sizeOut, pcStart, size);
}

namespace {

// Builds prefix, hex digits of the user text, underscore and process id. For the user text "u1"
// and id 42 the service name ends in "_7531_42". The hex form keeps separators and other special
// characters of the user text out of the object name.
bool ObjectName(const char* a_szPrefix, const char* a_szUserText, bool a_bSigned, uint64_t a_u64ProcessId,
                char* a_szOut, size_t a_sizeOut) {
  char szName[256];
  SStrCpy(szName, sizeof(szName), a_szPrefix);
  for (const char* pc = a_szUserText; *pc; ++pc) {
    char szHex[16];
    // The two forms differ only for bytes from 0x80 up: byte 0xE9 gives "ffffffe9" when signed and
    // "e9" when unsigned. Both sides of an object must use the same form, or they will not meet
    // under one name.
    if (a_bSigned) {
      std::snprintf(szHex, sizeof(szHex), "%02x",
                    static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*pc))));
    } else {
      std::snprintf(szHex, sizeof(szHex), "%02x", static_cast<unsigned>(static_cast<unsigned char>(*pc)));
    }
    // A name that does not fit is refused, because a shortened one could be the same for two
    // users.
    if (SStrCat(szName, sizeof(szName), szHex) != OS_STS_SUCCESS) return false;
  }
  char szId[32];
  // The id is reduced to 32 bits and printed as a signed number, so ids above 2147483647 appear
  // negative. This is part of the name and must stay the same on both sides.
  std::snprintf(szId, sizeof(szId), "_%d", static_cast<int>(static_cast<uint32_t>(a_u64ProcessId)));
  if (SStrCat(szName, sizeof(szName), szId) != OS_STS_SUCCESS) return false;
  return SStrCpy(a_szOut, a_sizeOut, szName) == OS_STS_SUCCESS;
}

}  // namespace

// Uses the unsigned form of the user text, unlike the wizard's name below.
bool ServiceObjectName(const char* a_szUserText, uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut) {
  return ObjectName("Global\\vmscannerservice_", a_szUserText, false, a_u64ProcessId, a_szOut, a_sizeOut);
}

// Uses the signed form, so for a user text outside ASCII the hex part differs from that of the
// service's name.
bool WizardObjectName(const char* a_szUserText, uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut) {
  return ObjectName("Global\\setupwizard_", a_szUserText, true, a_u64ProcessId, a_szOut, a_sizeOut);
}

// All conditions must hold: the process runs the given program, its effective user owns the
// "online" file, and it holds a lock on that file. A query that fails counts as no, so an
// unreadable process is never taken for the service.
bool ProcessServes(uint64_t a_u64ProcessId, const char* a_szProgram, const char* a_szOnline, bool a_bSameUser) {
  bool bRuns = false;
  if (osp::ProcessRunsProgram(a_u64ProcessId, a_szProgram, &bRuns) != 0 || !bRuns) return false;
  uint32_t u32User = 0;
  uint32_t u32Owner = 0;
  if (osp::ProcessEffectiveUser(a_u64ProcessId, &u32User) != 0 || osp::FileOwner(a_szOnline, &u32Owner) != 0) {
    return false;
  }
  // The owner test always applies. With a_bSameUser the process must also belong to the user of
  // this process, which excludes a service that another user runs for himself.
  if (u32User != u32Owner || (a_bSameUser && u32User != osp::CurrentUser())) {
    VMSTRACE("IsVmScannerServiceRunning>>> %llu is another user's...%u %u",
             static_cast<unsigned long long>(a_u64ProcessId), u32User, u32Owner);
    return false;
  }
  bool bHolds = false;
  // The lock is the proof of life: an "online" file left behind by a service that has ended has no
  // holder and does not count.
  return osp::ProcessHoldsFileLock(a_u64ProcessId, a_szOnline, &bHolds) == 0 && bHolds;
}

// Looks for a session folder that has both "log.lock" and "online" but no "notcomplete", and
// returns true for the first one. A budget of 0 or less returns false without looking at all.
bool WaitForWiaFolders(const char* a_szPattern, int32_t a_i32BudgetMs) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps changes of the system time from stretching or cutting the wait.
  const Clock::time_point timeStart = Clock::now();
  const auto Elapsed = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timeStart).count());
  };
  bool bFound = false;
  // Each pass lists the folders anew, so a session folder created during the wait is found by a
  // later pass.
  while (!bFound && Elapsed() < a_i32BudgetMs) {
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(a_szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
      if (osfileinfo.u32Type != OS_FILEINFO_FOLDER) continue;
      char szLock[kPath], szNotComplete[kPath], szOnline[kPath];
      SStrCpy(szLock, sizeof(szLock), osfileinfo.szFullPath);
      SStrCpy(szNotComplete, sizeof(szNotComplete), osfileinfo.szFullPath);
      SStrCpy(szOnline, sizeof(szOnline), osfileinfo.szFullPath);
      if (PathAppend(szLock, sizeof(szLock), "log.lock") != OS_STS_SUCCESS ||
          PathAppend(szNotComplete, sizeof(szNotComplete), "notcomplete") != OS_STS_SUCCESS ||
          PathAppend(szOnline, sizeof(szOnline), "online") != OS_STS_SUCCESS) {
        continue;
      }
      // A folder is polled while the budget lasts, never beyond it: a
      // session that never completes must not hold up the next one.
      for (int32_t i32Polled = 0; i32Polled < 30000 && !bFound; i32Polled += 500) {
        // Without its lock file the folder is not a live session, so there is nothing to wait for
        // and the next folder is tried.
        if (!OsFileExists(szLock)) break;
        // Tested before "online": a folder that has both files is still starting and is polled
        // again.
        if (OsFileExists(szNotComplete)) {
          OSTRACE(OS_LOG_TRACE, "WaitForWia>>> notcomplete...<%s>", osfileinfo.szFullPath);
        } else if (OsFileExists(szOnline)) {
          OSTRACE(OS_LOG_TRACE, "WaitForWia>>> online...<%s>", osfileinfo.szFullPath);
          bFound = true;
          break;
        }
        // The pause is cut to what is left of the budget: with 120 ms left it sleeps 120 ms, not
        // 500.
        const int64_t i64Left = a_i32BudgetMs - Elapsed();
        if (i64Left <= 0) break;
        OsSleep(static_cast<int32_t>(i64Left < 500 ? i64Left : 500));
      }
      // Leaves the listing instead of moving to the next folder; the search handle is still closed
      // below.
      if (Elapsed() >= a_i32BudgetMs) break;
    }
    OsFileFindClose(&osfileinfo);
    if (bFound) break;
    const int64_t i64Left = a_i32BudgetMs - Elapsed();
    // A short rest between passes keeps the loop from spinning when there is no folder to poll.
    if (i64Left > 0) OsSleep(static_cast<int32_t>(i64Left < 250 ? i64Left : 250));
  }
  if (!bFound) {
    OSTRACE(OS_LOG_TRACE, "WaitForWia>>> timed out without finding WIA...%u >= %d", static_cast<unsigned>(Elapsed()),
            a_i32BudgetMs);
  }
  return bFound;
}

// Puts the decision and the pcid path back to their first state. The two locks are taken one after
// the other, never together. The session-aware flag is not reset, because a once_flag cannot be
// armed again.
void ResetForTests() {
  {
    std::lock_guard<std::mutex> lock(s_mutexDecision);
    s_bDecisionPending = true;
    s_i32Decision = 0;
    s_szServiceProgram[0] = '\0';
  }
  std::lock_guard<std::mutex> lock(s_mutexPcid);
  s_szPcid[0] = '\0';
}

}  // namespace cosusbvms

// ---------------------------------------------------------------- interface

bool OsUsbVmScannerServicePath(char* a_szPath, size_t a_sizePath) {
  // True means that a path was formed, not that the file exists; callers test that with
  // OsFileExists themselves.
  if (!PathOf(OS_PATH_READABLE_FILE_VMSCANNERSERVICEEXE, a_szPath, a_sizePath)) return false;
  return OsFileAddExeExtension(a_szPath, a_sizePath) == OS_STS_SUCCESS;
}

// Gives the name for any process id, but always with the user text of the calling process.
bool OsUsbVmScannerServiceObjectName(uint64_t a_u64ProcessId, char* a_szName, size_t a_sizeName) {
  char szUser[256];
  cosusbvms::UserTextOfLogFolder(CfgText(OS_CFGTAG_LOGDIRECTORY), szUser, sizeof(szUser));
  return cosusbvms::ServiceObjectName(szUser, a_u64ProcessId, a_szName, a_sizeName);
}

// To be called by the service process itself, since the name carries the id of the current
// process. Clients build the same name from the id they found and look for the object under it.
EOSSTS OsUsbVmScannerServiceObjectCreate(COsSync* a_possync) {
  char szName[256];
  if (a_possync == nullptr || !OsUsbVmScannerServiceObjectName(OsGetCurrentProcessId(), szName, sizeof(szName))) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> vmscannerservice instance object has no name...");
    return OS_STS_FAIL;
  }
  // The kind clients open it as (ServiceObjectOpens).
  const EOSSTS eossts = a_possync->EventCreateOrOpen(szName, true);
  if (eossts != OS_STS_SUCCESS)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> vmscannerservice instance object not made...<%s>", szName);
  return eossts;
}

// Returns 0 for the legacy path, 1 when the service is used but not running and 2 when it runs.
// Whether the service is used is decided once per process; whether it runs is looked up again on
// later calls.
int32_t OsUsbUseVmScannerService(bool a_bEvaluateInWia, bool* a_pbUsesService) {
  if (a_pbUsesService) *a_pbUsesService = true;
  const int32_t i32WiaHost = OsCfgIsWiaHost();
  if (i32WiaHost == 1) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> under whql we always report false for vms...<0>");
    return 0;
  }
  // In a WIA host the answer is 0 unless the caller asks for the real evaluation. This return
  // comes before the lock, so such a call does not use up the one decision.
  if (!a_bEvaluateInWia && i32WiaHost != 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> force probe from wia is unconditional...<0>");
    return 0;
  }
  int32_t i32Stored = 0;
  {
    std::lock_guard<std::mutex> lock(s_mutexDecision);
    if (s_bDecisionPending) {
      // Cleared before Decide runs, but the lock is held throughout, so no other thread can see
      // the flag cleared and the answer still missing.
      s_bDecisionPending = false;
      s_i32Decision = Decide(a_pbUsesService);
      return s_i32Decision;
    }
    i32Stored = s_i32Decision;
  }
  // A stored 0 is final. Otherwise the stored number is not returned: a first answer of 1 becomes
  // 2 on a later call once the service has come up, even when the 1 was forced. The lock is
  // already released, so callers do not queue behind the process search.
  if (i32Stored == 0) return 0;
  if (i32WiaHost != 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is running...");
    return 2;
  }
  return Liveness();
}

// Looks first for a real service process and falls back to the test tool only when none is found.
// The id is cleared at the start, so a caller sees 0 whenever the answer is false.
bool IsVmScannerServiceRunning(uint64_t* a_pu64ProcessId) {
  VMSTRACE("IsVmScannerServiceRunning>>> enter %p", static_cast<void*>(a_pu64ProcessId));
  if (a_pu64ProcessId) *a_pu64ProcessId = 0;
  // With per-user folders each user has a service of his own. The process must then belong to the
  // current user, and its instance object must be there too.
  const bool bUsersFolder = UseUsersFolder();
  char szProgram[kPath];
  char szOnline[kPath];
  if (OsUsbVmScannerServicePath(szProgram, sizeof(szProgram)) &&
      PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_ONLINE, szOnline, sizeof(szOnline)) && OsFileExists(szProgram) &&
      OsFileExists(szOnline)) {
    // Only the service's own program, run by the owner of "online" and
    // holding its lock there, counts: a name or an object anyone can make
    // proves nothing.
    ServiceSearch search{szProgram, szOnline, bUsersFolder, 0};
    osp::ProcessForEach(OnServiceCandidate, &search);
    VMSTRACE("IsVmScannerServiceRunning>>> legacy %d %d", bUsersFolder ? 1 : 0, search.u64Found != 0 ? 1 : 0);
    if (search.u64Found != 0) {
      const auto ullId = static_cast<unsigned long long>(search.u64Found);
      // A WIA host gets true without an id and without the test of the instance object, so its
      // callers must not rely on the id.
      if (OsCfgIsWiaHost() != 0) {
        VMSTRACE("IsVmScannerServiceRunning>>> done %d %llu (WIA)", 1, 0ULL);
        return true;
      }
      char szName[256] = "";
      if (bUsersFolder && !ServiceObjectOpens(search.u64Found, szName, sizeof(szName))) {
        // Another user's instance, or one that has not finished starting.
        VMSTRACE("IsVmScannerServiceRunning>>> done %d %llu <%s>", 0, ullId, szName);
        return false;
      }
      if (a_pu64ProcessId) *a_pu64ProcessId = search.u64Found;
      VMSTRACE("IsVmScannerServiceRunning>>> done %d %llu <%s>", 1, ullId, szName);
      return true;
    }
  }
  const bool bTestTool = OsUsbIsTestToolAsScannerService();
  VMSTRACE("IsVmScannerServiceRunning>>> tavtst %d", bTestTool ? 1 : 0);
  // The test tool stands in for the service only when its environment variable asks for it.
  if (!bTestTool) {
    VMSTRACE("IsVmScannerServiceRunning>>> done %d %llu", 0, 0ULL);
    return false;
  }
  // The search serves only to supply the id. The answer is true even when no such process is
  // found, and the id is then 0.
  if (a_pu64ProcessId) {
    static const char* const s_apszTool[] = {"tavtst.exe", nullptr};
    uint64_t u64Id = 0;
    FindNamed(s_apszTool, CfgText(OS_CFGTAG_USERNAME), &u64Id, 1);
    *a_pu64ProcessId = u64Id;
  }
  VMSTRACE("IsVmScannerServiceRunning>>> done %d %llu", 1,
           static_cast<unsigned long long>(a_pu64ProcessId ? *a_pu64ProcessId : 0));
  return true;
}

// The first argument is a set of bits, so one call can ask for both programs. The uninstaller is
// looked for first, and its id is reported when both run.
bool OsUsbIsSetupWizardRunning(int32_t a_i32Which, uint64_t* a_pu64ProcessId) {
  if (a_pu64ProcessId) *a_pu64ProcessId = 0;
  uint64_t au64Ids[255];
  if (a_i32Which & OS_USB_UNINSTALLER) {
    static const char* const s_apszUninstaller[] = {"UNWISE.EXE", nullptr};
    if (FindNamed(s_apszUninstaller, nullptr, au64Ids, 1) > 0) {
      if (a_pu64ProcessId) *a_pu64ProcessId = au64Ids[0];
      return true;
    }
  }
  if (a_i32Which & OS_USB_SETUPWIZARD) {
    static const char* const s_apszWizard[] = {"set_up_wizard.exe", "SET_UP~1.EXE", nullptr};
    // An empty account lets a wizard of any user count. With per-user folders the first search
    // accepts only the current user's wizard.
    const char* szUser = UseUsersFolder() ? CfgText(OS_CFGTAG_USERNAME) : "";
    if (FindNamed(s_apszWizard, szUser, au64Ids, 1) > 0) {
      if (a_pu64ProcessId) *a_pu64ProcessId = au64Ids[0];
      return true;
    }
    // The second search takes wizards of all accounts, up to 255. Such a process counts only if an
    // object named with this user's text and its process id can be had, which ties a wizard under
    // another account to this user.
    const int32_t i32Found = FindNamed(s_apszWizard, nullptr, au64Ids, 255);
    for (int32_t i = 0; i < i32Found && i < 255 && au64Ids[i] != 0; ++i) {
      char szName[256];
      if (!cosusbvms::WizardObjectName(szUser, au64Ids[i], szName, sizeof(szName))) continue;
      bool bExisted = false;
      const int iHandle = osp::NamedSyncCreate(osp::SyncKind::Event, szName, true, false, &bExisted);
      // No object for this process, so it is not this user's wizard; the next candidate is tried.
      if (iHandle == 0) continue;
      osp::SyncClose(iHandle);
      if (a_pu64ProcessId) *a_pu64ProcessId = au64Ids[i];
      return true;
    }
  }
  return false;
}

// Returns 2 when const.ini forces the flag on and 1 when it is off; 0 is never returned. The
// setting is read on the first call only, and other threads wait in call_once until it is stored.
int32_t OsUsbFileFlagSessionAware() {
  std::call_once(s_onceSessionAware, [] {
    const int32_t i32Force = CfgNumber(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, 0);
    OSTRACE(OS_LOG_TRACE, "usb>>> FileFlagSessionAware...%d (const.ini)", i32Force);
    if (i32Force == 2) {
      OSTRACE(OS_LOG_TRACE, "usb>>> FileFlagSessionAware forced on...");
      s_i32SessionAware = 2;
      return;
    }
    // There are no sessions of a service host here: always off.
    if (i32Force != 1) OSTRACE(OS_LOG_TRACE, "usb>>> no service session here, the session flag stays off...");
    OSTRACE(OS_LOG_TRACE, "usb>>> FileFlagSessionAware forced off...");
    s_i32SessionAware = 1;
  });
  return s_i32SessionAware;
}

// Returns 1 when some lock file in the folder is locked, 0 when none is, and -1 when the folder is
// missing or not acceptable. Callers must keep -1 apart from 0, as it says nothing about the
// devices.
int32_t OsUsbIsAnyDeviceLocked(const char* a_szFolder) {
  char szFolder[kPath];
  if (a_szFolder && a_szFolder[0]) {
    SStrCpy(szFolder, sizeof(szFolder), a_szFolder);
    // Trailing slashes are removed so that "x/device/" passes the name test below; the length test
    // keeps a lone "/" from becoming empty.
    while (std::strlen(szFolder) > 1 && (szFolder[std::strlen(szFolder) - 1] == '/')) {
      szFolder[std::strlen(szFolder) - 1] = '\0';
    }
    // Compares only the end of the text, so a folder such as "x/mydevice" is accepted as well.
    if (!EndsWithNoCase(szFolder, "device")) return -1;
  } else {
    SStrCpy(szFolder, sizeof(szFolder), CfgText(OS_CFGTAG_DEVICEDIRECTORYLEGACY));
  }
  osp::FsStat fsstat;
  if (szFolder[0] == '\0' || osp::FsStatFollow(szFolder, &fsstat) != 0 || !fsstat.bFolder) return -1;
  char szPattern[kPath];
  SStrCpy(szPattern, sizeof(szPattern), szFolder);
  if (PathAppend(szPattern, sizeof(szPattern), "*.lock") != OS_STS_SUCCESS) return -1;
  int32_t i32Answer = 0;
  OsFileInfo osfileinfo;
  // The answer is part of the loop condition, so the first locked file ends the search.
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && i32Answer == 0;
       eossts = OsFileFindNext(&osfileinfo)) {
    if (osfileinfo.u32Type == OS_FILEINFO_FOLDER) continue;
    // A file of its own for each test: the test's lock belongs to that open
    // file, so it can never take away a lock another object here holds.
    COsFile osfile;
    if (osfile.Open(osfileinfo.szFullPath, OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) !=
        OS_STS_SUCCESS) {
      // A file that cannot be opened is passed over and does not count as locked.
      continue;
    }
    // Anything but success counts as locked, so an error in the test errs on the side of "in use".
    if (osfile.TestLock(0, 1) != OS_STS_SUCCESS) i32Answer = 1;
    osfile.Close();
  }
  OsFileFindClose(&osfileinfo);
  return i32Answer;
}

// Works the path out once and returns a pointer to the static buffer, which callers must not free.
// When no path can be formed the result is an empty text, not null, and the next call tries again.
const char* OsUsbGetPcidFile() {
  std::lock_guard<std::mutex> lock(s_mutexPcid);
  if (s_szPcid[0] == '\0') {
    const bool bShared = OsCfgIsServerProduct() && UseUsersFolder();
    char szFolder[kPath];
    SStrCpy(szFolder, sizeof(szFolder),
            CfgText(bShared ? OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED : OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY));
    if (szFolder[0] != '\0' && PathAppend(szFolder, sizeof(szFolder), kServiceName) == OS_STS_SUCCESS &&
        PathAppend(szFolder, sizeof(szFolder), "filters") == OS_STS_SUCCESS) {
      // The result of creating the folder is not looked at, so a returned path does not promise
      // that the folder exists.
      if (!OsFileExists(szFolder)) OsFileCreateDirectory(szFolder, nullptr);
      if (PathAppend(szFolder, sizeof(szFolder), "pcid.txt") == OS_STS_SUCCESS) {
        SStrCpy(s_szPcid, sizeof(s_szPcid), szFolder);
      }
    }
  }
  return s_szPcid;
}

// Starts the service when it is used but not running, and makes sure that only one process does
// so. The setting counts as 1 when absent, so only an explicit 0 turns the start off.
void StartVmscannerserviceDesktop() {
  if (!HaveCfg() || CfgNumber(OS_CFGTAG_FORCESTARTDESKTOPVMSCANNERSERVICE, 1) == 0) return;
  char szDriverEnd[32] = "driver";
  OsFileAddDllExtension(szDriverEnd, sizeof(szDriverEnd));
  // The library extension is added first so that the comparison fits the platform's file names. A
  // driver with this name starts the service only if the "pixdfltn" library can be loaded.
  if (EndsWithNoCase(CfgText(OS_CFGTAG_DRIVERNAME), szDriverEnd)) {
    COsFile osfileModule;
    if (osfileModule.SharedLibraryLoad("pixdfltn", OS_FILEOPEN_OPEN, nullptr, 0) != OS_STS_SUCCESS) return;
  }
  const int32_t i32Decision = OsUsbUseVmScannerService(false, nullptr);
  // Only 1 leaves something to do: 0 means that the service is not used, and 2 that it already
  // runs.
  if (i32Decision != 1) {
    OSTRACE(OS_LOG_TRACE, "StartVmscannerserviceDesktop skipped...%d", i32Decision);
    return;
  }
  OSTRACE(OS_LOG_TRACE, "StartVmscannerserviceDesktop has work to do...");
  char szProgram[kPath];
  if (!OsUsbVmScannerServicePath(szProgram, sizeof(szProgram)) || !OsFileExists(szProgram)) {
    OSTRACE(OS_LOG_TRACE, "StartVmscannerserviceDesktop exe not found...");
    return;
  }
  char szLock[kPath];
  SStrCpy(szLock, sizeof(szLock), CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
  if (szLock[0] == '\0' || PathAppend(szLock, sizeof(szLock), kServiceName) != OS_STS_SUCCESS) return;
  // The lock file needs its folder, which may not be there before the service has run for the
  // first time.
  if (!OsFileExists(szLock)) OsFileCreateDirectory(szLock, nullptr);
  if (PathAppend(szLock, sizeof(szLock), "startvms.lock") != OS_STS_SUCCESS) return;
  COsFile osfile;
  COsThread osthread;
  // Every user's driver takes the same lock: the group keeps write access.
  if (osfile.OpenNoFollow(szLock, OS_FILEOPEN_OPENORCREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE,
                          kFileModeShared) != OS_STS_SUCCESS ||
      osfile.Lock(0, 1, 0, szLock, false, false) != OS_STS_SUCCESS) {
    // Another process is starting it.
    return;
  }
  // The one that started it may have finished before we took the lock.
  if (IsVmScannerServiceRunning(nullptr)) {
    // Testing again under the lock closes the gap between the decision above and taking the lock.
    OSTRACE(OS_LOG_TRACE, "StartVmscannerserviceDesktop skipped, it runs...");
    osfile.Unlock(0, 1);
    return;
  }
  const EOSSTS eossts = osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | 0x8 | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_DETACHED,
                                       szProgram, szProgram, "-d", nullptr);
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "Spawn failed...%d", static_cast<int>(eossts));
  } else {
    // The lock is kept while the service comes up, so that a second
    // process does not start another one in the meantime.
    OsSleep(CfgNumber(OS_CFGTAG_FORCESTARTDESKTOPVMSCANNERSERVICETIMEOUT, 1000));
  }
  osfile.Unlock(0, 1);
}

// Goes through the reasons not to wait, cheapest first, and then waits for a WIA session folder to
// come online. The caller is not told how the wait ended.
void WaitForWia(COsUsb* a_posusb) {
  OSTRACE(OS_LOG_TRACE, "WaitForWia>>> enter...(%p)", static_cast<void*>(a_posusb));
  // Without the setting the budget is 0, and WaitForWiaFolders then returns at once, so by default
  // nothing is waited for.
  const int32_t i32Budget = CfgNumber(OS_CFGTAG_FORCEWAITFORWIA, 0);
  // The reason is used as the format string, so each text passed here must contain exactly one
  // "%s" for the path.
  const auto Skip = [](const char* a_szWhy, const char* a_szPath) {
    OSTRACE(OS_LOG_TRACE, a_szWhy, a_szPath);
    OSTRACE(OS_LOG_TRACE, "WaitForWia>>> exit...");
  };
  // A null object is allowed: the test below is then skipped and the remaining checks still apply.
  const COsUsbImpl* posusbimpl = a_posusb ? COsUsbImpl::Of(*a_posusb) : nullptr;
  if (posusbimpl != nullptr && posusbimpl->GetPod() != nullptr &&
      (OsCfgIsWiaHost() != 0 || posusbimpl->GetPod()->m_blInterruptThreadStarted.load() != 0)) {
    Skip("WaitForWia>>> we're not waiting for WIA (either we are WIA or we own interrupts)...%s", "");
    return;
  }
  char szEnv[16] = "";
  GetEnv("QXR_WIADISABLED", "", sizeof(szEnv), szEnv, false);
  // Only the first character is looked at, so "1" and "10" disable the wait while "true" does not.
  if (szEnv[0] == '1') {
    Skip("WaitForWia>>> QXR_WIADISABLED is set, so we won't wait...%s", "");
    return;
  }
  char szWia[kPath] = "";
  if (!PathOf(OS_PATH_READABLE_FILE_MODELDIR_WIADLL, szWia, sizeof(szWia)) || !OsFileExists(szWia)) {
    Skip("WaitForWia>>> wia.dll and wiawia.dll not found, so we won't wait...<%s>", szWia);
    return;
  }
  uint64_t u64Wia = 0;
  // The search asks for a single id because only the presence of the process matters; the id
  // itself is not used.
  if (FindProcessByName("stisvc", true, &u64Wia, 1, nullptr, false) != OS_STS_SUCCESS) {
    Skip("WaitForWia>>> WIA isn't running, so we won't wait...%s", "");
    return;
  }
  char szPattern[kPath];
  SStrCpy(szPattern, sizeof(szPattern), CfgText(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY));
  if (PathAppend(szPattern, sizeof(szPattern), "wia") == OS_STS_SUCCESS &&
      PathAppend(szPattern, sizeof(szPattern), "log.*") == OS_STS_SUCCESS) {
    // A timeout is traced in the callee and otherwise ignored, so the driver goes on whether or
    // not WIA came up.
    cosusbvms::WaitForWiaFolders(szPattern, i32Budget);
  }
  OSTRACE(OS_LOG_TRACE, "WaitForWia>>> exit...");
}
