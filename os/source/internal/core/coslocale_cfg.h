// The configuration values the locale reads, each behind one function.
// Without a store (g_poscfg NULL) they answer the stand-in values below,
// which start at the tag defaults.
#pragma once

namespace coslocale {

// Brand section: a language code, empty when unset.
const char* CfgDefaultLanguageOnNoMatch();
// Brand section: ','-separated language codes, empty for "all allowed".
const char* CfgSupportedLanguages();
// 0 ask the system, 1 metric, 2 US customary.
long CfgForceMeasurement();

// Stand-ins answered while g_poscfg is NULL (tests set them).
struct CfgStandIn {
  const char* szDefaultLanguageOnNoMatch = "";
  const char* szSupportedLanguages = "";
  long lForceMeasurement = 0;
};
extern CfgStandIn s_cfgstandin;

// Forgets what the process computed once (default language, first table
// reset, the built language XML) so a test can start over.
void ResetProcessState();

}  // namespace coslocale
