#include "dumper/alarm_flush.h"

#include <signal.h>
#include <string.h>

#include "common/error.h"
#include "common/output_buffer.h"
#include "dumper/process/target_process.h"
#include "dumper/records/log_tool_run.h"

namespace {

void alarm_flush_handler(int signal_number) {
  // The app first: whatever happens to the report, its threads go free.
  release_held_threads();
  // Then the log tool, if one runs: nothing the dumper started outlives it.
  log_tool_kill_running();
  if (output_buffer_busy()) {
    // Writing the buffer from here would repeat what the interrupted flush
    // has written but not yet counted; it raises the signal when done.
    output_buffer_defer_signal(signal_number);
    return;
  }
  output_buffer_flush_raw();
  raise_with_default_action(signal_number);
}

}  // namespace

int install_alarm_flush() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = alarm_flush_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(SIGALRM, &action, nullptr) != 0) return zv_errno_or_syscall();
  return 0;
}
