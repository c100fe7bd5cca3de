/*
 * Forwards each call straight to another component, keeping no state.
 */
#include "internal/services/cosservices_cleanup.h"

#include "os_cosfileinuse.h"
#include "os_coslog.h"
#include "os_cosshell.h"
#include "os_cossocket.h"

namespace cosservices {

void ResolveInetFunctions() { OsSocketResolveInetFunctions(); }
void StaticCleanupSockets() { OsSocketTerminateStatic(); }
// Without the leading :: the name would resolve to this function and recurse endlessly.
void FilesInUseStop() { ::FilesInUseStop(); }

void SoundStop() { OsFileSoundStop(); }

}  // namespace cosservices
