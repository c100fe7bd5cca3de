// The change monitors of the file object: starting, stopping and the status.
// The two threads' work is in internal/files/cosfile_monitor.cpp.
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/files/cosfile_impl.h"
#include "internal/files/cosfile_monitor.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "osp_namedsync.h"
#include "osp_time.h"

namespace cosfilemonitor {

namespace {

// Starts and stops the watch on one file or folder and reports its state. A start prepares the
// shared state, arms the watch, takes a first look, calls the callback once on the caller's thread
// and then starts the monitor thread. A stop signals that thread, waits for it, takes both thread
// pointers out of the state, ends the threads and closes what they used. Starts and stops exclude
// each other through one spin lock, and a run number that each stop raises tells a returning
// callback that its run is over. A thread stopped from inside its own callback cannot be ended
// there, so it is parked and ended later.
constexpr int32_t kMonitorStopMs = 70000;
constexpr int32_t kEventsStopMs = 5000;
// Stop looks at the ended flag every 10 ms for this long, about 500 times at most. Running out is
// logged, and the stop goes on to EndThread with its own time-out.
constexpr int64_t kEndedWaitMs = 5000;

// The parked threads count too: once Stop has emptied the two thread pointers, a thread still
// inside its callback is found here by its leftover slot alone.
bool IsMonitorThread(const OsFileMonitorState* a_pstate) {
  return IsCallingThread(a_pstate->posthreadMonitor.load()) || IsCallingThread(a_pstate->posthreadEvents.load()) ||
         IsCallingThread(a_pstate->aposthreadLeftover[0]) || IsCallingThread(a_pstate->aposthreadLeftover[1]);
}

// Starts and stops one at a time. The thread holding it may come back
// through a callback it calls (the initial call stopping its monitor); a
// monitor thread only tries, since the owner may be stopping it.
thread_local OsFileMonitorState* t_pstateLocked = nullptr;
// Goes with t_pstateLocked. Taking the lock sets it to 1, and the lock is released when it is back
// at 0.
thread_local int t_iDepth = 0;

// Answers false in one case: a monitor thread finds the lock taken. Waiting there could block both
// sides, as the holder may be waiting for that same thread to end. Each true answer needs one
// UnlockStartStop.
bool LockStartStop(OsFileMonitorState* a_pstate) {
  if (t_pstateLocked == a_pstate) {
    ++t_iDepth;
    return true;
  }
  if (IsMonitorThread(a_pstate)) {
    if (OsSyncSpinLockNoWait(&a_pstate->u32StopLock) != OS_STS_SUCCESS) return false;
  } else {
    OsSyncSpinLock(&a_pstate->u32StopLock);
  }
  t_pstateLocked = a_pstate;
  t_iDepth = 1;
  return true;
}

// When the initial call stops its own monitor, the depth goes from 1 to 2 and this brings it back
// to 1, so the lock stays with Start until Start's own unlock.
void UnlockStartStop(OsFileMonitorState* a_pstate) {
  if (--t_iDepth > 0) return;
  t_pstateLocked = nullptr;
  OsSyncSpinUnlock(&a_pstate->u32StopLock);
}

// Ends the threads stopped from inside their callbacks, unless one of them
// is the calling thread.
void ReapLeftovers(OsFileMonitorState* a_pstate) {
  // The reference lets the loop empty the slot itself. A slot holding the calling thread is left
  // for a later start or stop.
  for (COsThread*& rposthread : a_pstate->aposthreadLeftover) {
    if (rposthread != nullptr && !IsCallingThread(rposthread)) {
      EndThread(rposthread, kEventsStopMs);
      rposthread = nullptr;
    }
  }
}

// Slot 0 is for the monitor thread and slot 1 for the events thread. An older thread in the slot
// is ended first, because its pointer is about to be overwritten.
void KeepLeftover(OsFileMonitorState* a_pstate, int a_iSlot, COsThread* a_posthread) {
  COsThread*& rposthread = a_pstate->aposthreadLeftover[a_iSlot];
  if (rposthread != nullptr && !IsCallingThread(rposthread)) EndThread(rposthread, kEventsStopMs);
  rposthread = a_posthread;
}

// Each handle is cleared as it is closed, so a second call finds nothing to close. A zero hStop
// also tells Stop that there is no loop to signal or wait for.
void CloseResources(OsFileMonitorState* a_pstate) {
  FreeRecords(a_pstate);
  if (a_pstate->hStop != 0) osp::SyncClose(a_pstate->hStop);
  a_pstate->hStop = 0;
  COsLnk* poslnk = a_pstate->poslnkEvents.exchange(nullptr);
  if (poslnk != nullptr) OsMemDelete(poslnk);
  osp::FolderWatchClose(&a_pstate->folderwatch);
}

// The folder of the watched name and, for a file, its last component.
void SplitWatched(OsFileMonitorState* a_pstate) {
  SStrCpy(a_pstate->szWatchFolder, sizeof(a_pstate->szWatchFolder), a_pstate->szWatched);
  a_pstate->szWatchName[0] = 0;
  char* pcSlash = std::strrchr(a_pstate->szWatchFolder, '/');
  // A bare name such as "a.txt" is watched in the current folder, ".". The name is copied out
  // before the folder buffer is overwritten.
  if (pcSlash == nullptr) {
    SStrCpy(a_pstate->szWatchName, sizeof(a_pstate->szWatchName), a_pstate->szWatchFolder);
    SStrCpy(a_pstate->szWatchFolder, sizeof(a_pstate->szWatchFolder), ".");
    return;
  }
  // Must come before the cut below: for "/a.txt" the cut puts its terminator on the first letter
  // of the name.
  SStrCpy(a_pstate->szWatchName, sizeof(a_pstate->szWatchName), pcSlash + 1);
  // A file directly under the root keeps the slash, so "/a.txt" gives the folder "/";
  // "/data/a.txt" gives "/data".
  if (pcSlash == a_pstate->szWatchFolder) {
    pcSlash[1] = 0;
  } else {
    *pcSlash = 0;
  }
}

// The pattern pointers point into szPatterns, which is cut up in place, so that buffer must stay
// unchanged while they are used. "*.a;*.b" gives two patterns; those beyond kFileMonitorPatterns
// are dropped.
void SplitPatterns(OsFileMonitorState* a_pstate, const char* a_szPatterns) {
  std::memset(a_pstate->aszPattern, 0, sizeof(a_pstate->aszPattern));
  // A list that cannot be copied whole is dropped, and the monitor then falls back to "*".
  if (SStrCpy(a_pstate->szPatterns, sizeof(a_pstate->szPatterns), a_szPatterns ? a_szPatterns : "") != 0) {
    a_pstate->szPatterns[0] = 0;
  }
  char* szContext = nullptr;
  int i = 0;
  for (char* szToken = SStrTok(a_pstate->szPatterns, ";", &szContext); szToken != nullptr && i < kFileMonitorPatterns;
       szToken = SStrTok(nullptr, ";", &szContext)) {
    a_pstate->aszPattern[i++] = szToken;
  }
  if (i == 0) {
    SStrCpy(a_pstate->szPatterns, sizeof(a_pstate->szPatterns), "*");
    a_pstate->aszPattern[0] = a_pstate->szPatterns;
  }
}

EOSSTS Start(OsFileImplPod* a_pod, const char* a_szNamePart, const char* a_szPath, const char* a_szPatterns,
             OsFileMonitorCallback a_pfncallback, void* a_pvUser, bool a_bFolder) {
  OsFileMonitorState* pstate = GetState(a_pod, true);
  if (pstate == nullptr) return OS_STS_FAIL;
  char szPath[OS_FILE_PATH_SIZE];
  if (a_szPath == nullptr || OsFilePathCopy(szPath, sizeof(szPath), a_szPath) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, a_bFolder ? "Folder not found...<%s>" : "File not found...<%s>", a_szPath ? a_szPath : "");
    return OS_STS_FILE_NOTFOUND;
  }
  // From here on each return has to release the lock first. The path was checked before, on a
  // local copy, so those failures need no unlock.
  if (!LockStartStop(pstate)) return OS_STS_FAIL;
  ReapLeftovers(pstate);
  // A monitor in use is not changed by a second start, whatever it answers: the old callback, user
  // pointer and name part stay. To change them, stop the monitor first.
  if (pstate->posthreadMonitor.load() != nullptr) {
    const bool bSame = std::strcmp(szPath, pstate->szWatched) == 0;
    if (bSame && a_bFolder) {
      OSTRACE(OS_LOG_TRACE, "Object is already in use (but this is okay in this instance)...<%s> <%s>", szPath,
              a_szPatterns ? a_szPatterns : "");
    } else if (bSame) {
      OSTRACE(OS_LOG_TRACE, "Object is already in use (but this is okay in this instance)...<%s>", szPath);
    } else {
      OSLOG(OS_LOG_ALWAYS, "Object is already in use...<%s> <%s>", szPath, pstate->szWatched);
    }
    UnlockStartStop(pstate);
    return bSame ? OS_STS_SUCCESS : OS_STS_FAIL;
  }
  if (!OsFileExists(szPath)) {
    OSLOG(OS_LOG_ERROR, a_bFolder ? "Folder not found...<%s>" : "File not found...<%s>", szPath);
    UnlockStartStop(pstate);
    return OS_STS_FILE_NOTFOUND;
  }
  SStrNcpy(pstate->szNamePart, sizeof(pstate->szNamePart), a_szNamePart ? a_szNamePart : "",
           sizeof(pstate->szNamePart) - 1);
  // Stop leaves this at 1, so without the reset a new run would begin with a stop already
  // requested.
  pstate->u8StopRequest.store(0);
  pstate->hStop = OsCreateEventW(nullptr, false, false, nullptr, __FILE__, __LINE__);
  if (pstate->hStop == 0) {
    OSLOG(OS_LOG_ERROR, "monitor>>> CreateEventW failed...<%s>", szPath);
    UnlockStartStop(pstate);
    return OS_STS_FAIL;
  }
  pstate->u8Folder = a_bFolder ? 1 : 0;
  pstate->i32Status.store(OS_STS_SUCCESS);
  char szThreadName[128];
  if (a_bFolder) {
    SplitPatterns(pstate, a_szPatterns);
    SStrCpy(pstate->szWatched, sizeof(pstate->szWatched), szPath);
    SStrCpy(pstate->szWatchFolder, sizeof(pstate->szWatchFolder), szPath);
    PathAppend(pstate->szWatched, sizeof(pstate->szWatched), "*");
    SStrPrintf(szThreadName, sizeof(szThreadName), "monitorfolder-%s", pstate->szNamePart);
  } else {
    SStrCpy(pstate->szWatched, sizeof(pstate->szWatched), szPath);
    SplitWatched(pstate);
    SStrPrintf(szThreadName, sizeof(szThreadName), "monitorfile-%s", pstate->szWatchName);
  }
  // Armed before the first look, so that no change after it is missed; a
  // failure is left to the loop, which reports it.
  Arm(pstate);
  if (a_bFolder) {
    // The list is not asked for, as this is just the first look. What the folder holds now is then
    // marked present, as the baseline for later changes.
    GetChanges(pstate, nullptr);
    OsSyncSpinLock(&pstate->u32RecordsLock);
    for (OsFileMonitorItem* pitem = pstate->pitemFirst; pitem; pitem = pitem->posfilemonitoritemNext) {
      pitem->u32State = OS_FILEMONITOR_PRESENT;
    }
    OsSyncSpinUnlock(&pstate->u32RecordsLock);
  } else {
    FileChanged(pstate);
  }

  COsThread* posthread = OsMemNew(COsThread);
  if (posthread == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...<%s>", szPath);
    // The event and the watch are already open at this point, though no thread is running yet.
    CloseResources(pstate);
    UnlockStartStop(pstate);
    return OS_STS_FAIL;
  }
  // Remembers which run this is. If the number is 4 and the initial call stops the monitor, Stop
  // raises it to 5, and the check further down then leaves the freed thread object alone.
  const int32_t i32Run = pstate->i32Run.load();
  posthread->SetUserWord(i32Run);
  // Stored before the callback runs, so that a stop from inside it finds the thread object and
  // disposes of it.
  pstate->posthreadMonitor.store(posthread);
  pstate->pfncallback = a_pfncallback;
  pstate->pvUser = a_pvUser;
  // No loop runs yet: a stop from the initial call need not wait for one.
  pstate->u8Ended.store(1);
  if (a_pfncallback != nullptr) {
    // The callback runs on the caller's thread with the start-stop lock held. The flag lets it
    // tell this call from later ones through MonitorGetStatus.
    pstate->u8InitialCall.store(1);
    a_pfncallback(a_pod->posfileOwner);
    pstate->u8InitialCall.store(0);
  }
  // Stays success when the initial call has stopped the monitor: the start itself did not fail,
  // there is just no thread left to start.
  EOSSTS eossts = OS_STS_SUCCESS;
  // The initial call may have stopped the monitor, freeing the thread.
  if (pstate->i32Run.load() == i32Run && pstate->posthreadMonitor.load() == posthread) {
    eossts = posthread->Start(szThreadName, MonitorThreadProc, a_pod->posfileOwner);
    if (!a_bFolder) {
      OSTRACE(OS_LOG_TRACE, "file>>> <%s> %llu", szPath, static_cast<unsigned long long>(OsGetCurrentThreadId()));
    }
  }
  UnlockStartStop(pstate);
  return eossts;
}

void Stop(OsFileImplPod* a_pod) {
  OsFileMonitorState* pstate = GetState(a_pod, false);
  if (pstate == nullptr) return;
  if (!LockStartStop(pstate)) return;  // the owner is stopping this monitor already
  if (pstate->szWatched[0] != 0) OSTRACE(OS_LOG_TRACE, "file>>> COsFileImpl::MonitorStop: <%s>", pstate->szWatched);
  const bool bOnMonitorThread = IsCallingThread(pstate->posthreadMonitor.load());
  if (pstate->hStop != 0) {
    // Set before the event is signalled, so that a loop woken by the event already sees the
    // request.
    pstate->u8StopRequest.store(1);
    osp::SyncSet(pstate->hStop);
    // The monitor thread cannot see its own end from inside its callback.
    if (!bOnMonitorThread) {
      const uint64_t u64Start = osp::MonotonicNs();
      while (pstate->u8Ended.load() == 0) {
        // Nanoseconds divided by 1000000 are milliseconds: 5000000000 ns give 5000 and reach the
        // limit.
        if ((osp::MonotonicNs() - u64Start) / 1000000u >= static_cast<uint64_t>(kEndedWaitMs)) {
          OSLOG(OS_LOG_ERROR, "file>>> timeout waiting for monitor thread to exit...");
          break;
        }
        osp::SleepMs(10);
      }
    }
  }
  // From here a loop back from a callback knows it was stopped.
  pstate->i32Run.fetch_add(1);
  // Taken, so that a loop ending on its own cannot free the same one.
  COsThread* posthreadMonitor = pstate->posthreadMonitor.exchange(nullptr);
  COsThread* posthreadEvents = pstate->posthreadEvents.exchange(nullptr);
  // A thread cannot wait for its own end. It is parked instead, and a later start or stop from
  // another thread ends it.
  if (IsCallingThread(posthreadMonitor)) {
    OSTRACE(OS_LOG_TRACE, "MonitorStop, same thread, monitor...");
    KeepLeftover(pstate, 0, posthreadMonitor);
  } else {
    EndThread(posthreadMonitor, kMonitorStopMs);
  }
  if (IsCallingThread(posthreadEvents)) {
    OSTRACE(OS_LOG_TRACE, "MonitorStop, same thread, events...");
    KeepLeftover(pstate, 1, posthreadEvents);
  } else {
    EndThread(posthreadEvents, kEventsStopMs);
  }
  ReapLeftovers(pstate);
  // Comes after the threads are ended, since until then they may still use the event, the link and
  // the folder watch.
  CloseResources(pstate);
  UnlockStartStop(pstate);
}

}  // namespace

// The state is made at the first start and kept across stops until Destroy. The answer is null
// when there is none and none was asked for, or when memory runs out.
OsFileMonitorState* GetState(OsFileImplPod* a_pod, bool a_bCreate) {
  if (a_pod->posfilemonitor == nullptr && a_bCreate) a_pod->posfilemonitor = OsMemNew(OsFileMonitorState);
  return a_pod->posfilemonitor;
}

void Destroy(OsFileImplPod* a_pod) {
  OsFileMonitorState* pstate = a_pod->posfilemonitor;
  if (pstate == nullptr) return;
  Stop(a_pod);
  // Stop has already emptied the thread pointers, so a match here comes from a leftover slot.
  if (IsMonitorThread(pstate)) {
    // Destroyed from its own callback: the thread still runs in the state.
    OSLOG(OS_LOG_ALWAYS, "file>>> monitor destroyed from its own callback, keeping its state...");
    a_pod->posfilemonitor = nullptr;
    return;
  }
  OsMemDelete(pstate);
  a_pod->posfilemonitor = nullptr;
}

}  // namespace cosfilemonitor

// ---------------------------------------------------------------- the object

EOSSTS COsFile::MonitorFile(const char* a_szNamePart, const char* a_szFile, OsFileMonitorCallback a_pfncallback,
                            void* a_pvUser) {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  OsFileImplPod* pod = p->Pod();
  return cosfilemonitor::Start(pod, a_szNamePart, a_szFile, nullptr, a_pfncallback, a_pvUser, false);
}

EOSSTS COsFile::MonitorFolder(const char* a_szNamePart, const char* a_szFolder, const char* a_szPatterns,
                              OsFileMonitorCallback a_pfncallback, void* a_pvUser) {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  OsFileImplPod* pod = p->Pod();
  return cosfilemonitor::Start(pod, a_szNamePart, a_szFolder, a_szPatterns, a_pfncallback, a_pvUser, true);
}

// Each output may be null and is then skipped. Before the first start the answers are 0, an empty
// name, success and null pointers. No lock is taken, so a callback can call this, but the values
// may stem from different moments.
EOSSTS COsFile::MonitorGetStatus(uint8_t* a_pu8InitialCall, char* a_szName, size_t a_sizeName, EOSSTS* a_peosstsStatus,
                                 OsFileMonitorCallback* a_ppfncallback, void** a_ppvUser) {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", OS_STS_FAIL);
  OsFileImplPod* pod = p->Pod();
  const OsFileMonitorState* pstate = pod->posfilemonitor;
  if (a_pu8InitialCall) *a_pu8InitialCall = pstate ? pstate->u8InitialCall.load() : 0;
  if (a_szName && a_sizeName > 0) SStrCpy(a_szName, a_sizeName, pstate ? pstate->szNamePart : "");
  if (a_peosstsStatus) *a_peosstsStatus = pstate ? static_cast<EOSSTS>(pstate->i32Status.load()) : OS_STS_SUCCESS;
  if (a_ppfncallback) *a_ppfncallback = pstate ? pstate->pfncallback : nullptr;
  if (a_ppvUser) *a_ppvUser = pstate ? pstate->pvUser : nullptr;
  return OS_STS_SUCCESS;
}

void COsFile::MonitorStop() {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...");
  OsFileImplPod* pod = p->Pod();
  cosfilemonitor::Stop(pod);
}

void COsFile::Monitor(COsThread* a_posthread) {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...");
  OsFileImplPod* pod = p->Pod();
  OsFileMonitorState* pstate = pod->posfilemonitor;
  if (pstate == nullptr || a_posthread == nullptr) return;
  // The loop is tied to the run number read here; a later stop raises the number in the state, and
  // the two then differ.
  cosfilemonitor::MonitorLoop(pod, a_posthread, pstate->i32Run.load());
}

bool COsFile::MonitorGetChanges(OsFileMonitorItem** a_pposfilemonitoritemList) {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...", false);
  OsFileImplPod* pod = p->Pod();
  OsFileMonitorState* pstate = pod->posfilemonitor;
  // Without a state the caller's list pointer is left untouched.
  if (pstate == nullptr) return false;
  return cosfilemonitor::GetChanges(pstate, a_pposfilemonitoritemList);
}

void COsFile::MonitorFreeChanges(OsFileMonitorItem** a_pposfilemonitoritemList) {
  COsFileImpl* p = GetImpl();
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_posfileimpl is null...");
  OsFileImplPod* pod = p->Pod();
  cosfilemonitor::FreeChanges(pod->posfilemonitor, a_pposfilemonitoritemList);
}
