/* An arm64 program that crashes in one of five ways, for snapshots taken
 * under an emulator's debugger stub: a64_crash MAPS_COPY MODE.
 * It first copies its own /proc/self/maps (the emulated process's view,
 * with the program's code executable) to MAPS_COPY; nothing is mapped or
 * unmapped after that. Modes:
 *   plain        three calls deep, a write through a null pointer
 *   handler      the same, with a SIGSEGV handler that waits in pause()
 *   recurse      the write at the bottom of a 64-deep recursion
 *   debug_frame  the write in a library with only .debug_frame
 *   mini         the write in a library whose frames and local symbols
 *                are in its mini debug info only */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

void df_outer(volatile int* p);
void mini_outer(volatile int* p);

#define RECURSION_DEPTH 64

volatile int sink;

__attribute__((noinline)) void level3(volatile int* p) { *p = 42; }
__attribute__((noinline)) void level2(volatile int* p) {
  level3(p);
  sink = 2;
}
__attribute__((noinline)) void level1(volatile int* p) {
  level2(p);
  sink = 1;
}

__attribute__((noinline)) int recurse(int n, volatile int* p) {
  if (n == 0) {
    *p = 7;
    return 0;
  }
  int r = recurse(n - 1, p);
  sink = r;
  return r + 1;
}

__attribute__((noinline)) void handler(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  (void)context;
  pause();
}

static int copy_maps(const char* path) {
  char buf[4096];
  int in = open("/proc/self/maps", O_RDONLY);
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return -1;
  ssize_t n;
  while ((n = read(in, buf, sizeof(buf))) > 0) {
    if (write(out, buf, (size_t)n) != n) return -1;
  }
  close(in);
  return close(out);
}

int main(int argc, char** argv) {
  if (argc != 3 || copy_maps(argv[1]) != 0) return 2;
  const char* mode = argv[2];
  volatile int* nowhere = 0;
  if (strcmp(mode, "handler") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
  }
  if (strcmp(mode, "plain") == 0 || strcmp(mode, "handler") == 0) level1(nowhere);
  if (strcmp(mode, "recurse") == 0) sink = recurse(RECURSION_DEPTH, nowhere);
  if (strcmp(mode, "debug_frame") == 0) df_outer(nowhere);
  if (strcmp(mode, "mini") == 0) mini_outer(nowhere);
  return 3;
}
