// The static tear-down of the device stack: what the device configuration
// and the host search keep for the process.
#include "internal/device/cosusbdeviceconfig_inf.h"
#include "internal/device/cosusbhost_state.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosusb.h"

void OsUsbTerminateStatic() {
  OSTRACE(OS_LOG_TRACE, "usb>>> tearing down the device stack...");
  cosusbhost::Terminate();
  OsDnsResolverTerminateStatic();
  cosusbdeviceconfig::FreeInfCache();
}

void OsUsbEnumUnload() { OSTRACE(OS_LOG_TRACE, "usb>>> no enumeration library loaded..."); }
