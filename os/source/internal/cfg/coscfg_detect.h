// Which program hosts the library, from its file name.
#pragma once

#include <cstdint>

namespace coscfg {

// ApplicationTavrokhost or ApplicationTavrok for a module path whose
// file-name part holds "tavrokhost" or "tavrok" (any case); 0 otherwise.
int32_t CfgDetectHost(const char* a_szModule);
// The application flag whose program name equals the file-name part (any
// case, without its extension); 0 for none. a_pbUnits: the image viewer,
// which also changes ForceUnitsBehavior.
int32_t CfgDetectApplication(const char* a_szApplication, bool* a_pbUnits);

}  // namespace coscfg
