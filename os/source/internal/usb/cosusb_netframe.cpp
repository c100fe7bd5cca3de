/*
 * Turns a stream of length-prefixed frames into reads of whatever size the caller asks for, and
 * writes the matching little-endian headers. FrameRead first settles how many bytes this call may
 * take, either from the rest of a frame already begun or from a fresh header through NewFrame, and
 * ReadFull then fetches them through the reader's callback. Between calls the state lives behind
 * the reader's pointers: a pending flag and the saved header, whose first four bytes then hold the
 * count of unread data bytes. One call doesn't cross into the next frame.
 */
#include "internal/usb/cosusb_netframe.h"

#include <algorithm>
#include <cstring>

#include "internal/core/cosbyteorder.h"
#include "os_coslog.h"

namespace cosusb {
namespace {

bool Overrun() { return g_poslog != nullptr && g_poslog->GetDebugUsbOverrun(); }

// Exactly the size, or (a_blFirst) what the first successful read brings.
EOSSTS ReadFull(FrameReader* a_preader, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Got, bool a_blFirst) {
  *a_pu32Got = 0;
  // A successful read of 0 bytes is simply repeated, also with a_blFirst. On an error *a_pu32Got
  // keeps the count of bytes that arrived before it.
  while (*a_pu32Got < a_u32Size) {
    uint32_t u32Read = 0;
    const EOSSTS eossts =
        a_preader->pfnRead(a_preader->pvContext, a_pu8 + *a_pu32Got, a_u32Size - *a_pu32Got, &u32Read, false);
    if (eossts != OS_STS_SUCCESS) return eossts;
    *a_pu32Got += std::min(u32Read, a_u32Size - *a_pu32Got);
    if (a_blFirst && *a_pu32Got > 0) break;
  }
  return OS_STS_SUCCESS;
}

// How many data bytes of a new frame this read takes; false when the
// header cannot be a frame or did not arrive.
EOSSTS NewFrame(FrameReader* a_preader, uint32_t a_u32Size, uint32_t* a_pu32Take) {
  // Cleared per frame, so the Overrun() tests below react to what is set after this point.
  if (g_poslog != nullptr) g_poslog->SetDebugUsbOverrun(false);
  if (a_preader->u16Version != kFrameVersion) {
    OSLOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", int(a_preader->u16Version));
    return OS_STS_FAIL;
  }
  uint8_t au8[kFrameHeaderSize];
  uint32_t u32Got = 0;
  // The header is collected in full even if it arrives in pieces, also for a variable reader; the
  // last argument of pfnRead is true for header reads and false for data.
  while (u32Got < kFrameHeaderSize) {
    uint32_t u32Read = 0;
    const EOSSTS eossts =
        a_preader->pfnRead(a_preader->pvContext, au8 + u32Got, kFrameHeaderSize - u32Got, &u32Read, true);
    if (eossts != OS_STS_SUCCESS) {
      a_preader->blHeaderFailed = true;
      return eossts;
    }
    u32Got += std::min(u32Read, kFrameHeaderSize - u32Got);
    if (u32Got < kFrameHeaderSize && Overrun()) {
      OSLOG(OS_LOG_ERROR, "usb>>> got partial header %d, reading to...%d", int(u32Got), int(kFrameHeaderSize));
      OSTRACE(OS_LOG_TRACE, "usb>>> hdr sz=%d got=%d tot=%d net=%d", int(kFrameHeaderSize), int(u32Got),
              int(cosbyteorder::LoadLe32(au8)), int(u32Got));
    }
  }
  const uint32_t u32Total = cosbyteorder::LoadLe32(au8);
  const uint16_t u16Version = cosbyteorder::LoadLe16(au8 + 4);
  const uint16_t u16HeaderLength = cosbyteorder::LoadLe16(au8 + 6);
  // The lower bound on the total also keeps the subtraction below from wrapping around.
  if (u16Version != kFrameVersion || u16HeaderLength != kFrameHeaderSize || u32Total < kFrameHeaderSize ||
      u32Total > kFrameTotalMax) {
    OSLOG(OS_LOG_ERROR, "usb>>> bad frame header on eosusbpipe %d...tot=%u ver=%d hdr=%d", int(a_preader->lPipe),
          u32Total, int(u16Version), int(u16HeaderLength));
    a_preader->blHeaderFailed = true;
    // Marks a header with impossible contents; a header that could not be read sets blHeaderFailed
    // alone.
    a_preader->blBroken = true;
    return OS_STS_OFFLINE;
  }
  if (a_preader->plLockId != nullptr) *a_preader->plLockId = int32_t(cosbyteorder::LoadLe32(au8 + 12));
  const uint32_t u32Length = u32Total - u16HeaderLength;
  if (u32Length <= a_u32Size) {
    *a_pu32Take = u32Length;
    return OS_STS_SUCCESS;
  }
  if (Overrun()) {
    OSTRACE(OS_LOG_TRACE,
            "usb>>> overflow detected, snapping to the caller's value (the smaller one)...data=%d caller=%d skip=%d "
            "net=%d hdr=%d",
            int(u32Length), int(a_u32Size), int(*a_preader->pblPending), int(u32Total), int(u16HeaderLength));
  }
  std::memcpy(a_preader->pu8Header, au8, kFrameHeaderSize);
  // For 100 data bytes and a request of 60, the saved total is replaced by 40 and this call takes
  // 60. From here on the field counts data only, without the header.
  cosbyteorder::StoreLe32(a_preader->pu8Header, u32Length - a_u32Size);
  *a_preader->pblPending = 1;
  *a_pu32Take = a_u32Size;
  return OS_STS_SUCCESS;
}

}  // namespace

// a_u32Total has to include the header, since NewFrame subtracts it again. The buffer must hold
// kFrameHeaderSize bytes.
void FrameHeaderWrite(uint8_t* a_pu8Header, uint32_t a_u32Total, uint16_t a_u16Version, uint32_t a_u32Reserved,
                      uint32_t a_u32LockId) {
  cosbyteorder::StoreLe32(a_pu8Header, a_u32Total);
  a_pu8Header[4] = uint8_t(a_u16Version);
  a_pu8Header[5] = uint8_t(a_u16Version >> 8);
  a_pu8Header[6] = uint8_t(kFrameHeaderSize);
  // High byte of the 16-bit header length, so the header size has to stay below 256.
  a_pu8Header[7] = 0;
  cosbyteorder::StoreLe32(a_pu8Header + 8, a_u32Reserved);
  cosbyteorder::StoreLe32(a_pu8Header + 12, a_u32LockId);
}

EOSSTS FrameRead(FrameReader* a_preader, void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Got) {
  *a_pu32Got = 0;
  // A null buffer asks for nothing: on a new frame just the header is read, and its data stays
  // pending for the next call.
  const uint32_t u32Size = a_pvData != nullptr ? a_u32Size : 0;
  uint32_t u32Take = 0;
  if (*a_preader->pblPending) {
    const uint32_t u32Rest = cosbyteorder::LoadLe32(a_preader->pu8Header);
    if (Overrun()) {
      OSTRACE(OS_LOG_TRACE, "usb>>> ovr sz=%d got=%d tot=%d net=%d", int(u32Size), int(u32Rest), int(u32Rest),
              int(u32Rest));
    }
    // With 40 bytes left, a request of 60 gets 40 and ends the frame.
    if (u32Size > u32Rest) {
      OSLOG(OS_LOG_ERROR, "usb>>> size error, request greater than available...%d >= %d", int(u32Size), int(u32Rest));
      u32Take = u32Rest;
    } else {
      u32Take = u32Size;
    }
    // The bytes are taken off before they are read; the step at the end adds back those that a
    // short read didn't bring.
    cosbyteorder::StoreLe32(a_preader->pu8Header, u32Rest - u32Take);
    *a_preader->pblPending = u32Rest - u32Take != 0;
  } else {
    const EOSSTS eossts = NewFrame(a_preader, u32Size, &u32Take);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  // Covers an empty frame as well as a request for 0 bytes.
  if (u32Take == 0) return OS_STS_SUCCESS;
  const EOSSTS eossts = ReadFull(a_preader, static_cast<uint8_t*>(a_pvData), u32Take, a_pu32Got, a_preader->blVariable);
  if (Overrun()) {
    OSTRACE(OS_LOG_TRACE, "usb>>> dat sz=%d got=%d tot=%d net=%d", int(u32Size), int(*a_pu32Got), int(u32Take),
            int(*a_pu32Got));
  }
  // A variable read that stops short leaves the rest of its frame pending.
  if (eossts == OS_STS_SUCCESS && *a_pu32Got < u32Take) {
    // If 40 bytes were pending and 25 of 60 arrived, the new rest is 40 + 35 = 75. With nothing
    // pending the saved header holds no valid count, so 0 is used and the rest is 35.
    const uint32_t u32Rest =
        (*a_preader->pblPending ? cosbyteorder::LoadLe32(a_preader->pu8Header) : 0) + (u32Take - *a_pu32Got);
    cosbyteorder::StoreLe32(a_preader->pu8Header, u32Rest);
    *a_preader->pblPending = 1;
  }
  return eossts;
}

}  // namespace cosusb
