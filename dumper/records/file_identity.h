// One line of the tombstone's "build id:" section: a library's GNU build
// id, its file size and modification time and, on request, the MD5 of the
// whole file.
#ifndef ZV_DUMPER_RECORDS_FILE_IDENTITY_H
#define ZV_DUMPER_RECORDS_FILE_IDENTITY_H

#include <stdint.h>

struct map_entry;
struct mem_reader;

// Writes to fd the escaped path whole, then the rest of the line in one
// write of at most 1023 bytes:
//   "    PATH (BuildId: HEX|unknown. FileSize: N. LastModified:
//    YYYY-MM-DDTHH:MM:SS.mmm+HHMM[. MD5: HEX])\n"
// The build id comes from entry's ELF (opened now through map_entry_open_image
// when nobody has yet, with `memory` the crashed process's memory; entry
// may be null); "unknown" without one. The file at path is described only
// when it is the file entry maps (map_entry_is_file): another file there
// gives the line of a file that is gone, ". OPEN error: errno = 2, ...".
// With a null entry there is nothing to compare it with. The MD5
// part is there only when want_md5 is set, the file is not empty and
// file_identity_path_is_hashed(path); the file is read for it in fixed
// chunks (md5_file). When opening, examining or reading the file fails
// (a file that ends before its size gives ENODATA), the line ends with
//   ". OPEN|FSTAT|READ error: errno = N, errmsg = TEXT)\n"
// instead; that is not an error of the call. Returns 0 or the code of the
// write (the caller ends the section). Logs nothing.
int write_file_identity_line(const mem_reader* memory, const char* path, map_entry* entry,
                             int fd, int want_md5);

// True for a path of at least 4 characters that ends in ".so", or of at
// least 13 that begins with "/system/bin/": the files worth hashing.
bool file_identity_path_is_hashed(const char* path);

#endif
