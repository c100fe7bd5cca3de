// Operations of the scanner object that later parts build (finding, opening,
// locking, closing, remote control, static-IP discovery, the monitor). Until
// then each answers its failure with a trace line.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_seams.h"
#include "os_coslog.h"

namespace {

EOSSTS NotInitialized() {
  OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
  return OS_STS_FAIL;
}

void NotYet(const char* a_szOperation) { OSTRACE(OS_LOG_TRACE, "usb>>> %s is not available yet...", a_szOperation); }

}  // namespace

void COsUsbImpl::Close(bool, const char* a_szCaller, int a_iLine) {
  OSTRACE(OS_LOG_TRACE, "usb>>> Close (%s:%d) is not available yet...", a_szCaller ? a_szCaller : "", a_iLine);
}

EOSSTS COsUsbImpl::FindFirst(OsUsbFind*, const char*) { return NotInitialized(); }
EOSSTS COsUsbImpl::FindNext(OsUsbFind*, const char*) { return NotInitialized(); }
EOSSTS COsUsbImpl::FindFirstRegistered(OsUsbFind*) { return NotInitialized(); }
EOSSTS COsUsbImpl::FindNextRegistered(OsUsbFind*) { return NotInitialized(); }
EOSSTS COsUsbImpl::FindFirstProbed(OsUsbFind*) { return NotInitialized(); }
EOSSTS COsUsbImpl::FindNextProbed(OsUsbFind*) { return NotInitialized(); }

EOSSTS COsUsbImpl::Open(OsUsbOpen*, bool) {
  NotYet("Open");
  return OS_STS_FAIL;
}

EOSSTS COsUsbImpl::RemoteControlDevice(uint32_t, uint32_t, const char*, EOSUSBPIPE, int32_t, uint32_t, const void*) {
  NotYet("RemoteControlDevice");
  return OS_STS_FAIL;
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
