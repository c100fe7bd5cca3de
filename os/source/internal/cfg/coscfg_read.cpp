/*
 * Answers questions about the configuration for code outside the store by passing each one on to
 * the global store g_poscfg, its static information calls or the argument and environment helpers.
 * No state is kept here, and only the look-ups by tag allow for a store that is missing.
 */
#include "internal/core/coscfg_read.h"

#include <cstdlib>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgenv_cfg.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfgprofile.h"
#include "os_cosglobals.h"

namespace coscfgread {

bool Loaded() { return g_poscfg != nullptr && COsCfgImpl::Of(*g_poscfg) != nullptr; }

const char* Get(int32_t a_i32Section, int32_t a_i32Tag) {
  return g_poscfg != nullptr ? g_poscfg->Get(a_i32Section, a_i32Tag) : nullptr;
}

int32_t MainNumber(int32_t a_i32Tag, int32_t a_i32NoStore) {
  if (!Loaded()) return a_i32NoStore;
  // Base 0 reads "0x10" as 16 and "010" as 8; text that is no number gives 0, not a_i32NoStore.
  return static_cast<int32_t>(std::strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag), OsCfgGetEndPointer(), 0));
}

int32_t TlsSecurityLevel() { return OsCfgGetTlsSecurityLevel(); }

int64_t MemAvailablePhysical() { return COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false); }

int64_t MemAvailableVirtual() { return COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false); }

uint32_t SharedGroup() { return coscfgenv::SharedGroup(); }

void PublishArguments(bool a_bPublish) { OsServicesPublishArguments(a_bPublish); }

}  // namespace coscfgread
