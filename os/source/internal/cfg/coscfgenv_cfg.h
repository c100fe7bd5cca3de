// What environment, registry and security read from the system information,
// the process and the environment, each through one function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coscfgenv {

// The group of shared files, folders and objects: the process's own
// (effective) group.
uint32_t SharedGroup();
// The OS enumeration of the system information: this layer counts as the
// current descriptor generation (labels, file security).
int32_t OsEnumeration();
int32_t ProcessorCount();

// The registry's root folder: the test hook's, else $XDG_DATA_HOME (or
// ~/.local/share) + "/qxr-registry". Empty when none can be made.
void RegistryRootFolder(char* a_szOut, size_t a_sizeOut);
// Test hook: points the registry at another folder; NULL goes back to the
// default.
void RegistrySetRootFolder(const char* a_szFolder);

}  // namespace coscfgenv
