// Remote control between processes: the holder of a pipe makes its mutex and
// events when it opens; a requester in another process takes the mutex and
// sets the pause event (the holder gives the pipe up until the mutex is
// free again), or leaves data in the alternate-data file and sets the
// alternate event (the holder's pending read ends with them).
//
// The objects live in the layer's folder of named objects, which is shared
// only by processes of the same user or of its group; a requester that cannot
// reach a holder's objects there is refused rather than told it succeeded.
#include "internal/usb/cosusb_remote.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgsecurity.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmemshared.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "osp_namedsync.h"

namespace {

constexpr int32_t kMutexWaitMs = 1000;
constexpr int32_t kPollMs = 100;
// With a poll every 100 ms this gives the holder at most 50 looks at the event before the
// requester stops waiting.
constexpr int32_t kAlternateWaitMs = 5000;
// The record holds the vendor id at 0, the product id at 4, the serial number at 8, the data size
// at 264 and the data from 268, followed by three zero bytes. Ten bytes of data make a record of
// 268 + 10 + 3 = 281 bytes.
constexpr size_t kSerialField = 256;
constexpr size_t kAlternateHeader = 268;
constexpr size_t kAlternateTail = 3;

// "Global\" and the pipe's object name; false for an unknown pipe.
bool ObjectName(char* a_szOut, size_t a_sizeOut, uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerial,
                int32_t a_i32Pipe, const char* a_szSuffix) {
  // Holder and requester find each other by name alone, so both build it here from the same ids,
  // serial number, pipe and suffix. A null serial number counts as an empty one.
  char szName[400] = {};
  cosusb::PipeObjectName(szName, sizeof(szName), a_u32Vid, a_u32Pid, a_szSerial != nullptr ? a_szSerial : "", a_i32Pipe,
                         a_szSuffix);
  if (szName[0] == 0) return false;
  SStrPrintf(a_szOut, a_sizeOut, "Global\\%s", szName);
  return true;
}

// Whether the layer put this process in the folder shared with its group,
// or in the user's own one (the shared one belongs to another user or group).
bool InSharedFolder() {
  // Looks only at how the folder's path ends. The length test comes first, as a path shorter than
  // the 11 characters of the ending would put the comparison before its start. A folder that
  // cannot be found out counts as not shared.
  char szFolder[1024] = {};
  if (!osp::NamedSyncFolder(szFolder, sizeof(szFolder))) return false;
  const size_t size = std::strlen(szFolder);
  constexpr char kShared[] = "/qxr-global";
  return size >= sizeof(kShared) - 1 && std::strcmp(szFolder + size - (sizeof(kShared) - 1), kShared) == 0;
}

// Milliseconds to wait for the holder. Without a configuration there is no wait, a configuration
// without a value gives 5000, and a value is read with base 0, so "0x10" means 16.
int64_t ForcePauseTimeout() {
  if (g_poscfg == nullptr) return 0;
  const char* szValue = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPAUSETIMEOUT);
  return szValue != nullptr && szValue[0] != 0 ? std::strtoll(szValue, nullptr, 0) : 5000;
}

// Takes the mutex within a second: 0 owned (or abandoned to us), -1 busy,
// -2 failure.
int TakeMutex(OsSyncHandle a_h) {
  // One handle is waited for, so index 0 means it is owned. That the last owner died holding it is
  // not passed on, as the taker owns the mutex either way.
  bool bAbandoned = false;
  const int iIndex = osp::SyncWaitAny(&a_h, 1, kMutexWaitMs, &bAbandoned);
  return iIndex == 0 ? 0 : iIndex;
}

// Zero means "not made" for these handles, so clearing the field allows a second destroy and makes
// the next create build the object again.
void CloseHandle(OsSyncHandle* a_ph) {
  if (*a_ph != 0) osp::SyncClose(*a_ph);
  *a_ph = 0;
}

// The pipe's wait set, when the open built one, gains or loses a handle.
void WaitSetAdd(OsUsbWait* a_pwait, OsSyncHandle a_h) {
  // An empty set belongs to a pipe for which the open built none, and it stays empty. A handle
  // already present is not added twice, which matters when objects survive a partial close.
  if (a_pwait->u32Count == 0 || a_h == 0) return;
  for (uint32_t u = 0; u < a_pwait->u32Count; u++) {
    if (a_pwait->ah[u] == a_h) return;
  }
  if (a_pwait->u32Count < sizeof(a_pwait->ah) / sizeof(a_pwait->ah[0])) a_pwait->ah[a_pwait->u32Count++] = a_h;
}

// Closes the gap in place and keeps the order: removing B from A, B, C leaves A, C and a count of
// 2. Entries beyond the count are stale and must not be read.
void WaitSetRemove(OsUsbWait* a_pwait, OsSyncHandle a_h) {
  if (a_h == 0) return;
  uint32_t uKept = 0;
  for (uint32_t u = 0; u < a_pwait->u32Count; u++) {
    if (a_pwait->ah[u] != a_h) a_pwait->ah[uKept++] = a_pwait->ah[u];
  }
  a_pwait->u32Count = uKept;
}

}  // namespace

namespace cosusb {

// The holder's side, run at the end of OpenPipes. Objects that already exist are kept, so a second
// open after a partial close only adds what is missing. If one object fails, RemoteControlDestroy
// gives up those of every pipe, including the kept ones.
EOSSTS RemoteControlCreate(COsUsbImpl* a_posusbimpl) {
  if (a_posusbimpl == nullptr || a_posusbimpl->GetPod() == nullptr || a_posusbimpl->GetPod()->m_posusbinfo == nullptr)
    return OS_STS_FAIL;
  OsUsbImplPod* ppod = a_posusbimpl->GetPod();
  OsUsbInfo* pinfo = ppod->m_posusbinfo;
  const OsUsbFind& find = pinfo->osusbfind;
  for (int32_t p = OS_USBPIPE_BULKIN; p < OS_USBPIPE_LAST && p < OS_USBOPEN_PIPES; p++) {
    const uint32_t u32Flags = ppod->m_osusbopen.aosusbopenpipe[p].ulFlags;
    if ((u32Flags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)) == 0) continue;
    struct Object {
      OsSyncHandle* ph;
      osp::SyncKind kind;
      const char* szSuffix;
      bool blWanted;
    };
    // The mutex is wanted for either flag because a requester takes it before it sets the pause or
    // the alternate event; each event is made only for its own flag.
    const Object aobject[] = {
        {&pinfo->ahMutex[p], osp::SyncKind::Mutex, "mutex", true},
        {&pinfo->ahPause[p], osp::SyncKind::Event, "pause_event", (u32Flags & OS_USBPIPEFLAGS_PAUSE) != 0},
        {&pinfo->ahAlternate[p], osp::SyncKind::Event, "alternate_event", (u32Flags & OS_USBPIPEFLAGS_ALTERNATE) != 0},
    };
    for (const Object& object : aobject) {
      if (!object.blWanted || *object.ph != 0) continue;
      char szName[512] = {};
      bool bExisted = false;
      if (ObjectName(szName, sizeof(szName), find.lVid, find.lPid, find.szSerialNumber, p, object.szSuffix)) {
        *object.ph = osp::NamedSyncCreate(object.kind, szName, false, object.kind == osp::SyncKind::Event, &bExisted);
      }
      // This is also reached when the pipe has no object name, since the handle then stays zero.
      if (*object.ph == 0) {
        OSLOG(OS_LOG_ERROR, "rc>>> CreateMutex/CreateEvent failed...<%s>", szName);
        RemoteControlDestroy(a_posusbimpl);
        return OS_STS_FAIL;
      }
      // A pause or alternate data left set by a requester that is gone must
      // not hit the first transfer.
      if (object.kind == osp::SyncKind::Event && !bExisted) osp::SyncReset(*object.ph);
      // Only the events join the set, since they are what ends a pending transfer. Waiting on the
      // mutex there would take it away from the requesters.
      if (object.kind == osp::SyncKind::Event) WaitSetAdd(&pinfo->await[p], *object.ph);
    }
  }
  return OS_STS_SUCCESS;
}

void RemoteControlDestroy(COsUsbImpl* a_posusbimpl) {
  if (a_posusbimpl == nullptr || a_posusbimpl->GetPod() == nullptr || a_posusbimpl->GetPod()->m_posusbinfo == nullptr)
    return;
  OsUsbInfo* pinfo = a_posusbimpl->GetPod()->m_posusbinfo;
  for (int32_t p = 0; p < OS_USBOPEN_PIPES; p++) {
    // The handles leave the wait set before they are closed: the removal looks for their value,
    // which CloseHandle sets to zero, and a closed handle must not stay in a set that is waited
    // on.
    WaitSetRemove(&pinfo->await[p], pinfo->ahPause[p]);
    WaitSetRemove(&pinfo->await[p], pinfo->ahAlternate[p]);
    CloseHandle(&pinfo->ahPause[p]);
    CloseHandle(&pinfo->ahAlternate[p]);
    CloseHandle(&pinfo->ahMutex[p]);
  }
}

}  // namespace cosusb

namespace {

// The requester's side of a pause: take the mutex, set the holder's event, wait until the holder
// clears it. The mutex stays owned on return, which is what keeps the holder off the pipe, and the
// resume command releases it.
EOSSTS RemotePause(OsUsbImplPod* a_ppod, uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerialNumber,
                   int32_t a_i32Pipe) {
  if (OsCfgIsWiaHost() != 0) {
    OSLOG(OS_LOG_ERROR, "rc>>> WIA can't do pauses (but we'll let it slide)...");
    return OS_STS_SUCCESS;
  }
  // The mark belongs to the scanner object and not to a pipe, so a second pause is refused until
  // the first is resumed, even for another pipe.
  if (a_ppod->m_lPaused.load() != 0) return OS_STS_LOCKED;
  if (a_lVid == 0) {
    OSLOG(OS_LOG_ERROR, "rc>>> We don't do Self Pause anymore...");
    return OS_STS_FAIL;
  }
  const int iTaken = TakeMutex(a_ppod->m_ahRemoteMutex[a_i32Pipe]);
  // Nothing has changed at this point, so the caller may simply try again.
  if (iTaken == -1) {
    OSTRACE(OS_LOG_USB, "rc>>> Remote Pause denied (busy)...");
    return OS_STS_BUSY;
  }
  if (iTaken != 0) OSLOG(OS_LOG_ERROR, "rc>>> WaitForSingleObject failed...%d", iTaken);
  a_ppod->m_lPaused = 1;
  char szName[512] = {};
  ObjectName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_i32Pipe, "pause_event");
  OSTRACE(OS_LOG_USB, "rc>>> open event...<%s>", szName);
  bool bExisted = false;
  // The event is only opened, not created. If there is none, nobody has to be told and the owned
  // mutex alone makes the pause.
  const OsSyncHandle hEvent = osp::NamedSyncCreate(osp::SyncKind::Event, szName, true, true, &bExisted);
  if (hEvent == 0) {
    OSTRACE(OS_LOG_USB, "rc>>> open event failed, continuing");
    return OS_STS_SUCCESS;
  }
  osp::SyncSet(hEvent);
  // The holder clears the event once it has given the pipe up.
  for (int64_t i64Spent = 0;; i64Spent += kPollMs) {
    // Time is counted in polls, not by a clock: a limit of 5000 gives 50 sleeps of 100 ms. The
    // request is withdrawn when the time is up, so the event does not stay set after the wait.
    if (i64Spent >= ForcePauseTimeout()) {
      OSTRACE(OS_LOG_USB, "rc>>> Remote Pause success (timeout)...");
      osp::SyncReset(hEvent);
      break;
    }
    OsSleep(kPollMs);
    bool bAbandoned = false;
    // A look without waiting: -1 means the event is no longer set, so the holder has answered, and
    // 0 means it is still set and the loop goes on.
    const int iIndex = osp::SyncWaitAny(&hEvent, 1, 0, &bAbandoned);
    if (iIndex == -1) {
      OSTRACE(OS_LOG_USB, "rc>>> Remote Pause success...");
      break;
    }
    if (iIndex != 0) {
      OSTRACE(OS_LOG_USB, "rc>>> Remote Pause success (fail)...");
      osp::SyncReset(hEvent);
      break;
    }
  }
  osp::SyncClose(hEvent);
  return OS_STS_SUCCESS;
}

// Hands a record to the holder through a shared file. Unlike a pause, it gives the mutex back
// before it returns. OS_STS_SUCCESS means that the record was offered; it is also the answer when
// the holder did not clear the event in time.
EOSSTS RemoteAlternate(OsUsbImplPod* a_ppod, uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerialNumber,
                       int32_t a_i32Pipe, uint32_t a_u32Size, const void* a_pvData) {
  const OsSyncHandle hMutex = a_ppod->m_ahRemoteMutex[a_i32Pipe];
  // A zero vendor id gets here without a mutex when no earlier call opened one for this pipe.
  if (hMutex == 0) return OS_STS_FAIL;
  const int iTaken = TakeMutex(hMutex);
  if (iTaken == -1) return OS_STS_BUSY;
  if (iTaken != 0) {
    OSLOG(OS_LOG_ERROR, "rc>>> WaitForSingleObject failed...%d", iTaken);
    return OS_STS_FAIL;
  }
  // Null data is sent as an empty record, whatever size came with it, so the holder is still
  // woken.
  if (a_pvData == nullptr) a_u32Size = 0;
  // The record must fit one view.
  if (a_u32Size > uint32_t(INT32_MAX) - kAlternateHeader - kAlternateTail) {
    OSLOG(OS_LOG_ERROR, "rc>>> alternate data too large...%u", a_u32Size);
    // The mutex is owned from here on, so each way out has to release it; otherwise later
    // requesters would find the pipe busy.
    osp::SyncMutexRelease(hMutex);
    return OS_STS_FAIL;
  }
  const char* szRoot =
      g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : nullptr;
  char szName[400] = {};
  // The same naming parts as for the events, but without the "Global\" prefix, because this is a
  // file name under the shared root folder.
  cosusb::PipeObjectName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber != nullptr ? a_szSerialNumber : "",
                         a_i32Pipe, "alternate.shm");
  char szFile[1024] = {};
  SStrPrintf(szFile, sizeof(szFile), "%s/%s", szRoot != nullptr ? szRoot : "", szName);
  if (szRoot != nullptr && szRoot[0] != 0) OsFileCreateDirectory(szRoot, OsCfgGetFileSecurityAttributes());
  OSTRACE(OS_LOG_USB, "rc>>> creating shared memory...<%s>", szFile);
  const uint64_t u64Size = uint64_t(a_u32Size) + kAlternateHeader + kAlternateTail;
  EOSSTS eossts = OS_STS_FAIL;
  uint8_t* pu8 = static_cast<uint8_t*>(
      OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMPORARY, szFile, u64Size, 0, int32_t(u64Size), OS_SHAREDLOCK_NONE,
                       OS_SHAREDFLAG_MAPALL | OS_SHAREDFLAG_KEEPFILE | OS_SHAREDFLAG_NOLINK | OS_SHAREDFLAG_NOREPORT,
                       __FILE__, __LINE__, &eossts));
  if (pu8 == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> OsMemSharedAlloc failed...<%s>", szFile);
    osp::SyncMutexRelease(hMutex);
    return OS_STS_FAIL;
  }
  // The zeros end the serial number, which is copied up to 255 characters into its 256-byte field,
  // and form the three bytes after the data.
  std::memset(pu8, 0, size_t(u64Size));
  std::memcpy(pu8, &a_lVid, 4);
  std::memcpy(pu8 + 4, &a_lPid, 4);
  if (a_szSerialNumber != nullptr)
    SStrNcpy(reinterpret_cast<char*>(pu8 + 8), kSerialField, a_szSerialNumber, kSerialField - 1);
  std::memcpy(pu8 + 8 + kSerialField, &a_u32Size, 4);
  if (a_u32Size > 0) std::memcpy(pu8 + kAlternateHeader, a_pvData, a_u32Size);
  OSTRACE(OS_LOG_USB, "rc>>> OsUsbAlternate.lVid           = %d", int(a_lVid));
  OSTRACE(OS_LOG_USB, "rc>>> OsUsbAlternate.lPid           = %d", int(a_lPid));
  OSTRACE(OS_LOG_USB, "rc>>> OsUsbAlternate.szSerialNumber = %s", reinterpret_cast<const char*>(pu8 + 8));
  OSTRACE(OS_LOG_USB, "rc>>> OsUsbAlternate.sizetData      = %d", int(a_u32Size));
  char szEvent[512] = {};
  ObjectName(szEvent, sizeof(szEvent), a_lVid, a_lPid, a_szSerialNumber, a_i32Pipe, "alternate_event");
  OSTRACE(OS_LOG_USB, "rc>>> opening event...<%s>", szEvent);
  bool bExisted = false;
  // An event that cannot be opened is created here, unlike in a pause, so the data can be offered
  // before the holder has made its own.
  OsSyncHandle hEvent = osp::NamedSyncCreate(osp::SyncKind::Event, szEvent, true, true, &bExisted);
  if (hEvent == 0) {
    OSTRACE(OS_LOG_USB, "rc>>> open failed, creating event...<%s>", szEvent);
    hEvent = osp::NamedSyncCreate(osp::SyncKind::Event, szEvent, false, true, &bExisted);
  }
  if (hEvent == 0) {
    OSLOG(OS_LOG_ERROR, "rc>>> CreateEvent failed...<%s>", szEvent);
    OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    osp::SyncMutexRelease(hMutex);
    return OS_STS_FAIL;
  }
  osp::SyncSet(hEvent);
  // The holder clears the event once it has copied the data.
  for (int32_t lSpent = 0; lSpent < kAlternateWaitMs; lSpent += kPollMs) {
    OsSleep(kPollMs);
    bool bAbandoned = false;
    // The event reads as set until the holder clears it, so an answer other than 0 ends the wait,
    // a failed wait included.
    if (osp::SyncWaitAny(&hEvent, 1, 0, &bAbandoned) != 0) break;
  }
  // The view is given up only after the wait, as the holder copies from the record until it clears
  // the event. The mutex goes last, so the next requester cannot start on the same file and event
  // while this request is being taken down.
  OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
  osp::SyncReset(hEvent);
  osp::SyncClose(hEvent);
  osp::SyncMutexRelease(hMutex);
  return OS_STS_SUCCESS;
}

}  // namespace

// The entry for requesters. It checks pipe and command, gets the pipe's mutex on first use and
// keeps the handle in m_ahRemoteMutex, so a resume releases the same mutex that the pause took.
EOSSTS COsUsbImpl::RemoteControlDevice(uint32_t a_lVid, uint32_t a_lPid, const char* a_szSerialNumber,
                                       EOSUSBPIPE a_eosusbpipe, int32_t a_eosusbremotecontrol, uint32_t a_u32Size,
                                       const void* a_pvData) {
  const int32_t p = a_eosusbpipe;
  if (p <= OS_USBPIPE_UNDEFINED || p >= OS_USBPIPE_LAST || p >= OS_USBOPEN_PIPES) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", p);
    return OS_STS_FAIL;
  }
  // The range test relies on pause being the lowest command and alternate the highest; the default
  // case of the switch below can then only be alternate.
  if (a_eosusbremotecontrol < OS_USBREMOTECONTROL_PAUSE || a_eosusbremotecontrol > OS_USBREMOTECONTROL_ALTERNATE) {
    OSLOG(OS_LOG_ERROR, "rc>>> Unrecognized a_eosusbremotecontrol...%d", a_eosusbremotecontrol);
    return OS_STS_FAIL;
  }
  OsSyncHandle& hMutex = m_ppod->m_ahRemoteMutex[p];
  // A resume opens no mutex: it can only release the one that an earlier pause on this object
  // took.
  const bool blTakes = a_eosusbremotecontrol != OS_USBREMOTECONTROL_RESUME;
  if (blTakes && a_lVid != 0 && hMutex == 0) {
    char szName[512] = {};
    if (!ObjectName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, p, "mutex")) return OS_STS_FAIL;
    OSTRACE(OS_LOG_USB, "rc>>> opening mutex...<%s>", szName);
    bool bExisted = false;
    hMutex = osp::NamedSyncCreate(osp::SyncKind::Mutex, szName, true, false, &bExisted);
    // Opening comes before creating so that this case can be told apart. A mutex created in the
    // user's own folder would be out of the holder's sight, and the request would seem to succeed
    // without effect.
    if (hMutex == 0 && !InSharedFolder()) {
      // Only the user's own objects are in reach: whatever holds this pipe
      // runs as another user, outside the shared group.
      OSLOG(OS_LOG_ERROR, "rc>>> remote control refused, the holder is not of this user or group...<%s>", szName);
      return OS_STS_FAIL;
    }
    if (hMutex == 0) {
      OSTRACE(OS_LOG_USB, "rc>>> open failed, creating mutex...<%s>", szName);
      // In the shared folder a missing mutex just means that no holder has made it yet; one that
      // opens later under the same name meets this mutex.
      hMutex = osp::NamedSyncCreate(osp::SyncKind::Mutex, szName, false, false, &bExisted);
    }
    if (hMutex == 0) {
      OSLOG(OS_LOG_ERROR, "rc>>> CreateMutex failed...");
      return OS_STS_FAIL;
    }
  }
  switch (a_eosusbremotecontrol) {
    case OS_USBREMOTECONTROL_PAUSE: return RemotePause(m_ppod, a_lVid, a_lPid, a_szSerialNumber, p);
    case OS_USBREMOTECONTROL_RESUME:
      if (OsCfgIsWiaHost() != 0) {
        OSLOG(OS_LOG_ERROR, "rc>>> WIA can't do resumes (but we'll let it slide)...");
        return OS_STS_SUCCESS;
      }
      // Resuming without a pause is harmless and answers success, so callers may resume in their
      // cleanup without checking first.
      if (m_ppod->m_lPaused.load() == 0) return OS_STS_SUCCESS;
      if (a_lVid == 0) {
        OSLOG(OS_LOG_ERROR, "rc>>> We don't do Self Resume anymore...");
        return OS_STS_FAIL;
      }
      // The mutex is released but its handle stays open for the next request; once it is free, the
      // holder can take the pipe back.
      if (hMutex != 0) osp::SyncMutexRelease(hMutex);
      m_ppod->m_lPaused = 0;
      OSTRACE(OS_LOG_USB, "rc>>> Remote Resume success...");
      return OS_STS_SUCCESS;
    default: return RemoteAlternate(m_ppod, a_lVid, a_lPid, a_szSerialNumber, p, a_u32Size, a_pvData);
  }
}
