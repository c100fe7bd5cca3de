// What the shared mappings and their release in OsMemFree have in common.
#pragma once

#include <cstdint>

#include "internal/core/cosmem_impl.h"

namespace cosmem {

// ForceMemoryMap (section 1, tag 131): 0 while there is no configuration.
int64_t SharedForceMemoryMap();
// The system information the mode choice reads (7 the platform family, 8 the
// version index), as fixed answers.
int64_t SharedInfoGetLong(int32_t a_i32Id);
// Whether a view with these mapping flags is written back before it goes.
bool SharedFlushes(uint32_t a_u32MapFlags);
// Whether the mapping is a view of its own file (not of a page-file section
// reached through a link file), so that cutting the file is meaningful.
bool SharedFileBacked(const OsMemSlot* a_posmemslot);

}  // namespace cosmem
