// The "Abort message:" line: the text that the Android C library keeps in
// the crashed process when abort() or a fatal check ended it.
#ifndef ZV_DUMPER_RECORDS_ABORT_MESSAGE_H
#define ZV_DUMPER_RECORDS_ABORT_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

struct map_list;
struct mem_reader;
struct target_process;

// At most this many message bytes are shown.
#define ABORT_MESSAGE_MAX 256

// The two magic values that open an "[anon:abort message]" mapping.
#define ABORT_MESSAGE_MAGIC1 0xb18e40886ac388f0ull
#define ABORT_MESSAGE_MAGIC2 0xc6dfba755a1de0b5ull

// The message as read from the crashed process, before any escaping.
struct abort_message {
  int32_t found;                    // a record was read (its text may be empty)
  char text[ABORT_MESSAGE_MAX + 1];  // NUL-terminated, cut at ABORT_MESSAGE_MAX bytes
};

// Reads the message into out (ABORT_MESSAGE_MAX + 1 bytes, cleared first):
// from API level 29 on from the first read-write (and nothing else)
// "[anon:abort message]" mapping whose magic values match; below, through
// the symbol __abort_message_ptr of the mapping "/system/lib/libc.so".
// `memory` reads the crashed process at absolute addresses (reader offset
// = address), also to open the ELF of that libc mapping when the entry has
// not opened it yet, and maps is its memory map. Returns true when a
// message was read (it may be cut at 256 bytes).
bool read_abort_message_from(const map_list* maps, const mem_reader* memory,
                             int32_t api_level, char out[ABORT_MESSAGE_MAX + 1]);

// read_abort_message_from over the process's maps and memory, into *out.
// Unreadable records are not errors: out->found stays 0.
void gather_abort_message(const target_process* process, int32_t api_level,
                          abort_message* out);

// Writes "Abort message: '%s'\n" with white space other than blanks turned
// into blanks and the rest escaped (text_escape.h), cut to whole escapes
// where the line would pass 1023 bytes, when a message was found;
// otherwise nothing. Returns 0 or the code of the failed write.
int write_abort_message(int fd, const abort_message* message);

#endif
