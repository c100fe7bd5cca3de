// The request body of the USB wires and the pipe time-out; the network
// wires' is in cosusb_ioctlsocket.cpp.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"

EOSSTS COsUsbImpl::IoctlUsb(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData,
                            uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lExtra, int32_t a_lTimeoutMs) {
  return cosusb::IoctlUsb(this, a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Transferred,
                          a_lExtra, a_lTimeoutMs);
}

int32_t COsUsbImpl::SetTimeout(EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs) {
  return cosusb::SetTimeout(this, a_eosusbpipe, a_lTimeoutMs);
}
