// The memory manager's reads of the configuration store.
#include "internal/cosmem_impl.h"

#include "os_cosglobals.h"

int64_t CosMemCfgGetNumber(int32_t, int32_t, int64_t a_i64Default) {
  // The store does not exist yet: every tag reads as its default.
  if (g_poscfg == nullptr) {
    return a_i64Default;
  }
  return a_i64Default;
}
