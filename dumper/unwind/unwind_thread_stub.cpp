// TEMPORARY, until the frame walker lands: delete this file in the same
// merge. A weak stand-in for unwind_thread so that the record writer links
// and every run writes the sections that need no backtrace; the tests of
// tests/e2e_crash/ skip their backtrace checks while this file exists.
//
// A weak definition in a static library can keep the real one from being
// linked at all, so it must not outlive the walker.
#include "common/error.h"
#include "dumper/unwind/frame_list.h"

__attribute__((weak)) int unwind_thread(target_thread* thread, map_list* maps) {
  (void)thread;
  (void)maps;
  return ZV_ERR_NOT_UNWINDABLE;
}
