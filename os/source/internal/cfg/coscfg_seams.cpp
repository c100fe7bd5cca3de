/*
 * Connects the configuration store to its surroundings: each function hands one question to the
 * platform layer, the argument services, or the brand and folder code, and returns the answer in
 * the form the store uses. Nothing is cached here.
 */
#include "internal/cfg/coscfg_seams.h"

#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "osp_env.h"
#include "osp_process.h"
#include "osp_sysinfo.h"

namespace coscfg {

bool EnvGet(const char* a_szName, char* a_szValue, size_t a_sizeValue) {
  if (a_szValue == nullptr || a_sizeValue == 0) {
    return false;
  }
  // Emptied before the look-up, so the caller's old text cannot pass for a value when nothing is
  // written.
  a_szValue[0] = 0;
  // Every result other than 0 counts as not set, whatever its cause.
  return osp::EnvGetInto(a_szName, a_szValue, a_sizeValue, nullptr) == 0;
}

bool DebuggerPresent() { return osp::ProcessIsTraced(); }

void ProgramFileName(char* a_szPath, size_t a_sizePath) { osp::GetProgramPath(a_szPath, a_sizePath); }

// The block's own text: it stays where it is for the process.
const char* OsNameText() { return COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false); }

// The system information loads itself on its first read.
void LoadSystemInformation() {}

void SetBrand(OsCfgData* a_posdata) { OsCfgBrandSet(a_posdata); }

bool UseUsersFolder() { return OsCfgUseUsersFolder(false, nullptr) != 0; }

const char* DrvletApp() { return OsServicesGetEarlySettings()->szDrvletApp; }

EOSSTS SetDirectories(OsCfgData* a_p) { return coscfgdirs::SetDirectories(a_p); }

}  // namespace coscfg
