// Handler words are found in the handler module's export table.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "internal/cosxmldispatch_impl.h"
#include "os_coslog.h"

// Interim look-up until the file object's exported-callback look-up lands:
// the Itanium name of "static EOSSTS Class::Class_Word(OsXmlCallback*)".
void* CosXmlDispatchGetProc(COsXmlImpl* a_p, const char* a_szName) {
  const char* pcUnderscore = std::strchr(a_szName, '_');
  if (pcUnderscore == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Badly constructed szProcedure...<%s>", a_szName);
    return nullptr;
  }
  char sz[512];
  std::snprintf(sz, sizeof(sz), "_ZN%d%.*s%zu%sEP13OsXmlCallback", static_cast<int>(pcUnderscore - a_szName),
                static_cast<int>(pcUnderscore - a_szName), a_szName, std::strlen(a_szName), a_szName);
  void* pvModule = a_p->m_hmoduleHandlers ? a_p->m_hmoduleHandlers : dlopen(nullptr, RTLD_NOW);
  void* pv = dlsym(pvModule, sz);
  if (pv == nullptr) OSLOG(OS_LOG_ALWAYS, "::GetProcAddress failed...<%s>", sz);
  return pv;
}
