// Closing every descriptor from a number up, for a process that must not
// keep what it was handed: the dumper at its start, and the log tool's
// child between fork and exec. Raw system calls only, so that it is safe
// there (no allocation, no lock).
#ifndef ZV_COMMON_DESCRIPTOR_CLOSE_H
#define ZV_COMMON_DESCRIPTOR_CLOSE_H

// The ways, best first.
enum descriptor_close_method {
  CLOSE_BY_RANGE = 0,  // close_range(2): one call, any table size
  CLOSE_BY_LISTING,    // the numbers listed in /proc/self/fd
  CLOSE_BY_COUNT,      // every number up to the descriptor limit
};

// Closes every descriptor numbered `first` or higher, trying the methods
// from `from` on; returns the one that did it. CLOSE_BY_COUNT always does
// (it stops at the soft descriptor limit). The listing needs one free
// descriptor for itself; a table full to the limit leaves the count.
descriptor_close_method close_descriptors_from(int first, descriptor_close_method from);

#endif
