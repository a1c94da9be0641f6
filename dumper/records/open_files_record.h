// The "open files:" section: the crashed process's file descriptors and
// what each one points to.
#ifndef ZV_DUMPER_RECORDS_OPEN_FILES_RECORD_H
#define ZV_DUMPER_RECORDS_OPEN_FILES_RECORD_H

#include <stddef.h>

#include "common/worker_pool.h"

struct proc_files;

// Writes "open files:\n", "    fd %d: %s\n" per descriptor of /proc/PID/fd
// (read through files) in directory order with its link target ("???"
// when unreadable), at most 1024 of them and then "    ......\n", then
// "    (number of FDs: %zu)\n" with the full count and "\n". An unreadable
// directory gives the count 0. Returns 0 or the code of the first failed
// write. Logs nothing.
int write_open_files(int fd, const proc_files* files);

// Most bytes of descriptors and link targets listed ahead of the section;
// a process whose list is longer (hundreds of long paths) is listed again
// when the section is written, as write_open_files lists it.
#define OPEN_FILES_KEPT_MAX 131072

// The descriptor list read ahead on a worker: the kernel's cost is a
// readlink per descriptor.
struct open_files_kept {
  const proc_files* files;
  char* entries;  // owned: per listed descriptor its number (int) and its target, NUL-ended
  size_t length;
  size_t capacity;
  size_t count;   // every descriptor, listed or not
  int whole;      // every descriptor the section lists is in entries
  worker_job job;
  int started;
};

// Hands the listing to the worker pool.
void start_open_files(const proc_files* files, open_files_kept* kept);

// The section from the list read ahead when it was read whole, else
// listed now: the same bytes as write_open_files. Waits for the listing.
int write_open_files_kept(int fd, open_files_kept* kept);

// Waits for the listing and frees it.
void release_open_files(open_files_kept* kept);

#endif
