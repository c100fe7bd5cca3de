// The connection monitors of an open scanner: the thread "usbmonitor" and
// the watch of the scanner service's pnp list.
#pragma once

#include <cstdint>

#include "os_cossts.h"
#include "os_cosusbtypes.h"

class COsFile;
class COsThread;
class COsUsbImpl;

// The procedure of "usbmonitor": its argument is the scanner object.
int32_t OsUsbMonitorThreadFriend(COsThread* a_posthread);
// The change callback of the pnp list watch, whose user value is the
// scanner object: the call the watch makes while it starts does nothing.
EOSSTS OsUsbPnpListCallback(COsFile* a_posfileWatcher);

namespace cosusb {

// The fixed waits of the monitors in ms, divided by the test hook
// OSTEST_TIME_DIVISOR when a test sets it.
int32_t MonitorWaitMs(int32_t a_lMs);

}  // namespace cosusb
