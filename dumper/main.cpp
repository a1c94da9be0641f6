// zvcrash_dumper: started by an app's crash handler with a dump request on
// standard input; writes the tombstone of the crash into an existing file
// and tells how far it got by its exit status.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "common/output_buffer.h"
#include "dumper/alarm_flush.h"
#include "dumper/dump_request.h"
#include "dumper/process/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/platform_unwinder.h"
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

}  // namespace

int main() {
  // Bounds the whole run, a writer that never finishes its request included;
  // SIGALRM keeps its default action, so an overrun dies of it.
  alarm(30);
  install_alarm_flush();

  if (read_dump_request() != 0) return EXIT_REQUEST_UNREADABLE;
  const dump_request_record& r = g_request.record;

  // The crash handler creates the file; the text goes from its first byte,
  // without creating, truncating or appending.
  int fd;
  do {
    fd = open(g_request.strings[REQ_TOMBSTONE_PATH], O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return EXIT_TOMBSTONE_NOT_OPENED;
  tombstone_fd = fd;
  // The report reaches the file in large writes, section by section.
  output_buffer_attach(fd);

  // Everything the self-crash handler reads is set before it is installed:
  // the descriptor above, the API level and the platform unwinder.
  // Neither a missing unwinder library nor an unguarded run is an error.
  load_platform_unwinder(r.api_level);
  install_self_crash_guard();

  target_process* process = nullptr;
  if (load_target_process(&g_request, &process) != 0) return EXIT_PROCESS_NOT_LOADABLE;
  attach_threads(process);
  read_thread_details(process);

  // A partial map list still serves the report; only the failure is noted.
  int maps_rc = map_list_load(process->pid, &process->maps);
  if (maps_rc != 0) ZV_LOGE("PROCESS: create maps failed, errno=%d", maps_rc);

  if (write_tombstone_header(fd, &g_request) != 0 || output_buffer_flush(fd) != 0) {
    return EXIT_HEADER_NOT_WRITTEN;
  }

  if (write_records(fd, process, r.logcat_system_lines, r.logcat_events_lines,
                    r.logcat_main_lines, r.build_id_md5, r.dump_memory_map, r.dump_open_files,
                    r.dump_network_info, r.dump_other_threads, r.other_threads_max,
                    g_request.strings[REQ_THREAD_WHITELIST], r.api_level) != 0) {
    return EXIT_RECORDS_FAILED;
  }

  detach_threads(process);
  return EXIT_DONE;
}
