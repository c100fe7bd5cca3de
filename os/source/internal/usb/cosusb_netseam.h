// What the network transfers need of the connection code: the device taken
// offline or brought back, and the lock connection with the pipe sockets
// made again after a loss, as the connection code does them.
#pragma once

#include <cstdint>

#include "os_cossts.h"

class COsUsbImpl;

namespace cosusb {

// A connection change of a network scanner: a_eosusbconnection 2 takes it
// offline (a_blQuiet: without telling, the connection closed; a_blKeepLock:
// the device lock stays), 1 brings it back.
EOSSTS NetSetConnection(COsUsbImpl* a_posusbimpl, int32_t a_eosusbconnection, bool a_blQuiet, bool a_blKeepLock);

// The lock connection and the pipe sockets made again (no description,
// reconnect).
EOSSTS NetOpenSocketAndDeviceLock(COsUsbImpl* a_posusbimpl);

}  // namespace cosusb
