/*
 * Builds the common settings folder from g_poscfg, or from s_cfgstandin while there is no store,
 * and forwards the const.ini lookup.
 */
#include "internal/cfg/coscfgprofile_cfg.h"

#include <cstring>

#include "internal/core/cosstring_case.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_cosstring.h"

namespace coscfgprofile {

CfgStandIn s_cfgstandin;

void CommonSettingsFolder(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  const char* szCompany = s_cfgstandin.szCompanyNameShort;
  const char* szSystem = s_cfgstandin.szSystemFolder ? s_cfgstandin.szSystemFolder : "";
  char szSystemFolder[OS_FILE_PATH_SIZE];
  if (g_poscfg != nullptr) {
    szCompany = g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT);
    if (OsCfgGetSpecialFolder(szSystemFolder, sizeof(szSystemFolder), OS_SPECIALFOLDER_SYSTEM) != OS_STS_SUCCESS) {
      szSystemFolder[0] = 0;
    }
    szSystem = szSystemFolder;
  }
  // Every letter case of this name folds to one spelling, since folder names can be
  // case-sensitive; other names keep theirs.
  if (szCompany == nullptr || szCompany[0] == 0 || cosstring::CompareNoCase(szCompany, "vorel") == 0)
    szCompany = "vorel";
  // The chain stops at the first failing step and the output is then emptied, so no half-built
  // path gets out. "/usr/lib" and "VOREL" give "/usr/lib/vorel/common".
  if (SStrCpy(a_szOut, a_sizeOut, szSystem) != 0 || PathAppend(a_szOut, a_sizeOut, szCompany) != 0 ||
      PathAppend(a_szOut, a_sizeOut, "common") != 0) {
    a_szOut[0] = 0;
  }
}

EOSSTS ConstIniPath(char* a_szOut, size_t a_sizeOut, const char* a_szFolder) {
  return OsCfgGetConstIniPath(a_szOut, a_sizeOut, a_szFolder);
}

}  // namespace coscfgprofile
