/*
 * Fetches single facts from the environment, the configuration and the process list. The functions
 * that fill a buffer empty it when the string call reports failure, so callers see either the full
 * text or none.
 */
#include "internal/cfg/coscfginfo_cfg.h"

#include <string>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosstring.h"
#include "osp_env.h"
#include "osp_process.h"
#include "osp_thread.h"

namespace coscfginfo {

// The pointer refers to this thread's one buffer, so the next call on the same thread, for
// whatever name, can invalidate it.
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
  uint64_t u64First = 0;
  // The lowest process id counts as the first; a failed search answers false.
  return osp::ProcessFindLowestByName(a_szName, &u64First) == 0 && u64First == osp::GetCurrentProcessId();
}

}  // namespace coscfginfo
