/* zv_attach_target: a process of the build's ABI in the states that make
 * an attach hard, for the attach end-to-end tests. Parked threads block in
 * read() of a pipe nobody writes, so that their argument registers hold
 * values of their own (the descriptor, a buffer on each thread's stack, its
 * size) for the tests to find in the report.
 *
 *   zv_attach_target plain N          N parked threads besides main
 *   zv_attach_target vfork K          K threads (at most 24) each blocked in
 *                                     vfork(), their children waiting until
 *                                     the process ends
 *   zv_attach_target storm RESULT     a victim thread flooded by two others with
 *                                     tgkill: SIGUSR1 and a real-time signal
 *
 * Reports as zv_park_target does ("thread TID ROLE" lines, then "ready PID")
 * once every thread is where it should be (in a storm, both floods have
 * reached the victim), and ends when its standard input does; a thread
 * that never gets there ends it with status 4 and no "ready". The storm
 * goes on until the victim has taken one more SIGUSR1 after the end of
 * input, so the tester sees it take signals once the dumper has let it
 * go; then the flood stops and
 * "rt_sent N rt_received M usr1_sent A usr1_received B usr1_after_end C"
 * is written to RESULT once every queued real-time signal arrived: a
 * real-time signal is queued, never merged, so a lost one shows as a
 * difference. Each of those waits gives up after 10 s. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define MAX_THREADS 64
#define MAX_VFORK 24
/* Real-time signals queued for the victim at most at once: always some
 * pending when the dumper stops it, and not the whole queue of the user
 * (RLIMIT_SIGPENDING counts every process of the user: a full one starves
 * a storm running beside this one, and everybody's timers). */
#define RT_IN_FLIGHT 64
/* How long a wait for something the threads do may take before the target
 * gives up: far beyond what a loaded machine needs, only a failure bound. */
#define GIVE_UP_MS 10000

static pid_t g_tids[MAX_THREADS];
static const char* g_roles[MAX_THREADS];
static volatile int g_count;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static volatile sig_atomic_t g_stop_flood;
static volatile pid_t g_victim;
static volatile long g_rt_received, g_usr1_received;
static volatile long g_usr1_sent_live; /* by the SIGUSR1 flooder, as it sends */
static long g_rt_sent, g_usr1_sent;
static pthread_mutex_t g_sent_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_vfork_pipe[2];
static int g_park_pipe[2];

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
  char buf[40];
  for (;;) read(g_park_pipe[0], buf, sizeof(buf));
  return NULL;
}

static void* vforker(void* role) {
  prctl(PR_SET_NAME, role, 0, 0, 0);
  note_thread(role);
  pid_t child = vfork();
  if (child == 0) {
    /* Only raw system calls here: the parent's stack is shared. */
    syscall(SYS_close, g_vfork_pipe[1]);
    char c;
    syscall(SYS_read, g_vfork_pipe[0], &c, 1);
    syscall(SYS_exit, 0);
  }
  for (;;) pause();
  return NULL;
}

static void on_signal(int signo) {
  if (signo == SIGUSR1) g_usr1_received++;
  else g_rt_received++;
}

static void* victim(void* role) {
  prctl(PR_SET_NAME, role, 0, 0, 0);
  sigset_t flood;
  sigemptyset(&flood);
  sigaddset(&flood, SIGUSR1);
  sigaddset(&flood, SIGRTMIN + 1);
  pthread_sigmask(SIG_UNBLOCK, &flood, NULL);
  g_victim = gettid_raw();
  note_thread(role);
  for (;;) pause();
  return NULL;
}

static void* flooder(void* role) {
  prctl(PR_SET_NAME, role, 0, 0, 0);
  note_thread(role);
  int signo = strcmp((const char*)role, "flood-rt") == 0 ? SIGRTMIN + 1 : SIGUSR1;
  pid_t pid = getpid();
  while (g_victim == 0) sched_yield();
  long sent = 0;
  while (!g_stop_flood) {
    /* The floods take turns at the victim: with both on cores of their
     * own, a real-time queue kept full let a SIGUSR1 through a few times
     * in millions, so the victim is flooded by at most RT_IN_FLIGHT
     * real-time signals and one SIGUSR1, and no real-time signal is added
     * while a SIGUSR1 waits. */
    int usr1_waiting = g_usr1_sent_live != g_usr1_received;
    if (signo == SIGUSR1 ? usr1_waiting
                         : usr1_waiting || sent - g_rt_received >= RT_IN_FLIGHT) {
      sched_yield();
      continue;
    }
    if (syscall(SYS_tgkill, pid, g_victim, signo) == 0) {
      sent++;
      if (signo == SIGUSR1) g_usr1_sent_live++;
      continue;
    }
    sched_yield(); /* the user's queue is full: let the victims drain it */
  }
  pthread_mutex_lock(&g_sent_lock);
  if (signo == SIGUSR1) g_usr1_sent += sent;
  else g_rt_sent += sent;
  pthread_mutex_unlock(&g_sent_lock);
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

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void start(void* (*fn)(void*), const char* role, pthread_t* out) {
  pthread_t t;
  if (pthread_create(&t, NULL, fn, (void*)role) != 0) exit(3);
  if (out != NULL) *out = t;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  prctl(PR_SET_PTRACER, (unsigned long)-1, 0, 0, 0);
  const char* mode = argv[1];
  if (pipe(g_park_pipe) != 0) return 3;
  int expected = 1;
  note_thread("main");
  pthread_t floods[2];
  static const char* const kParked[] = {"park-1", "park-2", "park-3", "park-4",
                                        "park-5", "park-6", "park-7", "park-8"};
  if (strcmp(mode, "plain") == 0) {
    int n = atoi(argv[2]);
    if (n > 8) n = 8;
    for (int i = 0; i < n; i++) start(parked, kParked[i], NULL);
    expected += n;
  } else if (strcmp(mode, "vfork") == 0) {
    if (pipe(g_vfork_pipe) != 0) return 3;
    int n = atoi(argv[2]);
    if (n > MAX_VFORK) n = MAX_VFORK;
    static char names[MAX_VFORK][16];
    for (int i = 0; i < n; i++) {
      snprintf(names[i], sizeof(names[i]), "vfork-%d", i + 1);
      start(vforker, names[i], NULL);
    }
    start(parked, "park-1", NULL);
    expected += n + 1;
  } else if (strcmp(mode, "storm") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, NULL);
    sigaction(SIGRTMIN + 1, &sa, NULL);
    /* Only the victim takes the flood; it unblocks the signals itself. */
    sigset_t flood;
    sigemptyset(&flood);
    sigaddset(&flood, SIGUSR1);
    sigaddset(&flood, SIGRTMIN + 1);
    pthread_sigmask(SIG_BLOCK, &flood, NULL);
    start(victim, "victim", NULL);
    start(flooder, "flood-usr1", &floods[0]);
    start(flooder, "flood-rt", &floods[1]);
    start(parked, "park-1", NULL);
    expected += 4;
  } else {
    return 2;
  }
  int storm = strcmp(mode, "storm") == 0;
  long give_up = now_ms() + GIVE_UP_MS;
  for (;;) {
    /* A storm is on once its victim has taken a signal of each flood. */
    int ready = g_count == expected && (!storm || (g_rt_received > 0 && g_usr1_received > 0));
    for (int k = 1; ready && k < g_count; k++) {
      char s = thread_state(g_tids[k]);
      if (strncmp(g_roles[k], "vfork", 5) == 0) ready = s == 'D';
      else if (strncmp(g_roles[k], "park", 4) == 0) ready = s == 'S';
    }
    if (ready) break;
    if (now_ms() > give_up) return 4;
    usleep(1000);
  }
  for (int k = 0; k < g_count; k++) printf("thread %d %s\n", g_tids[k], g_roles[k]);
  printf("ready %d\n", getpid());
  fflush(stdout);

  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  if (storm) {
    long usr1_at_end = g_usr1_received;
    give_up = now_ms() + GIVE_UP_MS;
    while (g_usr1_received == usr1_at_end && now_ms() < give_up) usleep(1000);
    long usr1_after_end = g_usr1_received - usr1_at_end;
    g_stop_flood = 1;
    pthread_join(floods[0], NULL);
    pthread_join(floods[1], NULL);
    give_up = now_ms() + GIVE_UP_MS;
    while (g_rt_received < g_rt_sent && now_ms() < give_up) usleep(1000);
    FILE* f = fopen(argv[2], "w");
    if (f != NULL) {
      fprintf(f, "rt_sent %ld rt_received %ld usr1_sent %ld usr1_received %ld usr1_after_end %ld\n",
              g_rt_sent, g_rt_received, g_usr1_sent, g_usr1_received, usr1_after_end);
      fclose(f);
    }
  }
  return 0;
}
