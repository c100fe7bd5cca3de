// Remote control between processes.
#include "internal/usb/cosusb_remote.h"

#include "internal/usb/cosusb_impl.h"
#include "os_coslog.h"

EOSSTS COsUsbImpl::RemoteControlDevice(uint32_t, uint32_t, const char*, EOSUSBPIPE, int32_t, uint32_t, const void*) {
  OSTRACE(OS_LOG_TRACE, "usb>>> %s is not available yet...", "RemoteControlDevice");
  return OS_STS_FAIL;
}

namespace cosusb {

EOSSTS RemoteControlCreate(COsUsbImpl*) { return OS_STS_SUCCESS; }

void RemoteControlDestroy(COsUsbImpl*) {}

}  // namespace cosusb
