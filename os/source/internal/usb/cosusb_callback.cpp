// The callback table of a scanner connection and the simulated driver
// requests that go to the simulator's callback instead of the device.
#include <cstring>

#include "internal/usb/cosusb_hosted.h"
#include "internal/usb/cosusb_impl.h"
#include "os_coslog.h"

// Keeps a table of callbacks indexed by pipe and callback type, with a context pointer beside each
// entry, and routes calls through it. RegisterCallback fills the table, and InvokeCallback looks
// up one entry and calls it with the caller's record. SimulateIoControl takes its function from
// the simulation column of the same table, which InvokeCallback refuses. Types that belong to the
// whole device live in the OS_USBPIPE_LAST row, so they must be invoked with that pipe.
EOSSTS COsUsbImpl::RegisterCallback(EOSUSBPIPE a_eosusbpipe, EOSUSBCALLBACK a_eosusbcallback,
                                    OsUsbCallbackFunction a_pfnosusbcallback, void* a_pvContext) {
  const int32_t lType = int32_t(a_eosusbcallback);
  switch (lType) {
    case OS_USBCALLBACK_TRANSFER:
    case OS_USBCALLBACK_PIPE4:
    case OS_USBCALLBACK_SIMULATION:
      // A pipe in this range changes its own row only. Any other value fills the rows of all these
      // pipes and replaces what was registered there before.
      if (a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT) {
        m_ppod->m_apfnCallback[a_eosusbpipe][lType] = a_pfnosusbcallback;
        m_ppod->m_apvCallbackContext[a_eosusbpipe][lType] = a_pvContext;
      } else {
        for (int32_t l = OS_USBPIPE_BULKIN; l <= OS_USBPIPE_BULKOUTINTERRUPT; l++) {
          m_ppod->m_apfnCallback[l][lType] = a_pfnosusbcallback;
          m_ppod->m_apvCallbackContext[l][lType] = a_pvContext;
        }
      }
      return OS_STS_SUCCESS;
    case OS_USBCALLBACK_CONNECTIONCHANGED:
    case OS_USBCALLBACK_DEVICE3:
    case OS_USBCALLBACK_DEVICE6:
    case OS_USBCALLBACK_DEVICE7:
    case OS_USBCALLBACK_PNPLISTCHANGED:
      // The caller's pipe is ignored for these types. A null function clears the entry, since
      // InvokeCallback treats null as nothing registered.
      m_ppod->m_apfnCallback[OS_USBPIPE_LAST][lType] = a_pfnosusbcallback;
      m_ppod->m_apvCallbackContext[OS_USBPIPE_LAST][lType] = a_pvContext;
      // A monitor that follows the service's lists reports connection
      // changes with the same record.
      if (lType == OS_USBCALLBACK_CONNECTIONCHANGED && m_ppod->m_blUseNewPnpList && m_ppod->m_posmonitor) {
        cosusb::MonitorSetEventNotify(m_ppod->m_posmonitor, a_pfnosusbcallback, a_pvContext, m_ppod->m_posusb);
      }
      return OS_STS_SUCCESS;
    default: OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbcallback...%d", lType); return OS_STS_FAIL;
  }
}

EOSSTS COsUsbImpl::InvokeCallback(EOSUSBPIPE a_eosusbpipe, EOSUSBCALLBACK a_eosusbcallback,
                                  OsUsbCallback* a_posusbcallback) {
  // A full close sets this flag before it tears anything down, so callbacks stop from then on. A
  // partial close leaves it alone, which lets a removal still be reported to the driver.
  if (m_ppod->m_vblIsClosing.load()) return OS_STS_OFFLINE;
  // These bounds keep both indexes inside the table. The simulation type is excluded because its
  // entry is really a function with another signature, and calling it with a callback record would
  // be undefined.
  if (a_eosusbpipe < 0 || a_eosusbpipe >= OS_USBOPEN_PIPES || a_eosusbcallback <= OS_USBCALLBACK_UNDEFINED ||
      a_eosusbcallback >= OS_USBCALLBACK_LAST || a_eosusbcallback == OS_USBCALLBACK_SIMULATION) {
    OSLOG(OS_LOG_ERROR, "usb>>> InvokeCallback: no such entry (%d %d)", int(a_eosusbpipe), int(a_eosusbcallback));
    return OS_STS_FAIL;
  }
  OsUsbCallbackFunction pfn = m_ppod->m_apfnCallback[a_eosusbpipe][a_eosusbcallback];
  if (pfn == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> InvokeCallback: nothing registered (%d %d)", int(a_eosusbpipe), int(a_eosusbcallback));
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "usb>>> InvokeCallback begin (%d %d)", int(a_eosusbpipe), int(a_eosusbcallback));
  const EOSSTS eossts = pfn(a_posusbcallback);
  OSTRACE(OS_LOG_TRACE, "usb>>> InvokeCallback end   (%d %d) returned=%d", int(a_eosusbpipe), int(a_eosusbcallback),
          int(eossts));
  return eossts;
}

namespace cosusb {

// Gives the request number for a pipe, or 0 when there is none. The first range keeps its own
// number; the second is shifted, so 8 becomes 44 and 9 becomes 45.
int32_t SimulationRequestOfPipe(EOSUSBPIPE a_eosusbpipe) {
  if (a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_INTERRUPT) return int32_t(a_eosusbpipe);
  if (a_eosusbpipe == OS_USBPIPE_BULKINTERRUPT) return 6;
  if (a_eosusbpipe >= OS_USBPIPE_LOCKIN && a_eosusbpipe <= OS_USBPIPE_MGROUT) return 44 + (a_eosusbpipe - 8);
  if (a_eosusbpipe == OS_USBPIPE_BULKOUTINTERRUPT) return 52;
  return 0;
}

}  // namespace cosusb

EOSSTS COsUsbImpl::SimulateIoControl(int32_t a_lRequest, EOSUSBPIPE a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvInput,
                                     uint32_t a_u32Input, void* a_pvOutput, uint32_t a_u32Output,
                                     uint32_t* a_pu32Transferred, int32_t a_lTimeoutMs, OsUsbCallback* a_posusbcallback,
                                     COsThread* a_posthread) {
  int32_t lCancel = 0;
  switch (a_u32Ioctl) {
    case 0:
    case cosusb::kIoctlScsiScanCmd:
    case osp::kStiIoctlWaitOnDeviceEvent:
    case osp::kStiIoctlSendUsbRequest: break;
    // A cancel still goes to the simulator, marked by this flag. The codes above are passed on
    // with the flag at 0.
    case osp::kStiIoctlCancelIo: lCancel = 1; break;
    case osp::kStiIoctlResetPipe:
    case osp::kStiIoctlSetTimeout:
      // These two requests are answered here, so they succeed even when no simulator is
      // registered.
      if (a_pvOutput != nullptr && a_u32Output >= sizeof(uint32_t)) {
        memset(a_pvOutput, 0, sizeof(uint32_t));
        if (a_pu32Transferred) *a_pu32Transferred = a_u32Output;
      } else if (a_pu32Transferred) {
        *a_pu32Transferred = 0;
      }
      return OS_STS_SUCCESS;
    default:
      OSLOG(OS_LOG_ERROR, "usb>>> unexpected IOCTL...%d on pipe %d", int(a_u32Ioctl), int(a_eosusbpipe));
      return OS_STS_FAIL;
  }
  OsUsbSimulationFunction pfn = nullptr;
  if (a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT) {
    // The table stores every entry as an OsUsbCallbackFunction. The pointer must be cast back to
    // its real type before the call, so whoever registers a simulator has to supply an
    // OsUsbSimulationFunction.
    pfn = reinterpret_cast<OsUsbSimulationFunction>(
        reinterpret_cast<void (*)()>(m_ppod->m_apfnCallback[a_eosusbpipe][OS_USBCALLBACK_SIMULATION]));
  }
  if (pfn == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> no simulator for pipe %d...", int(a_eosusbpipe));
    return OS_STS_FAIL;
  }
  return pfn(a_lRequest, lCancel, a_pvInput, a_u32Input, a_pvOutput, a_u32Output, a_pu32Transferred, a_lTimeoutMs,
             a_posusbcallback, a_posthread);
}
