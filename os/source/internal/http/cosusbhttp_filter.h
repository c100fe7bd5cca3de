// The model's filter file primed from the driver's device configuration.
#pragma once

namespace cosusbhttp {

// Rewrites the filter file's USB devices from the device configuration (the
// driver's when NULL) into the file given or the model's; false when there
// is no path or configuration or the file cannot be written.
bool Prime(const char* a_szFilterFile, const char* a_szDeviceConfig);

}  // namespace cosusbhttp
