// Random bytes from the kernel's random source.
#pragma once

#include <cstddef>

namespace osp {

// Fills the whole buffer (getrandom, retried on interruption and short
// answers); 0 or the errno value.
int RandomBytes(void* a_pvOut, size_t a_sizeOut);

}  // namespace osp
