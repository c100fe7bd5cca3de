// The ring's record logic on a view that another process filled: the input
// is the whole mapping, held in a buffer of exactly its size so the
// sanitizers see any access beyond it. Reads and writes alternate on it; each
// one that succeeds must leave a header that still fits the mapping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The ring's record logic is driven directly.
#include "internal/task/cosringbuffer_ring.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_size) {
  using namespace cosringbuffer;
  if (a_size < kHeader + kRecord || a_size > (1u << 20)) return 0;
  std::vector<uint8_t> vecView(a_pu8Data, a_pu8Data + a_size);
  const uint32_t u32Mapped = static_cast<uint32_t>(a_size);
  // Half the inputs get header numbers within the mapping (but otherwise
  // as they come), so that random bytes reach the records too.
  if ((vecView[kOffCreated] & 0x80) != 0) {
    const uint32_t u32Total = u32Mapped & ~7u;
    const uint32_t u32Area = u32Total - kHeader;
    Put32(&vecView[kOffTotal], u32Total);
    Put32(&vecView[kOffFree], (Get32(&vecView[kOffFree]) % (u32Area + 8)) & ~7u);
    const uint32_t u32Write = kHeader + ((Get32(&vecView[kOffWrite]) % u32Area) & ~7u);
    const uint32_t u32Read = kHeader + ((Get32(&vecView[kOffRead]) % u32Area) & ~7u);
    Put32(&vecView[kOffWrite], u32Write);
    Put32(&vecView[kOffRead], u32Read);
    if (u32Total - u32Read >= kRecord) {
      Put32(&vecView[u32Read + kOffLength], Get32(&vecView[u32Read + kOffLength]) % 128);
      Put32(&vecView[u32Read + kOffDone], Get32(&vecView[u32Read + kOffDone]) % 128);
    }
  }
  uint8_t au8Header[kHeader];
  uint8_t au8Record[kRecord];
  Layout layout{};
  for (uint32_t u32Step = 0; u32Step < 64; ++u32Step) {
    // Sizes from the input itself, so the fuzzer steers them too.
    const uint32_t u32Size = 1 + vecView[(u32Step * 7u) % a_size] * (1u + u32Step % 5u);
    std::memcpy(au8Header, vecView.data(), kHeader);
    (void)PeekRecord(vecView.data(), u32Mapped, au8Header, au8Record);
    std::memcpy(au8Header, vecView.data(), kHeader);
    uint32_t u32Count = 0;
    if (u32Step % 3 == 2) {
      std::vector<uint8_t> vecData(u32Size, static_cast<uint8_t>(u32Step));
      if (WriteRecord(vecView.data(), u32Mapped, au8Header, au8Record, vecData.data(), u32Size, &u32Count) ==
          Result::kDone) {
        Check(u32Count >= 1 && u32Count <= u32Size && CheckHeader(au8Header, u32Mapped, &layout));
        std::memcpy(vecView.data(), au8Header, kHeader);
      }
    } else {
      std::vector<uint8_t> vecOut(u32Size);
      uint32_t u32Left = 0;
      bool bWhole = false;
      if (ReadRecord(vecView.data(), u32Mapped, au8Header, au8Record, vecOut.data(), u32Size, &u32Count, &u32Left,
                     &bWhole) == Result::kDone) {
        Check(u32Count <= u32Size && bWhole == (u32Left == 0) && CheckHeader(au8Header, u32Mapped, &layout));
        std::memcpy(vecView.data(), au8Header, kHeader);
      }
    }
  }
  return 0;
}
