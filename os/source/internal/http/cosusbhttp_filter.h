// The model's filter file primed from the driver's device configuration.
#pragma once

namespace cosusbhttp {

// Rewrites the filter file's USB devices from the device configuration;
// false when the file could not be written.
bool Prime(const char* a_szFilterFile, const char* a_szDeviceConfig);

}  // namespace cosusbhttp
