// The tombstone body after the header: every section in its fixed order.
#ifndef ZV_DUMPER_RECORDS_RECORD_SEQUENCE_H
#define ZV_DUMPER_RECORDS_RECORD_SEQUENCE_H

#include <stdint.h>

struct record_prefetch;
struct target_process;

// What the request asks of the report, as main takes it from the request.
struct record_options {
  uint32_t logcat_system_lines;  // tail of each log buffer; 0 takes none
  uint32_t logcat_events_lines;
  uint32_t logcat_main_lines;
  int32_t build_id_md5;          // non-zero: library build-id lines carry the file's MD5
  int32_t dump_memory_map;       // non-zero: write the section
  int32_t dump_open_files;
  int32_t dump_network_info;
  int32_t dump_other_threads;
  int32_t other_threads_max;     // 0: no limit
  const char* thread_whitelist;  // null: no whitelist
  int32_t api_level;             // the device's Android API level
  // What start_record_prefetch started for these options (record_prefetch.h),
  // or null: every section reads its data when it is written.
  record_prefetch* prefetch;
};

// The line that replaces everything the process would have told, when it
// ran another program before its threads were held (program_changed).
#define PROGRAM_CHANGED_LINE "Program changed during the dump: the crashed thread and its memory are gone.\n"

// Writes the sections to fd. Returns 0, or the code of the first failed
// write; the driver then exits with status 6. After a program change: the
// identity line, the two signal lines, PROGRAM_CHANGED_LINE, the registers
// the crash handler captured and the logcat section, nothing else.
int write_records(int fd, target_process* process, const record_options* options);

#endif
