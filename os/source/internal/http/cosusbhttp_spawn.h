// Starting a pressed button's program for a reader that has already read
// the entry from a trusted file (cosfiletrust::ReadTrusted).
#pragma once

#include <cstdint>

#include "internal/files/cosfiletrust.h"

namespace cosusbhttp {

// Starts the entry's program, when cosfiletrust::ProgramTrusted believes it,
// as the owner of the file that named it when we are root; 0 flags take the
// default ones.
bool SpawnAsOwner(const char* a_szButton, int32_t a_i32SpawnFlags, const cosfiletrust::Owner& a_owner);

}  // namespace cosusbhttp
