// zv_bench: how long the parked target hangs while each tool takes its
// backtraces. On one zv_park_target process it times, run after run:
//   eu-stack   `eu-stack -p PID`
//   gdb        `gdb -batch -nx -p PID -ex "thread apply all bt"`
//   unwinder   our own code in this process: load the process, attach,
//              read the threads, read the maps, unwind every thread, detach
//   dumper     bin/zvcrash_dumper writing a whole tombstone of the process
//              from a request on a pipe, every section switched on
// and prints the median and the fastest run of each, in milliseconds.
//
// Usage: zv_bench [-n RUNS] [--only eu-stack,gdb,unwinder,dumper]
//                 [--role ROLE] [--keep-tombstone PATH] [--dumper-prefix "WORDS"]
//                 [--baseline-dumper PATH]
// (--dumper-prefix runs the dumper under a profiler, e.g.
// "valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out";
// --baseline-dumper times a second dumper build on the same process, in
// the same rounds, and keeps its tombstone beside the first as PATH.baseline).
//
// Two more modes:
//   zv_bench --threads [1,16,64,256] [-n RUNS]   zv_bench_park with N threads
//       of ~20 frames, our unwinder against `eu-stack -p` (bench_threads.h)
//   zv_bench --full [1,16,256,1024] [-n RUNS] [--no-variants] [--baseline-dumper PATH]
//       the whole dumper (every section, every thread) against `eu-stack -p`
//       on zv_bench_park, with write() calls and peak RSS; the variants add
//       20,000 mappings, 256-frame threads and a 100 MB+ library (bench_full.h)
//   zv_bench --app PROFILE_DIR [-n RUNS] [--baseline-dumper PATH]
//       the app-like profile (gen_app.py, made by scripts/bench --app): the
//       dumper, the dumper without MD5, eu-stack and the floor (bench_app.h)
//   zv_bench --micro [--budget-ms MS]   symbol and FDE lookups per call,
//       index against linear, and reads per search-table lookup (bench_micro.h)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_app.h"
#include "bench_common.h"
#include "bench_full.h"
#include "bench_micro.h"
#include "bench_threads.h"
#include "crash_run.h"
#include "dumper/dump_request.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "dumper/unwind/frame_list.h"
#include "park_target.h"
#include "test_files.h"

namespace {

// One dumper run: a fresh empty tombstone, the request on a pipe.
// Returns the dumper's wait status, or -1.
int run_dumper(const std::string& dumper, const dump_request_record& record,
               const std::vector<std::string>& strings, const std::vector<std::string>& prefix) {
  int fd = open(strings[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // The request is far smaller than a pipe's buffer: it is all there before
  // the dumper starts, as the handler would have it.
  dump_request_record sent_record = record;
  for (size_t i = 0; i < strings.size(); i++) {
    sent_record.string_len[i] = static_cast<uint32_t>(strings[i].size());
  }
  std::string bytes(reinterpret_cast<const char*>(&sent_record), sizeof(sent_record));
  for (const std::string& s : strings) bytes += s;
  bool sent = write(p[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(p[1]);
  std::vector<std::string> argv = prefix;
  argv.push_back(dumper);
  int status = sent ? run_quiet(argv, p[0]) : -1;
  close(p[0]);
  return status;
}

// Steps of the in-process run, timed one by one.
enum phase { PH_LOAD, PH_ATTACH, PH_DETAILS, PH_MAPS, PH_UNWIND, PH_DETACH, PH_COUNT };
const char* const kPhaseNames[PH_COUNT] = {"load_target_process", "attach_threads",
                                           "read_thread_details", "map_list_load",
                                           "unwind_thread (all)", "detach_threads"};

// The dumper's gathering steps in this process; returns the number of
// frames found over all threads, or -1 when the process did not load.
long unwind_in_process(const dump_request_record& record, double phase_ms[PH_COUNT]) {
  // The process keeps pointers into its request.
  static dump_request request;
  memset(&request, 0, sizeof(request));
  request.record = record;
  double t = now_ms();
  auto lap = [&](phase p) {
    double now = now_ms();
    phase_ms[p] = now - t;
    t = now;
  };
  target_process* process = nullptr;
  if (load_target_from_request(&request, &process) != 0) return -1;
  lap(PH_LOAD);
  attach_threads(process);
  lap(PH_ATTACH);
  read_thread_details(process);
  lap(PH_DETAILS);
  map_list* maps = nullptr;
  map_list_load(&process->proc, &maps);
  process->maps = maps;
  lap(PH_MAPS);
  long frames = 0;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (unwind_thread(t, maps, process->memory) == 0 && t->frames != nullptr) frames += t->frames->count;
  }
  lap(PH_UNWIND);
  detach_threads(process);
  lap(PH_DETACH);
  // Like the dumper, the rest is left to the exit; the maps (with their
  // images) are what would pile up over many runs.
  map_list_release(maps);
  return frames;
}

struct tool {
  std::string name;
  std::string label;
  std::function<bool()> run;  // false: the run failed
  std::vector<double> times;
  std::string failure;
};

void usage() {
  fprintf(stderr,
          "usage: zv_bench [-n RUNS] [--only eu-stack,gdb,unwinder,dumper] [--role ROLE]\n"
          "                [--keep-tombstone PATH] [--dumper-prefix \"WORDS\"]\n"
          "                [--baseline-dumper PATH]\n"
          "       zv_bench --threads [1,16,64,256] [-n RUNS]\n"
          "       zv_bench --full [1,16,256,1024] [-n RUNS] [--no-variants]\n"
          "                [--variants maps,depth,big,big1024]\n"
          "                [--baseline-dumper PATH]\n"
          "       zv_bench --app PROFILE_DIR [-n RUNS] [--baseline-dumper PATH]\n"
          "       zv_bench --micro [--budget-ms MS]\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The other modes: the thread-count benchmark, its unwinder child and
  // the lookup micro-benchmark.
  if (argc >= 3 && strcmp(argv[1], "--unwind-child") == 0) return bench_unwind_child(atoi(argv[2]));
  if (argc >= 3 && strcmp(argv[1], "--app") == 0) {
    int app_runs = 15;
    std::string app_baseline;
    for (int i = 3; i < argc; i++) {
      if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
        app_runs = atoi(argv[++i]);
      } else if (strcmp(argv[i], "--baseline-dumper") == 0 && i + 1 < argc) {
        app_baseline = argv[++i];
      } else {
        usage();
        return 2;
      }
    }
    return bench_app_main(argv[2], app_runs < 1 ? 1 : app_runs, app_baseline);
  }
  if (argc >= 2 && (strcmp(argv[1], "--threads") == 0 || strcmp(argv[1], "--micro") == 0 ||
                    strcmp(argv[1], "--full") == 0)) {
    bool micro = strcmp(argv[1], "--micro") == 0;
    bool full = strcmp(argv[1], "--full") == 0;
    std::string variants = "maps,depth,big";
    std::string full_baseline;
    std::vector<int> counts = {1, 16, 64, 256};
    if (full) counts = {1, 16, 256, 1024};
    int mode_runs = 10;
    double budget_ms = 200;
    int i = 2;
    if (!micro && argc >= 3 && argv[2][0] != '-') {
      counts.clear();
      for (const char* p = argv[2]; *p != '\0';) {
        counts.push_back(atoi(p));
        while (*p != '\0' && *p != ',') p++;
        if (*p == ',') p++;
      }
      i = 3;
    }
    for (; i < argc; i++) {
      if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
        mode_runs = atoi(argv[++i]);
      } else if (strcmp(argv[i], "--budget-ms") == 0 && i + 1 < argc) {
        budget_ms = atof(argv[++i]);
      } else if (full && strcmp(argv[i], "--no-variants") == 0) {
        variants.clear();
      } else if (full && strcmp(argv[i], "--variants") == 0 && i + 1 < argc) {
        variants = argv[++i];
      } else if (full && strcmp(argv[i], "--baseline-dumper") == 0 && i + 1 < argc) {
        full_baseline = argv[++i];
      } else {
        usage();
        return 2;
      }
    }
    if (mode_runs < 1) mode_runs = 1;
    if (full) return bench_full_main(counts, mode_runs, variants, full_baseline);
    return micro ? bench_micro_main(budget_ms) : bench_threads_main(counts, mode_runs);
  }
  int runs = 10;
  std::string only;
  std::string role = "main";
  std::string keep;
  std::vector<std::string> prefix;
  std::string baseline;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = "," + std::string(argv[++i]) + ",";
    } else if (a == "--role" && i + 1 < argc) {
      role = argv[++i];
    } else if (a == "--keep-tombstone" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--baseline-dumper" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (a == "--dumper-prefix" && i + 1 < argc) {
      // Words to run the dumper under, e.g. "valgrind --tool=callgrind".
      std::string words = argv[++i];
      for (size_t at = 0; at < words.size();) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        if (end > at) prefix.push_back(words.substr(at, end - at));
        at = end + 1;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (runs < 1) runs = 1;
  auto wanted = [&](const std::string& name) {
    return only.empty() || only.find("," + name + ",") != std::string::npos;
  };

  park_target target;
  std::string error;
  if (!start_park_target({}, &target, &error)) {
    fprintf(stderr, "zv_bench: %s\n", error.c_str());
    return 1;
  }
  if (target.tids.count(role) == 0) {
    fprintf(stderr, "zv_bench: the target has no role \"%s\"\n", role.c_str());
    return 2;
  }
  const std::string temp_dir = keep.empty() ? make_temp_dir() : "";
  const std::string tombstone = keep.empty() ? temp_dir + "/bench_tombstone" : keep;
  dump_request_record record;
  std::vector<std::string> strings;
  if (!make_request(target.pid, target.tids[role], tombstone, &record, &strings)) {
    fprintf(stderr, "zv_bench: cannot read the registers of thread %d\n", target.tids[role]);
    return 1;
  }
  const std::string pid = std::to_string(target.pid);

  long frames = 0;
  std::vector<double> phases[PH_COUNT];
  std::vector<tool> tools;
  tools.push_back({"eu-stack", "eu-stack -p PID", [&] {
                     // Status 1 only says that some thread's walk ended in an
                     // error (the target's bad-pc and device threads do).
                     int s = run_quiet({"eu-stack", "-p", pid}, -1);
                     return WIFEXITED(s) && WEXITSTATUS(s) <= 1;
                   }, {}, {}});
  tools.push_back({"gdb", "gdb -batch thread apply all bt", [&] {
                     int s = run_quiet({"gdb", "-batch", "-nx", "-p", pid, "-ex",
                                        "thread apply all bt"}, -1);
                     return WIFEXITED(s) && WEXITSTATUS(s) == 0;
                   }, {}, {}});
  tools.push_back({"unwinder", "our unwinder, in-process", [&] {
                     double phase_ms[PH_COUNT] = {};
                     frames = unwind_in_process(record, phase_ms);
                     for (int p = 0; p < PH_COUNT; p++) phases[p].push_back(phase_ms[p]);
                     return frames > 0;
                   }, {}, {}});
  tools.push_back({"dumper", "zvcrash_dumper tombstone", [&] {
                     int s = run_dumper(bin_dir() + "/zvcrash_dumper", record, strings, prefix);
                     return WIFEXITED(s) && WEXITSTATUS(s) == 0;
                   }, {}, {}});
  std::vector<std::string> baseline_strings = strings;
  baseline_strings[0] = tombstone + ".baseline";
  if (!baseline.empty()) {
    tools.push_back({"dumper", "baseline dumper tombstone", [&] {
                       int s = run_dumper(baseline, record, baseline_strings, prefix);
                       return WIFEXITED(s) && WEXITSTATUS(s) == 0;
                     }, {}, {}});
  }

  // Rounds rather than one tool after another, so that a slow phase of the
  // machine falls on every tool alike.
  for (int r = 0; r < runs; r++) {
    for (tool& t : tools) {
      if (!wanted(t.name) || !t.failure.empty()) continue;
      double start = now_ms();
      bool ok = t.run();
      double elapsed = now_ms() - start;
      if (ok) {
        t.times.push_back(elapsed);
      } else {
        t.failure = "failed in run " + std::to_string(r + 1);
      }
    }
  }

  printf("zv_park_target pid %d, %zu threads, crashed thread \"%s\", %d runs\n", target.pid,
         target.tids.size(), role.c_str(), runs);
  printf("%-32s %12s %12s\n", "tool", "median ms", "min ms");
  int rc = 0;
  for (const tool& t : tools) {
    if (!wanted(t.name)) continue;
    if (!t.failure.empty()) {
      printf("%-32s %s\n", t.label.c_str(), t.failure.c_str());
      rc = 1;
      continue;
    }
    printf("%-32s %12.2f %12.2f\n", t.label.c_str(), median(t.times),
           *std::min_element(t.times.begin(), t.times.end()));
  }
  if (wanted("unwinder") && frames > 0) {
    for (int p = 0; p < PH_COUNT; p++) {
      printf("  %-30s %12.2f %12.2f\n", kPhaseNames[p], median(phases[p]),
             *std::min_element(phases[p].begin(), phases[p].end()));
    }
    printf("unwinder: %ld frames over all threads\n", frames);
  }
  if (wanted("dumper")) {
    struct stat st;
    if (stat(tombstone.c_str(), &st) == 0) {
      printf("dumper: tombstone %s, %lld bytes\n", tombstone.c_str(),
             static_cast<long long>(st.st_size));
    }
  }
  if (keep.empty()) {
    unlink(baseline_strings[0].c_str());
    unlink(tombstone.c_str());
    rmdir(temp_dir.c_str());
  }
  return rc;
}
