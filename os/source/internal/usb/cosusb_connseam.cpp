// Connection changes as the USB monitors need them, until the connection
// code of the interrupt threads takes them over: offline closes the pipes
// (keeping the object's state) and tells the driver; online opens them
// again with the stored description and tells the driver. Network wires are
// not served here.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_monitor.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costime.h"

namespace {

// With these values Online makes one first open and at most 50 more, sleeping 100 ms before each,
// so up to 5 seconds pass in sleeps; the time spent inside Open is not counted.
constexpr int32_t kReopenBusyMs = 5000;
constexpr int32_t kReopenPollMs = 100;

// No registered callback counts as success, so Online keeps a device open when nobody listens. The
// callback is looked up in the OS_USBPIPE_LAST row, while the record itself names no pipe.
EOSSTS Tell(COsUsbImpl* a_posusbimpl, int32_t a_lEvent) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  if (p->m_apfnCallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED] == nullptr) return OS_STS_SUCCESS;
  OsUsbCallback osusbcallback = {};
  osusbcallback.u32Size = sizeof(osusbcallback);
  osusbcallback.eosusbpipe = OS_USBPIPE_UNDEFINED;
  osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
  osusbcallback.pvContext = p->m_apvCallbackContext[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED];
  osusbcallback.lConnectionEvent = a_lEvent;
  osusbcallback.posusb = p->m_posusb;
  const EOSSTS eossts = a_posusbimpl->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback);
  if (eossts != OS_STS_SUCCESS)
    OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", int(eossts));
  return eossts;
}

// The quiet path runs whatever the recorded state is and leaves m_blDeviceIsReady alone. The other
// path acts only on a device recorded as online, so a repeated report does nothing, and it ignores
// a_blKeepLock.
EOSSTS Offline(COsUsbImpl* a_posusbimpl, bool a_blQuiet, bool a_blKeepLock, bool a_blLockHeld) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  if (a_blQuiet) {
    a_posusbimpl->Close(true, "OsUsbSetConnection", __LINE__);
    // Makes the next Online silent too, so the driver never hears of a return whose loss it was
    // not told about. With a nonzero task id the return is reported.
    if (p->m_lTaskId == 0) p->m_blQuietReconnect = 1;
    if (!a_blKeepLock && !p->m_blInterruptTaken) a_posusbimpl->DeviceUnlock(true, a_blLockHeld);
    return OS_STS_SUCCESS;
  }
  if (p->m_posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE) return OS_STS_SUCCESS;
  OSLOG(OS_LOG_ERROR, "!!! Device has been removed...");
  p->m_llStandbyStamp = uint64_t(OsTimeNow());
  a_posusbimpl->Close(true, "OsUsbSetConnection", __LINE__);
  if (!p->m_blInterruptTaken) a_posusbimpl->DeviceUnlock(true, a_blLockHeld);
  // At session end the device is closed and unlocked, but the driver is not called and the ready
  // flag keeps its value.
  if (p->m_blSessionEnd) return OS_STS_SUCCESS;
  // Cleared before the callback, so the driver already finds the device not ready.
  p->m_blDeviceIsReady = 0;
  return Tell(a_posusbimpl, OS_USBCONNECTIONEVENT_GONE);
}

EOSSTS Online(COsUsbImpl* a_posusbimpl, bool a_blLockHeld) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  // Nothing is reopened here; the caller gets the callback's own status.
  if (p->m_posusbinfo->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE)
    return Tell(a_posusbimpl, OS_USBCONNECTIONEVENT_STILLONLINE);
  if (!p->m_blQuietReconnect) OSLOG(OS_LOG_ERROR, "!!! Device has been added...");
  const uint32_t u32Wire = p->m_posusbinfo->osusbfind.eosusbwire;
  if (u32Wire != OS_USBWIRE_USB && u32Wire != OS_USBWIRE_1394) {
    OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: unrecognized eosusbwire...%d", int(u32Wire));
    return OS_STS_FAIL;
  }
  // A transfer that found the device gone only marked it offline: its
  // pipes go before they are opened again.
  a_posusbimpl->Close(true, "OsUsbSetConnection", __LINE__);
  EOSSTS eossts = a_posusbimpl->Open(nullptr, true);
  // Only OS_STS_BUSY is worth waiting for; any other result ends the loop at once.
  for (int32_t lWaited = 0; eossts == OS_STS_BUSY && lWaited < kReopenBusyMs; lWaited += kReopenPollMs) {
    OsSleep(kReopenPollMs);
    eossts = a_posusbimpl->Open(nullptr, true);
  }
  if (eossts != OS_STS_SUCCESS) {
    a_posusbimpl->DeviceUnlock(true, a_blLockHeld);
    // Without this mark a later online request could take the still-online path and never reopen.
    // The pointer is tested again after the calls to Close and Open.
    if (p->m_posusbinfo) p->m_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
    return eossts;
  }
  if (p->m_blQuietReconnect) {
    // Used up by one successful return; after a failed open it stays set, so a later success is
    // still silent.
    p->m_blQuietReconnect = 0;
  } else if (!p->m_blSessionEnd && Tell(a_posusbimpl, OS_USBCONNECTIONEVENT_ONLINE) != OS_STS_SUCCESS) {
    // A driver that fails the online event refuses the device, so the open is undone.
    a_posusbimpl->Close(true, "OsUsbSetConnection", __LINE__);
    if (p->m_posusbinfo) p->m_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
    return OS_STS_FAIL;
  }
  if (!p->m_osusbopen.blNoDeviceLock && !p->m_blDisconnectWontUnlock) a_posusbimpl->DeviceUnlock(false, a_blLockHeld);
  return OS_STS_SUCCESS;
}

}  // namespace

namespace cosusb {

// The quiet and keep-lock arguments matter only when going offline.
EOSSTS SetConnection(COsUsbImpl* a_posusbimpl, EOSUSBCONNECTION a_eosusbconnection, bool a_blQuiet, bool a_blKeepLock,
                     bool a_blLockHeld) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  OSTRACE(OS_LOG_TRACE, "OsUsbSetConnection: %d %d %d", int(a_eosusbconnection), int(a_blQuiet), int(a_blKeepLock));
  if (p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_posusbinfo is NULL...");
    return OS_STS_FAIL;
  }
  // Success here and below means the request was skipped, not that the state changed.
  if (p->m_vblIsClosing) {
    OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes...");
    return OS_STS_SUCCESS;
  }
  if (p->m_blDisableOsUsbSetConnection) {
    OSTRACE(OS_LOG_TRACE, "OsUsbSetConnection: m_blDisableOsUsbSetConnection is true, so skip connection changes...");
    return OS_STS_SUCCESS;
  }
  if (a_eosusbconnection != OS_USBCONNECTION_ONLINE && a_eosusbconnection != OS_USBCONNECTION_OFFLINE) {
    OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: unrecognized a_eosusbconnection...%d", int(a_eosusbconnection));
    return OS_STS_FAIL;
  }
  // The lock is held through the reopen waits and the driver callback. Both halves return to this
  // function, so each of their early exits still reaches the unlock.
  if (!a_blLockHeld) OsSyncSpinLock(&p->m_lSpinLockConnection);
  const EOSSTS eossts = a_eosusbconnection == OS_USBCONNECTION_OFFLINE
                            ? Offline(a_posusbimpl, a_blQuiet, a_blKeepLock, a_blLockHeld)
                            : Online(a_posusbimpl, a_blLockHeld);
  if (!a_blLockHeld) OsSyncSpinUnlock(&p->m_lSpinLockConnection);
  return eossts;
}

}  // namespace cosusb
