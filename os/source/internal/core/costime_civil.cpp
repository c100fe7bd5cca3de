/*
 * Converts between calendar dates and day counts from 1970-01-01 in pure integer arithmetic, and
 * builds the time record checks and conversions on top of that. Years are counted from 1 March
 * inside the two day conversions, which puts the leap day last in the year. Both work in 400-year
 * blocks of 146097 days, so a change to a constant in one needs its counterpart in the other.
 * Nothing here keeps state.
 */
#include "internal/core/costime_civil.h"

namespace {

constexpr int64_t kYearMin = 1601;
constexpr int64_t kYearMax = 30827;

// Rounds towards minus infinity, where plain division rounds towards zero. Times before 1970
// depend on it: second -1 gives day -1 and, in RecordFromSeconds, a rest of 86399, which is
// 23:59:59 on 1969-12-31.
int64_t FloorDiv(int64_t a_i64Num, int64_t a_i64Den) {
  int64_t i64Quot = a_i64Num / a_i64Den;
  if ((a_i64Num % a_i64Den != 0) && ((a_i64Num < 0) != (a_i64Den < 0))) --i64Quot;
  return i64Quot;
}

}  // namespace

namespace costime {

int64_t DaysFromCivil(int64_t a_i64Year, int64_t a_i64Month, int64_t a_i64Day) {
  // Months out of range move the year; the day is simply added.
  const int64_t i64Months = a_i64Year * 12 + (a_i64Month - 1);
  int64_t i64Year = FloorDiv(i64Months, 12);
  const int64_t i64Month = i64Months - i64Year * 12 + 1;
  // January and February belong to the preceding March-based year.
  i64Year -= i64Month <= 2 ? 1 : 0;
  const int64_t i64Era = FloorDiv(i64Year, 400);
  const int64_t i64YearOfEra = i64Year - i64Era * 400;
  // Days from 1 March to the first of the month: 0 for March, 31 for April, 306 for January.
  const int64_t i64DayOfYear = (153 * (i64Month + (i64Month > 2 ? -3 : 9)) + 2) / 5;
  const int64_t i64DayOfEra = i64YearOfEra * 365 + i64YearOfEra / 4 - i64YearOfEra / 100 + i64DayOfYear;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 itself comes out as 0.
  return i64Era * 146097 + i64DayOfEra - 719468 + (a_i64Day - 1);
}

void CivilFromDays(int64_t a_i64Days, int64_t* a_pi64Year, int64_t* a_pi64Month, int64_t* a_pi64Day) {
  const int64_t i64Z = a_i64Days + 719468;
  const int64_t i64Era = FloorDiv(i64Z, 146097);
  const int64_t i64DayOfEra = i64Z - i64Era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on day 146096, the
  // block's closing 29 February, which would otherwise land in year 400 instead of 399.
  const int64_t i64YearOfEra = (i64DayOfEra - i64DayOfEra / 1460 + i64DayOfEra / 36524 - i64DayOfEra / 146096) / 365;
  const int64_t i64DayOfYear = i64DayOfEra - (365 * i64YearOfEra + i64YearOfEra / 4 - i64YearOfEra / 100);
  // Month counted from March as 0; day 306 gives 10, which becomes January below.
  const int64_t i64Mp = (5 * i64DayOfYear + 2) / 153;
  *a_pi64Day = i64DayOfYear - (153 * i64Mp + 2) / 5 + 1;
  *a_pi64Month = i64Mp < 10 ? i64Mp + 3 : i64Mp - 9;
  *a_pi64Year = i64YearOfEra + i64Era * 400 + (*a_pi64Month <= 2 ? 1 : 0);
}

bool IsLeapYear(int64_t a_i64Year) { return (a_i64Year % 4 == 0 && a_i64Year % 100 != 0) || a_i64Year % 400 == 0; }

int DaysInMonth(int64_t a_i64Year, int64_t a_i64Month) {
  static const int s_aiDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // With 0 days, no day can be valid in such a month.
  if (a_i64Month < 1 || a_i64Month > 12) return 0;
  return (a_i64Month == 2 && IsLeapYear(a_i64Year)) ? 29 : s_aiDays[a_i64Month - 1];
}

bool RecordIsValid(const OsTimeRecord* a_ptimerecord) {
  return a_ptimerecord->u16Year >= kYearMin && a_ptimerecord->u16Year <= kYearMax && FieldsAreValid(a_ptimerecord);
}

bool FieldsAreValid(const OsTimeRecord* a_ptimerecord) {
  const OsTimeRecord& tr = *a_ptimerecord;
  // Hour 24 and a leap second of 60 are both refused.
  return tr.u16Month >= 1 && tr.u16Month <= 12 && tr.u16Day >= 1 && tr.u16Day <= DaysInMonth(tr.u16Year, tr.u16Month) &&
         tr.u16Hour < 24 && tr.u16Minute < 60 && tr.u16Second < 60 && tr.u16Millisecond < 1000;
}

int64_t RecordToMs(const OsTimeRecord* a_ptimerecord) {
  const OsTimeRecord& tr = *a_ptimerecord;
  const int64_t i64Days = DaysFromCivil(tr.u16Year, tr.u16Month, tr.u16Day);
  return ((i64Days * 24 + tr.u16Hour) * 60 + tr.u16Minute) * 60000 + tr.u16Second * 1000ll + tr.u16Millisecond;
}

bool RecordFromSeconds(int64_t a_i64Seconds, OsTimeRecord* a_ptimerecord) {
  // Far enough out that the year test below refuses it, without overflow.
  if (a_i64Seconds < -400000000000ll || a_i64Seconds > 1000000000000ll) return false;
  const int64_t i64Days = FloorDiv(a_i64Seconds, 86400);
  const int64_t i64Rest = a_i64Seconds - i64Days * 86400;
  int64_t i64Year = 0, i64Month = 0, i64Day = 0;
  CivilFromDays(i64Days, &i64Year, &i64Month, &i64Day);
  // The record is still untouched when this fails.
  if (i64Year < kYearMin || i64Year > kYearMax) return false;
  OsTimeRecord& tr = *a_ptimerecord;
  tr.u16Year = static_cast<uint16_t>(i64Year);
  tr.u16Month = static_cast<uint16_t>(i64Month);
  // 1970-01-01 was a Thursday.
  tr.u16DayOfWeek = static_cast<uint16_t>(i64Days - FloorDiv(i64Days + 4, 7) * 7 + 4);
  tr.u16Day = static_cast<uint16_t>(i64Day);
  tr.u16Hour = static_cast<uint16_t>(i64Rest / 3600);
  tr.u16Minute = static_cast<uint16_t>(i64Rest / 60 % 60);
  tr.u16Second = static_cast<uint16_t>(i64Rest % 60);
  tr.u16Millisecond = 0;
  return true;
}

}  // namespace costime
