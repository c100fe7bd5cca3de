// GUID creation: 16 random bytes from the kernel, marked as a version-4
// (random) GUID of the standard variant.
#pragma once

#include "os_cosstring.h"

namespace osp {

// False when the kernel gives no random bytes; the last error then holds errno.
bool GuidCreate(OsGuid* a_posguid);

}  // namespace osp
