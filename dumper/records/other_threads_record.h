// The last section of the tombstone: the threads other than the crashed
// one, chosen by a whitelist of name expressions and a count limit, and the
// counters that say how many there were, matched, were cut off and were
// dumped.
#ifndef ZV_DUMPER_RECORDS_OTHER_THREADS_RECORD_H
#define ZV_DUMPER_RECORDS_OTHER_THREADS_RECORD_H

#include <stdint.h>

#include "common/output_spool.h"
#include "dumper/records/thread_whitelist.h"

// Bytes of thread blocks written ahead into memory (walk_next_other_thread)
// while the dumper waits; the blocks past it are written at their turn.
#define OTHER_THREADS_AHEAD_TEXT_MAX (4u << 20)

struct map_list;
struct mem_reader;
struct target_process;
struct target_thread;

// Writes, for every thread of process->threads in list order except the
// crashed one whose name passes the whitelist (every one when no field of
// thread_whitelist compiles, see compile_thread_whitelist) and which is
// within other_threads_max (0: no limit; compared as unsigned), the rule
// "--- --- ... ---", the identity line, the registers and, when the thread
// can be unwound, its backtrace and stack. A thread that was not attached
// still gets the rule and its identity line, and counts as dumped. Then,
// unless the process has fewer than two threads (nothing more is written),
// the counters: the rule again when no thread was dumped,
// "total threads (exclude the crashed thread): %zu", "threads matched
// whitelist: %d" (only with an active whitelist), "threads ignored by max
// count limit: %d" (only with a limit), "dumped threads: %u" and the rule
// "+++ +++ ... +++". The frame lists built stay attached to their threads.
//
// A failed write ends the thread loop, but the counters are still written.
// Returns 0, or the code of the first failed write, also when a later
// counter write succeeded.
int write_other_threads(int fd, target_process* process, int32_t other_threads_max,
                        const char* thread_whitelist);

// Builds thread->frames from the thread's registers; unwind_thread's
// contract (0: frames built).
typedef int (*thread_unwinder)(target_thread* thread, map_list* maps, mem_reader* memory);

// write_other_threads with the unwinder given, so the selection and the
// counters can be exercised without walking real stacks.
int write_other_threads_using(int fd, target_process* process, int32_t other_threads_max,
                              const char* thread_whitelist, thread_unwinder unwind);

// The section's choice of threads, made once: the compiled whitelist and
// the limit, and how far the walk ahead has gone.
struct other_threads_selection {
  thread_whitelist whitelist;
  uint32_t limit;                  // 0: none
  struct target_thread* ahead_next;  // next thread the walk ahead looks at
  uint32_t ahead_taken;            // threads the walk ahead chose so far
  // The blocks of the first ahead_written chosen threads, as the section
  // will write them, and where each ends in the text.
  output_spool ahead_text;
  uint32_t* ahead_ends;  // one for each thread of the process; null: none written ahead
  uint32_t ahead_written;
  bool ahead_writing;  // the text took every block so far: it may take the next
};

// Compiles the whitelist (compile_thread_whitelist) and starts the walk
// ahead at the first thread. Release with release_other_threads_selection.
void begin_other_threads_selection(const target_process* process, int32_t other_threads_max,
                                   const char* whitelist_text, other_threads_selection* out);
void release_other_threads_selection(other_threads_selection* selection);

// Walks (unwind_thread) the next thread, in list order, that the section
// will dump, so that its block later writes that walk instead of walking
// it then; the bytes are the same. With the tombstone's descriptor
// attached to the output buffer, the block itself is written ahead too,
// into the selection's text (up to OTHER_THREADS_AHEAD_TEXT_MAX), and the
// section copies it out at its turn. Only the threads within the limit are
// ever walked, each once. Returns false when no thread is left to walk.
// On the thread that holds the process: the walk reads its memory.
bool walk_next_other_thread(other_threads_selection* selection, target_process* process);

// write_other_threads_using with the selection made before; a thread
// with frames already (walked ahead) is not walked again.
int write_other_threads_selected(int fd, target_process* process,
                                 const other_threads_selection* selection,
                                 int32_t other_threads_max, thread_unwinder unwind);

#endif
