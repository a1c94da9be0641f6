// The last guard on the dumper's memory: an address-space limit on the
// dumper itself, so that an input no bound at its source foresaw makes an
// allocation fail with the usual error instead of exhausting the device.
#ifndef ZV_DUMPER_ADDRESS_SPACE_LIMIT_H
#define ZV_DUMPER_ADDRESS_SPACE_LIMIT_H

// RLIMIT_AS set on the dumper. The largest honest run maps each library
// file whole once per mapping of it (a 100 MB library mapped three times is
// 300 MB of address space), decodes at most one 16 MiB mini debug info at a
// time with up to 96 MiB of decoder memory, and indexes the symbols of
// every library on the stacks of at most 1024 threads; this leaves room
// for that with a margin, far below what a 32-bit process can reach.
#define DUMPER_ADDRESS_SPACE_MAX (1024ul << 20)

// Lowers the soft limit to DUMPER_ADDRESS_SPACE_MAX (never raises it).
// Not in sanitizer builds: their shadow memory alone needs more address
// space. Failure is silent; the run goes on unguarded.
void limit_address_space();

#endif
