// The network transfers' way into the connection code.
#include "internal/usb/cosusb_netseam.h"

#include "internal/usb/cosusb_impl.h"

namespace cosusb {

EOSSTS NetSetConnection(COsUsbImpl* a_posusbimpl, int32_t a_eosusbconnection, bool a_blQuiet, bool a_blKeepLock) {
  return a_posusbimpl->OsUsbSetConnection(a_eosusbconnection, a_blQuiet, a_blKeepLock, false);
}

EOSSTS NetOpenSocketAndDeviceLock(COsUsbImpl* a_posusbimpl) {
  return a_posusbimpl->OpenSocketAndDeviceLock(nullptr, true, false);
}

}  // namespace cosusb
