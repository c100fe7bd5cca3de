/*
 * Keeps named values with their destructors in one heap array behind a spin lock. Set appends and
 * Get searches from the start; single items are not removed, so everything stays until Destroy. No
 * other thread may still use the object when Destroy is called, as it ends by freeing the lock
 * itself.
 */
#include "internal/cosmem_globals.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "os_cossync.h"

namespace {
constexpr size_t kChunk = 8;
}

CosMemGlobals* CosMemGlobals::Create() {
  void* pv = std::calloc(1, sizeof(CosMemGlobals));
  if (pv == nullptr) {
    return nullptr;
  }
  // The object is built in place in calloc memory, so Destroy pairs it with an explicit destructor
  // call and free, not delete.
  return new (pv) CosMemGlobals();
}

void CosMemGlobals::Destroy(CosMemGlobals* a_pglobals) {
  if (a_pglobals == nullptr) {
    return;
  }
  OsSyncSpinLock(&a_pglobals->m_u32Lock);
  // The array is detached under the lock, so a destructor that calls Get finds an empty list and
  // does not wait for a lock held by its own thread.
  CosMemGlobalItem* pitems = a_pglobals->m_pitems;
  const size_t sizeCount = a_pglobals->m_sizeCount;
  a_pglobals->m_pitems = nullptr;
  a_pglobals->m_sizeCount = 0;
  a_pglobals->m_sizeMax = 0;
  OsSyncSpinUnlock(&a_pglobals->m_u32Lock);
  for (size_t i = 0; i < sizeCount; ++i) {
    if (pitems[i].pfndestructor != nullptr) {
      pitems[i].pfndestructor(pitems[i].value);
    }
  }
  std::free(pitems);
  a_pglobals->~CosMemGlobals();
  std::free(a_pglobals);
}

EOSSTS CosMemGlobals::Set(const char* a_szName, intptr_t a_value, OsMemGlobalDestructor a_pfndestructor) {
  if (a_szName == nullptr || std::strlen(a_szName) >= OS_MEM_GLOBALNAME) {
    return OS_STS_BADARG;
  }
  OsSyncSpinLock(&m_u32Lock);
  for (size_t i = 0; i < m_sizeCount; ++i) {
    if (std::strcmp(m_pitems[i].szName, a_szName) == 0) {
      OsSyncSpinUnlock(&m_u32Lock);
      return OS_STS_FAIL;
    }
  }
  // The ninth item grows the array from 8 to 16. realloc may move it, so no item pointer may be
  // kept past the unlock; Get copies the value out for that reason.
  if (m_sizeCount == m_sizeMax) {
    const size_t sizeMax = m_sizeMax + kChunk;
    void* pv = std::realloc(m_pitems, sizeMax * sizeof(CosMemGlobalItem));
    if (pv == nullptr) {
      OsSyncSpinUnlock(&m_u32Lock);
      return OS_STS_LOWMEMORY;
    }
    m_pitems = static_cast<CosMemGlobalItem*>(pv);
    std::memset(m_pitems + m_sizeMax, 0, kChunk * sizeof(CosMemGlobalItem));
    m_sizeMax = sizeMax;
  }
  CosMemGlobalItem& item = m_pitems[m_sizeCount++];
  // The name has at most 127 characters, so clearing all 128 bytes leaves its terminator in place.
  std::memset(item.szName, 0, sizeof(item.szName));
  std::memcpy(item.szName, a_szName, std::strlen(a_szName));
  item.value = a_value;
  item.pfndestructor = a_pfndestructor;
  OsSyncSpinUnlock(&m_u32Lock);
  return OS_STS_SUCCESS;
}

bool CosMemGlobals::Get(const char* a_szName, intptr_t* a_pvalue) {
  OsSyncSpinLock(&m_u32Lock);
  for (size_t i = 0; i < m_sizeCount; ++i) {
    if (std::strcmp(m_pitems[i].szName, a_szName) == 0) {
      *a_pvalue = m_pitems[i].value;
      OsSyncSpinUnlock(&m_u32Lock);
      return true;
    }
  }
  OsSyncSpinUnlock(&m_u32Lock);
  return false;
}
