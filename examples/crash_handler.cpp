#include "crash_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "dumper/dump_request_record.h"

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif

namespace {

const int kSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP, SIGSYS, SIGSTKFLT};

crash_handler_config g_config;
// The strings are prepared at install time, so that the handler only fills
// in the record and writes.
const char* g_strings[DUMP_REQUEST_STRING_COUNT];
uint32_t g_string_len[DUMP_REQUEST_STRING_COUNT];
char g_text_storage[4096];
volatile sig_atomic_t g_in_handler = 0;

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Bump allocator over g_text_storage for the prepared strings.
char* keep(const char* text) {
  static size_t used = 0;
  size_t n = strlen(text) + 1;
  if (used + n > sizeof(g_text_storage)) return const_cast<char*>("");
  char* out = g_text_storage + used;
  memcpy(out, text, n);
  used += n;
  return out;
}

const char* os_version() {
  static char line[256] = "Linux";
  FILE* f = fopen("/etc/os-release", "r");
  if (f == nullptr) return line;
  char buf[256];
  while (fgets(buf, sizeof(buf), f) != nullptr) {
    if (strncmp(buf, "PRETTY_NAME=", 12) == 0) {
      char* v = buf + 12;
      v[strcspn(v, "\n")] = 0;
      if (*v == '"') v++;
      size_t n = strlen(v);
      if (n > 0 && v[n - 1] == '"') v[n - 1] = 0;
      snprintf(line, sizeof(line), "%s", v);
    }
  }
  fclose(f);
  return line;
}

void write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Sends data, honouring the cut and the slow-pieces knobs; returns false
// once the cut was reached.
bool send(int fd, const void* data, size_t len, long* sent) {
  const char* p = static_cast<const char*>(data);
  if (g_config.cut_at >= 0) {
    long room = g_config.cut_at - *sent;
    if (room <= 0) return false;
    if (static_cast<long>(len) > room) {
      write_all(fd, p, static_cast<size_t>(room));
      *sent += room;
      return false;
    }
  }
  if (g_config.slow_pieces) {
    for (size_t off = 0; off < len; off += 7) {
      write_all(fd, p + off, len - off < 7 ? len - off : 7);
      struct timespec pause = {0, 200000};
      nanosleep(&pause, nullptr);
    }
  } else {
    write_all(fd, p, len);
  }
  *sent += static_cast<long>(len);
  return true;
}

void report_status(int status) {
  if (g_config.status_path == nullptr) return;
  int fd = open(g_config.status_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n;
  if (WIFEXITED(status)) {
    n = snprintf(text, sizeof(text), "exit %d\n", WEXITSTATUS(status));
  } else {
    n = snprintf(text, sizeof(text), "signal %d\n", WTERMSIG(status));
  }
  write_all(fd, text, static_cast<size_t>(n));
  close(fd);
}

void run_dumper(int signo, siginfo_t* info, void* context) {
  dump_request_record record;
  memset(&record, 0, sizeof(record));
  record.crashed_tid = g_config.bad_tid ? 0x7ffffff0 : static_cast<int32_t>(syscall(SYS_gettid));
  memcpy(record.siginfo, info, sizeof(record.siginfo) < sizeof(*info) ? sizeof(record.siginfo)
                                                                     : sizeof(*info));
#if defined(__x86_64__)
  // The 64-bit record names its layout and the crashed process's machine,
  // and carries only the head of the machine context: the 23 gregs.
  memcpy(record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record.e_machine = DUMP_REQUEST_MACHINE_X86_64;
  record.record_size = DUMP_REQUEST_RECORD_SIZE;
  const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
  static_assert(sizeof(machine.gregs) == 8 * DUMP_REQUEST_X86_64_GREGS_COUNT, "x86_64 gregs");
  memcpy(record.mcontext, machine.gregs, sizeof(machine.gregs));
#elif defined(__aarch64__)
  // The head of the arm64 machine context: fault_address, regs[31], sp,
  // pc, pstate, 35 words in a row.
  memcpy(record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record.e_machine = DUMP_REQUEST_MACHINE_AARCH64;
  record.record_size = DUMP_REQUEST_RECORD_SIZE;
  const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
  static_assert(offsetof(mcontext_t, pstate) + 8 == DUMP_REQUEST_MCONTEXT_SIZE,
                "fault_address to pstate fill the record's machine context");
  memcpy(record.mcontext, &machine, DUMP_REQUEST_MCONTEXT_SIZE);
#else
  // The dumper reads only uc_mcontext.gregs, 20 bytes into the context.
  memcpy(record.ucontext, context, sizeof(record.ucontext));
#endif
  record.crash_time_us = g_config.crash_time_us != 0 ? g_config.crash_time_us : now_us();
  record.api_level = g_config.api_level;
  record.pid = getpid();
  record.start_time_us = g_config.start_time_us;
  record.utc_offset_sec = g_config.utc_offset_sec;
  record.logcat_system_lines = g_config.logcat_system_lines;
  record.logcat_events_lines = g_config.logcat_events_lines;
  record.logcat_main_lines = g_config.logcat_main_lines;
  record.build_id_md5 = g_config.build_id_md5;
  record.dump_memory_map = g_config.dump_memory_map;
  record.dump_open_files = g_config.dump_open_files;
  record.dump_network_info = g_config.dump_network_info;
  record.dump_other_threads = g_config.dump_other_threads;
  record.other_threads_max = g_config.other_threads_max;
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) record.string_len[i] = g_string_len[i];
  if (g_config.zero_string >= 1 && g_config.zero_string <= 10) {
    record.string_len[g_config.zero_string - 1] = 0;
  }
  if (g_config.huge_string >= 1 && g_config.huge_string <= DUMP_REQUEST_STRING_COUNT) {
    record.string_len[g_config.huge_string - 1] = 0xFFFFFFFFu;
  }
  (void)signo;

  if (!g_config.no_create) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (g_config.keep_existing ? 0 : O_TRUNC);
    int fd = open(g_config.tombstone_path, flags, 0644);
    if (fd >= 0) close(fd);
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    dup2(pipe_fds[0], STDIN_FILENO);
    char* const argv[] = {const_cast<char*>(g_config.dumper_path), nullptr};
    char* const envp[] = {nullptr};
    execve(g_config.dumper_path, argv, envp);
    _exit(127);
  }
  // Yama (where enabled) lets only a declared tracer attach to us.
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  close(pipe_fds[0]);

  long sent = 0;
  bool go = send(pipe_fds[1], &record, sizeof(record), &sent);
  for (int i = 0; go && i < DUMP_REQUEST_STRING_COUNT; i++) {
    if (record.string_len[i] == 0) continue;
    if (g_config.zero_string == i + 1) continue;
    go = send(pipe_fds[1], g_strings[i], g_string_len[i], &sent);
    if (g_config.huge_string == i + 1) go = false;
  }
  if (go && g_config.trailing_bytes) {
    static const char junk[] = "trailing bytes that the dumper must not read";
    send(pipe_fds[1], junk, sizeof(junk), &sent);
  }
  close(pipe_fds[1]);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  report_status(status);
}

void handler(int signo, siginfo_t* info, void* context) {
  if (g_in_handler) {
    // A second fatal signal while dumping (another thread, or the handler
    // itself): do not dump again; die of it.
    signal(signo, SIG_DFL);
    raise(signo);
    return;
  }
  g_in_handler = 1;
  run_dumper(signo, info, context);
  // Die of the original signal: with the default action back in place, a
  // fault re-executes and kills us; a sent or raised signal is raised again.
  signal(signo, SIG_DFL);
  if (info->si_code <= 0) {
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
  }
}

}  // namespace

void crash_handler_defaults(crash_handler_config* c) {
  memset(c, 0, sizeof(*c));
  c->tombstone_path = "/tmp/zv_tombstone.txt";
  c->app_id = "com.zorvat.example";
  c->api_level = 28;
  c->cut_at = -1;
}

int crash_handler_install(const crash_handler_config* config) {
  g_config = *config;
  if (g_config.start_time_us == 0) g_config.start_time_us = now_us();
  if (!g_config.utc_offset_set) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    g_config.utc_offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  }
  struct utsname u;
  if (uname(&u) != 0) memset(&u, 0, sizeof(u));
  char fingerprint[512];
  snprintf(fingerprint, sizeof(fingerprint), "linux/%s/%s:%s/%s", u.sysname, u.machine,
           u.release, u.version);

  g_strings[REQ_TOMBSTONE_PATH] = keep(g_config.tombstone_path);
  g_strings[REQ_OS_VERSION] = keep(os_version());
  g_strings[REQ_KERNEL_VERSION] = keep(u.release);
  g_strings[REQ_ABI_LIST] = keep(CRASH_HANDLER_ABI_LIST);
  g_strings[REQ_MANUFACTURER] = keep("zorvat");
  g_strings[REQ_BRAND] = keep("linux");
  g_strings[REQ_MODEL] = keep(u.nodename[0] ? u.nodename : "pc");
  g_strings[REQ_BUILD_FINGERPRINT] = keep(g_config.build_fingerprint != nullptr ? g_config.build_fingerprint
                                                            : fingerprint);
  g_strings[REQ_APP_VERSION] = keep("1.0");
  // A long OS version is not copied into the small string store.
  if (g_config.os_version != nullptr) g_strings[REQ_OS_VERSION] = g_config.os_version;
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) g_string_len[i] = g_strings[i] ? strlen(g_strings[i]) : 0;
  // The app id may hold NUL bytes on purpose; it is sent by its length.
  g_strings[REQ_APP_ID] = g_config.app_id;
  g_string_len[REQ_APP_ID] = g_config.app_id_len != 0 ? g_config.app_id_len : strlen(g_config.app_id);
  if (g_config.thread_whitelist != nullptr) {
    g_strings[REQ_THREAD_WHITELIST] = keep(g_config.thread_whitelist);
    g_string_len[REQ_THREAD_WHITELIST] = strlen(g_strings[REQ_THREAD_WHITELIST]);
  }

  stack_t ss;
  ss.ss_size = 64 * 1024;
  ss.ss_sp = malloc(ss.ss_size);
  ss.ss_flags = 0;
  if (ss.ss_sp == nullptr || sigaltstack(&ss, nullptr) != 0) return -1;

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (int s : kSignals) {
    if (sigaction(s, &sa, nullptr) != 0) return -1;
  }
  return 0;
}
