// The "memory map:" section: every mapping of the crashed process as read
// from /proc/PID/maps, with the load bias of the images opened so far, and
// the total mapped size.
#ifndef ZV_DUMPER_RECORDS_MEMORY_MAP_RECORD_H
#define ZV_DUMPER_RECORDS_MEMORY_MAP_RECORD_H

#include <stdint.h>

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

// Which mappings had their image opened at one moment of the dump: the
// section shows the load biases as they were then, although work done
// ahead for a later section has opened more images since.
struct map_open_mark {
  uint8_t* opened;  // a bit per entry of process->maps in list order; owned
  uint32_t count;   // entries marked
};

// Marks the entries whose elf is open now. Returns 0, or ZV_ERR_NO_MEMORY
// with *out empty. Release with release_map_open_mark.
int mark_opened_images(const target_process* process, map_open_mark* out);
void release_map_open_mark(map_open_mark* mark);

// write_memory_map as of the mark: an entry shows a load bias only when
// its image was open at the mark (entries past the mark's count, and an
// empty or null mark, as write_memory_map).
int write_memory_map_marked(int fd, const target_process* process, const map_open_mark* mark);

#endif
