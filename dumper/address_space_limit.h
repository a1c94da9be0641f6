// The last guard on the dumper's memory: an address-space limit on the
// dumper itself, so that an input no bound at its source foresaw makes an
// allocation fail with the usual error instead of exhausting the device.
#ifndef ZV_DUMPER_ADDRESS_SPACE_LIMIT_H
#define ZV_DUMPER_ADDRESS_SPACE_LIMIT_H

// RLIMIT_AS set on the dumper. Measured (VmPeak at the dumper's exit
// stop): 1024 threads, each with a frame in a 101 MiB library, every
// section on and MD5 on, peak 109 MiB, of which 101 MiB is the library
// file, mapped once to be read; 20,000 mappings at 16 threads, 8 MiB. An
// honest mini debug info (a symbol table of a few MiB, its decoder's
// dictionary) adds some 20 MiB while it is decoded. Four times that
// largest case (about 128 MiB) leaves room for several large libraries on
// the stacks at once; an input that needs more is hostile.
#define DUMPER_ADDRESS_SPACE_MAX (512ul << 20)

// Lowers the soft limit to DUMPER_ADDRESS_SPACE_MAX (never raises it).
// Not in sanitizer builds: their shadow memory alone needs more address
// space. Failure is silent; the run goes on unguarded.
void limit_address_space();

#endif
