#include "internal/cfg/coscfginfo_cfg.h"

#include <dirent.h>

#include <string>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "osp_env.h"
#include "os_cosstring.h"

namespace coscfginfo {

const char* GetEnv(const char* a_szName) {
  // A copy per thread: the environment may change behind a pointer into it.
  thread_local std::string t_strValue;
  return osp::EnvGet(a_szName, &t_strValue) ? t_strValue.c_str() : nullptr;
}

void ServiceName(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  a_szOut[0] = 0;
  if (g_poscfg != nullptr &&
      SStrCpy(a_szOut, a_sizeOut, g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME)) != 0) {
    a_szOut[0] = 0;
  }
}

void CommonSettingsPath(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  // The system folder stands at /usr/lib here.
  if (SStrPrintf(a_szOut, a_sizeOut, "%s/%s/common/const.ini", "/usr/lib", "vorel") < 0) a_szOut[0] = 0;
}

bool FirstProcessIsSelf(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0) return false;
  DIR* pdir = ::opendir("/proc");
  if (pdir == nullptr) return false;
  long lFirst = -1;
  while (struct dirent* pdirent = ::readdir(pdir)) {
    if (!SStrIsDigits(pdirent->d_name)) continue;
    const long lPid = std::strtol(pdirent->d_name, nullptr, 10);
    char szPath[64], szComm[64] = "";
    std::snprintf(szPath, sizeof(szPath), "/proc/%ld/comm", lPid);
    FILE* pfile = std::fopen(szPath, "re");
    if (pfile == nullptr) continue;
    if (std::fgets(szComm, sizeof(szComm), pfile) == nullptr) szComm[0] = 0;
    std::fclose(pfile);
    szComm[std::strcspn(szComm, "\n")] = 0;
    // The kernel keeps 15 characters of the name.
    if (std::strncmp(szComm, a_szName, 15) == 0 && (lFirst < 0 || lPid < lFirst)) lFirst = lPid;
  }
  ::closedir(pdir);
  return lFirst == static_cast<long>(::getpid());
}

}  // namespace coscfginfo
