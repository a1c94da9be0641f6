// The dump request's fixed record as the app's crash handler writes it to
// the dumper's standard input, followed by the strings whose lengths it
// gives. A dumper reads the record of its own ABI only: the i386 build the
// 468-byte i386 record, the 64-bit builds the 528-byte record that opens
// with a magic, the crashed process's ELF machine and its own size, so that
// a request of another ABI is refused instead of read as garbage. The crash
// handler and the dumper both build on this one declaration; it needs
// nothing but the C library's fixed-width types.
#ifndef ZV_DUMPER_DUMP_REQUEST_RECORD_H
#define ZV_DUMPER_DUMP_REQUEST_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "dumper/memory/target_address.h"

#define DUMP_REQUEST_STRING_COUNT 11

#if TARGET_ADDR_BITS == 32

#define DUMP_REQUEST_RECORD_SIZE 468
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

#else

#define DUMP_REQUEST_RECORD_SIZE 528
// The record's first bytes; a handler of another ABI writes none of them.
#define DUMP_REQUEST_MAGIC "ZV64"
#define DUMP_REQUEST_MAGIC_SIZE 4
// ELF machines a 64-bit record may name.
#define DUMP_REQUEST_MACHINE_X86_64 62
#define DUMP_REQUEST_MACHINE_AARCH64 183
#if defined(__x86_64__)
#define DUMP_REQUEST_OWN_MACHINE DUMP_REQUEST_MACHINE_X86_64
#elif defined(__aarch64__)
#define DUMP_REQUEST_OWN_MACHINE DUMP_REQUEST_MACHINE_AARCH64
#else
#error "a 64-bit dumper for an architecture the request does not know"
#endif
// The head of the machine context the handler copies: x86_64
// uc_mcontext.gregs[0..22] (REG_R8 ... REG_CR2, 184 bytes), or aarch64
// fault_address, regs[31], sp, pc, pstate (35 words); the rest is zero.
#define DUMP_REQUEST_MCONTEXT_SIZE 280
#define DUMP_REQUEST_X86_64_GREGS_COUNT 23

// Little-endian and naturally aligned: no packing, no padding.
struct dump_request_record {
  uint8_t magic[DUMP_REQUEST_MAGIC_SIZE];
  uint16_t e_machine;
  uint16_t record_size;
  int32_t crashed_tid;
  int32_t pid;
  // siginfo_t as the kernel gives it to a 64-bit process.
  uint8_t siginfo[128];
  uint8_t mcontext[DUMP_REQUEST_MCONTEXT_SIZE];
  int64_t crash_time_us;
  int64_t start_time_us;
  int32_t api_level;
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

static_assert(sizeof(dump_request_record) == DUMP_REQUEST_RECORD_SIZE, "wire layout");
static_assert(offsetof(dump_request_record, e_machine) == 4, "wire layout");
static_assert(offsetof(dump_request_record, record_size) == 6, "wire layout");
static_assert(offsetof(dump_request_record, crashed_tid) == 8, "wire layout");
static_assert(offsetof(dump_request_record, siginfo) == 16, "wire layout");
static_assert(offsetof(dump_request_record, mcontext) == 144, "wire layout");
static_assert(offsetof(dump_request_record, crash_time_us) == 424, "wire layout");
static_assert(offsetof(dump_request_record, api_level) == 440, "wire layout");
static_assert(offsetof(dump_request_record, logcat_system_lines) == 448, "wire layout");
static_assert(offsetof(dump_request_record, build_id_md5) == 460, "wire layout");
static_assert(offsetof(dump_request_record, other_threads_max) == 480, "wire layout");
static_assert(offsetof(dump_request_record, string_len) == 484, "wire layout");

#endif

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
