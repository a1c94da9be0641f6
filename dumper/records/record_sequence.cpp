#include "dumper/records/record_sequence.h"

int write_records(int fd, target_process* process, uint32_t logcat_system_lines,
                  uint32_t logcat_events_lines, uint32_t logcat_main_lines,
                  int32_t build_id_md5, int32_t dump_memory_map, int32_t dump_open_files,
                  int32_t dump_network_info, int32_t dump_other_threads,
                  int32_t other_threads_max, const char* thread_whitelist, int32_t api_level) {
  // The sections arrive with the unwinder; until then the tombstone is the
  // header alone.
  (void)fd;
  (void)process;
  (void)logcat_system_lines;
  (void)logcat_events_lines;
  (void)logcat_main_lines;
  (void)build_id_md5;
  (void)dump_memory_map;
  (void)dump_open_files;
  (void)dump_network_info;
  (void)dump_other_threads;
  (void)other_threads_max;
  (void)thread_whitelist;
  (void)api_level;
  return 0;
}
