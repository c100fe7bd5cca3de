#include "internal/coslocale_cfg.h"

namespace coslocale {

CfgStandIn s_cfgstandin;

// There is no configuration store yet (g_poscfg stays NULL), so each read
// answers its stand-in; the store's look-up replaces these bodies.
const char* CfgDefaultLanguageOnNoMatch() { return s_cfgstandin.szDefaultLanguageOnNoMatch; }

const char* CfgSupportedLanguages() { return s_cfgstandin.szSupportedLanguages; }

long CfgForceMeasurement() { return s_cfgstandin.lForceMeasurement; }

}  // namespace coslocale
