// The static tear-downs of the device stack and of the USB enumeration, run
// once by shut-down. Neither holds anything in this build.
#pragma once

void OsUsbTerminateStatic();
void OsUsbEnumUnload();
