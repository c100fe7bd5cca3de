// Wall-clock and monotonic time.
#pragma once
#include <cstdint>
#include <ctime>

namespace osp {

struct LocalTime {
  struct tm tm;            // local breakdown
  uint32_t u32Millisecond; // 0-999
  uint32_t u32Microsecond; // within the millisecond, 0-999
};

// CLOCK_REALTIME broken down in local time.
void GetLocalTimeNow(LocalTime* a_plocaltime);
// CLOCK_MONOTONIC in nanoseconds, for time-outs and counters.
uint64_t MonotonicNs();

}  // namespace osp
