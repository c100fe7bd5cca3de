// Remote control between processes: per pipe of an open scanner a mutex, a
// pause event, an alternate event and an alternate-data file, through which
// another process pauses the holder's transfer or hands it data.
#pragma once

#include "os_cossts.h"

class COsUsbImpl;

namespace cosusb {

// Creates the named objects of every pipe of the open description
// (OS_STS_SUCCESS, or OS_STS_FAIL with nothing left behind).
EOSSTS RemoteControlCreate(COsUsbImpl* a_posusbimpl);

// Closes and removes what RemoteControlCreate made; safe to call twice.
void RemoteControlDestroy(COsUsbImpl* a_posusbimpl);

}  // namespace cosusb
