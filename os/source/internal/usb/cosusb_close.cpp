// Closing a scanner connection, fully (threads, files, events and shared
// objects, the device forgotten) or partially (pipe files and sockets only,
// so that the same object can open its pipes again), and rebuilding the
// object in place for another device record.
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_monitor.h"
#include "internal/usb/cosusb_remote.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_namedsync.h"

namespace {

constexpr int32_t kThreadStopMs = 70000;
constexpr int32_t kSpinPollMs = 10;
constexpr int32_t kSpinReportMs = 1000;

// What a rebuild keeps of the old object.
struct Kept {
  OsUsbCallbackFunction apfnCallback[OS_USBOPEN_PIPES][OS_USBCALLBACK_ROW];
  void* apvCallbackContext[OS_USBOPEN_PIPES][OS_USBCALLBACK_ROW];
  OsUsbOpen osusbopen;
};

void CloseHandle(OsSyncHandle* a_ph) {
  if (*a_ph != 0) osp::SyncClose(*a_ph);
  *a_ph = 0;
}

void StopThread(COsThread*& a_posthread) {
  a_posthread->Stop(true, kThreadStopMs);
  cosimpl::Delete(a_posthread, __FILE__, __LINE__);
}

// A socket may only go once no device lock call can still use it: the lock
// call holds the device spin lock for its whole run, waits included, and the
// socket's cancel has already woken its waits.
void WaitForDeviceLockCall(OsUsbImplPod* a_ppod, int32_t a_i32Pipe) {
  for (int32_t lWaited = 0; a_ppod->m_lSpinLockDevice != 0; lWaited += kSpinPollMs) {
    if (lWaited > 0 && lWaited % kSpinReportMs == 0) {
      OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: socket %d waits for the device lock...%d ms", int(a_i32Pipe),
              int(lWaited));
    }
    OsSleep(kSpinPollMs);
  }
}

void WaitForConnectionChange(OsUsbImplPod* a_ppod) {
  for (int32_t lWaited = 0; OsSyncSpinLockNoWait(&a_ppod->m_lSpinLockConnection) != OS_STS_SUCCESS;
       lWaited += kSpinPollMs) {
    if (lWaited >= cosusb::MonitorWaitMs(kThreadStopMs)) {
      OSLOG(OS_LOG_ERROR, "usb>>> closing osusb: a connection change is still running, stopping the monitor...");
      return;
    }
    OsSleep(kSpinPollMs);
  }
  OsSyncSpinUnlock(&a_ppod->m_lSpinLockConnection);
}

}  // namespace

EOSSTS COsUsbImpl::Close(bool a_blKeepState, const char* a_szCaller, int a_iLine) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb...%d <%s@%d>", int(a_blKeepState), a_szCaller ? a_szCaller : "", a_iLine);
  if (p->m_blSkipClose) {
    OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb (skip requested)...");
    return OS_STS_SUCCESS;
  }
  OsSyncSpinLock(&p->m_lSpinLockClose);
  if (p->m_blClosing) {
    OsSyncSpinUnlock(&p->m_lSpinLockClose);
    OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb (busy)...");
    return OS_STS_BUSY;
  }
  p->m_blClosing = 1;
  OsSyncSpinUnlock(&p->m_lSpinLockClose);

  const bool blFull = !a_blKeepState;
  if (p->m_posusbinfo == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb (ppod->m_posusbinfo is null)...");
  } else if (p->m_lIsOpen.load() == 0 && !p->m_blOpenCleanup) {
    OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb (ppod->m_lIsOpen is 0)...");
  } else {
    OsUsbInfo* pinfo = p->m_posusbinfo;
    if (blFull) {
      p->m_lIsOpen = 0;
      p->m_vblIsClosing = 1;
    }
    if (blFull || (p->m_eosusbconnection.load() != OS_USBCONNECTION_ONLINE && !p->m_blInterruptTaken)) {
      OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb (DeviceUnlock)...");
      DeviceUnlock(true);
    }
    if (blFull) {
      // Transfers that start from here on are refused; those inside are
      // waited for before the record goes.
      p->m_blRecordGoing = 1;
      for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) {
        if (pinfo->ahCancel[e] != 0) osp::SyncSet(pinfo->ahCancel[e]);
      }
      if (p->m_posthreadInterrupt) {
        OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: stop the interrupt thread...");
        if (pinfo->apossocket[OS_USBPIPE_INTERRUPT]) pinfo->apossocket[OS_USBPIPE_INTERRUPT]->Cancel();
        StopThread(p->m_posthreadInterrupt);
      }
      if (p->m_posthreadMonitor) {
        OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: stop the monitor...");
        // A connection change in progress ends first, but no longer than
        // the thread's stop may take: the stop then cancels it.
        WaitForConnectionChange(p);
        StopThread(p->m_posthreadMonitor);
        OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: stop completed...");
      }
      for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) CloseHandle(&p->m_ahRemoteMutex[e]);
      cosusb::RemoteControlDestroy(this);
    }
    for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST && p->m_posusbinfo; e++) {
      OsUsbCallbackFunction pfnSimulator = p->m_apfnCallback[e][OS_USBCALLBACK_SIMULATION];
      if (e == OS_USBPIPE_INTERRUPT && p->m_blSimulation && pfnSimulator &&
          p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe != OS_USBPIPE_UNDEFINED) {
        reinterpret_cast<OsUsbSimulationFunction>(reinterpret_cast<void (*)()>(pfnSimulator))(
            12, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
      }
      if (pinfo->ahPipe[e] != 0 && pinfo->ahPipe[e] != -1) {
        OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: cancelio on pipe %d...", int(e));
        OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: close pipe %d...", int(e));
        // Closing the file cancels what runs on it and waits for that.
        cosusb::PipeFileClose(pinfo->ahPipe[e]);
        pinfo->ahPipe[e] = -1;
      }
      // The transfer event is the pipe file's completion descriptor.
      pinfo->aoverlapped[e].hEvent = 0;
      pinfo->await[e].u32Count = 0;
      if (pinfo->apossocket[e]) {
        OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: close socket %d...", int(e));
        pinfo->apossocket[e]->Cancel();
        WaitForDeviceLockCall(p, e);
      }
      // The interrupt thread's read of its socket ends at the cancel; the
      // socket goes once it is out (never longer than the thread's stop).
      if (e == OS_USBPIPE_INTERRUPT) cosusb::InterruptSocketDrop(p);
      if (pinfo->apossocket[e]) {
        OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(pinfo->apossocket[e]));
        cosimpl::Delete(pinfo->apossocket[e], __FILE__, __LINE__);
      }
    }
    if (blFull && p->m_posusbinfo) {
      // The cancels are set and the files shut: a transfer of another
      // thread still inside waits on the pipe's events and reads the
      // record, which both go only once it is out.
      cosusb::WaitForTransfers(p, kThreadStopMs);
      for (int32_t e = OS_USBPIPE_BULKIN; e < OS_USBPIPE_LAST; e++) {
        for (OsSyncHandle* ph : {&pinfo->ahCancel[e], &pinfo->ahPause[e], &pinfo->ahAlternate[e], &pinfo->ahMutex[e]})
          CloseHandle(ph);
      }
    }
    pinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
    p->m_eosusbconnection = OS_USBCONNECTION_OFFLINE;
    p->m_blDeviceIsReady = 0;
    if (blFull) {
      pinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_UNDEFINED;
      if (!p->m_osusbopen.blKeepOnClose) memset(&p->m_osusbopen, 0, sizeof(p->m_osusbopen));
      // A lock call still running holds the device spin lock and the
      // record; the record goes only once the call is out.
      OsSyncSpinLock(&p->m_lSpinLockDevice);
      p->m_posusbinfo = nullptr;
      OsSyncSpinUnlock(&p->m_lSpinLockDevice);
      if (p->m_blOwnUsbInfo) OsMemFree(pinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
      p->m_blOwnUsbInfo = 0;
      p->m_blRecordGoing = 0;
      OSTRACE(OS_LOG_TRACE, "usb>>> closing osusb: we are completely closed...");
    }
  }
  p->m_blClosing = 0;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::Reopen(OsUsbFind* a_posusbfind) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posusbinfo == nullptr) return OS_STS_FAIL;
  auto Report = [this](int32_t a_lEvent) {
    OsUsbImplPod* pp = m_ppod;
    OsUsbCallback osusbcallback = {};
    osusbcallback.u32Size = sizeof(osusbcallback);
    osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
    osusbcallback.pvContext = pp->m_apvCallbackContext[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED];
    osusbcallback.lConnectionEvent = a_lEvent;
    osusbcallback.posusb = pp->m_posusb;
    if (pp->m_apfnCallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED]) {
      InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback);
    }
  };
  if (p->m_posusbinfo->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE) Report(OS_USBCONNECTIONEVENT_GONE);

  COsUsb* posusb = p->m_posusb;
  const uint32_t u32Wire = p->m_eosusbwire;
  COsFile* posfileSimulator = p->m_posfileSimulator;
  COsFile* posfileWatch = p->m_posfilePnpListWatch;
  char* aszDup[3] = {};
  const char* aszKept[3] = {p->m_pszDeviceList, p->m_pszModelFolder, p->m_pszOsUsbOpen};
  for (int32_t l = 0; l < 3; l++) {
    if (aszKept[l] && (aszDup[l] = OsStrDup(aszKept[l], __FILE__, __LINE__, 0, 0)) == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsStrDup failed...");
      for (char* sz : aszDup)
        if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
      return OS_STS_FAIL;
    }
  }
  Kept* pkept = static_cast<Kept*>(OsMemAlloc(sizeof(Kept), __FILE__, __LINE__, OS_LOG_MEM, true, "reopen kept"));
  if (pkept == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    for (char* sz : aszDup)
      if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return OS_STS_FAIL;
  }
  memcpy(pkept->apfnCallback, p->m_apfnCallback, sizeof(p->m_apfnCallback));
  memcpy(pkept->apvCallbackContext, p->m_apvCallbackContext, sizeof(p->m_apvCallbackContext));
  pkept->osusbopen = p->m_osusbopen;

  // Keep the watch from the destructor; the rest of the object goes.
  p->m_posfilePnpListWatch = nullptr;
  Destructor(true);
  cosimpl::Delete(m_ppod, __FILE__, __LINE__);
  Constructor(posusb, nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, aszDup[0], nullptr, nullptr,
              nullptr, false, nullptr, 0, false, false);
  EOSSTS eossts = OS_STS_FAIL;
  if (m_ppod != nullptr) {
    p = m_ppod;
    if (posfileWatch) {
      p->m_blPnpListWatchRunning = 1;
      p->m_posfilePnpListWatch = posfileWatch;
      posfileWatch = nullptr;
    }
    Init(u32Wire, aszDup[0], aszDup[1], posfileSimulator);
    FindFirst(a_posusbfind, "models");
    OsUsbOpen* posusbopen = &pkept->osusbopen;
    // The kept copy has slot k for pipe k; the open reads a caller's list
    // from slot 0 (which the pipe-description text, when there is one,
    // then fills in again).
    OsUsbOpenPipe aslot[OS_USBOPEN_PIPES] = {};
    for (int32_t e = OS_USBPIPE_BULKIN, l = 0; e < OS_USBPIPE_LAST; e++) {
      if (posusbopen->aosusbopenpipe[e].eosusbpipe != OS_USBPIPE_UNDEFINED) aslot[l++] = posusbopen->aosusbopenpipe[e];
    }
    memcpy(posusbopen->aosusbopenpipe, aslot, sizeof(aslot));
    if (aszDup[2]) LoadOsUsbOpen(aszDup[2], posusbopen);
    if (a_posusbfind) posusbopen->osusbfind = *a_posusbfind;
    posusbopen->pvHandle = p->m_posusbinfo ? &p->m_posusbinfo->osusbfind : nullptr;
    eossts = Open(posusbopen, true);
    memcpy(p->m_apfnCallback, pkept->apfnCallback, sizeof(p->m_apfnCallback));
    memcpy(p->m_apvCallbackContext, pkept->apvCallbackContext, sizeof(p->m_apvCallbackContext));
    if (eossts == OS_STS_SUCCESS) Report(OS_USBCONNECTIONEVENT_ONLINE);
    DeviceUnlock(true);
  }
  if (posfileWatch) OsMemDelete(posfileWatch);
  OsMemFree(pkept, __FILE__, __LINE__, OS_LOG_MEM, true);
  for (char* sz : aszDup)
    if (sz) OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}
