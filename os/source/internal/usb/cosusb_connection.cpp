// The connection state of an open scanner: every change between online and
// offline goes through OsUsbSetConnection, which closes the device when it
// goes, opens it again when it comes back and tells the driver.
#include <ctime>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costime.h"

namespace {

// Carries an open scanner through removal and return. OsUsbSetConnection filters out requests that
// must not run, takes the connection spin lock unless the caller holds it, and hands over to
// ConnectionGone or ConnectionBack. Both close only partially, so the device record survives for
// the next open, and both tell the driver through ConnectionReport unless the change is a quiet
// one. SetOffline keeps the two copies of the connection state equal.
constexpr int32_t kReopenBusyStepMs = 100;
// With steps of 100 ms this allows 50 retries after the first attempt.
constexpr int32_t kReopenBusyMaxMs = 5000;

}  // namespace

namespace cosusb {

// The transfers' offline exit.
EOSSTS SetConnectionOffline(COsUsbImpl* a_posusbimpl, bool a_blLockHeld) {
  if (a_posusbimpl == nullptr || a_posusbimpl->GetPod() == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_posusbinfo is NULL...");
    return OS_STS_FAIL;
  }
  // The change is not quiet, so a registered driver callback hears of the removal.
  return a_posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, a_blLockHeld);
}

}  // namespace cosusb

EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, bool a_blQuiet, bool a_blKeepLock,
                                      bool a_blLockHeld) {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "OsUsbSetConnection: %d %d %d", int(a_eosusbconnection), int(a_blQuiet), int(a_blKeepLock));
  if (p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_posusbinfo is NULL...");
    return OS_STS_FAIL;
  }
  // The request is dropped but answered with success, because a full close marks the device
  // offline itself.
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
  // With a_blLockHeld the caller owns this lock, and it is neither taken nor released here. A full
  // close waits on the same lock for a change in progress; the partial closes made under it skip
  // that wait.
  if (!a_blLockHeld) OsSyncSpinLock(&p->m_lSpinLockConnection);
  const EOSSTS eossts = a_eosusbconnection == OS_USBCONNECTION_OFFLINE
                            ? ConnectionGone(a_blQuiet, a_blKeepLock, a_blLockHeld)
                            : ConnectionBack(a_blQuiet, a_blLockHeld);
  if (!a_blLockHeld) OsSyncSpinUnlock(&p->m_lSpinLockConnection);
  return eossts;
}

// No registered callback counts as success. Otherwise the driver's own status comes back, and
// callers act on it.
EOSSTS COsUsbImpl::ConnectionReport(int32_t a_lEvent) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_apfnCallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED] == nullptr) return OS_STS_SUCCESS;
  OsUsbCallback osusbcallback = {};
  osusbcallback.u32Size = sizeof(osusbcallback);
  osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
  osusbcallback.eosusbpipe = OS_USBPIPE_UNDEFINED;
  osusbcallback.pvContext = p->m_apvCallbackContext[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED];
  osusbcallback.lConnectionEvent = a_lEvent;
  osusbcallback.posusb = p->m_posusb;
  return InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback);
}

EOSSTS COsUsbImpl::ConnectionGone(bool a_blQuiet, bool a_blKeepLock, bool a_blLockHeld) {
  OsUsbImplPod* p = m_ppod;
  // A quiet removal skips both the online check and the report to the driver.
  if (a_blQuiet) {
    Close(true, "OsUsbSetConnection", __LINE__);
    SetOffline();
    // Remembered so that the return is quiet as well: ConnectionBack clears the flag and sends no
    // report.
    if (p->m_lTaskId == 0) p->m_blQuietReconnect = 1;
    if (!a_blKeepLock && !p->m_blInterruptTaken) DeviceUnlock(true, a_blLockHeld);
    return OS_STS_SUCCESS;
  }
  // Several callers may notice the same removal. Only the first finds the record online, so the
  // driver is not told again for the others.
  if (p->m_posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE) return OS_STS_SUCCESS;
  OSLOG(OS_LOG_ERROR, "!!! Device has been removed...");
  p->m_llStandbyStamp = uint64_t(time(nullptr));
  Close(true, "OsUsbSetConnection", __LINE__);
  // A close that another close keeps busy still leaves the device offline.
  SetOffline();
  if (!p->m_blInterruptTaken) DeviceUnlock(true, a_blLockHeld);
  EOSSTS eossts = OS_STS_SUCCESS;
  if (!p->m_blSessionEnd && p->m_apfnCallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED] != nullptr) {
    p->m_blDeviceIsReady = 0;
    eossts = ConnectionReport(OS_USBCONNECTIONEVENT_GONE);
    if (eossts != OS_STS_SUCCESS)
      OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", int(eossts));
  }
  return eossts;
}

EOSSTS COsUsbImpl::ConnectionBack(bool a_blQuiet, bool a_blLockHeld) {
  OsUsbImplPod* p = m_ppod;
  OsUsbFind& find = p->m_posusbinfo->osusbfind;
  // Nothing is reopened when the record is already online; the driver just gets a different event,
  // and its answer is returned.
  if (find.eosusbconnection == OS_USBCONNECTION_ONLINE) return ConnectionReport(OS_USBCONNECTIONEVENT_STILLONLINE);
  if (!p->m_blQuietReconnect) OSLOG(OS_LOG_ERROR, "!!! Device has been added...");
  EOSSTS eossts = OS_STS_FAIL;
  switch (find.eosusbwire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_1394: {
      // A transfer that found the device gone only marked it offline: its
      // pipes go before they are opened again.
      Close(true, "OsUsbSetConnection", __LINE__);
      eossts = OpenAndDeviceLock(nullptr);
      // Only a busy device is worth waiting for; any other failure ends the loop at once. If it is
      // still busy after the last retry, the failure branch below handles it.
      for (int32_t lWaited = 0; eossts == OS_STS_BUSY && lWaited < kReopenBusyMaxMs; lWaited += kReopenBusyStepMs) {
        OsSleep(kReopenBusyStepMs);
        eossts = OpenAndDeviceLock(nullptr);
      }
      break;
    }
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
      // Network wires are marked online before the sockets are opened, so a failed open has to be
      // undone below.
      find.eosusbconnection = OS_USBCONNECTION_ONLINE;
      p->m_eosusbconnection = OS_USBCONNECTION_ONLINE;
      eossts = OpenSocketAndDeviceLock(nullptr, !a_blQuiet, a_blLockHeld);
      break;
    default:
      OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: unrecognized eosusbwire...%d", int(find.eosusbwire));
      return OS_STS_FAIL;
  }
  if (eossts != OS_STS_SUCCESS) {
    DeviceUnlock(true, a_blLockHeld);
    // Without this a network scanner would stay marked online, and the next attempt would leave
    // through the still-online exit without opening anything.
    SetOffline();
    return eossts;
  }
  if (p->m_blQuietReconnect) {
    // The flag covers one return only; the next ordinary removal and return are reported again.
    p->m_blQuietReconnect = 0;
  } else if (!p->m_blSessionEnd) {
    const EOSSTS eosstsReport = ConnectionReport(OS_USBCONNECTIONEVENT_ONLINE);
    // The driver can refuse the device: a failed callback closes the pipes again and its status
    // replaces the successful open.
    if (eosstsReport != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", int(eosstsReport));
      Close(true, "OsUsbSetConnection", __LINE__);
      SetOffline();
      eossts = eosstsReport;
    }
  }
  if (!p->m_osusbopen.blNoDeviceLock && !p->m_blDisconnectWontUnlock) DeviceUnlock(false, a_blLockHeld);
  return eossts;
}

void COsUsbImpl::SetOffline() {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posusbinfo == nullptr) return;
  // Both copies must change together, since Close tests the one in the pod while ConnectionGone
  // and ConnectionBack test the one in the record.
  p->m_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
  p->m_eosusbconnection = OS_USBCONNECTION_OFFLINE;
  // A network scanner's lock lives on its lock connection, which the close
  // ended: the next lock asks the scanner again instead of trusting a grant
  // without a connection.
  if (cosusb::LockOverNetwork(p->m_posusbinfo->osusbfind.eosusbwire) &&
      p->m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN] == nullptr) {
    // The grant is dropped only when the lock socket is really gone. If a busy close left the
    // socket in place, the grant stays with it.
    p->m_blScannerLockGranted = 0;
  }
}
