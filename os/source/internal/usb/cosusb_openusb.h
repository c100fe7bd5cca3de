// What the opens of a scanner start beside its pipes: the watcher (the
// connection monitor, or the watch of the service's pnp list) and the
// interrupt thread.
#pragma once

#include "os_cossts.h"
#include "os_cosusbopen.h"

class COsUsbImpl;

namespace cosusb {

// The rules both opens apply to a caller's slot: interrupt lines only for
// those who need them, nothing the platform is told to leave out (logged).
bool DropPipeSlot(const OsUsbOpen* a_posusbopen, const OsUsbOpenPipe& a_pipe, bool a_blNetwork);

// The watch of the scanner service's pnp list when a_blPnpListWatch is set
// (on m_posfilePnpListWatch; it sets m_blPnpListWatchRunning), else the
// connection-monitor thread "usbmonitor". The watched file follows the
// open device's wire: on USB the service's per-model ".pnp.list"; on the
// network wires that file when the module's device configuration asks for
// the new list, else the shared "pnp.list". OS_STS_SUCCESS started, else
// the start's failure (logged).
EOSSTS WatcherStart(COsUsbImpl* a_posusbimpl, bool a_blPnpListWatch);
EOSSTS InterruptThreadStart(COsUsbImpl* a_posusbimpl);

}  // namespace cosusb
