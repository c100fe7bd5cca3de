// Device and pipe files of still-image devices over libusb: one context and
// one event thread per process; every read, write, control request and
// event wait is an asynchronous transfer whose completion sets the file's
// eventfd.
#include "osp_stillimage.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "osp_event.h"

namespace osp {

namespace {

// Set by Fail and by the two mappings OpenDeviceLocked makes itself. Success does not clear it,
// nor do errors returned without a libusb code, so its value only means something right after a
// call that failed with such a code.
thread_local int32_t t_i32LastDetail = 0;

// The wait for libusb's own device list to catch up with udev's.
constexpr int kFindDeviceTries = 50;
// With 50 tries this makes the search last about one second at most, all of it under the context
// lock that StiOpen holds.
constexpr int kFindDeviceSleepMs = 20;

struct Device;

// The process's libusb context and its event thread.
struct Context {
  // Guards the fields below and each Device's iRefs. It may be held while a Device's mutex is
  // taken, as in OpenDeviceLocked calling Claim, so the reverse order must not be introduced.
  std::mutex mutex;
  libusb_context* pctx = nullptr;
  std::thread thread;
  // Atomic because the event thread polls it without taking the mutex.
  std::atomic<int> iStop{0};
  std::vector<Device*> vecdevices;  // open ones
  // Counts files, not devices: two files of one device make 2 here and one entry in vecdevices.
  int iFiles = 0;

  // A process (or a library unloaded) that never shut the layer down: the
  // event thread must still end here, as a running one would abort the
  // exit. The context itself stays while files are open.
  ~Context() {
    if (pctx == nullptr || !thread.joinable()) return;
    // The flag goes up before the interrupt, so that the woken loop finds it set and leaves
    // instead of waiting again.
    iStop = 1;
    libusb_interrupt_event_handler(pctx);
    thread.join();
    if (iFiles == 0) libusb_exit(pctx);
    pctx = nullptr;
  }
};

// The local static is built on first use, even with several threads arriving at once, and
// destroyed at exit or unload.
Context& GetContext() {
  static Context s_context;
  return s_context;
}

// One opened device, shared by its files.
struct Device {
  StiDeviceInfo info;
  libusb_device_handle* phandle = nullptr;
  // One per open file, changed only under the context lock; at 0 ReleaseDeviceLocked destroys the
  // object.
  int iRefs = 0;
  std::mutex mutex;  // the time-outs and the claim
  // All zero until a kStiIoctlSetTimeout request, so transfers have no time limit before that.
  StiTimeout timeout{};
  bool bClaimed = false;
};

int Claim(Device* a_pdevice);

// Keeps the libusb code for StiLastDetail and returns its mapping: LIBUSB_ERROR_BUSY, for example,
// comes back as kStiErrorNotReady (21).
uint32_t Fail(int32_t a_i32Detail) {
  t_i32LastDetail = a_i32Detail;
  return StiMapDetail(a_i32Detail);
}

// Starts the context and its thread (context lock held).
int StartLocked(Context* a_pcontext) {
  if (a_pcontext->pctx != nullptr) return LIBUSB_SUCCESS;
  libusb_context* pctx = nullptr;
  // The context is built in a local first. A failed start leaves the shared pointer null, and the
  // next StiOpen tries again.
  const int iResult = libusb_init(&pctx);
  if (iResult != LIBUSB_SUCCESS) return iResult;
  a_pcontext->pctx = pctx;
  // StiShutdown leaves the flag at 1, so a restarted thread would end at once without this reset.
  a_pcontext->iStop = 0;
  a_pcontext->thread = std::thread([a_pcontext, pctx] {
    while (a_pcontext->iStop.load() == 0) {
      timeval tv = {1, 0};
      int iCompleted = 0;
      // OnTransfer runs inside this call. The one-second limit also bounds how long the loop can
      // go without looking at iStop.
      libusb_handle_events_timeout_completed(pctx, &tv, &iCompleted);
    }
  });
  return LIBUSB_SUCCESS;
}

// Bit 7 of the endpoint address is the direction: 0x81 is an IN endpoint, 0x02 an OUT one. The
// first match in list order wins, and the pointer returned points into a_info, so it lives no
// longer than that.
const StiPipeInfo* FindPipe(const StiDeviceInfo& a_info, uint32_t a_u32Type, bool a_bIn) {
  for (const StiPipeInfo& pipeinfo : a_info.vecpipeinfo) {
    if (pipeinfo.u32PipeType == a_u32Type && ((pipeinfo.u8EndpointAddress & 0x80) != 0) == a_bIn) return &pipeinfo;
  }
  return nullptr;
}

// Matches by bus number and device address. The device returned carries a reference that the
// caller must drop; null means that no try found it.
libusb_device* FindLibusbDevice(libusb_context* a_pctx, const StiDeviceInfo& a_info) {
  for (int iTry = 0; iTry < kFindDeviceTries; ++iTry) {
    libusb_device** ppdevices = nullptr;
    const ssize_t ssizeCount = libusb_get_device_list(a_pctx, &ppdevices);
    libusb_device* pdevice = nullptr;
    for (ssize_t i = 0; i < ssizeCount; ++i) {
      if (libusb_get_bus_number(ppdevices[i]) == a_info.u8BusNumber &&
          libusb_get_device_address(ppdevices[i]) == a_info.u8DeviceAddress) {
        // Freeing the list below also drops one reference on every entry, so the match needs one
        // of its own to outlive it.
        pdevice = libusb_ref_device(ppdevices[i]);
        break;
      }
    }
    // A negative count is an error and leaves no list to free; it simply costs one try.
    if (ssizeCount >= 0) libusb_free_device_list(ppdevices, 1);
    if (pdevice != nullptr) return pdevice;
    std::this_thread::sleep_for(std::chrono::milliseconds(kFindDeviceSleepMs));
  }
  return nullptr;
}

// Opens the device and claims its interface (context lock held).
uint32_t OpenDeviceLocked(Context* a_pcontext, const StiDeviceInfo& a_info, Device** a_ppdevice) {
  // All three values must agree, so a device that came back under another node does not get the
  // handle opened for the old one.
  for (Device* pdevice : a_pcontext->vecdevices) {
    if (pdevice->info.strSyspath == a_info.strSyspath && pdevice->info.strDevnode == a_info.strDevnode &&
        pdevice->info.u32Number == a_info.u32Number) {
      // The claim is not repeated here. If the first opening found the interface busy, NeedClaim
      // tries again when a transfer starts.
      ++pdevice->iRefs;
      *a_ppdevice = pdevice;
      return kStiErrorSuccess;
    }
  }
  libusb_device* plibusbdevice = FindLibusbDevice(a_pcontext->pctx, a_info);
  if (plibusbdevice == nullptr) {
    t_i32LastDetail = LIBUSB_ERROR_NOT_FOUND;
    return kStiErrorFileNotFound;
  }
  libusb_device_handle* phandle = nullptr;
  int iResult = libusb_open(plibusbdevice, &phandle);
  // An open handle holds its own reference to the device, so the one from the search can go
  // whether or not the open succeeded.
  libusb_unref_device(plibusbdevice);
  // This code and the access error are answered by hand, because StiMapDetail would turn both into
  // the general failure.
  if (iResult == LIBUSB_ERROR_NOT_FOUND) {
    t_i32LastDetail = iResult;
    return kStiErrorFileNotFound;
  }
  if (iResult == LIBUSB_ERROR_ACCESS) {
    t_i32LastDetail = iResult;
    return kStiErrorAccessDenied;
  }
  if (iResult != LIBUSB_SUCCESS) return Fail(iResult);
  // Lets libusb detach a kernel driver when the interface is claimed and attach it again on
  // release, so it must come before Claim.
  libusb_set_auto_detach_kernel_driver(phandle, 1);
  Device* pdevice = new (std::nothrow) Device;
  if (pdevice == nullptr) {
    libusb_close(phandle);
    return Fail(LIBUSB_ERROR_NO_MEM);
  }
  pdevice->info = a_info;
  pdevice->phandle = phandle;
  pdevice->iRefs = 1;
  // Held by another process: the file still opens (its requests answered
  // from the descriptors work), its transfers try again.
  iResult = Claim(pdevice);
  if (iResult != LIBUSB_SUCCESS && iResult != LIBUSB_ERROR_BUSY) {
    libusb_close(phandle);
    delete pdevice;
    return Fail(iResult);
  }
  // Listed only once nothing can fail any more, so a later open cannot find a half-built device.
  a_pcontext->vecdevices.push_back(pdevice);
  *a_ppdevice = pdevice;
  return kStiErrorSuccess;
}

// Claims the interface once (and selects its setting).
int Claim(Device* a_pdevice) {
  // Files of one device can start transfers on different threads; the lock keeps them from
  // claiming twice.
  std::lock_guard<std::mutex> lock(a_pdevice->mutex);
  if (a_pdevice->bClaimed) return LIBUSB_SUCCESS;
  int iResult = libusb_claim_interface(a_pdevice->phandle, a_pdevice->info.u8Interface);
  if (iResult == LIBUSB_SUCCESS && a_pdevice->info.u8AltSetting != 0) {
    iResult =
        libusb_set_interface_alt_setting(a_pdevice->phandle, a_pdevice->info.u8Interface, a_pdevice->info.u8AltSetting);
    // A failed setting gives the interface back, so that bClaimed false means unclaimed and the
    // next attempt starts from the beginning.
    if (iResult != LIBUSB_SUCCESS) libusb_release_interface(a_pdevice->phandle, a_pdevice->info.u8Interface);
  }
  a_pdevice->bClaimed = iResult == LIBUSB_SUCCESS;
  return iResult;
}

// Transfers need the interface.
uint32_t NeedClaim(Device* a_pdevice) {
  // Called before the file's lock is taken. An interface still held elsewhere gives
  // kStiErrorNotReady, and the caller may simply try again later.
  const int iResult = Claim(a_pdevice);
  return iResult == LIBUSB_SUCCESS ? kStiErrorSuccess : Fail(iResult);
}

void ReleaseDeviceLocked(Context* a_pcontext, Device* a_pdevice) {
  if (--a_pdevice->iRefs > 0) return;
  // Taken off the list before it is deleted; the caller's context lock keeps OpenDeviceLocked from
  // seeing it in between.
  a_pcontext->vecdevices.erase(std::remove(a_pcontext->vecdevices.begin(), a_pcontext->vecdevices.end(), a_pdevice),
                               a_pcontext->vecdevices.end());
  if (a_pdevice->bClaimed) libusb_release_interface(a_pdevice->phandle, a_pdevice->info.u8Interface);
  libusb_close(a_pdevice->phandle);
  delete a_pdevice;
}

// Covers the transfer statuses, which are not negative; StiErrorText sends negative codes to
// libusb_error_name instead.
const char* TransferStatusName(int32_t a_i32Status) {
  switch (a_i32Status) {
    case LIBUSB_TRANSFER_COMPLETED: return "LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "LIBUSB_TRANSFER_UNKNOWN";
  }
}

const char* ErrorName(uint32_t a_u32Error) {
  switch (a_u32Error) {
    case kStiErrorSuccess: return "success";
    case kStiErrorFileNotFound: return "file not found";
    case kStiErrorAccessDenied: return "access denied";
    case kStiErrorInvalidHandle: return "invalid handle";
    case kStiErrorNotReady: return "not ready";
    case kStiErrorGenFailure: return "general failure";
    case kStiErrorNotSupported: return "not supported";
    case kStiErrorInvalidParameter: return "bad parameter";
    case kStiErrorSemTimeout: return "semaphore time-out";
    case kStiErrorOperationAborted: return "operation aborted";
    case kStiErrorIoIncomplete: return "incomplete";
    case kStiErrorIoPending: return "pending";
    case kStiErrorDeviceNotConnected: return "device not connected";
    case kStiErrorNoSystemResources: return "no system resources";
    default: return "unknown";
  }
}

}  // namespace

// One open device or pipe file.
struct StiFile {
  Device* pdevice = nullptr;
  int32_t i32Pipe = -1;  // -1: the device file
  Event eventCompletion;
  // The one transfer object of the file, refilled for each start. That is why a start during a
  // running transfer is refused.
  libusb_transfer* ptransfer = nullptr;
  // Guards the running state and the result. A Device's mutex may be taken while this one is held,
  // as TimeoutMs does, but not the other way round.
  std::mutex mutex;
  std::condition_variable cv;
  // True from just before the submission until OnTransfer has stored the result, or until the
  // submission fails. Waits on cv test this flag.
  bool bRunning = false;
  // Cleared by Submit and set by OnTransfer; StiGetResult uses u32Error only while it is set.
  bool bDone = false;
  bool bShut = false;  // StiShut: no transfer starts any more
  uint32_t u32Error = 0;
  int32_t i32Detail = 0;
  uint32_t u32Transferred = 0;
  // A control request's setup and data; IN data are copied out to the
  // caller's buffer on completion.
  std::vector<uint8_t> vecu8Control;
  // Belongs to the caller and must stay valid until the completion; null when there is nothing to
  // copy back.
  uint8_t* pu8ControlOut = nullptr;
  uint32_t u32ControlOut = 0;
};

namespace {

// Runs on the event thread and takes the file's lock, so it waits until the starting call has left
// Submit. It must not wait for a transfer itself, as no other thread here delivers completions.
void LIBUSB_CALL OnTransfer(libusb_transfer* a_ptransfer) {
  StiFile* pfile = static_cast<StiFile*>(a_ptransfer->user_data);
  std::lock_guard<std::mutex> lock(pfile->mutex);
  pfile->i32Detail = a_ptransfer->status;
  pfile->u32Error = StiMapDetail(a_ptransfer->status);
  uint32_t u32Actual = a_ptransfer->actual_length > 0 ? static_cast<uint32_t>(a_ptransfer->actual_length) : 0;
  if (a_ptransfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    // An IN request for 64 bytes that the device answers with 18 copies and reports 18. For OUT
    // the limit is UINT32_MAX, which leaves the count as it is.
    u32Actual = std::min(u32Actual, pfile->u32ControlOut);
    if (pfile->pu8ControlOut != nullptr && u32Actual > 0) {
      std::memcpy(pfile->pu8ControlOut, libusb_control_transfer_get_data(a_ptransfer), u32Actual);
    }
  }
  pfile->u32Transferred = u32Actual;
  pfile->bRunning = false;
  pfile->bDone = true;
  // The event is set and the waiters are notified with the lock still held. A waiter in StiFree
  // can therefore not go on to delete the file before both are done.
  pfile->eventCompletion.Set();
  pfile->cv.notify_all();
}

uint32_t Submit(StiFile* a_pfile) {
  // The caller holds the file's lock through the submission, so that the
  // completion cannot overtake it. A shut file's start is answered as one
  // cancelled at once.
  if (a_pfile->bShut) return Fail(LIBUSB_ERROR_INTERRUPTED);
  // Drops a completion nobody took, so that the descriptor turns readable for this transfer and
  // not for the one before.
  a_pfile->eventCompletion.Reset();
  a_pfile->bDone = false;
  a_pfile->bRunning = true;
  const int iResult = libusb_submit_transfer(a_pfile->ptransfer);
  if (iResult != LIBUSB_SUCCESS) {
    // No callback follows a failed submission; left at true, the flag would make StiCancel wait
    // for ever.
    a_pfile->bRunning = false;
    return Fail(iResult);
  }
  return kStiErrorIoPending;
}

// Converts seconds to milliseconds in 64 bits: 5 becomes 5000, while 4294968 would give 4294968000
// and is cut to UINT_MAX. 0 stays 0, which libusb takes as no time-out.
unsigned int TimeoutMs(Device* a_pdevice, uint32_t StiTimeout::*a_pmember) {
  std::lock_guard<std::mutex> lock(a_pdevice->mutex);
  const uint64_t u64 = static_cast<uint64_t>(a_pdevice->timeout.*a_pmember) * 1000u;
  return static_cast<unsigned int>(std::min<uint64_t>(u64, UINT_MAX));
}

// Null stands for the device file, for which the callers pick an endpoint by type and direction.
const StiPipeInfo* FilePipe(const StiFile* a_pfile) {
  if (a_pfile->i32Pipe < 0) return nullptr;
  return &a_pfile->pdevice->info.vecpipeinfo[static_cast<size_t>(a_pfile->i32Pipe)];
}

uint32_t StartData(StiFile* a_pfile, void* a_pvBuffer, uint32_t a_u32Size, bool a_bIn) {
  if (a_pfile == nullptr) return kStiErrorInvalidHandle;
  // libusb takes the length as an int. A null buffer is accepted only for a transfer of 0 bytes.
  if (a_u32Size > INT_MAX || (a_pvBuffer == nullptr && a_u32Size > 0)) return kStiErrorInvalidParameter;
  const StiPipeInfo* ppipeinfo = FilePipe(a_pfile);
  if (ppipeinfo == nullptr) ppipeinfo = FindPipe(a_pfile->pdevice->info, kStiPipeBulk, a_bIn);
  // Turns away a read on an OUT pipe file, a write on an IN one, and pipe files of control or
  // isochronous endpoints.
  if (ppipeinfo == nullptr || ((ppipeinfo->u8EndpointAddress & 0x80) != 0) != a_bIn ||
      (ppipeinfo->u32PipeType != kStiPipeBulk && ppipeinfo->u32PipeType != kStiPipeInterrupt)) {
    return kStiErrorInvalidParameter;
  }
  const uint32_t u32Claim = NeedClaim(a_pfile->pdevice);
  if (u32Claim != kStiErrorSuccess) return u32Claim;
  std::lock_guard<std::mutex> lock(a_pfile->mutex);
  // libusb owns the transfer object until its callback, so it must not be refilled before that.
  if (a_pfile->bRunning) return kStiErrorNotReady;
  unsigned char* pu8 = static_cast<unsigned char*>(a_pvBuffer);
  const int iSize = static_cast<int>(a_u32Size);
  if (ppipeinfo->u32PipeType == kStiPipeInterrupt) {
    // An interrupt pipe uses the event time-out in both directions; only bulk transfers tell read
    // from write.
    libusb_fill_interrupt_transfer(a_pfile->ptransfer, a_pfile->pdevice->phandle, ppipeinfo->u8EndpointAddress, pu8,
                                   iSize, OnTransfer, a_pfile,
                                   TimeoutMs(a_pfile->pdevice, &StiTimeout::u32TimeoutEvent));
  } else {
    libusb_fill_bulk_transfer(
        a_pfile->ptransfer, a_pfile->pdevice->phandle, ppipeinfo->u8EndpointAddress, pu8, iSize, OnTransfer, a_pfile,
        TimeoutMs(a_pfile->pdevice, a_bIn ? &StiTimeout::u32TimeoutRead : &StiTimeout::u32TimeoutWrite));
  }
  a_pfile->pu8ControlOut = nullptr;
  return Submit(a_pfile);
}

uint32_t StartControl(StiFile* a_pfile, const StiIoBlockEx& a_ioblock, void* a_pvOut, uint32_t a_u32OutSize) {
  // The request's output buffer wins over pbyData, for OUT data as well as IN.
  uint8_t* pu8Data = a_pvOut != nullptr ? static_cast<uint8_t*>(a_pvOut) : a_ioblock.pbyData;
  // Never more than the caller's buffer holds.
  uint32_t u32Length = a_ioblock.uLength;
  // A uLength of 512 with a 64-byte output buffer asks for 64. With pbyData there is no size to
  // compare with, so uLength itself must fit that buffer.
  if (a_pvOut != nullptr) u32Length = std::min(u32Length, a_u32OutSize);
  // The length field of a control setup has 16 bits.
  if (u32Length > 0xffff || (pu8Data == nullptr && u32Length > 0)) return kStiErrorInvalidParameter;
  // Values 0 to 3 are the bare type and move to bits 5 and 6: 2 becomes 0x40. Larger ones are
  // taken as the setup byte without bit 7: 0xC1 becomes 0x41. The direction bit is then added from
  // fTransferDirectionIn alone, so a vendor IN request ends as 0xC0.
  uint8_t u8RequestType = a_ioblock.bmRequestType <= 3 ? static_cast<uint8_t>(a_ioblock.bmRequestType << 5)
                                                       : static_cast<uint8_t>(a_ioblock.bmRequestType & 0x7f);
  const bool bIn = a_ioblock.fTransferDirectionIn != 0;
  if (bIn) u8RequestType |= LIBUSB_ENDPOINT_IN;
  const uint32_t u32Claim = NeedClaim(a_pfile->pdevice);
  if (u32Claim != kStiErrorSuccess) return u32Claim;
  std::lock_guard<std::mutex> lock(a_pfile->mutex);
  if (a_pfile->bRunning) return kStiErrorNotReady;
  // Must follow the bRunning check, since a running control transfer still uses this storage. It
  // is a member because it has to outlive this call.
  a_pfile->vecu8Control.assign(LIBUSB_CONTROL_SETUP_SIZE + u32Length, 0);
  uint8_t* pu8 = a_pfile->vecu8Control.data();
  libusb_fill_control_setup(pu8, u8RequestType, a_ioblock.bRequest, static_cast<uint16_t>(a_ioblock.uOffset),
                            static_cast<uint16_t>(a_ioblock.uIndex), static_cast<uint16_t>(u32Length));
  // OUT data are copied before the submission, so the caller's buffer is not needed after this
  // call returns.
  if (!bIn && u32Length > 0) std::memcpy(pu8 + LIBUSB_CONTROL_SETUP_SIZE, pu8Data, u32Length);
  // libusb works out the transfer's length from the setup packet, so the setup has to be filled in
  // first. The write time-out applies to IN requests too.
  libusb_fill_control_transfer(a_pfile->ptransfer, a_pfile->pdevice->phandle, pu8, OnTransfer, a_pfile,
                               TimeoutMs(a_pfile->pdevice, &StiTimeout::u32TimeoutWrite));
  a_pfile->pu8ControlOut = bIn ? pu8Data : nullptr;
  a_pfile->u32ControlOut = bIn ? u32Length : UINT32_MAX;
  return Submit(a_pfile);
}

// All or nothing: when the output is too small, nothing is written and the count stays at the 0
// its caller stored.
uint32_t Copy(const void* a_pv, uint32_t a_u32Size, void* a_pvOut, uint32_t a_u32OutSize, uint32_t* a_pu32Returned) {
  if (a_pvOut == nullptr || a_u32OutSize < a_u32Size) return kStiErrorInvalidParameter;
  std::memcpy(a_pvOut, a_pv, a_u32Size);
  *a_pu32Returned = a_u32Size;
  return kStiErrorSuccess;
}

}  // namespace

uint32_t StiMapDetail(int32_t a_i32Detail) {
  // The sign tells the two libusb numberings apart. 0 is both LIBUSB_SUCCESS and a completed
  // transfer, and success either way.
  if (a_i32Detail >= 0) {
    switch (a_i32Detail) {
      case LIBUSB_TRANSFER_COMPLETED: return kStiErrorSuccess;
      case LIBUSB_TRANSFER_TIMED_OUT: return kStiErrorSemTimeout;
      case LIBUSB_TRANSFER_CANCELLED:
      // A stall and a cancel share one error number; only the detail code tells them apart.
      case LIBUSB_TRANSFER_STALL: return kStiErrorOperationAborted;
      case LIBUSB_TRANSFER_NO_DEVICE: return kStiErrorDeviceNotConnected;
      default: return kStiErrorGenFailure;
    }
  }
  switch (a_i32Detail) {
    case LIBUSB_ERROR_NO_DEVICE: return kStiErrorDeviceNotConnected;
    case LIBUSB_ERROR_TIMEOUT: return kStiErrorSemTimeout;
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_INTERRUPTED: return kStiErrorOperationAborted;
    case LIBUSB_ERROR_NO_MEM: return kStiErrorNoSystemResources;
    case LIBUSB_ERROR_BUSY: return kStiErrorNotReady;
    default: return kStiErrorGenFailure;
  }
}

std::string StiErrorText(uint32_t a_u32Error, int32_t a_i32Detail) {
  char sz[160];
  std::snprintf(sz, sizeof(sz), "%s -> %u (%s)",
                a_i32Detail < 0 ? libusb_error_name(a_i32Detail) : TransferStatusName(a_i32Detail), a_u32Error,
                ErrorName(a_u32Error));
  return sz;
}

int32_t StiLastDetail() { return t_i32LastDetail; }

uint32_t StiOpen(const char* a_szName, StiFile** a_ppfile) {
  if (a_ppfile == nullptr) return kStiErrorInvalidParameter;
  *a_ppfile = nullptr;
  uint32_t u32Number = 0;
  int32_t i32Pipe = -1;
  if (!StiParseFileName(a_szName, &u32Number, &i32Pipe)) return kStiErrorFileNotFound;
  StiDeviceInfo info;
  const uint32_t u32Error = StiGetDevice(u32Number, &info);
  if (u32Error != kStiErrorSuccess) return u32Error;
  // The cast keeps the comparison signed, so that -1 for the device file passes; with three pipes,
  // 0 to 2 pass and 3 is refused.
  if (i32Pipe >= static_cast<int32_t>(info.vecpipeinfo.size())) return kStiErrorFileNotFound;
  StiFile* pfile = new (std::nothrow) StiFile;
  if (pfile == nullptr) return Fail(LIBUSB_ERROR_NO_MEM);
  pfile->i32Pipe = i32Pipe;
  pfile->ptransfer = libusb_alloc_transfer(0);
  if (pfile->ptransfer == nullptr || !pfile->eventCompletion.Create(true, false)) {
    if (pfile->ptransfer != nullptr) libusb_free_transfer(pfile->ptransfer);
    delete pfile;
    return Fail(LIBUSB_ERROR_NO_MEM);
  }
  Context& context = GetContext();
  // Held over the start, the open and the count, so that two threads opening one device share a
  // single Device and StiShutdown cannot end the context in between.
  std::lock_guard<std::mutex> lock(context.mutex);
  const int iResult = StartLocked(&context);
  uint32_t u32Open = iResult == LIBUSB_SUCCESS ? OpenDeviceLocked(&context, info, &pfile->pdevice) : Fail(iResult);
  if (u32Open != kStiErrorSuccess) {
    libusb_free_transfer(pfile->ptransfer);
    delete pfile;
    return u32Open;
  }
  // Counted only on success; StiFree takes it back, and the failure paths above leave it alone.
  ++context.iFiles;
  *a_ppfile = pfile;
  return kStiErrorSuccess;
}

void StiClose(StiFile* a_pfile) {
  StiShut(a_pfile);
  StiFree(a_pfile);
}

void StiShut(StiFile* a_pfile) {
  if (a_pfile == nullptr) return;
  {
    // With the flag set under the lock, a concurrent start has either been submitted already, and
    // is cancelled below, or sees the flag and is refused. The lock is dropped first because
    // StiCancel takes it itself.
    std::lock_guard<std::mutex> lock(a_pfile->mutex);
    a_pfile->bShut = true;
  }
  StiCancel(a_pfile);
}

void StiFree(StiFile* a_pfile) {
  if (a_pfile == nullptr) return;
  // Also covers a call without StiShut before it: neither the transfer nor the file may be freed
  // while libusb still has the transfer.
  StiCancel(a_pfile);
  Context& context = GetContext();
  {
    std::lock_guard<std::mutex> lock(context.mutex);
    ReleaseDeviceLocked(&context, a_pfile->pdevice);
    --context.iFiles;
  }
  libusb_free_transfer(a_pfile->ptransfer);
  delete a_pfile;
}

int StiCompletionFd(const StiFile* a_pfile) { return a_pfile != nullptr ? a_pfile->eventCompletion.Fd() : -1; }

uint32_t StiStartRead(StiFile* a_pfile, void* a_pvBuffer, uint32_t a_u32Size) {
  return StartData(a_pfile, a_pvBuffer, a_u32Size, true);
}

uint32_t StiStartWrite(StiFile* a_pfile, const void* a_pvBuffer, uint32_t a_u32Size) {
  // libusb takes a writable buffer for both directions; an OUT transfer
  // only reads it.
  return StartData(a_pfile, const_cast<void*>(a_pvBuffer), a_u32Size, false);
}

uint32_t StiDeviceIoControl(StiFile* a_pfile, uint32_t a_u32Code, const void* a_pvIn, uint32_t a_u32InSize,
                            void* a_pvOut, uint32_t a_u32OutSize, uint32_t* a_pu32Returned) {
  uint32_t u32Returned = 0;
  // The count is zeroed before any check, so a failed request reports 0. Requests that go pending
  // leave it at 0 too; their count comes from StiGetResult.
  uint32_t* pu32Returned = a_pu32Returned != nullptr ? a_pu32Returned : &u32Returned;
  *pu32Returned = 0;
  if (a_pfile == nullptr) return kStiErrorInvalidHandle;
  const StiDeviceInfo& info = a_pfile->pdevice->info;
  switch (a_u32Code) {
    case kStiIoctlGetChannelAlignRqst: {
      const StiPipeInfo* ppipeinfoIn = FindPipe(info, kStiPipeBulk, true);
      const StiPipeInfo* ppipeinfoEvent = FindPipe(info, kStiPipeInterrupt, true);
      StiChannelInfo channelinfo{};
      // With an interrupt-in packet size of 8 and a bulk-in size of 512 the answer is 8, 512, 512.
      // It comes from the stored descriptors, so it needs no claim.
      channelinfo.u32EventChannelSize = ppipeinfoEvent != nullptr ? ppipeinfoEvent->u16MaximumPacketSize : 0;
      channelinfo.u32ReadDataAlignment = ppipeinfoIn != nullptr ? ppipeinfoIn->u16MaximumPacketSize : 0;
      channelinfo.u32WriteDataAlignment = channelinfo.u32ReadDataAlignment;
      return Copy(&channelinfo, sizeof(channelinfo), a_pvOut, a_u32OutSize, pu32Returned);
    }
    case kStiIoctlGetUsbDescriptor: {
      if (a_pvIn == nullptr || a_u32InSize < sizeof(StiDescriptorRequest)) return kStiErrorInvalidParameter;
      StiDescriptorRequest request{};
      // Copied rather than cast, so the caller's buffer need not be aligned for the structure.
      std::memcpy(&request, a_pvIn, sizeof(request));
      const std::vector<uint8_t>& vecu8 = info.vecu8Descriptors;
      if (vecu8.size() < 18) return kStiErrorNotSupported;
      // Only the type is looked at; the index and the language have no effect.
      if (request.u8DescriptorType == 1) {
        return Copy(vecu8.data(), 18, a_pvOut, a_u32OutSize, pu32Returned);
      }
      if (request.u8DescriptorType == 2) {
        // The configuration read, found again by its value.
        for (size_t sizeAt = vecu8[0]; sizeAt + 9 <= vecu8.size();) {
          // Bytes 2 and 3 hold the configuration's total length, low byte first: 0x20, 0x00 is 32.
          // Byte 5 is its value.
          const uint32_t u32Total = static_cast<uint32_t>(vecu8[sizeAt + 2] | (vecu8[sizeAt + 3] << 8));
          // A length below 9 could keep the walk from advancing, and one beyond the remaining
          // bytes would read past the end.
          if (u32Total < 9 || u32Total > vecu8.size() - sizeAt) break;
          if (vecu8[sizeAt + 5] == info.u8Configuration) {
            // Unlike the other answers this one is cut to the output size, so a caller can read
            // the first 9 bytes of a 32-byte configuration to learn its length.
            return Copy(vecu8.data() + sizeAt, std::min(u32Total, a_u32OutSize), a_pvOut, a_u32OutSize, pu32Returned);
          }
          sizeAt += u32Total;
        }
      }
      return kStiErrorNotSupported;
    }
    case kStiIoctlGetPipeConfiguration: {
      StiPipeConfiguration pipeconfiguration{};
      pipeconfiguration.u32NumberOfPipes = static_cast<uint32_t>(info.vecpipeinfo.size());
      // Relies on the list having at most kStiMaxPipes entries; the unused ones stay zero.
      std::copy(info.vecpipeinfo.begin(), info.vecpipeinfo.end(), pipeconfiguration.apipeinfo);
      return Copy(&pipeconfiguration, sizeof(pipeconfiguration), a_pvOut, a_u32OutSize, pu32Returned);
    }
    case kStiIoctlSetTimeout: {
      if (a_pvIn == nullptr || a_u32InSize < sizeof(StiTimeout)) return kStiErrorInvalidParameter;
      std::lock_guard<std::mutex> lock(a_pfile->pdevice->mutex);
      // Applies to transfers started later; a running one keeps the time-out it was filled with.
      std::memcpy(&a_pfile->pdevice->timeout, a_pvIn, sizeof(StiTimeout));
      return kStiErrorSuccess;
    }
    case kStiIoctlResetPipe: {
      const StiPipeInfo* ppipeinfo = FilePipe(a_pfile);
      if (ppipeinfo == nullptr) {
        uint32_t u32PipeType = 0;
        if (a_pvIn == nullptr || a_u32InSize < sizeof(u32PipeType)) return kStiErrorInvalidParameter;
        std::memcpy(&u32PipeType, a_pvIn, sizeof(u32PipeType));
        // The device file has no endpoint of its own, so the input must name the bulk pipe to
        // reset.
        if (u32PipeType != kStiResetReadDataPipe && u32PipeType != kStiResetWriteDataPipe) {
          return kStiErrorInvalidParameter;
        }
        ppipeinfo = FindPipe(info, kStiPipeBulk, u32PipeType == kStiResetReadDataPipe);
        if (ppipeinfo == nullptr) return kStiErrorInvalidParameter;
      }
      const uint32_t u32Claim = NeedClaim(a_pfile->pdevice);
      if (u32Claim != kStiErrorSuccess) return u32Claim;
      const int iResult = libusb_clear_halt(a_pfile->pdevice->phandle, ppipeinfo->u8EndpointAddress);
      return iResult == LIBUSB_SUCCESS ? kStiErrorSuccess : Fail(iResult);
    }
    case kStiIoctlSendUsbRequest: {
      if (a_pvIn == nullptr || a_u32InSize < sizeof(StiIoBlockEx)) return kStiErrorInvalidParameter;
      StiIoBlockEx ioblock{};
      std::memcpy(&ioblock, a_pvIn, sizeof(ioblock));
      return StartControl(a_pfile, ioblock, a_pvOut, a_u32OutSize);
    }
    case kStiIoctlWaitOnDeviceEvent: {
      const StiPipeInfo* ppipeinfo = FilePipe(a_pfile);
      // Only an interrupt-in pipe file waits on its own endpoint; other files fall back to the
      // device's first interrupt-in one.
      if (ppipeinfo == nullptr || ppipeinfo->u32PipeType != kStiPipeInterrupt ||
          (ppipeinfo->u8EndpointAddress & 0x80) == 0) {
        ppipeinfo = FindPipe(info, kStiPipeInterrupt, true);
      }
      if (ppipeinfo == nullptr) return kStiErrorNotSupported;
      if (a_u32OutSize > INT_MAX || (a_pvOut == nullptr && a_u32OutSize > 0)) return kStiErrorInvalidParameter;
      const uint32_t u32Claim = NeedClaim(a_pfile->pdevice);
      if (u32Claim != kStiErrorSuccess) return u32Claim;
      std::lock_guard<std::mutex> lock(a_pfile->mutex);
      if (a_pfile->bRunning) return kStiErrorNotReady;
      libusb_fill_interrupt_transfer(a_pfile->ptransfer, a_pfile->pdevice->phandle, ppipeinfo->u8EndpointAddress,
                                     static_cast<unsigned char*>(a_pvOut), static_cast<int>(a_u32OutSize), OnTransfer,
                                     a_pfile, TimeoutMs(a_pfile->pdevice, &StiTimeout::u32TimeoutEvent));
      a_pfile->pu8ControlOut = nullptr;
      return Submit(a_pfile);
    }
    case kStiIoctlCancelIo: return StiCancel(a_pfile);
    default: return kStiErrorNotSupported;
  }
}

uint32_t StiGetResult(StiFile* a_pfile, uint32_t* a_pu32Transferred, bool a_bWait, int32_t* a_pi32Detail) {
  if (a_pu32Transferred != nullptr) *a_pu32Transferred = 0;
  if (a_pfile == nullptr) return kStiErrorInvalidHandle;
  std::unique_lock<std::mutex> lock(a_pfile->mutex);
  if (a_pfile->bRunning && !a_bWait) return kStiErrorIoIncomplete;
  // Returns at once when nothing runs, so a file that never started a transfer answers 0 with 0
  // bytes.
  a_pfile->cv.wait(lock, [a_pfile] { return !a_pfile->bRunning; });
  if (a_pi32Detail != nullptr) *a_pi32Detail = a_pfile->i32Detail;
  if (a_pu32Transferred != nullptr) *a_pu32Transferred = a_pfile->u32Transferred;
  const uint32_t u32Error = a_pfile->bDone ? a_pfile->u32Error : kStiErrorSuccess;
  // Only the descriptor is cleared. The stored result stays, and a second call returns it again
  // until the next start.
  a_pfile->eventCompletion.Reset();
  return u32Error;
}

uint32_t StiCancel(StiFile* a_pfile) {
  if (a_pfile == nullptr) return kStiErrorInvalidHandle;
  std::unique_lock<std::mutex> lock(a_pfile->mutex);
  if (!a_pfile->bRunning) return kStiErrorSuccess;
  // OnTransfer needs this lock to finish, so it must not be held while the cancel is requested.
  lock.unlock();
  // Not found: it is completing already; either way its callback comes.
  libusb_cancel_transfer(a_pfile->ptransfer);
  lock.lock();
  // The cancel is only a request. Until the callback has run, libusb may still write to the
  // caller's buffer, so returning earlier would let that buffer go too soon.
  a_pfile->cv.wait(lock, [a_pfile] { return !a_pfile->bRunning; });
  return kStiErrorSuccess;
}

uint32_t StiShutdown() {
  Context& context = GetContext();
  std::lock_guard<std::mutex> lock(context.mutex);
  if (context.pctx == nullptr) return kStiErrorSuccess;
  if (context.iFiles > 0) return kStiErrorNotReady;
  context.iStop = 1;
  libusb_interrupt_event_handler(context.pctx);
  // The thread uses the context, so it has to end before libusb_exit. Joining under the context
  // lock cannot block, as the event loop and OnTransfer never take that lock.
  context.thread.join();
  libusb_exit(context.pctx);
  // Null makes the next StiOpen start a new context and thread, and a repeated shutdown answer
  // success.
  context.pctx = nullptr;
  return kStiErrorSuccess;
}

}  // namespace osp
