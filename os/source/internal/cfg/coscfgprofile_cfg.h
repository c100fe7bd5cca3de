// What the profiles and the common settings file take from the
// configuration, each behind one function. Without a store (g_poscfg NULL)
// they answer the stand-ins below.
#pragma once

#include <cstddef>

#include "os_cossts.h"

namespace coscfgprofile {

// The folder of the common settings file: the system folder, the company
// folder (the brand's short name, lower-cased when it is "vorel" in any
// case, "vorel" when there is none) and "common".
void CommonSettingsFolder(char* a_szOut, size_t a_sizeOut);
// A folder's "const.ini": when only the name with ".txt" appended exists it
// is renamed to "const.ini", and answered as it is when the rename fails.
EOSSTS ConstIniPath(char* a_szOut, size_t a_sizeOut, const char* a_szFolder);

// Stand-ins answered while g_poscfg is NULL (tests set them).
struct CfgStandIn {
  const char* szSystemFolder = "/usr/lib";
  const char* szCompanyNameShort = "";
};
extern CfgStandIn s_cfgstandin;

// Forgets the TLS security level decided once per process, so a test can
// start over.
void ResetProcessState();

}  // namespace coscfgprofile
