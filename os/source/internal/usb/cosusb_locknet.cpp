// The network side of the device lock: the lock connection and the pipe
// sockets. Until they are built a network scanner cannot be locked.
#include "internal/usb/cosusb_lock.h"
#include "os_coslog.h"

namespace cosusb {

EOSSTS LockConnect(COsUsbImpl*, bool* a_pblMade) {
  if (a_pblMade != nullptr) *a_pblMade = false;
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: the lock connection is not available yet...");
  return OS_STS_FAIL;
}

EOSSTS LockPipeSockets(COsUsbImpl* a_posusbimpl) {
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: the pipe sockets are not available yet...");
  a_posusbimpl->GetPod()->m_lLockCount--;
  a_posusbimpl->DeviceUnlock(true, true);
  return OS_STS_BUSY;
}

}  // namespace cosusb
