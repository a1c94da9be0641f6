// The dump request: a fixed 468-byte record written by the app's crash
// handler (little-endian, i386 layouts), followed by ten or eleven strings
// whose lengths the record gives. main reads it once from standard input
// into its own instance and hands the parts on; it stays unchanged until
// exit.
#ifndef ZV_DUMPER_DUMP_REQUEST_H
#define ZV_DUMPER_DUMP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

struct regs_x86;

#define DUMP_REQUEST_RECORD_SIZE 468
#define DUMP_REQUEST_STRING_COUNT 11
// Offset of uc_mcontext.gregs inside the ucontext of the record.
#define DUMP_REQUEST_GREGS_OFFSET 20

// No real request carries a string anywhere near this long (paths, device
// strings and a thread whitelist are well below a kilobyte); a longer length
// field is corrupt, and refusing it keeps a bad request from making the
// dumper allocate and wait for gigabytes on its pipe.
#define DUMP_REQUEST_MAX_STRING_LEN (1u << 20)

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
  // Lengths of the strings, in the order of dump_request::strings.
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

struct dump_request {
  dump_request_record record;
  // Each string in its own zero-filled buffer of length + 1 bytes.
  char* strings[DUMP_REQUEST_STRING_COUNT];
};

// Reads exactly size bytes from descriptor fd, repeating on EINTR.
// Returns 0, the errno of a failed read, or ZV_ERR_SYSCALL (pipe closed).
int read_fd_exact(int fd, void* buffer, size_t size);

// Allocates a zero-filled buffer of length + 1 bytes into *out and fills it
// from fd. Returns 0; ZV_ERR_INVALID for length 0 (*out untouched);
// ZV_ERR_NO_MEMORY when the length is above DUMP_REQUEST_MAX_STRING_LEN or
// cannot be allocated (*out null); or the read's code.
int read_fd_string(int fd, char** out, uint32_t length);

// read_fd_exact and read_fd_string on standard input.
int read_stdin_exact(void* buffer, size_t size);
int read_stdin_string(char** out, uint32_t length);

// Reads the record, then strings 1 to 10, then string 11 when its length is
// not 0, from fd into *request; stops at the first failure and returns its
// code. The strings read before a failure stay allocated (a caller that
// lives on frees them). Bytes after the last string are not read.
int read_dump_request(int fd, dump_request* request);

// The crashed thread's registers from the request's ucontext: eax to eip
// (DWARF slots 0 to 8) from uc_mcontext.gregs, every other slot 0.
void dump_request_crash_regs(const dump_request* request, regs_x86* out);

#endif
