/* zv_bench_log_tool: a stand-in for the platform's log tool in the
 * benchmarks, for a host that has none. Like `logcat -d` on a device it
 * takes a while and then prints its tail and ends: it waits
 * ZV_BENCH_LOG_MS milliseconds (from the environment the dumper passes on;
 * 0 when unset), then prints as many lines as its "-t" argument asks for,
 * in the threadtime layout, and exits 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
  const char* ms_text = getenv("ZV_BENCH_LOG_MS");
  long ms = ms_text != NULL ? strtol(ms_text, NULL, 10) : 0;
  long lines = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-t") == 0) lines = strtol(argv[i + 1], NULL, 10);
  }
  if (ms > 0) {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
  }
  for (long i = 0; i < lines; ++i) {
    printf("01-01 00:00:00.%03ld  1234  1234 I bench   : line %ld of the stand-in\n", i % 1000, i);
  }
  return 0;
}
