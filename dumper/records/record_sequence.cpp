#include "dumper/records/record_sequence.h"

#include "common/error.h"
#include "common/output.h"
#include "common/output_buffer.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/target_process.h"
#include "dumper/records/abort_message.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/build_id_record.h"
#include "dumper/records/logcat_record.h"
#include "dumper/records/memory_info_record.h"
#include "dumper/records/memory_map_record.h"
#include "dumper/records/memory_near_record.h"
#include "dumper/records/other_threads_record.h"
#include "dumper/records/network_info_record.h"
#include "dumper/records/open_files_record.h"
#include "dumper/records/record_prefetch.h"
#include "dumper/records/registers_record.h"
#include "dumper/records/signal_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_identity.h"
#include "dumper/records/thread_snapshot.h"
#include "dumper/unwind/frame_list.h"

namespace {

// A section's bytes reach the file at its end, so a failed write belongs
// to the section that made it and the sections before it are whole.
int end_section(int fd, int rc) { return rc != 0 ? rc : output_buffer_flush(fd); }

// Each later section from what was gathered ahead when it was, else read
// now: the same bytes either way.
int write_logcat_section(int fd, const target_process* process, const record_options* options) {
  if (options->prefetch != nullptr) return write_logcat_collected(fd, &options->prefetch->logs);
  return write_logcat(fd, process->pid, options->api_level, options->logcat_system_lines,
                      options->logcat_events_lines, options->logcat_main_lines);
}

// While the digests of the build-id section are still being computed, the
// main thread walks the other threads the last section will dump, one at a
// time, and writes their blocks ahead into memory, instead of waiting. A
// walk opens images, and the memory map shows the load biases of the
// images that the crashed thread's sections opened: the mark keeps that
// moment for it.
struct walk_ahead {
  other_threads_selection* selection;  // null: the section is off
  map_open_mark mark;                   // empty: nothing was walked ahead
};

void walk_while_digesting(target_process* process, const build_id_data* build_ids,
                          walk_ahead* ahead) {
  if (ahead->selection == nullptr || build_ids_ready(build_ids)) return;
  if (mark_opened_images(process, &ahead->mark) != 0) return;
  while (!build_ids_ready(build_ids) && walk_next_other_thread(ahead->selection, process)) {
  }
}

// The log tool's output and the /proc tables of the later sections may
// still be being read on the workers: the main thread walks and writes
// ahead the other threads meanwhile, as it does while the digests run.
// The memory map is written by now, so no mark is needed.
void walk_while_reading_ahead(target_process* process, const record_prefetch* prefetched,
                              walk_ahead* ahead) {
  if (ahead->selection == nullptr || prefetched == nullptr) return;
  while (!record_prefetch_done(prefetched) && walk_next_other_thread(ahead->selection, process)) {
  }
}

// Steps 1 to 9: the crashed thread itself.
int write_crashed_thread(int fd, target_process* process, target_thread* crashed,
                         int32_t build_id_md5, int32_t api_level, walk_ahead* ahead) {
  int rc = end_section(fd, write_thread_identity(fd, crashed, process));
  if (rc == 0) rc = end_section(fd, write_signal_lines(fd, process));
  if (rc == 0) {
    abort_message message;
    gather_abort_message(process, api_level, &message);
    rc = end_section(fd, write_abort_message(fd, &message));
  }
  if (rc == 0) rc = end_section(fd, write_registers(fd, crashed));
  if (rc != 0) return rc;
  // A thread that cannot be unwound (not attached, or no memory for the
  // list) simply has no backtrace, stack or memory sections.
  if (unwind_thread(crashed, process->maps, process->memory) != 0) return 0;
  // The libraries of the walk are known now: their files are examined and
  // digested on the workers while the backtrace is gathered and written.
  // Without memory for its lines the build-id section is its heading alone.
  build_id_data build_ids;
  start_build_ids(process, crashed->frames, build_id_md5, &build_ids);
  // Each section is gathered before it is written, and reaches the file
  // before the next is written.
  frame_data* frames = nullptr;
  uint32_t frame_count = 0;
  rc = gather_frames(crashed->frames, &frames, &frame_count);
  if (rc == ZV_ERR_NO_MEMORY) {
    release_build_id_data(&build_ids);
    return 0;
  }
  rc = end_section(fd, write_backtrace(fd, frames, frame_count));
  release_frame_data(frames, frame_count);
  if (rc != 0) {
    release_build_id_data(&build_ids);
    return rc;
  }
  // The stack and the memory near the registers are gathered while the
  // digests run, and so, once they are, the other threads' walks.
  stack_data stack;
  const bool has_stack =
      gather_stack(crashed->frames, process->maps, process->memory, &stack) == 0 ||
      stack.lines != nullptr;
  memory_near_data near;
  gather_memory_near(arch_desc_own(), &crashed->regs, process->memory, &near);
  walk_while_digesting(process, &build_ids, ahead);
  finish_build_ids(&build_ids);
  rc = end_section(fd, write_build_ids(fd, &build_ids));
  release_build_id_data(&build_ids);
  if (rc == 0 && has_stack) rc = end_section(fd, write_stack(fd, &stack));
  release_stack_data(&stack);
  if (rc != 0) return rc;
  return end_section(fd, write_memory_near(fd, &near));
}

// The process ran another program before its threads were held: its
// threads, memory and /proc files are the new program's. What still tells
// of the crash is the request (identity, signal, the registers its handler
// captured) and the device's log.
int write_after_program_change(int fd, target_process* process, target_thread* crashed,
                               const record_options* options) {
  int rc = end_section(fd, write_thread_identity(fd, crashed, process));
  if (rc == 0) rc = end_section(fd, write_signal_lines(fd, process));
  if (rc == 0) rc = end_section(fd, write_string(fd, PROGRAM_CHANGED_LINE));
  if (rc == 0) rc = end_section(fd, write_register_block(fd, &process->crashed_regs));
  if (rc != 0) return rc;
  return end_section(fd, write_logcat_section(fd, process, options));
}

// Steps 1 to 14; the other threads follow in write_records.
int write_sections(int fd, target_process* process, target_thread* crashed,
                   const record_options* options, walk_ahead* ahead) {
  if (crashed == nullptr) return 0;
  const int32_t api_level = options->api_level;
  int rc = write_crashed_thread(fd, process, crashed, options->build_id_md5, api_level, ahead);
  if (rc != 0) return rc;
  if (options->dump_memory_map != 0) {
    rc = end_section(fd, write_memory_map_marked(fd, process, &ahead->mark));
    if (rc != 0) return rc;
  }
  record_prefetch* prefetched = options->prefetch;
  walk_while_reading_ahead(process, prefetched, ahead);
  rc = end_section(fd, write_logcat_section(fd, process, options));
  if (rc != 0) return rc;
  if (options->dump_open_files != 0) {
    rc = end_section(fd, prefetched != nullptr ? write_open_files_kept(fd, &prefetched->open_files)
                                          : write_open_files(fd, &process->proc));
    if (rc != 0) return rc;
  }
  if (options->dump_network_info != 0) {
    rc = end_section(fd, prefetched != nullptr ? write_network_info_kept(fd, &prefetched->network)
                                          : write_network_info(fd, &process->proc, api_level));
    if (rc != 0) return rc;
  }
  rc = end_section(fd, prefetched != nullptr ? write_memory_info_kept(fd, &prefetched->memory_info)
                                        : write_memory_info(fd, &process->proc));
  if (rc != 0) return rc;
  return 0;
}

}  // namespace

int write_records(int fd, target_process* process, const record_options* options) {
  target_thread* crashed = find_thread(process, process->crashed_tid);
  if (crashed != nullptr && process->program_changed) {
    return write_after_program_change(fd, process, crashed, options);
  }
  // The selection is made once, for the walk ahead and the section.
  other_threads_selection selection;
  walk_ahead ahead = {nullptr, map_open_mark{}};
  if (options->dump_other_threads != 0) {
    begin_other_threads_selection(process, options->other_threads_max, options->thread_whitelist,
                                  &selection);
    ahead.selection = &selection;
  }
  int rc = write_sections(fd, process, crashed, options, &ahead);
  release_map_open_mark(&ahead.mark);
  if (rc == 0 && ahead.selection != nullptr) {
    rc = end_section(fd, write_other_threads_selected(fd, process, &selection,
                                                      options->other_threads_max, unwind_thread));
  }
  if (ahead.selection != nullptr) release_other_threads_selection(&selection);
  return rc;
}
