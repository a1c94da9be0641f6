// The pieces that the two stopped-thread directories (offline_replay's
// i386 replays and snapshot64's snapshots of another machine) read alike:
// maps lines, stack windows, copies of memory, and a mapped file's bytes
// and identity. Addresses are read at 64 bits, so that one reader serves
// both widths; each format keeps its own register file and its own list of
// which files stand for which.
#ifndef ZV_TESTS_SUPPORT_SNAPSHOT_FILES_H
#define ZV_TESTS_SUPPORT_SNAPSHOT_FILES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fake_memory.h"

struct map_entry;

struct snapshot_maps_line {
  uint64_t start = 0, end = 0, offset = 0;
  char perms[8] = {};
  std::string name;                   // "" without one
  size_t name_at = std::string::npos;  // where the name starts in the line
};

// Parses "START-END PERMS OFFSET DEV INODE [NAME]" (the kernel's
// /proc/PID/maps line). False when the first four fields are not there.
bool snapshot_parse_maps_line(const std::string& line, snapshot_maps_line* out);

// Stack windows, one after the other: the address of the window's first
// byte and its length, each `field_bytes` (4 or 8) little-endian, then its
// bytes; each is set into `memory`. False with *error set when a window's
// length runs past the end of `data`.
bool snapshot_load_windows(const std::string& data, size_t field_bytes, fake_memory* memory,
                           std::string* error);

// "START COPY" lines (START in hex): the bytes of the file COPY in `dir`,
// set at START. Lines that do not parse, or whose copy cannot be read, are
// passed over.
void snapshot_load_copies(const std::string& dir, const std::string& text, fake_memory* memory);

// The bytes of `file` that the readable mapping `m` shows, from its
// offset and at most its size, set at its start. Nothing for a mapping
// that is not readable or starts past the file's end.
void snapshot_map_file_bytes(const snapshot_maps_line& m, const std::string& file,
                             fake_memory* memory);

// Gives `entry` the device and inode of `file`, as the kernel's line for a
// mapping of it would. False (entry untouched) when file is not a regular
// file that can be examined.
bool snapshot_mark_mapped_file(map_entry* entry, const std::string& file);

#endif
