// The crashed process's memory map: one map_entry per line of
// /proc/PID/maps, in file order, read once and kept for the whole dump.
// The ELF behind an entry is opened on demand (map_elf.h).
#ifndef ZV_DUMPER_MAPS_MAP_LIST_H
#define ZV_DUMPER_MAPS_MAP_LIST_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

struct map_elf;
struct proc_files;

#define MAP_FLAG_READ 0x0001
#define MAP_FLAG_WRITE 0x0002
#define MAP_FLAG_EXEC 0x0004
#define MAP_FLAG_DEVICE 0x8000

// The longest maps line read whole, its newline included: the widest
// header a kernel writes (a 64-bit one: 16-digit addresses and offset, a
// 20-digit inode, padded to column 73) and a name of a path the dumper can
// open (below PATH_MAX bytes), each of whose bytes the kernel may have
// written as four (a newline as "\012"). The kernel writes longer lines
// for paths deeper than PATH_MAX.
#define MAP_NAME_MAX (4 * PATH_MAX)
#define MAP_LINE_MAX (MAP_NAME_MAX + 128)

// Ends the name of an entry whose line was longer than MAP_LINE_MAX: what
// fitted, then this, so that no reader takes the cut text for the path.
// The rest of the line is passed over, never read as a line of its own.
#define MAP_NAME_CUT_MARK " (name cut)"

struct map_entry {
  uint32_t start;   // first address
  uint32_t end;     // one past the last address
  uint32_t offset;  // file offset of start
  uint16_t flags;   // MAP_FLAG_*
  uint32_t device;  // of the mapped file (map_device); with inode, what it is
  uint64_t inode;
  char* name;       // path or pseudo-name as the line has it; null for none
  map_elf* elf;     // once opened; owned
  int32_t elf_tried;            // set by the first map_entry_open_image, never cleared
  uint32_t offset_in_image;     // file bytes from the image's start to this mapping
  uint32_t image_start_offset;  // file offset at which the image begins
  int32_t elf_shared;           // elf belongs to another mapping of the same file
  map_entry* next;
  map_entry* prev;  // the ELF search looks at the line before
};

struct map_list {
  map_entry* first;
  map_entry* last;  // where the next entry is appended; null when empty
  // The entries with a non-empty range, by address, for a binary search:
  // made by map_list_read_stream when those ranges come ascending and
  // disjoint, as the kernel writes them; null otherwise. Used only while
  // `last` is still `sorted_last` (nothing appended since). Owned.
  map_entry** sorted;
  uint32_t sorted_count;
  map_entry* sorted_last;
};

// A device number as a map_entry keeps it: major << 20 | minor, the
// kernel's own encoding (12 and 20 bits), one word per entry of tens of
// thousands. A number that does not fit, which no kernel writes, is
// 0xFFFFFFFF.
inline uint32_t map_device(uint32_t major_number, uint32_t minor_number) {
  if (major_number > 0xFFF || minor_number > 0xFFFFF) return 0xFFFFFFFFu;
  return major_number << 20 | minor_number;
}

// The fields of one maps line, as the line parser sees them.
struct map_line {
  uint32_t start;
  uint32_t end;
  uint32_t offset;
  uint16_t flags;
  uint32_t device_major;
  uint32_t device_minor;
  uint64_t inode;
  const char* name;     // points into the line; null when empty
  uint32_t name_length;
};

// The leading fields of a maps or smaps header line.
struct map_header_fields {
  uint32_t start;
  uint32_t end;
  uint32_t offset;
  char perms[5];      // the four permission characters and a NUL
  uint32_t device_major;
  uint32_t device_minor;
  uint64_t inode;
  int name_position;  // where the text after the inode starts
};

// The kernel's own layout only ("start-end perms offset dev inode", hex
// fields of at most 8 digits, single spaces, four permission characters):
// true with *out filled, without the C library's scanner; false for any
// other text, which the callers then give to sscanf, so that both read
// every line alike. Tens of thousands of header lines go through here.
bool map_header_scan_fast(const char* line, map_header_fields* out);

// Parses one line ("start-end perms offset major:minor inode [name]"). The
// name is the rest of the line without the white space before it (the
// kernel's padding) and without the line's newline; white space at its end
// is part of the name, which the kernel never pads after. A name under
// "/dev/" other than "/dev/ashmem/..." sets MAP_FLAG_DEVICE. Returns 0, or
// ZV_ERR_INVALID when the line does not yield its six leading values (such
// lines are skipped without a word).
int map_line_parse(const char* line, map_line* out);

// True when device (an st_dev) and inode (an st_ino), from the fstat of a
// file opened by the entry's name, are those of the file the entry maps.
// The name only says where the file was when it was mapped: since then it
// may have been deleted and another file put there, the directory mounted
// over, or the name cut. Anything else is not the mapped file.
bool map_entry_is_file(const map_entry* entry, uint64_t device, uint64_t inode);

// The same test against a mapping's device (as map_entry keeps it) and
// inode, for holders of a copy of them.
bool map_file_is(uint32_t map_device_number, uint64_t map_inode, uint64_t device, uint64_t inode);

// A new empty list; null when out of memory.
map_list* map_list_create();

// Parses line and, when it scans, appends an entry with a copy of its name.
// Returns 0 (appended, or skipped because it did not scan) or
// ZV_ERR_NO_MEMORY (nothing appended).
int map_list_add_line(map_list* list, const char* line);

// Reads a maps file from stream, each line whole up to MAP_LINE_MAX bytes;
// a longer line gives one entry whose name ends in MAP_NAME_CUT_MARK.
// Returns 0 or ZV_ERR_NO_MEMORY; entries appended before the failure stay.
// On 0 it also makes the list's sorted lookup when the ranges allow it
// (without memory it does without).
int map_list_read_stream(map_list* list, FILE* stream);

// The same from a descriptor, read in 64 KiB blocks (line_reader.h). Does
// not close fd.
int map_list_read_fd(map_list* list, int fd);

// Reads /proc/PID/maps through files. Always sets *out, to null only when the list head
// cannot be allocated. Returns 0; ZV_ERR_NO_MEMORY (head, entry or name);
// the errno of a failed open, or ZV_ERR_SYSCALL when it left errno 0 (the
// list is then empty). Logs nothing: the driver keeps the list whatever the
// code and logs a non-zero code as "PROCESS: create maps failed, errno=%d".
int map_list_load(const proc_files* files, map_list** out);

// Frees the list, its entries, their names and their ELFs. The dumper keeps
// its list to the end; this is for longer-lived users and tests.
void map_list_release(map_list* list);

// The first entry in list order with start <= address < end; null when
// none does or when list is null. A binary search when the list has its
// sorted lookup (there the covering entry, if any, is the only one), a walk
// of the list otherwise.
map_entry* map_list_find(const map_list* list, uint32_t address);

#endif
