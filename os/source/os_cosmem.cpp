// Placeholder: untracked blocks; the tracked memory manager is being written.
#include "os_cosmem.h"

#include <cstdlib>

void* OsMemAlloc(size_t a_sizeBytes, const char*, int, EOSLOGFLAG, bool, const char*) {
  return std::calloc(1, a_sizeBytes + OS_MEM_EXTRA);
}

void OsMemFree(void* a_pvBlock, const char*, int, EOSLOGFLAG, bool) { std::free(a_pvBlock); }

void OsMemLogNew(const char* a_szFile, int a_iLine, void* a_pvObject, size_t a_sizeBytes, const char* a_szName) {
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", a_pvObject, static_cast<int>(a_sizeBytes), a_szName);
  (void)a_szFile;
  (void)a_iLine;
}

void OsMemLogDelete(const char*, int, void* a_pvObject) {
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", a_pvObject);
}

COsMem::COsMem(EOSMEMMETHOD, bool) : m_posmemimpl(nullptr) { g_posmem = this; }
COsMem::~COsMem() { g_posmem = nullptr; }
