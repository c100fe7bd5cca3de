#include "osp_time.h"

namespace osp {

void GetLocalTimeNow(LocalTime* a_plocaltime) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &a_plocaltime->tm);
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
