// Opening a scanner over the network: one TCP connection per pipe, made by
// the device lock.
#include "internal/usb/cosusb_impl.h"
#include "os_coslog.h"

EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen*, bool, bool) {
  OSTRACE(OS_LOG_TRACE, "usb>>> the network open is not available yet...");
  return OS_STS_FAIL;
}
