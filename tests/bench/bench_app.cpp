/*
 * Times the dumper against other tools on one live target process and prints medians and ratios.
 * The target is started first, one request is built from its crashed thread's registers, and every
 * dumper run is fed that request or a copy with MD5 off, rewriting the same tombstone file. The
 * traced memory runs come after the timed rounds, so tracing slows no timed run. The target has to
 * stay alive until the last of these runs.
 */
#include "bench_app.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "crash_run.h"
#include "park_target.h"
#include "test_files.h"

namespace {

// The dumper on a fresh empty tombstone with the request on a pipe; the
// wall time in *ms. With peaks, one untimed traced run for VmPeak/VmHWM.
bool run_dumper(const std::string& dumper, const dump_request_record& record,
                const std::vector<std::string>& strings, double* ms, vm_peaks* peaks) {
  int fd = open(strings[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  for (const std::string& s : strings) bytes += s;
  // Nothing reads the pipe until the child starts, so the whole request has to fit in the pipe's
  // buffer or this write would block for good.
  bool ok = write(p[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Closed before the run so that the reader meets end of file right after the request.
  close(p[1]);
  if (ok && peaks != nullptr) {
    *peaks = run_traced_for_peaks({dumper}, p[0], 0);
    ok = peaks->ok;
  } else if (ok) {
    double start = now_ms();
    int status = run_quiet({dumper}, p[0]);
    *ms = now_ms() - start;
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  close(p[0]);
  return ok;
}

// One row of the result table. run stores its elapsed milliseconds and returns false on failure;
// ms gains one entry per round, so ms[r] of two tools belongs to the same round r.
struct tool {
  std::string label;
  std::function<bool(double*)> run;
  std::vector<double> ms;
};

size_t count_lines(const std::string& path) { return lines_of(read_file(path)).size(); }

// A socket's link in /proc/PID/fd reads socket:[inode], so its first seven characters identify it.
// If the directory cannot be opened, both counts stay 0.
void count_descriptors(pid_t pid, size_t* all, size_t* sockets) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  *all = *sockets = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    (*all)++;
    char target[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0 && strncmp(target, "socket:", 7) == 0) (*sockets)++;
  }
  closedir(d);
}

}  // namespace

int bench_app_main(const std::string& dir, int runs, const std::string& baseline) {
  park_target target;
  std::string error;
  if (!start_park_program({bin_dir() + "/zv_bench_app", dir}, &target, &error)) {
    fprintf(stderr, "zv_bench --app: %s\n", error.c_str());
    return 1;
  }
  // Checked with count because the tids["crash"] lookup further down would otherwise insert a
  // thread id of 0.
  if (target.tids.count("crash") == 0) {
    fprintf(stderr, "zv_bench --app: the target has no crashed thread\n");
    return 1;
  }
  const std::string pid = std::to_string(target.pid);
  size_t fds = 0, sockets = 0;
  count_descriptors(target.pid, &fds, &sockets);
  printf("app-like profile %s\n%s", dir.c_str(), read_file(dir + "/summary.txt").c_str());
  printf("target pid %s: %zu threads, %zu mappings, %zu descriptors of which %zu sockets; "
         "%d rounds, %ld cores\n\n", pid.c_str(), target.tids.size(),
         count_lines("/proc/" + pid + "/maps"), fds, sockets, runs, sysconf(_SC_NPROCESSORS_ONLN));

  std::string temp = make_temp_dir();
  std::string tombstone = temp + "/tombstone.txt";
  dump_request_record record;
  std::vector<std::string> strings;
  if (!make_request(target.pid, target.tids["crash"], tombstone, &record, &strings)) {
    fprintf(stderr, "zv_bench --app: the crashed thread's registers could not be read\n");
    return 1;
  }
  // Copied after make_request has filled the record, so the two requests differ in this one flag.
  dump_request_record no_md5 = record;
  no_md5.build_id_md5 = 0;
  const std::string dumper = bin_dir() + "/zvcrash_dumper";
  std::vector<tool> tools;
  tools.push_back({"dumper", [&](double* ms) {
                     return run_dumper(dumper, record, strings, ms, nullptr);
                   }, {}});
  tools.push_back({"dumper, no MD5", [&](double* ms) {
                     return run_dumper(dumper, no_md5, strings, ms, nullptr);
                   }, {}});
  tools.push_back({"eu-stack -p", [&](double* ms) {
                     double start = now_ms();
                     int s = run_quiet({"eu-stack", "-p", pid}, -1);
                     *ms = now_ms() - start;
                     // Exit status 1 also counts as a measured run; an eu-stack that cannot be
                     // executed gives 127 and ends the benchmark.
                     return WIFEXITED(s) && WEXITSTATUS(s) <= 1;
                   }, {}});
  tools.push_back({"floor", [&](double* ms) {
                     double start = now_ms();
                     int s = run_quiet({bin_dir() + "/zv_bench_floor", pid}, -1);
                     *ms = now_ms() - start;
                     return WIFEXITED(s) && WEXITSTATUS(s) == 0;
                   }, {}});
  // Added last, so the fixed indices of eu-stack and the floor tool below hold with or without a
  // baseline.
  if (!baseline.empty()) {
    tools.push_back({"baseline dumper", [&](double* ms) {
                       return run_dumper(baseline, record, strings, ms, nullptr);
                     }, {}});
  }
  // Each round runs every tool once; the order turns, so that none always
  // follows the same one (the page cache, the target's stopped state).
  for (int r = 0; r < runs; r++) {
    for (size_t k = 0; k < tools.size(); k++) {
      // With four tools, round 0 runs 0 1 2 3 and round 1 runs 1 2 3 0.
      tool& t = tools[(k + static_cast<size_t>(r)) % tools.size()];
      double ms = 0;
      if (!t.run(&ms)) {
        fprintf(stderr, "zv_bench --app: %s failed in round %d\n", t.label.c_str(), r + 1);
        return 1;
      }
      t.ms.push_back(ms);
    }
  }
  size_t tombstone_bytes = read_file(tombstone).size();
  vm_peaks peaks, base_peaks;
  double unused;
  run_dumper(dumper, record, strings, &unused, &peaks);
  if (!baseline.empty()) run_dumper(baseline, record, strings, &unused, &base_peaks);
  stop_park_target(&target);

  // Divides within each round before taking the median, so a slow spell over a whole round largely
  // cancels out. Times 20, 30, 90 against 10, 10, 30 give ratios 2, 3, 3 and the result 3.
  auto ratios = [&](size_t a, size_t b) {
    std::vector<double> v;
    for (int r = 0; r < runs; r++) v.push_back(tools[a].ms[r] / tools[b].ms[r]);
    return median(v);
  };
  const size_t eu = 2, floor_tool = 3;
  printf("%-18s %10s %10s %10s %10s\n", "tool", "median ms", "min ms", "/ eu-stack", "/ floor");
  for (size_t i = 0; i < tools.size(); i++) {
    // Needs at least one round: with runs at 0, ms would be empty here and in median.
    double low = tools[i].ms[0];
    for (double m : tools[i].ms) low = m < low ? m : low;
    printf("%-18s %10.1f %10.1f %10.2f %10.2f\n", tools[i].label.c_str(), median(tools[i].ms), low,
           ratios(i, eu), ratios(i, floor_tool));
  }
  printf("\ndumper: tombstone %.1f KB, VmPeak %.1f MB, VmHWM %.1f MB", tombstone_bytes / 1024.0,
         peaks.vm_peak_kb / 1024.0, peaks.vm_hwm_kb / 1024.0);
  if (!baseline.empty()) {
    printf("; baseline VmPeak %.1f MB, VmHWM %.1f MB", base_peaks.vm_peak_kb / 1024.0,
           base_peaks.vm_hwm_kb / 1024.0);
  }
  printf("\nratios: medians of the per-round ratios (each round runs every tool once)\n");
  unlink(tombstone.c_str());
  rmdir(temp.c_str());
  return 0;
}
