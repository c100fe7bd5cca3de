// Time records and stamps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosstring.h"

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
