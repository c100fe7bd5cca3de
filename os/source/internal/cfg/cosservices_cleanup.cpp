/*
 * Forwards each shut-down or set-up call to its component.
 */
#include "internal/cfg/cosservices_cleanup.h"

#include "os_cosfileinuse.h"
#include "os_coslog.h"
#include "os_cossocket.h"

namespace cosservices {

void ResolveInetFunctions() { OsSocketResolveInetFunctions(); }
void StaticCleanupSockets() { OsSocketTerminateStatic(); }
// The leading :: picks the global function; without it this would call itself endlessly.
void FilesInUseStop() { ::FilesInUseStop(); }

// No sound library exists here.
void SoundStop() { OSTRACE(OS_LOG_TRACE, "sound>>> no sound library here..."); }

}  // namespace cosservices
