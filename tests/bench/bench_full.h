// The full-tombstone benchmark: zv_bench_park with N threads, the whole
// dumper (every section on, every thread dumped) against `eu-stack -p` on
// the same process, alternately, with the dumper's write() calls and both
// peak resident sets.
#ifndef ZV_TESTS_BENCH_BENCH_FULL_H
#define ZV_TESTS_BENCH_BENCH_FULL_H

#include <string>
#include <vector>

// counts: thread counts of the plain rounds (0 for none). variants: a comma
// list of "maps" (20,000 mappings, 16 threads), "depth" (256-frame threads,
// 16 threads), "big" (a 100 MB+ library on every stack with MD5 on, 16
// threads) and "big1024" (the same with 1024 threads). baseline: a second
// dumper build timed in the same rounds ("" for none). 0 when everything
// was measured.
int bench_full_main(const std::vector<int>& counts, int runs, const std::string& variants,
                    const std::string& baseline);

#endif
