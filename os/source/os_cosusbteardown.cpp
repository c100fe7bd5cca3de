// The static tear-down of the device stack: what the device configuration
// and the host search keep for the process.
#include "internal/device/cosusbdeviceconfig_inf.h"
#include "internal/device/cosusbhost_state.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosusb.h"
#include "osp_stillimage.h"

void OsUsbTerminateStatic() {
  OSTRACE(OS_LOG_TRACE, "usb>>> tearing down the device stack...");
  cosusbhost::Terminate();
  OsDnsResolverTerminateStatic();
  cosusbdeviceconfig::FreeInfCache();
  // The USB event thread and context; files still open keep them.
  const uint32_t u32Error = osp::StiShutdown();
  if (u32Error != osp::kStiErrorSuccess) {
    OSLOG(OS_LOG_ERROR, "usb>>> still-image files are still open, the USB layer keeps running...%u",
          static_cast<unsigned>(u32Error));
  }
}
