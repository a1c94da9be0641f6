/* zv_bench_app: the app-like profile's target (scripts/bench --app). It
 * loads the generated libraries of PROFILE_DIR (gen_app.py), makes the
 * mappings and descriptors its plan asks for, and parks one thread per
 * route of the plan in that route's chain of library functions.
 *
 *   zv_bench_app PROFILE_DIR
 *
 * The plan (PROFILE_DIR/plan.txt), one directive a line:
 *   lib FILE                 load PROFILE_DIR/FILE (libraries in order, 0 up)
 *   anon N                   N one-page anonymous mappings kept apart
 *   named FILE N             N one-page mappings of every other page of
 *                            PROFILE_DIR/FILE (2 N pages), kept apart
 *   sockets TCP UDP PAIRS    TCP listening and UDP sockets, unix socket pairs
 *   pipes N                  N pipes (two descriptors each)
 *   descriptors N            /dev/null opened until N descriptors are open
 *   thread NAME L:F L:F ...  a thread (the first: the main one) parked in
 *                            function F of library L, then the next, ...
 *
 * Once every thread is blocked it prints "thread <tid> <NAME>" per thread
 * and "ready <pid>", as zv_park_target does, and exits 0 when its standard
 * input ends. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bench_app.h"
#include "bench_chain.h"

#define MAX_LIBS 512
#define MAX_THREADS 512

struct lib {
  const app_hop_fn* hops;
  int count;
};

struct thread_plan {
  char name[32];
  struct app_route route;
  volatile pid_t tid;
  volatile int parked;
};

static struct lib g_libs[MAX_LIBS];
static int g_lib_count;
static struct thread_plan g_threads[MAX_THREADS];
static int g_thread_count;
static int g_pipe[2];
static __thread struct thread_plan* t_self;

static void die(const char* what, const char* detail) {
  fprintf(stderr, "zv_bench_app: %s %s\n", what, detail != NULL ? detail : "");
  exit(3);
}

static int blocked_in_syscall(pid_t tid) {
  char path[64], buf[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  return n > 0 && buf[0] >= '0' && buf[0] <= '9';
}

static void report_ready(void) {
  for (int i = 1; i < g_thread_count; i++) {
    int tries = 0;
    while (!(g_threads[i].parked && blocked_in_syscall(g_threads[i].tid))) {
      if (++tries > 20000) die("a thread never parked:", g_threads[i].name);
      struct timespec ts = {0, 1000000L};
      nanosleep(&ts, NULL);
    }
  }
  for (int i = 0; i < g_thread_count; i++) {
    printf("thread %d %s\n", (int)g_threads[i].tid, g_threads[i].name);
  }
  printf("ready %d\n", (int)getpid());
  fflush(stdout);
}

/* The end of every chain: the main thread reports and reads its standard
 * input, the others block on a pipe nobody writes. */
PARK_FN static void park(void) {
  struct thread_plan* self = t_self;
  char c;
  if (self == &g_threads[0]) {
    report_ready();
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    exit(0);
  }
  self->parked = 1;
  for (;;) read(g_pipe[0], &c, 1);
  PARK_NO_TAIL();
}

PARK_FN static void* thread_start(void* arg) {
  struct thread_plan* self = (struct thread_plan*)arg;
  t_self = self;
  self->tid = (pid_t)syscall(SYS_gettid);
  self->route.hops[0](&self->route, 0);
  PARK_NO_TAIL();
  return NULL;
}

static void make_sockets(int tcp, int udp, int pairs) {
  for (int i = 0; i < tcp; i++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(s, 4) != 0) {
      die("tcp socket", NULL);
    }
  }
  for (int i = 0; i < udp; i++) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof(a)) != 0) die("udp socket", NULL);
  }
  for (int i = 0; i < pairs; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) die("socketpair", NULL);
  }
}

static int open_descriptors(void) {
  int n = 0;
  for (int fd = 0; fd < 65536; fd++) {
    if (fcntl(fd, F_GETFD) >= 0) n++;
  }
  return n;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zv_bench_app PROFILE_DIR\n");
    return 2;
  }
  const char* dir = argv[1];
  char path[4096];
  if (strlen(dir) > 1024) die("too long a path:", dir);
  snprintf(path, sizeof(path), "%s/plan.txt", dir);
  /* Read whole first: the plan's own descriptor must not count. */
  FILE* plan = fopen(path, "r");
  if (plan == NULL) die("no plan in", dir);
  static char text[1 << 20];
  size_t text_size = fread(text, 1, sizeof(text) - 1, plan);
  fclose(plan);
  text[text_size] = '\0';
  if (pipe(g_pipe) != 0) die("pipe", NULL);
  char* save = NULL;
  for (char* line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char word[32], arg[2048];
    int a = 0, b = 0, c = 0;
    if (sscanf(line, "lib %2047s", arg) == 1) {
      if (g_lib_count == MAX_LIBS) die("too many libraries", NULL);
      snprintf(path, sizeof(path), "%s/%s", dir, arg);
      void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (handle == NULL) die("dlopen", dlerror());
      char symbol[64];
      snprintf(symbol, sizeof(symbol), "app%03d_hops", g_lib_count);
      app_table_fn table = (app_table_fn)dlsym(handle, symbol);
      if (table == NULL) die("no table", symbol);
      g_libs[g_lib_count].hops = table(&g_libs[g_lib_count].count);
      g_lib_count++;
    } else if (sscanf(line, "anon %d", &a) == 1) {
      char* base = mmap(NULL, 4096 * (size_t)a * 2, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) die("mmap", NULL);
      /* Every other page readable: a run of separate mappings. */
      for (int i = 0; i < a; i++) mprotect(base + (size_t)i * 2 * 4096, 4096, PROT_READ);
    } else if (sscanf(line, "named %2047s %d", arg, &a) == 2) {
      snprintf(path, sizeof(path), "%s/%s", dir, arg);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open", path);
      /* Every other page of the file: neighbours never merge. */
      for (int i = 0; i < a; i++) {
        if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, (off_t)i * 2 * 4096) == MAP_FAILED) {
          die("mmap", path);
        }
      }
      close(fd);
    } else if (sscanf(line, "sockets %d %d %d", &a, &b, &c) == 3) {
      make_sockets(a, b, c);
    } else if (sscanf(line, "pipes %d", &a) == 1) {
      for (int i = 0; i < a; i++) {
        int p[2];
        if (pipe(p) != 0) die("pipe", NULL);
      }
    } else if (sscanf(line, "descriptors %d", &a) == 1) {
      for (int have = open_descriptors(); have < a; have++) {
        if (open("/dev/null", O_RDONLY) < 0) die("open /dev/null", NULL);
      }
    } else if (sscanf(line, "thread %31s", word) == 1) {
      if (g_thread_count == MAX_THREADS) die("too many threads", NULL);
      struct thread_plan* t = &g_threads[g_thread_count++];
      memcpy(t->name, word, sizeof(t->name));
      t->route.park = park;
      char* p = line + strlen("thread ") + strlen(word);
      int lib, fn, used;
      while (sscanf(p, " %d:%d%n", &lib, &fn, &used) == 2) {
        if (lib < 0 || lib >= g_lib_count || fn < 0 || fn >= g_libs[lib].count ||
            t->route.count == APP_MAX_HOPS) {
          die("bad hop in the route of", word);
        }
        t->route.hops[t->route.count++] = g_libs[lib].hops[fn];
        p += used;
      }
      if (t->route.count == 0) die("an empty route:", word);
    }
  }
  if (g_thread_count == 0) die("no threads", NULL);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (int i = 1; i < g_thread_count; i++) {
    pthread_t t;
    if (pthread_create(&t, &attr, thread_start, &g_threads[i]) != 0) die("pthread_create", NULL);
  }
  g_threads[0].tid = getpid();
  t_self = &g_threads[0];
  g_threads[0].route.hops[0](&g_threads[0].route, 0);
  return 0;
}
