/*
 * Polls libudev until its event queue is empty or time runs out; a timeout also returns 0, with
 * *a_pbEmpty left false.
 */
#include "osp_udevqueue.h"

#include <libudev.h>

#include <cerrno>

#include "osp_time.h"

namespace osp {

namespace {

constexpr int64_t kPollMs = 100;

}  // namespace

int UdevQueueWaitEmpty(int32_t a_i32TimeoutMs, bool* a_pbEmpty) {
  if (a_pbEmpty == nullptr) return EINVAL;
  *a_pbEmpty = false;
  udev* pudev = udev_new();
  if (pudev == nullptr) return ENOMEM;
  udev_queue* pqueue = udev_queue_new(pudev);
  if (pqueue == nullptr) {
    udev_unref(pudev);
    return ENOMEM;
  }
  // A negative timeout counts as 0, not as endless.
  const uint64_t u64Deadline = DeadlineNs(a_i32TimeoutMs < 0 ? 0 : a_i32TimeoutMs);
  for (;;) {
    // Checked before the deadline, so even a zero timeout looks once.
    if (udev_queue_get_queue_is_empty(pqueue) == 1) {
      *a_pbEmpty = true;
      break;
    }
    const int iLeft = PollMsLeft(u64Deadline);
    if (iLeft <= 0) break;
    // With 30 ms left it sleeps 30, not 100.
    SleepMs(iLeft < kPollMs ? iLeft : kPollMs);
  }
  udev_queue_unref(pqueue);
  udev_unref(pudev);
  return 0;
}

}  // namespace osp
