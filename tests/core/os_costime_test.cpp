/*
 * Checks the time functions: stamps, parsing, comparison, time_t conversion, zones, counter,
 * sleep, SNTP replies, network time and timers. Calendar cases are tables of records built with
 * Rec and compared as text through Str, so a mismatch prints both dates. Zone tests change TZ
 * through TzScope, which puts it back. Network tests talk to FakeSntpServer, a thread on the
 * loopback address whose clock is ours plus a chosen offset. Timer tests hand a TimerProbe to
 * ProbeCallback and follow the timer's thread through its atomic fields.
 */
#include "os_costime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Network-time replies are parsed directly, beside the platform's clocks.
#include "internal/core/costime_network.h"
#include "osp_sntp.h"
#include "osp_time.h"
#include "test_log.h"

namespace {

// The day of week comes last here and may be left out, although it stands between month and day in
// the record. Values are stored unchecked, so a table can also describe dates that do not exist.
OsTimeRecord Rec(int y, int mo, int d, int h, int mi, int s, int ms, int dow = 0) {
  OsTimeRecord tr;
  tr.u16Year = static_cast<uint16_t>(y);
  tr.u16Month = static_cast<uint16_t>(mo);
  tr.u16DayOfWeek = static_cast<uint16_t>(dow);
  tr.u16Day = static_cast<uint16_t>(d);
  tr.u16Hour = static_cast<uint16_t>(h);
  tr.u16Minute = static_cast<uint16_t>(mi);
  tr.u16Second = static_cast<uint16_t>(s);
  tr.u16Millisecond = static_cast<uint16_t>(ms);
  return tr;
}

// Gives for example "2024-02-29 13:05:09.007 w4". The day of week is part of the text, so a row
// that leaves it at 0 also demands 0. Even a record filled with 0xff fits, as a 16-bit field has
// at most five digits.
std::string Str(const OsTimeRecord& a_tr) {
  char sz[64];
  std::snprintf(sz, sizeof(sz), "%04d-%02d-%02d %02d:%02d:%02d.%03d w%d", a_tr.u16Year, a_tr.u16Month, a_tr.u16Day,
                a_tr.u16Hour, a_tr.u16Minute, a_tr.u16Second, a_tr.u16Millisecond, a_tr.u16DayOfWeek);
  return sz;
}

// Sets TZ for the test's lifetime and puts the old value back.
class TzScope {
 public:
  explicit TzScope(const char* a_szTz) {
    const char* szOld = std::getenv("TZ");
    m_bHad = szOld != nullptr;
    // Copied before Set, because setenv may replace the string that getenv points to.
    if (m_bHad) m_strOld = szOld;
    Set(a_szTz);
  }
  ~TzScope() {
    // Without TZ the system's own zone applies, which no value put back could express, so having
    // been unset is remembered separately.
    if (m_bHad) {
      ::setenv("TZ", m_strOld.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Changing the environment is not enough: tzset makes the C library read it again. Both act on
  // the whole process, so no other thread may be using local time or the environment meanwhile.
  void Set(const char* a_szTz) {
    ::setenv("TZ", a_szTz, 1);
    ::tzset();
  }

 private:
  bool m_bHad = false;
  std::string m_strOld;
};

}  // namespace

// ---- stamps ---------------------------------------------------------------

TEST(TimeStamps, SeventeenAndTwentyDigitsSortAsText) {
  // Plain braces follow the record's own order, so 2 is the day of week and 7 the day. The stamp
  // therefore reads 20260307 and leaves the weekday out.
  const OsTimeRecord tr = {2026, 3, 2, 7, 13, 5, 9, 42};
  char sz[32];
  // 18 is the smallest size accepted, 17 digits and the terminator; for 20 digits it is 21.
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToString(&tr, sz, 18));
  EXPECT_STREQ("20260307130509042", sz);
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToStringUs(&tr, 7, sz, 21));
  EXPECT_STREQ("20260307130509042007", sz);
}

TEST(TimeStamps, TableOfRecords) {
  struct Case {
    OsTimeRecord tr;
    uint64_t u64Micro;
    const char* sz17;
    const char* sz20;
  };
  const Case acase[] = {
      {Rec(2024, 2, 29, 13, 5, 9, 7), 42, "20240229130509007", "20240229130509007042"},
      {Rec(1999, 12, 31, 23, 59, 59, 999), 999, "19991231235959999", "19991231235959999999"},
      {Rec(2000, 1, 1, 0, 0, 0, 0), 0, "20000101000000000", "20000101000000000000"},
      // Only the microseconds within the millisecond are written.
      {Rec(2031, 7, 4, 8, 9, 10, 11), 1234, "20310704080910011", "20310704080910011234"},
  };
  for (const Case& c : acase) {
    char sz[32];
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeToString(&c.tr, sz, sizeof(sz)));
    EXPECT_STREQ(c.sz17, sz);
    // In the last row 1234 % 1000 = 234 is written, so the field stays three digits wide and the
    // text 20 long.
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeToStringUs(&c.tr, c.u64Micro, sz, sizeof(sz)));
    EXPECT_STREQ(c.sz20, sz);
  }
  // Later records give larger texts.
  char szA[21], szB[21];
  // The day falls from 30 to 1 while the month rises. Zero padding lets the month decide first:
  // "20240930..." sorts before "20241001...".
  const OsTimeRecord trA = Rec(2024, 9, 30, 23, 59, 59, 999);
  const OsTimeRecord trB = Rec(2024, 10, 1, 0, 0, 0, 0);
  OsTimeToString(&trA, szA, sizeof(szA));
  OsTimeToString(&trB, szB, sizeof(szB));
  EXPECT_LT(std::strcmp(szA, szB), 0);
}

TEST(TimeStamps, TooSmallDestinationIsRefusedAndLogged) {
  ostest::TestLog log;
  const OsTimeRecord tr = {2026, 3, 2, 7, 13, 5, 9, 42};
  // Filled in advance, so that a refused call that writes even a terminator is noticed.
  char sz[32] = "untouched";
  // Both sizes are one byte below the limit, with room for the digits but not for the terminator.
  EXPECT_EQ(OS_STS_FAIL, OsTimeToString(&tr, sz, 17));
  EXPECT_EQ(OS_STS_FAIL, OsTimeToStringUs(&tr, 0, sz, 20));
  EXPECT_STREQ("untouched", sz);
  EXPECT_TRUE(log.Has("a_lTimeSize must be at least 18...17"));
  EXPECT_TRUE(log.Has("a_lTimeSize must be at least 21...20"));
  EXPECT_EQ(OS_STS_FAIL, OsTimeToString(&tr, nullptr, 18));
  EXPECT_TRUE(log.Has("a_szTime is null..."));
}

// ---- parsing --------------------------------------------------------------

TEST(TimeFromString, TableOfGoodAndBadForms) {
  struct Case {
    const char* szText;
    EOSSTS eossts;
    OsTimeRecord tr;    // what the record holds afterwards
    const char* szLog;  // expected message, or NULL
  };
  // Two lengths are accepted, 19 characters and 23 with milliseconds. A failed parse leaves the
  // fields read so far: "2024/02/29 13:05.09" keeps minute 5, because a number is stored before
  // the separator after it is checked. Dates that do not exist are refused after their fields have
  // been stored.
  const Case acase[] = {
      {"2024/02/29 13:05:09", OS_STS_SUCCESS, Rec(2024, 2, 29, 13, 5, 9, 0), nullptr},
      {"2024/02/29 13:05:09.007", OS_STS_SUCCESS, Rec(2024, 2, 29, 13, 5, 9, 7), nullptr},
      {"1999/12/31 23:59:59.999", OS_STS_SUCCESS, Rec(1999, 12, 31, 23, 59, 59, 999), nullptr},
      // The fields read before the bad separator stay.
      {"2024-02-29 13:05:09", OS_STS_FAIL, Rec(2024, 0, 0, 0, 0, 0, 0),
       "a_lTimeSize not format...<2024-02-29 13:05:09>"},
      {"2024/02/29T13:05:09", OS_STS_FAIL, Rec(2024, 2, 29, 0, 0, 0, 0),
       "a_lTimeSize not format...<2024/02/29T13:05:09>"},
      {"2024/02/29 13:05:09,007", OS_STS_FAIL, Rec(2024, 2, 29, 13, 5, 9, 0), "a_lTimeSize not format..."},
      {"2024/02/29 13:05.09", OS_STS_FAIL, Rec(2024, 2, 29, 13, 5, 0, 0), "a_lTimeSize not format..."},
      {"20x4/02/29 13:05:09", OS_STS_FAIL, Rec(0, 0, 0, 0, 0, 0, 0), "a_lTimeSize not format..."},
      {"2024/02/29 13:05:09.0a7", OS_STS_FAIL, Rec(2024, 2, 29, 13, 5, 9, 0), "a_lTimeSize not format..."},
      {"2024/02/+9 13:05:09", OS_STS_FAIL, Rec(2024, 2, 0, 0, 0, 0, 0), "a_lTimeSize not format..."},
      // Digits in the right places that name no time.
      {"2023/02/29 00:00:00", OS_STS_FAIL, Rec(2023, 2, 29, 0, 0, 0, 0), "a_lTimeSize not format...<2023/02/29"},
      {"2024/13/01 00:00:00", OS_STS_FAIL, Rec(2024, 13, 1, 0, 0, 0, 0), "a_lTimeSize not format..."},
      {"2024/04/31 00:00:00", OS_STS_FAIL, Rec(2024, 4, 31, 0, 0, 0, 0), "a_lTimeSize not format..."},
      {"2024/02/29 24:00:00", OS_STS_FAIL, Rec(2024, 2, 29, 24, 0, 0, 0), "a_lTimeSize not format..."},
      {"2024/02/29 23:60:00", OS_STS_FAIL, Rec(2024, 2, 29, 23, 60, 0, 0), "a_lTimeSize not format..."},
      // Lengths other than 19 and 23.
      {"2024/02/29 13:05:09.", OS_STS_FAIL, Rec(0, 0, 0, 0, 0, 0, 0),
       "a_lTimeSize not proper length...<2024/02/29 13:05:09.> 20"},
      {"2024/02/29 13:05:0", OS_STS_FAIL, Rec(0, 0, 0, 0, 0, 0, 0), "a_lTimeSize not proper length..."},
      {"", OS_STS_FAIL, Rec(0, 0, 0, 0, 0, 0, 0), "a_lTimeSize not proper length...<> 0"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szText);
    // A new log per row, so that a message from an earlier row cannot satisfy the check.
    ostest::TestLog log;
    OsTimeRecord tr;
    // Cleared so that fields the parser never reaches compare equal to the zeros in the table.
    std::memset(&tr, 0, sizeof(tr));
    EXPECT_EQ(c.eossts, OsTimeFromString(c.szText, &tr));
    EXPECT_EQ(Str(c.tr), Str(tr));
    if (c.szLog != nullptr) {
      EXPECT_TRUE(log.Has(c.szLog));
    }
  }
}

TEST(TimeFromString, NullArgumentsAreRefused) {
  ostest::TestLog log;
  OsTimeRecord tr;
  EXPECT_EQ(OS_STS_FAIL, OsTimeFromString(nullptr, &tr));
  EXPECT_EQ(OS_STS_FAIL, OsTimeFromString("2024/02/29 13:05:09", nullptr));
  EXPECT_EQ(2, log.Count("a_szTime or a_ptimerecord are null..."));
}

// ---- comparison -----------------------------------------------------------

TEST(TimeCompare, AcrossMidnightMonthEndsAndLeapYears) {
  struct Case {
    OsTimeRecord a;
    OsTimeRecord b;
    // The first record minus the second, so negative when the first is earlier.
    int64_t i64Ms;
  };
  const int64_t kDay = 86400000;
  // The year rows need 64-bit arithmetic: 366 * 86400000 = 31622400000 milliseconds, well beyond
  // 32 bits.
  const Case acase[] = {
      {Rec(2024, 5, 6, 23, 59, 59, 999), Rec(2024, 5, 7, 0, 0, 0, 0), -1},
      {Rec(2024, 5, 7, 0, 0, 0, 0), Rec(2024, 5, 6, 23, 59, 59, 999), 1},
      {Rec(2024, 5, 6, 10, 0, 0, 500), Rec(2024, 5, 6, 9, 59, 59, 0), 1500},
      {Rec(2024, 1, 31, 23, 59, 59, 500), Rec(2024, 2, 1, 0, 0, 0, 250), -750},
      {Rec(2024, 4, 30, 12, 0, 0, 0), Rec(2024, 5, 1, 12, 0, 0, 0), -kDay},
      {Rec(2023, 12, 31, 23, 0, 0, 0), Rec(2024, 1, 1, 1, 0, 0, 0), -2 * 3600000},
      // Leap years: 2024 and 2000 have 29 February, 2023 and 2100 do not.
      {Rec(2024, 3, 1, 12, 0, 0, 0), Rec(2024, 2, 28, 12, 0, 0, 0), 2 * kDay},
      {Rec(2023, 3, 1, 12, 0, 0, 0), Rec(2023, 2, 28, 12, 0, 0, 0), kDay},
      {Rec(2000, 3, 1, 0, 0, 0, 0), Rec(2000, 2, 28, 0, 0, 0, 0), 2 * kDay},
      {Rec(2100, 3, 1, 0, 0, 0, 0), Rec(2100, 2, 28, 0, 0, 0, 0), kDay},
      {Rec(2025, 1, 1, 0, 0, 0, 0), Rec(2024, 1, 1, 0, 0, 0, 0), 366 * kDay},
      {Rec(2024, 1, 1, 0, 0, 0, 0), Rec(2023, 1, 1, 0, 0, 0, 0), 365 * kDay},
      // The day of week plays no part.
      {Rec(2024, 5, 6, 8, 0, 0, 0, 1), Rec(2024, 5, 6, 8, 0, 0, 0, 5), 0},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(Str(c.a) + " - " + Str(c.b));
    EXPECT_EQ(c.i64Ms, OsTimeCompare(&c.a, &c.b));
  }
}

TEST(TimeCompare, NullIsRefused) {
  ostest::TestLog log;
  const OsTimeRecord tr = Rec(2024, 5, 6, 8, 0, 0, 0);
  // -1 is also the proper answer for one millisecond earlier, as in the first row of the table
  // above, so the logged message is what marks a refusal.
  EXPECT_EQ(-1, OsTimeCompare(&tr, nullptr));
  EXPECT_EQ(-1, OsTimeCompare(nullptr, &tr));
  EXPECT_EQ(2, log.Count("argument is null..."));
}

// ---- time_t ---------------------------------------------------------------

TEST(TimeTimeT, RoundTripsTable) {
  struct Case {
    OsTimeRecord tr;  // with its day of week
    int64_t i64Time;
  };
  // The rows sit at limits: one second before 1970, the first second past a signed 32-bit value
  // (2147483647 + 1), the first past an unsigned one (2^32), and the year 1601, far below zero.
  const Case acase[] = {
      {Rec(1970, 1, 1, 0, 0, 0, 0, 4), 0},
      {Rec(1969, 12, 31, 23, 59, 59, 0, 3), -1},
      {Rec(2024, 2, 29, 13, 5, 9, 0, 4), 1709211909},
      {Rec(2038, 1, 19, 3, 14, 8, 0, 2), 2147483648ll},
      {Rec(2106, 2, 7, 6, 28, 16, 0, 0), 4294967296ll},
      {Rec(1601, 1, 1, 0, 0, 0, 0, 1), -11644473600ll},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(Str(c.tr));
    // No row expects 12345, nor a record of 0xff bytes as filled in below, so a function that
    // answers success without writing its result is caught.
    int64_t i64Time = 12345;
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeToTimeT(&c.tr, &i64Time));
    EXPECT_EQ(c.i64Time, i64Time);
    OsTimeRecord tr;
    std::memset(&tr, 0xff, sizeof(tr));
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeFromTimeT(&c.i64Time, &tr));
    EXPECT_EQ(Str(c.tr), Str(tr));
  }
  // The millisecond never moves the second, before 1970 either.
  int64_t i64Time = 0;
  // Half-open seconds before 1970: 23:59:59.999 still belongs to second -1. Rounding to the
  // nearest would give 0.
  const OsTimeRecord trBefore = Rec(1969, 12, 31, 23, 59, 59, 999);
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToTimeT(&trBefore, &i64Time));
  EXPECT_EQ(-1, i64Time);
}

TEST(TimeTimeT, RefusesWhatCannotBeConverted) {
  ostest::TestLog log;
  int64_t i64Time = 0;
  // Each field is within its own range, as days go up to 31; only a check against the month's
  // length refuses this date.
  const OsTimeRecord trFeb30 = Rec(2024, 2, 30, 0, 0, 0, 0);
  const OsTimeRecord trYear0 = Rec(0, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(OS_STS_FAIL, OsTimeToTimeT(&trFeb30, &i64Time));
  EXPECT_EQ(OS_STS_FAIL, OsTimeToTimeT(&trYear0, &i64Time));
  EXPECT_EQ(OS_STS_BADARG, OsTimeToTimeT(nullptr, &i64Time));
  EXPECT_EQ(OS_STS_BADARG, OsTimeToTimeT(&trFeb30, nullptr));
  EXPECT_EQ(2, log.Count("a_ptimerecord or a_ptimet are NULL..."));
  OsTimeRecord tr;
  // This falls around the year 33658, which would still fit 16 bits, so the refusal comes from a
  // limit of the conversion itself.
  const int64_t i64Far = 1000000000000ll;
  EXPECT_EQ(OS_STS_FAIL, OsTimeFromTimeT(&i64Far, &tr));
  EXPECT_EQ(OS_STS_FAIL, OsTimeFromTimeT(nullptr, &tr));
}

TEST(TimeTimeT, NowAgreesWithUtc) {
  OsTimeRecord tr;
  // One above the valid range of 0 to 999, so the check below fails if the function does not write
  // it.
  uint64_t u64Micro = 1000;
  // The reading is bracketed by two others, so the checks hold even when the second turns over in
  // between.
  const int64_t i64Before = OsTimeNow();
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetUtc(&tr, &u64Micro));
  const int64_t i64After = OsTimeNow();
  EXPECT_LT(u64Micro, 1000u);
  EXPECT_LT(tr.u16Millisecond, 1000);
  int64_t i64Time = 0;
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToTimeT(&tr, &i64Time));
  EXPECT_GE(i64Time, i64Before);
  EXPECT_LE(i64Time, i64After);
  EXPECT_EQ(OS_STS_BADARG, OsTimeGetUtc(nullptr, nullptr));
}

// ---- local time and zones -------------------------------------------------

TEST(TimeLocal, NowAndAGivenTime) {
  OsTimeRecord tr;
  uint64_t u64Micro = 1234;
  // Here 0 asks for the current time and not for 1970, which the check on the year confirms.
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetLocal(&tr, 0, &u64Micro));
  EXPECT_GE(tr.u16Year, 2024);
  EXPECT_LT(tr.u16Millisecond, 1000);
  EXPECT_LT(u64Micro, 1000u);
  // A given time has millisecond and microseconds 0.
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetLocal(&tr, 86400 * 365, &u64Micro));
  EXPECT_EQ(0, tr.u16Millisecond);
  EXPECT_EQ(0u, u64Micro);
  EXPECT_EQ(OS_STS_BADARG, OsTimeGetLocal(nullptr, 0, nullptr));
}

TEST(TimeZones, UtcToLocalAndBackTable) {
  struct Case {
    const char* szTz;
    OsTimeRecord trUtc;
    OsTimeRecord trLocal;
  };
  // In this notation the number counts hours west of Greenwich: EST5 is UTC-5 and JST-9 is UTC+9.
  // Summer time runs from the second Sunday in March to the first Sunday in November, changing at
  // 02:00. The rule is spelled out, so no zone database is needed.
  const char* kEastern = "EST5EDT,M3.2.0/2,M11.1.0/2";
  // The first two rows differ by summer time: 12:00 UTC is 07:00 in January, five hours back, and
  // 08:00 in July, four hours back. In the other Eastern rows the weekday has to move back with
  // the date.
  const Case acase[] = {
      {kEastern, Rec(2024, 1, 15, 12, 0, 0, 123, 1), Rec(2024, 1, 15, 7, 0, 0, 123, 1)},
      {kEastern, Rec(2024, 7, 4, 12, 0, 0, 0, 4), Rec(2024, 7, 4, 8, 0, 0, 0, 4)},
      // Back over midnight into a leap day, and over the year end.
      {kEastern, Rec(2024, 3, 1, 3, 0, 0, 0, 5), Rec(2024, 2, 29, 22, 0, 0, 0, 4)},
      {kEastern, Rec(2025, 1, 1, 4, 59, 59, 999, 3), Rec(2024, 12, 31, 23, 59, 59, 999, 2)},
      {"JST-9", Rec(2023, 12, 31, 20, 0, 0, 0, 0), Rec(2024, 1, 1, 5, 0, 0, 0, 1)},
      {"UTC0", Rec(2024, 2, 29, 13, 5, 9, 7, 4), Rec(2024, 2, 29, 13, 5, 9, 7, 4)},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(std::string(c.szTz) + " " + Str(c.trUtc));
    TzScope tz(c.szTz);
    OsTimeRecord tr;
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeUtcToLocal(&tr, &c.trUtc));
    EXPECT_EQ(Str(c.trLocal), Str(tr));
    // The way back leaves the day of week alone.
    tr.u16DayOfWeek = 77;
    // 77 is no weekday, so it survives only if the conversion does not write that field.
    OsTimeRecord trBack = Rec(0, 0, 0, 0, 0, 0, 0, 77);
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeLocalToUtc(&trBack, &c.trLocal));
    OsTimeRecord trExpected = c.trUtc;
    trExpected.u16DayOfWeek = 77;
    EXPECT_EQ(Str(trExpected), Str(trBack));
  }
}

TEST(TimeZones, GivenTimeAndBadRecords) {
  TzScope tz("EST5EDT,M3.2.0/2,M11.1.0/2");
  OsTimeRecord tr;
  // The number is 2024-02-29 13:05:09 UTC, as in the time_t table. February is outside summer
  // time, so five hours come off and 08:05:09 remains.
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetLocal(&tr, 1709211909, nullptr));
  EXPECT_EQ(Str(Rec(2024, 2, 29, 8, 5, 9, 0, 4)), Str(tr));
  const OsTimeRecord trBad = Rec(2024, 2, 30, 0, 0, 0, 0);
  EXPECT_EQ(OS_STS_FAIL, OsTimeLocalToUtc(&tr, &trBad));
  EXPECT_EQ(OS_STS_FAIL, OsTimeUtcToLocal(&tr, &trBad));
  EXPECT_EQ(OS_STS_FAIL, OsTimeLocalToUtc(nullptr, &tr));
  EXPECT_EQ(OS_STS_FAIL, OsTimeUtcToLocal(&tr, nullptr));
}

// Local now must follow a new zone at once, even within the second that the
// breakdown is cached for.
TEST(TimeZones, LocalNowFollowsAZoneChange) {
  TzScope tz("UTC0");
  struct Case {
    const char* szTz;
    int64_t i64OffsetMs;
  };
  // "<-05>5" names its zone in angle brackets, as names with signs or digits must be, and lies
  // five hours behind UTC. The last row repeats the first to check the change back.
  const Case acase[] = {{"UTC0", 0}, {"JST-9", 9 * 3600000ll}, {"<-05>5", -5 * 3600000ll}, {"UTC0", 0}};
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szTz);
    tz.Set(c.szTz);
    OsTimeRecord trLocal, trUtc;
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetLocal(&trLocal, 0, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetUtc(&trUtc, nullptr));
    // The two clocks are read one after the other, so the difference may miss the offset slightly.
    // A second of tolerance covers that, while a zone left over from the row before would be off
    // by hours.
    const int64_t i64Diff = OsTimeCompare(&trLocal, &trUtc);
    EXPECT_LE(i64Diff, c.i64OffsetMs + 1000);
    EXPECT_GE(i64Diff, c.i64OffsetMs - 1000);
  }
}

// ---- counters and sleep ---------------------------------------------------

TEST(TimeCounter, MonotonicWithNanosecondFrequency) {
  EXPECT_EQ(1000000000u, OsTimeGetFrequency());
  uint64_t u64Last = OsTimeGetCounter();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t u64Now = OsTimeGetCounter();
    // Two readings in quick succession may be equal; going backwards is what must not happen.
    ASSERT_GE(u64Now, u64Last);
    u64Last = u64Now;
  }
  // A sleep lasts at least what was asked, on the same clock.
  const uint64_t u64Start = OsTimeGetCounter();
  // The answer is the requested time and not the time spent, which the checks after it measure.
  EXPECT_EQ(20, OsSleep(20));
  // Elapsed time comes in seconds as a floating-point number, whereas the check after it counts
  // ticks: 20 ms make 20000000.
  EXPECT_GE(OsTimeGetElapsed(u64Start), 0.020);
  EXPECT_GE(OsTimeGetCounter() - u64Start, 20u * OsTimeGetFrequency() / 1000);
}

TEST(TimeSleep, NegativeReturnsAtOnceAndZeroYields) {
  // Read as unsigned, either would sleep for weeks.
  EXPECT_EQ(-1, OsSleep(-1));
  // The smallest value has no positive counterpart, so code that merely negated its argument would
  // overflow here.
  EXPECT_EQ(INT32_MIN, OsSleep(INT32_MIN));
  EXPECT_EQ(0, OsSleep(0));
}

// ---- SNTP reply parser ----------------------------------------------------

namespace {

// Eight different bytes, so that a wrong byte order or a comparison of only some of them would
// show.
constexpr uint64_t kOriginate = 0x0123456789abcdefull;

// Network byte order: the lowest byte goes to index 7 and the shift brings the next one down, so
// 0x0123456789abcdef is stored as 01 23 45 and so on to ef.
void PutBe64(uint8_t* a_pu8, uint64_t a_u64) {
  for (int i = 7; i >= 0; --i) {
    a_pu8[i] = static_cast<uint8_t>(a_u64);
    a_u64 >>= 8;
  }
}

// A server reply; a_u8Head is leap, version and mode.
void BuildReply(uint8_t* a_pu8, uint8_t a_u8Head, uint8_t a_u8Stratum, uint64_t a_u64Originate, uint64_t a_u64Time,
                const char* a_szRefId = "GPS\0") {
  // The buffer must hold at least kSntpPacketSize bytes. Header fields not set below stay zero.
  std::memset(a_pu8, 0, osp::kSntpPacketSize);
  a_pu8[0] = a_u8Head;
  a_pu8[1] = a_u8Stratum;
  // Exactly four bytes are copied and no terminator is added, so a shorter id has to bring its own
  // padding, as "GPS\0" does.
  std::memcpy(a_pu8 + 12, a_szRefId, 4);
  PutBe64(a_pu8 + 24, a_u64Originate);
  // Receive and transmit time are the same, as if the server answered in no time, so the parser
  // must return two equal values.
  PutBe64(a_pu8 + 32, a_u64Time);
  PutBe64(a_pu8 + 40, a_u64Time);
}

// Leap takes the top two bits, version the next three and mode the lowest three. Head(0, 4, 3), a
// version 4 client request, is 4 * 8 + 3 = 35, or 0x23.
constexpr uint8_t Head(int a_iLeap, int a_iVersion, int a_iMode) {
  return static_cast<uint8_t>((a_iLeap << 6) | (a_iVersion << 3) | a_iMode);
}

}  // namespace

TEST(TimeSntp, ReplyChecksTable) {
  // A whole second, so its 32-bit fraction is 0 and the conversion back is exact.
  const uint64_t u64Time = osp::SntpFromUnixNs(1709211909ll * 1000000000ll);
  struct Case {
    const char* szWhat;
    uint8_t u8Head;
    uint8_t u8Stratum;
    uint64_t u64Originate;
    uint64_t u64Time;
    size_t sizeReply;
    osp::SntpCheck sntpcheck;
  };
  // Bad rows start from the good version 4 reply. The kiss of death has leap 3 like the
  // unsynchronised row, so stratum 0 must decide before the leap bits do. The row of 68 bytes is a
  // header of 48 with 20 more behind it, which must be accepted.
  const Case acase[] = {
      {"good v4", Head(0, 4, 4), 2, kOriginate, u64Time, 48, osp::SntpCheck::Ok},
      {"good v3 with extension", Head(1, 3, 4), 1, kOriginate, u64Time, 68, osp::SntpCheck::Ok},
      {"short", Head(0, 4, 4), 2, kOriginate, u64Time, 47, osp::SntpCheck::Short},
      {"client mode", Head(0, 4, 3), 2, kOriginate, u64Time, 48, osp::SntpCheck::Mode},
      {"broadcast mode", Head(0, 4, 5), 2, kOriginate, u64Time, 48, osp::SntpCheck::Mode},
      {"version 2", Head(0, 2, 4), 2, kOriginate, u64Time, 48, osp::SntpCheck::Version},
      {"version 5", Head(0, 5, 4), 2, kOriginate, u64Time, 48, osp::SntpCheck::Version},
      {"another request", Head(0, 4, 4), 2, kOriginate + 1, u64Time, 48, osp::SntpCheck::Originate},
      {"kiss of death", Head(3, 4, 4), 0, kOriginate, u64Time, 48, osp::SntpCheck::KissOfDeath},
      {"unsynchronised", Head(3, 4, 4), 2, kOriginate, u64Time, 48, osp::SntpCheck::Alarm},
      {"stratum 16", Head(0, 4, 4), 16, kOriginate, u64Time, 48, osp::SntpCheck::Stratum},
      {"no transmit time", Head(0, 4, 4), 2, kOriginate, 0, 48, osp::SntpCheck::NoTransmit},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Larger than the longest row, so the 68 bytes announced there are real, zeroed memory.
    uint8_t au8[96] = {};
    BuildReply(au8, c.u8Head, c.u8Stratum, c.u64Originate, c.u64Time, "RATE");
    osp::SntpReply reply;
    EXPECT_EQ(c.sntpcheck, osp::SntpParseReply(au8, c.sizeReply, kOriginate, &reply));
    if (c.sntpcheck == osp::SntpCheck::Ok) {
      EXPECT_EQ(1709211909ll * 1000000000ll, reply.i64TransmitNs);
      EXPECT_EQ(reply.i64TransmitNs, reply.i64ReceiveNs);
    }
    if (c.sntpcheck == osp::SntpCheck::KissOfDeath) {
      // The code fills the four bytes of the reference id without a terminator, so the parser has
      // to add one in szKiss.
      EXPECT_STREQ("RATE", reply.szKiss);
    }
  }
  osp::SntpReply reply;
  // A null packet counts as short even though the length given would be enough.
  EXPECT_EQ(osp::SntpCheck::Short, osp::SntpParseReply(nullptr, 48, kOriginate, &reply));
}

TEST(TimeSntp, TimestampsAcrossTheEras) {
  // 1900 era up to 2036, then the era that starts at 2036-02-07 06:28:16.
  EXPECT_EQ(0, osp::SntpToUnixNs(2208988800ull << 32));
  // Seconds near 0 belong to the later era, which starts at 2^32 - 2208988800 = 2085978496. The
  // fraction 1 is about 0.23 ns and is cut to 0.
  EXPECT_EQ(2085978496ll * 1000000000ll, osp::SntpToUnixNs(1ull));
  // Five steps of the fraction make about 1.16 ns, so one nanosecond is left.
  EXPECT_EQ(2085978496ll * 1000000000ll + 1, osp::SntpToUnixNs(5ull));
  // 0x80000000 is half of 2^32 and so half a second, one second into the new era.
  EXPECT_EQ(2085978497ll * 1000000000ll + 500000000, osp::SntpToUnixNs((1ull << 32) | 0x80000000ull));
  // The third and fourth values are the last nanosecond of the old era and the first of the new
  // one.
  const int64_t ai64[] = {0, 1709211909123456789ll, 2085978495999999999ll, 2085978496000000000ll, 4000000000123456789ll,
                          1};
  for (int64_t i64 : ai64) {
    SCOPED_TRACE(i64);
    // A step of the fraction is finer than a nanosecond, so the exact value can come back,
    // provided the rounding in one direction makes up for the cut in the other.
    EXPECT_EQ(i64, osp::SntpToUnixNs(osp::SntpFromUnixNs(i64)));
  }
}

// ---- network time against a server of our own on the loopback address -----

namespace {

// Answers SNTP requests on 127.0.0.1 at an ephemeral port, one way per test.
class FakeSntpServer {
 public:
  enum class Answer { Good, WrongMode, Silent, KissOfDeath };

  FakeSntpServer(Answer a_answer, int64_t a_i64OffsetNs) : m_answer(a_answer), m_i64OffsetNs(a_i64OffsetNs) {
    m_iFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = 0;
    socklen_t len = sizeof(sin);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. If any step
    // fails, no thread is started and Port() stays 0, which the tests check first.
    if (m_iFd < 0 || ::bind(m_iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        ::getsockname(m_iFd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      return;
    }
    m_u16Port = ntohs(sin.sin_port);
    // Started in the constructor's body, when the members declared after m_thread, such as
    // m_bStop, are initialised too; Run uses them at once.
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeSntpServer() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // socket closed. Closing earlier would take the descriptor away while poll or recvfrom may be
    // using it.
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_iFd >= 0) ::close(m_iFd);
  }
  uint16_t Port() const { return m_u16Port; }
  int Requests() const { return m_iRequests; }
  bool RequestWasClient() const { return m_bRequestWasClient; }

 private:
  void Run() {
    while (!m_bStop) {
      struct pollfd pfd = {m_iFd, POLLIN, 0};
      // The short timeout lets the loop look at m_bStop about every 20 ms when nobody sends
      // anything.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      uint8_t au8[128];
      struct sockaddr_in sinPeer;
      socklen_t len = sizeof(sinPeer);
      const ssize_t s = ::recvfrom(m_iFd, au8, sizeof(au8), 0, reinterpret_cast<sockaddr*>(&sinPeer), &len);
      if (s < 0) continue;
      // Counted before the decision to answer, so that the silent server can also tell how often
      // it was asked.
      ++m_iRequests;
      m_bRequestWasClient = s == 48 && au8[0] == Head(0, 4, 3);
      // A shorter packet does not reach the transmit time in bytes 40 to 47, which the answer
      // needs.
      if (m_answer == Answer::Silent || s < 48) continue;
      uint64_t u64Originate = 0;
      // The client's transmit time is returned as the originate time; by this value the client
      // recognises the answer to its own request.
      for (int i = 0; i < 8; ++i) u64Originate = (u64Originate << 8) | au8[40 + i];
      const uint64_t u64Time = osp::SntpFromUnixNs(osp::RealtimeNs() + m_i64OffsetNs);
      uint8_t au8Reply[48];
      switch (m_answer) {
        case Answer::Good: BuildReply(au8Reply, Head(0, 4, 4), 2, u64Originate, u64Time); break;
        // The only difference from the good answer is mode 3, a client's, where a server sends 4.
        case Answer::WrongMode: BuildReply(au8Reply, Head(0, 4, 3), 2, u64Originate, u64Time); break;
        // Left for KissOfDeath: the silent case has already gone round the loop. Stratum 0 marks
        // the refusal and RATE is its code.
        default: BuildReply(au8Reply, Head(3, 4, 4), 0, u64Originate, 0, "RATE"); break;
      }
      ::sendto(m_iFd, au8Reply, sizeof(au8Reply), 0, reinterpret_cast<sockaddr*>(&sinPeer), len);
    }
  }

  Answer m_answer;
  int64_t m_i64OffsetNs;
  int m_iFd = -1;
  uint16_t m_u16Port = 0;
  std::thread m_thread;
  // These three are shared between the server's thread and the test's, hence atomic; the members
  // above are set before the thread starts and not changed while it runs.
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_iRequests{0};
  std::atomic<bool> m_bRequestWasClient{false};
};

}  // namespace

TEST(TimeNetwork, GoodReplyGivesUtcMovedByTheWholeSecondsOfTheOffset) {
  // Half a second off the whole, so that the way there and back cannot tip
  // the truncation; the second row is the -2.5 s of a slow local clock.
  struct Case {
    int64_t i64OffsetNs;
    int64_t i64WholeSeconds;
  };
  // Fractions are cut towards zero: 34567890.5 s gives 34567890, -2.5 s gives -2 and not -3, and
  // 0.5 s gives 0.
  const Case acase[] = {{34567890500000000ll, 34567890}, {-2500000000ll, -2}, {500000000ll, 0}};
  for (const Case& c : acase) {
    SCOPED_TRACE(c.i64WholeSeconds);
    ostest::TestLog log;
    FakeSntpServer server(FakeSntpServer::Answer::Good, c.i64OffsetNs);
    // Port 0 means the server did not come up, and the request would then test nothing.
    ASSERT_NE(0, server.Port());
    OsTimeRecord tr;
    ASSERT_EQ(OS_STS_SUCCESS, costime::GetNetworkTime(&tr, "127.0.0.1", server.Port(), 5000));
    OsTimeRecord trUtc;
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeGetUtc(&trUtc, nullptr));
    EXPECT_EQ(0, tr.u16Millisecond);
    // Our clock read a moment before trUtc, cut to the second, plus the offset.
    const int64_t i64Diff = OsTimeCompare(&tr, &trUtc) - c.i64WholeSeconds * 1000;
    // The result is cut to the second and was read before trUtc, so it can lag behind but not
    // lead. The cut costs up to 999 ms; the rest of the 3000 is for a slow exchange.
    EXPECT_LE(i64Diff, 0);
    EXPECT_GT(i64Diff, -3000);
    // The day of week is that of the date.
    int64_t i64Time = 0;
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeToTimeT(&tr, &i64Time));
    OsTimeRecord trCheck;
    ASSERT_EQ(OS_STS_SUCCESS, OsTimeFromTimeT(&i64Time, &trCheck));
    EXPECT_EQ(Str(trCheck), Str(tr));
    EXPECT_EQ(1, server.Requests());
    EXPECT_TRUE(server.RequestWasClient());
    char szLine[64];
    std::snprintf(szLine, sizeof(szLine), "Network time: %04d-%02d-%02d %02d:%02d:%02d.000", tr.u16Year, tr.u16Month,
                  tr.u16Day, tr.u16Hour, tr.u16Minute, tr.u16Second);
    EXPECT_TRUE(log.Has(szLine));
  }
}

TEST(TimeNetwork, BadRepliesAndSilenceFail) {
  struct Case {
    FakeSntpServer::Answer answer;
    const char* szLog;
  };
  const Case acase[] = {
      {FakeSntpServer::Answer::WrongMode, "Couldn't read results for <127.0.0.1> not a server reply"},
      {FakeSntpServer::Answer::KissOfDeath, "Couldn't read results for <127.0.0.1> kiss of death <RATE>"},
      {FakeSntpServer::Answer::Silent, "Time failed...<127.0.0.1> no answer"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szLog);
    ostest::TestLog log;
    FakeSntpServer server(c.answer, 0);
    ASSERT_NE(0, server.Port());
    OsTimeRecord tr;
    // Filled with 0xff, so that the comparison with zeros shows that a failure clears the record.
    std::memset(&tr, 0xff, sizeof(tr));
    // The silent row has to sit out the whole 300 ms; answers over loopback normally need far
    // less.
    EXPECT_EQ(OS_STS_FAIL, costime::GetNetworkTime(&tr, "127.0.0.1", server.Port(), 300));
    EXPECT_EQ(Str(Rec(0, 0, 0, 0, 0, 0, 0)), Str(tr));
    EXPECT_TRUE(log.Has(c.szLog));
    // One request only: neither a bad answer nor silence leads to another try.
    EXPECT_EQ(1, server.Requests());
  }
}

TEST(TimeNetwork, ServerNamesAndArguments) {
  ostest::TestLog log;
  char sz[256];
  // Nothing given: the configured name, cut at its first ','; nothing is sent.
  ASSERT_EQ(OS_STS_SUCCESS, costime::NetworkServer(nullptr, sz, sizeof(sz)));
  EXPECT_STREQ("pool.ntp.org", sz);
  ASSERT_EQ(OS_STS_SUCCESS, costime::NetworkServer("", sz, sizeof(sz)));
  EXPECT_STREQ("pool.ntp.org", sz);
  ASSERT_EQ(OS_STS_SUCCESS, costime::NetworkServer("time-1.example_host.test", sz, sizeof(sz)));
  EXPECT_STREQ("time-1.example_host.test", sz);
  // A blank, a semicolon, a colon with a port, a slash and bytes outside ASCII. The name accepted
  // before shows that letters, digits, hyphens, dots and underscores pass.
  const char* aszBad[] = {"a b", "host;rm", "127.0.0.1:123", "x/y", "t\xc3\xa9st"};
  for (const char* szBad : aszBad) {
    SCOPED_TRACE(szBad);
    EXPECT_EQ(OS_STS_BADARG, costime::NetworkServer(szBad, sz, sizeof(sz)));
    // The buffer held an accepted name before the first round, so a refusal has to clear it;
    // otherwise a caller might go on with the old name.
    EXPECT_STREQ("", sz);
  }
  // The letters themselves are permitted, so only the length of 300 against a buffer of 256 can be
  // the reason.
  EXPECT_EQ(OS_STS_BADARG, costime::NetworkServer(std::string(300, 'a').c_str(), sz, sizeof(sz)));
  // The public entry refuses the same names before any traffic.
  OsTimeRecord tr;
  EXPECT_EQ(OS_STS_BADARG, OsTimeGetNetworkTime(&tr, "a b"));
  EXPECT_EQ(OS_STS_BADARG, OsTimeGetNetworkTime(nullptr, "127.0.0.1"));
  EXPECT_TRUE(log.Has("a_ptimerecord is NULL..."));
  EXPECT_TRUE(log.Has("Time failed...<a b> server name refused"));
}

// ---------------------------------------------------------------- timers

namespace {

// The plain fields must be set before TimerStart and left alone afterwards, since the timer's
// thread reads them without a lock. Whatever changes while the timer runs is atomic.
struct TimerProbe {
  std::atomic<int> iCalls{0};
  std::atomic<bool> bInside{false};
  int iStopAfter = 0;              // answer 1 on this call; 0 never
  int iBusyMs = 0;                 // time spent inside each call
  std::atomic<bool> bHold{false};  // each call waits inside while set
  COsTime* postime = nullptr;      // stop from inside on iStopAfter when set
};

// Answering 1 ends the timer and 0 keeps it going. With postime set the callback calls TimerStop
// and still answers 0, so the end can be put down to TimerStop alone.
int32_t ProbeCallback(void* a_pvValue) {
  TimerProbe* pprobe = static_cast<TimerProbe*>(a_pvValue);
  pprobe->bInside = true;
  const int iCall = ++pprobe->iCalls;
  if (pprobe->iBusyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pprobe->iBusyMs));
  while (pprobe->bHold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pprobe->bInside = false;
  if (pprobe->iStopAfter != 0 && iCall == pprobe->iStopAfter) {
    if (pprobe->postime != nullptr) {
      pprobe->postime->TimerStop();
      return 0;
    }
    return 1;
  }
  return 0;
}

// Looks every 5 ms, so 5000 gives 1000 rounds, and once more after the last sleep. It returns as
// soon as the condition holds; on a loaded machine the sleeps stretch and the limit is exceeded.
bool WaitUntil(const std::function<bool()>& a_fn, int a_iMs = 5000) {
  for (int i = 0; i < a_iMs / 5; ++i) {
    if (a_fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return a_fn();
}

}  // namespace

class Timer : public ::testing::Test {
 protected:
  // The timers are locals of the test bodies, so they are gone before these two are destroyed.
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
};

TEST_F(Timer, CallbackAnsweringOneEndsTheTimerAfterOneCall) {
  COsTime timer;
  TimerProbe probe;
  probe.iStopAfter = 1;
  // The first call is held until the test has seen the timer running: a
  // loaded machine may otherwise let the whole timer run out before the look.
  probe.bHold = true;
  ASSERT_EQ(OS_STS_SUCCESS, timer.TimerStart(20, ProbeCallback, &probe));
  EXPECT_EQ(2, timer.IsRunning());
  probe.bHold = false;
  ASSERT_TRUE(WaitUntil([&] { return timer.IsRunning() == 1; }));
  // Read after the timer has ended, when no further call can change the count.
  EXPECT_EQ(1, probe.iCalls.load());
  EXPECT_TRUE(m_log.Has("OsTimerProcStart ended by callback..."));
  EXPECT_EQ(nullptr, timer.GetCallback());  // cleared when the loop ends
}

TEST_F(Timer, BadStartsAreRefusedAndARunningTimerKeepsItsValues) {
  COsTime timer;
  TimerProbe probe, other;
  EXPECT_EQ(OS_STS_FAIL, timer.TimerStart(0, ProbeCallback, &probe));
  EXPECT_TRUE(m_log.Has("we don't timetravel, and we don't do a timer of 0..."));
  EXPECT_EQ(OS_STS_FAIL, timer.TimerStart(10, nullptr, &probe));
  EXPECT_TRUE(m_log.Has("a_oscallbackTimer is null"));
  EXPECT_EQ(1, timer.IsRunning());

  ASSERT_EQ(OS_STS_SUCCESS, timer.TimerStart(10, ProbeCallback, &probe));
  EXPECT_EQ(OS_STS_FAIL, timer.TimerStart(10, ProbeCallback, &other));
  EXPECT_TRUE(m_log.Has("There's already a timer started on this object..."));
  // The refused start must not have replaced the callback's value; the calls counted next go to
  // the first probe and none to the other.
  EXPECT_EQ(&probe, timer.GetValue());
  ASSERT_TRUE(WaitUntil([&] { return probe.iCalls.load() >= 3; }));
  EXPECT_EQ(0, other.iCalls.load());
}

TEST_F(Timer, StopWaitsUntilTheCallbackCanNoLongerRun) {
  COsTime timer;
  TimerProbe probe;
  // With 30 ms inside the callback and an interval of 1 ms, the stop below is all but certain to
  // fall into a running call.
  probe.iBusyMs = 30;
  ASSERT_EQ(OS_STS_SUCCESS, timer.TimerStart(1, ProbeCallback, &probe));
  ASSERT_TRUE(WaitUntil([&] { return probe.bInside.load(); }));
  // TimerStop has to wait for the running call to finish, because a caller may release the
  // callback's value as soon as it returns.
  EXPECT_EQ(OS_STS_SUCCESS, timer.TimerStop());
  EXPECT_FALSE(probe.bInside.load());
  const int iCalls = probe.iCalls.load();
  // Long enough for several calls of 30 ms, so a timer still alive would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(iCalls, probe.iCalls.load());
  EXPECT_EQ(1, timer.IsRunning());

  // A stopped timer starts again with new values.
  TimerProbe again;
  again.iStopAfter = 2;
  ASSERT_EQ(OS_STS_SUCCESS, timer.TimerStart(5, ProbeCallback, &again));
  ASSERT_TRUE(WaitUntil([&] { return timer.IsRunning() == 1; }));
  EXPECT_EQ(2, again.iCalls.load());
}

TEST_F(Timer, StopFromInsideTheCallbackEndsTheTimer) {
  COsTime timer;
  TimerProbe probe;
  probe.iStopAfter = 2;
  // The stop now comes from the timer's own thread, which cannot wait for its own end; it may only
  // ask for it. A count of exactly 2 shows that no call follows.
  probe.postime = &timer;
  ASSERT_EQ(OS_STS_SUCCESS, timer.TimerStart(5, ProbeCallback, &probe));
  ASSERT_TRUE(WaitUntil([&] { return timer.IsRunning() == 1; }));
  EXPECT_EQ(2, probe.iCalls.load());
}

TEST_F(Timer, DestroyingARunningTimerStopsIt) {
  // Declared outside the block so that it outlives the timer and can still be read once the
  // destructor has run.
  TimerProbe probe;
  {
    COsTime timer;
    ASSERT_EQ(OS_STS_SUCCESS, timer.TimerStart(5, ProbeCallback, &probe));
    ASSERT_TRUE(WaitUntil([&] { return probe.iCalls.load() >= 1; }));
  }
  const int iCalls = probe.iCalls.load();
  // Ten intervals of 5 ms, enough for a callback that survived the destructor to show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(iCalls, probe.iCalls.load());
}
