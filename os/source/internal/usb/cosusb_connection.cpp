// The connection state of an open scanner: every change between online and
// offline goes through OsUsbSetConnection.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"

EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, bool, bool, bool a_blLockHeld) {
  if (a_eosusbconnection != OS_USBCONNECTION_OFFLINE) return OS_STS_FAIL;
  return cosusb::SetConnectionOffline(this, a_blLockHeld);
}
