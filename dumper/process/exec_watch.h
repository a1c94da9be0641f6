// Whether the crashed process replaced its program (an execve in one of
// its threads) while the dumper was taking hold of it. Then the crashed
// thread and its memory are gone, and what /proc and the process's memory
// show belongs to the new program.
//
// The watch is a descriptor of the crashed thread's /proc/TID/mem, which
// stays bound to the address space it was opened on: once that has no
// users left (the exec dropped it, or the process died) a read through it
// returns no bytes, while a read of a live address space returns bytes or,
// at an unmapped address, fails with EIO.
//
// The old address space can outlive the exec by a little (on the kernel
// this was built on, the new program already ran while the old space
// still answered for tens of milliseconds), so a caller that has reason to
// expect a change (the crashed thread is gone) lets the watch settle.
#ifndef ZV_DUMPER_PROCESS_EXEC_WATCH_H
#define ZV_DUMPER_PROCESS_EXEC_WATCH_H

#include <stdint.h>

struct proc_files;

// How long a watch that is expected to change is given to do so.
#define EXEC_WATCH_SETTLE_MS 1000

// Opens the watch on the address space tid, a thread of the process of
// files, runs in. Returns the descriptor, or -1 when it cannot be opened
// (nothing is detected then).
int exec_watch_open(const proc_files* files, int32_t tid);

// True when the watched address space is gone and the process of files
// runs in a live one; false when it is still there after settle_ms (0:
// looked at once), when the process is gone or a zombie, and for watch -1.
// Closes the watch.
bool exec_watch_replaced(const proc_files* files, int watch, int settle_ms);

#endif
