// The request body of the USB wires: the guards, the requests that move no
// data and the transfer kinds.
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_ioctl.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"

namespace cosusb {
namespace {

constexpr int32_t kUsbTimeoutRestore = 120000;  // a time-out request without a value
constexpr int32_t kCancelWaitStepMs = 10;
// At 10 ms a step this allows up to 500 sleeps, about five seconds.
constexpr int32_t kCancelWaitMaxMs = 5000;
// The control and interrupt chunk sizes are fixed on every wire; the other pipes ask GetChunkSize.
constexpr uint32_t kChunkControl = 4096;
constexpr uint32_t kChunkInterrupt = 8;

using Request = IoctlRequest;

// Signals the pipe's cancel event. On the network the socket is cancelled too, and a missing event
// or socket is not an error there; on USB the event is the only means, so a missing one fails.
EOSSTS Cancel(const Request& a_r) {
  a_r.Trace(kTraceBefore);
  if (a_r.blNetwork) {
    // The interrupt thread tells a cancel from a lost connection by its
    // event.
    const OsSyncHandle hCancelNet = a_r.ppod->m_posusbinfo->ahCancel[a_r.eosusbpipe];
    // The event is set before the socket is cancelled, so a thread woken by the socket already
    // finds it set.
    if (hCancelNet != 0) osp::SyncSet(hCancelNet);
    if (COsSocket* possocket = a_r.ppod->m_posusbinfo->apossocket[a_r.eosusbpipe]) {
      possocket->Cancel();
    } else {
      OSTRACE(OS_LOG_TRACE, "we have no socket...");
    }
    return OS_STS_SUCCESS;
  }
  const OsSyncHandle hCancel = a_r.ppod->m_posusbinfo->ahCancel[a_r.eosusbpipe];
  if (hCancel == 0) {
    OSLOG(OS_LOG_ERROR, "usb>>> can't cancel, no handle...");
    return OS_STS_FAIL;
  }
  osp::SyncSet(hCancel);
  // Only the interrupt cancel waits, until the running flag drops or the limit is reached. Success
  // is returned in both cases, so it does not prove that the interrupt request has ended.
  if (a_r.u32Code == OS_USBIOCTL_CANCELIOINTERRUPT) {
    for (int32_t i = 0; i < kCancelWaitMaxMs && a_r.ppod->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT];
         i += kCancelWaitStepMs) {
      OsSleep(kCancelWaitStepMs);
    }
  }
  return OS_STS_SUCCESS;
}

// A value request's command and data, when given, hold exactly one value.
bool ValueSizes(const Request& a_r, uint32_t a_u32Size, const char* a_szWhat, const char* a_szSize) {
  // A size is checked only when its pointer is given; with a null pointer the size is ignored.
  if (a_r.pvCommand != nullptr && a_r.u32Command != a_u32Size) {
    OSLOG(OS_LOG_ERROR, "usb>>> %s command value must be exactly %s bytes in size...%d", a_szWhat, a_szSize,
          int(a_r.u32Command));
    return false;
  }
  if (a_r.pvData != nullptr && a_r.u32Data != a_u32Size) {
    OSLOG(OS_LOG_ERROR, "usb>>> %s data return must be exactly %s bytes in size...%d", a_szWhat, a_szSize,
          int(a_r.u32Data));
    return false;
  }
  return true;
}

// A numeric setting of the main section, 0 without a configuration.
int32_t CfgLong(int32_t a_lTag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return 0;
  const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag);
  // Base 0 accepts prefixes: "0x10" reads as 16 and "010" as 8. Text that does not start with a
  // number gives 0.
  return sz ? int32_t(std::strtol(sz, OsCfgGetEndPointer(), 0)) : 0;
}

// What a time-out request without a value restores on the network.
int32_t NetTimeoutRestore(uint32_t a_u32Code) {
  switch (a_u32Code) {
    case OS_USBIOCTL_TIMEOUTBULKOUT: return CfgLong(OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE);
    // The control and interrupt pipes share the lock-in setting. Codes not named here fall back to
    // the bulk-in one.
    case OS_USBIOCTL_TIMEOUTCONTROL:
    case OS_USBIOCTL_TIMEOUTINTERRUPT: return CfgLong(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD);
    default: return CfgLong(OS_CFGTAG_FORCENETTIMEOUTBULKINREAD);
  }
}

// Sets the pipe's time-out and hands back what SetTimeout returns. A request with only a data
// buffer is not a plain query: without a command value the time-out is set to its restore value.
EOSSTS Timeout(const Request& a_r) {
  if (!ValueSizes(a_r, 4, "timeout", "four")) return OS_STS_FAIL;
  int32_t lNew = a_r.blNetwork ? NetTimeoutRestore(a_r.u32Code) : kUsbTimeoutRestore;
  // The new value is read before anything is written to the data, so one buffer can serve as both
  // command and data.
  if (a_r.pvCommand != nullptr) std::memcpy(&lNew, a_r.pvCommand, 4);
  const int32_t lOld = SetTimeout(a_r.posusbimpl, a_r.eosusbpipe, lNew);
  if (a_r.pvData != nullptr) {
    std::memcpy(a_r.pvData, &lOld, 4);
    a_r.SetTransferred(4);
  }
  return OS_STS_SUCCESS;
}

// Stores the pipe's retry setting, or its defaults when no command is given. Unlike Timeout, the
// data return the setting now in force and not the previous one. On the network the stored count
// becomes the number of attempts of each read and write.
EOSSTS Retry(const Request& a_r) {
  if (!ValueSizes(a_r, 8, "retry", "eight")) return OS_STS_FAIL;
  OsUsbRetry& retry = a_r.ppod->m_aRetry[a_r.eosusbpipe];
  if (a_r.pvCommand != nullptr) {
    std::memcpy(&retry, a_r.pvCommand, 8);
  } else {
    retry = OsUsbRetry{};
  }
  // On the network the retry delay also becomes the time-out of the control pipe, whichever pipe
  // the request names. Without a command that time-out goes back to the configured lock-in value.
  if (a_r.blNetwork) {
    a_r.ppod->m_alTimeout[OS_USBPIPE_CONTROL] =
        a_r.pvCommand != nullptr ? int32_t(retry.u32DelayMs) : CfgLong(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD);
  }
  if (a_r.pvData != nullptr) {
    std::memcpy(a_r.pvData, &retry, 8);
    a_r.SetTransferred(8);
  }
  return OS_STS_SUCCESS;
}

// Answers a pipe's chunk size in 4 or 8 bytes, as the data size asks, or the USB packet size when
// the data size holds the query marker.
EOSSTS ChunkSize(const Request& a_r) {
  // Without a buffer nothing is looked up; the caller's size is simply returned as the count.
  if (a_r.pvData == nullptr) {
    a_r.SetTransferred(a_r.u32Data);
    return OS_STS_SUCCESS;
  }
  // The marker stands in the size field, so this must come before the 4 or 8 byte check. Four
  // bytes are written whatever the marker's value, and the buffer must have room for them.
  if (a_r.u32Code == OS_USBIOCTL_GETCHUNKSIZEBULKOUT && a_r.u32Data == OS_USBIOCTL_PACKETSIZE_QUERY) {
    const uint32_t u32Version = a_r.ppod->m_posusbinfo->osusbfind.eosusbversion;
    // 1024 is the answer for any version not listed below: 0x200 gives 512, 0x100 and 0x101 give
    // 64. The network has no packet size and answers 0, which is why that test comes last.
    uint32_t u32Packet = 1024;
    if (u32Version == 0x100 || u32Version == 0x101) u32Packet = 64;
    if (u32Version == 0x200) u32Packet = 512;
    if (a_r.blNetwork) u32Packet = 0;
    std::memcpy(a_r.pvData, &u32Packet, 4);
    a_r.SetTransferred(4);
    return OS_STS_SUCCESS;
  }
  if (a_r.u32Data != 4 && a_r.u32Data != 8) {
    OSLOG(OS_LOG_ERROR, "usb>>> getchunksize data return must be 4 or 8 bytes in size...%d", int(a_r.u32Data));
    return OS_STS_FAIL;
  }
  uint64_t u64Value = 0;
  if (a_r.u32Code == OS_USBIOCTL_GETCHUNKSIZECONTROL) {
    u64Value = kChunkControl;
  } else if (a_r.u32Code == OS_USBIOCTL_GETCHUNKSIZEINTERRUPT) {
    u64Value = kChunkInterrupt;
  } else {
    u64Value = a_r.posusbimpl->GetChunkSize(a_r.ppod->m_posusbinfo->osusbfind.eosusbwire, false);
  }
  if (a_r.u32Data == 8) {
    std::memcpy(a_r.pvData, &u64Value, 8);
  } else {
    // A four-byte caller gets the low 32 bits of the value.
    const uint32_t u32Value = uint32_t(u64Value);
    std::memcpy(a_r.pvData, &u32Value, 4);
  }
  a_r.SetTransferred(a_r.u32Data);
  return OS_STS_SUCCESS;
}

// Stores the value in the pod when data are given. Without data nothing changes and the request
// still succeeds.
EOSSTS MinimumDataXfer(const Request& a_r) {
  if (a_r.pvData != nullptr && a_r.u32Data != 4) {
    OSLOG(OS_LOG_ERROR, "usb>>> minimumdataxfer must be 4 bytes in size...%d", int(a_r.u32Data));
    return OS_STS_FAIL;
  }
  if (a_r.pvData != nullptr) std::memcpy(&a_r.ppod->m_lMinimumDataXfer, a_r.pvData, 4);
  a_r.SetTransferred(a_r.u32Data);
  return OS_STS_SUCCESS;
}

EOSSTS ResetAll(const Request& a_r) {
  a_r.Trace(kTraceBefore);
  // The request does nothing on the network, yet succeeds so that callers need not tell the wires
  // apart.
  if (a_r.blNetwork) return OS_STS_SUCCESS;
  const char* szValue = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET) : nullptr;
  // A missing or empty setting means the reset is on. It is switched off by any text that strtol
  // turns into 0, which includes text that is not a number.
  const long lReset = szValue != nullptr && szValue[0] != 0 ? std::strtol(szValue, nullptr, 0) : 1;
  if (lReset != 0) {
    UsbResetAll(a_r.posusbimpl, 0, false);
  } else {
    OSTRACE(OS_LOG_TRACE, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
  }
  return OS_STS_SUCCESS;
}

// Runs one bulk-in transfer with the pipe's stored time-out. The request's own lTimeoutMs is only
// traced on this wire, whereas the network reads prefer it.
EOSSTS Read(const Request& a_r) {
  a_r.Trace(kTraceBefore);
  OsUsbInfo* pinfo = a_r.ppod->m_posusbinfo;
  // A cancel event left set by an earlier request would otherwise end this transfer at once.
  if (pinfo->ahCancel[a_r.eosusbpipe] != 0) osp::SyncReset(pinfo->ahCancel[a_r.eosusbpipe]);
  const int32_t lTimeout = a_r.ppod->m_alTimeout[a_r.eosusbpipe];
  // Without a data buffer the count pointer is withheld, so the count stays at the 0 written by
  // IoctlUsb. The final true has the connection lock taken for the transfer, which Write does not
  // do.
  const EOSSTS eossts =
      LocalDeviceIoControl(a_r.posusbimpl, a_r.eosusbpipe, 0, nullptr, 0, a_r.pvData, a_r.u32Data,
                           a_r.pvData != nullptr ? a_r.pu32Transferred : nullptr, lTimeout, nullptr, nullptr, 0, true);
  if (eossts == OS_STS_TIMEOUT) {
    OSTRACE(OS_LOG_USB, "usb>>> BULKIN timeout...%d %d", int(OS_STS_TIMEOUT), lTimeout);
    return OS_STS_TIMEOUT;
  }
  if (eossts == OS_STS_CANCEL) {
    OSTRACE(OS_LOG_USB, "usb>>> BULKIN cancelled...%d", int(eossts));
    return OS_STS_CANCEL;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_USB, "usb>>> BULKIN failed...%d", int(eossts));
    return eossts;
  }
  a_r.Trace(kTraceAfter);
  return OS_STS_SUCCESS;
}

// Runs one bulk-out transfer. The data are known beforehand, so they are traced before the
// transfer and show up even if it fails.
EOSSTS Write(const Request& a_r) {
  a_r.Trace(kTraceBoth);
  OsUsbInfo* pinfo = a_r.ppod->m_posusbinfo;
  if (pinfo->ahCancel[a_r.eosusbpipe] != 0) osp::SyncReset(pinfo->ahCancel[a_r.eosusbpipe]);
  // Writes run without the connection lock taken here.
  const EOSSTS eossts =
      LocalDeviceIoControl(a_r.posusbimpl, a_r.eosusbpipe, 0, nullptr, 0, a_r.pvData, a_r.u32Data, a_r.pu32Transferred,
                           a_r.ppod->m_alTimeout[a_r.eosusbpipe], nullptr, nullptr, 0, false);
  if (eossts != OS_STS_SUCCESS) OSTRACE(OS_LOG_USB, "usb>>> BULKOUT failed...%d", int(eossts));
  return eossts;
}

// Sends the caller's setup packet, with any data, on the control pipe. The time-out is that of the
// control pipe too, whatever pipe the request names.
EOSSTS Control(const Request& a_r) {
  if (a_r.pvCommand == nullptr || a_r.u32Command < 8) {
    OSLOG(OS_LOG_ERROR, "usb>>> a control request needs its eight-byte setup packet...%d", int(a_r.u32Command));
    return OS_STS_FAIL;
  }
  // The top bit of a setup packet's first byte gives the direction: 0x80 or 0xC0 reads from the
  // device, 0x00 or 0x40 writes to it. It decides whether the data are traced before or after the
  // transfer.
  const bool blIn = (static_cast<const uint8_t*>(a_r.pvCommand)[0] & 0x80) != 0;
  a_r.Trace(blIn ? kTraceBefore : kTraceBoth);
  const EOSSTS eossts = LocalDeviceIoControl(
      a_r.posusbimpl, OS_USBPIPE_CONTROL, osp::kStiIoctlSendUsbRequest, a_r.pvCommand, a_r.u32Command, a_r.pvData,
      a_r.u32Data, a_r.pu32Transferred, a_r.ppod->m_alTimeout[OS_USBPIPE_CONTROL], nullptr, nullptr, 0, true);
  if (eossts != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_USB, "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", int(eossts));
    return eossts;
  }
  if (blIn) a_r.Trace(kTraceAfter);
  return OS_STS_SUCCESS;
}

bool InterruptThreadRuns(const OsUsbImplPod* a_ppod) {
  // Only the value 2 counts as running; other non-zero answers are treated as not running.
  return a_ppod->m_posthreadInterrupt != nullptr && a_ppod->m_posthreadInterrupt->IsRunning() == 2;
}

// Hands the request to the interrupt thread and waits only until the thread has taken or refused
// it. Success means accepted, not completed, and the caller's count is not set here.
EOSSTS Interrupt(const Request& a_r) {
  a_r.Trace(kTraceBefore);
  OsUsbImplPod* ppod = a_r.ppod;
  // The pod has a single block for the request, so a second one must not overwrite it while the
  // first is running.
  if (ppod->m_ablInterruptRunning[a_r.eosusbpipe]) {
    OSLOG(OS_LOG_ERROR, "usb>>> an interrupt request is already running...");
    return OS_STS_FAIL;
  }
  if (!InterruptThreadRuns(ppod)) {
    OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
    return OS_STS_FAIL;
  }
  // The answers are cleared before the thread is signalled; clearing them afterwards could wipe
  // out a quick answer and leave the loop below waiting.
  ppod->m_blInterruptTaken = 0;
  ppod->m_blInterruptRefused = 0;
  OsUsbInterrupt& interrupt = ppod->m_osusbinterrupt;
  interrupt.u32Size = sizeof(OsUsbInterrupt);
  interrupt.posusb = ppod->m_posusb;
  interrupt.eosusbpipe = a_r.eosusbpipe;
  // Only the pointers are stored, so the caller's buffers must outlive this call, until the thread
  // has finished with them.
  interrupt.pvCommand = a_r.pvCommand;
  interrupt.u32Command = a_r.u32Command;
  interrupt.pvData = a_r.pvData;
  interrupt.u32Data = a_r.u32Data;
  interrupt.u32Transferred = 0;
  // Signalled last, once every field is filled in, because the thread may read the block straight
  // away.
  ppod->m_posthreadInterrupt->SignalEvent(true);
  while (!ppod->m_blInterruptTaken) {
    if (ppod->m_blInterruptRefused) {
      OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread refused the request...");
      return OS_STS_FAIL;
    }
    // Checked on each pass because a thread that ends without answering would otherwise leave this
    // loop running forever.
    if (!InterruptThreadRuns(ppod)) {
      OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
      return OS_STS_FAIL;
    }
    OsSleep(0);
  }
  return OS_STS_SUCCESS;
}

// Serves the kinds that are alike on both wires, telling them apart by blNetwork where they
// differ. Whatever no case handles, refused codes included, ends in the failure below.
EOSSTS Common(const Request& a_r) {
  switch (a_r.pentry->kind) {
    case IoctlKind::kInterrupt: return Interrupt(a_r);
    case IoctlKind::kCancel: return Cancel(a_r);
    case IoctlKind::kTimeout: return Timeout(a_r);
    case IoctlKind::kResetAll: return ResetAll(a_r);
    case IoctlKind::kRetry: return Retry(a_r);
    case IoctlKind::kChunkSize: return ChunkSize(a_r);
    case IoctlKind::kScanBegin:
      // Called for its effect with the second argument true, where ChunkSize passes false; the
      // returned size is dropped.
      a_r.posusbimpl->GetChunkSize(a_r.ppod->m_posusbinfo->osusbfind.eosusbwire, true);
      a_r.SetTransferred(8);
      return OS_STS_SUCCESS;
    case IoctlKind::kDeviceInfo: {
      size_t sizeLength = 0;
      const EOSSTS eossts = a_r.posusbimpl->GetDeviceInfo(static_cast<char*>(a_r.pvData), a_r.u32Data, &sizeLength);
      // The length is reported on failure too, and is 0 if GetDeviceInfo did not set it.
      a_r.SetTransferred(uint32_t(sizeLength));
      return eossts;
    }
    case IoctlKind::kMinimumDataXfer: return MinimumDataXfer(a_r);
    default: break;
  }
  // On USB the two SCSI codes are refused like the others but logged as unhandled rather than as
  // an error.
  if (!a_r.blNetwork && (a_r.u32Code == OS_USBIOCTL_SCSIIN || a_r.u32Code == OS_USBIOCTL_SCSIOUT)) {
    OSTRACE(OS_LOG_ALWAYS, "unhandled a_eosusbioctl...%d", int(a_r.u32Code));
  } else {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", int(a_r.u32Code));
  }
  return OS_STS_FAIL;
}

// Only the transfer kinds are specific to USB; the rest goes to Common, which the network wires
// reach through IoctlCommon.
EOSSTS Dispatch(const Request& a_r) {
  switch (a_r.pentry->kind) {
    case IoctlKind::kRead: return Read(a_r);
    case IoctlKind::kWrite: return Write(a_r);
    case IoctlKind::kControl: return Control(a_r);
    default: return Common(a_r);
  }
}

}  // namespace

// Passes the count as a pointer, so a trace made after the transfer shows the value stored by
// then.
void IoctlRequest::Trace(int32_t a_i32Kind) const {
  IoctlTrace(a_i32Kind, u32Code, pvCommand, u32Command, pvData, u32Data, pu32Transferred, ppod->m_alTimeout,
             lTimeoutMs);
}

// Callers may leave out the count, so code in both dispatchers reports through this check.
void IoctlRequest::SetTransferred(uint32_t a_u32Count) const {
  if (pu32Transferred != nullptr) *pu32Transferred = a_u32Count;
}

// Gives the network dispatcher a way to Common, which is local to this unit.
EOSSTS IoctlCommon(const IoctlRequest& a_request) { return Common(a_request); }

// Applies the guards, looks up the code's entry and dispatches the request. Unlike the network
// dispatcher it does not try to bring an offline device back, but returns OS_STS_OFFLINE.
EOSSTS IoctlUsb(COsUsbImpl* a_posusbimpl, int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command,
                void* a_pvData, uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lExtra,
                int32_t a_lTimeoutMs) {
  (void)a_lExtra;  // the lock-traffic flag matters on the network only
  OsUsbImplPod* ppod = a_posusbimpl != nullptr ? a_posusbimpl->GetPod() : nullptr;
  if (ppod == nullptr || ppod->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  const uint32_t u32Code = uint32_t(a_eosusbioctl);
  // The two lock codes are let through before the device counts as open.
  if (!ppod->m_lIsOpen && u32Code != OS_USBIOCTL_LOCKIN && u32Code != OS_USBIOCTL_LOCKOUT) return OS_STS_FAIL;
  if (ppod->m_posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE &&
      u32Code != OS_USBIOCTL_CANCELIOINTERRUPT) {
    OSLOG(OS_LOG_ERROR, "usb>>> device is offline...");
    return OS_STS_OFFLINE;
  }
  // The count is cleared once the device is known to be usable, so a failed transfer does not
  // leave an old value in it. The earlier returns do not touch it.
  if (a_pu32Transferred != nullptr) *a_pu32Transferred = 0;
  if (u32Code == OS_USBIOCTL_UNDEFINED || u32Code >= OS_USBIOCTL_LAST) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
    return OS_STS_FAIL;
  }
  const IoctlEntry& entry = IoctlLookup(u32Code);
  // The values are positional and must follow the field order of IoctlRequest; the last one,
  // false, marks the USB wires.
  const Request request = {a_posusbimpl, ppod,         u32Code,  &entry,    EOSUSBPIPE(entry.u32Pipe),
                           a_pvCommand,  a_u32Command, a_pvData, a_u32Data, a_pu32Transferred,
                           a_lTimeoutMs, false};
  const EOSSTS eossts = Dispatch(request);
  OSTRACE(OS_LOG_LIFECYCLE, "USBSTS: %d", int(eossts));
  return eossts;
}

}  // namespace cosusb
