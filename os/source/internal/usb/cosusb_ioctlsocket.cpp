// The request body of the network wires: every pipe is a TCP connection on
// which each message travels as one frame, a 16-byte little-endian header
// (total length, version, header length, a reserved word, the lock id) and
// its data. A frame longer than the caller's buffer stays pending for the
// next read of the same pipe; a header that cannot be a frame means the
// stream is lost and is never read as a length.
#include <algorithm>
#include <cstring>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_ioctl.h"
#include "internal/usb/cosusb_netseam.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"

namespace {

constexpr uint32_t kHeader = 16;
constexpr uint16_t kVersion = 1;
constexpr uint32_t kTlsPiece = 16000;
// The largest total a frame may announce: lengths are signed 32-bit values
// throughout, so anything above is a broken stream, not a length.
constexpr uint32_t kFrameTotalMax = 0x7FFFFFFF;

uint32_t Le32(const uint8_t* a_pu8) {
  return uint32_t(a_pu8[0]) | uint32_t(a_pu8[1]) << 8 | uint32_t(a_pu8[2]) << 16 | uint32_t(a_pu8[3]) << 24;
}
uint16_t Le16(const uint8_t* a_pu8) { return uint16_t(a_pu8[0] | a_pu8[1] << 8); }
void PutLe32(uint8_t* a_pu8, uint32_t a_u32) {
  for (int i = 0; i < 4; i++) a_pu8[i] = uint8_t(a_u32 >> (8 * i));
}
void PutLe16(uint8_t* a_pu8, uint16_t a_u16) {
  a_pu8[0] = uint8_t(a_u16);
  a_pu8[1] = uint8_t(a_u16 >> 8);
}

bool Holds(const void* a_pv, uint32_t a_u32Size, const char* a_szText) {
  if (a_pv == nullptr) return false;
  const char* sz = static_cast<const char*>(a_pv);
  const size_t sizeText = std::strlen(a_szText);
  return std::search(sz, sz + a_u32Size, a_szText, a_szText + sizeText) != sz + a_u32Size;
}

bool Lost(EOSSTS a_eossts) {
  return a_eossts == OS_STS_OFFLINE || a_eossts == OS_STS_FAIL || a_eossts == OS_STS_TIMEOUT;
}

bool Overrun() { return g_poslog != nullptr && g_poslog->GetDebugUsbOverrun(); }

struct Request {
  COsUsbImpl* posusbimpl;
  OsUsbImplPod* ppod;
  uint32_t u32Code;
  EOSUSBPIPE eosusbpipe;
  void* pvCommand;
  uint32_t u32Command;
  void* pvData;
  uint32_t u32Data;
  uint32_t* pu32Transferred;
  int32_t lTimeoutMs;

  COsSocket*& Socket() const { return ppod->m_posusbinfo->apossocket[eosusbpipe]; }
  int32_t Timeout() const { return lTimeoutMs != 0 ? lTimeoutMs : ppod->m_alTimeout[eosusbpipe]; }
  void Trace(int32_t a_i32Kind) const {
    cosusb::IoctlTrace(a_i32Kind, u32Code, pvCommand, u32Command, pvData, u32Data, pu32Transferred, ppod->m_alTimeout,
                       lTimeoutMs);
  }
  void SetTransferred(uint32_t a_u32Count) const {
    if (pu32Transferred != nullptr) *pu32Transferred = a_u32Count;
  }
  // The pipe's attempt count: 0 counts as 1, a negative count makes none.
  int32_t Attempts() const {
    const int32_t l = int32_t(ppod->m_aRetry[eosusbpipe].u32Count);
    return l == 0 ? 1 : l;
  }
  EOSSTS Simulate() const {
    uint32_t u32Count = 0;
    const EOSSTS eossts = posusbimpl->SimulateIoControl(int32_t(u32Code), eosusbpipe, 0, pvCommand, u32Command, pvData,
                                                        u32Data, &u32Count, 0, nullptr, nullptr);
    SetTransferred(u32Count);
    return eossts;
  }
  // Makes the connection again when the pipe has no socket.
  EOSSTS Reconnect() const {
    if (Socket() != nullptr) return OS_STS_SUCCESS;
    const EOSSTS eossts = cosusb::NetOpenSocketAndDeviceLock(posusbimpl);
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_ERROR, "usb>>> OpenSocketAndDeviceLock failed...");
    return eossts;
  }
};

// One frame out, in pieces under TLS, once more from where it stopped when
// the peer closed.
EOSSTS SendFrame(const Request& a_r, const uint8_t* a_pu8Frame, uint32_t a_u32Frame, uint32_t* a_pu32Sent) {
  COsSocket* possocket = a_r.Socket();
  const bool blPieces = possocket->GetTlsVersion() != 0 && a_r.pvData != nullptr && a_r.pu32Transferred != nullptr &&
                        a_u32Frame >= kTlsPiece;
  const uint32_t u32Piece = blPieces ? kTlsPiece : a_u32Frame;
  *a_pu32Sent = 0;
  bool blRepeated = false;
  EOSSTS eossts = OS_STS_SUCCESS;
  while (*a_pu32Sent < a_u32Frame) {
    const uint32_t u32Want = std::min(u32Piece, a_u32Frame - *a_pu32Sent);
    uint32_t u32Written = 0;
    eossts = possocket->Write(a_pu8Frame + *a_pu32Sent, u32Want, &u32Written, a_r.Timeout(), nullptr, true);
    *a_pu32Sent += std::min(u32Written, u32Want);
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

EOSSTS Write(const Request& a_r) {
  OsUsbImplPod* p = a_r.ppod;
  p->m_blLockSent = 0;
  p->m_blUnlockSent = 0;
  if (p->m_blSimulation) {
    a_r.Trace(cosusb::kTraceBoth);
    const EOSSTS eossts = a_r.Simulate();
    if (eossts != OS_STS_SUCCESS) OSLOG(OS_LOG_USB, "usb>>> Socket write failed...%d", int(eossts));
    return eossts;
  }
  const bool blLockOut = a_r.u32Code == OS_USBIOCTL_LOCKOUT;
  const bool blLock = blLockOut && Holds(a_r.pvData, a_r.u32Data, "<resourcelock>");
  const bool blUnlock = blLockOut && Holds(a_r.pvData, a_r.u32Data, "<resourceunlock>");
  if (blUnlock && a_r.Socket() == nullptr) {
    a_r.SetTransferred(0);
    a_r.Trace(cosusb::kTraceBoth);
    OSTRACE(OS_LOG_LIFECYCLE, "USBXFR: 0 (already disconnected)");
    return OS_STS_SUCCESS;
  }
  EOSSTS eossts = a_r.Reconnect();
  if (eossts != OS_STS_SUCCESS) return eossts;

  const uint32_t u32Data = a_r.pvData != nullptr ? a_r.u32Data : 0;
  if (u32Data > kFrameTotalMax - kHeader) return OS_STS_FAIL;
  uint8_t* pu8Frame =
      static_cast<uint8_t*>(OsMemAlloc(size_t(u32Data) + kHeader, __FILE__, __LINE__, OS_LOG_MEM, true, "frame"));
  if (pu8Frame == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  if (p->m_usFrameVersion != kVersion) {
    OSLOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", int(p->m_usFrameVersion));
    OsMemFree(pu8Frame, __FILE__, __LINE__, OS_LOG_MEM, true);
    return OS_STS_FAIL;
  }
  PutLe32(pu8Frame, u32Data + kHeader);
  PutLe16(pu8Frame + 4, p->m_usFrameVersion);
  PutLe16(pu8Frame + 6, uint16_t(kHeader));
  PutLe32(pu8Frame + 8, p->m_u32FrameReserved);
  PutLe32(pu8Frame + 12, uint32_t(p->m_lLockId));
  if (u32Data != 0) std::memcpy(pu8Frame + kHeader, a_r.pvData, u32Data);

  const int32_t lAttempts = a_r.Attempts();
  eossts = OS_STS_SUCCESS;
  for (int32_t lAttempt = 1; lAttempt <= lAttempts; lAttempt++) {
    if (lAttempts > 1) OSTRACE(OS_LOG_TRACE, "usb>>> attempt %d of %d", int(lAttempt), int(lAttempts));
    eossts = a_r.Reconnect();
    if (eossts != OS_STS_SUCCESS) break;
    a_r.Trace(cosusb::kTraceBoth);
    uint32_t u32Sent = 0;
    eossts = SendFrame(a_r, pu8Frame, u32Data + kHeader, &u32Sent);
    if (eossts == OS_STS_OFFLINE && blLock) {
      a_r.posusbimpl->FreeSockets();
      eossts = OS_STS_BUSY;
      continue;
    }
    if (Lost(eossts)) {
      a_r.posusbimpl->FreeSockets();
      cosusb::NetSetConnection(a_r.posusbimpl, OS_USBCONNECTION_OFFLINE, true, blLockOut);
      eossts = OS_STS_OFFLINE;
      continue;
    }
    if (blLock) p->m_blLockSent = 1;
    if (blUnlock) p->m_blUnlockSent = 1;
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

// Exactly a_u32Size bytes, or (a_blFirst) whatever the first successful read
// brings.
EOSSTS ReadFull(const Request& a_r, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Got, bool a_blFirst,
                int32_t a_i32WaitMode) {
  *a_pu32Got = 0;
  while (*a_pu32Got < a_u32Size) {
    uint32_t u32Read = 0;
    const EOSSTS eossts = a_r.Socket()->Read(a_pu8 + *a_pu32Got, a_u32Size - *a_pu32Got, &u32Read, a_r.Timeout(),
                                             a_i32WaitMode, nullptr, nullptr, true);
    if (eossts != OS_STS_SUCCESS) return eossts;
    *a_pu32Got += std::min(u32Read, a_u32Size - *a_pu32Got);
    if (a_blFirst && *a_pu32Got > 0) break;
  }
  return OS_STS_SUCCESS;
}

// The data of one read from the pipe's pending frame or a new one. On a
// header that cannot be a frame *a_pblBroken is set.
EOSSTS ReadOnce(const Request& a_r, bool* a_pblHeaderFailed, bool* a_pblBroken) {
  OsUsbImplPod* p = a_r.ppod;
  const int32_t e = a_r.eosusbpipe;
  const bool blVariable = a_r.u32Code == OS_USBIOCTL_BULKINVARIABLE || a_r.u32Code == OS_USBIOCTL_IMAGEFRONTVARIABLE ||
                          a_r.u32Code == OS_USBIOCTL_IMAGEREARVARIABLE;
  const bool blLockIn = a_r.u32Code == OS_USBIOCTL_LOCKIN;
  const uint32_t u32Size = a_r.pvData != nullptr ? a_r.u32Data : 0;
  uint32_t u32Take = 0;
  if (p->m_ablFramePending[e]) {
    const uint32_t u32Rest = Le32(p->m_aFrameHeader[e]);
    if (Overrun()) {
      OSTRACE(OS_LOG_TRACE, "usb>>> ovr sz=%d got=%d tot=%d net=%d", int(u32Size), int(u32Rest),
              int(Le32(p->m_aFrameHeader[e])), int(u32Rest));
    }
    if (u32Size > u32Rest) {
      OSLOG(OS_LOG_ERROR, "usb>>> size error, request greater than available...%d >= %d", int(u32Size), int(u32Rest));
      u32Take = u32Rest;
    } else {
      u32Take = u32Size;
    }
    PutLe32(p->m_aFrameHeader[e], u32Rest - u32Take);
    p->m_ablFramePending[e] = u32Rest - u32Take != 0;
  } else {
    if (g_poslog != nullptr) g_poslog->SetDebugUsbOverrun(false);
    if (p->m_usFrameVersion != kVersion) {
      OSLOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", int(p->m_usFrameVersion));
      return OS_STS_FAIL;
    }
    uint8_t au8[kHeader];
    uint32_t u32Got = 0;
    const int32_t i32WaitMode = blLockIn && p->m_blUnlockSent ? 1 : 0;
    while (u32Got < kHeader) {
      uint32_t u32Read = 0;
      const EOSSTS eossts = a_r.Socket()->Read(au8 + u32Got, kHeader - u32Got, &u32Read, a_r.Timeout(), i32WaitMode,
                                               nullptr, nullptr, true);
      if (eossts != OS_STS_SUCCESS) {
        *a_pblHeaderFailed = true;
        return eossts;
      }
      u32Got += std::min(u32Read, kHeader - u32Got);
      if (u32Got < kHeader && Overrun()) {
        OSLOG(OS_LOG_ERROR, "usb>>> got partial header %d, reading to...%d", int(u32Got), int(kHeader));
        OSTRACE(OS_LOG_TRACE, "usb>>> hdr sz=%d got=%d tot=%d net=%d", int(kHeader), int(u32Got), int(Le32(au8)),
                int(u32Got));
      }
    }
    const uint32_t u32Total = Le32(au8);
    const uint16_t u16Version = Le16(au8 + 4);
    const uint16_t u16HeaderLength = Le16(au8 + 6);
    if (u16Version != kVersion || u16HeaderLength != kHeader || u32Total < kHeader || u32Total > kFrameTotalMax) {
      OSLOG(OS_LOG_ERROR, "usb>>> bad frame header on eosusbpipe %d...tot=%u ver=%d hdr=%d", int(e), u32Total,
            int(u16Version), int(u16HeaderLength));
      *a_pblHeaderFailed = true;
      *a_pblBroken = true;
      return OS_STS_OFFLINE;
    }
    if (blLockIn) p->m_lLockId = int32_t(Le32(au8 + 12));
    const uint32_t u32Length = u32Total - u16HeaderLength;
    if (u32Length > u32Size) {
      if (Overrun()) {
        OSTRACE(OS_LOG_TRACE,
                "usb>>> overflow detected, snapping to the caller's value (the smaller one)...data=%d caller=%d "
                "skip=%d net=%d hdr=%d",
                int(u32Length), int(u32Size), int(p->m_ablFramePending[e]), int(u32Total), int(u16HeaderLength));
      }
      std::memcpy(p->m_aFrameHeader[e], au8, kHeader);
      PutLe32(p->m_aFrameHeader[e], u32Length - u32Size);
      p->m_ablFramePending[e] = 1;
      u32Take = u32Size;
    } else {
      u32Take = u32Length;
    }
  }
  uint32_t u32Got = 0;
  EOSSTS eossts = OS_STS_SUCCESS;
  if (u32Take != 0) {
    eossts = ReadFull(a_r, static_cast<uint8_t*>(a_r.pvData), u32Take, &u32Got, blVariable, 0);
    if (Overrun()) {
      OSTRACE(OS_LOG_TRACE, "usb>>> dat sz=%d got=%d tot=%d net=%d", int(u32Size), int(u32Got), int(u32Take),
              int(u32Got));
    }
    // A variable read that stops short leaves the rest of its frame pending.
    if (eossts == OS_STS_SUCCESS && u32Got < u32Take) {
      const uint32_t u32Rest = (p->m_ablFramePending[e] ? Le32(p->m_aFrameHeader[e]) : 0) + (u32Take - u32Got);
      PutLe32(p->m_aFrameHeader[e], u32Rest);
      p->m_ablFramePending[e] = 1;
    }
  }
  a_r.SetTransferred(u32Got);
  return eossts;
}

EOSSTS Read(const Request& a_r) {
  OsUsbImplPod* p = a_r.ppod;
  a_r.Trace(cosusb::kTraceBefore);
  if (p->m_blSimulation) return a_r.Simulate();
  const bool blLockIn = a_r.u32Code == OS_USBIOCTL_LOCKIN;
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
    if (a_r.Socket() == nullptr) {
      OSLOG(OS_LOG_ERROR, "apossocket[%d] is null...", int(a_r.eosusbpipe));
      eossts = OS_STS_FAIL;
      break;
    }
    bool blHeaderFailed = false;
    bool blBroken = false;
    eossts = ReadOnce(a_r, &blHeaderFailed, &blBroken);
    if (eossts == OS_STS_SUCCESS) break;
    if (blHeaderFailed) {
      a_r.SetTransferred(0);
      if (blLockIn && !blBroken) eossts = OS_STS_BUSY;
    }
    if (blBroken) {
      // Nothing after a broken header can be found again on this stream.
      a_r.posusbimpl->FreeSockets();
    }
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
    if (!Lost(eossts)) break;
    for (uint8_t& bl : p->m_ablFramePending) bl = 0;
    if (blLockIn || a_r.u32Code == OS_USBIOCTL_LOCKOUT) {
      cosusb::NetSetConnection(a_r.posusbimpl, OS_USBCONNECTION_OFFLINE, true, eossts == OS_STS_OFFLINE);
    } else {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> looks like we've lost the connection...");
      cosusb::NetSetConnection(a_r.posusbimpl, OS_USBCONNECTION_OFFLINE, false, false);
    }
    eossts = OS_STS_OFFLINE;
  }
  const int32_t e = a_r.eosusbpipe;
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
  const Request request = {this,         p,        u32Code,   EOSUSBPIPE(entry.u32Pipe), a_pvCommand,
                           a_u32Command, a_pvData, a_u32Data, a_pu32Transferred,         a_lTimeoutMs};
  OsUsbFind& find = p->m_posusbinfo->osusbfind;
  if (find.eosusbconnection != OS_USBCONNECTION_ONLINE && u32Code != OS_USBIOCTL_CANCELIOINTERRUPT) {
    OSTRACE(OS_LOG_TRACE, "IoctlSocket:: reconnecting...%d %d %p", int(entry.u32Pipe), int(find.eosusbconnection),
            static_cast<void*>(request.Socket()));
    if (a_lExtra != 0) {
      find.eosusbconnection = OS_USBCONNECTION_ONLINE;
    } else {
      cosusb::NetSetConnection(this, OS_USBCONNECTION_ONLINE, false, false);
    }
    if (find.eosusbconnection != OS_USBCONNECTION_ONLINE) {
      OSLOG(OS_LOG_ERROR, "usb>>> device is offline...");
      return OS_STS_OFFLINE;
    }
  }
  if (a_pu32Transferred != nullptr) *a_pu32Transferred = 0;
  EOSSTS eossts = OS_STS_FAIL;
  switch (entry.kind) {
    case cosusb::IoctlKind::kRead: eossts = Read(request); break;
    case cosusb::IoctlKind::kWrite: eossts = Write(request); break;
    case cosusb::IoctlKind::kControl:
      OSLOG(OS_LOG_ERROR, "usb>>> control not supported for sockets...");
      eossts = OS_STS_FAIL;
      break;
    default:
      eossts = cosusb::IoctlCommon(this, u32Code, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Transferred,
                                   a_lTimeoutMs, true);
      break;
  }
  OSTRACE(OS_LOG_LIFECYCLE, "USBSTS: %d", int(eossts));
  return eossts;
}
