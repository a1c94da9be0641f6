// A forked copy of the test process, stopped under ptrace, so that code
// under test reads real remote memory at the addresses the test set up
// before the fork.
#ifndef ZV_TESTS_SUPPORT_STOPPED_CHILD_H
#define ZV_TESTS_SUPPORT_STOPPED_CHILD_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "dumper/memory/target_address.h"

// Forks, attaches and waits for the stop. Returns the child's pid, or -1.
pid_t stopped_child_start();
// Kills and reaps the child.
void stopped_child_stop(pid_t child);

// A pointer of this process as an address of the crashed process (the
// child shares the layout).
target_addr addr_of(const void* p);

#endif
