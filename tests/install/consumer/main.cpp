// Calls a few of the installed library's public functions (its headers
// included flat, as the package's include folder holds them) and prints what
// they give and where the package says the host program is.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "os_cosencode.h"
#include "os_cosstring.h"

int main() {
  char szText[64];
  if (SStrPrintf(szText, sizeof(szText), "%s-%d", "tavrok", 42) < 0) return 1;
  if (SStrReplace(szText, sizeof(szText), "-", "+", true) != OS_STS_SUCCESS) return 1;

  const uint8_t au8Data[] = {'t', 'a', 'v', 'r', 'o', 'k'};
  char szBase64[16];
  size_t sizeBase64 = 0;
  if (OsMemBase64Encode(szBase64, sizeof(szBase64), &sizeBase64, au8Data, sizeof(au8Data), false) != OS_STS_SUCCESS) {
    return 1;
  }

  char szSha256[65];
  if (OsSha256Hex(szSha256, sizeof(szSha256), "abc", 3) != OS_STS_SUCCESS) return 1;

  printf("string: %s\nbase64: %s (%zu)\nsha256: %s\nhost: %s\n", szText, szBase64, sizeBase64, szSha256,
         TAVROKHOST_PATH);
  return 0;
}
