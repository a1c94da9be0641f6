#include "dumper/records/thread_identity.h"

#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/process/target_process.h"

namespace {

// Escaped texts, sized so that the whole line stays within one formatted
// write: a comm name is at most 15 bytes (60 escaped), a command line 255.
constexpr size_t kEscapedName = 128;
constexpr size_t kEscapedCmdline = 800;

}  // namespace

int write_thread_identity(int fd, const target_thread* thread, const target_process* process) {
  // The loader puts "unknown" in place of unreadable names; a hand-built
  // thread or process may still carry none.
  const char* name = thread->name != nullptr ? thread->name : "unknown";
  const char* cmdline = process->cmdline != nullptr ? process->cmdline : "unknown";
  // Both are the crashed process's own text: a newline in a thread name must
  // not make a line of its own.
  char escaped_name[kEscapedName];
  char escaped_cmdline[kEscapedCmdline];
  text_escape(escaped_name, sizeof(escaped_name), name, 0);
  text_escape(escaped_cmdline, sizeof(escaped_cmdline), cmdline, 0);
  return write_format(fd, "pid: %d, tid: %d, name: %s  >>> %s <<<\n", thread->pid, thread->tid,
                      escaped_name, escaped_cmdline);
}
