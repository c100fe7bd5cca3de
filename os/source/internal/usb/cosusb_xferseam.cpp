// The request bodies behind COsUsb::Ioctl and the pipe time-out. The
// network side's frames are not built yet.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coslog.h"

EOSSTS COsUsbImpl::IoctlUsb(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData,
                            uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lExtra, int32_t a_lTimeoutMs) {
  return cosusb::IoctlUsb(this, a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Transferred,
                          a_lExtra, a_lTimeoutMs);
}

EOSSTS COsUsbImpl::IoctlSocket(int32_t a_eosusbioctl, void*, uint32_t, void*, uint32_t, uint32_t* a_pu32Transferred,
                               int32_t, int32_t) {
  OSTRACE(OS_LOG_TRACE, "usb>>> network transfers are not available yet...%d", int(a_eosusbioctl));
  if (a_pu32Transferred) *a_pu32Transferred = 0;
  return OS_STS_FAIL;
}

int32_t COsUsbImpl::SetTimeout(EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs) {
  return cosusb::SetTimeout(this, a_eosusbpipe, a_lTimeoutMs);
}
