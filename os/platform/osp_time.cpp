#include "osp_time.h"

namespace osp {

void GetLocalTimeNow(LocalTime* a_plocaltime) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The breakdown changes only from one second to the next; the log asks for
  // it on every line.
  thread_local time_t t_secsCached = -1;
  thread_local struct tm t_tmCached;
  const time_t secs = ts.tv_sec;
  if (secs != t_secsCached) {
    ::localtime_r(&secs, &t_tmCached);
    t_secsCached = secs;
  }
  a_plocaltime->tm = t_tmCached;
  const uint32_t micros = static_cast<uint32_t>(ts.tv_nsec / 1000);
  a_plocaltime->u32Millisecond = micros / 1000;
  a_plocaltime->u32Microsecond = micros % 1000;
}

uint64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace osp
