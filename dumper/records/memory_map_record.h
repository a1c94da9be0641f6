// The "memory map:" section: every mapping of the crashed process as read
// from /proc/PID/maps, with the load bias of the images opened so far, and
// the total mapped size.
#ifndef ZV_DUMPER_RECORDS_MEMORY_MAP_RECORD_H
#define ZV_DUMPER_RECORDS_MEMORY_MAP_RECORD_H

struct target_process;

// Writes "memory map:\n", one line per map_entry of process->maps in list
// order ("    %08x-%08x rwx OFFSET SIZE NAME[ (load bias 0x%x)]\n", the
// bounds in 16 digits in the 64-bit builds, offset and size in hexadecimal
// right-aligned to the widest of each, ">" for a mapping that continues the
// same file), then "    TOTAL SIZE: 0x%xK (%uK)\n\n", the total summed in
// the address width. A load bias shows only for an entry
// whose ELF was opened earlier in the dump: this section opens no image.
// A null maps list writes the heading and a total of 0. Returns 0 or the
// code of the first failed write, after which nothing more is written.
int write_memory_map(int fd, const target_process* process);

#endif
