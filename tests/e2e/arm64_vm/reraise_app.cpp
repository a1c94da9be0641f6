// A crash that goes through an app's own handler before the crash handler:
// the app's handler (installed last, in front of the example's crash
// handler) puts the previous action back and raises the signal again inside
// itself, so the dumper's backtrace runs from the raise through the app's
// handler and the kernel's signal trampoline down to the null write.
//
//   zv_vm_reraise_app [--dumper PATH] [--tombstone PATH] [--status PATH]
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "examples/crash_handler.h"

namespace {

volatile int* volatile g_null_target = nullptr;
struct sigaction g_previous;

extern "C" __attribute__((noinline)) void reraise_null_write(void) {
  *g_null_target = 42;
  __asm__ volatile("" ::: "memory");
}
extern "C" __attribute__((noinline)) void reraise_level1(void) {
  reraise_null_write();
  __asm__ volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void app_handler(int signo, siginfo_t*, void*) {
  sigaction(signo, &g_previous, nullptr);
  raise(signo);  // SA_NODEFER: delivered here and now
  __asm__ volatile("" ::: "memory");
}

}  // namespace

int main(int argc, char** argv) {
  crash_handler_config config;
  crash_handler_defaults(&config);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dumper")) config.dumper_path = argv[i + 1];
    else if (!strcmp(argv[i], "--tombstone")) config.tombstone_path = argv[i + 1];
    else if (!strcmp(argv[i], "--status")) config.status_path = argv[i + 1];
  }
  if (config.dumper_path == nullptr || crash_handler_install(&config) != 0) {
    fprintf(stderr, "usage: zv_vm_reraise_app --dumper PATH [--tombstone PATH] [--status PATH]\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = app_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigaction(SIGSEGV, &sa, &g_previous);
  reraise_level1();
  return 0;
}
