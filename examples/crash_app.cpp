// The example app: installs the crash handler, starts a few threads and
// crashes in the way its first argument names.
//
//   zv_crash_app SCENARIO [options]
//   scenarios: null abort ill fpe thread wait edge bundle dead
//     edge:   a null write with esi (rsi, x1) 16 bytes before an unmapped page
//     bundle: a null write inside a library mapped straight from a larger
//             file at an offset (--bundle PATH --bundle-offset N), as an app
//             package holds its uncompressed libraries
//     dead:   a write to the unmapped address 0xdead
//   options:   --dumper PATH --tombstone PATH --status PATH --api N
//              --utc-offset SEC --start-us N --crash-us N --app-id TEXT
//              --fingerprint TEXT --whitelist TEXT --threads N --max N
//              --md5 --maps --files --net --logcat MAIN,SYSTEM,EVENTS
//              --no-create --keep-existing --bad-tid --cut N --zero-string K --huge-string K
//              --trailing --slow --nul-app-id --bundle PATH --bundle-offset N
//              --os-version-bytes N --thread-name TEXT --abort-message TEXT
//   --abort-message leaves the newer platform C library's abort-message
//   record in an anonymous mapping named "abort message" (needs a kernel
//   with anonymous mapping names; otherwise it says so on standard error).
//   The dumper is found beside this program unless --dumper names it.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_handler.h"

namespace {

volatile int* volatile g_null_target = nullptr;
volatile int g_zero = 0;
pthread_barrier_t g_threads_ready;

extern "C" __attribute__((noinline)) void crash_null_write(void) {
  *g_null_target = 42;
  __asm__ volatile("" ::: "memory");
}
extern "C" __attribute__((noinline)) void crash_level2(void) {
  crash_null_write();
  __asm__ volatile("" ::: "memory");
}
extern "C" __attribute__((noinline)) void crash_level1(void) {
  crash_level2();
  __asm__ volatile("" ::: "memory");
}

volatile int* volatile g_dead_target = reinterpret_cast<int*>(0xdead);

extern "C" __attribute__((noinline)) void crash_dead_write(void) {
  *g_dead_target = 42;
  __asm__ volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void crash_abort(void) {
  abort();
}
extern "C" __attribute__((noinline)) void crash_illegal(void) {
#if defined(__aarch64__)
  __asm__ volatile("udf #0");
#else
  __asm__ volatile("ud2");
#endif
}
extern "C" __attribute__((noinline)) int crash_divide(int a) {
  int quotient = a / g_zero;
#if defined(__aarch64__)
  // arm64's divide gives 0 for a zero divisor instead of trapping: the
  // signal an x86 division would raise is sent to this thread instead.
  if (g_zero == 0) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGFPE);
#endif
  return quotient;
}

// esi (rsi on x86_64, x1 on arm64) points 16 bytes before a hole, so that the memory shown near it
// ends in dashes; then a null write.
extern "C" __attribute__((noinline)) void crash_near_hole(void) {
  long page = sysconf(_SC_PAGESIZE);
  char* m = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (m == MAP_FAILED) abort();
  munmap(m + page, page);
  memset(m, 'Z', page);
  char* edge = m + page - 16;
#if defined(__x86_64__)
  __asm__ volatile(
      "movq %0, %%rsi\n\t"
      "xorl %%eax, %%eax\n\t"
      "movl %%eax, (%%rax)"
      :
      : "r"(edge)
      : "rsi", "rax", "memory");
#elif defined(__aarch64__)
  __asm__ volatile(
      "mov x1, %0\n\t"
      "mov x0, xzr\n\t"
      "str w0, [x0]"
      :
      : "r"(edge)
      : "x1", "x0", "memory");
#else
  __asm__ volatile(
      "movl %0, %%esi\n\t"
      "xorl %%eax, %%eax\n\t"
      "movl %%eax, (%%eax)"
      :
      : "r"(edge)
      : "esi", "eax", "memory");
#endif
}

// Maps the library stored at `offset` inside `path` read and execute, the
// way a platform loader maps it from an app package, and calls its entry
// point (a leaf function that needs no relocation) with a null pointer.
extern "C" __attribute__((noinline)) void crash_in_bundle(const char* path, long offset) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("bundle");
    exit(3);
  }
  off_t end = lseek(fd, 0, SEEK_END);
  size_t length = static_cast<size_t>(end - offset);
  void* base = mmap(nullptr, length, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, offset);
  if (base == MAP_FAILED) {
    perror("bundle mmap");
    exit(3);
  }
  uint32_t entry = 0;
  memcpy(&entry, static_cast<char*>(base) + 24, sizeof(entry));  // e_entry
  auto fn = reinterpret_cast<void (*)(volatile int*)>(static_cast<char*>(base) + entry);
  fn(nullptr);
  __asm__ volatile("" ::: "memory");
}

// A thread parked in a system call until the process dies.
extern "C" __attribute__((noinline)) void* parked_thread(void* arg) {
  const char* name = static_cast<const char*>(arg);
  prctl(PR_SET_NAME, name, 0, 0, 0);
  pthread_barrier_wait(&g_threads_ready);
  for (;;) pause();
  return nullptr;
}

extern "C" __attribute__((noinline)) void* crashing_thread(void*) {
  prctl(PR_SET_NAME, "Crasher", 0, 0, 0);
  crash_level1();
  return nullptr;
}

const char* g_first_thread_name = nullptr;

// The record that the newer platform C library keeps for abort(): two magic
// values, the size in a size_t (header + 1 + length) and the message with
// its NUL, in an anonymous read-write mapping named "abort message". The
// header is 20 bytes in a 32-bit process, 24 in a 64-bit one.
void leave_abort_message(const char* message) {
  const size_t header = 16 + sizeof(size_t);
  size_t length = strlen(message);
  long page = sysconf(_SC_PAGESIZE);
  size_t size = (header + length + 1 + page - 1) / page * page;
  uint8_t* m = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (m == MAP_FAILED) abort();
  const uint64_t magic1 = 0xb18e40886ac388f0ull, magic2 = 0xc6dfba755a1de0b5ull;
  size_t record_size = header + 1 + length;
  memcpy(m, &magic1, 8);
  memcpy(m + 8, &magic2, 8);
  memcpy(m + 16, &record_size, sizeof(record_size));
  memcpy(m + header, message, length + 1);
  // PR_SET_VMA, PR_SET_VMA_ANON_NAME (Linux 5.17).
  if (prctl(0x53564d41, 0, reinterpret_cast<unsigned long>(m), size, "abort message") != 0) {
    fprintf(stderr, "no anonymous mapping names\n");
  }
}

const char* const kThreadNames[] = {"Render", "Worker-1", "Worker-2", "Audio",
                                    "Network", "Loader", "Timer", "GC"};

void usage() {
  fprintf(stderr,
          "usage: zv_crash_app null|abort|ill|fpe|thread|wait|edge|bundle|dead [options]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const char* scenario = argv[1];
  crash_handler_config config;
  crash_handler_defaults(&config);

  static char dumper_beside[4096];
  const char* slash = strrchr(argv[0], '/');
  snprintf(dumper_beside, sizeof(dumper_beside), "%.*szvcrash_dumper",
           slash ? static_cast<int>(slash - argv[0] + 1) : 0, argv[0]);
  config.dumper_path = dumper_beside;
  int thread_count = 2;
  const char* bundle_path = nullptr;
  long bundle_offset = 0;
  const char* abort_message = nullptr;

  for (int i = 2; i < argc; i++) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&]() {
      if (v == nullptr) usage();
      i++;
      return v;
    };
    if (!strcmp(a, "--dumper")) config.dumper_path = need();
    else if (!strcmp(a, "--tombstone")) config.tombstone_path = need();
    else if (!strcmp(a, "--status")) config.status_path = need();
    else if (!strcmp(a, "--api")) config.api_level = atoi(need());
    else if (!strcmp(a, "--utc-offset")) { config.utc_offset_sec = atoi(need()); config.utc_offset_set = 1; }
    else if (!strcmp(a, "--start-us")) config.start_time_us = atoll(need());
    else if (!strcmp(a, "--crash-us")) config.crash_time_us = atoll(need());
    else if (!strcmp(a, "--app-id")) config.app_id = need();
    else if (!strcmp(a, "--fingerprint")) config.build_fingerprint = need();
    else if (!strcmp(a, "--whitelist")) config.thread_whitelist = need();
    else if (!strcmp(a, "--threads")) thread_count = atoi(need());
    else if (!strcmp(a, "--max")) config.other_threads_max = atoi(need());
    else if (!strcmp(a, "--md5")) config.build_id_md5 = 1;
    else if (!strcmp(a, "--maps")) config.dump_memory_map = 1;
    else if (!strcmp(a, "--files")) config.dump_open_files = 1;
    else if (!strcmp(a, "--net")) config.dump_network_info = 1;
    else if (!strcmp(a, "--other-threads")) config.dump_other_threads = 1;
    else if (!strcmp(a, "--logcat")) {
      unsigned m = 0, s = 0, e = 0;
      sscanf(need(), "%u,%u,%u", &m, &s, &e);
      config.logcat_main_lines = m;
      config.logcat_system_lines = s;
      config.logcat_events_lines = e;
    }
    else if (!strcmp(a, "--bundle")) bundle_path = need();
    else if (!strcmp(a, "--bundle-offset")) bundle_offset = atol(need());
    else if (!strcmp(a, "--no-create")) config.no_create = 1;
    else if (!strcmp(a, "--keep-existing")) config.keep_existing = 1;
    else if (!strcmp(a, "--bad-tid")) config.bad_tid = 1;
    else if (!strcmp(a, "--cut")) config.cut_at = atol(need());
    else if (!strcmp(a, "--zero-string")) config.zero_string = atoi(need());
    else if (!strcmp(a, "--huge-string")) config.huge_string = atoi(need());
    else if (!strcmp(a, "--trailing")) config.trailing_bytes = 1;
    else if (!strcmp(a, "--slow")) config.slow_pieces = 1;
    else if (!strcmp(a, "--os-version-bytes")) {
      size_t n = strtoul(need(), nullptr, 10);
      char* text = static_cast<char*>(malloc(n + 1));
      if (text == nullptr) return 1;
      memset(text, 'o', n);
      text[n] = '\0';
      config.os_version = text;
    }
    else if (!strcmp(a, "--thread-name")) g_first_thread_name = need();
    else if (!strcmp(a, "--abort-message")) abort_message = need();
    else if (!strcmp(a, "--nul-app-id")) {
      static const char kId[] = "com.zorvat\0hidden";
      config.app_id = kId;
      config.app_id_len = sizeof(kId) - 1;
    }
    else usage();
  }

  if (crash_handler_install(&config) != 0) {
    perror("crash handler");
    return 1;
  }

  int max_threads = static_cast<int>(sizeof(kThreadNames) / sizeof(kThreadNames[0]));
  if (thread_count > max_threads) thread_count = max_threads;
  if (thread_count < 0) thread_count = 0;
  pthread_barrier_init(&g_threads_ready, nullptr, static_cast<unsigned>(thread_count) + 1);
  for (int i = 0; i < thread_count; i++) {
    pthread_t t;
    const char* name = i == 0 && g_first_thread_name != nullptr ? g_first_thread_name
                                                                 : kThreadNames[i];
    pthread_create(&t, nullptr, parked_thread, const_cast<char*>(name));
  }
  pthread_barrier_wait(&g_threads_ready);

  if (abort_message != nullptr) leave_abort_message(abort_message);

  if (!strcmp(scenario, "null")) crash_level1();
  else if (!strcmp(scenario, "abort")) crash_abort();
  else if (!strcmp(scenario, "ill")) crash_illegal();
  else if (!strcmp(scenario, "fpe")) crash_divide(7);
  else if (!strcmp(scenario, "thread")) {
    pthread_t t;
    pthread_create(&t, nullptr, crashing_thread, nullptr);
    pthread_join(t, nullptr);
  } else if (!strcmp(scenario, "dead")) {
    crash_dead_write();
  } else if (!strcmp(scenario, "edge")) {
    crash_near_hole();
  } else if (!strcmp(scenario, "bundle")) {
    if (bundle_path == nullptr) usage();
    crash_in_bundle(bundle_path, bundle_offset);
  } else if (!strcmp(scenario, "wait")) {
    // Another process sends the fatal signal; say we are ready.
    printf("ready %d\n", getpid());
    fflush(stdout);
    for (;;) pause();
  } else {
    usage();
  }
  return 0;
}
