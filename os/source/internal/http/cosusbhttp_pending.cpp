// Operations of the event channel that later parts build (the buttons file,
// the monitor cycles, the Event thread, the settings, the buttons post and
// the status record). Until then each answers its failure with a trace
// line; each block goes when its part is built.
#include "internal/http/cosusbhttp_impl.h"
#include "os_coslog.h"
#include "os_cosusbhttp.h"

namespace {

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "event>>> %s is not available yet...", a_szOperation); }

}  // namespace

// --- monitor thread cycles
EOSSTS COsUsbHttp::Monitor(COsThread*) {
  NotYet("Monitor");
  if (m_posusbhttpimpl) m_posusbhttpimpl->m_lMonitorStatus = OS_STS_FAIL;
  return OS_STS_FAIL;
}
EOSSTS COsUsbHttp::MonitorUsb(COsThread*) {
  NotYet("MonitorUsb");
  return OS_STS_OFFLINE;
}
EOSSTS COsUsbHttp::MonitorNet(COsThread*) {
  NotYet("MonitorNet");
  return OS_STS_FAIL;
}
EOSSTS COsUsbHttp::DeleteApiScannerEvent(uint8_t, uint8_t, uint8_t) {
  NotYet("DeleteApiScannerEvent");
  return OS_STS_FAIL;
}
bool COsUsbHttp::UpdateOcp(uint8_t) {
  NotYet("UpdateOcp");
  if (m_posusbhttpimpl) m_posusbhttpimpl->m_bButtonsChanged = 1;
  return true;
}
EOSSTS COsUsbHttp::UpdateOcpCallback(COsFile*) {
  NotYet("UpdateOcpCallback");
  return OS_STS_SUCCESS;
}
bool COsUsbHttp::PrimeFilterFile(uint8_t, const char*, const char*) {
  NotYet("PrimeFilterFile");
  return false;
}

// --- Event thread
EOSSTS COsUsbHttp::Event(COsThread*) {
  NotYet("Event");
  return OS_STS_FAIL;
}
