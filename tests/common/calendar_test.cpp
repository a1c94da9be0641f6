// gmtime_r is the oracle, and seconds plus offset leave the 32-bit range:
// ask glibc for its 64-bit time_t on i386.
#define _FILE_OFFSET_BITS 64
// glibc reads both macros in its first header, so they must stand above every include, and it
// refuses a 64-bit time_t without 64-bit file offsets.
#define _TIME_BITS 64

#include "common/calendar.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <vector>

namespace {

static_assert(sizeof(time_t) == 8, "the oracle needs a 64-bit time_t");

// The offset is added before gmtime_r is asked, so the UTC fields of the shifted time are the
// local fields wanted. tm_gmtoff is compared with the offset itself, because gmtime_r would report
// 0 there.
void expect_like_gmtime(int32_t seconds, int32_t offset) {
  struct tm want, got;
  // Widened before the addition: INT32_MAX + 50400 is 2147534047, which an int32_t cannot hold.
  time_t shifted = static_cast<time_t>(seconds) + offset;
  ASSERT_NE(nullptr, gmtime_r(&shifted, &want));
  memset(&got, 0, sizeof(got));
  // An arbitrary marker: seconds_to_tm has to leave tm_isdst as the caller set it.
  got.tm_isdst = 7;
  seconds_to_tm(&seconds, offset, &got);
  bool same = want.tm_sec == got.tm_sec && want.tm_min == got.tm_min &&
              want.tm_hour == got.tm_hour && want.tm_mday == got.tm_mday &&
              want.tm_mon == got.tm_mon && want.tm_year == got.tm_year &&
              want.tm_wday == got.tm_wday && want.tm_yday == got.tm_yday &&
              got.tm_gmtoff == offset && got.tm_isdst == 7;
  if (!same) {
    ADD_FAILURE() << "seconds " << seconds << " offset " << offset << ": want "
                  << want.tm_year + 1900 << "-" << want.tm_mon + 1 << "-" << want.tm_mday << " "
                  << want.tm_hour << ":" << want.tm_min << ":" << want.tm_sec << " wday "
                  << want.tm_wday << " yday " << want.tm_yday << ", got " << got.tm_year + 1900
                  << "-" << got.tm_mon + 1 << "-" << got.tm_mday << " " << got.tm_hour << ":"
                  << got.tm_min << ":" << got.tm_sec << " wday " << got.tm_wday << " yday "
                  << got.tm_yday << " gmtoff " << got.tm_gmtoff;
  }
}

TEST(Calendar, MatchesGmtimeOverTheWhole32BitRange) {
  const int32_t offsets[] = {0, 3600, -3600, 28800, -12600, 19800, 50400, -50400, 1, -1};
  std::vector<int32_t> samples = {
      INT32_MIN,  INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, 0,          -1,         1,
      86399,      86400,         -86400,    -86401,        951782400,  951868800,  951782399,
      68169600,   68256000,      -2082844800 + 86400 * 59, 946684799,  946684800,  978307199,
      1709164800, 1709251199,
  };
  // Edges, day boundaries and leap days: 2000-02-29 (951782400),
  // 1972-02-29 (68169600), 1904-02-29 (1904-01-01 is -2082844800),
  // 2024-02-29 (1709164800), the turns of 1999/2000 and 2000/2001.
  for (int64_t s = INT32_MIN; s <= INT32_MAX; s += 40009) samples.push_back(static_cast<int32_t>(s));
  // The stride alone gives 107,351 samples, so with ten offsets this makes over a million
  // comparisons.
  for (int32_t s : samples)
    for (int32_t offset : offsets) expect_like_gmtime(s, offset);
}

TEST(Calendar, KnownDates) {
  struct tm t;
  int32_t s = 0;
  memset(&t, 0, sizeof(t));
  seconds_to_tm(&s, 0, &t);
  EXPECT_EQ(70, t.tm_year);
  EXPECT_EQ(0, t.tm_mon);
  EXPECT_EQ(1, t.tm_mday);
  EXPECT_EQ(4, t.tm_wday);  // Thursday
  EXPECT_EQ(0, t.tm_yday);

  // Negative totals must round down: -3600 / 86400 truncates to day 0, but the answer is day -1 at
  // 23:00. t still holds the previous result, so stale fields would show.
  seconds_to_tm(&s, -3600, &t);
  EXPECT_EQ(69, t.tm_year);
  EXPECT_EQ(11, t.tm_mon);
  EXPECT_EQ(31, t.tm_mday);
  EXPECT_EQ(23, t.tm_hour);
  EXPECT_EQ(3, t.tm_wday);  // Wednesday
  EXPECT_EQ(-3600, t.tm_gmtoff);

  s = 951782400;  // 2000-02-29 00:00:00 UTC
  seconds_to_tm(&s, 0, &t);
  EXPECT_EQ(100, t.tm_year);
  EXPECT_EQ(1, t.tm_mon);
  EXPECT_EQ(29, t.tm_mday);
  // Counted from 0: 31 days of January plus 28 of February come before the 29th.
  EXPECT_EQ(59, t.tm_yday);

  // 86399 + 1 is 86400, so the offset alone carries the time into 2 January.
  s = 86399;
  seconds_to_tm(&s, 1, &t);
  EXPECT_EQ(2, t.tm_mday);
  EXPECT_EQ(0, t.tm_hour + t.tm_min + t.tm_sec);

  s = INT32_MAX;
  seconds_to_tm(&s, 0, &t);
  EXPECT_EQ(138, t.tm_year);
  EXPECT_EQ(0, t.tm_mon);
  EXPECT_EQ(19, t.tm_mday);
  EXPECT_EQ(3, t.tm_hour);
  EXPECT_EQ(14, t.tm_min);
  EXPECT_EQ(7, t.tm_sec);

  seconds_to_tm(&s, 0, nullptr);  // returns without touching anything
}

}  // namespace
