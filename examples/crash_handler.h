// The app side of a native crash: catches the fatal signal, starts the
// dumper with the request on a pipe, waits for it and then lets the app die
// of its signal. Not part of the dumper: it is the dumper's client.
#ifndef ZV_EXAMPLES_CRASH_HANDLER_H
#define ZV_EXAMPLES_CRASH_HANDLER_H

#include <stdint.h>

// The ABIs the device runs, as Android lists them for an app of this
// build; the handler sends it as the request's ABI list.
#if defined(__x86_64__)
#define CRASH_HANDLER_ABI_LIST "x86_64,x86"
#elif defined(__aarch64__)
#define CRASH_HANDLER_ABI_LIST "arm64-v8a,armeabi-v7a,armeabi"
#else
#define CRASH_HANDLER_ABI_LIST "x86"
#endif

// How the request is made and delivered. The defaults give a normal
// request; the other settings let tests send broken ones.
struct crash_handler_config {
  const char* dumper_path;      // the zvcrash_dumper program
  const char* tombstone_path;   // created empty at the crash unless no_create
  const char* status_path;      // where "exit N" / "signal N" is written (may be null)
  const char* thread_whitelist; // null: string 11 absent
  const char* app_id;
  uint32_t app_id_len;          // 0: strlen(app_id) (set it to embed NUL bytes)
  const char* build_fingerprint; // null: made from uname
  const char* os_version;       // null: from /etc/os-release (sent as it is, any length)
  int32_t api_level;
  int32_t utc_offset_sec;
  int utc_offset_set;           // 0: measured from the local zone
  int64_t start_time_us;        // 0: time the handler was installed
  int64_t crash_time_us;        // 0: time of the crash
  uint32_t logcat_main_lines, logcat_system_lines, logcat_events_lines;
  int32_t build_id_md5, dump_memory_map, dump_open_files, dump_network_info;
  int32_t dump_other_threads, other_threads_max;
  // Test knobs.
  int no_create;           // do not create the tombstone file
  int keep_existing;       // create it if missing, but keep what it holds
  int bad_tid;             // send a thread id that is not in the process
  long cut_at;             // >= 0: close the pipe after this many bytes
  int zero_string;         // 1..10: send this string with length 0
  int huge_string;         // 1..11: send this string's length as 0xFFFFFFFF
  int trailing_bytes;      // write garbage after the last string
  int slow_pieces;         // write the request in small pieces with pauses
};

void crash_handler_defaults(crash_handler_config* config);

// Installs the handler for the eight fatal signals on an alternate stack and
// prepares the request's strings. Call once, early.
int crash_handler_install(const crash_handler_config* config);

#endif
