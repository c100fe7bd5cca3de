// The configuration store as the groups below it read it. The store belongs
// to the cfg group, which defines these, so that memory, the log, threads,
// files and sockets read their settings without including what is above them.
#pragma once

#include <cstdint>

#include "os_coscfgtag.h"

namespace coscfgread {

// A store with its implementation (g_poscfg set and loaded).
bool Loaded();

// The value of a tag in a section as the store's Get answers it ("" with a
// store but no implementation); nullptr without a store (g_poscfg NULL).
const char* Get(int32_t a_i32Section, int32_t a_i32Tag);

// A main-section value read as strtol with base 0 reads it; a_i32NoStore
// unless the store is loaded.
int32_t MainNumber(int32_t a_i32Tag, int32_t a_i32NoStore);

// The security level of the profile (OsCfgGetTlsSecurityLevel).
int32_t TlsSecurityLevel();

// The system information's available physical and virtual memory, in bytes.
int64_t MemAvailablePhysical();
int64_t MemAvailableVirtual();

// The group that may write the service's shared files (coscfgenv::SharedGroup).
uint32_t SharedGroup();

// Publishes the settings for a child (true; takes the arguments lock, held
// until the child is created or the library loaded) and releases the lock
// again (false): OsServicesPublishArguments.
void PublishArguments(bool a_bPublish);

}  // namespace coscfgread
