// Seconds since the epoch plus a fixed UTC offset to broken-down calendar
// time, without the C library's time zone machinery.
#ifndef ZV_COMMON_CALENDAR_H
#define ZV_COMMON_CALENDAR_H

#include <stdint.h>
#include <time.h>

// Sets tm_sec..tm_yday and tm_gmtoff; leaves tm_isdst and tm_zone alone.
// A null out returns at once.
void seconds_to_tm(const int32_t* seconds, int32_t utc_offset_sec, struct tm* out);

#endif
