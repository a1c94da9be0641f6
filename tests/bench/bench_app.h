/* The app-like profile's route: the hops one thread's chain passes through,
 * functions of the generated libraries (gen_app.py), each calling the next
 * and the last calling park(). Shared by the libraries and zv_bench_app;
 * bench_app_main is the benchmark's C++ side (zv_bench --app). */
#ifndef ZV_TESTS_BENCH_BENCH_APP_H
#define ZV_TESTS_BENCH_BENCH_APP_H

#define APP_MAX_HOPS 64

struct app_route;
typedef void (*app_hop_fn)(const struct app_route* route, int at);

struct app_route {
  int count;
  app_hop_fn hops[APP_MAX_HOPS];
  void (*park)(void);
};

/* Every generated library NNN exports
 *   const app_hop_fn* appNNN_hops(int* count);
 * the table of all its hop functions, hidden ones included. */
typedef const app_hop_fn* (*app_table_fn)(int* count);

#ifdef __cplusplus
#include <string>

// zv_bench_app on the profile in dir (made by gen_app.py): the whole
// dumper, the dumper without MD5, `eu-stack -p PID` and zv_bench_floor,
// in rounds (each round every tool once, the order turning from round to
// round), and a baseline dumper in the same rounds when one is given.
// Prints the medians, the medians of the per-round ratios and the
// dumper's VmPeak and VmHWM; 0 when everything was measured.
int bench_app_main(const std::string& dir, int runs, const std::string& baseline);
#endif

#endif
