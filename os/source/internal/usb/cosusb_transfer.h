// USB transfers: every I/O of a scanner on the still-image wire runs through
// LocalDeviceIoControl, which waits for it together with the pipe's cancel,
// pause and alternate-data events, retries what the driver lets it retry,
// detects standby and takes the device offline on hard failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "os_cossts.h"
#include "os_cosusbopen.h"

class COsThread;
class COsUsbImpl;
struct OsUsbImplPod;

namespace osp {
struct StiFile;
}

namespace cosusb {

// Pipe files: the handles kept in OsUsbInfo::ahPipe. 0 and -1 are no file.
// The open keeps the file's completion descriptor as the pipe's transfer
// event (aoverlapped[].hEvent) and first entry of its wait set.
// The table owns the file it is given; PipeFileGet hands out a reference
// that keeps the file valid while a transfer runs on it, so that a close
// on another thread (or in the transfer's own offline path) never frees it
// under that transfer.
int32_t PipeFileAdd(osp::StiFile* a_pfile);
std::shared_ptr<osp::StiFile> PipeFileGet(int32_t a_i32Handle);
// Frees the handle and shuts the file: what runs on it is cancelled (its
// waits wake) and nothing starts on it again. The last reference frees it
// and, with the device's last file, releases the device.
void PipeFileClose(int32_t a_i32Handle);

// The pipe's name as the transfer log prints it ("OS_USBPIPE_BULKIN").
const char* PipeLogName(int32_t a_i32Pipe);

// The name of a pipe's shared objects: "qxr_<vid>_<pid>_<serial>_<pipe>_<suffix>";
// empty for an unknown pipe.
void PipeObjectName(char* a_szOut, size_t a_sizeOut, uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerial,
                    int32_t a_i32Pipe, const char* a_szSuffix);

// A transfer inside the object, from before it reads the device record
// until it returns: a full close frees the record only once no transfer of
// another thread is inside. Not entered once a full close has begun; the
// transfer then answers as on a closed connection.
class TransferEntry {
 public:
  explicit TransferEntry(OsUsbImplPod* a_ppod);
  ~TransferEntry();
  TransferEntry(const TransferEntry&) = delete;
  TransferEntry& operator=(const TransferEntry&) = delete;
  bool Entered() const { return m_blEntered; }

 private:
  friend void WaitForTransfers(OsUsbImplPod* a_ppod, int32_t a_lMaxMs);
  OsUsbImplPod* m_ppod;
  bool m_blEntered = false;
  TransferEntry* m_pentryOuter = nullptr;  // the thread's enclosing entry
};

// The full close's wait, after it has set the cancels, until no transfer
// of another thread is inside (at most a_lMaxMs); the caller's own
// transfers, when it closes from within one, are not waited for.
void WaitForTransfers(OsUsbImplPod* a_ppod, int32_t a_lMaxMs);

// One I/O on a pipe (1 to 6, 8 to 12): a_u32Ioctl 0 reads or writes the
// output buffer (a write passes its data there), else the driver request.
// The time-out -1 waits without end (on the interrupt pipe in one-second
// slices that detect standby). a_blConnectionLock: the caller does not hold
// the connection lock, which the offline exit then takes.
EOSSTS LocalDeviceIoControl(COsUsbImpl* a_posusbimpl, EOSUSBPIPE a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvIn,
                            uint32_t a_u32In, void* a_pvOut, uint32_t a_u32Out, uint32_t* a_pu32Transferred,
                            int32_t a_lTimeoutMs, OsUsbCallback* a_posusbcallback, COsThread* a_posthread,
                            int32_t a_lIgnored, bool a_blConnectionLock);

// Keeps the pipe's time-out and programs the device's (at most 120 s);
// answers the previous value.
int32_t SetTimeout(COsUsbImpl* a_posusbimpl, EOSUSBPIPE a_eosusbpipe, int32_t a_lTimeoutMs);

// Resets the data pipes: mode 0 all, 1 only the lock pipes, 2 all but them.
// Always OS_STS_SUCCESS.
EOSSTS UsbResetAll(COsUsbImpl* a_posusbimpl, int32_t a_lMode, bool a_blForce);

// The request body of COsUsb::Ioctl on the USB wires.
EOSSTS IoctlUsb(COsUsbImpl* a_posusbimpl, int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command,
                void* a_pvData, uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lExtra,
                int32_t a_lTimeoutMs);

// The device went away: recorded offline (until the connection code takes
// the whole change over). a_blLockHeld: the caller holds the connection lock.
EOSSTS SetConnectionOffline(COsUsbImpl* a_posusbimpl, bool a_blLockHeld);

}  // namespace cosusb
