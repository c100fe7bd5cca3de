// Feeds outside text to the readers of the bounded text functions: hexadecimal
// numbers, versions, GUIDs, wildcards, trimming, replacing and tokenizing.
// The first bytes choose sizes; the rest is split at the first NUL into two texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "os_cosstring.h"

volatile uint64_t g_u64Sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData < 3) return 0;
  size_t sizeSmall = a_pu8Data[0] % 48 + 1;
  size_t sizeDigits = a_pu8Data[1] % 24;
  bool bFlag = (a_pu8Data[2] & 1) != 0;
  std::string strAll(reinterpret_cast<const char*>(a_pu8Data + 3), a_sizeData - 3);
  size_t sizeSplit = strAll.find('\0');
  std::string strA = strAll.substr(0, sizeSplit);
  std::string strB = sizeSplit == std::string::npos ? std::string() : strAll.substr(sizeSplit + 1);
  strB = strB.substr(0, strB.find('\0'));
  const char* szA = strA.c_str();
  const char* szB = strB.c_str();

  uint64_t u64Sink = 0;
  u64Sink += SStrHexToU32(szA);
  u64Sink += SStrHexToU64(szA);
  u64Sink += SStrHexToPtr(szA);
  u64Sink += SStrHexToU32N(szA, sizeDigits);
  u64Sink += SStrUtf8WideLength(szA);
  u64Sink += SStrIsDigits(szA);

  int32_t ai32[4];
  u64Sink += OsVersionParse(szA, &ai32[0], &ai32[1], &ai32[2], &ai32[3]);
  std::vector<char> small(sizeSmall);
  OsVersionFormat(small.data(), small.size(), bFlag, szA);

  OsGuid guid;
  if (OsGuidFromString(&guid, szA, bFlag)) {
    char sz[39];
    OsGuidToString(sz, sizeof(sz), &guid, bFlag);
    // A well-formed text comes back the same but for the case of its digits.
    if (strcasecmp(sz, szA) != 0) __builtin_trap();
  }

  u64Sink += SStrWildcardMatch(szA, szB);
  u64Sink += SStrWildcardMatch(szB, szA);
  u64Sink += reinterpret_cast<uintptr_t>(StrIstr(szA, szB));
  u64Sink += reinterpret_cast<uintptr_t>(StrNstr(szA, szB, sizeDigits, bFlag));

  std::vector<char> trimmed(sizeSmall);
  if (SStrTrim(trimmed.data(), trimmed.size(), szA) == 0 && std::strlen(trimmed.data()) >= sizeSmall) {
    __builtin_trap();
  }

  // Replace inside a buffer sized from the input, with guard bytes behind it.
  size_t sizeBuf = strA.size() + 1 + sizeDigits;
  std::vector<char> buf(sizeBuf + 16, '#');
  std::memcpy(buf.data(), szA, strA.size() + 1);
  std::string strSearch = strB.substr(0, strB.size() / 2);
  std::string strReplace = strB.substr(strB.size() / 2);
  SStrReplace(buf.data(), sizeBuf, strSearch.c_str(), strReplace.c_str(), bFlag);
  for (size_t i = sizeBuf; i < buf.size(); ++i) {
    if (buf[i] != '#') __builtin_trap();
  }
  if (std::memchr(buf.data(), 0, sizeBuf) == nullptr) __builtin_trap();

  char* szContext = nullptr;
  for (char* szTok = SStrTok(buf.data(), szB, &szContext); szTok != nullptr;
       szTok = SStrTok(nullptr, szB, &szContext)) {
    u64Sink += static_cast<uint64_t>(*szTok);
  }
  g_u64Sink = u64Sink;
  return 0;
}
