// The library-wide 32-bit spin lock: 0 free, 1 held; not re-entrant and with
// no owner. Meant for sections of a few instructions.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

EOSSTS OsSyncSpinLock(volatile uint32_t* a_pu32Lock);
// OS_STS_BUSY when already held.
EOSSTS OsSyncSpinLockNoWait(volatile uint32_t* a_pu32Lock);
void OsSyncSpinUnlock(volatile uint32_t* a_pu32Lock);
