/*
 * Reads the spawn retry count, in decimal, octal or 0x form; a text that is no number gives 0.
 */
#include "costhread_cfg.h"

#include <cstdlib>

#include "internal/core/coscfg_read.h"
#include "os_cosglobals.h"

namespace costhread {

int32_t CfgSpawnRetry() {
  if (g_poscfg == nullptr) return 3;  // the tag's default
  const char* szValue = coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY);
  return szValue[0] ? static_cast<int32_t>(std::strtol(szValue, nullptr, 0)) : 3;
}

}  // namespace costhread
