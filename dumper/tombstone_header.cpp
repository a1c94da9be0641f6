/*
 * Writes the opening block of a tombstone: the two timestamps, then one quoted line per property
 * of the app and device. The fixed-format lines go out first in one write, and each value taken
 * from the request follows through an escaping helper that bounds its line. A status code is
 * threaded through the writes, so the first failure suppresses those after it and is what the
 * caller gets back. The root probe runs at most once until it is reset, its answer being kept in a
 * file-level variable.
 */
#include "dumper/tombstone_header.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/calendar.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "common/text_escape.h"
#include "dumper/dump_request.h"

namespace {

const char* const kSuPaths[] = {
    "/data/local/su",         "/data/local/bin/su",     "/data/local/xbin/su",
    "/system/xbin/su",        "/system/bin/su",         "/system/bin/.ext/su",
    "/system/bin/failsafe/su", "/system/sd/xbin/su",    "/system/usr/we-need-root/su",
    "/sbin/su",               "/su/bin/su",
};

// -1 means not probed yet; 0 and 1 are the cached answer.
int g_rooted = -1;
// Put in front of each probed path when not null. Only the pointer is kept, so the string must
// outlive the probes that use it.
const char* g_root_prefix = nullptr;

// The lines up to the crash time hold only the dumper's own values.
const char kTimesFormat[] =
    "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
    "Tombstone maker: 'zvCrash 3.1.0'\n"
    "Crash type: '%s'\n"
    "Start time: '%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld'\n"
    "Crash time: '%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld'\n";

// ": '" and "'\n" around every value.
constexpr size_t kValueFrame = 5;

struct header_time {
  struct tm tm;
  long millis;
};

// Splits microseconds since the epoch into calendar fields and milliseconds: 1700000000123456
// gives 1700000000 seconds and 123456 microseconds, hence millis 123. The remainder is cut, not
// rounded, so millis stays within 999.
header_time local_time(int64_t time_us, int32_t utc_offset_sec) {
  header_time out;
  uint64_t seconds = static_cast<uint64_t>(time_us) / 1000000u;
  uint64_t micros = static_cast<uint64_t>(time_us) - seconds * 1000000u;
  memset(&out.tm, 0, sizeof(out.tm));
  int32_t seconds32 = static_cast<int32_t>(seconds);
  seconds_to_tm(&seconds32, utc_offset_sec, &out.tm);
  out.millis = static_cast<long>(micros / 1000);
  return out;
}

// "LABEL: 'VALUE'\n" with the value escaped and, when the line would pass
// TOMBSTONE_HEADER_LINE_MAX bytes, cut to whole escapes: the quote and the
// newline always close the line, so no value can glue the next one to it.
int write_value_line(int fd, const char* label, const char* value) {
  char escaped[TOMBSTONE_HEADER_LINE_MAX + 1];
  // For "App ID" this takes 6 + 5 bytes off the array size. The label must stay well below the
  // line limit, since the subtraction is unsigned and would wrap.
  size_t room = sizeof(escaped) - strlen(label) - kValueFrame;
  text_escape(escaped, room, value, 0);
  return write_format_safe(fd, "%s: '%s'\n", label, escaped);
}

}  // namespace

int device_is_rooted() {
  if (g_rooted >= 0) return g_rooted;
  // Stored before the loop, so finding no path still leaves a cached answer.
  g_rooted = 0;
  for (const char* path : kSuPaths) {
    char full[256];
    const char* probe = path;
    if (g_root_prefix != nullptr) {
      safe_snprintf(full, sizeof(full), "%s%s", g_root_prefix, path);
      probe = full;
    }
    // F_OK asks only whether the path can be found, not whether it can be executed; any error
    // counts as absent.
    if (access(probe, F_OK) == 0) {
      g_rooted = 1;
      break;
    }
  }
  return g_rooted;
}

void device_rooted_reset_for_test(const char* prefix) {
  g_rooted = -1;
  g_root_prefix = prefix;
}

int write_tombstone_header(int fd, const dump_request* request) {
  const dump_request_record& r = request->record;
  header_time start = local_time(r.start_time_us, r.utc_offset_sec);
  header_time crash = local_time(r.crash_time_us, r.utc_offset_sec);
  // The sign is taken from the whole offset because the hours alone can lose it: -1800 gives 0
  // hours and -30 minutes, printed as -0030.
  char sign = r.utc_offset_sec < 0 ? '-' : '+';
  long zone_hours = r.utc_offset_sec / 3600;
  long zone_minutes = (r.utc_offset_sec % 3600) / 60;
  if (zone_hours < 0) zone_hours = -zone_hours;
  if (zone_minutes < 0) zone_minutes = -zone_minutes;

  char buffer[TOMBSTONE_HEADER_LINE_MAX + 1];
  safe_snprintf(buffer, sizeof(buffer), kTimesFormat, "native",
                start.tm.tm_year + 1900, start.tm.tm_mon + 1, start.tm.tm_mday,
                start.tm.tm_hour, start.tm.tm_min, start.tm.tm_sec, start.millis,
                sign, zone_hours, zone_minutes,
                crash.tm.tm_year + 1900, crash.tm.tm_mon + 1, crash.tm.tm_mday,
                crash.tm.tm_hour, crash.tm.tm_min, crash.tm.tm_sec, crash.millis,
                sign, zone_hours, zone_minutes);
  int rc = write_string(fd, buffer);

  // Each line on its own, so that a long value costs only its own line.
  char* const* s = request->strings;
  if (rc == 0) rc = write_value_line(fd, "App ID", s[REQ_APP_ID]);
  if (rc == 0) rc = write_value_line(fd, "App version", s[REQ_APP_VERSION]);
  if (rc == 0) rc = write_format_safe(fd, "Rooted: '%s'\n", device_is_rooted() ? "Yes" : "No");
  if (rc == 0) rc = write_format_safe(fd, "API level: '%d'\n", r.api_level);
  struct value_line {
    const char* label;
    int string;
  };
  // Table order is output order.
  static const value_line kDeviceLines[] = {
      {"OS version", REQ_OS_VERSION}, {"Kernel version", REQ_KERNEL_VERSION},
      {"ABI list", REQ_ABI_LIST},     {"Manufacturer", REQ_MANUFACTURER},
      {"Brand", REQ_BRAND},           {"Model", REQ_MODEL},
      {"Build fingerprint", REQ_BUILD_FINGERPRINT},
  };
  // After a failure the loop still runs to its end but writes nothing more.
  for (const value_line& line : kDeviceLines) {
    if (rc == 0) rc = write_value_line(fd, line.label, s[line.string]);
  }
  if (rc == 0) rc = write_string(fd, "ABI: '" TOMBSTONE_ABI_NAME "'\n");
  return rc;
}
