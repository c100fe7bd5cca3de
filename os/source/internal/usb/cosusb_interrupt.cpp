// The thread "InterruptThread": it sleeps until a driver hands it an
// interrupt request, then waits on the interrupt pipe (an interrupt-in
// transfer on USB, frames on the network), hands each event to the pipe's
// transfer callback and waits again, keeping other processes off the pipe
// meanwhile.
#include <atomic>
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_netframe.h"
#include "internal/usb/cosusb_openusb.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"

namespace {

// The default bound in milliseconds, used twice in InterruptThreadStart: for the wait on the
// started mark and for the Stop of a thread that failed to start.
constexpr int32_t kStartLimitMs = 5000;
// The pause between two looks at the connection while the device is away, so a cancel or a close
// can go unnoticed there for about half a second.
constexpr int32_t kOfflinePollMs = 500;
// Caps the bytes of one dump and sizes its line buffer, so the two cannot drift apart.
constexpr uint32_t kDumpBytes = 69;

// Both are atomic because a test may set them from one thread while another starts the interrupt
// thread.
std::atomic<int32_t> g_lStartLimitMs{kStartLimitMs};
std::atomic<OsThreadProc> g_pfnProcForTests{nullptr};

// Gets from the thread to its object through the request given to Start; null when the thread, its
// argument or the request's posusb is missing.
COsUsbImpl* ImplOf(COsThread* a_posthread) {
  OsUsbInterrupt* posusbinterrupt = static_cast<OsUsbInterrupt*>(a_posthread ? a_posthread->GetArg() : nullptr);
  if (posusbinterrupt == nullptr || posusbinterrupt->posusb == nullptr) return nullptr;
  return COsUsbImpl::Of(*posusbinterrupt->posusb);
}

// The thread's entry point. It picks the loop by the wire the device was found on, and the chosen
// loop keeps the thread until its end. Missing device information counts as wire 0.
int32_t OsUsbInterruptThreadFriend(COsThread* a_posthread) {
  COsUsbImpl* posusbimpl = ImplOf(a_posthread);
  if (posusbimpl == nullptr || posusbimpl->GetPod() == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsUsbInterruptThreadFriend bad argument...");
    return 0;
  }
  OsUsbImplPod* p = posusbimpl->GetPod();
  const uint32_t u32Wire = p->m_posusbinfo ? uint32_t(p->m_posusbinfo->osusbfind.eosusbwire) : 0;
  switch (u32Wire) {
    case OS_USBWIRE_USB:
      OSTRACE(OS_LOG_TRACE, "event>>> OsUsbInterruptThreadFriend running on USB...");
      return posusbimpl->InterruptThread(a_posthread);
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
      OSTRACE(OS_LOG_TRACE, "event>>> OsUsbInterruptThreadFriend running on ether, wifi, or staticip...");
      return posusbimpl->InterruptThreadSocket(a_posthread);
    default:
      OSLOG(OS_LOG_ERROR, "event>>> bad wire...%d", int(u32Wire));
      // Neither loop runs here to raise the mark in InterruptBegin, so it is raised by hand for
      // InterruptThreadStart, which polls it.
      p->m_blInterruptThreadStarted = 1;
      return 0;
  }
}

// The bytes of an interrupt event, when the log traces.
void Dump(const void* a_pvData, uint32_t a_u32Count) {
  if (g_poslog == nullptr || g_poslog->GetDebug() == 0 || a_pvData == nullptr) return;
  // The count is the smallest of the event's size, kDumpBytes and a positive display length. An
  // event of 100 bytes shows 32 with a display length of 32, and 69 with a display length of 0.
  uint32_t u32Count = a_u32Count < kDumpBytes ? a_u32Count : kDumpBytes;
  const long lDisplay = g_poslog->GetDebugDisplayLength();
  if (lDisplay > 0 && uint32_t(lDisplay) < u32Count) u32Count = uint32_t(lDisplay);
  // The tag takes 7 characters and a byte takes 3, so a full dump is 7 + 69 * 3 = 214 characters
  // and its end mark still fits into the 216 bytes.
  char szLine[8 + kDumpBytes * 3 + 1] = "USBINT:";
  for (uint32_t u = 0; u < u32Count; u++)
    SStrCatf(szLine, sizeof(szLine), " %02x", static_cast<const uint8_t*>(a_pvData)[u]);
  OSTRACE(OS_LOG_USB, "%s", szLine);
}

// The interrupt socket as the frame reader's stream.
struct InterruptStream {
  // Borrowed for the length of one InterruptFrame call; the stream does not close or delete it.
  COsSocket* possocket;
  int32_t lTimeoutMs;
};

// Adapts the socket to the callback form FrameReader wants; a_pvContext is the InterruptStream
// that InterruptFrame keeps on its stack.
EOSSTS StreamRead(void* a_pvContext, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Read, bool) {
  InterruptStream* pstream = static_cast<InterruptStream*>(a_pvContext);
  const EOSSTS eossts =
      pstream->possocket->Read(a_pu8, a_u32Size, a_pu32Read, pstream->lTimeoutMs, 0, nullptr, nullptr, true);
  // A read that succeeds with no bytes means the other side has closed the connection. Passed on
  // as a success, it would leave the frame reader without progress.
  if (eossts == OS_STS_SUCCESS && *a_pu32Read == 0) return OS_STS_OFFLINE;
  return eossts;
}

}  // namespace

namespace cosusb {

// Takes the interrupt socket away from a thread that may be reading it: unhook it, cancel it, wait
// until the reader lets go, then close and delete it. m_posusbinfo must be set.
void InterruptSocketDrop(OsUsbImplPod* a_ppod) {
  constexpr int32_t kLimitMs = 70000;  // a thread's stop
  constexpr int32_t kPollMs = 10;
  // The exchange gives the pointer to one caller only, so two drops at once cannot both delete the
  // socket; the second finds null and returns.
  COsSocket* possocket =
      __atomic_exchange_n(&a_ppod->m_posusbinfo->apossocket[OS_USBPIPE_INTERRUPT], nullptr, __ATOMIC_SEQ_CST);
  if (possocket == nullptr) return;
  // Cancel has to come before the wait, which lasts as long as the reader holds its busy mark.
  possocket->Cancel();
  int32_t lWaited = 0;
  // The pointer was cleared before this test, while the reader sets the mark before it loads the
  // pointer. So either the reader finds null or this loop sees the mark. It sleeps at most 70000 /
  // 10 = 7000 times.
  while (a_ppod->m_blInterruptSocketBusy.load() && lWaited < kLimitMs) {
    OsSleep(kPollMs);
    lWaited += kPollMs;
  }
  // Past the limit the object is neither closed nor deleted, because the reader may still be
  // inside it.
  if (a_ppod->m_blInterruptSocketBusy.load()) {
    OSLOG(OS_LOG_ERROR, "usb>>> the interrupt socket is still read, it is left open...");
    return;
  }
  possocket->Close(false);
  OsMemDelete(possocket);
}

// Set this before the thread is started. A limit of 0 or less brings back the 5000 ms, and a null
// procedure brings back OsUsbInterruptThreadFriend.
void InterruptSetStartForTests(int32_t a_lLimitMs, OsThreadProc a_pfnProc) {
  g_lStartLimitMs = a_lLimitMs > 0 ? a_lLimitMs : kStartLimitMs;
  g_pfnProcForTests = a_pfnProc;
}

// Creates the thread and holds the caller until it reports that it runs. The request in
// m_osusbinterrupt must be filled in beforehand, since the thread gets its address and checks it
// at once.
EOSSTS InterruptThreadStart(COsUsbImpl* a_posusbimpl) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  // Cleared before the thread exists; a mark left from an earlier run would end the wait below at
  // once.
  p->m_blInterruptThreadStarted = 0;
  p->m_posthreadInterrupt = OsMemNew(COsThread);
  if (p->m_posthreadInterrupt == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  OsThreadProc pfnProc = g_pfnProcForTests.load();
  EOSSTS eossts = p->m_posthreadInterrupt->Start("InterruptThread", pfnProc ? pfnProc : OsUsbInterruptThreadFriend,
                                                 &p->m_osusbinterrupt);
  if (eossts == OS_STS_SUCCESS) {
    // The thread says it runs as its first act; one that ends or hangs
    // before that fails the open instead of holding it for ever.
    const uint64_t u64Start = OsTimeGetCounter();
    while (!p->m_blInterruptThreadStarted) {
      // A thread whose arguments InterruptBegin rejects returns without raising the mark, and this
      // test catches it without waiting out the limit.
      if (p->m_posthreadInterrupt->IsRunning() != 2) {
        OSLOG(OS_LOG_ERROR, "event>>> the InterruptThread ended before it started...");
        eossts = OS_STS_FAIL;
        break;
      }
      // The elapsed time is in seconds, hence the factor: 5.0 s becomes 5000 and reaches the
      // default limit.
      if (OsTimeGetElapsed(u64Start) * 1000.0 >= double(g_lStartLimitMs.load())) {
        OSLOG(OS_LOG_ERROR, "event>>> the InterruptThread did not start within %d ms...", int(g_lStartLimitMs.load()));
        eossts = OS_STS_TIMEOUT;
        break;
      }
      OsSleep(1);
    }
  }
  if (eossts != OS_STS_SUCCESS) {
    // Stop comes before the delete, because after a time-out the thread may still be running on
    // this object.
    p->m_posthreadInterrupt->Stop(true, g_lStartLimitMs.load());
    cosimpl::Delete(p->m_posthreadInterrupt, __FILE__, __LINE__);
  }
  return eossts;
}

}  // namespace cosusb

EOSSTS COsUsbImpl::StartInterruptThread(EOSSTS a_eosstsSoFar, bool* a_pblFailed) {
  OsUsbImplPod* p = m_ppod;
  *a_pblFailed = false;
  // One thread serves the object, so with a thread in place the earlier status passes through
  // unchanged. The same happens below when the pipe was not opened for interrupts; a_pblFailed
  // therefore tells a failed start from an earlier error.
  if (p->m_posthreadInterrupt != nullptr) return a_eosstsSoFar;
  const int32_t e = p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe;
  OSTRACE(OS_LOG_TRACE, "event>>> InterruptThread started if: %d == %d Or %d", int(e), int(OS_USBPIPE_INTERRUPT),
          int(OS_USBPIPE_BULKINTERRUPT));
  if (e != OS_USBPIPE_INTERRUPT && e != OS_USBPIPE_BULKINTERRUPT) return a_eosstsSoFar;
  // The request starts without a buffer: posusb and the pipe are enough for ImplOf and
  // InterruptBegin, while InterruptTake refuses it until pvData and u32Data are filled in.
  memset(&p->m_osusbinterrupt, 0, sizeof(p->m_osusbinterrupt));
  p->m_osusbinterrupt.posusb = p->m_posusb;
  p->m_osusbinterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
  const EOSSTS eossts = cosusb::InterruptThreadStart(this);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> the InterruptThread failed to start...%d", int(eossts));
    *a_pblFailed = true;
  }
  return eossts;
}

// The common beginning and the sleep of both threads: false ends the thread;
// true with the request taken (copied into a_posusbinterrupt).
bool COsUsbImpl::InterruptTake(COsThread* a_posthread, OsUsbInterrupt* a_posusbinterrupt) {
  OsUsbImplPod* p = m_ppod;
  for (;;) {
    if (a_posthread->GetRunRequest() != 1) return false;
    OSTRACE(OS_LOG_USB, "usb>>> InterruptThread going to sleep...");
    // The mark is down only around the sleep, which lets a requester tell a sleeping thread from a
    // busy one.
    p->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
    a_posthread->WaitEvent(-1, __FILE__, __LINE__);
    p->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 1;
    OSTRACE(OS_LOG_USB, "usb>>> InterruptThread waking up...");
    // The wake-up may come from a stop instead of a request, so this is tested before the request
    // is looked at.
    if (p->m_vblIsClosing || a_posthread->GetRunRequest() != 1) {
      OSTRACE(OS_LOG_USB, "usb>>> InterruptThread being asked to stop...%d", int(p->m_vblIsClosing.load()));
      return false;
    }
    *a_posusbinterrupt = p->m_osusbinterrupt;
    // The checks run on the copy just taken, so what was checked is also what the caller gets.
    if (a_posusbinterrupt->eosusbpipe != OS_USBPIPE_INTERRUPT || a_posusbinterrupt->pvData == nullptr ||
        a_posusbinterrupt->u32Data == 0) {
      OSLOG(OS_LOG_ERROR, "usb>>> the OsUsbInterrupt structure has invalid data in it...(%d!=%d %p %d)",
            int(a_posusbinterrupt->eosusbpipe), int(OS_USBPIPE_INTERRUPT), a_posusbinterrupt->pvData,
            int(a_posusbinterrupt->u32Data));
      // A bad request does not end the thread: it is refused and the thread goes back to sleep for
      // the next one.
      InterruptRefuse();
      continue;
    }
    // Other processes must be off the pipe before the first wait. If they cannot be paused, the
    // request is refused instead of sharing the pipe with them.
    if (p->m_posusbinfo == nullptr ||
        RemoteControl(&p->m_posusbinfo->osusbfind, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "usb>>> RemoteControl(pause) failed...");
      InterruptRefuse();
      continue;
    }
    // Raised only once the pause holds. A request thus ends up marked either as taken or, through
    // InterruptRefuse, as refused.
    p->m_blInterruptTaken = 1;
    return true;
  }
}

// The first act of both loops: it checks the argument and then raises the started mark. On false
// the mark stays down, the thread returns, and InterruptThreadStart reports the failure.
bool COsUsbImpl::InterruptBegin(COsThread* a_posthread) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_USB, "usb>>> InterruptThread launched...");
  OsUsbInterrupt* posusbinterrupt = static_cast<OsUsbInterrupt*>(a_posthread ? a_posthread->GetArg() : nullptr);
  if (posusbinterrupt == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> a_pvArg is null...");
    return false;
  }
  if (posusbinterrupt->eosusbpipe != OS_USBPIPE_INTERRUPT) {
    OSLOG(OS_LOG_ERROR, "usb>>> OsUsbInterrupt not set properly...");
    return false;
  }
  p->m_blInterruptThreadStarted = 1;
  return true;
}

// The request goes back unserved: the thread counts as asleep before the
// requester hears of it, so that the next request is not turned away.
void COsUsbImpl::InterruptRefuse() {
  m_ppod->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
  m_ppod->m_blInterruptRefused = 1;
}

// The counterpart of the pause in InterruptTake. Its result is not looked at, as the callers give
// up the pipe either way.
void COsUsbImpl::InterruptResume() {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posusbinfo != nullptr)
    RemoteControl(&p->m_posusbinfo->osusbfind, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);
}

// The end of either thread; a_blFailed tells the driver through a last
// record.
int32_t COsUsbImpl::InterruptEnd(bool a_blFailed) {
  OsUsbImplPod* p = m_ppod;
  p->m_blInterruptTaken = 0;
  // The record is sent only on a failure and only if a transfer callback is registered; a stop
  // that was asked for ends silently.
  if (a_blFailed && p->m_apfnCallback[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER] != nullptr) {
    OsUsbCallback osusbcallback = {};
    osusbcallback.u32Size = sizeof(osusbcallback);
    osusbcallback.eosusbcallback = OS_USBCALLBACK_TRANSFER;
    osusbcallback.eosusbpipe = OS_USBPIPE_INTERRUPT;
    osusbcallback.lTimeout = 0;
    // This sets the last record apart from those of InterruptDeliver, where lEnded stays 0. It
    // carries no data, as the request inside it stays zeroed.
    osusbcallback.lEnded = 1;
    osusbcallback.pvContext = p->m_apvCallbackContext[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER];
    osusbcallback.posusb = p->m_posusb;
    InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &osusbcallback);
  }
  p->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
  OSTRACE(OS_LOG_USB, "usb>>> InterruptThread exiting...");
  return 0;
}

// The loop for USB. The outer loop takes one request per wake-up and the inner one waits for
// events on it. Success and time-out go round again, a cancel goes back to sleep, a lost device is
// waited for, and other errors end the thread with a last record.
int32_t COsUsbImpl::InterruptThread(COsThread* a_posthread) {
  OsUsbImplPod* p = m_ppod;
  if (!InterruptBegin(a_posthread)) return 0;
  OsUsbInterrupt osusbinterrupt = {};
  while (InterruptTake(a_posthread, &osusbinterrupt)) {
    OsUsbInfo* pinfo = p->m_posusbinfo;
    // Clears a cancel left over from before this request, which would otherwise end the new wait
    // at once.
    if (pinfo->ahCancel[OS_USBPIPE_INTERRUPT] != 0) osp::SyncReset(pinfo->ahCancel[OS_USBPIPE_INTERRUPT]);
    bool blSleep = false;
    while (!blSleep) {
      if (a_posthread->GetRunRequest() != 1 || p->m_vblIsClosing) {
        OSTRACE(OS_LOG_USB, "usb>>> InterruptThread being asked to stop...");
        // The pause from InterruptTake is still in force here and must be lifted before the thread
        // leaves.
        InterruptResume();
        return InterruptEnd(false);
      }
      OsUsbCallback osusbcallback = {};
      osusbcallback.u32Size = sizeof(osusbcallback);
      osusbcallback.osusbinterrupt = osusbinterrupt;
      // The driver's buffer is cleared for each wait, so a short event is not followed by bytes of
      // the one before. It must hold u32Data bytes and stay valid while the request is served.
      memset(osusbinterrupt.pvData, 0, osusbinterrupt.u32Data);
      uint32_t u32Transferred = 0;
      const EOSSTS eossts = cosusb::LocalDeviceIoControl(this, OS_USBPIPE_INTERRUPT, osp::kStiIoctlWaitOnDeviceEvent,
                                                         osusbinterrupt.pvCommand, osusbinterrupt.u32Command,
                                                         osusbinterrupt.pvData, osusbinterrupt.u32Data, &u32Transferred,
                                                         -1, &osusbcallback, a_posthread, 0, true);
      switch (eossts) {
        case OS_STS_SUCCESS: Dump(osusbinterrupt.pvData, u32Transferred); break;
        case OS_STS_TIMEOUT: break;
        case OS_STS_OFFLINE:
          OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread offline...");
          if (!InterruptWaitOnline(a_posthread)) {
            // False from InterruptWaitOnline can mean a close or a cancel. A close ends the
            // thread; after a cancel the request has already been given back, so the thread only
            // goes to sleep.
            if (p->m_vblIsClosing || a_posthread->GetRunRequest() != 1) return InterruptEnd(false);
            blSleep = true;
          }
          break;
        case OS_STS_CANCEL:
          OSTRACE(OS_LOG_USB, "usb>>> InterruptThread canceled...");
          // In a WIA host the pipe stays paused after a cancel, so other processes are kept off it
          // between requests.
          if (OsCfgIsWiaHost() == 0) InterruptResume();
          p->m_blInterruptTaken = 0;
          blSleep = true;
          break;
        default:
          OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread unknown error...%d", int(eossts));
          InterruptResume();
          return InterruptEnd(true);
      }
    }
  }
  return InterruptEnd(false);
}

// While the USB device is away: true when it is back and the driver says it
// is ready, false when the wait is cancelled (the request given back) or the
// object closes.
bool COsUsbImpl::InterruptWaitOnline(COsThread* a_posthread) {
  OsUsbImplPod* p = m_ppod;
  for (;;) {
    if (p->m_vblIsClosing || a_posthread->GetRunRequest() != 1) return false;
    OsUsbInfo* pinfo = p->m_posusbinfo;
    if (pinfo == nullptr) return false;
    // The connection alone is not enough: the driver must also have declared the device ready
    // before the wait on the pipe is taken up again.
    if (pinfo->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE && p->m_blDeviceIsReady) {
      OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread online again...%d", int(p->m_blDeviceIsReady.load()));
      return true;
    }
    const OsSyncHandle hCancel = pinfo->ahCancel[OS_USBPIPE_INTERRUPT];
    // A limit of 0 makes this a poll, and index 0 means the cancel is signalled. Without a handle
    // nobody could cancel the wait, so that counts as cancelled too.
    if (hCancel == 0 || osp::SyncWaitAny(&hCancel, 1, 0, nullptr) == 0) {
      OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread canceled while offline...");
      if (!p->m_osusbopen.blButtonMonitor) InterruptResume();
      // The cancel is used up here, so it does not strike the next request.
      if (hCancel != 0) osp::SyncReset(hCancel);
      p->m_blInterruptTaken = 0;
      return false;
    }
    OsSleep(kOfflinePollMs);
  }
}

// One interrupt frame from the network: its data into the request's buffer;
// what does not fit is read and dropped, so the next event is a whole frame.
EOSSTS COsUsbImpl::InterruptFrame(const OsUsbInterrupt& a_osusbinterrupt, uint32_t* a_pu32Got) {
  OsUsbImplPod* p = m_ppod;
  *a_pu32Got = 0;
  // Read after the busy mark is set: a drop that takes the socket out
  // first then waits for the mark (InterruptSocketDrop).
  COsSocket* possocket =
      p->m_posusbinfo ? __atomic_load_n(&p->m_posusbinfo->apossocket[OS_USBPIPE_INTERRUPT], __ATOMIC_SEQ_CST) : nullptr;
  // InterruptFrameAttempts takes this status as a lost connection and tries again with a new
  // socket.
  if (possocket == nullptr) return OS_STS_OFFLINE;
  InterruptStream stream = {possocket, p->m_alTimeout[OS_USBPIPE_INTERRUPT]};
  cosusb::FrameReader reader = {StreamRead,
                                &stream,
                                &p->m_ablFramePending[OS_USBPIPE_INTERRUPT],
                                p->m_aFrameHeader[OS_USBPIPE_INTERRUPT],
                                nullptr,
                                p->m_usFrameVersion,
                                false,
                                OS_USBPIPE_INTERRUPT,
                                false,
                                false};
  EOSSTS eossts = cosusb::FrameRead(&reader, a_osusbinterrupt.pvData, a_osusbinterrupt.u32Data, a_pu32Got);
  uint8_t au8Rest[256];
  // With a 64-byte buffer and a frame of 600 bytes, 536 are left over and go in reads of 256, 256
  // and 24 if each read fills its buffer. They are counted in u32Dropped, so the caller's count
  // stays 64.
  while (eossts == OS_STS_SUCCESS && p->m_ablFramePending[OS_USBPIPE_INTERRUPT]) {
    uint32_t u32Dropped = 0;
    eossts = cosusb::FrameRead(&reader, au8Rest, sizeof(au8Rest), &u32Dropped);
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usb>>> error...%d", int(eossts));
    // After an error the rest of the frame is given up, so the next read starts with a new header
    // and not in the middle of a lost frame.
    p->m_ablFramePending[OS_USBPIPE_INTERRUPT] = 0;
  }
  return eossts;
}

// The loop for the network. Unlike the USB loop it does not go back to sleep after a request: a
// status other than success, a cancel included, ends the thread with a last record.
int32_t COsUsbImpl::InterruptThreadSocket(COsThread* a_posthread) {
  OsUsbImplPod* p = m_ppod;
  if (!InterruptBegin(a_posthread)) return 0;
  OsUsbInterrupt osusbinterrupt = {};
  while (InterruptTake(a_posthread, &osusbinterrupt)) {
    if (p->m_posusbinfo->ahCancel[OS_USBPIPE_INTERRUPT] != 0)
      osp::SyncReset(p->m_posusbinfo->ahCancel[OS_USBPIPE_INTERRUPT]);
    OSTRACE(OS_LOG_LIFECYCLE, "USBARG: ioctl:OS_USBIOCTL_INTERRUPT data:%p/%d", osusbinterrupt.pvData,
            int(osusbinterrupt.u32Data));
    EOSSTS eossts = OS_STS_SUCCESS;
    while (eossts == OS_STS_SUCCESS) {
      if (a_posthread->GetRunRequest() != 1 || p->m_vblIsClosing) return InterruptEnd(false);
      // The request is read again before each frame, so a changed buffer takes effect with the
      // next event and a removed one ends the loop.
      osusbinterrupt = p->m_osusbinterrupt;
      if (osusbinterrupt.pvData == nullptr || osusbinterrupt.u32Data == 0) {
        eossts = OS_STS_FAIL;
        break;
      }
      eossts = InterruptFrameAttempts(a_posthread, osusbinterrupt);
    }
    switch (eossts) {
      case OS_STS_TIMEOUT:
        OSTRACE(OS_LOG_USB, "usb>>> BULKIN timeout...%d %d", int(OS_STS_TIMEOUT),
                int(p->m_alTimeout[OS_USBPIPE_INTERRUPT]));
        break;
      case OS_STS_CANCEL: OSTRACE(OS_LOG_USB, "usb>>> BULKIN cancelled...%d", int(eossts)); break;
      default: OSTRACE(OS_LOG_USB, "usb>>> BULKIN failed...%d", int(eossts)); break;
    }
    return InterruptEnd(true);
  }
  return InterruptEnd(false);
}

// One frame with the pipe's attempts: a lost connection is taken offline
// quietly and made again before the next attempt.
EOSSTS COsUsbImpl::InterruptFrameAttempts(COsThread* a_posthread, const OsUsbInterrupt& a_osusbinterrupt) {
  OsUsbImplPod* p = m_ppod;
  uint32_t u32Got = 0;
  EOSSTS eossts = OS_STS_FAIL;
  OsUsbCallbackFunction pfnSimulator = p->m_apfnCallback[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_SIMULATION];
  if (p->m_blSimulation && pfnSimulator != nullptr) {
    // The simulator is kept in the slot as an ordinary callback pointer, so it must really have
    // the OsUsbSimulationFunction signature; calling it as another type is undefined.
    eossts = reinterpret_cast<OsUsbSimulationFunction>(reinterpret_cast<void (*)()>(pfnSimulator))(
        6, 0, a_osusbinterrupt.pvCommand, a_osusbinterrupt.u32Command, a_osusbinterrupt.pvData,
        a_osusbinterrupt.u32Data, &u32Got, 0, nullptr, nullptr);
    InterruptDeliver(a_osusbinterrupt, u32Got);
    return eossts;
  }
  const int32_t lCount = int32_t(p->m_aRetry[OS_USBPIPE_INTERRUPT].u32Count);
  // A count of 0 still means one attempt, and a count of 3 means three in all, not three repeats.
  const int32_t lAttempts = lCount == 0 ? 1 : lCount;
  for (int32_t l = 1; l <= lAttempts; l++) {
    if (a_posthread->GetRunRequest() != 1 || p->m_vblIsClosing) return OS_STS_CANCEL;
    if (lAttempts > 1) OSTRACE(OS_LOG_TRACE, "usb>>> attempt %d of %d", int(l), int(lAttempts));
    if (p->m_posusbinfo->apossocket[OS_USBPIPE_INTERRUPT] == nullptr) {
      if (OpenSocketAndDeviceLock(nullptr, true, false) == OS_STS_SUCCESS && !p->m_osusbopen.blNoDeviceLock) {
        // The reconnect's lock level goes back: the driver's own count
        // stays as it was.
        DeviceUnlock(false);
      }
      // The slot decides, not the status of the open: without a socket there is nothing to read
      // from.
      if (p->m_posusbinfo->apossocket[OS_USBPIPE_INTERRUPT] == nullptr) {
        OSLOG(OS_LOG_ERROR, "apossocket[%d] is null...", int(OS_USBPIPE_INTERRUPT));
        return OS_STS_OFFLINE;
      }
    }
    // The mark goes up before InterruptFrame loads the pointer and comes down after its last use
    // of the socket; InterruptSocketDrop relies on this order before it deletes.
    p->m_blInterruptSocketBusy = 1;
    eossts = InterruptFrame(a_osusbinterrupt, &u32Got);
    p->m_blInterruptSocketBusy = 0;
    Dump(a_osusbinterrupt.pvData, u32Got);
    // A failed attempt is delivered as well, so the driver can get records with 0 bytes
    // transferred.
    InterruptDeliver(a_osusbinterrupt, u32Got);
    if (eossts == OS_STS_SUCCESS) {
      OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: %d", int(u32Got));
      return eossts;
    }
    // Only these three are worth a new connection; others, such as a cancel, go straight back to
    // the caller.
    if (eossts != OS_STS_OFFLINE && eossts != OS_STS_FAIL && eossts != OS_STS_TIMEOUT) return eossts;
    if (p->m_vblIsClosing || a_posthread->GetRunRequest() != 1) return OS_STS_CANCEL;
    const OsSyncHandle hCancel = p->m_posusbinfo->ahCancel[OS_USBPIPE_INTERRUPT];
    // The read may have failed because of a cancel, so this is checked before the connection is
    // made again.
    if (hCancel != 0 && osp::SyncWaitAny(&hCancel, 1, 0, nullptr) == 0) {
      osp::SyncReset(hCancel);
      return OS_STS_CANCEL;
    }
    OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, true, false, false);
    // Replaces the attempt's own status: if the last attempt ends in a time-out, the caller sees
    // OS_STS_OFFLINE.
    eossts = OS_STS_OFFLINE;
  }
  return eossts;
}

void COsUsbImpl::InterruptDeliver(const OsUsbInterrupt& a_osusbinterrupt, uint32_t a_u32Got) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_apfnCallback[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER] == nullptr) return;
  OsUsbCallback osusbcallback = {};
  osusbcallback.u32Size = sizeof(osusbcallback);
  osusbcallback.eosusbcallback = OS_USBCALLBACK_TRANSFER;
  osusbcallback.eosusbpipe = OS_USBPIPE_INTERRUPT;
  osusbcallback.lTimeout = p->m_alTimeout[OS_USBPIPE_INTERRUPT];
  // The record carries the pointer to the driver's buffer, not its bytes, and the next frame is
  // normally written to the same place.
  osusbcallback.osusbinterrupt = a_osusbinterrupt;
  osusbcallback.osusbinterrupt.u32Transferred = a_u32Got;
  osusbcallback.pvContext = p->m_apvCallbackContext[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER];
  osusbcallback.posusb = p->m_posusb;
  InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &osusbcallback);
}
