// What the USB open of a scanner starts beside its pipes: the connection
// monitor and the interrupt thread. Until those threads are built each
// start answers success without a thread, with a trace line.
#pragma once

#include "os_cossts.h"

class COsUsbImpl;

namespace cosusb {

EOSSTS ConnectionMonitorStart(COsUsbImpl* a_posusbimpl);
EOSSTS InterruptThreadStart(COsUsbImpl* a_posusbimpl);

}  // namespace cosusb
