/* zv_park_target: a 32-bit program whose threads sit still at known depths
 * so that a debugger and our unwinder can be compared on the same stopped
 * process.
 *
 *   zv_park_target [role ...]     (no roles: every role)
 *
 * Once every thread is blocked in its final system call the program prints,
 * on standard output,
 *   thread <tid> <role>              one line per role
 *   ucontext <tid> <hex>             for the bad-pc roles: the fault's context
 *   ready <pid>
 * and then waits until its standard input ends, which makes it exit 0.
 * An unknown role exits 2; a thread that fails to park within 10 s exits 3. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "park_fixture.h"

/* Deeper than the unwinder's 256-frame limit. */
#define DEEP_DEPTH 320
/* Bytes of the i386 ucontext the dump request carries. */
#define UCONTEXT_BYTES 228

struct role {
  const char* name;
  void* (*start)(void*);
  volatile int parked;
  volatile int spinning; /* signal roles: ready to be interrupted */
  volatile pid_t tid;
  pthread_t thread;
  unsigned char ucontext[UCONTEXT_BYTES];
  int has_ucontext;
};

static int g_pipe[2] = {-1, -1}; /* never written: readers block forever */
static int g_futex_word;

static pid_t my_tid(void) { return (pid_t)syscall(SYS_gettid); }

static struct role* self_role(void* arg) {
  struct role* r = (struct role*)arg;
  r->tid = my_tid();
  return r;
}

/* ---- program frames without frame pointers ---- */

PARK_FN static void exe_nofp_c(volatile int* parked) {
  *parked = 1;
  for (;;) syscall(SYS_futex, &g_futex_word, FUTEX_WAIT, 0, NULL, NULL, 0);
}

PARK_FN static void exe_nofp_b(volatile int* parked) {
  exe_nofp_c(parked);
  PARK_NO_TAIL();
}

PARK_FN static void* exe_nofp_start(void* arg) {
  struct role* r = self_role(arg);
  exe_nofp_b(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

PARK_FN static void* exe_fp_start(void* arg) {
  struct role* r = self_role(arg);
  exe_fp_a(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

/* ---- library chains ---- */

PARK_FN static void* lib_fp_start(void* arg) {
  struct role* r = self_role(arg);
  lib_fp_outer(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

PARK_FN static void* lib_nofp_start(void* arg) {
  struct role* r = self_role(arg);
  lib_nofp_outer(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

PARK_FN static void exe_cross_call(volatile int* parked) {
  lib_nofp_cross(g_pipe[0], parked);
  PARK_NO_TAIL();
}

PARK_FN static void* cross_start(void* arg) {
  struct role* r = self_role(arg);
  exe_cross_call(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

PARK_FN static void* mini_start(void* arg) {
  struct role* r = self_role(arg);
  mini_outer(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

PARK_FN static void* split_start(void* arg) {
  struct role* r = self_role(arg);
  split_dbg_outer(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

/* ---- a system call made by our own code, no C library in between ---- */

PARK_FN static void sys_raw_read(volatile int* parked) {
  char c;
  *parked = 1;
  for (;;) {
    long ret = SYS_read;
#if defined(__x86_64__)
    __asm__ volatile("syscall"
                     : "+a"(ret)
                     : "D"((long)g_pipe[0]), "S"(&c), "d"(1L)
                     : "rcx", "r11", "memory");
#else
    __asm__ volatile("int $0x80"
                     : "+a"(ret)
                     : "b"(g_pipe[0]), "c"(&c), "d"(1)
                     : "memory");
#endif
  }
}

PARK_FN static void sys_outer(volatile int* parked) {
  sys_raw_read(parked);
  PARK_NO_TAIL();
}

PARK_FN static void* sys_start(void* arg) {
  struct role* r = self_role(arg);
  sys_outer(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

/* ---- deep recursion ---- */

PARK_FN static int deep_bottom(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
  return 0;
}

PARK_FN static int deep_recurse(int n, volatile int* parked) {
  int r = n == 0 ? deep_bottom(parked) : deep_recurse(n - 1, parked);
  PARK_NO_TAIL();
  return r + n;
}

PARK_FN static void* deep_start(void* arg) {
  struct role* r = self_role(arg);
  deep_recurse(DEEP_DEPTH - 1, &r->parked);
  PARK_NO_TAIL();
  return NULL;
}

/* ---- code in a device mapping ---- */

/* mov eax, 29 (pause); int 0x80; jmp back to the mov. */
static const unsigned char kPauseLoop[] = {0xb8, 0x1d, 0x00, 0x00, 0x00, 0xcd, 0x80, 0xeb, 0xf7};
static void* g_device_code;

PARK_FN static void device_enter(volatile int* parked) {
  void (*code)(void) = (void (*)(void))g_device_code;
  *parked = 1;
  code();
  PARK_NO_TAIL();
}

PARK_FN static void* device_start(void* arg) {
  struct role* r = self_role(arg);
  device_enter(&r->parked);
  PARK_NO_TAIL();
  return NULL;
}

/* A private executable mapping of /dev/zero keeps its device name in
 * /proc/PID/maps while holding our bytes. */
static int map_device_code(void) {
  int fd = open("/dev/zero", O_RDWR);
  if (fd < 0) return -1;
  void* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return -1;
  memcpy(p, kPauseLoop, sizeof(kPauseLoop));
  if (mprotect(p, 4096, PROT_READ | PROT_EXEC) != 0) return -1;
  g_device_code = p;
  return 0;
}

/* ---- signal handlers that never return ---- */

static struct role* role_by_tid(pid_t tid);

PARK_FN static void sig_rt_park(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
}

PARK_FN static void sig_rt_handler(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  (void)context;
  sig_rt_park(&role_by_tid(my_tid())->parked);
  PARK_NO_TAIL();
}

PARK_FN static void sig_rt_spin(struct role* r) {
  r->spinning = 1;
  while (!r->parked) {
  }
}

PARK_FN static void sig_rt_outer(struct role* r) {
  sig_rt_spin(r);
  PARK_NO_TAIL();
}

PARK_FN static void* sig_rt_start(void* arg) {
  struct role* r = self_role(arg);
  /* The handler runs on its own stack, so the walk crosses from it back
   * to the thread's stack at the trampoline. */
  stack_t ss;
  ss.ss_sp = malloc(65536);
  ss.ss_size = 65536;
  ss.ss_flags = 0;
  sigaltstack(&ss, NULL);
  sig_rt_outer(r);
  PARK_NO_TAIL();
  return NULL;
}

PARK_FN static void sig_plain_park(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
}

/* Without SA_SIGINFO the C library returns through sigreturn, not
 * rt_sigreturn. */
PARK_FN static void sig_plain_handler(int sig) {
  (void)sig;
  sig_plain_park(&role_by_tid(my_tid())->parked);
  PARK_NO_TAIL();
}

PARK_FN static void sig_plain_spin(struct role* r) {
  r->spinning = 1;
  while (!r->parked) {
  }
}

PARK_FN static void* sig_plain_start(void* arg) {
  struct role* r = self_role(arg);
  sig_plain_spin(r);
  PARK_NO_TAIL();
  return NULL;
}

/* ---- faults at a pc in no mapping ---- */

PARK_FN static void segv_park(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
}

PARK_FN static void segv_handler(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  struct role* r = role_by_tid(my_tid());
  memcpy(r->ucontext, context, sizeof(ucontext_t) < UCONTEXT_BYTES ? sizeof(ucontext_t) : UCONTEXT_BYTES);
  r->has_ucontext = 1;
  segv_park(&r->parked);
  PARK_NO_TAIL();
}

PARK_FN static void* bad_call_start(void* arg) {
  self_role(arg);
  bad_call_outer();
  PARK_NO_TAIL();
  return NULL;
}

/* A jump to a bad pc with a bad return address on the stack top. */
PARK_FN static void bad_jump_outer(void) {
  __asm__ volatile("push %0\n\tjmp *%1" : : "i"(BAD_RETURN), "r"((uintptr_t)BAD_PC) : "memory");
  __builtin_unreachable();
}

PARK_FN static void* bad_jump_start(void* arg) {
  self_role(arg);
  bad_jump_outer();
  PARK_NO_TAIL();
  return NULL;
}

/* ---- the role table ---- */

static struct role g_roles[] = {
    {.name = "main"},
    {.name = "exe_fp", .start = exe_fp_start},
    {.name = "exe_nofp", .start = exe_nofp_start},
    {.name = "lib_fp", .start = lib_fp_start},
    {.name = "lib_nofp", .start = lib_nofp_start},
    {.name = "cross", .start = cross_start},
    {.name = "syscall", .start = sys_start},
    {.name = "signal_rt", .start = sig_rt_start},
    {.name = "signal_plain", .start = sig_plain_start},
    {.name = "deep", .start = deep_start},
    {.name = "device", .start = device_start},
    {.name = "mini", .start = mini_start},
    {.name = "split", .start = split_start},
    {.name = "bad_call", .start = bad_call_start},
    {.name = "bad_jump", .start = bad_jump_start},
};
#define ROLE_COUNT (sizeof(g_roles) / sizeof(g_roles[0]))

static struct role* role_by_tid(pid_t tid) {
  for (size_t i = 0; i < ROLE_COUNT; i++) {
    if (g_roles[i].tid == tid) return &g_roles[i];
  }
  abort();
}

/* Blocked in a system call: /proc/self/task/TID/syscall names a number
 * ("running" or -1 otherwise). */
static int blocked_in_syscall(pid_t tid) {
  char path[64], buf[256];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return buf[0] >= '0' && buf[0] <= '9';
}

static void sleep_ms(int ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* Waits up to 10 s for the flag; exits 3 when it never comes. */
static void wait_flag(volatile int* flag, const char* what, const char* role) {
  for (int i = 0; i < 10000 && !*flag; i++) sleep_ms(1);
  if (!*flag) {
    fprintf(stderr, "zv_park_target: %s: %s never happened\n", role, what);
    exit(3);
  }
}

static void wait_blocked(struct role* r) {
  for (int i = 0; i < 10000; i++) {
    if (blocked_in_syscall(r->tid)) return;
    sleep_ms(1);
  }
  fprintf(stderr, "zv_park_target: %s never blocked\n", r->name);
  exit(3);
}

static int install_handlers(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = sig_rt_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  if (sigaction(SIGUSR1, &sa, NULL) != 0) return -1;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = sig_plain_handler;
  if (sigaction(SIGUSR2, &sa, NULL) != 0) return -1;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = segv_handler;
  sa.sa_flags = SA_SIGINFO;
  return sigaction(SIGSEGV, &sa, NULL);
}

PARK_FN static void main_wait(volatile int* parked) {
  char buf[64];
  *parked = 1;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EINTR)) exit(0);
  }
}

int main(int argc, char** argv) {
  int wanted[ROLE_COUNT];
  for (size_t i = 0; i < ROLE_COUNT; i++) wanted[i] = argc <= 1;
  for (int a = 1; a < argc; a++) {
    size_t i = 0;
    while (i < ROLE_COUNT && strcmp(argv[a], g_roles[i].name) != 0) i++;
    if (i == ROLE_COUNT) {
      fprintf(stderr, "zv_park_target: unknown role %s\n", argv[a]);
      return 2;
    }
    wanted[i] = 1;
  }
  wanted[0] = 1; /* the main thread is always there */
  if (pipe(g_pipe) != 0 || install_handlers() != 0 || map_device_code() != 0) {
    perror("zv_park_target: setup");
    return 3;
  }
  g_roles[0].tid = my_tid();

  for (size_t i = 1; i < ROLE_COUNT; i++) {
    struct role* r = &g_roles[i];
    if (!wanted[i]) continue;
    if (pthread_create(&r->thread, NULL, r->start, r) != 0) {
      perror("zv_park_target: pthread_create");
      return 3;
    }
    if (r->start == sig_rt_start || r->start == sig_plain_start) {
      wait_flag(&r->spinning, "spinning", r->name);
      pthread_kill(r->thread, r->start == sig_rt_start ? SIGUSR1 : SIGUSR2);
    }
    wait_flag(&r->parked, "parking", r->name);
    wait_blocked(r);
  }

  for (size_t i = 0; i < ROLE_COUNT; i++) {
    struct role* r = &g_roles[i];
    if (!wanted[i]) continue;
    printf("thread %d %s\n", (int)r->tid, r->name);
    if (r->has_ucontext) {
      printf("ucontext %d ", (int)r->tid);
      for (int b = 0; b < UCONTEXT_BYTES; b++) printf("%02x", r->ucontext[b]);
      printf("\n");
    }
  }
  printf("ready %d\n", (int)getpid());
  fflush(stdout);
  main_wait(&g_roles[0].parked);
  return 0;
}
