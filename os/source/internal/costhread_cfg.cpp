/*
 * Answers a fixed spawn retry count of 3, whatever is configured.
 */
#include "costhread_cfg.h"

int32_t CosThreadCfgSpawnRetry() { return 3; }
