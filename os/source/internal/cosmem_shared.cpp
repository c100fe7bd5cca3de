// Release of tracked file mappings.
#include "internal/cosmem_impl.h"

void CosMemSharedRelease(COsMemImpl* a_posmemimpl, OsMemSlot* a_posmemslot, const char*, int) {
  // Nothing makes mappings yet; forget the slot so it cannot be freed twice.
  a_posmemimpl->Track(OS_MEMTRACKER_REMOVE, nullptr, nullptr, nullptr, nullptr, a_posmemslot);
}
