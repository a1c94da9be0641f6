// Pieces the benchmark's modes share: a clock, quiet child runs, the dump
// request a crash handler would send, and the median.
#ifndef ZV_TESTS_BENCH_BENCH_COMMON_H
#define ZV_TESTS_BENCH_BENCH_COMMON_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "dumper/dump_request.h"

// CLOCK_MONOTONIC in milliseconds.
double now_ms();

// Runs argv with stdin from stdin_fd (or /dev/null when -1) and its output
// thrown away; returns the wait status, or -1 when it could not start.
int run_quiet(const std::vector<std::string>& argv, int stdin_fd);

// The request a crash handler in process pid would send for thread tid:
// the thread's live registers (read by a short ptrace attach) in the
// context, every section switched on, *strings the request's strings with
// the tombstone path first. False when the registers cannot be read.
bool make_request(pid_t pid, pid_t tid, const std::string& tombstone,
                  dump_request_record* record, std::vector<std::string>* strings);

double median(std::vector<double> v);

#endif
