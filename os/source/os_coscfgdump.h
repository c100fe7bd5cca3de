// The configuration dump: one text file ("qxroscfg") with the environment,
// the system information, every configuration value and every folder, for
// support staff. Secrets are written as "****".
#pragma once

#include "os_cosstring.h"

struct OsCfgData;
class COsCfg;

// 0 written or skipped (logging off), 1 no store, file object or
// environment, 259 folder or file could not be created. A NULL folder takes
// LogDirectory.
EOSSTS OsCfgDumpConfiguration(const OsCfgData* a_posdata, const char* a_szFolder);
// The same for a configuration object; without implementation 1.
EOSSTS OsCfgDumpConfiguration(const COsCfg* a_poscfg, const char* a_szFolder);
