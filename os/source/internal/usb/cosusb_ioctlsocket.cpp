// The request body of the network wires: every pipe is a TCP connection on
// which each message travels as one frame, a 16-byte little-endian header
// (total length, version, header length, a reserved word, the lock id) and
// its data. A frame longer than the caller's buffer stays pending for the
// next read of the same pipe; a header that cannot be a frame means the
// stream is lost and is never read as a length.
#include <algorithm>
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_ioctl.h"
#include "internal/usb/cosusb_netframe.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"

namespace {

constexpr uint32_t kHeader = cosusb::kFrameHeaderSize;
constexpr uint32_t kTlsPiece = 16000;

// Searches the raw bytes within the given size, so the data needs no terminating zero. Null data
// answers false.
bool Holds(const void* a_pv, uint32_t a_u32Size, const char* a_szText) {
  if (a_pv == nullptr) return false;
  const char* sz = static_cast<const char*>(a_pv);
  const size_t sizeText = std::strlen(a_szText);
  return std::search(sz, sz + a_u32Size, a_szText, a_szText + sizeText) != sz + a_u32Size;
}

// A time-out counts as a lost connection here, just like offline and a plain failure. OS_STS_BUSY
// and OS_STS_CANCEL do not, so they end the attempt loops without marking the device offline.
bool Lost(EOSSTS a_eossts) {
  return a_eossts == OS_STS_OFFLINE || a_eossts == OS_STS_FAIL || a_eossts == OS_STS_TIMEOUT;
}

// Adds the socket lookups to the shared request, each indexed by the request's own pipe. It has no
// fields of its own, so it can be filled by a braced list and passed on as a plain IoctlRequest.
struct Request : cosusb::IoctlRequest {
  // Returns the pipe's slot itself rather than a copy of the pointer, so Read can hand that slot
  // to Delete.
  COsSocket*& Socket() const { return ppod->m_posusbinfo->apossocket[eosusbpipe]; }
  // The request's own time-out wins unless it is 0. With lTimeoutMs 0 and 5000 stored for the pipe
  // the result is 5000, so 0 means "use the pipe's value" and not "do not wait".
  int32_t Timeout() const { return lTimeoutMs != 0 ? lTimeoutMs : ppod->m_alTimeout[eosusbpipe]; }
  // The pipe's attempt count: 0 counts as 1, a negative count makes none.
  int32_t Attempts() const {
    // The stored count is unsigned and is read as signed: 0xFFFFFFFF becomes -1, and a loop from 1
    // up to -1 runs no pass.
    const int32_t l = int32_t(ppod->m_aRetry[eosusbpipe].u32Count);
    return l == 0 ? 1 : l;
  }
  // Counts into a local variable first, because the caller's count pointer may be null and
  // SetTransferred checks for that.
  EOSSTS Simulate() const {
    uint32_t u32Count = 0;
    const EOSSTS eossts = posusbimpl->SimulateIoControl(int32_t(u32Code), eosusbpipe, 0, pvCommand, u32Command, pvData,
                                                        u32Data, &u32Count, 0, nullptr, nullptr);
    SetTransferred(u32Count);
    return eossts;
  }
  // Makes the connection again when the pipe has no socket.
  EOSSTS Reconnect() const {
    // A slot that still holds a socket is taken as connected, whatever state that socket is in.
    // Code that gives up a connection must therefore empty the slot, or the next attempt goes on
    // using the old socket.
    if (Socket() != nullptr) return OS_STS_SUCCESS;
    const EOSSTS eossts = posusbimpl->OpenSocketAndDeviceLock(nullptr, true, false);
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usb>>> OpenSocketAndDeviceLock failed...");
    return eossts;
  }
};

// One frame out, in pieces under TLS, once more from where it stopped when
// the peer closed.
EOSSTS SendFrame(const Request& a_r, const uint8_t* a_pu8Frame, uint32_t a_u32Frame, uint32_t* a_pu32Sent) {
  // The repeat after an offline status writes to this same socket. Making a new connection is left
  // to the attempt loop in Write.
  COsSocket* possocket = a_r.Socket();
  // A TLS record carries at most 16 KiB: a longer frame goes in pieces
  // whether or not the caller asked for the count.
  const bool blPieces = possocket->GetTlsVersion() != 0 && a_u32Frame >= kTlsPiece;
  // Under TLS a frame of 40016 bytes (40000 of data and the header) goes out as 16000, 16000 and
  // 8016 bytes. Without TLS it is one write.
  const uint32_t u32Piece = blPieces ? kTlsPiece : a_u32Frame;
  *a_pu32Sent = 0;
  bool blRepeated = false;
  EOSSTS eossts = OS_STS_SUCCESS;
  while (*a_pu32Sent < a_u32Frame) {
    const uint32_t u32Want = std::min(u32Piece, a_u32Frame - *a_pu32Sent);
    uint32_t u32Written = 0;
    eossts = possocket->Write(a_pu8Frame + *a_pu32Sent, u32Want, &u32Written, a_r.Timeout(), nullptr, true);
    *a_pu32Sent += std::min(u32Written, u32Want);
    // Bytes already counted are not sent again, since the next pass starts at the updated offset.
    // Only one repeat is allowed in a row, but a successful write clears the flag, so a later
    // piece gets a repeat of its own.
    if (eossts == OS_STS_OFFLINE && !blRepeated) {
      blRepeated = true;
      continue;
    }
    if (eossts != OS_STS_SUCCESS) return eossts;
    if (blRepeated) OSTRACE(OS_LOG_TRACE, "usbpnp>>> retry (we may be recovering from a lock timeout)...");
    blRepeated = false;
  }
  return eossts;
}

// Builds the frame once and sends that same frame on each attempt, reconnecting in between. A lost
// connection is reported as offline, except that a lock request whose peer went offline reports
// busy.
EOSSTS Write(const Request& a_r) {
  OsUsbImplPod* p = a_r.ppod;
  // Both flags describe the latest write only, so a write on any pipe clears them. Read uses them
  // to decide what a failed lock-in read means.
  p->m_blLockSent = 0;
  p->m_blUnlockSent = 0;
  if (p->m_blSimulation) {
    a_r.Trace(cosusb::kTraceBoth);
    const EOSSTS eossts = a_r.Simulate();
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_USB, "usb>>> Socket write failed...%d", int(eossts));
    return eossts;
  }
  const bool blLockOut = a_r.u32Code == OS_USBIOCTL_LOCKOUT;
  // Lock and unlock share one request code and are told apart only by the element found in the
  // data.
  const bool blLock = blLockOut && Holds(a_r.pvData, a_r.u32Data, "<resourcelock>");
  const bool blUnlock = blLockOut && Holds(a_r.pvData, a_r.u32Data, "<resourceunlock>");
  // With no socket left there is no connection to unlock, so this reports success with a count of
  // 0 instead of connecting just to send the request.
  if (blUnlock && a_r.Socket() == nullptr) {
    a_r.SetTransferred(0);
    a_r.Trace(cosusb::kTraceBoth);
    OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: 0 (already disconnected)");
    return OS_STS_SUCCESS;
  }
  EOSSTS eossts = a_r.Reconnect();
  if (eossts != OS_STS_SUCCESS) return eossts;

  // Null data gives a frame that is only the 16-byte header, whatever size the caller passed.
  const uint32_t u32Data = a_r.pvData != nullptr ? a_r.u32Data : 0;
  // The limit is tested by subtraction because adding the header first could wrap: 0xFFFFFFF8 + 16
  // is 8 in 32 bits and would pass the test.
  if (u32Data > cosusb::kFrameTotalMax - kHeader) return OS_STS_FAIL;
  uint8_t* pu8Frame =
      static_cast<uint8_t*>(OsMemAlloc(size_t(u32Data) + kHeader, __FILE__, __LINE__, OS_LOG_MEM, true, "frame"));
  if (pu8Frame == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  // From here on each way out has to free the frame.
  if (p->m_usFrameVersion != cosusb::kFrameVersion) {
    OSLOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", int(p->m_usFrameVersion));
    OsMemFree(pu8Frame, __FILE__, __LINE__, OS_LOG_MEM, true);
    return OS_STS_FAIL;
  }
  // The total length includes the header, so 100 bytes of data are announced as 116. The lock id
  // is the one that lock-in reads store through ReadOnce.
  cosusb::FrameHeaderWrite(pu8Frame, u32Data + kHeader, p->m_usFrameVersion, p->m_u32FrameReserved,
                           uint32_t(p->m_lLockId));
  if (u32Data != 0) std::memcpy(pu8Frame + kHeader, a_r.pvData, u32Data);

  const int32_t lAttempts = a_r.Attempts();
  eossts = OS_STS_SUCCESS;
  for (int32_t lAttempt = 1; lAttempt <= lAttempts; lAttempt++) {
    if (lAttempts > 1) OSTRACE(OS_LOG_TRACE, "usb>>> attempt %d of %d", int(lAttempt), int(lAttempts));
    // On the first attempt the socket is normally there already. Later attempts need this call
    // because the failure paths below free the sockets.
    eossts = a_r.Reconnect();
    if (eossts != OS_STS_SUCCESS) break;
    a_r.Trace(cosusb::kTraceBoth);
    uint32_t u32Sent = 0;
    eossts = SendFrame(a_r, pu8Frame, u32Data + kHeader, &u32Sent);
    // This test must come before Lost, which also matches offline. A lock request cut off by the
    // peer means the scanner is busy, so the device is not marked offline.
    if (eossts == OS_STS_OFFLINE && blLock) {
      a_r.posusbimpl->FreeSockets();
      eossts = OS_STS_BUSY;
      continue;
    }
    // The sockets are dropped because the frame may have stopped part way, and the next attempt
    // starts again from its first byte. The status set here is also the result if no attempt is
    // left.
    if (Lost(eossts)) {
      a_r.posusbimpl->FreeSockets();
      a_r.posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, true, blLockOut, false);
      eossts = OS_STS_OFFLINE;
      continue;
    }
    if (blLock) p->m_blLockSent = 1;
    if (blUnlock) p->m_blUnlockSent = 1;
    // The caller counts data only: 116 bytes sent report 100, and a frame that stopped inside its
    // header reports 0.
    if (a_r.pu32Transferred != nullptr) *a_r.pu32Transferred = u32Sent >= kHeader ? u32Sent - kHeader : 0;
    break;
  }
  OsMemFree(pu8Frame, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_USB, "usb>>> Socket write failed...%d", int(eossts));
  } else {
    OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: %d", int(a_r.pu32Transferred ? *a_r.pu32Transferred : 0));
  }
  return eossts;
}

// The callback through which FrameRead gets its bytes; the context is the Request that ReadOnce
// put in the reader.
EOSSTS SocketRead(void* a_pvContext, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Read, bool a_blHeader) {
  const Request& r = *static_cast<const Request*>(a_pvContext);
  // The header read after an unlock expects the scanner to close.
  const int32_t i32WaitMode = a_blHeader && r.u32Code == OS_USBIOCTL_LOCKIN && r.ppod->m_blUnlockSent ? 1 : 0;
  return r.Socket()->Read(a_pu8, a_u32Size, a_pu32Read, r.Timeout(), i32WaitMode, nullptr, nullptr, true);
}

// The data of one read from the pipe's pending frame or a new one.
EOSSTS ReadOnce(const Request& a_r, bool* a_pblHeaderFailed, bool* a_pblBroken) {
  OsUsbImplPod* p = a_r.ppod;
  const int32_t e = a_r.eosusbpipe;
  cosusb::FrameReader reader = {};
  reader.pfnRead = &SocketRead;
  reader.pvContext = const_cast<Request*>(&a_r);
  // The pending flag and the header live in the pod, one set for each pipe, while the reader is
  // rebuilt on every call. That is how the rest of a long frame carries over to the next read.
  reader.pblPending = &p->m_ablFramePending[e];
  reader.pu8Header = p->m_aFrameHeader[e];
  // Only a lock-in read may store the lock id; for other codes the reader gets no place to put
  // one.
  reader.plLockId = a_r.u32Code == OS_USBIOCTL_LOCKIN ? &p->m_lLockId : nullptr;
  reader.u16Version = p->m_usFrameVersion;
  reader.blVariable = a_r.u32Code == OS_USBIOCTL_BULKINVARIABLE || a_r.u32Code == OS_USBIOCTL_IMAGEFRONTVARIABLE ||
                      a_r.u32Code == OS_USBIOCTL_IMAGEREARVARIABLE;
  reader.lPipe = e;
  uint32_t u32Got = 0;
  const EOSSTS eossts = cosusb::FrameRead(&reader, a_r.pvData, a_r.u32Data, &u32Got);
  *a_pblHeaderFailed = reader.blHeaderFailed;
  *a_pblBroken = reader.blBroken;
  // The count is passed on even when the read failed. Read sets it back to 0 when it was the
  // header that failed.
  a_r.SetTransferred(u32Got);
  return eossts;
}

// Tries ReadOnce up to the pipe's attempt count and then translates the failure. For lock-in reads
// the result also depends on what Write last sent: after an unlock a failed read counts as
// success, after a lock it means busy.
EOSSTS Read(const Request& a_r) {
  OsUsbImplPod* p = a_r.ppod;
  a_r.Trace(cosusb::kTraceBefore);
  if (p->m_blSimulation) return a_r.Simulate();
  const bool blLockIn = a_r.u32Code == OS_USBIOCTL_LOCKIN;
  // The answer to an unlock can no longer arrive once the socket is gone, so this is a success
  // with no data. Clearing the flag makes the shortcut work once per unlock.
  if (blLockIn && a_r.Socket() == nullptr && p->m_blUnlockSent) {
    p->m_blUnlockSent = 0;
    a_r.SetTransferred(0);
    a_r.Trace(cosusb::kTraceBoth);
    OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: 0 (already disconnected)");
    return OS_STS_SUCCESS;
  }
  const int32_t lAttempts = a_r.Attempts();
  EOSSTS eossts = OS_STS_SUCCESS;
  for (int32_t lAttempt = 1; lAttempt <= lAttempts; lAttempt++) {
    if (lAttempts > 1) OSTRACE(OS_LOG_TRACE, "usb>>> attempt %d of %d", int(lAttempt), int(lAttempts));
    eossts = a_r.Reconnect();
    if (eossts != OS_STS_SUCCESS) break;
    // OpenSocketAndDeviceLock can succeed without this pipe having a socket, and SocketRead uses
    // the slot without checking it.
    if (a_r.Socket() == nullptr) {
      OSLOG(OS_LOG_ERROR, "apossocket[%d] is null...", int(a_r.eosusbpipe));
      eossts = OS_STS_FAIL;
      break;
    }
    bool blHeaderFailed = false;
    bool blBroken = false;
    eossts = ReadOnce(a_r, &blHeaderFailed, &blBroken);
    if (eossts == OS_STS_SUCCESS) break;
    // A lock-in read that got no header on an intact stream becomes busy. As busy is not a lost
    // status, the loop then ends without marking the device offline.
    if (blHeaderFailed) {
      a_r.SetTransferred(0);
      if (blLockIn && !blBroken) eossts = OS_STS_BUSY;
    }
    if (blBroken) {
      // Nothing after a broken header can be found again on this stream:
      // the pipe's socket goes (only this one, the others may be in use
      // on other threads) and the next request makes the connection again.
      a_r.Socket()->Close(false);
      cosimpl::Delete(a_r.Socket(), __FILE__, __LINE__);
    }
    // This must come before the Lost test below, or the expected close after an unlock would mark
    // the device offline.
    if (blLockIn && p->m_blUnlockSent) {
      // The scanner closes the connection after an unlock.
      a_r.posusbimpl->FreeSockets();
      eossts = OS_STS_SUCCESS;
      break;
    }
    if (blLockIn && p->m_blLockSent) {
      a_r.posusbimpl->FreeSockets();
      eossts = OS_STS_BUSY;
    }
    // Only a lost connection is worth another attempt; busy, cancelled and other statuses go
    // straight to the caller.
    if (!Lost(eossts)) break;
    // The flags of every pipe are cleared because the rest of those frames belonged to the
    // connection being given up. A flag left set would make a later read take a new frame's header
    // for data.
    for (uint8_t& bl : p->m_ablFramePending) bl = 0;
    if (blLockIn || a_r.u32Code == OS_USBIOCTL_LOCKOUT) {
      a_r.posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, true, eossts == OS_STS_OFFLINE, false);
    } else {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> looks like we've lost the connection...");
      a_r.posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, false, false, false);
    }
    eossts = OS_STS_OFFLINE;
  }
  const int32_t e = a_r.eosusbpipe;
  // This switch only logs. The received data are dumped on success alone.
  switch (eossts) {
    case OS_STS_SUCCESS:
      OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: %d", int(a_r.pu32Transferred ? *a_r.pu32Transferred : 0));
      a_r.Trace(cosusb::kTraceAfter);
      break;
    case OS_STS_BUSY: OSLOG(OS_LOG_USB, "usb>>> eosusbpipe %d busy...%d", int(e), int(eossts)); break;
    case OS_STS_TIMEOUT:
      OSLOG(OS_LOG_USB, "usb>>> eosusbpipe %d timeout...%d %d", int(e), int(eossts), int(a_r.Timeout()));
      break;
    case OS_STS_CANCEL: OSLOG(OS_LOG_USB, "usb>>> eosusbpipe %d cancelled...%d", int(e), int(eossts)); break;
    default: OSLOG(OS_LOG_USB, "usb>>> eosusbpipe %d failed...%d", int(e), int(eossts)); break;
  }
  return eossts;
}

}  // namespace

// Checks the request, brings an offline device back if it can, then sends reads and writes to the
// functions above and the other kinds to IoctlCommon.
EOSSTS COsUsbImpl::IoctlSocket(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData,
                               uint32_t a_u32Data, uint32_t* a_pu32Transferred, int32_t a_lExtra,
                               int32_t a_lTimeoutMs) {
  OsUsbImplPod* p = m_ppod;
  if (p == nullptr || p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  const uint32_t u32Code = uint32_t(a_eosusbioctl);
  const bool blLockCode = u32Code == OS_USBIOCTL_LOCKIN || u32Code == OS_USBIOCTL_LOCKOUT;
  if (!p->m_lIsOpen) {
    if (!blLockCode) {
      OSLOG(OS_LOG_ERROR, "m_lIsOpen isn't open...");
      return OS_STS_FAIL;
    }
    OSTRACE(OS_LOG_TRACE, "usb>>> allowing locking IO, even though we don't think we're open...");
  }
  if (u32Code == OS_USBIOCTL_UNDEFINED || u32Code >= OS_USBIOCTL_LAST) {
    OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
    return OS_STS_FAIL;
  }
  const cosusb::IoctlEntry& entry = cosusb::IoctlLookup(u32Code);
  // The outer braces are for Request and the inner ones for its base. The values are positional
  // and must follow the field order of IoctlRequest; the final true marks the network.
  const Request request = {{this, p, u32Code, &entry, EOSUSBPIPE(entry.u32Pipe), a_pvCommand, a_u32Command, a_pvData,
                            a_u32Data, a_pu32Transferred, a_lTimeoutMs, true}};
  OsUsbFind& find = p->m_posusbinfo->osusbfind;
  // The interrupt cancel is let through while offline, so a waiting interrupt can still be ended.
  if (find.eosusbconnection != OS_USBCONNECTION_ONLINE && u32Code != OS_USBIOCTL_CANCELIOINTERRUPT) {
    OSTRACE(OS_LOG_TRACE, "IoctlSocket:: reconnecting...%d %d %p", int(entry.u32Pipe), int(find.eosusbconnection),
            static_cast<void*>(request.Socket()));
    // With a_lExtra set the state is only marked online, without the call to OsUsbSetConnection.
    if (a_lExtra != 0) {
      find.eosusbconnection = OS_USBCONNECTION_ONLINE;
    } else {
      OsUsbSetConnection(OS_USBCONNECTION_ONLINE, false, false, false);
    }
    // The result of OsUsbSetConnection is not looked at; the state field is what tells whether the
    // device came back.
    if (find.eosusbconnection != OS_USBCONNECTION_ONLINE) {
      OSLOG(OS_LOG_ERROR, "usb>>> device is offline...");
      return OS_STS_OFFLINE;
    }
  }
  // The refusals above return before this, so they leave the caller's count untouched.
  if (a_pu32Transferred != nullptr) *a_pu32Transferred = 0;
  EOSSTS eossts = OS_STS_FAIL;
  switch (entry.kind) {
    case cosusb::IoctlKind::kRead: eossts = Read(request); break;
    case cosusb::IoctlKind::kWrite: eossts = Write(request); break;
    case cosusb::IoctlKind::kControl:
      OSLOG(OS_LOG_ERROR, "usb>>> control not supported for sockets...");
      eossts = OS_STS_FAIL;
      break;
    default: eossts = cosusb::IoctlCommon(request); break;
  }
  OSTRACE(OS_LOG_LIFECYCLE, "USBSTS: %d", int(eossts));
  return eossts;
}
