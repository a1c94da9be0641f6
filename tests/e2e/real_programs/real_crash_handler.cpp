// A crash handler preloaded (LD_PRELOAD) into a program that has none of its
// own, as an app's native crash handler would be: it catches the fatal
// signals, starts the dumper with the request of the build's ABI and lets
// the program die of its signal. Unlike the example app's handler it waits,
// inside the signal handler, for the test's word before each step, so that
// gdb can look at the very stop the dumper reports on, never at the same
// time as the dumper. The request's head, the dumper's start and the
// signal setup are the example handler's own (examples/crash_request.h).
//
// The test hands it, in the environment:
//   ZV_REAL_DUMPER     the dumper's path
//   ZV_REAL_TOMBSTONE  the tombstone's path (created empty at the crash)
//   ZV_REAL_REPORT_FD  where it writes "crash TID" and "dumped STATUS" lines
//   ZV_REAL_CONTROL_FD where it reads one byte per step: 'd' runs the
//                      dumper, anything else (or the end) lets the program die
// Without them it installs nothing, so the program runs as it is.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "examples/crash_request.h"

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif
#ifndef PR_SET_PTRACER_ANY
#define PR_SET_PTRACER_ANY (static_cast<unsigned long>(-1))
#endif

namespace {

char g_dumper[4096];
int g_report_fd = -1;
int g_control_fd = -1;
const char* g_strings[DUMP_REQUEST_STRING_COUNT];
uint32_t g_string_len[DUMP_REQUEST_STRING_COUNT];
char g_tombstone[4096];
char g_program[256];

char next_command() {
  char c = 0;
  for (;;) {
    ssize_t n = read(g_control_fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// The dumper on a pipe, the request written whole; returns the wait status.
int run_dumper(const siginfo_t* info, const void* context) {
  dump_request_record record;
  crash_request_fill(&record, info, context);
  record.crash_time_us = crash_request_now_us();
  record.start_time_us = record.crash_time_us;
  record.api_level = 34;
  record.dump_memory_map = 1;
  record.dump_other_threads = 1;
  record.other_threads_max = 16;
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) record.string_len[i] = g_string_len[i];

  int fd = open(g_tombstone, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  int request_fd = -1;
  pid_t child = crash_request_start_dumper(g_dumper, &request_fd);
  if (child < 0) return -1;
  crash_request_write_all(request_fd, &record, sizeof(record));
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) {
    if (g_string_len[i] != 0) crash_request_write_all(request_fd, g_strings[i], g_string_len[i]);
  }
  close(request_fd);
  return crash_request_wait(child);
}

void handler(int signo, siginfo_t* info, void* context) {
  if (!crash_request_enter(signo)) return;
  // Where Yama is on, gdb (the test's oracle, not our child) may attach;
  // the dumper is named as the tracer when it starts.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  char line[64];
  int n = snprintf(line, sizeof(line), "crash %ld\n", static_cast<long>(syscall(SYS_gettid)));
  crash_request_write_all(g_report_fd, line, static_cast<size_t>(n));
  while (next_command() == 'd') {
    int status = run_dumper(info, context);
    n = snprintf(line, sizeof(line), "dumped %d\n", status);
    crash_request_write_all(g_report_fd, line, static_cast<size_t>(n));
  }
  crash_request_die(signo, info);
}

int fd_from_env(const char* name) {
  const char* text = getenv(name);
  if (text == nullptr || *text == 0) return -1;
  int fd = atoi(text);
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

__attribute__((constructor)) void install() {
  const char* dumper = getenv("ZV_REAL_DUMPER");
  const char* tombstone = getenv("ZV_REAL_TOMBSTONE");
  g_report_fd = fd_from_env("ZV_REAL_REPORT_FD");
  g_control_fd = fd_from_env("ZV_REAL_CONTROL_FD");
  if (dumper == nullptr || tombstone == nullptr || g_report_fd < 0 || g_control_fd < 0) return;
  snprintf(g_dumper, sizeof(g_dumper), "%s", dumper);
  snprintf(g_tombstone, sizeof(g_tombstone), "%s", tombstone);
  ssize_t len = readlink("/proc/self/exe", g_program, sizeof(g_program) - 1);
  g_program[len > 0 ? len : 0] = 0;
  // Children of the program (none is expected) run without the handler.
  unsetenv("LD_PRELOAD");

  g_strings[REQ_TOMBSTONE_PATH] = g_tombstone;
  g_strings[REQ_OS_VERSION] = "Debian";
  g_strings[REQ_KERNEL_VERSION] = "linux";
  g_strings[REQ_ABI_LIST] = TARGET_ADDR_BITS == 64 ? "x86_64" : "x86";
  g_strings[REQ_MANUFACTURER] = "debian";
  g_strings[REQ_BRAND] = "debian";
  g_strings[REQ_MODEL] = "pc";
  g_strings[REQ_BUILD_FINGERPRINT] = "debian/real/programs";
  g_strings[REQ_APP_ID] = g_program[0] != 0 ? g_program : "program";
  g_strings[REQ_APP_VERSION] = "1";
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) {
    g_string_len[i] = g_strings[i] != nullptr ? static_cast<uint32_t>(strlen(g_strings[i])) : 0;
  }

  crash_request_install(handler);
}

}  // namespace
