/* The app-like profile's route: the hops one thread's chain passes through,
 * functions of the generated libraries (gen_app.py), each calling the next
 * and the last calling park(). Shared by the libraries and zv_bench_app. */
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

#endif
