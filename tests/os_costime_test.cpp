/*
 * Checks that time stamps have a fixed width with zero padding, and that local time can be read
 * for now or for a given second count.
 */
#include "os_costime.h"

#include <cstring>

#include <gtest/gtest.h>

#include "test_log.h"

TEST(TimeStamps, SeventeenAndTwentyDigitsSortAsText) {
  // The third field, 2, does not appear in the text; the day is the 7 after it.
  const OsTimeRecord tr = {2026, 3, 2, 7, 13, 5, 9, 42};
  char sz[32];
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToString(&tr, sz, 18));
  EXPECT_STREQ("20260307130509042", sz);
  ASSERT_EQ(OS_STS_SUCCESS, OsTimeToStringUs(&tr, 7, sz, 21));
  EXPECT_STREQ("20260307130509042007", sz);
}

TEST(TimeStamps, TooSmallDestinationIsRefusedAndLogged) {
  ostest::TestLog log;
  const OsTimeRecord tr = {2026, 3, 2, 7, 13, 5, 9, 42};
  char sz[32] = "untouched";
  // 17 digits need 18 bytes with the terminator, and 20 digits need 21; each size here is one
  // short.
  EXPECT_EQ(OS_STS_FAIL, OsTimeToString(&tr, sz, 17));
  EXPECT_EQ(OS_STS_FAIL, OsTimeToStringUs(&tr, 0, sz, 20));
  EXPECT_STREQ("untouched", sz);
  EXPECT_TRUE(log.Has("a_lTimeSize must be at least 18...17"));
  EXPECT_TRUE(log.Has("a_lTimeSize must be at least 21...20"));
}

TEST(TimeLocal, NowAndAGivenTime) {
  OsTimeRecord tr;
  uint64_t u64Micro = 1234;
  // A time of 0 asks for the current time.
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
