// What the discovery takes from the adapter record an answer arrived on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosdnsnics.h"
#include "os_cosusbfind.h"

namespace cosdnsrecord {

// A bounded copy that cuts a text longer than the field instead of refusing
// it: adapter and DNS texts may be longer than the device's fields.
void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);

uint32_t NicIndex(const OsNicAddress& a_osnicaddress);
// The adapter's fields of a device: wire, index, DNS suffix, description,
// friendly name, GUID, SSID block and MTU.
void NicToDevice(const OsNicAddress& a_osnicaddress, OsUsbFind* a_posusbfind);
// Monotonic seconds, never 0: stamps and answer times that a step of the
// wall clock cannot age.
int64_t NowSeconds();

}  // namespace cosdnsrecord
