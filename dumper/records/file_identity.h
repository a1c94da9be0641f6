// One line of the tombstone's "build id:" section: a library's GNU build
// id, its file size and modification time and, on request, the MD5 of the
// whole file. Gathered into a file_identity (the only part that opens and
// reads the file), then formatted from it.
#ifndef ZV_DUMPER_RECORDS_FILE_IDENTITY_H
#define ZV_DUMPER_RECORDS_FILE_IDENTITY_H

#include <stdint.h>
#include <time.h>

#include "common/md5.h"
#include "dumper/elf/elf_image.h"

// The step that ended a line early: the file could not be opened (or is
// not the mapped one), examined, or read whole.
enum file_identity_step {
  FILE_IDENTITY_COMPLETE = 0,
  FILE_IDENTITY_OPEN,
  FILE_IDENTITY_FSTAT,
  FILE_IDENTITY_READ,
};

// The file a mapping maps, as map_entry keeps it (device, inode).
struct mapped_file {
  uint32_t device;
  uint64_t inode;
};

struct file_identity {
  const char* path;         // as the mapping names it (unescaped); not owned
  uint32_t build_id_size;   // 0: "unknown"
  uint8_t build_id[ELF_BUILD_ID_MAX];
  int32_t examined;         // size and modification time below are the file's
  int64_t size;
  int32_t time_known;       // localtime_r gave `modified` (local, with tm_gmtoff)
  struct tm modified;
  long millisecond;
  int32_t has_md5;
  uint8_t md5[MD5_DIGEST_SIZE];
  int32_t failed_step;      // file_identity_step
  int32_t error;            // the errno of the failed step
};

// Fills *out for the file at path (opened now, as it is), with the given
// build id (build_id_size 0 for none). The file is described only when it
// is the one `mapped` says (null: nothing to compare it with): another file
// at the name gives the line of a file that is gone (the open step, ENOENT).
// A FIFO or device at the path does not block the open. The MD5 is taken
// only when want_md5 is set, the file is a regular one, not empty, and
// file_identity_path_is_hashed(path); it is read in fixed chunks (md5_file),
// and a file that ends before its size fails the read step with ENODATA.
// Logs nothing.
void gather_file_identity(const char* path, const mapped_file* mapped, const uint8_t* build_id,
                          uint32_t build_id_size, int want_md5, file_identity* out);
// The same, reading the file through the caller's MD5_FILE_CHUNK bytes at
// chunk (null: md5_file's own), so that several files are digested at once.
void gather_file_identity_using(const char* path, const mapped_file* mapped,
                                const uint8_t* build_id, uint32_t build_id_size, int want_md5,
                                char* chunk, file_identity* out);

// Writes to fd the escaped path whole, then the rest of the line in one
// write of at most 1023 bytes:
//   "    PATH (BuildId: HEX|unknown. FileSize: N. LastModified:
//    YYYY-MM-DDTHH:MM:SS.mmm+HHMM[. MD5: HEX])\n"
// with "LastModified: unknown" when the time has no local form, and the
// size and time only when the file was examined. A failed step ends the
// line with ". OPEN|FSTAT|READ error: errno = N, errmsg = TEXT)\n" instead;
// that is not an error of the call. Returns 0 or the code of the write
// (the caller ends the section).
int write_file_identity_line(int fd, const file_identity* identity);

// True for a path of at least 4 characters that ends in ".so", or of at
// least 13 that begins with "/system/bin/": the files worth hashing.
bool file_identity_path_is_hashed(const char* path);

#endif
