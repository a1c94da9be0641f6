// The first block of every tombstone: maker, crash type, start and crash
// times in the device's local time, app and device identity, root flag.
#ifndef ZV_DUMPER_TOMBSTONE_HEADER_H
#define ZV_DUMPER_TOMBSTONE_HEADER_H

#include "dumper/memory/target_address.h"

struct dump_request;

// The name of the header's "ABI:" line, the one debuggerd and the
// symbolizers use. A constant of the build for now; the architecture
// descriptor of the 64-bit builds will give it.
#if TARGET_ADDR_BITS == 32
#define TOMBSTONE_ABI_NAME "x86"
#elif defined(__x86_64__)
#define TOMBSTONE_ABI_NAME "x86_64"
#elif defined(__aarch64__)
#define TOMBSTONE_ABI_NAME "arm64"
#else
#error "no ABI name for this architecture"
#endif

// The longest header line, its newline included. A request string too long
// for its line is cut there (after escaping, text_escape.h), and the line
// still ends with its closing quote and newline.
#define TOMBSTONE_HEADER_LINE_MAX 1023

// Formats the header line by line, the request's strings escaped, and
// writes it. Returns 0 or the code of the first failed write (output.h);
// nothing more is written after it.
int write_tombstone_header(int fd, const dump_request* request);

// 1 when one of the well-known su paths exists, else 0; computed on the
// first call and cached for the run.
int device_is_rooted();

// Test seam: forget the cached root flag, and (non-null) take the su paths
// below this directory prefix instead of the root of the file system.
void device_rooted_reset_for_test(const char* prefix);

#endif
