/*
 * Compares the time to unwind all threads of a parked process in our own code with a whole run of
 * eu-stack, for several thread counts. For each count the parent starts a target, takes the
 * reference backtraces untimed, then alternates eu-stack with a fresh unwinder child. The child
 * times itself and prints its times and frames as text, and the parent parses that text into the
 * same backtrace type as the references. The line format is therefore shared between
 * bench_unwind_child and parse_report, and both must change together.
 */
#include "bench_threads.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "bench_common.h"
#include "crash_run.h"
#include "dumper/dump_request.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "dumper/unwind/frame_list.h"
#include "gdb_oracle.h"
#include "park_target.h"

namespace {

// One run of a program: wall time, peak resident set, what it printed.
struct child_run {
  bool ok = false;
  double wall_ms = 0;
  long max_rss_kb = 0;
  std::string out;
};

// Runs argv with standard output captured (when capture) or thrown away,
// standard error thrown away, and its rusage from wait4. ok: it exited
// with a status of at most max_status.
child_run run_measured(const std::vector<std::string>& argv, bool capture, int max_status) {
  child_run result;
  int p[2] = {-1, -1};
  // Close-on-exec keeps both original ends out of the program that is started; the copy made by
  // dup2 stays open as its standard output.
  if (capture && pipe2(p, O_CLOEXEC) != 0) return result;
  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(capture ? p[1] : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // If the parent kept its copy of the write end, the read loop below would not see end of file.
  if (capture) close(p[1]);
  if (child < 0) {
    if (capture) close(p[0]);
    return result;
  }
  // The output is drained before waiting. A child that prints more than the pipe holds would
  // otherwise block in its write while the parent waits for its exit.
  if (capture) {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) result.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
  }
  int status = 0;
  rusage usage;
  memset(&usage, 0, sizeof(usage));
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // This covers the fork, the exec and, when capturing, the reading of the output; the child's own
  // time_ms leaves those out.
  result.wall_ms = now_ms() - start;
  result.max_rss_kb = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) <= max_status;
  return result;
}

// The child's report: "time_ms MS", then "f TID PC NAME" per frame.
struct unwind_report {
  // The default of -1 marks a report without a time line, which measure treats as a failed child.
  double time_ms = -1;
  double unwind_ms = 0;  // the unwind_thread calls alone
  oracle_backtraces frames;
};

// Lines with any other beginning are skipped, so extra output does not upset the parse.
unwind_report parse_report(const std::string& text) {
  unwind_report report;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "time_ms ") == 0) {
      report.time_ms = atof(line.c_str() + 8);
    } else if (line.compare(0, 10, "unwind_ms ") == 0) {
      report.unwind_ms = atof(line.c_str() + 10);
    } else if (line.compare(0, 2, "f ") == 0) {
      int tid = 0;
      unsigned long long pc = 0;
      char name[4096] = "";
      // The thread id and pc are required and the name is optional, hence the test for fewer than
      // 2 fields. The width 4095 leaves room for the terminating zero in name.
      if (sscanf(line.c_str(), "f %d %llx %4095s", &tid, &pc, name) < 2) continue;
      oracle_frame f;
      f.pc = static_cast<decltype(f.pc)>(pc);
      // "-" stands for a frame without a name; it becomes an empty string, which named_total does
      // not count.
      f.name = strcmp(name, "-") == 0 ? "" : name;
      // Indexing creates the thread's entry at its first frame, so a thread that printed no frame
      // is absent from the map, and measure counts it as missing if gdb has it.
      report.frames[tid].push_back(f);
    }
  }
  return report;
}

size_t frame_total(const oracle_backtraces& b) {
  size_t n = 0;
  for (const auto& t : b) n += t.second.size();
  return n;
}

size_t named_total(const oracle_backtraces& b) {
  size_t n = 0;
  for (const auto& t : b) {
    for (const oracle_frame& f : t.second) n += f.name.empty() ? 0 : 1;
  }
  return n;
}

// Waits up to 2 s for the thread to sit in a system call: the target
// reports ready from its main thread just before that thread's read.
bool wait_blocked(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  // 2000 tries with a pause of 1 ms each.
  for (int i = 0; i < 2000; i++) {
    int fd = open(path.c_str(), O_RDONLY);
    char buf[32] = "";
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0) close(fd);
    // The kernel starts this file with the system call number when the thread is blocked in one;
    // for a running thread it holds the word "running", which fails the digit test.
    if (n > 0 && buf[0] >= '0' && buf[0] <= '9') return true;
    usleep(1000);
  }
  return false;
}

// The times are medians over the runs and the resident sets are maxima. ours_ms is the child's own
// clock, ours_unwind_ms the part of it spent in unwind_thread, and ours_wall_ms the child's whole
// run as seen from outside.
struct row {
  int threads;
  double ours_ms, ours_unwind_ms, ours_wall_ms, eu_ms;
  size_t ours_frames, eu_frames, ours_named, eu_named;
  long ours_rss_kb, eu_rss_kb;
  std::string names;  // the comparison with gdb, or why there was none
};

bool measure(int threads, int runs, row* out, std::string* error) {
  park_target target;
  if (!start_park_program({bin_dir() + "/zv_bench_park", std::to_string(threads)}, &target,
                          error)) {
    return false;
  }
  // Only the main thread needs the extra wait: the target checks that its workers are blocked
  // before it reports ready.
  if (target.tids.size() != static_cast<size_t>(threads) || !wait_blocked(target.pid, target.pid)) {
    *error = "zv_bench_park did not park " + std::to_string(threads) + " threads";
    return false;
  }
  const std::string pid = std::to_string(target.pid);
  // Each run is a new process, so its peak resident set belongs to one unwind alone and nothing
  // cached by an earlier run speeds it up.
  const std::vector<std::string> ours_argv = {bin_dir() + "/zv_bench", "--unwind-child", pid};
  const std::vector<std::string> eu_argv = {"eu-stack", "-p", pid};

  // The oracles first, untimed: every frame eu-stack finds, and gdb's names
  // where gdb is quick enough.
  oracle_backtraces eu;
  eu_stack_backtraces(target.pid, &eu);
  oracle_backtraces gdb;
  // The thread limit is tested first, so gdb is not started at all for larger targets.
  bool with_gdb = threads <= 16 && gdb_backtraces(target.pid, &gdb);

  std::vector<double> ours, ours_unwind, ours_wall, eu_times;
  long ours_rss = 0, eu_rss = 0;
  unwind_report report;
  // The two tools alternate, so a slow drift in the machine's load falls on both alike.
  for (int r = 0; r < runs; r++) {
    child_run e = run_measured(eu_argv, false, 1);
    if (!e.ok) {
      *error = "eu-stack failed";
      return false;
    }
    eu_times.push_back(e.wall_ms);
    eu_rss = std::max(eu_rss, e.max_rss_kb);
    child_run o = run_measured(ours_argv, true, 0);
    // Each round replaces the report, so the frames and names counted below are those of the last
    // run.
    report = parse_report(o.out);
    if (!o.ok || report.time_ms < 0) {
      *error = "the unwinder child failed";
      return false;
    }
    ours.push_back(report.time_ms);
    ours_unwind.push_back(report.unwind_ms);
    ours_wall.push_back(o.wall_ms);
    ours_rss = std::max(ours_rss, o.max_rss_kb);
  }

  out->threads = threads;
  out->ours_ms = median(ours);
  out->ours_unwind_ms = median(ours_unwind);
  out->ours_wall_ms = median(ours_wall);
  out->eu_ms = median(eu_times);
  out->ours_frames = frame_total(report.frames);
  out->eu_frames = frame_total(eu);
  out->ours_named = named_total(report.frames);
  out->eu_named = named_total(eu);
  out->ours_rss_kb = ours_rss;
  out->eu_rss_kb = eu_rss;
  if (!with_gdb) {
    out->names = "-";
    return true;
  }
  // A walk of 18 frames against gdb's 20 adds 2 to missing_frames; one of 23 adds nothing.
  size_t mismatches = 0, missing = 0, compared = 0, missing_frames = 0;
  // Driven by gdb's threads: one that only we found is not counted here.
  for (const auto& t : gdb) {
    auto mine = report.frames.find(t.first);
    if (mine == report.frames.end()) {
      missing++;
      continue;
    }
    compared++;
    // gdb stops at main, we go on into the C library's start code: only a
    // shorter walk is a loss.
    if (mine->second.size() < t.second.size()) missing_frames += t.second.size() - mine->second.size();
    mismatches += compare_frame_names(t.second, mine->second, t.second.size(), target.pid).size();
  }
  out->names = std::to_string(compared) + " threads vs gdb: " + std::to_string(mismatches) +
               " names differ, " + std::to_string(missing_frames) + " frames fewer" +
               (missing != 0 ? ", " + std::to_string(missing) + " threads missing" : "") +
               ", named " + std::to_string(out->ours_named) + "/" +
               std::to_string(named_total(gdb));
  return true;
}

}  // namespace

int bench_unwind_child(pid_t pid) {
  dump_request_record record;
  std::vector<std::string> strings;
  // The crashed thread's registers come with the request, read before the
  // clock starts as a crash handler would have them.
  if (!make_request(pid, pid, "/dev/null", &record, &strings)) return 1;
  static dump_request request;
  // Only the fixed record is filled in; the rest of the request stays zero, and the strings from
  // make_request are not handed on.
  memset(&request, 0, sizeof(request));
  request.record = record;
  double start = now_ms();
  target_process* process = nullptr;
  if (load_target_from_request(&request, &process) != 0) return 1;
  // Attaching comes first and detaching last, so the registers, the maps and the stacks are read
  // while the threads are held. The maps must be loaded before the loop, since each unwind_thread
  // call uses them.
  attach_threads(process);
  read_thread_details(process);
  map_list* maps = nullptr;
  map_list_load(&process->proc, &maps);
  process->maps = maps;
  double unwind_start = now_ms();
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    unwind_thread(t, maps, process->memory);
  }
  double unwind_ms = now_ms() - unwind_start;
  detach_threads(process);
  // Taken after the detach but before any printing, so writing the report to the pipe is not
  // timed.
  double elapsed = now_ms() - start;
  printf("time_ms %.4f\n", elapsed);
  printf("unwind_ms %.4f\n", unwind_ms);
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    // A thread without a frame list prints no line.
    if (t->frames == nullptr) continue;
    for (unwind_frame* f = t->frames->first; f != nullptr; f = f->next) {
      // The fields are the decimal thread id, the pc in hex without a prefix and the name, as the
      // sscanf in parse_report expects.
      printf("f %d %llx %s\n", t->tid, static_cast<unsigned long long>(f->pc),
             f->function_name != nullptr ? f->function_name : "-");
    }
  }
  return 0;
}

int bench_threads_main(const std::vector<int>& counts, int runs) {
  printf("zv_bench_park: N threads, each parked ~20 frames deep (program, library, C library);\n"
         "median of %d runs; ours = attach, registers, maps, unwind every thread, detach\n"
         "(in-process, timed in a fresh child); eu-stack = `eu-stack -p PID` whole run\n\n",
         runs);
  printf("%7s %10s %10s %10s %7s %10s %11s %11s %13s %14s %9s %9s\n", "threads", "ours ms",
         "eu-stack", "ratio", "whole", "unwind ms", "ours us/fr", "eu us/fr", "frames o/e", "named o/e",
         "rss o MB", "rss e MB");
  std::vector<std::string> notes;
  int rc = 0;
  for (int n : counts) {
    row r;
    std::string error;
    // A count that fails gets its error as its row and makes the result 1; the counts after it are
    // still measured.
    if (!measure(n, runs, &r, &error)) {
      printf("%7d %s\n", n, error.c_str());
      rc = 1;
      continue;
    }
    char frames[32], named[32];
    snprintf(frames, sizeof(frames), "%zu/%zu", r.ours_frames, r.eu_frames);
    snprintf(named, sizeof(named), "%zu/%zu", r.ours_named, r.eu_named);
    // Microseconds per frame are milliseconds times 1000 over the frame count: 2 ms for 320 frames
    // is 6.25. Where no frames were found, 0 is printed in place of a division by zero.
    printf("%7d %10.3f %10.3f %10.3f %7.3f %10.3f %11.2f %11.2f %13s %14s %9.1f %9.1f\n", n,
           r.ours_ms, r.eu_ms, r.ours_ms / r.eu_ms, r.ours_wall_ms / r.eu_ms, r.ours_unwind_ms,
           r.ours_frames != 0 ? r.ours_ms * 1000 / static_cast<double>(r.ours_frames) : 0,
           r.eu_frames != 0 ? r.eu_ms * 1000 / static_cast<double>(r.eu_frames) : 0, frames,
           named, static_cast<double>(r.ours_rss_kb) / 1024,
           static_cast<double>(r.eu_rss_kb) / 1024);
    // Flushed per row so that finished results show during a long run, even when the output goes
    // to a pipe or a file.
    fflush(stdout);
    // "-" means that gdb was not compared. The notes are kept until after the loop so that they do
    // not break up the table.
    if (r.names != "-") notes.push_back(std::to_string(n) + " threads: " + r.names);
  }
  printf("\nratio = ours / eu-stack; whole = our child's whole run (exec included) / eu-stack;\n"
         "unwind ms = the unwind_thread calls alone (in ours ms); frames and named: ours/eu-stack\n");
  for (const std::string& note : notes) printf("names: %s\n", note.c_str());
  return rc;
}
