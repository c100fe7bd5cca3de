// The store's folder computation, called when the store fills itself.
#pragma once

#include "os_cosstring.h"

struct OsCfgData;

namespace coscfgdirs {

EOSSTS SetDirectories(OsCfgData* a_posdata);
// Creates and locks the session folder's "log.lock" unless held already.
void TakeLogLock(const char* a_szLogDirectory);

}  // namespace coscfgdirs
