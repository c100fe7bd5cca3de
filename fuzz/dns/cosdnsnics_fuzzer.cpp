// The adapter layer's look at every received datagram: the answer kind is
// read from the first name and class, within the datagram's bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The look is internal: the layer makes it before handing the datagram on.
#include "internal/dns/cosdnsnics_packet.h"
#include "os_cossocketinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  // A copy of exactly the size, so that a read past it is caught.
  std::vector<uint8_t> v(a_pu8Data, a_pu8Data + a_sizeData);
  const uint32_t u32 = cosdnsnics::AnswerCast(v.data(), v.size());
  if (u32 != kOsSocketInfoCastMulticast && u32 != kOsSocketInfoCastUnicast) std::abort();
  return 0;
}
