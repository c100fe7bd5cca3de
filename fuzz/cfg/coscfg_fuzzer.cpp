// Feeds outside text to the const.ini reader: the input is written to a
// private temporary file and read into a store whose values must all stay
// terminated texts inside the buffer, with no line break and no leading blank.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The store's data is driven directly.
#include "internal/cfg/coscfg_impl.h"
#include "os_cosmem.h"

namespace {

struct FuzzState {
  COsMem* posmem;
  COsCfgImpl* pimpl;
  char szFile[64];
};

FuzzState* State() {
  static FuzzState* s_p = [] {
    FuzzState* p = new FuzzState();
    p->posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
    p->pimpl = new COsCfgImpl("fuzz", OS_CFGENTITY_NONE);
    const char* szTmp = std::getenv("TMPDIR");
    std::snprintf(p->szFile, sizeof(p->szFile), "%s/coscfgfuzzXXXXXX",
                  szTmp && std::strlen(szTmp) < 40 ? szTmp : "/tmp");
    const int fd = mkstemp(p->szFile);
    if (fd < 0) __builtin_trap();
    close(fd);
    std::atexit([] { unlink(State()->szFile); });
    return p;
  }();
  return s_p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  FuzzState* p = State();
  FILE* pfile = std::fopen(p->szFile, "wb");
  if (pfile == nullptr) return 0;
  if (a_sizeData != 0) std::fwrite(a_pu8Data, 1, a_sizeData, pfile);
  std::fclose(pfile);

  OsCfgData* pdata = p->pimpl->Data();
  std::memset(pdata->OsCfgValueTable, 0, sizeof(pdata->OsCfgValueTable));
  std::memset(pdata->m_szFileData, 0x55, sizeof(pdata->m_szFileData));
  if (p->pimpl->ReadConstIni(p->szFile, pdata->m_szFileData) != OS_STS_SUCCESS) __builtin_trap();

  const char* szBegin = pdata->m_szFileData;
  const char* szEnd = szBegin + sizeof(pdata->m_szFileData);
  for (int32_t s = 1; s < OS_CFG_SECTIONS; ++s) {
    for (int32_t t = 1; t < OS_CFG_TAGS; ++t) {
      const char* sz = p->pimpl->Get(s, t);
      if (sz == nullptr) __builtin_trap();
      if (sz[0] == 0) continue;
      if (sz < szBegin || sz >= szEnd) __builtin_trap();
      if (sz[0] == ' ' || sz[0] == '\t') __builtin_trap();
      const void* pvNul = std::memchr(sz, 0, size_t(szEnd - sz));
      if (pvNul == nullptr) __builtin_trap();
      if (std::strpbrk(sz, "\r\n") != nullptr) __builtin_trap();
    }
  }
  return 0;
}
