// What the discovery takes from the adapter record an answer arrived on.
#pragma once

#include <cstdint>

#include "os_cosdnsnics.h"
#include "os_cosusbfind.h"

namespace cosdnsrecord {

uint32_t NicIndex(const OsNicAddress& a_osnicaddress);
// The adapter's fields of a device: wire, index, DNS suffix, description,
// friendly name, GUID, SSID block and MTU.
void NicToDevice(const OsNicAddress& a_osnicaddress, OsUsbFind* a_posusbfind);
// Monotonic seconds, never 0: stamps and answer times that a step of the
// wall clock cannot age.
int64_t NowSeconds();

}  // namespace cosdnsrecord
