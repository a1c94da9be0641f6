/* zv_exec_target: a 32-bit process one of whose threads runs another
 * program on request, for the tests of an exec during the dumper's seize.
 *
 *   zv_exec_target N      N parked threads ("park-1".."park-N") besides
 *                         main, then the "exec" thread, which reads its
 *                         standard input: a byte makes it exec this program
 *                         again as "zv_exec_target after"; the end of input
 *                         ends the process.
 *   zv_exec_target after  the new program: one thread that reads its
 *                         standard input to the end and exits.
 *
 * Reports as zv_park_target does ("thread TID ROLE" lines in creation
 * order, which is the order of /proc/PID/task, then "ready PID") once
 * every thread sleeps where it should. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_PARKED 16

static pid_t g_tids[MAX_PARKED + 2];
static const char* g_roles[MAX_PARKED + 2];
static volatile int g_count;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static const char* g_self;

static pid_t gettid_raw(void) { return (pid_t)syscall(SYS_gettid); }

static void note_thread(const char* role) {
  pthread_mutex_lock(&g_lock);
  g_tids[g_count] = gettid_raw();
  g_roles[g_count] = role;
  g_count++;
  pthread_mutex_unlock(&g_lock);
}

static void* parked(void* role) {
  prctl(PR_SET_NAME, role, 0, 0, 0);
  note_thread(role);
  for (;;) pause();
  return NULL;
}

static void* execer(void* role) {
  prctl(PR_SET_NAME, role, 0, 0, 0);
  note_thread(role);
  char c;
  if (read(STDIN_FILENO, &c, 1) == 1) {
    char* const argv[] = {(char*)g_self, "after", NULL};
    execv("/proc/self/exe", argv);
  }
  exit(0);
  return NULL;
}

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
  if (argc < 2) return 2;
  g_self = argv[0];
  if (strcmp(argv[1], "after") == 0) {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  int n = atoi(argv[1]);
  if (n < 0 || n > MAX_PARKED) return 2;
  static const char* const kParked[MAX_PARKED] = {
      "park-1", "park-2", "park-3",  "park-4",  "park-5",  "park-6",  "park-7",  "park-8",
      "park-9", "park-10", "park-11", "park-12", "park-13", "park-14", "park-15", "park-16"};
  note_thread("main");
  pthread_t t;
  /* One at a time, so that creation order is the order of the list. */
  for (int i = 0; i < n; i++) {
    int before = g_count;
    if (pthread_create(&t, NULL, parked, (void*)kParked[i]) != 0) return 3;
    while (g_count == before) sched_yield();
  }
  if (pthread_create(&t, NULL, execer, (void*)"exec") != 0) return 3;
  for (;;) {
    int ready = g_count == n + 2;
    for (int k = 1; ready && k < g_count; k++) ready = thread_state(g_tids[k]) == 'S';
    if (ready) break;
    sched_yield();
  }
  for (int k = 0; k < g_count; k++) printf("thread %d %s\n", g_tids[k], g_roles[k]);
  printf("ready %d\n", getpid());
  fflush(stdout);
  for (;;) pause();
  return 0;
}
