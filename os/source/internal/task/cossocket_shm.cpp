// The shared-memory transport of COsSocket: one ring file per direction,
// three named events per ring, the process ids of both ends in the ring's
// user area.
#include <cerrno>
#include <cstring>

#include "internal/core/cosbyteorder.h"
#include "internal/core/coscfg_read.h"
#include "internal/core/cosimpl.h"
#include "internal/task/cossocket_impl.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosringbuffer.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_event.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_namedsync.h"
#include "osp_process.h"
#include "osp_time.h"

namespace {

enum { kOkToRead = 0, kOkToWrite = 1, kCancel = 2 };
const char* const s_aszEventSuffix[3] = {"EventOkToRead", "EventOkToWrite", "EventCancel"};
constexpr uint32_t kHandshakeBytes = 16;
// After the handshake, one byte per end in each ring's user area: set when
// that end closes, so the other end's waits end with "peer closed" as over
// TCP instead of lasting until the process ends.
constexpr uint32_t kClosedCreator = 16;
constexpr uint32_t kClosedConnector = 17;
constexpr uint32_t kUserBytes = 18;

bool Given(const char* a_sz) { return a_sz != nullptr && *a_sz != '\0' && std::strcmp(a_sz, "0") != 0; }

int DirIndex(EOSSOCKETTYPE a_eosDirection) { return a_eosDirection == OS_SOCKETTYPE_SHAREDMEMORYREAD ? 0 : 1; }

int64_t NowMs() { return static_cast<int64_t>(osp::MonotonicNs() / 1000000u); }

// What is left of a time-out (-1: none) that began at a_i64StartMs.
int32_t RestMs(int32_t a_i32TimeoutMs, int64_t a_i64StartMs) {
  if (a_i32TimeoutMs < 0) return -1;
  const int64_t i64Rest = a_i32TimeoutMs - (NowMs() - a_i64StartMs);
  return i64Rest < 0 ? 0 : static_cast<int32_t>(i64Rest);
}

// The event base of a ring: its file part up to the last '.'.
void EventBase(const char* a_szRing, char* a_szBase, size_t a_sizeBase) {
  const char* szFile = a_szRing;
  for (const char* sz = a_szRing; *sz; ++sz) {
    if (*sz == '/' || *sz == '\\') szFile = sz + 1;
  }
  const char* szDot = std::strrchr(szFile, '.');
  const size_t sizeLen = szDot ? static_cast<size_t>(szDot - szFile) : std::strlen(szFile);
  SStrNcpy(a_szBase, a_sizeBase, szFile, sizeLen < a_sizeBase ? sizeLen : a_sizeBase - 1);
}

// The "socket" folder of the log folder, made for owner and group only. An
// existing folder must be ours and not a link; it is brought to that mode.
EOSSTS SocketFolder(char* a_szFolder, size_t a_sizeFolder) {
  const char* szLog = g_poscfg != nullptr ? coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
  if (szLog == nullptr || *szLog == '\0') {
    OSLOG(OS_LOG_ERROR, "sock>>> LogDirectory is not set, no folder for the rings...");
    return OS_STS_FAIL;
  }
  if (OsFilePathCopy(a_szFolder, a_sizeFolder, szLog) != OS_STS_SUCCESS) return OS_STS_FAIL;
  const EOSSTS eosstsLog = OsFileCreateDirectory(a_szFolder, nullptr);
  if (eosstsLog != OS_STS_SUCCESS && eosstsLog != OS_STS_FILE_ALREADYEXISTS) {
    OSLOG(OS_LOG_ERROR, "sock>>> OsFileCreateDirectory failed...<%s>", a_szFolder);
    return OS_STS_FAIL;
  }
  if (PathAppend(a_szFolder, a_sizeFolder, "socket") != OS_STS_SUCCESS) return OS_STS_FAIL;
  const int iErrMake = osp::FsMakeFolder(a_szFolder, 02770);
  if (iErrMake != 0 && iErrMake != EEXIST) {
    osp::SetLastError(static_cast<uint32_t>(iErrMake));
    OSLOG(OS_LOG_ERROR, "sock>>> OsFileCreateDirectory failed...<%s>", a_szFolder);
    return OS_STS_FAIL;
  }
  osp::FsStat fsstat{};
  if (osp::FsLstat(a_szFolder, &fsstat) != 0 || !fsstat.bFolder || fsstat.u32Owner != osp::FsUser()) {
    OSLOG(OS_LOG_ERROR, "sock>>> the socket folder is not ours...<%s>", a_szFolder);
    return OS_STS_FAIL;
  }
  // mkdir leaves the group bits and the set-group-id bit to the umask.
  if ((fsstat.modeMode & 07777) != 02770) {
    const int iErrMode = osp::FsChmod(a_szFolder, 02770);
    if (iErrMode != 0) {
      osp::SetLastError(static_cast<uint32_t>(iErrMode));
      OSLOG(OS_LOG_ERROR, "sock>>> chmod failed...<%s>", a_szFolder);
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

// folder + letter + UTC time + peer + "_pid" + id + ".socket"; a separator
// in the peer name could leave the folder, so it becomes '_'.
EOSSTS GeneratedName(char* a_szName, size_t a_sizeName, const char* a_szFolder, char a_chLetter, const char* a_szTime,
                     const char* a_szPeerName) {
  char szPeer[128];
  SStrNcpy(szPeer, sizeof(szPeer), a_szPeerName ? a_szPeerName : "", sizeof(szPeer) - 1);
  for (char* sz = szPeer; *sz; ++sz) {
    if (*sz == '/' || *sz == '\\') *sz = '_';
  }
  char szFile[256];
  if (SStrPrintf(szFile, sizeof(szFile), "%c%s%s_pid%llu%s", a_chLetter, a_szTime, szPeer,
                 static_cast<unsigned long long>(OsGetCurrentProcessId()), ".socket") < 0 ||
      SStrCpy(a_szName, a_sizeName, a_szFolder) != 0) {
    return OS_STS_FAIL;
  }
  return PathAppend(a_szName, a_sizeName, szFile);
}

// Whether a process runs under this process's user (its effective user).
bool SameUser(uint64_t a_u64ProcessId) {
  uint32_t u32User = 0;
  return osp::ProcessEffectiveUser(a_u64ProcessId, &u32User) == 0 && u32User == osp::FsUser();
}

// The connecting end maps and writes the file it is named: only a regular
// file of this user, never through a link.
bool OwnRingFile(const char* a_szPath) {
  osp::FsStat fsstat{};
  if (osp::FsLstat(a_szPath, &fsstat) == 0 && !fsstat.bFolder && !fsstat.bLink && !fsstat.bSpecial &&
      fsstat.u32Owner == osp::FsUser()) {
    return true;
  }
  OSLOG(OS_LOG_ERROR, "sock>>> the ring is not a file of this user...<%s>", a_szPath);
  return false;
}

// The other end holds a ring's lock only while it copies one record, so a
// busy ring is first retried at once a few times; only then does each try
// wait the poll interval and count against the retries. Answers false when
// the retries are used up.
constexpr int32_t kBusyYields = 64;
// How long a reader looks at an empty ring before it sleeps.
constexpr uint64_t kSpinNs = 50000;

bool PauseBusy(int32_t* a_pi32Yields, int32_t* a_pi32Tries, int32_t a_i32PollMs) {
  if (*a_pi32Yields < kBusyYields) {
    ++*a_pi32Yields;
    osp::SleepMs(0);  // yields
    return true;
  }
  if ((*a_pi32Tries)-- <= 0) return false;
  osp::SleepMs(a_i32PollMs);
  return true;
}

// A ring call retried while the other end holds the lock.
template <typename F>
EOSSTS RetryBusy(F a_f, int32_t a_i32Tries, int32_t a_i32PollMs) {
  EOSSTS eossts = a_f();
  int32_t i32Yields = 0;
  while (eossts == OS_STS_BUSY && PauseBusy(&i32Yields, &a_i32Tries, a_i32PollMs)) eossts = a_f();
  return eossts;
}

}  // namespace

EOSSTS COsSocketImpl::SharedName(const char* a_szAddress, const char* a_szPort, EOSSOCKETTYPE a_eossockettype,
                                 const char* a_szPeerName, bool a_bCreating) {
  OsSocketState* ps = m_psocketstate;
  char* szRead = ps->aszRingName[0];
  char* szWrite = ps->aszRingName[1];
  const size_t sizeName = sizeof(ps->aszRingName[0]);
  char szTime[32] = "";
  OsTimeRecord ostimerecord;
  if (OsTimeGetUtc(&ostimerecord, nullptr) != OS_STS_SUCCESS ||
      OsTimeToString(&ostimerecord, szTime, sizeof(szTime)) != OS_STS_SUCCESS) {
    szTime[0] = '\0';
  }

  if (a_eossockettype == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX) {
    szRead[0] = '\0';
    szWrite[0] = '\0';
    if (Given(a_szAddress)) {
      const char* szSemi = a_szPort ? std::strchr(a_szPort, ';') : nullptr;
      if (szSemi == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "badly constructed name...<%s>", a_szPort ? a_szPort : "(null)");
        return OS_STS_FAIL;
      }
      char szFirst[512];
      SStrNcpy(szFirst, sizeof(szFirst), a_szPort,
               static_cast<size_t>(szSemi - a_szPort) < sizeof(szFirst) ? static_cast<size_t>(szSemi - a_szPort)
                                                                        : sizeof(szFirst) - 1);
      const char* szSecond = szSemi + 1;
      if (OsFilePathCopy(szRead, sizeName, a_bCreating ? szFirst : szSecond) != OS_STS_SUCCESS ||
          OsFilePathCopy(szWrite, sizeName, a_bCreating ? szSecond : szFirst) != OS_STS_SUCCESS) {
        szRead[0] = '\0';
        szWrite[0] = '\0';
        OSLOG(OS_LOG_ALWAYS, "badly constructed name...<%s>", a_szPort);
        return OS_STS_FAIL;
      }
      return OS_STS_SUCCESS;
    }
    char szFolder[512];
    if (SocketFolder(szFolder, sizeof(szFolder)) != OS_STS_SUCCESS ||
        GeneratedName(szRead, sizeName, szFolder, 'r', szTime, a_szPeerName) != OS_STS_SUCCESS ||
        GeneratedName(szWrite, sizeName, szFolder, 'w', szTime, a_szPeerName) != OS_STS_SUCCESS) {
      szRead[0] = '\0';
      szWrite[0] = '\0';
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  const int iDir = DirIndex(a_eossockettype);
  char* szName = ps->aszRingName[iDir];
  szName[0] = '\0';
  // The connecting end is given the ring's whole path, as the creating
  // end's GetAddress tells it.
  if (!a_bCreating) {
    if (!Given(a_szPort) || OsFilePathCopy(szName, sizeName, a_szPort) != OS_STS_SUCCESS) {
      szName[0] = '\0';
      OSLOG(OS_LOG_ERROR, "bad port...<%s>", a_szPort ? a_szPort : "(null)");
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }
  char szFolder[512];
  if (Given(a_szAddress)) {
    const EOSSTS eossts = OsFilePathCopy(szFolder, sizeof(szFolder), a_szAddress);
    const EOSSTS eosstsDir = eossts == OS_STS_SUCCESS ? OsFileCreateDirectory(szFolder, nullptr) : OS_STS_FAIL;
    if (eosstsDir != OS_STS_SUCCESS && eosstsDir != OS_STS_FILE_ALREADYEXISTS) {
      OSLOG(OS_LOG_ERROR, "sock>>> OsFileCreateDirectory failed...<%s>", a_szAddress);
      return OS_STS_FAIL;
    }
  } else if (SocketFolder(szFolder, sizeof(szFolder)) != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  EOSSTS eossts = SStrCpy(szName, sizeName, szFolder) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
  if (eossts == OS_STS_SUCCESS) {
    eossts = Given(a_szPort) ? PathAppend(szName, sizeName, a_szPort)
                             : GeneratedName(szName, sizeName, szFolder, iDir == 0 ? 'r' : 'w', szTime, a_szPeerName);
  }
  if (eossts != OS_STS_SUCCESS) szName[0] = '\0';
  return eossts;
}

EOSSTS COsSocketImpl::SharedOpen(EOSSOCKETTYPE a_eosDirection, bool a_bCreating) {
  OsSocketState* ps = m_psocketstate;
  if (a_eosDirection != OS_SOCKETTYPE_SHAREDMEMORYREAD && a_eosDirection != OS_SOCKETTYPE_SHAREDMEMORYWRITE) {
    OSLOG(OS_LOG_ALWAYS, "This only create either readonly or writeonly shared memory socket type");
    return OS_STS_FAIL;
  }
  const int iDir = DirIndex(a_eosDirection);
  const bool bWriter = iDir == 1;
  const char* szName = ps->aszRingName[iDir];
  ps->bSharedCreator = a_bCreating;

  COsRingBuffer* posringbuffer = OsMemNew(COsRingBuffer);
  if (posringbuffer == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  ps->aposringbuffer[iDir] = posringbuffer;
  const int32_t i32Tries = ps->i32WaitRetries;
  const int32_t i32PollMs = ps->i32PollIntervalMs;
  if (!a_bCreating && !OwnRingFile(szName)) return OS_STS_FAIL;
  EOSSTS eossts = a_bCreating ? posringbuffer->Create(szName, bWriter, static_cast<uint32_t>(ps->i32RingSize))
                              : RetryBusy([&] { return posringbuffer->Connect(szName, bWriter); }, i32Tries, i32PollMs);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "RingBuffer.Create failed...<%d>", eossts);
    return OS_STS_FAIL;
  }

  uint8_t au8[kHandshakeBytes] = {};
  if (a_bCreating) {
    cosbyteorder::StoreLe64(au8, OsGetCurrentProcessId());
  } else {
    eossts = RetryBusy([&] { return posringbuffer->UserAreaRead(au8, kHandshakeBytes, nullptr); }, i32Tries, i32PollMs);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "RingBuffer.UserAreaRead failed...<%d>", eossts);
      return OS_STS_FAIL;
    }
    cosbyteorder::StoreLe64(au8 + 8, OsGetCurrentProcessId());
  }
  eossts = RetryBusy([&] { return posringbuffer->UserAreaWrite(au8, kHandshakeBytes, nullptr); }, i32Tries, i32PollMs);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "RingBuffer.UserAreaWrite failed...<%d>", eossts);
    return OS_STS_FAIL;
  }

  char szBase[512];
  EventBase(szName, szBase, sizeof(szBase));
  for (int iEvent = 0; iEvent < 3; ++iEvent) {
    COsSync* possync = OsMemNew(COsSync);
    if (possync == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemNew failed to create ossync...");
      return OS_STS_FAIL;
    }
    ps->apossync[iDir][iEvent] = possync;
    char szEvent[600];
    SStrPrintf(szEvent, sizeof(szEvent), "%s%s", szBase, s_aszEventSuffix[iEvent]);
    // One wait covers the event and the cancel event through their handles,
    // so the events need no group here.
    eossts = a_bCreating ? possync->EventCreate(szEvent, nullptr, 0) : possync->EventOpen(szEvent);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR,
            (a_bCreating || iEvent != kCancel) ? "OsSync.EventCreate failed...<%d>" : "OsSync.EventOpen failed...<%d>",
            eossts);
      return OS_STS_FAIL;
    }
  }
  if (!a_bCreating) {
    // The announcement the creating end's Accept waits for.
    eossts = ps->apossync[iDir][bWriter ? kOkToRead : kOkToWrite]->EventSet();
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "OsSync.EventSet failed...<%d>", eossts);
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::CreateSharedMemory(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName) {
  OsSocketState* ps = m_psocketstate;
  const EOSSOCKETTYPE eos = ps->eossockettype;
  if (SharedName(a_szAddress, a_szPort, eos, a_szPeerName, true) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (eos != OS_SOCKETTYPE_SHAREDMEMORYDUPLEX) return SharedOpen(eos, true);
  EOSSTS eossts = SharedOpen(OS_SOCKETTYPE_SHAREDMEMORYREAD, true);
  if (eossts != OS_STS_SUCCESS) return eossts;
  return SharedOpen(OS_SOCKETTYPE_SHAREDMEMORYWRITE, true) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsSocketImpl::ConnectSharedMemory(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName,
                                          uint64_t a_u64ProcessId) {
  OsSocketState* ps = m_psocketstate;
  const EOSSOCKETTYPE eos = ps->eossockettype;
  // This end's own cancel: the named cancel events wake the creating end's
  // waits only.
  if (!ps->ospeventCancel.Create(true, false)) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: WSACreateEvent failed...");
    return OS_STS_FAIL;
  }
  if (SharedName(a_szAddress, a_szPort, eos, a_szPeerName, false) != OS_STS_SUCCESS) return OS_STS_FAIL;
  EOSSTS eossts = OS_STS_SUCCESS;
  if (eos == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX) {
    eossts = SharedOpen(OS_SOCKETTYPE_SHAREDMEMORYREAD, false);
    if (eossts == OS_STS_SUCCESS) eossts = SharedOpen(OS_SOCKETTYPE_SHAREDMEMORYWRITE, false);
  } else {
    eossts = SharedOpen(eos, false);
  }
  if (eossts != OS_STS_SUCCESS) return eossts;
  // The creating process is watched in every direction: its end ends reads
  // and writes alike.
  if (a_u64ProcessId != 0) {
    ps->iPeerProcess = osp::ProcessOpen(a_u64ProcessId);
    if (ps->iPeerProcess < 0) {
      OSLOG(OS_LOG_ERROR, "sock>>> OsSync.EventIncludeProcessId failed...%llu",
            static_cast<unsigned long long>(a_u64ProcessId));
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::SharedWait(int a_iDirection, int a_iEvent, int32_t a_i32TimeoutMs, int a_iChildFd) {
  OsSocketState* ps = m_psocketstate;
  COsSync* possync = ps->apossync[a_iDirection][a_iEvent];
  if (possync == nullptr) return OS_STS_FAIL;
  // Cancel first, then the ends of processes, then the event itself.
  enum { kWaitCancel, kWaitProcess, kWaitEvent };
  int aiHandles[4];
  int aiKinds[4];
  int iCount = 0;
  COsSync* possyncCancel = ps->apossync[a_iDirection][kCancel];
  if (ps->bSharedCreator) {
    if (possyncCancel != nullptr && possyncCancel->GetHandle() > 0) {
      aiHandles[iCount] = possyncCancel->GetHandle();
      aiKinds[iCount++] = kWaitCancel;
    }
  } else if (ps->ospeventCancel.IsCreated()) {
    aiHandles[iCount] = ps->ospeventCancel.Fd();
    aiKinds[iCount++] = kWaitCancel;
  }
  if (ps->iPeerProcess >= 0) {
    aiHandles[iCount] = ps->iPeerProcess;
    aiKinds[iCount++] = kWaitProcess;
  }
  if (a_iChildFd > 0) {
    aiHandles[iCount] = a_iChildFd;
    aiKinds[iCount++] = kWaitProcess;
  }
  aiHandles[iCount] = possync->GetHandle();
  aiKinds[iCount++] = kWaitEvent;
  ps->szEventName[0] = '\0';
  const int iIndex = osp::SyncWaitAny(aiHandles, iCount, a_i32TimeoutMs, nullptr);
  if (iIndex == -1) return OS_STS_TIMEOUT;
  if (iIndex < 0 || iIndex >= iCount) return OS_STS_FAIL;
  switch (aiKinds[iIndex]) {
    case kWaitCancel:
      if (ps->bSharedCreator) {
        possyncCancel->GetName(ps->szEventName, sizeof(ps->szEventName));
        // One Cancel sets both directions' events; the one not taken here
        // would cancel a later, unrelated wait in the other direction.
        COsSync* possyncOther = ps->apossync[1 - a_iDirection][kCancel];
        if (possyncOther != nullptr) possyncOther->EventReset();
      } else {
        ps->ospeventCancel.Reset();
        SStrCpy(ps->szEventName, sizeof(ps->szEventName), s_aszEventSuffix[kCancel]);
      }
      return OS_STS_CANCEL;
    case kWaitProcess: return OS_STS_PROCESSEXITED;
    default: possync->GetName(ps->szEventName, sizeof(ps->szEventName)); return OS_STS_SUCCESS;
  }
}

EOSSTS COsSocketImpl::Accept(EOSSOCKETTYPE a_eosDirection, int32_t a_i32TimeoutMs, COsThread* a_posthread) {
  OsSocketState* ps = m_psocketstate;
  OSTRACE(OS_LOG_TRACE, "Accept(sockettype=%d,timeout=%ld,thread=%p) lretry=%ld timeout=%ld", a_eosDirection,
          static_cast<long>(a_i32TimeoutMs), static_cast<void*>(a_posthread), static_cast<long>(ps->i32WaitRetries),
          static_cast<long>(ps->i32PollIntervalMs));
  if (a_eosDirection != OS_SOCKETTYPE_SHAREDMEMORYREAD && a_eosDirection != OS_SOCKETTYPE_SHAREDMEMORYWRITE) {
    OSLOG(OS_LOG_ALWAYS, "This only create either readonly or writeonly shared memory socket type");
    return OS_STS_FAIL;
  }
  const int iDir = DirIndex(a_eosDirection);
  COsRingBuffer* posringbuffer = ps->aposringbuffer[iDir];
  if (!ps->bSharedCreator || posringbuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "sock>>> accept: must call SocketCreate() first...");
    return OS_STS_BADARG;
  }
  // The caller's child is watched as well; one that has ended already ends
  // the accept at once.
  if (a_posthread != nullptr && !a_posthread->IsProcessAlive()) {
    OSLOG(OS_LOG_ERROR, "sock>>> accept: process exited...");
    return OS_STS_PROCESSEXITED;
  }
  const int iChild = a_posthread != nullptr ? static_cast<int>(a_posthread->GetProcess()) : 0;
  EOSSTS eossts = SharedWait(iDir, iDir == 0 ? kOkToRead : kOkToWrite, a_i32TimeoutMs, iChild);
  if (eossts == OS_STS_CANCEL) {
    OSTRACE(OS_LOG_TRACE, "Accept: EventWait cancelled...");
    return OS_STS_CANCEL;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "Accept: EventWait failed...%d", eossts);
    return eossts;
  }
  // The connecting process is learnt and watched also without a time-out:
  // otherwise a dead peer would leave every later wait without an end.
  const int32_t i32Tries = a_i32TimeoutMs > ps->i32WaitRetries ? a_i32TimeoutMs : ps->i32WaitRetries;
  uint8_t au8[kHandshakeBytes] = {};
  eossts = RetryBusy([&] { return posringbuffer->UserAreaRead(au8, kHandshakeBytes, nullptr); }, i32Tries,
                     ps->i32PollIntervalMs);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Accept: RingBuffer.UserAreaRead failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  const uint64_t u64Peer = cosbyteorder::LoadLe64(au8 + 8);
  // Opened before the owner is asked, so that the id cannot pass to another
  // process in between; a process that ended already is refused as well.
  const int iPeer = u64Peer != 0 ? osp::ProcessOpen(u64Peer) : -1;
  if (iPeer < 0 || !SameUser(u64Peer) || osp::WaitReadable(&iPeer, 1, 0) == 0) {
    if (iPeer >= 0) osp::ProcessClose(iPeer);
    OSLOG(OS_LOG_ERROR, "Accept: OsSync.EventIncludeProcessId failed...<%llu>",
          static_cast<unsigned long long>(u64Peer));
    Disconnect(false);
    return OS_STS_FAIL;
  }
  if (ps->iPeerProcess >= 0) osp::ProcessClose(ps->iPeerProcess);
  ps->iPeerProcess = iPeer;
  return OS_STS_SUCCESS;
}

namespace {

bool PeerClosed(COsRingBuffer* a_posringbuffer, bool a_bCreator) {
  // The mark only ever goes from 0 to 1, so it is read without the lock.
  uint8_t au8[kUserBytes] = {};
  uint32_t u32Read = 0;
  if (a_posringbuffer->UserAreaPeek(au8, kUserBytes, &u32Read) != OS_STS_SUCCESS || u32Read < kUserBytes) return false;
  return au8[a_bCreator ? kClosedConnector : kClosedCreator] != 0;
}

}  // namespace

EOSSTS COsSocketImpl::RingRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs) {
  OsSocketState* ps = m_psocketstate;
  if (a_pu32Read != nullptr) *a_pu32Read = 0;
  COsRingBuffer* posringbuffer = ps->aposringbuffer[0];
  if (posringbuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "sock>>> read: must open a socket first...");
    return OS_STS_BADARG;
  }
  const int64_t i64Start = NowMs();
  int32_t i32Tries = ps->i32WaitRetries;
  int32_t i32Yields = 0;
  bool bPeerEnded = false;
  bool bWoken = false;
  bool bSpun = false;
  for (;;) {
    uint32_t u32Read = 0;
    uint32_t u32Left = 0;
    // A ring whose file shrank under it ends the connection.
    if (posringbuffer->IsDamaged()) {
      OSLOG(OS_LOG_ERROR, "RingBuffer.Read failed...");
      return OS_STS_FAIL;
    }
    // Before the first wait an empty ring is told without taking its lock;
    // after a wake-up the locked read also tells a damaged ring.
    const EOSSTS eossts = !bWoken && posringbuffer->Peek() == 0
                              ? OS_STS_NODATA
                              : posringbuffer->Read(a_pvBuffer, 0, a_u32Size, &u32Read, &u32Left);
    if (eossts == OS_STS_SUCCESS) {
      if (u32Left == 0 && ps->apossync[0][kOkToWrite] != nullptr) ps->apossync[0][kOkToWrite]->EventSet();
      if (a_pu32Read != nullptr) *a_pu32Read = u32Read;
      return OS_STS_SUCCESS;
    }
    if (eossts == OS_STS_BUSY) {
      if (!PauseBusy(&i32Yields, &i32Tries, ps->i32PollIntervalMs)) {
        OSLOG(OS_LOG_ERROR, "Retry %d for the busy RingBuffer.Read()", ps->i32WaitRetries);
        return OS_STS_FAIL;
      }
      continue;
    }
    if (eossts != OS_STS_NODATA) {
      OSLOG(OS_LOG_ERROR, "RingBuffer.Read failed...");
      return OS_STS_FAIL;
    }
    // What the peer wrote before it ended or closed is still read out first.
    if (bPeerEnded) return OS_STS_PROCESSEXITED;
    if (PeerClosed(posringbuffer, ps->bSharedCreator)) {
      // The peer may have written its last bytes and closed between the
      // read above and this look at its mark: the mark follows its writes,
      // so what the ring holds now is all there is to read.
      if (posringbuffer->Peek() != 0) continue;
      OSTRACE(OS_LOG_TRACE, "sock>>> read: the peer closed...");
      return OS_STS_OFFLINE;
    }
    // A reply usually follows within microseconds: look at the ring for a
    // short while, yielding to the writer, before sleeping on the event,
    // whose wake-up across processors costs far more.
    if (!bSpun) {
      bSpun = true;
      const uint64_t u64End = osp::MonotonicNs() + kSpinNs;
      while (posringbuffer->Peek() == 0 && osp::MonotonicNs() < u64End) osp::SleepMs(0);  // yields
      if (posringbuffer->Peek() != 0) continue;
    }
    const EOSSTS eosstsWait = SharedWait(0, kOkToRead, RestMs(a_i32TimeoutMs, i64Start), 0);
    bWoken = true;
    i32Tries = ps->i32WaitRetries;
    i32Yields = 0;
    if (eosstsWait == OS_STS_SUCCESS) continue;
    if (eosstsWait == OS_STS_PROCESSEXITED) {
      bPeerEnded = true;
      continue;
    }
    if (eosstsWait != OS_STS_CANCEL && eosstsWait != OS_STS_TIMEOUT) {
      OSLOG(OS_LOG_ERROR, "Event Failed %d...", eosstsWait);
    }
    return eosstsWait;
  }
}

EOSSTS COsSocketImpl::RingWrite(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written,
                                int32_t a_i32TimeoutMs) {
  OsSocketState* ps = m_psocketstate;
  if (a_pu32Written != nullptr) *a_pu32Written = 0;
  COsRingBuffer* posringbuffer = ps->aposringbuffer[1];
  if (posringbuffer == nullptr) {
    OSLOG(OS_LOG_ERROR, "sock>>> write: must open a socket first...");
    return OS_STS_BADARG;
  }
  if (a_u32Length == 0) return OS_STS_SUCCESS;
  if (a_pvData == nullptr) {
    OSLOG(OS_LOG_ERROR, "sock>>> write: bad argument...");
    return OS_STS_FAIL;
  }
  const int64_t i64Start = NowMs();
  int32_t i32Tries = ps->i32WaitRetries;
  int32_t i32Yields = 0;
  uint32_t u32Total = 0;
  EOSSTS eossts = OS_STS_SUCCESS;
  while (u32Total < a_u32Length) {
    // A peer that has gone reads nothing more: do not fill its ring.
    if (ps->iPeerProcess >= 0 && osp::WaitReadable(&ps->iPeerProcess, 1, 0) == 0) {
      eossts = OS_STS_PROCESSEXITED;
      break;
    }
    uint32_t u32Written = 0;
    eossts = posringbuffer->Write(a_pvData, u32Total, a_u32Length - u32Total, &u32Written);
    if (eossts == OS_STS_SUCCESS) {
      if (ps->apossync[1][kOkToRead] != nullptr) ps->apossync[1][kOkToRead]->EventSet();
      u32Total += u32Written;
      continue;
    }
    if (eossts == OS_STS_BUSY) {
      if (!PauseBusy(&i32Yields, &i32Tries, ps->i32PollIntervalMs)) {
        OSLOG(OS_LOG_ERROR, "Retry %d for the busy RingBuffer.Write()", ps->i32WaitRetries);
        eossts = OS_STS_FAIL;
        break;
      }
      continue;
    }
    if (eossts != OS_STS_NODATA) {
      OSLOG(OS_LOG_ERROR, "RingBuffer.Write failed...");
      eossts = OS_STS_FAIL;
      break;
    }
    // A full ring whose reader closed never drains.
    if (PeerClosed(posringbuffer, ps->bSharedCreator)) {
      OSTRACE(OS_LOG_TRACE, "sock>>> write: the peer closed...");
      eossts = OS_STS_OFFLINE;
      break;
    }
    eossts = SharedWait(1, kOkToWrite, RestMs(a_i32TimeoutMs, i64Start), 0);
    i32Tries = ps->i32WaitRetries;
    i32Yields = 0;
    if (eossts == OS_STS_SUCCESS) continue;
    if (eossts != OS_STS_CANCEL && eossts != OS_STS_TIMEOUT && eossts != OS_STS_PROCESSEXITED) {
      OSLOG(OS_LOG_ERROR, "Event Failed %d...", eossts);
    }
    break;
  }
  if (a_pu32Written != nullptr) *a_pu32Written = u32Total;
  return u32Total == a_u32Length ? OS_STS_SUCCESS : eossts;
}

void COsSocketImpl::SharedCancel() {
  OsSocketState* ps = m_psocketstate;
  if (!ps->bSharedCreator) {
    if (ps->ospeventCancel.IsCreated()) ps->ospeventCancel.Set();
    return;
  }
  for (int iDir = 0; iDir < 2; ++iDir) {
    if (ps->apossync[iDir][kCancel] != nullptr) ps->apossync[iDir][kCancel]->EventSet();
  }
}

void COsSocketImpl::SharedClose() {
  OsSocketState* ps = m_psocketstate;
  // Tell the other end, then wake whatever it waits on in either ring.
  for (int iDir = 0; iDir < 2; ++iDir) {
    COsRingBuffer* posringbuffer = ps->aposringbuffer[iDir];
    if (posringbuffer == nullptr) continue;
    uint8_t au8[kUserBytes] = {};
    const EOSSTS eossts = RetryBusy([&] { return posringbuffer->UserAreaRead(au8, kUserBytes, nullptr); },
                                    ps->i32WaitRetries, ps->i32PollIntervalMs);
    if (eossts == OS_STS_SUCCESS) {
      au8[ps->bSharedCreator ? kClosedCreator : kClosedConnector] = 1;
      RetryBusy([&] { return posringbuffer->UserAreaWrite(au8, kUserBytes, nullptr); }, ps->i32WaitRetries,
                ps->i32PollIntervalMs);
    }
    for (int iEvent : {kOkToRead, kOkToWrite}) {
      if (ps->apossync[iDir][iEvent] != nullptr) ps->apossync[iDir][iEvent]->EventSet();
    }
  }
  for (int iDir = 0; iDir < 2; ++iDir) {
    if (ps->aposringbuffer[iDir] != nullptr) {
      ps->aposringbuffer[iDir]->Disconnect();
      cosimpl::Delete(ps->aposringbuffer[iDir], __FILE__, __LINE__);
    }
    for (int iEvent = 0; iEvent < 3; ++iEvent) {
      if (ps->apossync[iDir][iEvent] != nullptr) {
        ps->apossync[iDir][iEvent]->EventClose();
        cosimpl::Delete(ps->apossync[iDir][iEvent], __FILE__, __LINE__);
      }
    }
  }
  ps->bSharedCreator = false;
}
