// Copies a text file such as a /proc table into the tombstone, one record
// per non-empty line, with an optional record limit.
#ifndef ZV_DUMPER_RECORDS_FILE_LINES_RECORD_H
#define ZV_DUMPER_RECORDS_FILE_LINES_RECORD_H

#include <stddef.h>

// Writes title, then "  %s\n" per line trimmed of white space (empty lines
// skipped; lines are read in pieces of at most 511 bytes, each a record;
// control bytes other than tabs escaped, text_escape.h),
// then "-\n". With limit > 0 only the first limit records are written,
// followed by "  ......\n" and "  (number of records: %zu)\n" with the full
// count when there were more; limit 0 copies everything. A file that cannot
// be opened writes nothing, not even the title, and returns 0. Returns 0 or
// the code of the first failed write (the copy stops there). Logs nothing.
int write_file_lines(int fd, const char* path, const char* title, size_t limit);

// The same for a file already open for reading (a /proc file opened through
// proc_files.h): file -1 is a file that could not be opened. Takes the
// descriptor over and closes it.
int write_file_lines_fd(int fd, int file, const char* title, size_t limit);

// The same for a file's whole text already read (length bytes at text),
// cut into the records the file would give: the same output.
int write_file_lines_text(int fd, const char* text, size_t length, const char* title,
                          size_t limit);

// A file's whole text read ahead, for write_file_lines_text.
struct file_text_kept {
  int opened;  // the file could be opened
  int whole;   // the whole text is in data
  char* data;  // owned
  size_t length;
};
// Reads the file open at `file` (-1: it could not be opened) whole into
// out->data, memory taken as it fills, within `most` bytes; takes the
// descriptor over and closes it. A file that cannot be read to its end, or
// is longer than `most`, keeps nothing (whole 0): the section reads it
// again as write_file_lines_fd does.
void keep_file_text(int file, size_t most, file_text_kept* out);

#endif
