#include "common/calendar.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days before the first of each month, the thirteenth entry the year's length.
const int kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool is_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Leap days in years 1..n of the proleptic Gregorian calendar (negative n too).
int64_t leaps_through(int64_t n) { return floor_div(n, 4) - floor_div(n, 100) + floor_div(n, 400); }

}  // namespace

void seconds_to_tm(const int32_t* seconds, int32_t utc_offset_sec, struct tm* out) {
  if (out == nullptr || seconds == nullptr) return;
  out->tm_gmtoff = utc_offset_sec;

  // 64-bit throughout: seconds near INT32_MAX plus an offset must not wrap.
  int64_t days = *seconds / kSecondsPerDay;
  int64_t rem = *seconds % kSecondsPerDay + utc_offset_sec;
  if (rem < 0) {
    int64_t borrow = (-rem + kSecondsPerDay - 1) / kSecondsPerDay;
    rem += borrow * kSecondsPerDay;
    days -= borrow;
  }
  if (rem >= kSecondsPerDay) {
    days += rem / kSecondsPerDay;
    rem %= kSecondsPerDay;
  }
  out->tm_hour = static_cast<int>(rem / 3600);
  out->tm_min = static_cast<int>(rem % 3600 / 60);
  out->tm_sec = static_cast<int>(rem % 60);

  int64_t wday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  out->tm_wday = static_cast<int>(wday < 0 ? wday + 7 : wday);

  // Jump by whole estimated years, correcting with the leap days between; a
  // second round settles the cases where the estimate overshot by one.
  int64_t year = 1970;
  while (days < 0 || days >= kMonthStart[is_leap(year)][12]) {
    int64_t guess = year + days / 365 - (days % 365 < 0 ? 1 : 0);
    days -= (guess - year) * 365 + leaps_through(guess - 1) - leaps_through(year - 1);
    year = guess;
  }
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_yday = static_cast<int>(days);

  const int* starts = kMonthStart[is_leap(year)];
  int month = 11;
  while (month > 0 && starts[month] > days) --month;
  out->tm_mon = month;
  out->tm_mday = static_cast<int>(days - starts[month] + 1);
}
