// The lookup micro-benchmark: function symbols through the sorted index
// against the linear scan, FDEs through the .eh_frame_hdr search table
// against a walk of .eh_frame, and the reader reads one search-table
// lookup costs, over images of different sizes (among them the C library
// and a generated library of 20,000 functions).
#ifndef ZV_TESTS_BENCH_BENCH_MICRO_H
#define ZV_TESTS_BENCH_BENCH_MICRO_H

// Prints one block per image; each timing runs about budget_ms. Returns 0.
int bench_micro_main(double budget_ms);

#endif
