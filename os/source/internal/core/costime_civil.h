// Calendar arithmetic on time records, independent of time_t's width and of
// the time zone: proleptic Gregorian days counted from 1970-01-01.
#pragma once

#include <cstdint>

#include "os_costime.h"

namespace costime {

int64_t DaysFromCivil(int64_t a_i64Year, int64_t a_i64Month, int64_t a_i64Day);
void CivilFromDays(int64_t a_i64Days, int64_t* a_pi64Year, int64_t* a_pi64Month, int64_t* a_pi64Day);
bool IsLeapYear(int64_t a_i64Year);
int DaysInMonth(int64_t a_i64Year, int64_t a_i64Month);
// Month, day, hour, minute, second and millisecond name a real time in the
// record's year, whatever that is.
bool FieldsAreValid(const OsTimeRecord* a_ptimerecord);
// Every field in range for a real date between 1601 and 30827 (the span the
// record stands for); the day of week is not looked at.
bool RecordIsValid(const OsTimeRecord* a_ptimerecord);
// The record's fields read as they stand, in milliseconds since 1970; fields
// out of range carry over into the next larger unit.
int64_t RecordToMs(const OsTimeRecord* a_ptimerecord);
// Seconds since 1970 broken down into the record, millisecond 0; false when
// the year is outside 1601-30827.
bool RecordFromSeconds(int64_t a_i64Seconds, OsTimeRecord* a_ptimerecord);

}  // namespace costime
