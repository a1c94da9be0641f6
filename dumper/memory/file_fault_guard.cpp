#include "dumper/memory/file_fault_guard.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

namespace {

bool g_installed = false;
struct sigaction g_previous;
// The mask to return to after a recovered fault: the handler runs with
// every signal blocked and the jump (which saves no mask, to keep copies
// free of system calls) would otherwise leave them blocked, SIGALRM included.
sigset_t g_mask;
sigjmp_buf g_env;
volatile sig_atomic_t g_active = 0;

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
  if (g_active) {
    g_active = 0;
    sigprocmask(SIG_SETMASK, &g_mask, nullptr);
    siglongjmp(g_env, 1);
  }
  // Not a fault of ours: behave as if this handler had never been there.
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal_number);
    return;
  }
  // Default action: a fault re-executes and kills us; a sent signal is
  // raised again and delivered once this handler returns.
  signal(signal_number, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

}  // namespace

int file_fault_guard_install() {
  if (g_installed) return 0;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = on_sigbus;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigprocmask(SIG_SETMASK, nullptr, &g_mask);
  if (sigaction(SIGBUS, &action, &g_previous) != 0) return errno;
  g_installed = true;
  return 0;
}

uint32_t file_fault_guard_copy(void* dst, const void* src, uint32_t n) {
  if (sigsetjmp(g_env, 0) != 0) return 0;
  g_active = 1;
  memcpy(dst, src, n);
  g_active = 0;
  return n;
}
