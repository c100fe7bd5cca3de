// The configuration dump: one text file ("qxroscfg") with the environment,
// the system information, every configuration value and every folder, for
// support staff. Secrets are written as "****".
#pragma once

#include "os_cossts.h"

struct OsCfgData;
class COsCfg;

// OS_STS_SUCCESS written or skipped (logging off), OS_STS_FAIL no store,
// file object or environment, OS_STS_FILE_CREATEFAILED folder or file could
// not be created. A NULL folder takes LogDirectory.
EOSSTS OsCfgDumpConfiguration(const OsCfgData* a_posdata, const char* a_szFolder);
// The same for a configuration object; without implementation OS_STS_FAIL.
EOSSTS OsCfgDumpConfiguration(const COsCfg* a_poscfg, const char* a_szFolder);
