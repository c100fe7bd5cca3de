// Operations of the scanner object that later parts build (the monitor).
// Until then each answers its failure with a trace line.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_seams.h"
#include "os_coslog.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usb>>> %s is not available yet...", a_szOperation); }

}  // namespace

EOSSTS COsUsbImpl::MonitorStart(bool a_blVerbose) {
  if (m_ppod->m_posmonitor == nullptr) {
    NotYet("MonitorStart");
    return OS_STS_FAIL;
  }
  return cosusb::MonitorStart(m_ppod->m_posmonitor, a_blVerbose);
}
