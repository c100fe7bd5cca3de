// The module whose export table holds the callbacks, and the debugger check.
#include "internal/cfg/coscfg_seams.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"

namespace {

bool s_bModuleDecided = false;
bool s_bHostModule = false;

void DecideModule() {
  if (s_bModuleDecided) return;
  s_bModuleDecided = true;
  // The program's handle is NULL here (module file name and symbol look-up
  // both read NULL as the program), so anything else was stored by a host.
  s_bHostModule = g_hmodule != nullptr;
}

}  // namespace

void* OsCfgGetModuleHandle() {
  DecideModule();
  return g_hmodule;
}

bool OsCfgHasHostModule() {
  DecideModule();
  return s_bHostModule;
}

bool OsCfgIsDebuggerPresent() { return coscfg::DebuggerPresent(); }
