/*
 * Picks the search suffixes out of resolver configuration text and copies them into the caller's
 * fixed-size slots. DnsSuffixes goes line by line and hands the rest of a matching line to Words,
 * which starts again at the first slot. SystemDnsSuffixes runs the same parser on the file's text
 * and answers 0 when the read fails.
 */
#include "internal/device/cosdnsnics_resolvconf.h"

#include <cstring>

#include "os_cosfileio.h"
#include "os_cosmem.h"

namespace cosdnsnics {

namespace {

constexpr char kBlanks[] = " \t";

size_t Words(const char* a_szFrom, const char* a_szEnd, char (*a_aszSuffix)[kSuffixSize], size_t a_sizeMax) {
  size_t sizeCount = 0;
  const char* sz = a_szFrom;
  while (sz < a_szEnd && sizeCount < a_sizeMax) {
    while (sz < a_szEnd && std::strchr(kBlanks, *sz) != nullptr) sz++;
    const char* szWord = sz;
    while (sz < a_szEnd && std::strchr(kBlanks, *sz) == nullptr) sz++;
    size_t size = static_cast<size_t>(sz - szWord);
    if (size > 0 && szWord[size - 1] == '.') size--;
    // A lone "." has shrunk to nothing by now and takes no slot; 255 characters is the longest
    // that leaves room for the closing zero.
    if (size == 0 || size >= kSuffixSize) continue;
    std::memcpy(a_aszSuffix[sizeCount], szWord, size);
    a_aszSuffix[sizeCount][size] = 0;
    sizeCount++;
  }
  return sizeCount;
}

}  // namespace

size_t DnsSuffixes(const char* a_szText, char (*a_aszSuffix)[kSuffixSize], size_t a_sizeMax) {
  if (a_szText == nullptr || a_aszSuffix == nullptr) return 0;
  size_t sizeCount = 0;
  for (const char* sz = a_szText; *sz != 0;) {
    const char* szEnd = sz + std::strcspn(sz, "\r\n");
    const char* szWord = sz;
    while (szWord < szEnd && std::strchr(kBlanks, *szWord) != nullptr) szWord++;
    for (const char* szKey : {"search", "domain"}) {
      const size_t sizeKey = std::strlen(szKey);
      // The strict > keeps szWord[sizeKey] inside the line: a bare "search" is ignored and the
      // earlier result stays, while "searchx" fails the blank test.
      if (static_cast<size_t>(szEnd - szWord) > sizeKey && std::strncmp(szWord, szKey, sizeKey) == 0 &&
          std::strchr(kBlanks, szWord[sizeKey]) != nullptr) {
        sizeCount = Words(szWord + sizeKey, szEnd, a_aszSuffix, a_sizeMax);
      }
    }
    sz = *szEnd != 0 ? szEnd + 1 : szEnd;
  }
  return sizeCount;
}

size_t SystemDnsSuffixes(char (*a_aszSuffix)[kSuffixSize], size_t a_sizeMax) {
  char* szText = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile("/etc/resolv.conf", &szText, true, 0, &u32Read, -1) != OS_STS_SUCCESS || szText == nullptr)
    return 0;
  const size_t sizeCount = DnsSuffixes(szText, a_aszSuffix, a_sizeMax);
  OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
  return sizeCount;
}

}  // namespace cosdnsnics
