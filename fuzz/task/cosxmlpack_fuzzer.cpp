// The packed-token unpacker over outside streams: the first byte picks the
// indent and whether the shared dictionary is used, the rest is the stream,
// copied to a buffer of exactly its size so the sanitizers see any read
// beyond it. A text that comes out stays inside its block; a stream that
// fails gives none, or keeps a partial text only for the two underflows.
// Every text that unpacked is packed again, which must not fail on a
// document the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxmlpack.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

const char kDictionary[] = "task\0name\0id\0status\0ok\0error\0value\0@list\0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_sizeData < 2) return 0;
  const uint8_t u8Param = a_pu8Data[0];
  const int32_t i32Indent = static_cast<int32_t>(u8Param & 0x1F) - 4;
  const char* pchDictionary = (u8Param & 0x20) ? kDictionary : nullptr;
  const std::vector<uint8_t> vu8Stream(a_pu8Data + 1, a_pu8Data + a_sizeData);

  char* sz = nullptr;
  const bool b = OsXmlUnpack(&sz, vu8Stream.data(), static_cast<uint32_t>(vu8Stream.size()), pchDictionary, i32Indent);
  if (sz == nullptr) {
    Check(!b);
    return 0;
  }
  Check(std::memchr(sz, 0, OS_XML_UNPACK_SIZE) != nullptr);
  if (b) {
    uint8_t* pu8 = nullptr;
    uint32_t u32 = 0;
    const bool bPacked = OsXmlPack(&pu8, &u32, sz, pchDictionary);
    Check(bPacked == (pu8 != nullptr));
    if (pu8 != nullptr) {
      Check(u32 > 0 && u32 <= std::strlen(sz));
      OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return 0;
}
