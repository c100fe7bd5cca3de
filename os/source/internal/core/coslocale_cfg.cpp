#include "internal/core/coslocale_cfg.h"

#include <cstdlib>

#include "internal/core/coscfg_read.h"
#include "os_cosglobals.h"

namespace coslocale {

CfgStandIn s_cfgstandin;

// The store's values once it exists; before that (and in tests without one)
// the stand-in holds the tag defaults.
const char* CfgDefaultLanguageOnNoMatch() {
  return g_poscfg ? coscfgread::Get(OS_CFGSECTION_BRAND, OS_CFGTAG_DEFAULTLANGUAGEONNOMATCH)
                  : s_cfgstandin.szDefaultLanguageOnNoMatch;
}

const char* CfgSupportedLanguages() {
  return g_poscfg ? coscfgread::Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SUPPORTEDLANGUAGES)
                  : s_cfgstandin.szSupportedLanguages;
}

long CfgForceMeasurement() {
  if (g_poscfg == nullptr) return s_cfgstandin.lForceMeasurement;
  return std::strtol(coscfgread::Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMEASUREMENT), nullptr, 0);
}

}  // namespace coslocale
