/* The VM's own crash program, independent of the dumper: a null write
 * three calls deep (built with pointer authentication of return addresses)
 * whose SA_SIGINFO handler starts the "dumper" the way the example app
 * does, with the crash's pc, sp and lr on its standard input, waits for it
 * and dies of the signal.
 *
 *   zv_vm_probe_app --dumper PATH [--tombstone PATH --status PATH]  */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

static const char* g_dumper;
static volatile int* volatile g_null;

NOINLINE static void level3(void) {
  *g_null = 42;
  __asm__ volatile("" ::: "memory");
}
NOINLINE static void level2(void) {
  level3();
  __asm__ volatile("" ::: "memory");
}
NOINLINE static void level1(void) {
  level2();
  __asm__ volatile("" ::: "memory");
}

static void handler(int sig, siginfo_t* info, void* context) {
  (void)info;
  const mcontext_t* m = &((const ucontext_t*)context)->uc_mcontext;
  char text[128];
  int n = snprintf(text, sizeof(text), "%llx %llx %llx\n", (unsigned long long)m->pc,
                   (unsigned long long)m->sp, (unsigned long long)m->regs[30]);
  int fds[2];
  if (pipe(fds) == 0) {
    pid_t child = fork();
    if (child == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      char* const argv[] = {(char*)g_dumper, NULL};
      char* const envp[] = {NULL};
      execve(g_dumper, argv, envp);
      _exit(127);
    }
    close(fds[0]);
    if (write(fds[1], text, (size_t)n) != n) perror("write");
    close(fds[1]);
    int status;
    waitpid(child, &status, 0);
  }
  signal(sig, SIG_DFL);
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dumper")) g_dumper = argv[i + 1];
  }
  if (g_dumper == NULL) return 2;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
  level1();
  return 0;
}
