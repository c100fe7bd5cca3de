// The frames of the network pipes: a 16-byte little-endian header (total
// length, version, header length, a reserved word, the lock id) before the
// data. The reader keeps what a read could not take as the pipe's pending
// frame; a header that cannot be a frame is a broken stream, never a
// length.
#pragma once

#include <cstdint>

#include "os_cossts.h"

namespace cosusb {

constexpr uint32_t kFrameHeaderSize = 16;
constexpr uint16_t kFrameVersion = 1;
// The largest total a frame may announce: lengths are signed 32-bit values
// throughout, so anything above is a broken stream.
constexpr uint32_t kFrameTotalMax = 0x7FFFFFFF;

void FrameHeaderWrite(uint8_t* a_pu8Header, uint32_t a_u32Total, uint16_t a_u16Version, uint32_t a_u32Reserved,
                      uint32_t a_u32LockId);

// Up to a_u32Size bytes of the stream; a_blHeader tells that they are
// header bytes.
using FrameStreamRead = EOSSTS (*)(void* a_pvContext, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Read,
                                   bool a_blHeader);

struct FrameReader {
  FrameStreamRead pfnRead;
  void* pvContext;
  uint8_t* pblPending;  // the pipe's pending flag
  uint8_t* pu8Header;   // its saved header: the first word counts the unread data bytes
  int32_t* plLockId;    // takes the lock id of every new header (the lock-in pipe), or NULL
  uint16_t u16Version;  // the version this side speaks
  bool blVariable;      // the first bytes that arrive end the read
  int32_t lPipe;        // for the log
  // Set by a failed read: the header's read failed, or it was no frame.
  bool blHeaderFailed;
  bool blBroken;
};

// One read of at most a_u32Size data bytes into a_pvData: from the pending
// frame, else from a new one. *a_pu32Got counts the bytes taken.
EOSSTS FrameRead(FrameReader* a_preader, void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Got);

}  // namespace cosusb
