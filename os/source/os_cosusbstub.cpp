// The static tear-down of the device stack: what the device configuration
// and the host search keep for the process.
#include "os_cosusb.h"

#include "internal/device/cosusbdeviceconfig_inf.h"
#include "os_coslog.h"

void OsUsbTerminateStatic() {
  OSTRACE(OS_LOG_TRACE, "usb>>> tearing down the device stack...");
  cosusbdeviceconfig::FreeInfCache();
}

void OsUsbEnumUnload() { OSTRACE(OS_LOG_TRACE, "usb>>> no enumeration library loaded..."); }
