// Time records and stamps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// Eight 16-bit fields, in the order of the system's own date-time record.
struct OsTimeRecord {
  uint16_t u16Year;
  uint16_t u16Month;
  uint16_t u16DayOfWeek;
  uint16_t u16Day;
  uint16_t u16Hour;
  uint16_t u16Minute;
  uint16_t u16Second;
  uint16_t u16Millisecond;
};
static_assert(sizeof(OsTimeRecord) == 16, "OsTimeRecord is 16 bytes");

// Local time now (a_i64Time 0) to the millisecond, with the microseconds
// within the millisecond; or the local breakdown of a given time.
EOSSTS OsTimeGetLocal(OsTimeRecord* a_ptimerecord, int64_t a_i64Time, uint64_t* a_pu64Microseconds);
// The 17-digit stamp YYYYMMDDhhmmssmmm.
EOSSTS OsTimeToString(const OsTimeRecord* a_ptimerecord, char* a_szTime, size_t a_sizeTime);
// The 20-digit stamp with the microseconds appended.
EOSSTS OsTimeToStringUs(const OsTimeRecord* a_ptimerecord, uint64_t a_u64Microseconds, char* a_szTime,
                        size_t a_sizeTime);
// UTC now to the millisecond, with the microseconds within the millisecond.
EOSSTS OsTimeGetUtc(OsTimeRecord* a_ptimerecord, uint64_t* a_pu64Microseconds);
// Reads "YYYY/MM/DD hh:mm:ss" or "YYYY/MM/DD hh:mm:ss.mmm"; day of week 0.
EOSSTS OsTimeFromString(const char* a_szTime, OsTimeRecord* a_ptimerecord);
// Seconds since 1970.
int64_t OsTimeNow();
// Sleeps when the argument is 0 or more (0 yields); answers the argument.
int32_t OsSleep(int32_t a_i32Milliseconds);
// a minus b in milliseconds; -1 when either is NULL.
int64_t OsTimeCompare(const OsTimeRecord* a_ptimerecordA, const OsTimeRecord* a_ptimerecordB);
// The record read as UTC, in seconds since 1970.
EOSSTS OsTimeToTimeT(const OsTimeRecord* a_ptimerecord, int64_t* a_pi64Time);
// The UTC breakdown of a time, millisecond 0.
EOSSTS OsTimeFromTimeT(const int64_t* a_pi64Time, OsTimeRecord* a_ptimerecord);
// Local time to UTC with the current zone rules; the day of week of the
// result is not written.
EOSSTS OsTimeLocalToUtc(OsTimeRecord* a_ptimerecordUtc, const OsTimeRecord* a_ptimerecordLocal);
// UTC to local time with the current zone rules.
EOSSTS OsTimeUtcToLocal(OsTimeRecord* a_ptimerecordLocal, const OsTimeRecord* a_ptimerecordUtc);
// The time of a time server (NULL or empty: the configured one) as UTC, to
// the second.
EOSSTS OsTimeGetNetworkTime(OsTimeRecord* a_ptimerecord, const char* a_szServer);
// The monotonic counter, its ticks per second, and the seconds since a start
// value taken from it.
uint64_t OsTimeGetCounter();
uint64_t OsTimeGetFrequency();
double OsTimeGetElapsed(uint64_t a_u64Start);

// The timer's callback: 0 keeps the timer running, any other value ends it.
typedef int32_t (*OsCallback)(void* a_pvValue);

class COsTimeImpl;
class COsThread;

// A callback run every so many milliseconds on a "Timer" thread of its own.
class COsTime {
 public:
  COsTime();
  ~COsTime();
  COsTime(const COsTime&) = delete;
  COsTime& operator=(const COsTime&) = delete;

  EOSSTS TimerStart(int32_t a_i32IntervalMs, OsCallback a_oscallbackTimer, void* a_pvValue);
  // Stops the timer; once it returns the callback no longer runs (from inside
  // the callback it only asks the timer to end).
  EOSSTS TimerStop();
  // 2 while the timer thread runs, else 1.
  int32_t IsRunning();
  OsCallback GetCallback();
  void* GetValue();

 private:
  friend int32_t OsTimerProcStart(COsThread* a_posthread);
  COsTimeImpl* m_postimeimpl;
};

int32_t OsTimerProcStart(COsThread* a_posthread);
