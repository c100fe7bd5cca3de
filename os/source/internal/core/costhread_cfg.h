// What the child-process half reads from the configuration. There is no
// configuration yet: the defaults are answered here.
#pragma once

#include <cstdint>

// ForceSpawnRetry: how often a spawn is tried (default 3).
int32_t CosThreadCfgSpawnRetry();
