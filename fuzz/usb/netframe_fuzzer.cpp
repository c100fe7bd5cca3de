// Feeds a scanner's byte stream to the network pipes' frame reader, read
// by buffers of sizes the input chooses, in pieces the input chooses.
// Whatever the bytes, a read never brings more than its buffer, and what
// the reads bring together is the frames' data in order: never a header
// read as data, never data of a frame whose header is no frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The reader is the scanner connection's own.
#include "../fuzz_check.h"
#include "internal/usb/cosusb_netframe.h"

namespace {

struct Stream {
  const uint8_t* pu8;
  size_t size;
  size_t at = 0;
  uint32_t u32Piece;  // the most one stream read hands over
};

EOSSTS StreamRead(void* a_pvContext, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Read, bool) {
  Stream* pstream = static_cast<Stream*>(a_pvContext);
  *a_pu32Read = 0;
  if (pstream->at >= pstream->size) return OS_STS_OFFLINE;
  const size_t size = std::min<size_t>({a_u32Size, pstream->u32Piece, pstream->size - pstream->at});
  std::copy(pstream->pu8 + pstream->at, pstream->pu8 + pstream->at + size, a_pu8);
  pstream->at += size;
  *a_pu32Read = uint32_t(size);
  return OS_STS_SUCCESS;
}

uint32_t Le32(const uint8_t* a_pu8) {
  return uint32_t(a_pu8[0]) | uint32_t(a_pu8[1]) << 8 | uint32_t(a_pu8[2]) << 16 | uint32_t(a_pu8[3]) << 24;
}

// The data of the stream's frames up to the first header that is no frame.
std::string FramesData(const uint8_t* a_pu8, size_t a_size) {
  std::string str;
  size_t at = 0;
  while (a_size - at >= cosusb::kFrameHeaderSize) {
    const uint32_t u32Total = Le32(a_pu8 + at);
    const uint16_t u16Version = uint16_t(a_pu8[at + 4] | a_pu8[at + 5] << 8);
    const uint16_t u16Header = uint16_t(a_pu8[at + 6] | a_pu8[at + 7] << 8);
    if (u16Version != cosusb::kFrameVersion || u16Header != cosusb::kFrameHeaderSize ||
        u32Total < cosusb::kFrameHeaderSize || u32Total > cosusb::kFrameTotalMax) {
      break;
    }
    at += cosusb::kFrameHeaderSize;
    const size_t sizeData = std::min<size_t>(u32Total - cosusb::kFrameHeaderSize, a_size - at);
    str.append(reinterpret_cast<const char*>(a_pu8 + at), sizeData);
    at += sizeData;
  }
  return str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData < 4) return 0;
  // Four bytes choose the buffers, the pieces and the variable reads.
  const uint32_t u32BufferBase = 1 + a_pu8Data[0];
  const uint32_t u32BufferStep = a_pu8Data[1];
  Stream stream = {a_pu8Data + 4, a_sizeData - 4, 0, 1u + a_pu8Data[2]};
  const uint8_t u8VariableMask = a_pu8Data[3];

  uint8_t blPending = 0;
  uint8_t au8Header[cosusb::kFrameHeaderSize] = {};
  int32_t lLockId = 0;
  std::string strRead;
  for (uint32_t i = 0; i < 4096; i++) {
    cosusb::FrameReader reader = {};
    reader.pfnRead = &StreamRead;
    reader.pvContext = &stream;
    reader.pblPending = &blPending;
    reader.pu8Header = au8Header;
    reader.plLockId = &lLockId;
    reader.u16Version = cosusb::kFrameVersion;
    reader.blVariable = (u8VariableMask >> (i % 8)) & 1;
    const uint32_t u32Size = u32BufferBase + (u32BufferStep * i) % 512;
    std::vector<uint8_t> vec(u32Size);
    uint32_t u32Got = 0;
    const EOSSTS eossts = cosusb::FrameRead(&reader, vec.data(), u32Size, &u32Got);
    osfuzz::Check(u32Got <= u32Size);
    strRead.append(reinterpret_cast<const char*>(vec.data()), u32Got);
    if (eossts != OS_STS_SUCCESS) break;
    osfuzz::Check(!reader.blBroken && !reader.blHeaderFailed);
  }
  const std::string strFrames = FramesData(stream.pu8, stream.size);
  osfuzz::Check(strRead.size() <= strFrames.size());
  osfuzz::Check(strFrames.compare(0, strRead.size(), strRead) == 0);
  return 0;
}
