// The memory manager's reads of the configuration store.
#include "internal/core/cosmem_impl.h"

#include <cstdlib>

#include "internal/core/coscfg_read.h"
#include "os_cosglobals.h"

namespace cosmem {

int64_t CfgGetNumber(int32_t a_i32Section, int32_t a_i32Tag, int64_t a_i64Default) {
  // Before the store exists (start-up creates the memory manager first) and
  // for an empty value the default holds.
  if (g_poscfg == nullptr) {
    return a_i64Default;
  }
  const char* szValue = coscfgread::Get(a_i32Section, a_i32Tag);
  if (szValue[0] == 0) {
    return a_i64Default;
  }
  return std::strtoll(szValue, nullptr, 0);
}

}  // namespace cosmem
