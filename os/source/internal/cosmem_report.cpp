// The memory report file written when an allocation fails.
#include "internal/cosmem_impl.h"

void DumpSystem(const char*) {
  // Not written yet: the report needs the file and configuration components.
}
