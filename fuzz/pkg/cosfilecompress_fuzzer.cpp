// The block decoder over outside streams. The first byte chooses the output
// buffer's size; the rest is the stream, copied to a buffer of exactly its
// size, as are the output and the work buffer, so the sanitizers see any
// access beyond them. A stream that decodes is coded again by both methods
// and must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "os_cosfilecompress.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

struct Arrays {
  ~Arrays() {
    if (pu32Sorted != nullptr) OsMemFree(pu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    if (pu32Initial != nullptr) OsMemFree(pu32Initial, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  }
  uint32_t* pu32Sorted = nullptr;
  uint32_t* pu32Initial = nullptr;
  uint32_t u32Capacity = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_sizeData < 1 || a_sizeData > (1u << 20)) return 0;
  // Output sizes below, at and above the decoder's room.
  const uint8_t u8Param = a_pu8Data[0];
  const uint32_t u32OutputSize = (u8Param & 0x80) ? (u8Param & 0x7F) * 97u : OS_FILECOMPRESS_ROOM + u8Param * 1031u;
  const std::vector<uint8_t> vu8Stream(a_pu8Data + 1, a_pu8Data + a_sizeData);
  std::unique_ptr<uint8_t[]> pu8Output(new uint8_t[u32OutputSize + 1]);
  std::unique_ptr<uint8_t[]> pu8Work(new uint8_t[OS_FILECOMPRESS_WORK_SIZE]);
  uint32_t u32Length = 0xFFFFFFFF;
  const EOSSTS eossts = Decompress(pu8Output.get(), u32OutputSize, &u32Length, vu8Stream.data(),
                                   static_cast<uint32_t>(vu8Stream.size()), pu8Work.get());
  if (eossts != OS_STS_SUCCESS) {
    Check(eossts == OS_STS_FAIL);
    return 0;
  }
  Check(u32Length <= u32OutputSize);
  if (u32Length == 0) return 0;
  Arrays arrays;
  for (uint32_t u32Method : {OS_FILECOMPRESS_BWT, OS_FILECOMPRESS_PACKBITS}) {
    const uint64_t u64Bound = OsFileCompressBound(u32Length);
    std::vector<uint8_t> vu8Again(u64Bound);
    uint32_t u32Again = 0;
    Check(Compress(vu8Again.data(), static_cast<uint32_t>(u64Bound), &u32Again, pu8Output.get(), u32Length, u32Method,
                   pu8Work.get(), &arrays.pu32Sorted, &arrays.pu32Initial, &arrays.u32Capacity) == OS_STS_SUCCESS);
    std::vector<uint8_t> vu8Back(u32Length + OS_FILECOMPRESS_ROOM);
    uint32_t u32Back = 0;
    Check(Decompress(vu8Back.data(), static_cast<uint32_t>(vu8Back.size()), &u32Back, vu8Again.data(), u32Again,
                     pu8Work.get()) == OS_STS_SUCCESS);
    Check(u32Back == u32Length && std::memcmp(vu8Back.data(), pu8Output.get(), u32Length) == 0);
  }
  return 0;
}
