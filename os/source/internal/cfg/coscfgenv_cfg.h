// What environment, registry and security read from the configuration and
// the system information. There is no configuration yet: each read answers
// the default here, so that the configuration plugs in at one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coscfgenv {

// The group of shared files, folders and objects: the process's own unless a
// setting names another.
uint32_t SharedGroup();
// The OS enumeration of the system information: this layer counts as the
// current descriptor generation (labels, file security).
int32_t OsEnumeration();
int32_t ProcessorCount();

// The registry's root folder: the configured one, else the test hook's, else
// $XDG_DATA_HOME (or ~/.local/share) + "/qxr-registry". Empty when none can
// be made.
void RegistryRootFolder(char* a_szOut, size_t a_sizeOut);
// Test hook: points the registry at another folder; NULL goes back to the
// default.
void RegistrySetRootFolder(const char* a_szFolder);

}  // namespace coscfgenv
