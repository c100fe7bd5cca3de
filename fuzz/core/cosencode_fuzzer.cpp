// The decoders of outside text: Base64 into destinations of every size,
// percent decoding, the pattern search and the string decryption. The first
// byte chooses the target and a parameter; the rest is the input. Buffers are
// exactly as large as stated, so the sanitizers see any write beyond them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosencode.h"
#include "os_cosmem.h"
#include "../fuzz_check.h"

namespace {

using osfuzz::Check;

void FuzzBase64(const uint8_t* a_pu8, size_t a_size, uint8_t a_u8Param) {
  const char* sz = reinterpret_cast<const char*>(a_pu8);
  // Destination sizes around what the text needs, and the tiny ones.
  const size_t sizeNeed = a_size / 4 * 3;
  const size_t asizeDst[] = {1,
                             2,
                             3,
                             static_cast<size_t>(a_u8Param % 16) + 1,
                             sizeNeed > 0 ? sizeNeed - 1 : 1,
                             sizeNeed > 0 ? sizeNeed : 1,
                             sizeNeed + 1};
  for (size_t sizeDst : asizeDst) {
    std::vector<uint8_t> dst(sizeDst);
    size_t sizeOut = 0;
    if (OsMemBase64Decode(dst.data(), dst.size(), &sizeOut, sz, a_size) == OS_STS_SUCCESS) {
      Check(sizeOut <= sizeDst && sizeOut <= sizeNeed);
      // Whatever was decoded encodes again, into whole groups of four.
      std::vector<char> enc(sizeOut / 3 * 4 + 5);
      size_t sizeEnc = 0;
      Check(OsMemBase64Encode(enc.data(), enc.size(), &sizeEnc, dst.data(), sizeOut, false) == OS_STS_SUCCESS);
      Check(sizeEnc == (sizeOut + 2) / 3 * 4);
    }
  }
}

void FuzzUrl(const uint8_t* a_pu8, size_t a_size, uint8_t a_u8Param) {
  const char* sz = reinterpret_cast<const char*>(a_pu8);
  const size_t sizeDst = (a_u8Param & 1) ? a_size : a_size + 1;
  std::vector<uint8_t> dst(sizeDst > 0 ? sizeDst : 1);
  size_t sizeOut = 0;
  Check(OsMemUrlDecode(dst.data(), dst.size(), &sizeOut, sz, a_size) == OS_STS_SUCCESS);
  Check(sizeOut <= a_size);
  // A destination one short is refused without a write.
  if (a_size > 0) {
    std::vector<uint8_t> small(a_size - 1 > 0 ? a_size - 1 : 1);
    if (small.size() < a_size) {
      Check(OsMemUrlDecode(small.data(), small.size(), nullptr, sz, a_size) == OS_STS_LOWMEMORY);
    }
  }
  // Encoding the bytes and decoding again gives them back.
  std::vector<char> enc(sizeOut * 3 + 1);
  size_t sizeEnc = 0;
  Check(OsMemUrlEncode(enc.data(), enc.size(), &sizeEnc, dst.data(), sizeOut) == OS_STS_SUCCESS);
  std::vector<uint8_t> back(sizeEnc + 1);
  size_t sizeBack = 0;
  Check(OsMemUrlDecode(back.data(), back.size(), &sizeBack, enc.data(), sizeEnc) == OS_STS_SUCCESS);
  Check(sizeBack == sizeOut && std::memcmp(back.data(), dst.data(), sizeOut) == 0);
}

void FuzzFind(const uint8_t* a_pu8, size_t a_size, uint8_t a_u8Param) {
  // The pattern is the first part, the buffer the rest, each in its own block.
  const size_t sizePattern = a_size > 0 ? a_u8Param % (a_size + 1) : 0;
  std::vector<uint8_t> pattern(a_pu8, a_pu8 + sizePattern);
  std::vector<uint8_t> buffer(a_pu8 + sizePattern, a_pu8 + a_size);
  pattern.reserve(1);
  buffer.reserve(1);
  const uint64_t u64Start = buffer.empty() ? 0 : a_u8Param % buffer.size();
  const uint64_t u64Pos = OsMemFind(buffer.data(), u64Start, buffer.size(), pattern.data(), pattern.size());
  if (u64Pos != OS_MEMFIND_NOTFOUND && !pattern.empty()) {
    Check(u64Pos >= u64Start && u64Pos + pattern.size() <= buffer.size());
    Check(std::memcmp(buffer.data() + u64Pos, pattern.data(), pattern.size()) == 0);
  }
}

void FuzzDecrypt(const uint8_t* a_pu8, size_t a_size, uint8_t a_u8Param) {
  std::vector<uint8_t> data(a_pu8, a_pu8 + a_size);
  data.reserve(1);
  uint8_t* pu8Out = nullptr;
  size_t sizeOut = 0;
  const size_t sizeBlock = static_cast<size_t>(a_u8Param % 32);  // 0 is refused
  if (OsCryptDecrypt(&pu8Out, &sizeOut, data.data(), data.size(), "fuzz", sizeBlock) == OS_STS_SUCCESS) {
    Check(pu8Out != nullptr && sizeOut <= a_size && sizeOut % sizeBlock == 0);
    Check(std::strlen(reinterpret_cast<char*>(pu8Out)) <= a_size);
    OsMemFree(pu8Out, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_sizeData < 1) return 0;
  const uint8_t u8Select = a_pu8Data[0];
  // Each target gets its own copy, so reading past the input is caught.
  std::vector<uint8_t> input(a_pu8Data + 1, a_pu8Data + a_sizeData);
  input.shrink_to_fit();
  const uint8_t* pu8 = input.empty() ? reinterpret_cast<const uint8_t*>("") : input.data();
  const uint8_t u8Param = static_cast<uint8_t>(u8Select >> 2);
  switch (u8Select & 3) {
    case 0: FuzzBase64(pu8, input.size(), u8Param); break;
    case 1: FuzzUrl(pu8, input.size(), u8Param); break;
    case 2: FuzzFind(pu8, input.size(), u8Param); break;
    default: FuzzDecrypt(pu8, input.size(), u8Param); break;
  }
  return 0;
}
