/* Loads a library by a name that the test then makes lie, and crashes in
 * it:
 *
 *   zv_map_names_target DIR FILE SYMBOL
 *
 * DIR is entered one component at a time, so that it may be deeper than
 * PATH_MAX; FILE (which may end in spaces) is dlopen'ed from there as
 * "./FILE" and SYMBOL(int) is called, which faults. The SIGSEGV handler
 * prints, as the park targets do,
 *   thread <tid> main
 *   ucontext <tid> <hex>    the fault's context, as a crash handler sends it
 *   ready <pid>
 * and blocks reading standard input; its end makes the program exit 0. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

/* Bytes of the i386 ucontext the dump request carries. */
#define UCONTEXT_BYTES 228

static int enter(char* dir) {
  if (dir[0] == '/' && chdir("/") != 0) return -1;
  for (char* part = strtok(dir, "/"); part != NULL; part = strtok(NULL, "/")) {
    if (chdir(part) != 0) return -1;
  }
  return 0;
}

static void on_segv(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)info;
  static const char kHex[] = "0123456789abcdef";
  static char line[128 + 2 * UCONTEXT_BYTES];
  long tid = (long)syscall(SYS_gettid);
  int n = snprintf(line, sizeof(line), "thread %ld main\nucontext %ld ", tid, tid);
  const unsigned char* bytes = (const unsigned char*)context;
  size_t size = sizeof(ucontext_t) < UCONTEXT_BYTES ? sizeof(ucontext_t) : UCONTEXT_BYTES;
  for (size_t i = 0; i < size; i++) {
    line[n++] = kHex[bytes[i] >> 4];
    line[n++] = kHex[bytes[i] & 15];
  }
  n += snprintf(line + n, sizeof(line) - (size_t)n, "\nready %ld\n", (long)getpid());
  if (write(1, line, (size_t)n) != n) _exit(4);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: zv_map_names_target DIR FILE SYMBOL\n");
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = on_segv;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSEGV, &action, NULL) != 0) return 3;
  if (enter(argv[1]) != 0) {
    perror("chdir");
    return 3;
  }
  size_t length = strlen(argv[2]) + 3;
  char* relative = malloc(length);
  if (relative == NULL) return 3;
  snprintf(relative, length, "./%s", argv[2]);
  void* handle = dlopen(relative, RTLD_NOW);
  if (handle == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  void (*crash)(int) = (void (*)(int))dlsym(handle, argv[3]);
  if (crash == NULL) return 3;
  crash(5);
  return 0;
}
