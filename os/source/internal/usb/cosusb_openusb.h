// What the USB open of a scanner starts beside its pipes: the watcher (the
// connection monitor, or the watch of the service's pnp list) and the
// interrupt thread. Until those are built each start answers success
// without starting anything, with a trace line.
#pragma once

#include "os_cossts.h"
#include "os_cosusbopen.h"

class COsUsbImpl;

namespace cosusb {

// The rules both opens apply to a caller's slot: interrupt lines only for
// those who need them, nothing the platform is told to leave out (logged).
bool DropPipeSlot(const OsUsbOpen* a_posusbopen, const OsUsbOpenPipe& a_pipe, bool a_blNetwork);

// The watch of the scanner service's pnp list when a_blPnpListWatch is set
// (it sets m_blPnpListWatchRunning), else the connection-monitor thread.
EOSSTS WatcherStart(COsUsbImpl* a_posusbimpl, bool a_blPnpListWatch);
EOSSTS InterruptThreadStart(COsUsbImpl* a_posusbimpl);

}  // namespace cosusb
