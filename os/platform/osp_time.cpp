#include "osp_time.h"

#include <cerrno>

#include <sched.h>

namespace osp {

void GetLocalTimeNow(LocalTime* a_plocaltime) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The breakdown changes only from one second to the next; the log asks for
  // it on every line. tzset rewrites the zone globals, so they key the cache
  // as well and a new zone is seen within the same second.
  thread_local time_t t_secsCached = -1;
  thread_local long t_lZoneCached = 0;
  thread_local int t_iDaylightCached = 0;
  thread_local const char* t_szStdCached = nullptr;
  thread_local const char* t_szDstCached = nullptr;
  thread_local struct tm t_tmCached;
  const time_t secs = ts.tv_sec;
  if (secs != t_secsCached || timezone != t_lZoneCached || daylight != t_iDaylightCached ||
      tzname[0] != t_szStdCached || tzname[1] != t_szDstCached) {
    ::localtime_r(&secs, &t_tmCached);
    t_secsCached = secs;
    t_lZoneCached = timezone;
    t_iDaylightCached = daylight;
    t_szStdCached = tzname[0];
    t_szDstCached = tzname[1];
  }
  a_plocaltime->tm = t_tmCached;
  const uint32_t micros = static_cast<uint32_t>(ts.tv_nsec / 1000);
  a_plocaltime->u32Millisecond = micros / 1000;
  a_plocaltime->u32Microsecond = micros % 1000;
}

int64_t RealtimeNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + static_cast<int64_t>(ts.tv_nsec);
}

uint64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t MonotonicCoarseMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int64_t a_i64Ms) {
  if (a_i64Ms <= 0) {
    ::sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(a_i64Ms / 1000);
  ts.tv_nsec = static_cast<long>((a_i64Ms % 1000) * 1000000);
  // The remainder keeps an interrupted sleep going for the time left.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

uint64_t DeadlineNs(int64_t a_i64TimeoutMs) {
  return a_i64TimeoutMs < 0 ? 0 : MonotonicNs() + static_cast<uint64_t>(a_i64TimeoutMs) * 1000000ull;
}

int PollMsLeft(uint64_t a_u64DeadlineNs) {
  if (a_u64DeadlineNs == 0) return -1;
  const uint64_t u64Now = MonotonicNs();
  const uint64_t u64Left = u64Now >= a_u64DeadlineNs ? 0 : (a_u64DeadlineNs - u64Now + 999999) / 1000000;
  return u64Left > 0x7fffffff ? 0x7fffffff : static_cast<int>(u64Left);
}

}  // namespace osp
