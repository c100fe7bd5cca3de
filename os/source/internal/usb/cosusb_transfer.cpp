// USB transfers over the still-image layer: one asynchronous transfer per
// pipe at a time, waited for together with the pipe's cancel, pause and
// alternate-data events.
#include "internal/usb/cosusb_transfer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/core/cosbyteorder.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_remote.h"
#include "internal/usb/cosusb_safename.h"
#include "internal/usb/cosusb_words.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_cosmemshared.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_fs.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"

namespace cosusb {
namespace {

constexpr int32_t kPipeTimeoutMax = 120;      // seconds the device accepts
constexpr int32_t kPipeTimeoutDefault = 30;   // seconds for a time-out of 0
constexpr int32_t kNotReadyRetryMs = 3000;    // the driver is busy
constexpr int32_t kRetryMs = 100;             // interrupt pipe retries
constexpr int32_t kServiceRetryMaxMs = 5000;  // the scanner service's general-failure wait
constexpr int32_t kSliceMs = 1000;            // interrupt waits without end
constexpr int32_t kDeviceRequestMs = 1000;    // time-out and reset requests
constexpr int32_t kWaitAbandoned = 128;       // wait results as the log prints them
constexpr int32_t kTransferPollMs = 10;       // a full close's wait for the running transfers

// Guards the table behind Files(), whose reference may be used only while this is held. It is held
// just long enough to look up or change an entry: a transfer works on its own shared copy, and
// PipeFileClose shuts the file after letting go, so a slow driver call does not block the other
// pipes.
std::mutex g_mutexFiles;

// Handle n is entry n - 1. Never destroyed: a file still open at the exit
// must not be freed after the still-image layer has gone.
std::vector<std::shared_ptr<osp::StiFile>>& Files() {
  static auto* s_pvecfiles = new std::vector<std::shared_ptr<osp::StiFile>>;
  return *s_pvecfiles;
}

// Short pipe names of the per-pipe object names.
const char* const kPipeShortNames[] = {
    nullptr,         "bulkin", "bulkout", "control", "imagefront", "imagerear",        "interrupt",
    "bulkinterrupt", "lockin", "lockout", "mgrin",   "mgrout",     "bulkoutinterrupt",
};

// The interrupt pipe is in neither this list nor the next, because Issue picks its kind of call
// from the pipe's open flags. Aborted asks this as well, to decide whether an abort counts as a
// time-out.
bool IsReadPipe(int32_t a_i32Pipe) {
  return a_i32Pipe == OS_USBPIPE_BULKIN || a_i32Pipe == OS_USBPIPE_IMAGEFRONT || a_i32Pipe == OS_USBPIPE_IMAGEREAR ||
         a_i32Pipe == OS_USBPIPE_LOCKIN || a_i32Pipe == OS_USBPIPE_MGRIN;
}

// UsbResetAll also relies on this list to choose between the write and the read reset type, so a
// new outgoing pipe has to be entered here for both uses.
bool IsWritePipe(int32_t a_i32Pipe) {
  return a_i32Pipe == OS_USBPIPE_BULKOUT || a_i32Pipe == OS_USBPIPE_LOCKOUT || a_i32Pipe == OS_USBPIPE_MGROUT ||
         a_i32Pipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// A setting as a number; a_i64Default when it is empty, and false (with the
// default) when there is no configuration at all.
bool CfgNumber(int32_t a_i32Tag, int64_t a_i64Default, int64_t* a_pi64Value) {
  *a_pi64Value = a_i64Default;
  // The callers take false as "feature off", which differs from an empty setting: without a
  // configuration neither the standby check nor the pipe reset runs, while an empty setting leaves
  // them on with their defaults of 10 and 1.
  if (g_poscfg == nullptr) return false;
  const char* szValue = g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
  // Base 0 lets the prefix choose the radix: "0x10" reads as 16 and "010" as 8. Text that does not
  // start with a number reads as 0, which both callers treat as switched off.
  if (szValue != nullptr && szValue[0] != 0) *a_pi64Value = std::strtoll(szValue, nullptr, 0);
  return true;
}

// Alternate data stand for what the device sent: only a plain file that a
// process of this user or of the shared group wrote, and nobody else could.
bool AlternateFileTrusted(const char* a_szFile) {
  osp::FsStat fsstat = {};
  if (osp::FsLstat(a_szFile, &fsstat) != 0) return true;  // missing: the open reports it
  // 02: writable by everyone
  if (fsstat.bFolder || fsstat.bLink || fsstat.bSpecial || (fsstat.modeMode & 02) != 0) return false;
  // Either match is enough, so a file of another user passes when its group is this process's
  // group. With mode 0664 the write test above gives 0 and the decision falls here; with 0666 it
  // gives 2 and the file is already refused.
  return fsstat.u32Owner == osp::FsUser() || fsstat.u32Group == osp::FsGroup();
}

// One call of LocalDeviceIoControl.
class Transfer {
 public:
  // Keeps the caller's pointers without copying the data, so the buffers must stay valid until Run
  // returns. The record pointer is read once and used through all retries, which works because
  // LocalDeviceIoControl holds a TransferEntry around the whole call. m_pinfo is initialised from
  // m_ppod, so m_ppod must stay declared before it.
  Transfer(COsUsbImpl* a_posusbimpl, EOSUSBPIPE a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvIn, uint32_t a_u32In,
           void* a_pvOut, uint32_t a_u32Out, uint32_t* a_pu32Transferred, int32_t a_lTimeoutMs,
           OsUsbCallback* a_posusbcallback, COsThread* a_posthread, bool a_blConnectionLock)
      : m_posusbimpl(a_posusbimpl),
        m_ppod(a_posusbimpl->GetPod()),
        m_pinfo(m_ppod->m_posusbinfo),
        m_i32Pipe(a_eosusbpipe),
        m_szPipe(PipeLogName(a_eosusbpipe)),
        m_u32Ioctl(a_u32Ioctl),
        m_pvIn(a_pvIn),
        m_u32In(a_u32In),
        m_pvOut(a_pvOut),
        m_u32Out(a_u32Out),
        m_pu32Transferred(a_pu32Transferred),
        m_lTimeoutMs(a_lTimeoutMs),
        m_posusbcallback(a_posusbcallback),
        m_posthread(a_posthread),
        m_blConnectionLock(a_blConnectionLock) {}

  EOSSTS Run();

 private:
  // What a step tells Run. With kReturn the step has already written the status to hand back; with
  // kRetry it leaves the status alone and Run starts a fresh round, issuing the request again from
  // the beginning.
  enum class Next { kRetry, kComplete, kReturn };

  EOSSTS Simulate();
  void Prepare();
  uint32_t Issue(osp::StiFile* a_pfile);
  Next ImmediateFailure(osp::StiFile* a_pfile, uint32_t a_u32Error, EOSSTS* a_peossts);
  Next Wait(osp::StiFile* a_pfile, EOSSTS* a_peossts);
  Next WaitResult(osp::StiFile* a_pfile, int a_iIndex, bool a_bAbandoned, const int* a_ai, EOSSTS* a_peossts);
  Next Pause(osp::StiFile* a_pfile, EOSSTS* a_peossts);
  Next Alternate(osp::StiFile* a_pfile, EOSSTS* a_peossts);
  Next Completion(osp::StiFile* a_pfile, EOSSTS* a_peossts);
  Next Aborted(osp::StiFile* a_pfile, bool a_blImmediate, EOSSTS* a_peossts);
  EOSSTS TimedOut(osp::StiFile* a_pfile);
  bool BusyPause();
  EOSSTS Done();
  EOSSTS Offline();
  void NoSystemResources();
  void LogDetail(uint32_t a_u32Error, int32_t a_i32Detail);
  void CancelIo(osp::StiFile* a_pfile);
  bool Reporting() const { return m_pu32Transferred != nullptr && m_blReportCount; }

  COsUsbImpl* m_posusbimpl;
  OsUsbImplPod* m_ppod;
  OsUsbInfo* m_pinfo;
  int32_t m_i32Pipe;
  const char* m_szPipe;
  uint32_t m_u32Ioctl;
  void* m_pvIn;
  uint32_t m_u32In;
  void* m_pvOut;
  uint32_t m_u32Out;
  uint32_t* m_pu32Transferred;
  int32_t m_lTimeoutMs;
  OsUsbCallback* m_posusbcallback;
  COsThread* m_posthread;
  bool m_blConnectionLock;

  int32_t m_i32CallPipe = 0;  // the pipe whose kind of call is made (3 for every driver request)
  // Cleared for a control request without a data buffer; the caller's count is then left
  // untouched, not even set to zero.
  bool m_blReportCount = true;
  // Tells Completion where the byte count is: in the driver's result when this is set, in
  // m_u32Remembered when the request was answered at once.
  bool m_blPending = false;  // the I/O started and completes later
  uint32_t m_u32Count = 0;
  uint32_t m_u32Remembered = 0;  // the byte count of a request answered at once
  int64_t m_i64Stamp = 0;
  // A member and not a local of Prepare, because m_pvIn points at it during every round and while
  // the request is pending.
  osp::StiIoBlockEx m_ioblock = {};
};

// Takes the place of the whole round loop. Prepare has not run, so the simulation gets the
// caller's setup packet as it was passed and not the driver's request block.
EOSSTS Transfer::Simulate() {
  const int32_t lRequest = SimulationRequestOfPipe(EOSUSBPIPE(m_i32Pipe));
  uint32_t u32Count = 0;
  const EOSSTS eossts =
      m_posusbimpl->SimulateIoControl(lRequest, EOSUSBPIPE(m_i32Pipe), m_u32Ioctl, m_pvIn, m_u32In, m_pvOut, m_u32Out,
                                      &u32Count, m_lTimeoutMs, m_posusbcallback, m_posthread);
  m_u32Count = u32Count;
  // Called for the count and the transfer callback; its own status is dropped, so both are
  // delivered even when the simulation reports a failure.
  Done();
  return eossts;
}

// Runs once, before the round loop. It replaces m_pvIn, m_u32In and m_u32Out, so a second run
// would take the finished request block for a setup packet.
void Transfer::Prepare() {
  m_i32CallPipe = m_i32Pipe;
  if (m_u32Ioctl == osp::kStiIoctlResetPipe) {
    if (m_i32Pipe == OS_USBPIPE_INTERRUPT) {
      OSTRACE(OS_LOG_TRACE, "usb>>> reset...pipe:%s (it's really the bulkinterrupt)", m_szPipe);
    } else {
      OSTRACE(OS_LOG_TRACE, "usb>>> reset...pipe:%s", m_szPipe);
    }
    // Only the kind of call changes. m_i32Pipe still selects the file, the events and the log
    // name, so a reset of the bulk-in pipe goes to that pipe's own file, but as a driver request
    // instead of a read.
    m_i32CallPipe = OS_USBPIPE_CONTROL;
  } else if (m_u32Ioctl != 0 && m_i32Pipe != OS_USBPIPE_INTERRUPT) {
    m_i32CallPipe = OS_USBPIPE_CONTROL;
  }
  if (m_u32Ioctl == osp::kStiIoctlSendUsbRequest) {
    // The setup packet becomes the driver's request block. The driver never
    // gets a larger output size than the caller's buffer holds.
    const uint8_t* pu8Setup = static_cast<const uint8_t*>(m_pvIn);
    // The length is bytes 6 and 7 of the packet, low byte first. A packet asking for 18 bytes with
    // an 8-byte buffer is cut to 8, and without a buffer the length becomes 0 whatever the packet
    // says.
    const uint32_t u32Length =
        std::min<uint32_t>(cosbyteorder::LoadLe16(pu8Setup + 6), m_pvOut != nullptr ? m_u32Out : 0);
    m_ioblock.uOffset = cosbyteorder::LoadLe16(pu8Setup + 2);
    m_ioblock.uLength = u32Length;
    m_ioblock.pbyData = static_cast<uint8_t*>(m_pvOut);
    m_ioblock.uIndex = cosbyteorder::LoadLe16(pu8Setup + 4);
    m_ioblock.bRequest = pu8Setup[1];
    // Bits 5 and 6 carry the request type and bit 7 the direction, which the driver wants in
    // separate fields. A first byte of 0xC0 becomes type 0x40 with the direction flag 1; the
    // recipient in the low five bits is dropped.
    m_ioblock.bmRequestType = uint8_t(pu8Setup[0] & 0x60);
    m_ioblock.fTransferDirectionIn = uint8_t((pu8Setup[0] & 0x80) != 0);
    m_ioblock.bReserved = 0;
    m_pvIn = &m_ioblock;
    m_u32In = sizeof(m_ioblock);
    m_u32Out = u32Length;
    m_blReportCount = m_pvOut != nullptr;
  }
}

// Starts one request and answers the layer's error code: success when it is already done, pending
// when the wait has to follow, anything else a failure that ImmediateFailure sorts out.
uint32_t Transfer::Issue(osp::StiFile* a_pfile) {
  if (IsReadPipe(m_i32CallPipe)) return osp::StiStartRead(a_pfile, m_pvOut, m_u32Out);
  // Outgoing data come from the out buffer too, as the reads use it; the in buffer matters only
  // for driver requests.
  if (IsWritePipe(m_i32CallPipe)) return osp::StiStartWrite(a_pfile, m_pvOut, m_u32Out);
  if (m_i32CallPipe == OS_USBPIPE_INTERRUPT) {
    // An interrupt pipe that is really a bulk endpoint is served by an ordinary read, and the
    // caller's request code is not used for it.
    if (m_ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) {
      return osp::StiStartRead(a_pfile, m_pvOut, m_u32Out);
    }
    uint32_t u32Ignored = 0;
    return osp::StiDeviceIoControl(a_pfile, m_u32Ioctl, m_pvIn, m_u32In, m_pvOut, m_u32Out, &u32Ignored);
  }
  return osp::StiDeviceIoControl(a_pfile, m_u32Ioctl, m_pvIn, m_u32In, m_pvOut, m_u32Out, &m_u32Remembered);
}

void Transfer::LogDetail(uint32_t a_u32Error, int32_t a_i32Detail) {
  OSLOG(OS_LOG_ERROR, "usb>>> %s...pipe:%s", osp::StiErrorText(a_u32Error, a_i32Detail).c_str(), m_szPipe);
}

// Ends a started transfer before the caller gets its buffer back or a new round begins. Leaving
// Wait without this would let the device write into memory the caller may have released, and a
// leftover completion could be taken for that of the next request.
void Transfer::CancelIo(osp::StiFile* a_pfile) {
  if (a_pfile == nullptr) return;
  osp::StiCancel(a_pfile);
  // Takes the ended transfer's result, which clears its completion.
  uint32_t u32Ignored = 0;
  osp::StiGetResult(a_pfile, &u32Ignored, false, nullptr);
  m_blPending = false;
}

void Transfer::NoSystemResources() {
  OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(no system resources)...pipe:%s", m_szPipe);
  // The flag sits in the shared pod and so outlasts this call; the transfer code sets it and does
  // not clear it again.
  m_ppod->m_blNoSystemResources = 1;
}

// The pause before a busy device is tried again. False when the pipe's
// cancel, which a close sets as well, ends it: the transfer ends at once
// instead of waiting for the device to be free.
bool Transfer::BusyPause() {
  const OsSyncHandle hCancel = m_pinfo->ahCancel[m_i32Pipe];
  // Without a cancel event the wait is skipped and -2 stands for "not waited", which keeps it
  // apart from -1, the full time having passed.
  const int iIndex = hCancel != 0 ? osp::SyncWaitAny(&hCancel, 1, kNotReadyRetryMs, nullptr) : -2;
  if (iIndex == 0) {
    OSTRACE(OS_LOG_USB, "usb>>> Cancel received...pipe:%s", m_szPipe);
    // Reset once it has been honoured, or the next transfer on this pipe would end at once on the
    // old signal.
    osp::SyncReset(hCancel);
    return false;
  }
  // A missing event or a failed wait has used up no time, so the pause is slept here; otherwise
  // the retries would hammer the busy driver without a break.
  if (iIndex != -1) OsSleep(kNotReadyRetryMs);
  return true;
}

// Sorts the errors of a request that never got going. Cases that leave the switch by break end
// below as offline; those with a status or a retry of their own return from inside it.
Transfer::Next Transfer::ImmediateFailure(osp::StiFile* a_pfile, uint32_t a_u32Error, EOSSTS* a_peossts) {
  // Fetched before anything else, since the logging and cancelling further down could replace the
  // layer's last detail.
  const int32_t i32Detail = osp::StiLastDetail();
  switch (a_u32Error) {
    case osp::kStiErrorNotReady:
      if (BusyPause()) return Next::kRetry;
      *a_peossts = OS_STS_CANCEL;
      return Next::kReturn;
    case 5:  // access denied
      OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(access denied)...pipe:%s", m_szPipe);
      break;
    case osp::kStiErrorInvalidHandle:
      OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(invalid handle)...pipe:%s", m_szPipe);
      // PipeFileGet answers NULL for -1, so later requests on this pipe fail in Run without
      // reaching the driver.
      m_pinfo->ahPipe[m_i32Pipe] = -1;
      break;
    case osp::kStiErrorGenFailure:
      if (m_i32Pipe == OS_USBPIPE_INTERRUPT && OsCfgIsWiaHost() == 1) {
        OSTRACE(OS_LOG_TRACE, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)", m_szPipe);
        // Just the interrupt pipe of a WIA host takes this way: it waits 100 ms and asks again,
        // where any other pipe would mark the device offline.
        CancelIo(a_pfile);
        OsSleep(kRetryMs);
        return Next::kRetry;
      }
      OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...pipe:%s", m_szPipe);
      LogDetail(a_u32Error, i32Detail);
      break;
    case osp::kStiErrorNotSupported:
      OSTRACE(OS_LOG_TRACE, "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:%d",
              m_i32Pipe);
      *a_peossts = OS_STS_FAIL;
      // Returns from inside the switch, so an unsupported request fails alone and the connection
      // stays online.
      return Next::kReturn;
    case osp::kStiErrorInvalidParameter:
      OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(bad parameter)...pipe:%s", m_szPipe);
      if (m_i32Pipe == OS_USBPIPE_CONTROL || m_i32Pipe == OS_USBPIPE_INTERRUPT ||
          m_i32Pipe == OS_USBPIPE_BULKINTERRUPT) {
        OSLOG(OS_LOG_ERROR,
              "m_posusbinfo=%p handle=%p ioctl=%x in=%p insize=%u out=%p outsize=%u result=%p o.internal=%p "
              "o.internalhigh=%p o.offset=%u o.offsethigh=%u o.event=%p",
              static_cast<void*>(m_pinfo), static_cast<void*>(a_pfile), m_u32Ioctl, m_pvIn, m_u32In, m_pvOut, m_u32Out,
              static_cast<void*>(&m_u32Remembered), nullptr, nullptr, 0u, 0u,
              reinterpret_cast<void*>(intptr_t(m_pinfo->aoverlapped[m_i32Pipe].hEvent)));
      } else {
        OSLOG(OS_LOG_ERROR,
              "m_posusbinfo=%p handle=%p out=%p outsize=%u o.internal=%p o.internalhigh=%p o.offset=%u "
              "o.offsethigh=%u o.event=%p",
              static_cast<void*>(m_pinfo), static_cast<void*>(a_pfile), m_pvOut, m_u32Out, nullptr, nullptr, 0u, 0u,
              reinterpret_cast<void*>(intptr_t(m_pinfo->aoverlapped[m_i32Pipe].hEvent)));
      }
      break;
    case osp::kStiErrorSemTimeout:
      if (m_i32Pipe == OS_USBPIPE_INTERRUPT) {
        OSTRACE(OS_LOG_TRACE, "usb>>> DeviceIoControl failed...(semaphore timeout, retrying)...pipe:%s", m_szPipe);
        // An interrupt pipe may stay quiet for a long time, so the driver's own time-out ends just
        // this round and not the caller's wait.
        return Next::kRetry;
      }
      OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(semaphore timeout)...pipe:%s", m_szPipe);
      break;
    case osp::kStiErrorOperationAborted: return Aborted(a_pfile, true, a_peossts);
    case osp::kStiErrorNoSystemResources: NoSystemResources(); break;
    default:
      OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...pipe:%s", m_szPipe);
      LogDetail(a_u32Error, i32Detail);
      break;
  }
  *a_peossts = Offline();
  return Next::kReturn;
}

// An aborted operation: a read is taken as a time-out, the interrupt pipe
// retries, anything else fails.
Transfer::Next Transfer::Aborted(osp::StiFile* a_pfile, bool a_blImmediate, EOSSTS* a_peossts) {
  // The test for request code 0 keeps driver requests out: a reset sent to the bulk-in pipe also
  // runs on a read pipe, but when aborted it has to fail and not pass for a quiet device.
  if (IsReadPipe(m_i32Pipe) && m_u32Ioctl == 0) {
    OSTRACE(OS_LOG_TRACE,
            "usb>>> DeviceIoControl failed...(operation aborted)...we're going to treat it like a timeout...pipe:%s",
            m_szPipe);
    CancelIo(a_pfile);
    *a_peossts = OS_STS_TIMEOUT;
    return Next::kReturn;
  }
  if (m_i32Pipe == OS_USBPIPE_INTERRUPT) {
    const EOSLOGFLAG eoslogflag = a_blImmediate ? OS_LOG_ERROR : OS_LOG_TRACE;
    OSTRACE(eoslogflag, "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s%s", m_szPipe,
            OsCfgIsWiaHost() == 1 ? " (WHQL)" : "");
    CancelIo(a_pfile);
    OsSleep(kRetryMs);
    return Next::kRetry;
  }
  OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(operation aborted)...pipe:%s", m_szPipe);
  *a_peossts = OS_STS_FAIL;
  return Next::kReturn;
}

// Cancels first, so that the buffer is idle when the caller sees the status. The connection is
// left online, because silence alone does not mean the device has gone.
EOSSTS Transfer::TimedOut(osp::StiFile* a_pfile) {
  OSTRACE(OS_LOG_TRACE, "usb>>> LocalDeviceIoControl: cancelio on pipe %d...", m_i32Pipe);
  CancelIo(a_pfile);
  return OS_STS_TIMEOUT;
}

// Waits for a started transfer and passes the handle that woke it to WaitResult. An interrupt wait
// without end is cut into one-second slices so that a cancelled thread or a machine coming out of
// standby is noticed; any other wait is a single call with the caller's time-out.
Transfer::Next Transfer::Wait(osp::StiFile* a_pfile, EOSSTS* a_peossts) {
  if (m_pinfo->aoverlapped[m_i32Pipe].hEvent == 0) {
    // The pipe is being torn down; the started transfer must not outlive
    // the caller's buffer.
    OSLOG(OS_LOG_ERROR, "usb>>> the thread is being cancelled...pipe:%s", m_szPipe);
    CancelIo(a_pfile);
    *a_peossts = OS_STS_CANCEL;
    return Next::kReturn;
  }
  // The wait set: the transfer's completion, the cancel event, then the
  // pause and alternate events where the pipe has them.
  int ai[8];
  int iCount = 0;
  // A set prepared in the record is taken as it is. It must have the completion event first, since
  // WaitResult reads index 0 as the finished transfer; anything past eight handles is left out to
  // fit the array.
  const OsUsbWait& wait = m_pinfo->await[m_i32Pipe];
  if (wait.u32Count > 0) {
    for (uint32_t u = 0; u < wait.u32Count && u < 8; u++) ai[iCount++] = wait.ah[u];
  } else {
    ai[iCount++] = m_pinfo->aoverlapped[m_i32Pipe].hEvent;
    for (OsSyncHandle h :
         {m_pinfo->ahCancel[m_i32Pipe], m_pinfo->ahPause[m_i32Pipe], m_pinfo->ahAlternate[m_i32Pipe]}) {
      // Missing events are skipped, so the positions shift: without a cancel event the pause event
      // sits at index 1. WaitResult therefore compares handles and not positions.
      if (h != 0) ai[iCount++] = h;
    }
  }
  const bool blSlices = m_i32Pipe == OS_USBPIPE_INTERRUPT && m_lTimeoutMs == -1;
  if (!blSlices) {
    bool bAbandoned = false;
    const int iIndex = osp::SyncWaitAny(ai, iCount, m_lTimeoutMs, &bAbandoned);
    if (iIndex == -1) {
      *a_peossts = TimedOut(a_pfile);
      return Next::kReturn;
    }
    return WaitResult(a_pfile, iIndex, bAbandoned, ai, a_peossts);
  }
  for (;;) {
    // Taken anew for each slice, so the elapsed time below measures one slice and not the whole
    // wait.
    m_i64Stamp = OsTimeNow();
    bool bAbandoned = false;
    const int iIndex = osp::SyncWaitAny(ai, iCount, kSliceMs, &bAbandoned);
    // Asked before the wait result is looked at, so a cancelled thread ends the transfer even when
    // data came in the same slice. Such a request is noticed after about one second at the latest
    // while the pipe is quiet.
    if (m_posthread != nullptr && m_posthread->GetRunRequest() != 1) {
      OSLOG(OS_LOG_ERROR, "usb>>> the thread is being cancelled...pipe:%s", m_szPipe);
      CancelIo(a_pfile);
      *a_peossts = OS_STS_CANCEL;
      return Next::kReturn;
    }
    if (iIndex != -1) return WaitResult(a_pfile, iIndex, bAbandoned, ai, a_peossts);
    // A slice that took much longer than a second: the machine slept.
    int64_t i64Limit = 0;
    if (OsCfgIsWiaHost() != 1 && CfgNumber(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 10, &i64Limit) && i64Limit != 0) {
      const int64_t i64Elapsed = OsTimeNow() - m_i64Stamp;
      // With the default limit of 10, an ordinary slice measures about 1 second and goes on, while
      // one that measures 12 because the machine was suspended ends as a time-out. A limit of 0
      // turns the check off.
      if (i64Elapsed >= i64Limit) {
        OSLOG(OS_LOG_ERROR, "usb>>> possible standby/hibernate: %" PRId64 " seconds...pipe:%s", i64Elapsed, m_szPipe);
        *a_peossts = TimedOut(a_pfile);
        return Next::kReturn;
      }
    }
  }
}

Transfer::Next Transfer::WaitResult(osp::StiFile* a_pfile, int a_iIndex, bool a_bAbandoned, const int* a_ai,
                                    EOSSTS* a_peossts) {
  if (a_iIndex == 0) return Completion(a_pfile, a_peossts);
  // The time-out value -1 has been dealt with in Wait, so what arrives here is a wait that failed;
  // the state of the transfer is then unknown and the device is taken as lost.
  if (a_iIndex < 0) {
    OSLOG(OS_LOG_ERROR, "usb>>> WaitForSingleObject failed...%d pipe:%s", a_iIndex, m_szPipe);
    CancelIo(a_pfile);
    *a_peossts = Offline();
    return Next::kReturn;
  }
  const OsSyncHandle h = a_ai[a_iIndex];
  if (h == m_pinfo->ahCancel[m_i32Pipe]) {
    // A cancel object reported as abandoned is no request from a caller, so the answer is offline
    // and not cancelled.
    if (a_bAbandoned) {
      osp::SyncReset(h);
      CancelIo(a_pfile);
      *a_peossts = Offline();
      return Next::kReturn;
    }
    OSTRACE(OS_LOG_USB, "usb>>> Cancel received...pipe:%s", m_szPipe);
    CancelIo(a_pfile);
    // Without the reset the event would still be set when the next transfer on this pipe starts
    // its wait, and would cancel that one too.
    osp::SyncReset(h);
    *a_peossts = OS_STS_CANCEL;
    return Next::kReturn;
  }
  if (h == m_pinfo->ahPause[m_i32Pipe]) {
    // Nobody is left to resume an abandoned pause, so the read is started again instead of being
    // held.
    if (a_bAbandoned) {
      CancelIo(a_pfile);
      return Next::kRetry;
    }
    return Pause(a_pfile, a_peossts);
  }
  if (h == m_pinfo->ahAlternate[m_i32Pipe]) {
    if (a_bAbandoned) {
      CancelIo(a_pfile);
      return Next::kRetry;
    }
    return Alternate(a_pfile, a_peossts);
  }
  // A handle that is none of the known ones says nothing about the transfer, so its real state is
  // asked for; an unfinished one leads back into Wait.
  return Completion(a_pfile, a_peossts);
}

Transfer::Next Transfer::Pause(osp::StiFile* a_pfile, EOSSTS* a_peossts) {
  OSTRACE(OS_LOG_USB, "rc>>> Pause received...pipe:%s", m_szPipe);
  // The read ends before the pause begins, so it cannot take data from the device while the other
  // process has the pipe. The retry after the pause issues a new one.
  CancelIo(a_pfile);
  osp::SyncReset(m_pinfo->ahPause[m_i32Pipe]);
  // Held until the pausing process resumes (releases the mutex) or dies.
  int ai[2] = {m_pinfo->ahCancel[m_i32Pipe], m_pinfo->ahMutex[m_i32Pipe]};
  // Without a mutex there is nothing to tell that the pause is over, and only the cancel event can
  // end this endless wait.
  const int iCount = ai[1] != 0 ? 2 : 1;
  bool bAbandoned = false;
  const int iIndex = osp::SyncWaitAny(ai, iCount, -1, &bAbandoned);
  if (iIndex == 0) {
    OSLOG(OS_LOG_ERROR, "rc>>> canceled during pause...%d pipe:%s", 0, m_szPipe);
    osp::SyncReset(ai[0]);
    *a_peossts = OS_STS_CANCEL;
    return Next::kReturn;
  }
  if (iIndex == 1) {
    // Both a normal resume and the death of the pausing process come here, and only the logged
    // number tells them apart: 1 when the mutex was released, 128 + 1 = 129 when it was abandoned.
    OSLOG(OS_LOG_ERROR, "rc>>> remote died during pause, auto-resuming...%d pipe:%s",
          bAbandoned ? kWaitAbandoned + 1 : 1, m_szPipe);
    // Cleared a second time, since a pause signal set during the hold would stop the new round at
    // once.
    osp::SyncReset(m_pinfo->ahPause[m_i32Pipe]);
    // The wait that returned index 1 has taken the mutex. Keeping it would block the other process
    // the next time it wants to pause this pipe.
    osp::SyncMutexRelease(ai[1]);
    return Next::kRetry;
  }
  OSLOG(OS_LOG_ERROR, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", iIndex, m_szPipe);
  *a_peossts = Offline();
  return Next::kReturn;
}

// Answers the read from a file another process has filled, then reports success through Done as if
// the device had sent the bytes. Each refusal resets the event and retries, so the caller goes on
// waiting for the real device; without that reset the same bad file would wake the wait over and
// over.
Transfer::Next Transfer::Alternate(osp::StiFile* a_pfile, EOSSTS* a_peossts) {
  OSTRACE(OS_LOG_USB, "rc>>> Alternate data received...pipe:%s", m_szPipe);
  // The data stand for this read: the read itself must not go on into the
  // caller's buffer.
  CancelIo(a_pfile);
  char szName[512] = {};
  // Both sides must arrive at the same name, which is why it is built from the device's ids,
  // serial number and pipe alone.
  PipeObjectName(szName, sizeof(szName), m_pinfo->osusbfind.lVid, m_pinfo->osusbfind.lPid,
                 m_pinfo->osusbfind.szSerialNumber, m_i32Pipe, "alternate.shm");
  char szFile[1024] = {};
  const char* szRoot =
      g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "";
  SStrPrintf(szFile, sizeof(szFile), "%s/%s", szRoot != nullptr ? szRoot : "", szName);
  OSTRACE(OS_LOG_USB, "rc>>> opening shared memory...<%s> pipe:%s", szFile, m_szPipe);
  if (!AlternateFileTrusted(szFile)) {
    OSLOG(OS_LOG_ERROR, "rc>>> alternate data refused, the file is not of this user or group...<%s> pipe:%s", szFile,
          m_szPipe);
    osp::SyncReset(m_pinfo->ahAlternate[m_i32Pipe]);
    return Next::kRetry;
  }
  EOSSTS eosstsMap = OS_STS_FAIL;
  uint8_t* pu8 = static_cast<uint8_t*>(OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, szFile, 0, 0, -1, OS_SHAREDLOCK_NONE,
                                                        OS_SHAREDFLAG_MAPALL | OS_SHAREDFLAG_NOREPORT, __FILE__,
                                                        __LINE__, &eosstsMap));
  OsMemSettings osmemsettings = {};
  // An unknown size is set to 0 and so falls into the too-small case below, before any field is
  // read.
  if (pu8 != nullptr && OsMemSharedQuery(pu8, &osmemsettings, true) != OS_STS_SUCCESS) osmemsettings.u64Size = 0;
  if (pu8 == nullptr || osmemsettings.u64Size < cosusb::kAlternateHeader) {
    OSLOG(OS_LOG_ERROR, "usb>>> OsMemSharedAlloc failed...<%s> pipe:%s", szFile, m_szPipe);
    if (pu8 != nullptr) OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    osp::SyncReset(m_pinfo->ahAlternate[m_i32Pipe]);
    return Next::kRetry;
  }
  uint32_t u32Vid = 0;
  uint32_t u32Pid = 0;
  uint32_t u32Size = 0;
  // The record starts with the vendor id at offset 0, the product id at 4 and the serial number at
  // 8, followed by the data size. The fields are copied out instead of read through a cast
  // pointer, which avoids alignment and aliasing trouble.
  std::memcpy(&u32Vid, pu8, 4);
  std::memcpy(&u32Pid, pu8 + 4, 4);
  std::memcpy(&u32Size, pu8 + 8 + cosusb::kAlternateSerial, 4);
  if (m_posusbcallback != nullptr) {
    m_posusbcallback->lVid = int32_t(u32Vid);
    m_posusbcallback->lPid = int32_t(u32Pid);
    SStrNcpy(m_posusbcallback->szSerialNumber, sizeof(m_posusbcallback->szSerialNumber),
             reinterpret_cast<const char*>(pu8 + 8), cosusb::kAlternateSerial - 1);
  }
  // The record comes from another process: never read past the file.
  const uint64_t u64Available = osmemsettings.u64Size - cosusb::kAlternateHeader;
  // Two limits apply in turn. If the record claims 1000 bytes, the file holds 600 after its header
  // and the caller has room for 512, the count goes to 600 here and to 512 below, and 88 bytes are
  // logged as lost.
  uint32_t u32Count = uint32_t(std::min<uint64_t>(u32Size, u64Available));
  const uint32_t u32Room = m_pvOut != nullptr ? m_u32Out : 0;
  if (u32Count > u32Room) {
    OSLOG(OS_LOG_ERROR, "usb>>> we're losing data...sorry...%d %d pipe:%s", int(u32Count), int(u32Room), m_szPipe);
    u32Count = u32Room;
  }
  if (u32Count > 0) std::memcpy(m_pvOut, pu8 + cosusb::kAlternateHeader, u32Count);
  m_u32Count = u32Count;
  OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Reset after the copy and the release, so the event stays set for as long as the record is in
  // use here.
  osp::SyncReset(m_pinfo->ahAlternate[m_i32Pipe]);
  OSTRACE(OS_LOG_USB, "rc>>> Alternate complete...pipe:%s", m_szPipe);
  *a_peossts = Done();
  return Next::kReturn;
}

// Reached for a request answered at once and for one whose wait was woken. It turns the driver's
// result into a status, a retry or a return to the wait.
Transfer::Next Transfer::Completion(osp::StiFile* a_pfile, EOSSTS* a_peossts) {
  if (!m_blPending) {
    // Answered at once: the count the driver gave.
    m_u32Count = m_u32Remembered;
    *a_peossts = Done();
    return Next::kReturn;
  }
  uint32_t u32Count = 0;
  int32_t i32Detail = 0;
  const uint32_t u32Error = osp::StiGetResult(a_pfile, &u32Count, false, &i32Detail);
  if (u32Error == osp::kStiErrorIoIncomplete) {
    // Woken by a handle the wait does not know: go on waiting.
    return Wait(a_pfile, a_peossts);
  }
  // The result has been taken, so the transfer is over whatever the error below, and the cases
  // that do not retry through CancelIo have nothing left to stop.
  m_blPending = false;
  switch (u32Error) {
    case osp::kStiErrorSuccess:
      // Without an output buffer the count that was stored when the request was issued stands
      // instead of the result's.
      m_u32Count = m_pvOut != nullptr ? u32Count : m_u32Remembered;
      *a_peossts = Done();
      return Next::kReturn;
    case osp::kStiErrorGenFailure:
      if (m_i32Pipe == OS_USBPIPE_INTERRUPT && OsCfgIsWiaHost() == 1) {
        OSTRACE(OS_LOG_TRACE, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)", m_szPipe);
        OsSleep(kRetryMs);
        return Next::kRetry;
      }
      if (m_i32Pipe == OS_USBPIPE_INTERRUPT && m_ppod->m_blInScannerService) {
        OSTRACE(OS_LOG_TRACE, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)", m_szPipe);
        // Up to 5000 ms in steps of 100, at most 50 sleeps, so a close that sets the flag is
        // noticed after about one step and not after the full five seconds. The retry then finds
        // out whether the device is still there.
        for (int32_t i = 0; i < kServiceRetryMaxMs && !m_ppod->m_vblIsClosing; i += kRetryMs) OsSleep(kRetryMs);
        return Next::kRetry;
      }
      OSLOG(OS_LOG_ERROR, "usb>>> GetOverlappedResult failed...pipe:%s", m_szPipe);
      LogDetail(u32Error, i32Detail);
      *a_peossts = Offline();
      return Next::kReturn;
    case osp::kStiErrorOperationAborted: return Aborted(a_pfile, false, a_peossts);
    case osp::kStiErrorSemTimeout:
      // The device's own time-out (whole seconds) ran out before the wait's:
      // the same as the wait running out, not a lost device.
      if (m_i32Pipe == OS_USBPIPE_INTERRUPT) return Next::kRetry;
      *a_peossts = TimedOut(a_pfile);
      return Next::kReturn;
    case osp::kStiErrorNoSystemResources:
      NoSystemResources();
      *a_peossts = Offline();
      return Next::kReturn;
    default:
      OSLOG(OS_LOG_ERROR, "usb>>> GetOverlappedResult failed...pipe:%s", m_szPipe);
      LogDetail(u32Error, i32Detail);
      *a_peossts = Offline();
      return Next::kReturn;
  }
}

// Stores the count before the callback runs, so a callback that looks at the caller's variable
// sees the new value. The callback runs on this thread, inside the transfer's entry;
// WaitForTransfers allows for that.
EOSSTS Transfer::Done() {
  OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: %d", int(m_u32Count));
  if (Reporting()) *m_pu32Transferred = m_u32Count;
  if (m_ppod->m_apfnCallback[m_i32Pipe][OS_USBCALLBACK_TRANSFER] != nullptr) {
    OsUsbCallback osusbcallbackOwn = {};
    OsUsbCallback* posusbcallback = m_posusbcallback;
    // A caller without a callback record gets a zeroed one on the stack, valid just for the length
    // of the callback, so the callback must not keep the pointer.
    if (posusbcallback == nullptr) {
      posusbcallback = &osusbcallbackOwn;
      posusbcallback->u32Size = sizeof(OsUsbCallback);
    }
    posusbcallback->eosusbcallback = OS_USBCALLBACK_TRANSFER;
    posusbcallback->eosusbpipe = EOSUSBPIPE(m_i32Pipe);
    // This is the pipe's stored setting, which can differ from the time-out this one transfer was
    // given.
    posusbcallback->lTimeout = m_ppod->m_alTimeout[m_i32Pipe];
    posusbcallback->lReserved = 0;
    posusbcallback->lEnded = 0;
    if (posusbcallback == m_posusbcallback) posusbcallback->osusbinterrupt.u32Transferred = m_u32Count;
    posusbcallback->pvContext = m_ppod->m_apvCallbackContext[m_i32Pipe][OS_USBCALLBACK_TRANSFER];
    posusbcallback->posusb = m_ppod->m_posusb;
    m_posusbimpl->InvokeCallback(EOSUSBPIPE(m_i32Pipe), OS_USBCALLBACK_TRANSFER, posusbcallback);
  }
  return OS_STS_SUCCESS;
}

// Marks the shared connection state and answers the matching status in one step. Every later round
// checks that state first, so other transfers stop as well instead of trying the driver again.
EOSSTS Transfer::Offline() {
  SetConnectionOffline(m_posusbimpl, !m_blConnectionLock);
  return OS_STS_OFFLINE;
}

// Repeats whole rounds until a step answers kReturn. Each round clears the count and the pending
// mark, so nothing from a cancelled attempt reaches the caller, and it checks the connection
// again, because another thread may have marked it offline during a retry pause.
EOSSTS Transfer::Run() {
  if (m_ppod->m_blSimulation) return Simulate();
  Prepare();
  for (;;) {
    m_u32Count = 0;
    m_u32Remembered = 0;
    m_blPending = false;
    if (Reporting()) *m_pu32Transferred = 0;
    m_i64Stamp = 0;
    if (m_pinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE) {
      OSTRACE(OS_LOG_TRACE, "usb>>> device is offline...pipe:%s", m_szPipe);
      return Offline();
    }
    // Held until this round is over: a close meanwhile only shuts the file.
    const std::shared_ptr<osp::StiFile> pfileHeld = PipeFileGet(m_pinfo->ahPipe[m_i32Pipe]);
    osp::StiFile* pfile = pfileHeld.get();
    // A file that is closed or was never opened is handled as an invalid handle, so it takes the
    // same way through ImmediateFailure and ends offline.
    const uint32_t u32Error = pfile != nullptr ? Issue(pfile) : osp::kStiErrorInvalidHandle;
    EOSSTS eossts = OS_STS_FAIL;
    Next next;
    if (u32Error == osp::kStiErrorSuccess) {
      next = Completion(pfile, &eossts);
    } else if (u32Error == osp::kStiErrorIoPending) {
      m_blPending = true;
      next = Wait(pfile, &eossts);
    } else {
      next = ImmediateFailure(pfile, u32Error, &eossts);
    }
    if (next == Next::kReturn) return eossts;
  }
}

// The entries of this thread, innermost first.
thread_local TransferEntry* t_pentryInner = nullptr;

}  // namespace

TransferEntry::TransferEntry(OsUsbImplPod* a_ppod) : m_ppod(a_ppod) {
  if (m_ppod == nullptr) return;
  // Counted before the close's flag is read, the close sets the flag before
  // it reads the count: either the close waits for this transfer or this
  // transfer sees the close.
  m_ppod->m_lTransfersInside.fetch_add(1);
  if (m_ppod->m_blRecordGoing.load() != 0) {
    // Taken back at once, so that a refused transfer does not hold up the close that refused it.
    m_ppod->m_lTransfersInside.fetch_sub(1);
    return;
  }
  m_blEntered = true;
  // Entries of one thread form a chain through the stack, since a transfer callback may start
  // another transfer. The object must therefore be a local that ends on the thread that made it,
  // in reverse order.
  m_pentryOuter = t_pentryInner;
  t_pentryInner = this;
}

TransferEntry::~TransferEntry() {
  // A NULL pod or a refused entry has no count to give back and is not in the chain.
  if (!m_blEntered) return;
  t_pentryInner = m_pentryOuter;
  m_ppod->m_lTransfersInside.fetch_sub(1);
}

// Waits until the other threads have left their transfers on this device. The caller must have set
// the pod's closing mark beforehand, or new transfers could keep the count up.
void WaitForTransfers(OsUsbImplPod* a_ppod, int32_t a_lMaxMs) {
  int32_t lOwn = 0;
  for (const TransferEntry* pentry = t_pentryInner; pentry != nullptr; pentry = pentry->m_pentryOuter) {
    // The calling thread's own entries cannot end while it waits here, as when a transfer callback
    // closes the device. They are taken off: with 3 inside and 2 of them its own, the wait ends as
    // soon as 2 are left.
    if (pentry->m_ppod == a_ppod) lOwn++;
  }
  for (int32_t lWaited = 0; a_ppod->m_lTransfersInside.load() > lOwn; lWaited += kTransferPollMs) {
    // The time is the sum of the sleeps and not a clock. A limit of 25 passes the checks at 0, 10
    // and 20 and gives up at 30; a limit of 0 logs at once without sleeping.
    if (lWaited >= a_lMaxMs) {
      OSLOG(OS_LOG_ERROR, "usb>>> closing osusb: %d transfers are still running...",
            int(a_ppod->m_lTransfersInside.load() - lOwn));
      return;
    }
    OsSleep(kTransferPollMs);
  }
}

// Takes ownership of the file and answers its handle, or -1 for NULL. The file is wrapped before
// the table is touched, so it is freed even if growing the table throws.
int32_t PipeFileAdd(osp::StiFile* a_pfile) {
  if (a_pfile == nullptr) return -1;
  std::shared_ptr<osp::StiFile> pfile(a_pfile, osp::StiFree);
  std::lock_guard<std::mutex> lock(g_mutexFiles);
  std::vector<std::shared_ptr<osp::StiFile>>& vecfiles = Files();
  for (size_t i = 0; i < vecfiles.size(); i++) {
    // Closed entries are filled again, so numbers come back: with 1 to 3 in use, closing 2 makes
    // the next file 2. Whoever closes a handle must forget it, or it will later name a different
    // file.
    if (vecfiles[i] == nullptr) {
      vecfiles[i] = std::move(pfile);
      return int32_t(i + 1);
    }
  }
  vecfiles.push_back(std::move(pfile));
  return int32_t(vecfiles.size());
}

std::shared_ptr<osp::StiFile> PipeFileGet(int32_t a_i32Handle) {
  std::lock_guard<std::mutex> lock(g_mutexFiles);
  const std::vector<std::shared_ptr<osp::StiFile>>& vecfiles = Files();
  // Handles 0 and -1, used for pipes that are not open, end here. A closed entry passes this test
  // but holds NULL, so callers see the same answer for both.
  if (a_i32Handle <= 0 || size_t(a_i32Handle) > vecfiles.size()) return nullptr;
  return vecfiles[size_t(a_i32Handle - 1)];
}

void PipeFileClose(int32_t a_i32Handle) {
  std::shared_ptr<osp::StiFile> pfile;
  {
    std::lock_guard<std::mutex> lock(g_mutexFiles);
    std::vector<std::shared_ptr<osp::StiFile>>& vecfiles = Files();
    if (a_i32Handle <= 0 || size_t(a_i32Handle) > vecfiles.size()) return;
    // Moving the pointer out leaves the entry empty, so new lookups fail from now on and a second
    // close of the same number does nothing until the number is given out again.
    pfile = std::move(vecfiles[size_t(a_i32Handle - 1)]);
  }
  // A transfer still holding the file wakes and returns; the last of them
  // (or this one) frees it.
  if (pfile != nullptr) osp::StiShut(pfile.get());
}

const char* PipeLogName(int32_t a_i32Pipe) {
  // The sign is tested before the cast to unsigned. The result is not NULL even for an unknown
  // pipe, so it can go straight into a log format.
  const char* szName = a_i32Pipe >= 0 ? WordName(g_awordPipe, g_lWordsPipe, uint32_t(a_i32Pipe)) : nullptr;
  return szName != nullptr ? szName : "OS_USBPIPE_LAST";
}

void PipeObjectName(char* a_szOut, size_t a_sizeOut, uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerial,
                    int32_t a_i32Pipe, const char* a_szSuffix) {
  if (a_sizeOut == 0) return;
  a_szOut[0] = 0;
  // Also guards the table of short names, whose first entry is NULL. A wrong pipe leaves the
  // output empty.
  if (a_i32Pipe < OS_USBPIPE_BULKIN || a_i32Pipe > OS_USBPIPE_BULKOUTINTERRUPT) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", a_i32Pipe);
    return;
  }
  // The serial comes from the device: one harmless component, still one per device.
  char szSerial[kSafeSerialMax + 1] = {};
  SafeSerial(a_szSerial, szSerial, sizeof(szSerial));
  // Ids 0x1234 and 0x5, serial "A/1", the bulk-in pipe and the suffix "pause" give
  // "qxr_1234_0005_A%2F1_bulkin_pause". The ids are cut to 16 bits, so stray upper bits cannot
  // make two processes build different names.
  SStrPrintf(a_szOut, a_sizeOut, "qxr_%04x_%04x_%s_%s_%s", a_u32Vid & 0xFFFF, a_u32Pid & 0xFFFF, szSerial,
             kPipeShortNames[a_i32Pipe], a_szSuffix);
}

EOSSTS LocalDeviceIoControl(COsUsbImpl* a_posusbimpl, EOSUSBPIPE a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvIn,
                            uint32_t a_u32In, void* a_pvOut, uint32_t a_u32Out, uint32_t* a_pu32Transferred,
                            int32_t a_lTimeoutMs, OsUsbCallback* a_posusbcallback, COsThread* a_posthread,
                            int32_t a_lIgnored, bool a_blConnectionLock) {
  (void)a_lIgnored;
  // Entered before the record pointer is looked at, so a close that takes the record away either
  // waits for this call or has already turned it back here.
  const TransferEntry entry(a_posusbimpl != nullptr ? a_posusbimpl->GetPod() : nullptr);
  if (!entry.Entered() || a_posusbimpl->GetPod()->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  // The bulk interrupt pipe has no transfers under its own number; they run as the interrupt pipe
  // with its bulk flag set.
  if (a_eosusbpipe < OS_USBPIPE_BULKIN || a_eosusbpipe > OS_USBPIPE_BULKOUTINTERRUPT ||
      a_eosusbpipe == OS_USBPIPE_BULKINTERRUPT) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", int(a_eosusbpipe));
    return OS_STS_FAIL;
  }
  // Prepare reads bytes 0 to 7 of the packet without a check of its own.
  if (a_u32Ioctl == osp::kStiIoctlSendUsbRequest && (a_pvIn == nullptr || a_u32In < 8)) {
    OSLOG(OS_LOG_ERROR, "usb>>> a control request needs its eight-byte setup packet...%u", a_u32In);
    return OS_STS_FAIL;
  }
  // Keeps exceptions, a callback's included, from reaching the caller; the entry above is still
  // given back as the stack unwinds.
  try {
    Transfer transfer(a_posusbimpl, a_eosusbpipe, a_u32Ioctl, a_pvIn, a_u32In, a_pvOut, a_u32Out, a_pu32Transferred,
                      a_lTimeoutMs, a_posusbcallback, a_posthread, a_blConnectionLock);
    return transfer.Run();
  } catch (...) {
    OSLOG(OS_LOG_ERROR, "usb>>> LocalDeviceIoControl exception...pipe:%s", PipeLogName(a_eosusbpipe));
    return OS_STS_OFFLINE;
  }
}

// Answers the pipe's former time-out so that a caller can put it back later. A failure answers the
// same value and leaves the setting as it was; only a wrong pipe gives 0.
int32_t SetTimeout(COsUsbImpl* a_posusbimpl, EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs) {
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::SetTimeout(%d,%d)", int(a_eosusbpipe), a_lTimeoutMs);
  OsUsbImplPod* ppod = a_posusbimpl != nullptr ? a_posusbimpl->GetPod() : nullptr;
  if (ppod == nullptr || a_eosusbpipe < 0 || a_eosusbpipe >= kUsbImplPipes) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", int(a_eosusbpipe));
    return 0;
  }
  const int32_t lOld = ppod->m_alTimeout[a_eosusbpipe];
  if (ppod->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::SetTimeout: must call init first...");
    return lOld;
  }
  // These devices have no driver setting to change, so the stored value, which the waits use, is
  // all there is.
  if (ppod->m_blSimulation || ppod->m_posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) {
    ppod->m_alTimeout[a_eosusbpipe] = a_lTimeoutMs;
    return lOld;
  }
  // The division cuts towards zero: 2500 gives 2, and both 500 and -1 give 0. Only an exact 0 from
  // the caller selects the default of 30, while -1000 gives -1 and ends up as 120 below.
  int32_t lSeconds = a_lTimeoutMs / 1000;
  if (a_lTimeoutMs == 0) {
    lSeconds = kPipeTimeoutDefault;
    OSTRACE(OS_LOG_USB, "USBTMO : Resetting timeout to default %d seconds...", lSeconds);
  } else {
    OSTRACE(OS_LOG_USB, "USBTMO : Setting timeout to %d seconds...", lSeconds);
    if (lSeconds > kPipeTimeoutMax || lSeconds < 0) {
      OSTRACE(OS_LOG_TRACE, "USBTMO : maximum timeout exceeded...%d, max is 120 seconds...", lSeconds);
      lSeconds = kPipeTimeoutMax;
    }
  }
  // The request goes through the control pipe and names no other, so the pipe argument decides
  // only which stored value changes.
  osp::StiTimeout stitimeout = {uint32_t(lSeconds), uint32_t(lSeconds), 0};
  const EOSSTS eossts =
      LocalDeviceIoControl(a_posusbimpl, OS_USBPIPE_CONTROL, osp::kStiIoctlSetTimeout, &stitimeout, sizeof(stitimeout),
                           nullptr, 0, nullptr, kDeviceRequestMs, nullptr, nullptr, 0, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usb>>> IOCTL_SET_TIMEOUT failed...%d", int(eossts));
    return lOld;
  }
  // The waits use the caller's value, not the device's whole seconds.
  ppod->m_alTimeout[a_eosusbpipe] = a_lTimeoutMs;
  return lOld;
}

// Resets are a best effort: each way out answers success, and one failing pipe does not stop the
// others.
EOSSTS UsbResetAll(COsUsbImpl* a_posusbimpl, int32_t a_lMode, bool a_blForce) {
  OSTRACE(OS_LOG_USB, "usb>>> COsUsbImpl::UsbResetAll...%d", a_lMode);
  OsUsbImplPod* ppod = a_posusbimpl != nullptr ? a_posusbimpl->GetPod() : nullptr;
  if (ppod == nullptr || ppod->m_posusbinfo == nullptr) return OS_STS_SUCCESS;
  OsUsbInfo* pinfo = ppod->m_posusbinfo;
  if (pinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) return OS_STS_SUCCESS;
  int64_t i64Reset = 1;
  if (!CfgNumber(OS_CFGTAG_FORCEUSBRESET, 1, &i64Reset) || i64Reset == 0) {
    OSTRACE(OS_LOG_USB, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
    return OS_STS_SUCCESS;
  }
  for (int32_t p = OS_USBPIPE_BULKIN; p <= OS_USBPIPE_BULKOUTINTERRUPT; p++) {
    // Pipes this device did not open have no file and are passed over.
    if (PipeFileGet(pinfo->ahPipe[p]) == nullptr) continue;
    const uint32_t ulFlags = ppod->m_osusbopen.aosusbopenpipe[p].ulFlags;
    if (p == OS_USBPIPE_CONTROL) continue;
    if (p == OS_USBPIPE_BULKINTERRUPT) {
      OSLOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", p);
      continue;
    }
    // Mode 1 resets only the lock pipes, mode 2 all but them; the interrupt
    // pipe only when it is a bulk endpoint.
    if (p == OS_USBPIPE_INTERRUPT) {
      if (a_lMode == 1 || (ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) == 0) continue;
    } else if (p == OS_USBPIPE_LOCKIN || p == OS_USBPIPE_LOCKOUT ? a_lMode == 2 : a_lMode == 1) {
      continue;
    }
    // A mode other than 1 or 2 gets here with lock and data pipes alike.
    uint32_t u32Type = IsWritePipe(p) ? osp::kStiResetWriteDataPipe : osp::kStiResetReadDataPipe;
    // A pipe marked to skip resets is still reset when the caller forces it or the setting is 2; a
    // setting of 1 respects the mark.
    if ((ulFlags & OS_USBPIPEFLAGS_WINDOWSSKIPRESET) && !a_blForce && i64Reset != 2) continue;
    const EOSSTS eossts =
        LocalDeviceIoControl(a_posusbimpl, EOSUSBPIPE(p), osp::kStiIoctlResetPipe, &u32Type, sizeof(u32Type), nullptr,
                             0, nullptr, kDeviceRequestMs, nullptr, nullptr, 0, true);
    if (eossts != OS_STS_SUCCESS)
      OSTRACE(OS_LOG_USB, "usb>>> IOCTL_RESET_PIPE failed...%d (we'll keep going)", int(eossts));
  }
  return OS_STS_SUCCESS;
}

}  // namespace cosusb
