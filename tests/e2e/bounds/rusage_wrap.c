/* Stands in for the dumper in the bounds tests: runs the real dumper
 * (ZV_DUMPER_PATH) with the same standard input, waits for it with wait4
 * and writes "STATUS SECONDS MAXRSS_KB" into "rusage" beside itself (the
 * crash handler starts it through a symlink in the test's own directory),
 * then exits as the dumper did. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char out[PATH_MAX];
  snprintf(out, sizeof(out), "%s", argv[0]);
  char* slash = strrchr(out, '/');
  if (slash == NULL) return 120;
  snprintf(slash + 1, sizeof(out) - (size_t)(slash + 1 - out), "rusage");
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) return 121;
  if (child == 0) {
    char* const child_argv[] = {(char*)ZV_DUMPER_PATH, NULL};
    char* const envp[] = {NULL};
    execve(ZV_DUMPER_PATH, child_argv, envp);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof(usage));
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  FILE* f = fopen(out, "w");
  if (f != NULL) {
    fprintf(f, "%d %.3f %ld\n", status, seconds, usage.ru_maxrss);
    fclose(f);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
