// Nothing of the device stack is loaded at run time here: no resolver object,
// no driver INF text, no IP helper or setup library to unload.
#include "os_cosusb.h"

#include "os_coslog.h"

void OsUsbTerminateStatic() { OSTRACE(OS_LOG_TRACE, "usb>>> nothing of the device stack to tear down..."); }

void OsUsbEnumUnload() { OSTRACE(OS_LOG_TRACE, "usb>>> no enumeration library loaded..."); }
