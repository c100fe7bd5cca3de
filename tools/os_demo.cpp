// A small program over the core runtime: brings up the memory manager and the
// log, uses the bounded texts, codecs and tracked memory, and shows the log it
// wrote. Usage: os_demo [log folder]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os_coslog.h"
#include "os_cosencode.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "demo-log";
  const std::string path = folder + "/os_demo.log";

  COsMem* posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);  // stores itself in g_posmem
  std::remove(path.c_str());
  // Traces on (1), flushed to disk line by line (4).
  g_poslog = new COsLog("os_demo", path.c_str(), 0x5, nullptr);
  (void)posmem;

  char szText[64];
  SStrCpy(szText, sizeof(szText), "  scanner ready  ");
  char szTrimmed[32];
  SStrTrim(szTrimmed, sizeof(szTrimmed), szText);
  std::printf("trimmed:     <%s>\n", szTrimmed);

  char szSmall[8];
  if (SStrCpy(szSmall, sizeof(szSmall), "far too long") != 0) {
    std::printf("bounded:     a copy too long for 8 bytes was refused\n");
  }

  char szB64[64];
  size_t sizeB64 = 0;
  OsMemBase64Encode(szB64, sizeof(szB64), &sizeB64, reinterpret_cast<const uint8_t*>(szTrimmed),
                    std::char_traits<char>::length(szTrimmed), false);
  std::printf("base64:      %s\n", szB64);

  char szSha[65 + 1];
  OsSha256Hex(szSha, sizeof(szSha), "abc", 3);
  std::printf("sha-256:     %s\n", szSha);

  char szVersion[32];
  OsVersionFormat(szVersion, sizeof(szVersion), true, "05020003");
  std::printf("version:     %s\n", szVersion);

  void* pv = OsMemAlloc(1000, __FILE__, __LINE__, OS_LOG_MEM, true, "demo block");
  std::printf("tracked:     %d block(s), %llu bytes\n", g_posmem->GetCurrentCount(),
              static_cast<unsigned long long>(g_posmem->GetCurrentBytes()));
  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
  std::printf("after free:  %d block(s)\n", g_posmem->GetCurrentCount());

  OSLOG(OS_LOG_ALWAYS, "demo>>> done...");
  delete g_poslog;  // clears g_poslog
  delete g_posmem;  // clears g_posmem

  std::printf("\n--- %s ---\n", path.c_str());
  FILE* pf = std::fopen(path.c_str(), "rb");
  if (pf == nullptr) {
    std::printf("(no log written)\n");
    return 1;
  }
  char szLine[4096];
  while (std::fgets(szLine, sizeof(szLine), pf) != nullptr) {
    std::fputs(szLine, stdout);
  }
  std::fclose(pf);
  return 0;
}
