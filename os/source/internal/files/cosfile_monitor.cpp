/*
 * Turns folder notices into client callbacks with two threads. MonitorLoop waits on the stop
 * handle and the folder watch, queues an event and signals the other thread. EventsLoop waits out
 * the burst, compares the file or folder with what OsFileMonitorState holds, and calls the client
 * when something differs. File mode compares one identity and digest; folder mode compares a list
 * of records under the records lock, and the removed ones are dropped after the callback. Each
 * loop carries the run number it was started for and, when that number has moved on during a
 * callback, leaves the state alone.
 */
#include "internal/files/cosfile_monitor.h"

#include <cstring>

#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "osp_namedsync.h"
#include "osp_time.h"

namespace cosfilemonitor {

namespace {

// The delay before a delivery, so that a burst of notices ends in one.
constexpr int64_t kDeliveryDelayMs = 100;
// How long a loop waits for the other one to reach a flag.
constexpr int64_t kFlagWaitMs = 5000;
// Files up to this size are told apart by their content as well: a second
// write within one tick of the write-time clock keeps time and size.
constexpr uint64_t kDigestLimit = 16u * 1024 * 1024;

// Whole milliseconds, rounded down: 1,999,999 ns counts as 1.
uint64_t ElapsedMs(uint64_t a_u64StartNs) { return (osp::MonotonicNs() - a_u64StartNs) / 1000000u; }

// Polls once a millisecond. The flag is tested before the time, so one that is already set
// succeeds even with a timeout of 0.
bool WaitFlag(const std::atomic<uint8_t>& a_u8Flag, int64_t a_i64TimeoutMs) {
  const uint64_t u64Start = osp::MonotonicNs();
  while (a_u8Flag.load() == 0) {
    if (ElapsedMs(u64Start) >= static_cast<uint64_t>(a_i64TimeoutMs)) return false;
    osp::SleepMs(1);
  }
  return true;
}

// Runs the callback on the calling thread, which may be either of the two. Without a callback the
// answer is success, so EventsLoop carries on as after an ordinary delivery.
EOSSTS CallClient(OsFileImplPod* a_pod) {
  OsFileMonitorCallback pfncallback = a_pod->posfilemonitor->pfncallback;
  return pfncallback ? pfncallback(a_pod->posfileOwner) : OS_STS_SUCCESS;
}

// To be asked after the client returns and before the queue, the records or the flags are touched
// again.
bool Superseded(const OsFileMonitorState* a_pstate, int32_t a_i32Run) { return a_pstate->i32Run.load() != a_i32Run; }

// The watch failed: the client hears of it once through the status.
void ReportFailure(OsFileImplPod* a_pod, int32_t a_i32Run) {
  OsFileMonitorState* pstate = a_pod->posfilemonitor;
  pstate->i32Status.store(OS_STS_FILE_NOTFOUND);
  CallClient(a_pod);
  // The client may have stopped the monitor during the call, and u8Ended may then belong to a
  // newer run.
  if (!Superseded(pstate, a_i32Run)) pstate->u8Ended.store(1);
}

// The patterns fill the array from the front: the first NULL ends them, and a full array is ended
// by the index. SStrWildcardMatch answers 0 for a match, as strcmp does. Without patterns no name
// matches.
bool MatchesPattern(const OsFileMonitorState* a_pstate, const char* a_szNameLower) {
  for (int i = 0; i < kFileMonitorPatterns && a_pstate->aszPattern[i] != nullptr; ++i) {
    if (SStrWildcardMatch(a_pstate->aszPattern[i], a_szNameLower) == 0) return true;
  }
  return false;
}

// The link is read before its item is freed. Clearing the head at the end makes a second call find
// an empty chain.
void FreeChain(OsFileMonitorItem** a_ppitem) {
  OsFileMonitorItem* pitem = *a_ppitem;
  while (pitem != nullptr) {
    OsFileMonitorItem* pitemNext = pitem->posfilemonitoritemNext;
    OsMemFree(pitem, __FILE__, __LINE__, OS_LOG_MEM, true);
    pitem = pitemNext;
  }
  *a_ppitem = nullptr;
}

// The zeroed link lets a new item be appended as the tail as it is. NULL when there is no memory.
OsFileMonitorItem* NewItem() {
  void* pv = OsMemAlloc(sizeof(OsFileMonitorItem), __FILE__, __LINE__, OS_LOG_MEM, true, "OsFileMonitorItem");
  if (pv != nullptr) std::memset(pv, 0, sizeof(OsFileMonitorItem));
  return static_cast<OsFileMonitorItem*>(pv);
}

// The delay before a delivery. Notices in it only add to what is delivered,
// so they do not end it; a stop does. False when the thread is to stop.
bool Delay(COsThread* a_posthread) {
  const uint64_t u64Start = osp::MonotonicNs();
  for (;;) {
    const uint64_t u64Elapsed = ElapsedMs(u64Start);
    if (u64Elapsed >= static_cast<uint64_t>(kDeliveryDelayMs)) return true;
    // Waits just for the rest: woken by a notice after 30 ms, it waits 70 more, so that repeated
    // signals neither shorten nor stretch the 100 ms.
    a_posthread->WaitEvent(static_cast<int32_t>(kDeliveryDelayMs - static_cast<int64_t>(u64Elapsed)), __FILE__,
                           __LINE__);
    if (a_posthread->GetRunRequest() != 1) return false;
  }
}

// The user word holds the run number that MonitorLoop set before Start, so the thread keeps the
// number it was made for even when i32Run moves on.
int32_t EventsThreadProc(COsThread* a_posthread) {
  auto* posfile = static_cast<COsFile*>(a_posthread->GetArg());
  EventsLoop(COsFileImpl::Of(*posfile)->Pod(), a_posthread, a_posthread->GetUserWord());
  a_posthread->Exit();
  return 0;
}

}  // namespace

// An id of 0 matches no caller, so an object without a thread id is not mistaken for the current
// thread.
bool IsCallingThread(COsThread* a_posthread) {
  if (a_posthread == nullptr) return false;
  const uint64_t u64Id = a_posthread->GetThreadId();
  return u64Id != 0 && u64Id == OsGetCurrentThreadId();
}

// The thread is stopped before its object goes, since its procedure works through that object.
// NULL is accepted, so the result of an exchange can be passed straight in.
void EndThread(COsThread* a_posthread, int32_t a_i32TimeoutMs) {
  if (a_posthread == nullptr) return;
  a_posthread->Stop(false, a_i32TimeoutMs);
  OsMemDelete(a_posthread);
}

bool ReadContent(const char* a_szPath, uint16_t* a_pu16Checksum, uint8_t a_au8Digest[32]) {
  char* szContent = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile(a_szPath, &szContent, true, 0, &u32Read, -1) != OS_STS_SUCCESS || szContent == nullptr) {
    // The outputs are untouched on failure; a caller must not use them then.
    return false;
  }
  *a_pu16Checksum = OsMemChecksum(szContent, u32Read);
  OsSha256Context ctx;
  OsSha256Init(&ctx);
  OsSha256Update(&ctx, szContent, u32Read);
  OsSha256Final(&ctx, a_au8Digest);
  OsMemFree(szContent, __FILE__, __LINE__, OS_LOG_MEM, true);
  return true;
}

bool FileChanged(OsFileMonitorState* a_pstate) {
  osp::FileIdentity fileidentity;
  // A file that cannot be looked up counts as absent, so a removal shows up as a changed identity
  // and not as an error.
  if (osp::FileIdentityGet(a_pstate->szWatched, &fileidentity) != 0) fileidentity.bExists = false;
  uint8_t au8Digest[32] = {};
  uint16_t u16Checksum = 0;
  // No content is read for a missing file or one above 16 MiB; for these the identity alone
  // decides, and the digest stays zero.
  const bool bDigest = fileidentity.bExists && fileidentity.u64Size <= kDigestLimit &&
                       ReadContent(a_pstate->szWatched, &u16Checksum, au8Digest);
  // Gaining or losing the digest is a change in itself, for example when a file grows past the
  // limit. The digests are compared just when both exist.
  const bool bChanged = !osp::FileIdentityEqual(fileidentity, a_pstate->fileidentity) || bDigest != a_pstate->bDigest ||
                        (bDigest && std::memcmp(au8Digest, a_pstate->au8Digest, sizeof(au8Digest)) != 0);
  // Kept even when nothing changed: the next call compares with this state, not with the last one
  // delivered.
  a_pstate->fileidentity = fileidentity;
  a_pstate->bDigest = bDigest;
  std::memcpy(a_pstate->au8Digest, au8Digest, sizeof(au8Digest));
  return bChanged;
}

// An open watch is kept together with the notices already waiting in it; reopening would lose
// those that came between the start and the loop.
bool Arm(OsFileMonitorState* a_pstate) {
  if (osp::FolderWatchIsOpen(&a_pstate->folderwatch)) return true;
  return osp::FolderWatchOpen(&a_pstate->folderwatch, a_pstate->szWatchFolder) == 0;
}

// Works in three passes: reset the marks, match the folder's files against the records, then mark
// the records without a file as removed. File mode has no records and answers true at once. A list
// passed in receives copies, which the caller gives back through FreeChanges.
bool GetChanges(OsFileMonitorState* a_pstate, OsFileMonitorItem** a_ppitemList) {
  if (a_pstate->u8Folder == 0) return true;
  // Held until the copies are made, file reading included, so that no other holder of the lock
  // meets half-updated states.
  OsSyncSpinLock(&a_pstate->u32RecordsLock);
  // The states tell what this scan found; removed records stay removed
  // until they are dropped.
  for (OsFileMonitorItem* pitem = a_pstate->pitemFirst; pitem; pitem = pitem->posfilemonitoritemNext) {
    // A record whose mark is still 0 after the scan has no file any more.
    pitem->u8Seen = 0;
    if (pitem->u32State != OS_FILEMONITOR_REMOVED) pitem->u32State = OS_FILEMONITOR_PRESENT;
  }
  bool bChanged = false;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(a_pstate->szWatched, &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    if (std::strcmp(osfileinfo.szNameLower, ".") == 0 || std::strcmp(osfileinfo.szNameLower, "..") == 0) continue;
    if (osfileinfo.u32Type != OS_FILEINFO_FILE || !MatchesPattern(a_pstate, osfileinfo.szNameLower)) continue;

    // When the search finds nothing, pitemLast is left at the tail, where the new record is hung;
    // it stays NULL for an empty list.
    OsFileMonitorItem* pitemLast = nullptr;
    OsFileMonitorItem* pitem = a_pstate->pitemFirst;
    for (; pitem; pitem = pitem->posfilemonitoritemNext) {
      pitemLast = pitem;
      if (osfileinfo.szFullPath[0] != 0 && std::strcmp(pitem->szFullPath, osfileinfo.szFullPath) == 0) break;
    }
    uint16_t u16Checksum = 0;
    uint8_t au8Digest[32];
    if (pitem != nullptr) {
      // A file that cannot be read now is left as it was for this scan.
      pitem->u8Seen = 1;
      // The old digest is kept too, so a change made meanwhile still shows in the next scan that
      // can read the file.
      if (!ReadContent(pitem->szFullPath, &u16Checksum, au8Digest)) continue;
      // A file that comes back reuses its removed record and counts as added, even with its old
      // content. Comparing digests first would report an identical file as no change.
      if (pitem->u32State == OS_FILEMONITOR_REMOVED) {
        pitem->u32State = OS_FILEMONITOR_ADDED;
        bChanged = true;
      } else if (std::memcmp(au8Digest, pitem->au8Digest, sizeof(au8Digest)) != 0) {
        pitem->u32State = OS_FILEMONITOR_CHANGED;
        bChanged = true;
      }
      pitem->u16Checksum = u16Checksum;
      std::memcpy(pitem->au8Digest, au8Digest, sizeof(au8Digest));
      continue;
    }
    pitem = NewItem();
    if (pitem == nullptr) {
      OSLOG(OS_LOG_ERROR, "monitor>>> OsMemAlloc failed...");
      // The pass for removed records is skipped on this way out: an unseen record may simply not
      // have been reached. The caller's list stays as it came.
      OsSyncSpinUnlock(&a_pstate->u32RecordsLock);
      OsFileFindClose(&osfileinfo);
      return true;
    }
    if (OsFilePathCopy(pitem->szFullPath, sizeof(pitem->szFullPath), osfileinfo.szFullPath) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ALWAYS, "buffer overflow...%u <%s>", static_cast<unsigned>(std::strlen(osfileinfo.szFullPath)),
            osfileinfo.szFullPath);
      // The emptied name makes the test below drop the item, so a cut path is not recorded.
      pitem->szFullPath[0] = 0;
    }
    pitem->u8Seen = 1;
    pitem->u32State = OS_FILEMONITOR_ADDED;
    // An unreadable new file gets no record, so a later scan can still report it as added.
    if (pitem->szFullPath[0] == 0 || !ReadContent(pitem->szFullPath, &u16Checksum, au8Digest)) {
      if (pitem->szFullPath[0] == 0) OSLOG(OS_LOG_ERROR, "empty filename...");
      OsMemFree(pitem, __FILE__, __LINE__, OS_LOG_MEM, true);
      continue;
    }
    pitem->u16Checksum = u16Checksum;
    std::memcpy(pitem->au8Digest, au8Digest, sizeof(au8Digest));
    if (pitemLast != nullptr) {
      pitemLast->posfilemonitoritemNext = pitem;
    } else {
      a_pstate->pitemFirst = pitem;
    }
    bChanged = true;
  }
  OsFileFindClose(&osfileinfo);
  for (OsFileMonitorItem* pitem = a_pstate->pitemFirst; pitem; pitem = pitem->posfilemonitoritemNext) {
    // A record that was already removed is passed over, so one removal counts as a change once.
    if (pitem->u8Seen == 0 && pitem->u32State != OS_FILEMONITOR_REMOVED) {
      pitem->u32State = OS_FILEMONITOR_REMOVED;
      pitem->u8Seen = 1;
      bChanged = true;
    }
  }
  if (a_ppitemList != nullptr) {
    // Whatever the list held is freed first, so the caller's pointer must be NULL or a list from
    // an earlier call.
    FreeChain(a_ppitemList);
    OsFileMonitorItem** ppitemTail = a_ppitemList;
    for (OsFileMonitorItem* pitem = a_pstate->pitemFirst; pitem; pitem = pitem->posfilemonitoritemNext) {
      OsFileMonitorItem* pitemCopy = NewItem();
      if (pitemCopy == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "OsMemNew filed...");
        // The list is cut short here but still ends in NULL, so it can be walked and freed as
        // usual.
        break;
      }
      std::memcpy(pitemCopy, pitem, sizeof(*pitemCopy));
      // The copied link points into the live records; left in place, freeing the copies would free
      // those as well.
      pitemCopy->posfilemonitoritemNext = nullptr;
      *ppitemTail = pitemCopy;
      ppitemTail = &pitemCopy->posfilemonitoritemNext;
    }
  }
  OsSyncSpinUnlock(&a_pstate->u32RecordsLock);
  return bChanged;
}

// The caller's list is freed outside the lock, as it holds copies. A NULL state frees just that
// list.
void FreeChanges(OsFileMonitorState* a_pstate, OsFileMonitorItem** a_ppitemList) {
  if (a_ppitemList != nullptr) FreeChain(a_ppitemList);
  if (a_pstate == nullptr) return;
  OsSyncSpinLock(&a_pstate->u32RecordsLock);
  // Walks by the address of the link, so the first record needs no case of its own. After an
  // unlink the address stays, since it already leads to the next record.
  OsFileMonitorItem** ppitem = &a_pstate->pitemFirst;
  while (*ppitem != nullptr) {
    OsFileMonitorItem* pitem = *ppitem;
    if (pitem->u32State == OS_FILEMONITOR_REMOVED) {
      *ppitem = pitem->posfilemonitoritemNext;
      OsMemFree(pitem, __FILE__, __LINE__, OS_LOG_MEM, true);
    } else {
      ppitem = &pitem->posfilemonitoritemNext;
    }
  }
  OsSyncSpinUnlock(&a_pstate->u32RecordsLock);
}

// Drops the records in whatever state they are, unlike FreeChanges.
void FreeRecords(OsFileMonitorState* a_pstate) {
  OsSyncSpinLock(&a_pstate->u32RecordsLock);
  FreeChain(&a_pstate->pitemFirst);
  OsSyncSpinUnlock(&a_pstate->u32RecordsLock);
}

void MonitorLoop(OsFileImplPod* a_pod, COsThread* a_posthreadSelf, int32_t a_i32Run) {
  OsFileMonitorState* pstate = a_pod->posfilemonitor;
  OSTRACE(OS_LOG_TRACE, "file>>> COsFileImpl::Monitor: %llu %s",
          static_cast<unsigned long long>(OsGetCurrentThreadId()), pstate->szWatched);
  pstate->u8Ended.store(0);

  COsLnk* poslnk = OsMemNew(COsLnk, static_cast<uint32_t>(sizeof(OsFileMonitorEvent)), 16u, nullptr);
  if (poslnk == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return;
  }
  // EventsLoop loads this pointer once at its beginning, so the queue must be in place before the
  // thread starts.
  pstate->poslnkEvents.store(poslnk);
  pstate->u8EventsStarted.store(0);
  COsThread* posthreadEvents = OsMemNew(COsThread);
  if (posthreadEvents == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    pstate->poslnkEvents.store(nullptr);
    OsMemDelete(poslnk);
    return;
  }
  posthreadEvents->SetUserWord(a_i32Run);
  pstate->posthreadEvents.store(posthreadEvents);
  if (posthreadEvents->Start("COsFileImpl::Monitor(events)", EventsThreadProc, a_pod->posfileOwner) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Start failed...");
    // Each pointer is withdrawn before its object is deleted, so the state does not name a freed
    // object.
    pstate->posthreadEvents.store(nullptr);
    OsMemDelete(posthreadEvents);
    pstate->poslnkEvents.store(nullptr);
    OsMemDelete(poslnk);
    return;
  }
  // Waits five seconds at most; the loop goes on with either answer.
  WaitFlag(pstate->u8EventsStarted, kFlagWaitMs);
  pstate->i32Status.store(OS_STS_SUCCESS);

  // The start found the file and armed the notices before this thread ran:
  // a file removed since then is a change to report, not a failed watch.
  if (pstate->u8Folder == 0 && !pstate->fileidentity.bExists) {
    osp::FileIdentity fileidentity;
    // The kept state says the file was missing, but it may have appeared since, so it is looked up
    // afresh before the watch is given up.
    if (osp::FileIdentityGet(pstate->szWatched, &fileidentity) != 0 || !fileidentity.bExists) {
      OSLOG(OS_LOG_ERROR, "monitor>>> CreateFileW failed...<%s>", pstate->szWatched);
      pstate->i32Status.store(OS_STS_FILE_NOTFOUND);
      CallClient(a_pod);
      if (Superseded(pstate, a_i32Run)) return;
      // The exchange takes the pointer out in one step, so that two threads cannot both end and
      // free the same object.
      EndThread(pstate->posthreadEvents.exchange(nullptr), 5000);
      pstate->u8Ended.store(1);
      return;
    }
  }
  OSTRACE(OS_LOG_TRACE, "monitor>>> begin...<%s>", pstate->szWatched);
  if (!Arm(pstate)) {
    OSLOG(OS_LOG_ERROR, "monitor>>> FindFirstChangeNotificationW failed...<%s>", pstate->szWatched);
    ReportFailure(a_pod, a_i32Run);
    return;
  }
  uint8_t u8First = 1;
  for (;;) {
    if (pstate->u8StopRequest.load() != 0 || a_posthreadSelf->GetRunRequest() != 1) break;
    // The stop event and the notices, nothing else: a stop always wakes it.
    const int aiHandles[2] = {pstate->hStop, pstate->folderwatch.iFd};
    const int iWait = osp::SyncWaitAny(aiHandles, 2, -1, nullptr);
    // Index 1 is the folder watch; 0, the stop handle, and an error both end the loop. The flag is
    // tested again because a stop may have come during the wait.
    if (pstate->u8StopRequest.load() != 0 || iWait != 1 || a_posthreadSelf->GetRunRequest() != 1) break;
    bool bNamed = false;
    bool bGone = false;
    // File mode passes the watched name, and notices that leave bNamed false are skipped below.
    // Folder mode passes no name and leaves the choice to the patterns in GetChanges.
    const int iError =
        osp::FolderWatchDrain(&pstate->folderwatch, pstate->u8Folder ? nullptr : pstate->szWatchName, &bNamed, &bGone);
    if (iError != 0 || bGone) {
      OSLOG(OS_LOG_ERROR, "monitor>>> FindNextChangeNotification failed...<%s>", pstate->szWatched);
      ReportFailure(a_pod, a_i32Run);
      return;
    }
    if (!bNamed) continue;
    // One waiting event covers every notice before the events thread takes
    // the state, so the queue never holds more than one.
    if (poslnk->IsEmpty()) {
      OsFileMonitorEvent osfilemonitorevent{};
      osfilemonitorevent.u8First = u8First;
      // Cleared once an event has taken it, so one event of a run carries the mark.
      u8First = 0;
      poslnk->Add(&osfilemonitorevent);
    }
    // Signalled even when an event was already queued: an extra wake finds the queue empty and
    // goes back to waiting.
    posthreadEvents->SignalEvent(true);
  }
  OSTRACE(OS_LOG_TRACE, "monitor>>> end...<%s>", pstate->szWatched);
  // Comes last, because after a cancel EventsLoop waits for this flag.
  pstate->u8Ended.store(1);
}

void EventsLoop(OsFileImplPod* a_pod, COsThread* a_posthreadSelf, int32_t a_i32Run) {
  OsFileMonitorState* pstate = a_pod->posfilemonitor;
  COsLnk* poslnk = pstate->poslnkEvents.load();
  // Set after the queue pointer is loaded, as MonitorLoop waits for this flag before it goes on.
  pstate->u8EventsStarted.store(1);
  while (a_posthreadSelf->GetRunRequest() == 1) {
    a_posthreadSelf->WaitEvent(-1, __FILE__, __LINE__);
    if (a_posthreadSelf->GetRunRequest() != 1) return;
    // Goes round until the queue is empty, so an event queued during a delivery is handled without
    // another wake.
    for (;;) {
      if (poslnk->GetFirst("COsFileImpl::MonitorEvents", __FILE__, __LINE__, true, false) == nullptr) {
        // GetFirst leaves the list locked with or without an item, so both branches unlock, here
        // before the wait and below before the delay.
        poslnk->Unlock();
        break;
      }
      poslnk->Unlock();
      if (!Delay(a_posthreadSelf)) return;
      // Taken before the state is read: a notice after this gets a delivery
      // of its own.
      poslnk->Remove(nullptr, true, true);
      const bool bChanged = pstate->u8Folder ? GetChanges(pstate, nullptr) : FileChanged(pstate);
      // Notices that leave no difference from the kept state end here without a callback.
      if (!bChanged) continue;
      // The process is shutting down.
      if (g_poscfg == nullptr) return;
      // Stored before the call, so the client can read it in the callback. A removed file gives
      // OS_STS_FILE_NOTFOUND, yet the monitor runs on and can report its return, since the watch
      // is on the folder.
      pstate->i32Status.store((pstate->u8Folder || pstate->fileidentity.bExists) ? OS_STS_SUCCESS
                                                                                 : OS_STS_FILE_NOTFOUND);
      pstate->u8InitialCall.store(0);
      const EOSSTS eossts = CallClient(a_pod);
      // Stopped from inside the callback: the queue and records are gone.
      if (Superseded(pstate, a_i32Run)) return;
      // After the callback, so that removed records are still there while the client runs.
      FreeChanges(pstate, nullptr);
      if (eossts == OS_STS_CANCEL) {
        // The monitor thread wakes on the stop event and ends by itself; its
        // object is freed by MonitorStop, never from here.
        pstate->u8StopRequest.store(1);
        // Follows the flag, so the monitor thread finds the request when it wakes.
        osp::SyncSet(pstate->hStop);
        WaitFlag(pstate->u8Ended, kFlagWaitMs);
        return;
      }
    }
  }
}

// The state must exist before this thread starts, since MonitorLoop uses it without a test.
int32_t MonitorThreadProc(COsThread* a_posthread) {
  auto* posfile = static_cast<COsFile*>(a_posthread->GetArg());
  MonitorLoop(COsFileImpl::Of(*posfile)->Pod(), a_posthread, a_posthread->GetUserWord());
  a_posthread->Exit();
  return 0;
}

}  // namespace cosfilemonitor
