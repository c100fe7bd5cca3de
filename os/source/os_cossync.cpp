#include "os_cossync.h"

#include <sched.h>

EOSSTS OsSyncSpinLock(volatile uint32_t* a_pu32Lock) {
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(a_pu32Lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return OS_STS_SUCCESS;
    }
    ::sched_yield();
  }
}

EOSSTS OsSyncSpinLockNoWait(volatile uint32_t* a_pu32Lock) {
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(a_pu32Lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return OS_STS_SUCCESS;
  }
  return OS_STS_BUSY;
}

void OsSyncSpinUnlock(volatile uint32_t* a_pu32Lock) {
  __atomic_exchange_n(a_pu32Lock, 0u, __ATOMIC_RELEASE);
}
