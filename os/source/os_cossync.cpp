/*
 * Implements a spin lock on a plain 32-bit word and, on top of it, event and mutex objects that
 * can be named, joined into a group and waited on together with a process. Each COsSync call
 * checks its implementation pointer and usually the object type, then hands over to COsSyncImpl,
 * which drives the osp layer. An object must be created or opened before it can be waited on, set
 * or released, and closing zeroes it so that it can be used again. Group members share a mapped
 * record of handles and names, guarded by the spin lock; a wait works on a private copy of it.
 */
#include "os_cossync.h"

#include "osp_pthread.h"

// The word is 0 when free and 1 when held. The lock keeps no owner and is not recursive, so a
// thread that takes it twice spins forever. Acquire order here pairs with the release in
// OsSyncSpinUnlock, so the next holder sees what the last one wrote.
EOSSTS OsSyncSpinLock(volatile uint32_t* a_pu32Lock) {
  for (;;) {
    // Set anew on each turn, because a failed exchange overwrites it with the value found; left at
    // 1, the next try would "succeed" on a held lock.
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(a_pu32Lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return OS_STS_SUCCESS;
    }
    // Gives up the processor between tries, so that a holder waiting to run can get on and
    // release.
    osp::ThreadYield();
  }
}

// One try only: a held lock is an ordinary answer, OS_STS_BUSY, and the caller must not unlock
// after it.
EOSSTS OsSyncSpinLockNoWait(volatile uint32_t* a_pu32Lock) {
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(a_pu32Lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return OS_STS_SUCCESS;
  }
  return OS_STS_BUSY;
}

// Frees the word whoever holds it, so only the holder may call this.
void OsSyncSpinUnlock(volatile uint32_t* a_pu32Lock) { __atomic_exchange_n(a_pu32Lock, 0u, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------------------
// Synchronisation objects.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal/core/cosfile_use.h"
#include "internal/core/cosimpl.h"
#include "internal/core/cossync_group.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "osp_lasterror.h"
#include "osp_namedsync.h"
#include "osp_process.h"

namespace {

// Indexed by the value of EOSSYNCTYPE; the order must follow that enumeration, and a new type
// needs its text here.
const char* const s_aszSyncType[] = {"Undefined", "Event", "Mutex", "Last"};

const char* TypeName(EOSSYNCTYPE a_eossynctype) {
  // The range test keeps a bad value from a caller from reading outside the table.
  return (a_eossynctype >= OS_SYNCTYPE_UNDEFINED && a_eossynctype <= OS_SYNCTYPE_LAST) ? s_aszSyncType[a_eossynctype]
                                                                                       : "?";
}

// The kernel name: the name itself when it has the namespace prefix.
void KernelName(char* a_szDst, size_t a_sizeDst, const char* a_szName) {
  // The prefix is matched without regard to case, so "global\x" is taken as it stands and not
  // prefixed a second time.
  if (StrStartsWith(a_szName, "Global\\", true)) {
    SStrNcpy(a_szDst, a_sizeDst, a_szName, a_sizeDst - 1);
  } else {
    // The 8 is the seven characters of the prefix plus the terminator. With a 512-byte buffer at
    // most 504 bytes of the name are used, and 7 + 504 + 1 = 512 just fits; a longer name is cut
    // instead of failing the format.
    SStrPrintf(a_szDst, a_sizeDst, "Global\\%.*s", static_cast<int>(a_sizeDst - 8), a_szName);
  }
}

}  // namespace

// The state behind one COsSync. It must stay plain data, since Close wipes it with memset; a
// member with a constructor or owned memory of its own would break that. Only the shared group
// record is locked; the object's own fields have no guard against use from several threads.
class COsSyncImpl {
 public:
  EOSSTS Create(EOSSYNCTYPE a_eossynctype, const char* a_szName, const char* a_szGroup, int32_t a_i32Trace);
  EOSSTS Open(EOSSYNCTYPE a_eossynctype, const char* a_szName);
  EOSSTS IncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess);
  EOSSTS Wait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName);
  EOSSTS Set();
  EOSSTS Reset();
  // The checks that set and reset share; a wrong type is logged at the level given.
  EOSSTS CheckEventInUse(EOSLOGFLAG a_eoslogflagType);
  EOSSTS MutexRelease(const char* a_szName);
  void Close();

  bool CreatorThreadCheck();
  OsSyncHandle MakeHandle(bool a_bOpenOnly);
  bool CopyAlloc();
  void CopyFree();

  // Tells whether the object is in use: Create and Open refuse unless it is undefined, and the
  // zero left by Close has to mean exactly that.
  EOSSYNCOPEN m_eossyncopen;
  EOSSYNCNAMING m_eossyncnaming;
  char m_szName[512];
  char m_szGroup[512];
  uint64_t m_u64ProcessId;
  // The thread that called Create or Open; CreatorThreadCheck compares against it for mutexes.
  uint64_t m_u64CreatorThreadId;
  EOSSYNCTYPE m_eossynctype;
  bool m_bReady;
  OsSyncHandle m_hSync;
  // The process that Wait watches beside the sync object, or 0 for none.
  OsSyncHandle m_hProcess;
  // Our index in the shared record; kGroupMembers, one past the last index, means that no slot was
  // claimed.
  uint64_t m_u64GroupSlot;
  // The mapped record, seen by all members of the group; null for an object without a group. Its
  // handles and names are touched only under its u32Lock.
  cossync::OsSyncGroup* m_possyncgroupShared;
  // Private snapshot filled by Wait, so that the shared lock need not be held while waiting.
  cossync::OsSyncGroup* m_possyncgroupCopy;
  // True when the caller supplied m_hProcess; such a handle stays the caller's and is not closed
  // here.
  bool m_bBorrowed;
  // Linux: the record's descriptor and path, and where the copy came from.
  int m_iGroupFd;
  bool m_bCopyTracked;
  char m_szGroupPath[512];
};

// Events pass from any thread. A mutex belongs to the thread that acquired it, so its use is tied
// to the thread that created or opened this object.
bool COsSyncImpl::CreatorThreadCheck() {
  if (m_eossynctype != OS_SYNCTYPE_MUTEX) return true;
  const uint64_t u64Thread = OsGetCurrentThreadId();
  if (u64Thread == m_u64CreatorThreadId) return true;
  OSLOG(OS_LOG_ERROR, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu",
        static_cast<unsigned long long>(u64Thread), static_cast<unsigned long long>(m_u64CreatorThreadId));
  return false;
}

// Makes or opens the kernel object for the type and name already stored in the members, so Create
// and Open must fill those in first. Returns 0 on failure, after logging it.
OsSyncHandle COsSyncImpl::MakeHandle(bool a_bOpenOnly) {
  bool bExisted = false;
  OsSyncHandle h = 0;
  if (m_eossynctype == OS_SYNCTYPE_EVENT) {
    if (m_szName[0] == '\0') {
      // An unnamed event is private to this object: it starts unset and is not manual-reset, so a
      // successful wait consumes the signal. The named kinds below are made without manual reset
      // too.
      h = osp::SyncEventCreate(false, false);
    } else {
      char szKernel[512];
      KernelName(szKernel, sizeof(szKernel), m_szName);
      h = osp::NamedSyncCreate(osp::SyncKind::Event, szKernel, a_bOpenOnly, false, &bExisted);
    }
    if (h == 0) OSLOG(OS_LOG_ERROR, "sync>>> CreateEvent failed...");
  } else if (m_eossynctype == OS_SYNCTYPE_MUTEX) {
    char szKernel[512];
    KernelName(szKernel, sizeof(szKernel), m_szName);
    h = osp::NamedSyncCreate(osp::SyncKind::Mutex, szKernel, a_bOpenOnly, false, &bExisted);
    if (h == 0) OSLOG(OS_LOG_ERROR, "sync>>> CreateMutex failed...");
  } else {
    OSLOG(OS_LOG_ALWAYS, "sync>>> unrecognized m_eossynctype...%d", static_cast<int>(m_eossynctype));
  }
  char szRefused[512];
  char szReason[64];
  // Asked whether or not the object was made, so that a change of folder is logged even when the
  // creation failed.
  if (osp::NamedSyncFolderNotice(szRefused, sizeof(szRefused), szReason, sizeof(szReason))) {
    char szFolder[512] = "";
    osp::NamedSyncFolder(szFolder, sizeof(szFolder));
    OSLOG(OS_LOG_ALWAYS, "sync>>> the shared folder of named objects is not safe (%s), using our own...<%s> <%s>",
          szReason, szRefused, szFolder);
  }
  return h;
}

// The choice of allocator is remembered in m_bCopyTracked, because the memory manager may come up
// or go away before CopyFree runs and each block must go back to where it came from.
bool COsSyncImpl::CopyAlloc() {
  // Tracked when the memory manager is up; the library may sync before it.
  m_bCopyTracked = g_posmem != nullptr;
  void* pv = m_bCopyTracked
                 ? OsMemAlloc(sizeof(cossync::OsSyncGroup), __FILE__, __LINE__, OS_LOG_MEM, true, "OsSyncGroup")
                 : std::calloc(1, sizeof(cossync::OsSyncGroup));
  m_possyncgroupCopy = static_cast<cossync::OsSyncGroup*>(pv);
  return pv != nullptr;
}

void COsSyncImpl::CopyFree() {
  if (m_possyncgroupCopy == nullptr) return;
  if (m_bCopyTracked) {
    OsMemFree(m_possyncgroupCopy, __FILE__, __LINE__, OS_LOG_MEM, true);
  } else {
    std::free(m_possyncgroupCopy);
  }
  m_possyncgroupCopy = nullptr;
}

// The arguments are checked before any member changes, so a refused call leaves an object already
// in use intact. From the point where m_eossyncopen is set, a failure goes through Close, which
// returns the object to its unused state. The trace argument is only logged.
EOSSTS COsSyncImpl::Create(EOSSYNCTYPE a_eossynctype, const char* a_szName, const char* a_szGroup, int32_t a_i32Trace) {
  OSTRACE(OS_LOG_TRACE, "sync>>> Create(%s,%s,%s,%d)", TypeName(a_eossynctype), a_szName ? a_szName : "null",
          a_szGroup ? a_szGroup : "null", a_i32Trace);
  const bool bNamed = a_szName != nullptr && a_szName[0] != '\0';
  const bool bGroup = a_szGroup != nullptr && a_szGroup[0] != '\0';
  if (bGroup && !bNamed) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> cannot specify a group for an unnamed event...");
    return OS_STS_FAIL;
  }
  if (a_eossynctype == OS_SYNCTYPE_MUTEX && !bNamed) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> a mutex must have a name...");
    return OS_STS_FAIL;
  }
  if (m_eossyncopen != OS_SYNCOPEN_UNDEFINED) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> this object is already in use...");
    return OS_STS_FAIL;
  }

  // Marked in use before anything is acquired; the failure paths below rely on Close to undo this
  // along with the rest.
  m_eossyncopen = OS_SYNCOPEN_CREATE;
  m_eossynctype = a_eossynctype;
  m_u64CreatorThreadId = OsGetCurrentThreadId();
  SStrCpy(m_szName, sizeof(m_szName), bNamed ? a_szName : "");
  SStrCpy(m_szGroup, sizeof(m_szGroup), bGroup ? a_szGroup : "");
  // A group implies a name, as checked above, so the group is tested first: name and group give
  // GROUP, a name alone NAMED, neither UNNAMED.
  m_eossyncnaming = bGroup ? OS_SYNCNAMING_GROUP : (bNamed ? OS_SYNCNAMING_NAMED : OS_SYNCNAMING_UNNAMED);

  m_hSync = MakeHandle(false);
  if (m_hSync == 0) {
    Close();
    return OS_STS_FAIL;
  }

  // Without a group there is no shared record: the object is complete with its handle, and Wait
  // uses that handle alone.
  if (!bGroup) {
    osp::SetLastError(0);
    m_bReady = true;
    return OS_STS_SUCCESS;
  }

  // The record: in the folder of RootCommonDirectory, under the group name.
  char szFolder[512];
  cossync::GroupFolder(szFolder, sizeof(szFolder));
  // With no folder configured the group name itself is the path; otherwise it is appended to the
  // folder. A path that does not fit fails the creation instead of mapping a cut name.
  const EOSSTS eosstsPath = szFolder[0] == '\0'
                                ? cosfileuse::PathCopy(m_szGroupPath, sizeof(m_szGroupPath), m_szGroup)
                                : (SStrCpy(m_szGroupPath, sizeof(m_szGroupPath), szFolder) == 0
                                       ? cosfileuse::PathAppend(m_szGroupPath, sizeof(m_szGroupPath), m_szGroup)
                                       : OS_STS_FAIL);
  if (eosstsPath != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", m_szName, m_szGroup);
    Close();
    return OS_STS_FAIL;
  }
  // Allocated before the record is mapped, so that whenever m_possyncgroupShared is set Wait has a
  // buffer to copy into.
  if (!CopyAlloc()) {
    OSLOG(OS_LOG_ERROR, "sync>>> OsMemAlloc failed...");
    Close();
    return OS_STS_FAIL;
  }
  bool bCreated = false;
  // Must be set before the first failure that follows mapping: the zero it held until now is a
  // valid index, and Close would take it for our slot.
  m_u64GroupSlot = cossync::kGroupMembers;  // no slot yet
  m_possyncgroupShared = cossync::GroupMap(m_szGroupPath, &m_iGroupFd, &bCreated);
  if (m_possyncgroupShared == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", m_szName, m_szGroup);
    Close();
    return OS_STS_FAIL;
  }

  // Held from the size check to the claim of a slot, so that two members cannot take the same free
  // one.
  OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
  if (bCreated) {
    m_possyncgroupShared->u64Size = cossync::kGroupSize;
  } else if (m_possyncgroupShared->u64Size < cossync::kGroupSize) {
    // Released before Close, which takes the same lock again and would otherwise spin on itself.
    // The same holds for the full group below.
    OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
    OSLOG(OS_LOG_ALWAYS, "sync>>> mismatch detected in OsSyncGroup...%d < %d",
          static_cast<int>(m_possyncgroupShared->u64Size), static_cast<int>(cossync::kGroupSize));
    Close();
    return OS_STS_FAIL;
  }
  for (uint32_t u32 = 0; u32 < cossync::kGroupMembers; ++u32) {
    // A handle of 0 marks a free slot, and the first one is taken: with slots 0 and 1 in use and 2
    // free, this object becomes member 2, even if 3 is in use.
    if (m_possyncgroupShared->au32Handle[u32] == 0) {
      m_possyncgroupShared->au32Handle[u32] = static_cast<uint32_t>(m_hSync);
      SStrCpy(m_possyncgroupShared->aszName[u32], sizeof(m_possyncgroupShared->aszName[u32]), m_szName);
      m_u64GroupSlot = u32;
      OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
      osp::SetLastError(0);
      m_bReady = true;
      return OS_STS_SUCCESS;
    }
  }
  OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
  OSLOG(OS_LOG_ALWAYS, "sync>>> m_possyncgroupShared is full...<%s> <%s>", m_szName, m_szGroup);
  Close();
  return OS_STS_FAIL;
}

// Attaches to an existing named object and never joins a group, so a later Wait covers only this
// object and the watched process. Misuse answers OS_STS_FAIL, while any failure to get the handle
// answers OS_STS_FILE_NOTFOUND.
EOSSTS COsSyncImpl::Open(EOSSYNCTYPE a_eossynctype, const char* a_szName) {
  OSTRACE(OS_LOG_TRACE, "sync>>> Open(%s,%s)", TypeName(a_eossynctype), a_szName ? a_szName : "null");
  if (a_szName == nullptr || a_szName[0] == '\0') {
    OSLOG(OS_LOG_ALWAYS, "sync>>> a_szName is null or empty...");
    return OS_STS_FAIL;
  }
  if (m_eossyncopen != OS_SYNCOPEN_UNDEFINED) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> this object is already in use...");
    return OS_STS_FAIL;
  }
  m_eossyncopen = OS_SYNCOPEN_OPEN;
  m_eossynctype = a_eossynctype;
  m_u64CreatorThreadId = OsGetCurrentThreadId();
  SStrCpy(m_szName, sizeof(m_szName), a_szName);
  m_eossyncnaming = OS_SYNCNAMING_NAMED;
  osp::SetLastError(0);
  // Open only: a name without a live holder is not made here.
  m_hSync = MakeHandle(true);
  if (m_hSync == 0) {
    Close();
    return OS_STS_FILE_NOTFOUND;
  }
  osp::SetLastError(0);
  m_bReady = true;
  return OS_STS_SUCCESS;
}

// Replaces the watched process. An id of 0 just ends the watch. A given handle is borrowed,
// otherwise one is opened from the id and owned by this object.
EOSSTS COsSyncImpl::IncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess) {
  if (m_hSync == 0) {
    OSLOG(OS_LOG_ERROR, "sync>>> must create event or mutex first...");
    return OS_STS_FAIL;
  }
  if (!CreatorThreadCheck()) return OS_STS_FAIL;
  // The old watch is dropped before the new one is tried, so after a failure no process is watched
  // at all.
  if (m_hProcess != 0 && !m_bBorrowed) osp::ProcessClose(m_hProcess);
  m_hProcess = 0;
  m_u64ProcessId = 0;
  m_bBorrowed = false;
  if (a_u64ProcessId == 0) return OS_STS_SUCCESS;
  if (a_hProcess != 0) {
    if (osp::ProcessHandleValid(a_hProcess)) {
      m_hProcess = a_hProcess;
      m_bBorrowed = true;
    }
  } else {
    const int iFd = osp::ProcessOpen(a_u64ProcessId);
    // 0 stands for "no process" in m_hProcess, so only a descriptor above 0 can be kept.
    if (iFd > 0) m_hProcess = iFd;
  }
  if (m_hProcess == 0) {
    OSLOG(OS_LOG_ERROR, "sync>>> OpenProcess failed...%llu", static_cast<unsigned long long>(a_u64ProcessId));
    return OS_STS_FAIL;
  }
  m_u64ProcessId = a_u64ProcessId;
  return OS_STS_SUCCESS;
}

// Builds one list of handles, the watched process first and then the group's members or the object
// itself, waits for any of them and turns the index back into a member name. A null a_szName means
// the caller does not want the name.
EOSSTS COsSyncImpl::Wait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName) {
  if (a_szName != nullptr && a_sizetName == 0) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> a_sizetName is 0 with a non-null a_szName...");
    return OS_STS_FAIL;
  }
  if (m_eossyncopen == OS_SYNCOPEN_UNDEFINED) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> must create/open first...");
    return OS_STS_FAIL;
  }
  if (m_hSync == 0) {
    OSLOG(OS_LOG_ERROR, "sync>>> must create event or mutex first...");
    return OS_STS_FAIL;
  }
  if (!CreatorThreadCheck()) return OS_STS_FAIL;
  // Filled in only for a member that was signalled or acquired.
  if (a_szName != nullptr) a_szName[0] = '\0';

  // The watched process first, so that its end wins over a set event.
  int aiHandle[1 + cossync::kGroupMembers];
  int iCount = 0;
  if (m_hProcess != 0) aiHandle[iCount++] = m_hProcess;
  // 1 when a process is watched, otherwise 0. It marks where members begin, so the test below can
  // tell whether any were added.
  const int iFirstMember = iCount;
  if (m_possyncgroupShared != nullptr) {
    // The lock is held only for the copy; holding it during the wait would block every member that
    // creates, closes or releases. Members that join later are not seen until the next call.
    OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
    std::memcpy(m_possyncgroupCopy, m_possyncgroupShared, sizeof(cossync::OsSyncGroup));
    OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
    for (uint32_t u32 = 0; u32 < cossync::kGroupMembers; ++u32) {
      const int iHandle = static_cast<int>(m_possyncgroupCopy->au32Handle[u32]);
      // A slot left by another process holds nothing that is ours to wait on.
      if (iHandle != 0 && osp::SyncIsObject(iHandle)) aiHandle[iCount++] = iHandle;
    }
  } else {
    aiHandle[iCount++] = m_hSync;
  }
  // If no slot of the group holds a usable object here, the wait falls back on our own handle, so
  // the list is never empty.
  if (iCount == iFirstMember) aiHandle[iCount++] = m_hSync;

  bool bAbandoned = false;
  // The infinite marker becomes -1 for the layer; any other value passes through, so 250 stays 250
  // and 0 stays 0.
  const int64_t i64Timeout = a_u32TimeoutMs == OS_SYNC_INFINITE ? -1 : static_cast<int64_t>(a_u32TimeoutMs);
  const int iIndex = osp::SyncWaitAny(aiHandle, iCount, i64Timeout, &bAbandoned);
  if (iIndex == -1) return OS_STS_TIMEOUT;
  if (iIndex < 0) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> unrecognized return from WaitForSingleObject...%d", iIndex);
    return OS_STS_FAIL;
  }
  // Index 0 is the process only when one is watched; without it, index 0 is the first member.
  // Nothing was acquired in this case and the name stays empty.
  if (m_hProcess != 0 && iIndex == 0) {
    OSTRACE(OS_LOG_TRACE, "sync>>> our process died...%ld", static_cast<long>(m_u64ProcessId));
    return OS_STS_PROCESSEXITED;
  }
  if (bAbandoned) {
    // The caller owns it now, abandoned or not: 13 tells it to release.
    OSLOG(OS_LOG_ERROR, "sync>>> WaitForSingleObject returned WAIT_ABANDONED...");
  }
  const int iHandle = aiHandle[iIndex];
  const char* szMember = nullptr;
  // Our own handle is answered from m_szName, which also serves objects without a group; other
  // members are looked up in the snapshot the list was built from, so a slot changed during the
  // wait does not mislead the search.
  if (iHandle == m_hSync) {
    szMember = m_szName;
  } else if (m_possyncgroupCopy != nullptr) {
    for (uint32_t u32 = 0; u32 < cossync::kGroupMembers; ++u32) {
      if (static_cast<int>(m_possyncgroupCopy->au32Handle[u32]) == iHandle) {
        szMember = m_possyncgroupCopy->aszName[u32];
        break;
      }
    }
  }
  if (szMember == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> failed to find event or mutex (this should be impossible)...");
    return OS_STS_FAIL;
  }
  // A buffer too small for the name leaves it empty and is logged by SStrCpy, but does not change
  // the result: the signal or the mutex has already been taken.
  if (a_szName != nullptr) SStrCpy(a_szName, a_sizetName, szMember);
  // OS_STS_PROCESSEXITED thus has two meanings. With an empty name the watched process ended and
  // nothing is owned; with a name filled in, that mutex was abandoned and the caller now holds it.
  // A caller that uses both should pass a name buffer.
  return bAbandoned ? OS_STS_PROCESSEXITED : OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::CheckEventInUse(EOSLOGFLAG a_eoslogflagType) {
  if (m_eossynctype != OS_SYNCTYPE_EVENT) {
    OSLOG(a_eoslogflagType, "sync>>> sync type isn't an event...%d", static_cast<int>(m_eossynctype));
    return OS_STS_FAIL;
  }
  if (m_eossyncopen == OS_SYNCOPEN_UNDEFINED) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> must create/open first...");
    return OS_STS_FAIL;
  }
  if (m_hSync == 0) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> must create event first...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// There is no thread check: an event may be set from a thread other than its creator.
EOSSTS COsSyncImpl::Set() {
  if (CheckEventInUse(OS_LOG_ERROR) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (!osp::SyncSet(m_hSync)) {
    OSLOG(OS_LOG_ERROR, "sync>>> SetEvent failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::Reset() {
  if (CheckEventInUse(OS_LOG_ALWAYS) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (!osp::SyncReset(m_hSync)) {
    OSLOG(OS_LOG_ERROR, "sync>>> ResetEvent failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Releases a mutex by name, either this object's own or that of another group member, as reported
// by Wait. Names are compared exactly, with case.
EOSSTS COsSyncImpl::MutexRelease(const char* a_szName) {
  if (a_szName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> a_szName is null...");
    return OS_STS_FAIL;
  }
  if (m_eossyncnaming != OS_SYNCNAMING_NAMED && m_eossyncnaming != OS_SYNCNAMING_GROUP) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> must be a named or in a group...");
    return OS_STS_FAIL;
  }
  if (m_hSync == 0) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> must create event or mutex first...");
    return OS_STS_FAIL;
  }
  int iHandle = 0;
  if (std::strcmp(a_szName, m_szName) == 0) {
    // The creator check applies to the object's own mutex; for other members the layer's answer to
    // the release decides.
    if (!CreatorThreadCheck()) return OS_STS_FAIL;
    iHandle = m_hSync;
  } else if (m_possyncgroupShared != nullptr) {
    // Searches the live record, not the copy from the last Wait, so a member that has closed since
    // is no longer found. With equal names the lowest slot wins.
    OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
    for (uint32_t u32 = 0; u32 < cossync::kGroupMembers; ++u32) {
      if (m_possyncgroupShared->au32Handle[u32] != 0 &&
          std::strcmp(m_possyncgroupShared->aszName[u32], a_szName) == 0) {
        iHandle = static_cast<int>(m_possyncgroupShared->au32Handle[u32]);
        break;
      }
    }
    OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
  }
  // Handle numbers in the record may come from another process, so the number is checked in this
  // one before it is released.
  if (iHandle == 0 || !osp::SyncIsObject(iHandle)) {
    OSLOG(OS_LOG_ERROR, "sync>>> mutex not found...<%s>", a_szName);
    return OS_STS_FAIL;
  }
  if (!osp::SyncMutexRelease(iHandle)) {
    OSLOG(OS_LOG_ERROR, "sync>>> ReleaseMutex failed...<%s>", a_szName);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Undoes whatever part of Create, Open or IncludeProcessId was reached; each step tests its own
// member, so it also works on a half-made or unused object.
void COsSyncImpl::Close() {
  if (m_hSync != 0) {
    OSTRACE(OS_LOG_DEBUG, "sync>>> Close...%p (%s)", static_cast<void*>(this), m_szName);
    osp::SyncClose(m_hSync);
    m_szName[0] = '\0';
  }
  if (m_hProcess != 0 && !m_bBorrowed) osp::ProcessClose(m_hProcess);
  if (m_possyncgroupShared != nullptr) {
    OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
    // m_hSync still holds its number although the handle is closed. The slot is cleared only if it
    // carries that number, so a slot that was never claimed or now belongs to another handle is
    // left alone.
    if (m_u64GroupSlot < cossync::kGroupMembers &&
        m_possyncgroupShared->au32Handle[m_u64GroupSlot] == static_cast<uint32_t>(m_hSync)) {
      m_possyncgroupShared->au32Handle[m_u64GroupSlot] = 0;
      m_possyncgroupShared->aszName[m_u64GroupSlot][0] = '\0';
    }
    OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
  }
  // Comes after the slot is cleared, since the record cannot be reached once unmapped, and before
  // the memset, which wipes the descriptor and path needed here.
  if (m_possyncgroupShared != nullptr || m_iGroupFd >= 0) {
    cossync::GroupUnmap(m_possyncgroupShared, m_iGroupFd, m_szGroupPath);
  }
  CopyFree();
  // Zero is the unused state for the other members, so the object can be created or opened again.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  // 0 is a valid descriptor, so "none" has to be -1; left at 0, the next Close would pass
  // descriptor 0 to GroupUnmap.
  m_iGroupFd = -1;
  // Done last, so that the calls made while cleaning up leave no error behind for the caller to
  // read.
  osp::SetLastError(0);
}

// ---------------------------------------------------------------------------

COsSync::COsSync() : m_possyncimpl(nullptr) {
  // Value-initialised: all zero.
  m_possyncimpl = cosimpl::New<COsSyncImpl>(__FILE__, __LINE__, "COsSyncImpl");
  // Same starting state as after Close. If the allocation failed the pointer stays null, and the
  // methods that need it log this and answer failure.
  if (m_possyncimpl != nullptr) m_possyncimpl->m_iGroupFd = -1;
}

// Closes whatever is still open, event or mutex, so an object may be destroyed without an explicit
// close.
COsSync::~COsSync() {
  if (m_possyncimpl == nullptr) return;
  m_possyncimpl->Close();
  cosimpl::Delete(m_possyncimpl, __FILE__, __LINE__);
}

EOSSTS COsSync::EventCreate(const char* a_szName, const char* a_szGroup, int32_t a_i32Trace) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return m_possyncimpl->Create(OS_SYNCTYPE_EVENT, a_szName, a_szGroup, a_i32Trace);
}

EOSSTS COsSync::EventOpen(const char* a_szName) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return m_possyncimpl->Open(OS_SYNCTYPE_EVENT, a_szName);
}

// The type is known only after a create or open, so this has to be called after one of them; a
// close ends the watch.
EOSSTS COsSync::EventIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_EVENT) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> sync type isn't an event...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return OS_STS_FAIL;
  }
  return m_possyncimpl->IncludeProcessId(a_u64ProcessId, a_hProcess);
}

EOSSTS COsSync::EventSet() {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return m_possyncimpl->Set();
}

EOSSTS COsSync::EventReset() {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return m_possyncimpl->Reset();
}

EOSSTS COsSync::EventWait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_EVENT) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> sync type isn't an event...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return OS_STS_FAIL;
  }
  return m_possyncimpl->Wait(a_u32TimeoutMs, a_szName, a_sizetName);
}

EOSSTS COsSync::EventClose() {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  // Closing an unused object, or closing twice, counts as success.
  if (m_possyncimpl->m_eossyncopen == OS_SYNCOPEN_UNDEFINED) return OS_STS_SUCCESS;
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_EVENT) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> not an event...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return OS_STS_SUCCESS;
  }
  m_possyncimpl->Close();
  return OS_STS_SUCCESS;
}

EOSSTS COsSync::MutexCreate(const char* a_szName, const char* a_szGroup) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return m_possyncimpl->Create(OS_SYNCTYPE_MUTEX, a_szName, a_szGroup, 0);
}

EOSSTS COsSync::MutexOpen(const char* a_szName) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return m_possyncimpl->Open(OS_SYNCTYPE_MUTEX, a_szName);
}

EOSSTS COsSync::MutexIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_MUTEX) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> sync type isn't a mutex...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return OS_STS_FAIL;
  }
  return m_possyncimpl->IncludeProcessId(a_u64ProcessId, a_hProcess);
}

EOSSTS COsSync::MutexWait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_MUTEX) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> sync type isn't a mutex...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return OS_STS_FAIL;
  }
  return m_possyncimpl->Wait(a_u32TimeoutMs, a_szName, a_sizetName);
}

EOSSTS COsSync::MutexRelease(const char* a_szName) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_MUTEX) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> sync type isn't a mutex...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return OS_STS_FAIL;
  }
  return m_possyncimpl->MutexRelease(a_szName);
}

void COsSync::MutexClose() {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...");
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_MUTEX) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> sync type isn't a mutex...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return;
  }
  m_possyncimpl->Close();
}

// The handle stays owned by this object: it is 0 before a create or open, and must not be closed
// by the caller or used after a close.
OsSyncHandle COsSync::GetHandle() {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", 0);
  return m_possyncimpl->m_hSync;
}

EOSSYNCTYPE COsSync::GetType() {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_SYNCTYPE_UNDEFINED);
  return m_possyncimpl->m_eossynctype;
}

// Gives an empty text for an unnamed or closed object, with success; a buffer that is too small
// gives OS_STS_FAIL.
EOSSTS COsSync::GetName(char* a_szName, size_t a_sizetName) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return SStrCpy(a_szName, a_sizetName, m_possyncimpl->m_szName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsSync::GetGroup(char* a_szGroup, size_t a_sizetGroup) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  return SStrCpy(a_szGroup, a_sizetGroup, m_possyncimpl->m_szGroup) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// A null name with a_bCreate makes an unnamed event. An empty name is refused in both modes,
// unlike EventCreate, which treats it as unnamed.
EOSSTS COsSync::EventCreateOrOpen(const char* a_szName, bool a_bCreate) {
  COSIMPL_OR_RETURN(m_possyncimpl, OS_LOG_ALWAYS, "sync>>> m_possyncimpl is null...", OS_STS_FAIL);
  if ((a_szName != nullptr && a_szName[0] == '\0') || (a_szName == nullptr && !a_bCreate)) {
    OSLOG(OS_LOG_ALWAYS, "sync>>> bad argument...");
    return OS_STS_FAIL;
  }
  if (a_bCreate) return m_possyncimpl->Create(OS_SYNCTYPE_EVENT, a_szName, nullptr, 1);
  return m_possyncimpl->Open(OS_SYNCTYPE_EVENT, a_szName);
}

EOSSTS COsSync::Close() { return EventClose(); }

// Set, Reset and Wait in their short forms are the event calls, so a mutex object fails their type
// check.
EOSSTS COsSync::Set() { return EventSet(); }

EOSSTS COsSync::Reset() { return EventReset(); }

// Passes no name buffer, so in a group the caller learns that some member was signalled but not
// which.
EOSSTS COsSync::Wait(uint32_t a_u32TimeoutMs) { return EventWait(a_u32TimeoutMs, nullptr, 0); }

// Makes a bare event outside COsSync: the caller owns the handle, and 0 means failure. The name
// goes to the layer as given, without the prefix that KernelName adds.
OsSyncHandle OsCreateEventA(const void* /*a_pvSecurityAttributes*/, bool a_bManualReset, bool a_bInitialState,
                            const char* a_szName) {
  // The layer makes named objects for the owner and the owner's group: that
  // is what the security attributes ask for.
  if (a_szName == nullptr || a_szName[0] == '\0') return osp::SyncEventCreate(a_bManualReset, a_bInitialState);
  bool bExisted = false;
  const int iHandle = osp::NamedSyncCreate(osp::SyncKind::Event, a_szName, false, a_bManualReset, &bExisted);
  // A named event is made unset, so the initial state is applied afterwards, and only by the
  // caller that really made it; setting an event that already existed would wake other users'
  // waits.
  if (iHandle != 0 && !bExisted && a_bInitialState) osp::SyncSet(iHandle);
  return iHandle;
}

// Converts the name to UTF-8 and goes on through OsCreateEventA. The file and line serve only the
// trace on failure.
OsSyncHandle OsCreateEventW(const void* a_pvSecurityAttributes, bool a_bManualReset, bool a_bInitialState,
                            const char16_t* a_wszName, const char* a_szFile, int a_iLine) {
  if (a_wszName == nullptr || a_wszName[0] == 0) {
    return OsCreateEventA(a_pvSecurityAttributes, a_bManualReset, a_bInitialState, nullptr);
  }
  char szName[512];
  const bool bConverted = CopyUtf8FromUnicode(szName, sizeof(szName), a_wszName, -1) > 0;
  const OsSyncHandle h =
      bConverted ? OsCreateEventA(a_pvSecurityAttributes, a_bManualReset, a_bInitialState, szName) : 0;
  if (h == 0) {
    OSTRACE(OS_LOG_TRACE, "sync>>> OsCreateEventW failed...<%s> <%s> <%d>", bConverted ? szName : "",
            a_szFile ? a_szFile : "", a_iLine);
  }
  return h;
}
