// Operations of the scanner object that later parts build (locking, remote
// control, static-IP discovery, the monitor). Until
// then each answers its failure with a trace line.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_seams.h"
#include "os_coslog.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usb>>> %s is not available yet...", a_szOperation); }

}  // namespace

EOSSTS COsUsbImpl::DeviceLock(int32_t, const char*) {
  NotYet("DeviceLock");
  return OS_STS_FAIL;
}

EOSSTS COsUsbImpl::DeviceUnlock(bool) {
  NotYet("DeviceUnlock");
  return OS_STS_FAIL;
}

int32_t COsUsbImpl::IsDeviceLocked() { return m_ppod->m_lLockCount.load(); }

size_t COsUsbImpl::GetResourceLockTask(char* a_szTask, size_t a_sizeTask, size_t* a_psizeLength, int32_t) {
  NotYet("GetResourceLockTask");
  if (a_szTask && a_sizeTask) a_szTask[0] = '\0';
  if (a_psizeLength) *a_psizeLength = 0;
  return 0;
}

void COsUsbImpl::DiscoverStaticipModel(const char*, const char*, const char*, const char*, char* a_szOut,
                                       size_t a_sizeOut) {
  NotYet("DiscoverStaticipModel");
  if (a_szOut && a_sizeOut) a_szOut[0] = '\0';
}

EOSSTS COsUsbImpl::MonitorStart(bool a_blVerbose) {
  if (m_ppod->m_posmonitor == nullptr) {
    NotYet("MonitorStart");
    return OS_STS_FAIL;
  }
  return cosusb::MonitorStart(m_ppod->m_posmonitor, a_blVerbose);
}
