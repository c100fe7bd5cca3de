// What the child-process half reads from the configuration; the defaults
// without a store (g_poscfg NULL) or a value.
#pragma once

#include <cstdint>

namespace costhread {

// ForceSpawnRetry: how often a spawn is tried (default 3).
int32_t CfgSpawnRetry();

}  // namespace costhread
