// udev's queue of device events not yet handled: after a driver changes what
// the scanner service watches, it waits until the system has finished
// setting up the devices that change brought (what `udevadm settle` waits
// for).
#pragma once

#include <cstdint>

namespace osp {

// Polls until udev's event queue is empty or the time-out has passed. 0 with
// *a_pbEmpty saying which; ENOMEM when udev cannot be had, EINVAL without an
// output. A system without a running udev has no queue: empty at once.
int UdevQueueWaitEmpty(int32_t a_i32TimeoutMs, bool* a_pbEmpty);

}  // namespace osp
