/* A process that crashes the way apps with their own crash handler do:
 * the app's handler (installed last, like Python's faulthandler) catches
 * the fault, puts the previous handler back and raises the signal again
 * inside itself; the previous handler stands for the crash handler that
 * starts the dumper, and parks instead, so that gdb and the dumper's walker
 * can look at the same stopped thread.
 *
 *   zv_sigframe_target null      a null write three calls deep
 *   zv_sigframe_target overflow  unbounded recursion on a 1 MiB thread
 *                                stack; both handlers on an alternate stack
 *   zv_sigframe_target altstack  a null write whose handler recurses off the
 *                                bottom of its small alternate stack: the
 *                                fault there comes in at the top of that
 *                                stack again, over the first entry's frames
 *
 * When the crashed thread is parked it prints, as zv_park_target does:
 *   thread <tid> crash
 *   ucontext <tid> <hex>   the first UCONTEXT_BYTES of the parked handler's context
 *   ready <pid>
 * and exits when its standard input closes. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

/* What a dump request takes of the context: the i386 record its first 228
 * bytes, the x86_64 one the gregs (at 40, 184 bytes). */
#if defined(__x86_64__)
#define UCONTEXT_BYTES 224
#else
#define UCONTEXT_BYTES 228
#endif
#define NOINLINE __attribute__((noinline, noclone))

static unsigned char g_ucontext[UCONTEXT_BYTES];
static volatile int g_parked;
static volatile pid_t g_tid;
static struct sigaction g_previous;
static volatile int* volatile g_null;

/* ---- the crash handler that would start the dumper ---- */

NOINLINE static void parked_forever(void) {
  g_parked = 1;
  for (;;) pause();
}

NOINLINE static void dumper_handler(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  memcpy(g_ucontext, context, sizeof(ucontext_t) < UCONTEXT_BYTES ? sizeof(ucontext_t) : UCONTEXT_BYTES);
  g_tid = (pid_t)syscall(SYS_gettid);
  parked_forever();
}

/* ---- the app's own handler, chained in front of it ---- */

NOINLINE static void app_handler(int sig, siginfo_t* info, void* context) {
  (void)info;
  (void)context;
  sigaction(sig, &g_previous, NULL);
  raise(sig); /* SA_NODEFER: delivered here and now */
  __asm__ volatile("" ::: "memory");
}

static void install_handlers(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = dumper_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, NULL);
  sa.sa_sigaction = app_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigaction(SIGSEGV, &sa, &g_previous);
}

static void use_alternate_stack(void) {
  stack_t ss;
  ss.ss_sp = malloc(65536);
  ss.ss_size = 65536;
  ss.ss_flags = 0;
  sigaltstack(&ss, NULL);
}

/* ---- a handler that runs off its alternate stack ---- */

#define SMALL_ALTSTACK_BYTES (16 * 1024)

static volatile int g_altstack_entries;
int sigframe_recurse(int depth);

/* The first entry recurses until it faults on the guard page below the
 * alternate stack; that sp is off the alternate stack, so the kernel puts
 * the second signal frame at its top, exactly where the first one was, and
 * this second entry's frames over the first entry's and over the start of
 * the recursion. The saved return address of the outermost recursion level
 * then points back into this handler's second entry. */
NOINLINE static void altstack_handler(int sig, siginfo_t* info, void* context) {
  if (g_altstack_entries++ == 0) sigframe_recurse(0);
  dumper_handler(sig, info, context);
}

static void install_altstack_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = altstack_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigaction(SIGSEGV, &sa, NULL);
}

/* A small alternate stack with an inaccessible page right below it. */
static void use_small_alternate_stack(void) {
  char* base = mmap(NULL, SMALL_ALTSTACK_BYTES + 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) abort();
  mprotect(base, 4096, PROT_NONE);
  stack_t ss;
  ss.ss_sp = base + 4096;
  ss.ss_size = SMALL_ALTSTACK_BYTES;
  ss.ss_flags = 0;
  sigaltstack(&ss, NULL);
}

/* ---- the crashes ---- */

NOINLINE void sigframe_null_write(int v) {
  *g_null = v;
  __asm__ volatile("" ::: "memory");
}
NOINLINE void sigframe_level2(int v) {
  sigframe_null_write(v + 1);
  __asm__ volatile("" ::: "memory");
}
NOINLINE void sigframe_level1(int v) {
  sigframe_level2(v + 1);
  __asm__ volatile("" ::: "memory");
}

/* Unbounded recursion whose every level moves the stack pointer by most
 * of a page and stores right after that: the stack pointer is the only
 * base of the call-frame rows, and the fault on the guard page lands on
 * the instruction right after the row changed, where the row of the byte
 * before is wrong by the whole frame. Written out so that no compiler
 * schedules another instruction in between. */
int sigframe_recurse(int depth);
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl sigframe_recurse\n"
    ".type sigframe_recurse, @function\n"
    "sigframe_recurse:\n"
    "  .cfi_startproc\n"
    "  subq $2992, %rsp\n"
    "  .cfi_adjust_cfa_offset 2992\n"
    "  movq $1, (%rsp)\n"
    "  call sigframe_recurse\n"
    "  addq $2992, %rsp\n"
    "  .cfi_adjust_cfa_offset -2992\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size sigframe_recurse, .-sigframe_recurse\n");
#else
__asm__(
    ".text\n"
    ".globl sigframe_recurse\n"
    ".type sigframe_recurse, @function\n"
    "sigframe_recurse:\n"
    "  .cfi_startproc\n"
    "  subl $2996, %esp\n"
    "  .cfi_adjust_cfa_offset 2996\n"
    "  movl $1, (%esp)\n"
    "  call sigframe_recurse\n"
    "  addl $2996, %esp\n"
    "  .cfi_adjust_cfa_offset -2996\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size sigframe_recurse, .-sigframe_recurse\n");
#endif

static void* crash_thread(void* arg) {
  const char* scenario = arg;
  if (strcmp(scenario, "altstack") == 0) {
    use_small_alternate_stack();
    sigframe_level1(40);
    return NULL;
  }
  use_alternate_stack();
  if (strcmp(scenario, "null") == 0) {
    sigframe_level1(40);
  } else {
    sigframe_recurse(0);
  }
  return NULL;
}

static int blocked_in_syscall(pid_t tid) {
  char path[64], text[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  int ok = fgets(text, sizeof(text), f) != NULL && strncmp(text, "running", 7) != 0;
  fclose(f);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "null") != 0 && strcmp(argv[1], "overflow") != 0 &&
                    strcmp(argv[1], "altstack") != 0)) {
    fprintf(stderr, "usage: zv_sigframe_target null|overflow|altstack\n");
    return 2;
  }
  if (strcmp(argv[1], "altstack") == 0) {
    install_altstack_handler();
  } else {
    install_handlers();
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  /* Room for more frames than the walker keeps, and no more. */
  if (strcmp(argv[1], "overflow") == 0) pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, crash_thread, argv[1]) != 0) return 3;
  for (int i = 0; i < 20000 && !(g_parked && blocked_in_syscall(g_tid)); i++) usleep(1000);
  if (!(g_parked && blocked_in_syscall(g_tid))) {
    fprintf(stderr, "zv_sigframe_target: the crash never parked\n");
    return 4;
  }
  printf("thread %d crash\nucontext %d ", (int)g_tid, (int)g_tid);
  for (int b = 0; b < UCONTEXT_BYTES; b++) printf("%02x", g_ucontext[b]);
  printf("\nready %d\n", (int)getpid());
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
