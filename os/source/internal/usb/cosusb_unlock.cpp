// Giving the device lock back: one level of the count, or everything (the
// scanner told, the network sockets, the file byte, the debug marker).
#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_lock.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"

namespace {

// Output pipes are closed gracefully so that their last bytes still go out.
bool IsOutputPipe(int32_t a_eosusbpipe) {
  return a_eosusbpipe == OS_USBPIPE_BULKOUT || a_eosusbpipe == OS_USBPIPE_LOCKOUT ||
         a_eosusbpipe == OS_USBPIPE_MGROUT || a_eosusbpipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

void DropSocket(OsUsbImplPod* a_ppod, int32_t a_eosusbpipe) {
  // The interrupt thread may be reading its socket at any time.
  if (a_eosusbpipe == OS_USBPIPE_INTERRUPT) {
    cosusb::InterruptSocketDrop(a_ppod);
    return;
  }
  COsSocket*& possocket = a_ppod->m_posusbinfo->apossocket[a_eosusbpipe];
  if (possocket == nullptr) return;
  possocket->Close(IsOutputPipe(a_eosusbpipe));
  cosimpl::Delete(possocket, __FILE__, __LINE__);
}

}  // namespace

EOSSTS COsUsbImpl::DeviceUnlock(bool a_blForced) { return DeviceUnlock(a_blForced, false); }

EOSSTS COsUsbImpl::DeviceUnlock(bool a_blForced, bool a_blSkipSpinLock) {
  OsUsbImplPod* p = m_ppod;
  if (p == nullptr || p->m_posusbinfo == nullptr) {
    OSTRACE(OS_LOG_USB, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...",
            p ? int(p->m_lLockCount) : 0, int(a_blForced));
    return OS_STS_SUCCESS;
  }
  if (p->m_posfileLock == nullptr) return OS_STS_SUCCESS;
  // The count is changed under the spin lock in both forms: a lock on
  // another thread that reads the count to decide whether the file byte is
  // held must not see it change half-way.
  const bool blSpin = !a_blSkipSpinLock && cosusb::LockCallOfThisThread() != p;
  if (blSpin) OsSyncSpinLock(&p->m_lSpinLockDevice);

  // The exchange never fails the unlock: only the file's release answers.
  EOSSTS eosstsFile = OS_STS_SUCCESS;
  if (!a_blForced && p->m_lLockCount > 1) {
    p->m_lLockCount--;
  } else if (a_blForced || p->m_lLockCount == 1) {
    OsUsbInfo* pinfo = p->m_posusbinfo;
    const uint32_t eosusbwire = pinfo->osusbfind.eosusbwire;
    bool blLockPipe = false;
    if (eosusbwire == OS_USBWIRE_USB) blLockPipe = pinfo->ahPipe[OS_USBPIPE_LOCKOUT] > 0;
    if (cosusb::LockOverNetwork(eosusbwire)) blLockPipe = pinfo->apossocket[OS_USBPIPE_LOCKIN] != nullptr;
    if (p->m_blScannerLockGranted && blLockPipe) cosusb::UnlockExchange(this);
    FreeSockets();
    p->m_blScannerLockGranted = 0;
    p->m_lLockCount = 0;
    if (p->m_posfileLock->IsOpen()) {
      OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceUnlock: device unlocking %s", p->m_szLockFile);
      eosstsFile = p->m_posfileLock->Unlock(0, 1);
    }
    if (p->m_posfileLockLog != nullptr) {
      cosimpl::Delete(p->m_posfileLockLog, __FILE__, __LINE__);
    }
  }
  OSTRACE(OS_LOG_USB, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...", int(p->m_lLockCount),
          int(a_blForced));
  if (blSpin) OsSyncSpinUnlock(&p->m_lSpinLockDevice);
  return eosstsFile;
}

void COsUsbImpl::FreeSockets() {
  OsUsbImplPod* p = m_ppod;
  OSTRACE(OS_LOG_TRACE, "usb>>> FreeSockets...");
  if (p != nullptr && p->m_posusbinfo != nullptr && cosusb::LockOverNetwork(p->m_posusbinfo->osusbfind.eosusbwire)) {
    for (uint8_t& bl : p->m_ablFramePending) bl = 0;
    // Reverse order of their making, then whatever is left (the lock pipes
    // among them).
    if (p->m_aeosusbpipeOrder[0] != 0) {
      for (int32_t i = kUsbImplPipes - 1; i >= 0; i--) {
        const int32_t e = p->m_aeosusbpipeOrder[i];
        if (e > 0 && e < OS_USBOPEN_PIPES) DropSocket(p, e);
      }
    }
    for (int32_t e = OS_USBPIPE_BULKIN; e <= OS_USBPIPE_BULKOUTINTERRUPT; e++) DropSocket(p, e);
  }
  if (p != nullptr) {
    p->m_blLockSent = 0;
    p->m_blUnlockSent = 0;
  }
}

int32_t COsUsbImpl::IsDeviceLocked() {
  OsUsbImplPod* p = m_ppod;
  if (p == nullptr || p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "ResourceUnlock: device IsDeviceLocked called with no device...");
    return 0;
  }
  OSTRACE(OS_LOG_USB, "ResourceUnlock: device lock test (ref=%d)...", int(p->m_lLockCount));
  return p->m_lLockCount.load();
}
