/* zv_inherit_target [LIBRARY]: a 32-bit process as a native crash leaves
 * it for the dumper. Its "crash" thread faults (in LIBRARY's
 * zv_inherit_fault when a library is named, else in the program) and waits
 * in its SIGSEGV handler, as a crash handler waits for the dumper;
 * PARKED threads "park-1".. sleep, enough that the report passes 64 KiB. Reports as zv_park_target does: "thread TID ROLE" lines, then
 * "ucontext TID HEX" (the first 228 bytes of the context the handler got,
 * the bytes a dump request carries) and "ready PID" once both threads sleep;
 * ends when its standard input does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#define UCONTEXT_BYTES 228
#define PARKED 24

static unsigned char g_ucontext[UCONTEXT_BYTES];
static volatile pid_t g_crash_tid, g_park_tids[PARKED];
static volatile int g_faulted;
static void (*g_fault)(void);

static pid_t gettid_raw(void) { return (pid_t)syscall(SYS_gettid); }

__attribute__((noinline)) static void fault_in_program(void) {
  *(volatile int*)0 = 1;
  __asm__ volatile("" ::: "memory");
}

static void on_segv(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  size_t n = sizeof(ucontext_t) < UCONTEXT_BYTES ? sizeof(ucontext_t) : UCONTEXT_BYTES;
  memcpy(g_ucontext, context, n);
  g_faulted = 1;
  for (;;) pause();
}

static void* crash_thread(void* unused) {
  (void)unused;
  prctl(PR_SET_NAME, "crash", 0, 0, 0);
  g_crash_tid = gettid_raw();
  g_fault();
  return NULL;
}

static void* park_thread(void* index) {
  char name[32];
  snprintf(name, sizeof(name), "park-%d", (int)(long)index + 1);
  prctl(PR_SET_NAME, name, 0, 0, 0);
  g_park_tids[(long)index] = gettid_raw();
  for (;;) pause();
  return NULL;
}

/* The thread's state letter from /proc/self/task/TID/stat. */
static char thread_state(pid_t tid) {
  char path[64], buf[512];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return '?';
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return '?';
  buf[n] = 0;
  char* close_paren = strrchr(buf, ')');
  return close_paren != NULL && close_paren[1] == ' ' ? close_paren[2] : '?';
}

int main(int argc, char** argv) {
  prctl(PR_SET_PTRACER, (unsigned long)-1, 0, 0, 0);
  g_fault = fault_in_program;
  if (argc > 1) {
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
      fprintf(stderr, "%s\n", dlerror());
      return 3;
    }
    g_fault = (void (*)(void))dlsym(library, "zv_inherit_fault");
    if (g_fault == NULL) return 3;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_segv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
  pthread_t t;
  for (long k = 0; k < PARKED; k++) {
    if (pthread_create(&t, NULL, park_thread, (void*)k) != 0) return 3;
  }
  if (pthread_create(&t, NULL, crash_thread, NULL) != 0) return 3;
  /* Ready when the fault was taken and every thread sleeps. */
  for (int i = 0; i < 20000; i++) {
    int ready = g_faulted && thread_state(g_crash_tid) == 'S';
    for (int k = 0; ready && k < PARKED; k++) {
      ready = g_park_tids[k] != 0 && thread_state(g_park_tids[k]) == 'S';
    }
    if (ready) break;
    usleep(1000);
  }
  printf("thread %d main\nthread %d crash\n", getpid(), g_crash_tid);
  for (int k = 0; k < PARKED; k++) printf("thread %d park-%d\n", g_park_tids[k], k + 1);
  printf("ucontext %d ", g_crash_tid);
  for (int b = 0; b < UCONTEXT_BYTES; b++) printf("%02x", g_ucontext[b]);
  printf("\nready %d\n", getpid());
  fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
