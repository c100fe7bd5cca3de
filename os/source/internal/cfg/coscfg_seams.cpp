#include "internal/cfg/coscfg_seams.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgdirs.h"
#include "osp_env.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"

namespace coscfg {

bool EnvGet(const char* a_szName, char* a_szValue, size_t a_sizeValue) {
  if (a_szValue == nullptr || a_sizeValue == 0) {
    return false;
  }
  a_szValue[0] = 0;
  return osp::EnvGetInto(a_szName, a_szValue, a_sizeValue, nullptr) == 0;
}

bool DebuggerPresent() {
  char szStatus[4096];
  FILE* pfile = std::fopen("/proc/self/status", "re");
  if (pfile == nullptr) {
    return false;
  }
  bool bTraced = false;
  while (std::fgets(szStatus, sizeof(szStatus), pfile) != nullptr) {
    if (std::strncmp(szStatus, "TracerPid:", 10) == 0) {
      bTraced = std::strtol(szStatus + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(pfile);
  return bTraced;
}

void ProgramFileName(char* a_szPath, size_t a_sizePath) {
  ssize_t ssize = readlink("/proc/self/exe", a_szPath, a_sizePath - 1);
  if (ssize < 0) {
    ssize = 0;
  }
  a_szPath[ssize] = 0;
}

// The block's own text: it stays where it is for the process.
const char* OsNameText() { return COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false); }

void LoadSystemInformation() {}

void SetBrand(OsCfgData* a_posdata) { OsCfgBrandSet(a_posdata); }

bool UseUsersFolder() { return OsCfgUseUsersFolder(false, nullptr) != 0; }

const char* DrvletApp() { return ""; }

EOSSTS SetDirectories(OsCfgData* a_p) { return coscfgdirs::SetDirectories(a_p); }

}  // namespace coscfg
