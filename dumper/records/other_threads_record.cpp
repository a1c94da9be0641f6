#include "dumper/records/other_threads_record.h"

#include <stddef.h>
#include <stdlib.h>

#include "common/error.h"
#include "common/output.h"
#include "common/output_buffer.h"
#include "dumper/process/target_process.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/registers_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_identity.h"
#include "dumper/records/thread_snapshot.h"
#include "dumper/records/thread_whitelist.h"
#include "dumper/unwind/frame_list.h"

namespace {

const char kThreadRule[] =
    "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n";
const char kSectionEnd[] =
    "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++\n";

// The backtrace and stack of a walked thread, each gathered right before it
// is written. One thread's data is held at a time.
int write_frames_of(int fd, target_process* process, const frame_list* walk) {
  frame_data* frames = nullptr;
  uint32_t frame_count = 0;
  if (gather_frames(walk, &frames, &frame_count) != 0) return 0;
  int rc = write_backtrace(fd, frames, frame_count);
  release_frame_data(frames, frame_count);
  if (rc != 0) return rc;
  stack_data stack;
  if (gather_stack(walk, process->maps, process->memory, &stack) == 0 || stack.lines != nullptr) {
    rc = write_stack(fd, &stack);
  }
  release_stack_data(&stack);
  return rc;
}

// One thread's block. A thread that was never attached has no registers
// and cannot be unwound; its identity alone still tells it existed.
int write_thread_block(int fd, target_process* process, target_thread* thread,
                       thread_unwinder unwind) {
  int rc = write_string(fd, kThreadRule);
  if (rc == 0) rc = write_thread_identity(fd, thread, process);
  if (rc == 0) rc = write_registers(fd, thread);
  if (rc != 0) return rc;
  // A thread walked ahead (walk_next_other_thread) keeps its walk.
  if (thread->frames != nullptr ||
      (unwind(thread, process->maps, process->memory) == 0 && thread->frames != nullptr)) {
    rc = write_frames_of(fd, process, thread->frames);
  }
  // Each block reaches the file whole before the next thread is walked.
  return rc != 0 ? rc : output_buffer_flush(fd);
}

// For a block written ahead after its walk: a thread whose walk failed is
// not walked again, as its block at its turn would not be either (the
// same walk fails the same way).
int walked_already(target_thread*, map_list*, mem_reader*) { return ZV_ERR_MISSING; }

// The next block into the selection's text, while the text has taken every
// block before it (so it holds the first blocks, in order). A block that
// does not fit is dropped whole and ends the writing ahead.
void write_block_ahead(other_threads_selection* selection, target_process* process,
                       target_thread* thread) {
  if (!selection->ahead_writing) return;
  const int fd = output_buffer_fd();
  if (fd < 0 || !output_buffer_divert(&selection->ahead_text)) {
    selection->ahead_writing = false;
    return;
  }
  const size_t before = selection->ahead_text.used;
  int rc = write_thread_block(fd, process, thread, walked_already);
  output_buffer_divert(nullptr);
  if (rc != 0) {
    output_spool_truncate(&selection->ahead_text, before);
    selection->ahead_writing = false;
    return;
  }
  selection->ahead_ends[selection->ahead_written++] =
      static_cast<uint32_t>(selection->ahead_text.used);
}

// Block k of those written ahead, out to the file whole.
int write_block_from_ahead(int fd, const other_threads_selection* selection, uint32_t k) {
  const uint32_t start = k == 0 ? 0 : selection->ahead_ends[k - 1];
  int rc = write_fully(fd, selection->ahead_text.data + start, selection->ahead_ends[k] - start);
  return rc != 0 ? rc : output_buffer_flush(fd);
}

bool other_thread_name_passes(const other_threads_selection* selection,
                              const target_thread* thread) {
  if (selection->whitelist.count == 0) return true;
  const char* name = thread->name != nullptr ? thread->name : "unknown";
  return thread_whitelist_matches(&selection->whitelist, name);
}

}  // namespace

void begin_other_threads_selection(const target_process* process, int32_t other_threads_max,
                                   const char* whitelist_text, other_threads_selection* out) {
  compile_thread_whitelist(whitelist_text, &out->whitelist);
  // A negative limit from the request is a huge one, not "no limit".
  out->limit = static_cast<uint32_t>(other_threads_max);
  out->ahead_next = process->threads.first;
  out->ahead_taken = 0;
  output_spool_init(&out->ahead_text, OTHER_THREADS_AHEAD_TEXT_MAX);
  out->ahead_ends = process->thread_count == 0
                        ? nullptr
                        : static_cast<uint32_t*>(calloc(process->thread_count, sizeof(uint32_t)));
  out->ahead_written = 0;
  out->ahead_writing = out->ahead_ends != nullptr;
}

void release_other_threads_selection(other_threads_selection* selection) {
  // Nothing else uses the expressions; dropping them keeps the section
  // leak-free when a longer-lived program calls it.
  release_thread_whitelist(&selection->whitelist);
  selection->ahead_next = nullptr;
  output_spool_release(&selection->ahead_text);
  free(selection->ahead_ends);
  selection->ahead_ends = nullptr;
  selection->ahead_written = 0;
  selection->ahead_writing = false;
}

bool walk_next_other_thread(other_threads_selection* selection, target_process* process) {
  while (target_thread* thread = selection->ahead_next) {
    selection->ahead_next = thread->next;
    if (thread->tid == process->crashed_tid || !other_thread_name_passes(selection, thread)) continue;
    // Past the limit the section walks none: neither does this.
    if (selection->limit != 0 && selection->ahead_taken >= selection->limit) {
      selection->ahead_next = nullptr;
      return false;
    }
    ++selection->ahead_taken;
    if (thread->frames == nullptr) unwind_thread(thread, process->maps, process->memory);
    write_block_ahead(selection, process, thread);
    return true;
  }
  return false;
}

int write_other_threads_selected(int fd, target_process* process,
                                 const other_threads_selection* selection,
                                 int32_t other_threads_max, thread_unwinder unwind) {
  const bool whitelist_active = selection->whitelist.count != 0;
  const uint32_t limit = selection->limit;

  int matched = 0;
  int ignored = 0;
  uint32_t dumped = 0;
  int loop_failure = 0;
  for (target_thread* thread = process->threads.first; thread != nullptr;
       thread = thread->next) {
    if (thread->tid == process->crashed_tid) continue;
    if (!other_thread_name_passes(selection, thread)) continue;
    ++matched;
    if (limit != 0 && dumped >= limit) {
      ++ignored;
      continue;
    }
    loop_failure = dumped < selection->ahead_written
                       ? write_block_from_ahead(fd, selection, dumped)
                       : write_thread_block(fd, process, thread, unwind);
    ++dumped;
    if (loop_failure != 0) break;
  }

  if (process->thread_count < 2) return loop_failure;

  // The counters still go out after a failed block: a descriptor that
  // refused one write may take the next, and they are the section's
  // summary. The first failure is what the caller hears about.
  int rc = 0;
  if (dumped == 0) rc = write_string(fd, kThreadRule);
  if (rc == 0) {
    rc = write_format(fd, "total threads (exclude the crashed thread): %zu\n",
                      static_cast<size_t>(process->thread_count - 1));
  }
  if (rc == 0 && whitelist_active) {
    rc = write_format(fd, "threads matched whitelist: %d\n", matched);
  }
  if (rc == 0 && other_threads_max != 0) {
    rc = write_format(fd, "threads ignored by max count limit: %d\n", ignored);
  }
  if (rc == 0) rc = write_format(fd, "dumped threads: %u\n", dumped);
  if (rc == 0) rc = write_string(fd, kSectionEnd);
  return loop_failure != 0 ? loop_failure : rc;
}

int write_other_threads_using(int fd, target_process* process, int32_t other_threads_max,
                              const char* whitelist_text, thread_unwinder unwind) {
  other_threads_selection selection;
  begin_other_threads_selection(process, other_threads_max, whitelist_text, &selection);
  int rc = write_other_threads_selected(fd, process, &selection, other_threads_max, unwind);
  release_other_threads_selection(&selection);
  return rc;
}

int write_other_threads(int fd, target_process* process, int32_t other_threads_max,
                        const char* whitelist_text) {
  return write_other_threads_using(fd, process, other_threads_max, whitelist_text,
                                   unwind_thread);
}
