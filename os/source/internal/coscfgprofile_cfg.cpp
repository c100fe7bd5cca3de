/*
 * Works out the common settings folder from s_cfgstandin, and finds a folder's const.ini, renaming
 * a const.ini.txt to it where needed.
 */
#include "internal/coscfgprofile_cfg.h"

#include <strings.h>

#include <cstring>

#include "os_cosfileops.h"

namespace coscfgprofile {

CfgStandIn s_cfgstandin;

void CommonSettingsFolder(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  const char* szCompany = s_cfgstandin.szCompanyNameShort;
  // The comparison ignores case, so VOREL also ends up as the lower-case folder; Linux folder
  // names are usually case-sensitive.
  if (szCompany == nullptr || szCompany[0] == 0 || ::strcasecmp(szCompany, "vorel") == 0) szCompany = "vorel";
  if (SStrCpy(a_szOut, a_sizeOut, s_cfgstandin.szSystemFolder ? s_cfgstandin.szSystemFolder : "") != 0 ||
      PathAppend(a_szOut, a_sizeOut, szCompany) != 0 || PathAppend(a_szOut, a_sizeOut, "common") != 0) {
    a_szOut[0] = 0;
  }
}

EOSSTS ConstIniPath(char* a_szOut, size_t a_sizeOut, const char* a_szFolder) {
  if (a_szOut == nullptr || a_sizeOut == 0 || a_szFolder == nullptr || a_szFolder[0] == 0) return OS_STS_BADARG;
  char szPath[OS_FILE_PATH_SIZE];
  char szTxt[OS_FILE_PATH_SIZE];
  if (SStrCpy(szPath, sizeof(szPath), a_szFolder) != 0 || PathAppend(szPath, sizeof(szPath), "const.ini") != 0 ||
      SStrPrintf(szTxt, sizeof(szTxt), "%s.txt", szPath) < 0) {
    a_szOut[0] = 0;
    return OS_STS_FAIL;
  }
  const char* szAnswer = szPath;
  // The .txt file is moved only when const.ini is absent, and is answered itself when the move
  // fails. With neither present the const.ini path is answered, so success does not prove that a
  // file exists.
  if (!OsFileExists(szPath) && OsFileExists(szTxt) && OsFileMove(szTxt, szPath) != 0) szAnswer = szTxt;
  return SStrCpy(a_szOut, a_sizeOut, szAnswer) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

}  // namespace coscfgprofile
