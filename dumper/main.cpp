// zvcrash_dumper: started by an app's crash handler with a dump request on
// standard input; writes the tombstone of the crash into an existing file
// and tells how far it got by its exit status.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_open.h"
#include "common/log.h"
#include "common/output_buffer.h"
#include "common/worker_pool.h"
#include "dumper/address_space_limit.h"
#include "dumper/alarm_flush.h"
#include "dumper/dump_request.h"
#include "dumper/inherited_ground.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/target_regs.h"
#include "dumper/process/pac_mask.h"
#include "dumper/process/target_process.h"
#include "dumper/platform_unwinder.h"
#include "dumper/records/log_tool_run.h"
#include "dumper/records/logcat_record.h"
#include "dumper/records/record_prefetch.h"
#include "dumper/records/record_sequence.h"
#include "dumper/self_crash.h"
#include "dumper/tombstone_header.h"

namespace {

enum exit_status {
  EXIT_DONE = 0,
  EXIT_REQUEST_UNREADABLE = 1,
  EXIT_TOMBSTONE_NOT_OPENED = 2,
  EXIT_PROCESS_NOT_LOADABLE = 3,
  // 4 is never used.
  EXIT_HEADER_NOT_WRITTEN = 5,
  EXIT_RECORDS_FAILED = 6,
};

// Bounds the whole run, a writer that never finishes its request included.
// A test build may shorten it; the program reads nothing that could.
#ifndef ZV_RUN_ALARM_SECONDS
#define ZV_RUN_ALARM_SECONDS 30
#endif
const unsigned kRunAlarmSeconds = ZV_RUN_ALARM_SECONDS;

// The crash handler that starts the dumper runs with signals blocked, and
// exec keeps that mask and an ignored SIGALRM: the alarm, and the signals
// of the self-crash guard, must be taken whatever was inherited.
void arm_run_alarm() {
  // An overrun releases the crashed process's threads (a signal a thread
  // was stopped for is delivered, not lost with the dumper), writes what the
  // report holds so far and dies of SIGALRM.
  install_alarm_flush();
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGALRM);
  for (const guarded_signal& entry : guarded_signals) sigaddset(&taken, entry.signal_number);
  sigprocmask(SIG_UNBLOCK, &taken, nullptr);
  alarm(kRunAlarmSeconds);
}

// The crash handler creates the file; the text goes from its first byte,
// without creating, truncating or appending. A symlink in its place is not
// followed (it would aim the report at another file), a FIFO without a
// reader must not block the open, and only a regular file is written.
// Returns the descriptor, or -1 with nothing written.
int open_tombstone(const char* path) {
  int fd = open_retry(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // Writes to a regular file never block; the flag only guarded the open.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Descriptors the overlapped road may hold at once: the standard three and
// the tombstone, the log tool's three pipes, a library file per worker, the
// /proc tables being read and the main thread's own. Below this limit the
// dump takes the sequential road, which needs two beside the tombstone.
constexpr rlim_t kOverlapDescriptorsMin = 32;

// The workers of the overlapped road: none on one core, or where the
// descriptor limit is too small for the work side by side. A benchmark
// build may leave them out, to time the sequential road on any machine.
void start_workers() {
#ifdef ZV_SEQUENTIAL_ONLY
  return;
#endif
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kOverlapDescriptorsMin) return;
  unsigned workers = worker_pool_size_for_cores();
  if (workers == 0) return;
  // A fault in a job is reported like the main thread's own; everything
  // else (the alarm first of all) stays with the main thread.
  sigset_t faults;
  sigemptyset(&faults);
  for (const guarded_signal& entry : guarded_signals) sigaddset(&faults, entry.signal_number);
#ifdef M_ARENA_MAX
  // glibc gives each thread that allocates an arena of its own, reserved as
  // 64 MiB of address space on 64-bit builds: four workers would spend half
  // of the dumper's own address-space limit on reservations. One arena is
  // enough for the few allocations the jobs make.
  mallopt(M_ARENA_MAX, 1);
#endif
  worker_pool_start(workers, &faults, SELF_CRASH_STACK_SIZE);
}

// Every way out after the log tool may have started: nothing the dumper
// started outlives it.
void detach_and_stop(target_process* process) {
  log_tool_kill_running();
  detach_threads(process);
}

}  // namespace

int main() {
#ifdef ZV_LOG_TOOL_PATH
  // A benchmark build runs a stand-in; the program reads no setting.
  logcat_tool_path = ZV_LOG_TOOL_PATH;
#endif
  arm_run_alarm();
  make_inherited_ground();

  limit_address_space();

  // The request lives as long as the run; nothing of it is freed.
  static dump_request request;
  if (read_dump_request(STDIN_FILENO, &request) != 0) return EXIT_REQUEST_UNREADABLE;
  const dump_request_record& r = request.record;

  // Under a descriptor limit that leaves no room to read with, the
  // request's descriptor, spent now, is the one the tombstone takes.
  if (descriptor_room_is_tight()) close(STDIN_FILENO);
  int fd = open_tombstone(request.strings[REQ_TOMBSTONE_PATH]);
  if (fd < 0) return EXIT_TOMBSTONE_NOT_OPENED;
  // The report reaches the file in large writes, section by section.
  output_buffer_attach(fd);

  // Everything the self-crash handler reads is set before it is installed:
  // the descriptor, the API level and the platform unwinder.
  // Neither a missing unwinder library nor an unguarded run is an error.
  load_platform_unwinder(r.api_level);
  install_self_crash_guard(fd, r.api_level);
  start_workers();

  target_regs crashed_regs;
  dump_request_crash_regs(&request, &crashed_regs);
  target_process* process = nullptr;
  if (load_target_process(r.pid, r.crashed_tid, &crashed_regs, r.siginfo, nullptr, &process) !=
      0) {
    return EXIT_PROCESS_NOT_LOADABLE;
  }
  attach_threads(process);
  read_thread_details(process);
  pac_mask_load(process);

  record_options options;
  options.logcat_system_lines = r.logcat_system_lines;
  options.logcat_events_lines = r.logcat_events_lines;
  options.logcat_main_lines = r.logcat_main_lines;
  options.build_id_md5 = r.build_id_md5;
  options.dump_memory_map = r.dump_memory_map;
  options.dump_open_files = r.dump_open_files;
  options.dump_network_info = r.dump_network_info;
  options.dump_other_threads = r.dump_other_threads;
  options.other_threads_max = r.other_threads_max;
  options.thread_whitelist = request.strings[REQ_THREAD_WHITELIST];
  options.api_level = r.api_level;
  options.prefetch = nullptr;
  // With workers, what the later sections read is read while the threads
  // are walked; the process is held from here to the end, so it is what
  // the sections would have read.
  static record_prefetch prefetch;
  if (worker_pool_size() != 0) {
    start_record_prefetch(process, &options, &prefetch);
    options.prefetch = &prefetch;
  }

  // A partial map list still serves the report; only the failure is noted.
  // After a program change the maps are the new program's: none are read.
  if (!process->program_changed) {
    int maps_rc = map_list_load(&process->proc, &process->maps);
    if (maps_rc != 0) ZV_LOGE("PROCESS: create maps failed, errno=%d", maps_rc);
  }

  if (write_tombstone_header(fd, &request) != 0 || output_buffer_flush(fd) != 0) {
    detach_and_stop(process);
    return EXIT_HEADER_NOT_WRITTEN;
  }

  if (write_records(fd, process, &options) != 0) {
    detach_and_stop(process);
    return EXIT_RECORDS_FAILED;
  }

  detach_and_stop(process);
  return EXIT_DONE;
}
