#include "dumper/records/thread_identity.h"

#include "common/output.h"
#include "dumper/process/target_process.h"

int write_thread_identity(int fd, const target_thread* thread, const target_process* process) {
  // The loader puts "unknown" in place of unreadable names; a hand-built
  // thread or process may still carry none.
  const char* name = thread->name != nullptr ? thread->name : "unknown";
  const char* cmdline = process->cmdline != nullptr ? process->cmdline : "unknown";
  return write_format(fd, "pid: %d, tid: %d, name: %s  >>> %s <<<\n", thread->pid, thread->tid,
                      name, cmdline);
}
