// Until the connection code is built, a lost network scanner is only
// recorded offline and is not brought back.
#include "internal/usb/cosusb_netseam.h"

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coslog.h"

namespace cosusb {

EOSSTS NetSetConnection(COsUsbImpl* a_posusbimpl, int32_t a_eosusbconnection, bool, bool) {
  if (a_eosusbconnection == OS_USBCONNECTION_OFFLINE) return SetConnectionOffline(a_posusbimpl, false);
  OSTRACE(OS_LOG_TRACE, "usb>>> the network reconnect is not available yet...");
  return OS_STS_OFFLINE;
}

EOSSTS NetOpenSocketAndDeviceLock(COsUsbImpl*) {
  OSTRACE(OS_LOG_TRACE, "usb>>> OpenSocketAndDeviceLock is not available yet...");
  return OS_STS_OFFLINE;
}

}  // namespace cosusb
