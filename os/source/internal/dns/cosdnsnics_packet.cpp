#include "internal/dns/cosdnsnics_packet.h"

#include "os_cossocketinfo.h"

namespace cosdnsnics {

uint32_t AnswerCast(const uint8_t* a_pb, size_t a_size) {
  if (a_pb == nullptr) return kOsSocketInfoCastMulticast;
  size_t sizeAt = 12;
  while (sizeAt < a_size && a_pb[sizeAt] != 0) sizeAt += size_t(a_pb[sizeAt]) + 1;
  // sizeAt: the name's zero byte; the type and the class follow it.
  if (sizeAt < a_size && a_size - sizeAt > 4 && (a_pb[sizeAt + 3] & 0x80) != 0) return kOsSocketInfoCastUnicast;
  return kOsSocketInfoCastMulticast;
}

}  // namespace cosdnsnics
