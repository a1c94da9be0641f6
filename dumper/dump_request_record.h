// The dump request's fixed record as the app's crash handler writes it to
// the dumper's standard input: 468 bytes, little-endian, i386 layouts,
// followed by the strings whose lengths it gives. The crash handler and the
// dumper both build on this one declaration; it needs nothing but the C
// library's fixed-width types.
#ifndef ZV_DUMPER_DUMP_REQUEST_RECORD_H
#define ZV_DUMPER_DUMP_REQUEST_RECORD_H

#include <stddef.h>
#include <stdint.h>

#define DUMP_REQUEST_RECORD_SIZE 468
#define DUMP_REQUEST_STRING_COUNT 11
// Offset of uc_mcontext.gregs inside the ucontext of the record.
#define DUMP_REQUEST_GREGS_OFFSET 20

#pragma pack(push, 1)
struct dump_request_record {
  int32_t crashed_tid;
  uint8_t siginfo[128];
  uint8_t ucontext[228];
  int64_t crash_time_us;
  int32_t api_level;
  int32_t pid;
  int64_t start_time_us;
  int32_t utc_offset_sec;
  uint32_t logcat_system_lines;
  uint32_t logcat_events_lines;
  uint32_t logcat_main_lines;
  int32_t build_id_md5;
  int32_t dump_memory_map;
  int32_t dump_open_files;
  int32_t dump_network_info;
  int32_t dump_other_threads;
  int32_t other_threads_max;
  // Lengths of the strings that follow, in the order of dump_request_string.
  uint32_t string_len[DUMP_REQUEST_STRING_COUNT];
};
#pragma pack(pop)

static_assert(sizeof(dump_request_record) == DUMP_REQUEST_RECORD_SIZE, "wire layout");
static_assert(offsetof(dump_request_record, crash_time_us) == 360, "wire layout");
static_assert(offsetof(dump_request_record, logcat_system_lines) == 388, "wire layout");
static_assert(offsetof(dump_request_record, string_len) == 424, "wire layout");

// Indexes of the strings.
enum dump_request_string {
  REQ_TOMBSTONE_PATH = 0,
  REQ_OS_VERSION,
  REQ_KERNEL_VERSION,
  REQ_ABI_LIST,
  REQ_MANUFACTURER,
  REQ_BRAND,
  REQ_MODEL,
  REQ_BUILD_FINGERPRINT,
  REQ_APP_ID,
  REQ_APP_VERSION,
  REQ_THREAD_WHITELIST,  // optional: null when its length is 0
};

#endif
