// The request bodies behind COsUsb::Ioctl and the pipe time-out: the
// transfer code replaces these.
#include "internal/usb/cosusb_impl.h"
#include "os_coslog.h"

EOSSTS COsUsbImpl::IoctlUsb(int32_t a_eosusbioctl, void*, uint32_t, void*, uint32_t, uint32_t* a_pu32Transferred,
                            int32_t, int32_t) {
  OSTRACE(OS_LOG_TRACE, "usb>>> USB transfers are not available yet...%d", int(a_eosusbioctl));
  if (a_pu32Transferred) *a_pu32Transferred = 0;
  return OS_STS_FAIL;
}

EOSSTS COsUsbImpl::IoctlSocket(int32_t a_eosusbioctl, void*, uint32_t, void*, uint32_t, uint32_t* a_pu32Transferred,
                               int32_t, int32_t) {
  OSTRACE(OS_LOG_TRACE, "usb>>> network transfers are not available yet...%d", int(a_eosusbioctl));
  if (a_pu32Transferred) *a_pu32Transferred = 0;
  return OS_STS_FAIL;
}

int32_t COsUsbImpl::SetTimeout(EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs) {
  if (a_eosusbpipe < 0 || a_eosusbpipe >= OS_USBIMPL_PIPES) return 0;
  const int32_t lPrevious = m_ppod->m_alTimeout[a_eosusbpipe];
  m_ppod->m_alTimeout[a_eosusbpipe] = a_lTimeoutMs;
  return lPrevious;
}
