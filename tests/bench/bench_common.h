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

// The peak virtual size and peak resident set (VmPeak and VmHWM of
// /proc/PID/status, kB) of one run of argv with stdin from stdin_fd, read
// at its exit stop (PTRACE_O_TRACEEXIT): past that stop the kernel has
// dropped the memory and the figures. Untimed (the tracing slows it);
// signals are passed on as they come. ok: the figures were read and the
// exit status was at most max_status.
struct vm_peaks {
  bool ok = false;
  long vm_peak_kb = 0;
  long vm_hwm_kb = 0;
};
vm_peaks run_traced_for_peaks(const std::vector<std::string>& argv, int stdin_fd, int max_status);

#endif
