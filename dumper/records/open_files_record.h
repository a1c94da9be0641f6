// The "open files:" section: the crashed process's file descriptors and
// what each one points to.
#ifndef ZV_DUMPER_RECORDS_OPEN_FILES_RECORD_H
#define ZV_DUMPER_RECORDS_OPEN_FILES_RECORD_H

struct proc_files;

// Writes "open files:\n", "    fd %d: %s\n" per descriptor of /proc/PID/fd
// (read through files) in directory order with its link target ("???"
// when unreadable), at most 1024 of them and then "    ......\n", then
// "    (number of FDs: %zu)\n" with the full count and "\n". An unreadable
// directory gives the count 0. Returns 0 or the code of the first failed
// write. Logs nothing.
int write_open_files(int fd, const proc_files* files);

#endif
