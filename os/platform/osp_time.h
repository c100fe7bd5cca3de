// Wall-clock and monotonic time.
#pragma once
#include <cstdint>
#include <ctime>

namespace osp {

struct LocalTime {
  struct tm tm;             // local breakdown
  uint32_t u32Millisecond;  // 0-999
  uint32_t u32Microsecond;  // within the millisecond, 0-999
};

// CLOCK_REALTIME broken down in local time. Follows a time-zone change once
// tzset has been called, as localtime_r does.
void GetLocalTimeNow(LocalTime* a_plocaltime);
// CLOCK_REALTIME in nanoseconds since 1970, for stamps.
int64_t RealtimeNs();
// CLOCK_MONOTONIC in nanoseconds, for time-outs and counters.
uint64_t MonotonicNs();
// CLOCK_MONOTONIC_COARSE in milliseconds: cheaper, a few milliseconds behind.
int64_t MonotonicCoarseMs();
// The monotonic deadline a time-out from now; 0 (none) for a negative time-out.
uint64_t DeadlineNs(int64_t a_i64TimeoutMs);
// Whole milliseconds left before the deadline, rounded up, for poll(): -1
// without a deadline, 0 once it has passed.
int PollMsLeft(uint64_t a_u64DeadlineNs);
// Sleeps the whole time, through interruptions; 0 yields the processor.
void SleepMs(int64_t a_i64Ms);

}  // namespace osp
