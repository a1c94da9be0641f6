/*
 * Times whole runs of the dumper and of eu-stack on one parked process and prints a table row per
 * scenario. The thread counts and variants become scenarios; for each one a target is started, a
 * single request is built from its main thread, and the tools take turns on it, with the results
 * reduced to medians and peaks. The dumper runs share one tombstone path that each run truncates,
 * so our text is put back after a baseline run, and its size and blocks are counted only after the
 * last round.
 */
#include "bench_full.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "bench_common.h"
#include "crash_run.h"
#include "park_target.h"
#include "test_files.h"

namespace {

// One run of a tool: wall time, peak resident set and, for the dumper, its
// write() calls as the kernel counted them (syscw of /proc/PID/io, read
// while the exited child still waits to be reaped).
struct tool_run {
  bool ok = false;
  double wall_ms = 0;
  long max_rss_kb = 0;
  long writes = -1;
};

long io_writes(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/io");
  size_t at = text.find("syscw: ");
  // The 7 skips the label "syscw: " itself, so atol starts at the number; text without the label
  // gives -1, which cannot be mistaken for a count of zero.
  return at == std::string::npos ? -1 : atol(text.c_str() + at + 7);
}

// max_status is the highest exit status that still counts as success: 1 for eu-stack, 0 for the
// dumper. A negative stdin_fd gives the tool /dev/null as its input.
tool_run run_tool(const std::vector<std::string>& argv, int stdin_fd, int max_status) {
  tool_run result;
  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    // dup2 leaves the new descriptor without close-on-exec, so the pipe survives execvp as
    // standard input while the O_CLOEXEC original goes away.
    dup2(stdin_fd >= 0 ? stdin_fd : null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    // 127 is above every max_status passed in, so a tool that cannot be started is reported as
    // failed. _exit keeps the child from flushing stdio buffers copied from the parent.
    _exit(127);
  }
  if (child < 0) return result;
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  // WNOWAIT reports the exit but leaves the child a zombie, so its /proc entry can still be read
  // by io_writes; the wait4 below then reaps it and yields its resource usage. Reaping first would
  // lose the write count.
  while (waitid(P_PID, child, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The clock stops before the count is read and the child reaped, so neither is part of the wall
  // time.
  result.wall_ms = now_ms() - start;
  result.writes = io_writes(child);
  int status = 0;
  rusage usage;
  memset(&usage, 0, sizeof(usage));
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kb = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) <= max_status;
  return result;
}

// The dumper on a fresh empty tombstone with the request on a pipe.
// Words to run the dumper under (ZV_BENCH_DUMPER_PREFIX, e.g. "strace -c -o F").
std::vector<std::string> dumper_prefix() {
  std::vector<std::string> words;
  const char* text = getenv("ZV_BENCH_DUMPER_PREFIX");
  if (text == nullptr) return words;
  std::istringstream in(text);
  // Splits at white space only, with no quoting: a quoted argument holding a space becomes two
  // words.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// strings[0] must be the tombstone path. With peaks given, the run goes through
// run_traced_for_peaks and only ok is filled in; the times and the write count keep their
// defaults.
tool_run run_dumper_once(const std::string& dumper, const dump_request_record& record,
                         const std::vector<std::string>& strings, vm_peaks* peaks = nullptr) {
  tool_run failed;
  int fd = open(strings[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed;
  close(fd);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return failed;
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  for (const std::string& s : strings) bytes += s;
  // The whole request is written before a reader exists, so it has to fit in the pipe's buffer (64
  // KiB by default on Linux); a longer one would block here.
  bool sent = write(p[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // With the only write end closed before the fork, the dumper sees end of file right after the
  // request.
  close(p[1]);
  std::vector<std::string> argv = dumper_prefix();
  argv.push_back(dumper);
  tool_run run = failed;
  if (sent && peaks != nullptr) {
    *peaks = run_traced_for_peaks(argv, p[0], 0);
    run.ok = peaks->ok;
  } else if (sent) {
    run = run_tool(argv, p[0], 0);
  }
  close(p[0]);
  return run;
}

struct scenario {
  std::string label;
  int threads;
  std::vector<std::string> park_args;
};

// Times are medians over the rounds, resident sets are the largest seen, and the write counts are
// those of the last round.
struct measured {
  double eu_ms = 0, ours_ms = 0, base_ms = 0;
  long eu_rss = 0, ours_rss = 0, base_rss = 0;
  long writes = 0, base_writes = 0;
  size_t bytes = 0, blocks = 0;
  vm_peaks peaks;
};

size_t count_matches(const std::string& text, const std::regex& re) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                           std::sregex_iterator()));
}

bool measure(const scenario& s, int runs, const std::string& baseline, measured* out,
             std::string* error) {
  std::vector<std::string> argv = {bin_dir() + "/zv_bench_park", std::to_string(s.threads)};
  argv.insert(argv.end(), s.park_args.begin(), s.park_args.end());
  park_target target;
  if (!start_park_program(argv, &target, error)) return false;
  // The count includes the main thread, as does the number given to zv_bench_park.
  if (target.tids.size() != static_cast<size_t>(s.threads)) {
    *error = "zv_bench_park did not park " + std::to_string(s.threads) + " threads";
    return false;
  }
  std::string dir = make_temp_dir();
  std::string tombstone = dir + "/tombstone.txt";
  dump_request_record record;
  std::vector<std::string> strings;
  // One request serves all the rounds: the registers in it stay valid because the main thread
  // remains parked in the same read between runs.
  if (!make_request(target.pid, target.pid, tombstone, &record, &strings)) {
    *error = "the registers of the main thread could not be read";
    return false;
  }
  // ZV_BENCH_DUMPER: another build of the dumper (scripts/bench --log-ms).
  const char* chosen = getenv("ZV_BENCH_DUMPER");
  // An empty ZV_BENCH_DUMPER counts as unset.
  const std::string dumper = chosen != nullptr && chosen[0] != '\0' ? std::string(chosen)
                                                                   : bin_dir() + "/zvcrash_dumper";
  const std::vector<std::string> eu_argv = {"eu-stack", "-p", std::to_string(target.pid)};
  std::vector<double> eu, ours, base;
  for (int r = 0; r < runs; r++) {
    tool_run e = run_tool(eu_argv, -1, 1);
    if (!e.ok) {
      *error = "eu-stack failed";
      return false;
    }
    eu.push_back(e.wall_ms);
    out->eu_rss = std::max(out->eu_rss, e.max_rss_kb);
    tool_run o = run_dumper_once(dumper, record, strings);
    if (!o.ok) {
      *error = "the dumper failed";
      return false;
    }
    ours.push_back(o.wall_ms);
    out->ours_rss = std::max(out->ours_rss, o.max_rss_kb);
    out->writes = o.writes;
    if (!baseline.empty()) {
      // Our text is saved first because the baseline run truncates and rewrites the same file.
      std::string ours_text = read_file(tombstone);
      tool_run b = run_dumper_once(baseline, record, strings);
      if (!b.ok) {
        *error = "the baseline dumper failed";
        return false;
      }
      base.push_back(b.wall_ms);
      out->base_rss = std::max(out->base_rss, b.max_rss_kb);
      out->base_writes = b.writes;
      // The sizes are compared in the first round only, and a difference is just reported on
      // standard error; the measurement goes on.
      if (r == 0 && read_file(tombstone).size() != ours_text.size()) {
        fprintf(stderr, "%s: the baseline's tombstone is %zu bytes, ours %zu\n", s.label.c_str(),
                read_file(tombstone).size(), ours_text.size());
      }
      // Ours is the one described below.
      FILE* f = fopen(tombstone.c_str(), "w");
      if (f != nullptr) {
        fwrite(ours_text.data(), 1, ours_text.size(), f);
        fclose(f);
      }
    }
  }
  // One more run, untimed, under ptrace for the peaks at its exit (not
  // under a prefix, whose own peaks they would be).
  if (dumper_prefix().empty() && !run_dumper_once(dumper, record, strings, &out->peaks).ok) {
    *error = "the dumper failed under the peak probe";
    return false;
  }
  std::string text = read_file(tombstone);
  out->bytes = text.size();
  // Sections: the header block and every heading; blocks: other threads.
  static const std::regex heading("(^|\n)[a-z][a-z ]*:\n");
  // Matches the separator line that precedes the block of another thread.
  static const std::regex rule("(^|\n)--- --- ---");
  // With 11 headings and 15 rules this gives 27 blocks, which bench_full_main turns into 54
  // allowed writes; a tombstone of 100000 bytes adds 100000 / 16384 = 6, so 60 in all.
  out->blocks = 1 + count_matches(text, heading) + count_matches(text, rule);
  out->eu_ms = median(eu);
  out->ours_ms = median(ours);
  out->base_ms = base.empty() ? 0 : median(base);
  unlink(tombstone.c_str());
  // rmdir removes only an empty directory, so the tombstone has to be unlinked first.
  rmdir(dir.c_str());
  return true;
}

// A copy of libzv_bench_big.so padded past 100 MB with a section that no
// segment maps: a library that large on every stack, read whole for its MD5.
bool make_big_library(const std::string& dir, std::string* path) {
  std::string pad = dir + "/pad.bin";
  *path = dir + "/libzv_bench_big.so";
  FILE* f = fopen(pad.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> chunk(1 << 20);
  // The fixed seed makes the padding the same bytes on each run, so the library's content does not
  // vary between benchmarks.
  uint32_t seed = 7;
  for (int i = 0; i < 101; i++) {
    // A linear congruential step that relies on uint32_t wrapping around. Bits 16 to 23 are used
    // because the lowest bits of such a generator repeat after short periods.
    for (uint8_t& b : chunk) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    fwrite(chunk.data(), 1, chunk.size(), f);
  }
  fclose(f);
  // The single quotes let the shell pass paths with spaces as one argument; a path that itself
  // holds a single quote would break the command.
  std::string command = "objcopy --add-section .zv_pad='" + pad + "' '" + bin_dir() +
                        "/libzv_bench_big.so' '" + *path + "'";
  bool ok = system(command.c_str()) == 0;
  unlink(pad.c_str());
  return ok;
}

}  // namespace

int bench_full_main(const std::vector<int>& counts, int runs, const std::string& variants,
                    const std::string& baseline) {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  printf("full tombstone: zv_bench_park, every section on (logcat 3 x 100 lines, MD5,\n"
         "memory map, open files, network, memory info), every thread dumped; the dumper\n"
         "and `eu-stack -p PID` alternately on the same process; median of %d runs; %ld cores\n\n",
         runs, cores);
  std::vector<scenario> scenarios;
  for (int n : counts) {
    // A count of 0 adds no plain round, which allows a run of the variants alone.
    if (n > 0) scenarios.push_back({"T=" + std::to_string(n), n, {}});
  }
  auto wanted = [&variants](const char* name) {
    // Commas around both the list and the name make the match exact: ",big1024," does not contain
    // ",big,", so asking for the large case does not also select the small one.
    std::string list = "," + variants + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos;
  };
  std::string big_dir, big_path;
  if (wanted("maps")) scenarios.push_back({"T=16, 20000 maps", 16, {"--maps", "20000"}});
  // --depth sets only the program's own part of a chain; the label's 256 also takes in the
  // library, system call and thread start frames.
  if (wanted("depth")) scenarios.push_back({"T=16, 256 frames", 16, {"--depth", "244"}});
  if (wanted("big") || wanted("big1024")) {
    big_dir = make_temp_dir();
    if (make_big_library(big_dir, &big_path)) {
      struct stat st;
      stat(big_path.c_str(), &st);
      // Whole MiB, rounded down.
      std::string mb = std::to_string(st.st_size >> 20);
      if (wanted("big")) scenarios.push_back({"T=16, " + mb + " MB lib", 16, {"--big", big_path}});
      // The largest honest case: the most threads a tombstone dumps, each
      // with a frame in the big library.
      if (wanted("big1024")) {
        scenarios.push_back({"T=1024, " + mb + " MB lib", 1024, {"--big", big_path}});
      }
    } else {
      printf("(no big library: objcopy failed)\n");
    }
  }
  printf("%-18s %9s %9s %6s %10s %8s %9s %8s %8s %8s %8s", "case", "ours ms", "eu ms", "ratio",
         "tombstone", "writes", "allowed", "rss o MB", "rss e MB", "VmPeak", "VmHWM");
  if (!baseline.empty()) printf(" %9s %6s %8s %8s", "base ms", "b/eu", "b writes", "rss b MB");
  printf("\n");
  int rc = 0;
  for (const scenario& s : scenarios) {
    measured m;
    std::string error;
    // A failed scenario prints its error in place of its row and makes the result 1, but the
    // remaining ones still run.
    if (!measure(s, runs, baseline, &m, &error)) {
      printf("%-18s %s\n", s.label.c_str(), error.c_str());
      rc = 1;
      continue;
    }
    // One write per 16 KiB of tombstone plus two per section and thread block.
    long allowed = static_cast<long>(m.bytes / 16384 + 2 * m.blocks);
    char size[32];
    snprintf(size, sizeof(size), "%.1f KB", static_cast<double>(m.bytes) / 1024);
    printf("%-18s %9.2f %9.2f %6.2f %10s %8ld %9ld %8.1f %8.1f", s.label.c_str(), m.ours_ms,
           m.eu_ms, m.ours_ms / m.eu_ms, size, m.writes, allowed,
           static_cast<double>(m.ours_rss) / 1024, static_cast<double>(m.eu_rss) / 1024);
    printf(" %8.1f %8.1f", static_cast<double>(m.peaks.vm_peak_kb) / 1024,
           static_cast<double>(m.peaks.vm_hwm_kb) / 1024);
    if (!baseline.empty()) {
      printf(" %9.2f %6.2f %8ld %8.1f", m.base_ms, m.base_ms / m.eu_ms, m.base_writes,
             static_cast<double>(m.base_rss) / 1024);
    }
    printf("\n");
    fflush(stdout);
  }
  // make_big_library sets the path before its first step that can fail, so this also cleans up
  // after a failed objcopy. It has to follow the loop, whose targets load the library.
  if (!big_path.empty()) {
    unlink(big_path.c_str());
    rmdir(big_dir.c_str());
  }
  printf("\nratio = dumper / eu-stack (whole runs, exec included); writes = the dumper's\n"
         "write() calls (log lines on stderr included); allowed = tombstone / 16 KiB + 2 per\n"
         "section and thread block; VmPeak, VmHWM = the dumper's peak virtual size and\n"
         "peak resident set in MB, read at its exit stop in one more (untimed) run\n");
  return rc;
}
