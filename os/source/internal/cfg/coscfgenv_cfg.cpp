/*
 * Answers questions about the process and system through osp and COsCfg, and settles the registry
 * root from an override or the environment. The override is shared by its setter and its reader,
 * so both hold s_mutexRoot while they touch it.
 */
#include "internal/cfg/coscfgenv_cfg.h"

#include <cstring>
#include <mutex>
#include <string>

#include "os_coscfg.h"
#include "os_cosstring.h"
#include "osp_env.h"
#include "osp_sysinfo.h"

namespace coscfgenv {

namespace {

std::mutex s_mutexRoot;
std::string s_strRootOverride;

}  // namespace

uint32_t SharedGroup() { return osp::GetEffectiveGroupId(); }

int32_t OsEnumeration() { return COsCfg::InfoGetLong(OS_CFGINFO_OS_ENUM, 0, false); }

int32_t ProcessorCount() { return COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, false); }

void RegistryRootFolder(char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  a_szOut[0] = 0;
  {
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    // A set override wins outright: when it does not fit, the result stays empty and the
    // environment is not tried.
    if (!s_strRootOverride.empty()) {
      if (s_strRootOverride.size() < a_sizeOut) std::strcpy(a_szOut, s_strRootOverride.c_str());
      return;
    }
  }
  std::string str;
  // Index 0 of an empty string reads as NUL, so an empty or relative value falls through to HOME.
  if (osp::EnvGet("XDG_DATA_HOME", &str) && str[0] == '/') {
    str += "/qxr-registry";
  } else if (osp::EnvGet("HOME", &str) && !str.empty() && str[0] == '/') {
    str += "/.local/share/qxr-registry";
  } else {
    return;
  }
  if (str.size() < a_sizeOut) std::strcpy(a_szOut, str.c_str());
}

void RegistrySetRootFolder(const char* a_szFolder) {
  std::lock_guard<std::mutex> lock(s_mutexRoot);
  s_strRootOverride = a_szFolder != nullptr ? a_szFolder : "";
}

}  // namespace coscfgenv
