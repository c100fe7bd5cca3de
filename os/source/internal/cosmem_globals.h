// The named process globals: a small list of name, value and destructor
// items with its own spin lock, growing in chunks of 8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmem.h"

constexpr size_t OS_MEM_GLOBALNAME = 128;

struct CosMemGlobalItem {
  char szName[OS_MEM_GLOBALNAME];
  intptr_t value;
  OsMemGlobalDestructor pfndestructor;
};

class CosMemGlobals {
 public:
  // NULL when the memory cannot be had.
  static CosMemGlobals* Create();
  // Runs every destructor with its value (outside the lock, so destructors
  // may use the list's owner), then frees the list.
  static void Destroy(CosMemGlobals* a_pglobals);

  // OS_STS_SUCCESS; OS_STS_FAIL for a duplicate name, OS_STS_BADARG for a
  // name of 128 characters or more, OS_STS_LOWMEMORY.
  EOSSTS Set(const char* a_szName, intptr_t a_value, OsMemGlobalDestructor a_pfndestructor);
  bool Get(const char* a_szName, intptr_t* a_pvalue);

 private:
  CosMemGlobals() = default;

  CosMemGlobalItem* m_pitems = nullptr;
  size_t m_sizeCount = 0;
  size_t m_sizeMax = 0;
  volatile uint32_t m_u32Lock = 0;
};
