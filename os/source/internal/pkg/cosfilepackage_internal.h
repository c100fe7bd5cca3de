// The package operations behind COsFile's members.
#pragma once

#include "os_cosfile.h"
#include "os_cosfilepackage.h"

namespace cosfilepackage {

EOSSTS Package(const char* a_szPackage, const char* a_szSource, bool a_bIncludeImages, uint32_t a_u32Mode,
               bool a_bRecurse, uint32_t a_u32Method, const char* a_szRoot);
// The callback has the type that the log-package writer calls for its progress; there, a status
// other than OS_STS_SUCCESS stops the work.
EOSSTS Unpackage(const char* a_szDestination, const char* a_szPackage, bool a_bKeepExisting,
                 OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress, bool a_bDump);

}  // namespace cosfilepackage
