// The "network info:" section: the kernel's socket tables of the crashed
// process's network namespace.
#ifndef ZV_DUMPER_RECORDS_NETWORK_INFO_RECORD_H
#define ZV_DUMPER_RECORDS_NETWORK_INFO_RECORD_H

#include <stdint.h>

struct proc_files;

// Writes "network info:\n", then below API level 29 the tables tcp, tcp6,
// udp, udp6 (1024 records each), icmp, icmp6 and unix (256 each) of
// /proc/PID/net (read through files) through write_file_lines (a missing table is left out with
// its title); from 29 on a sentence that they are not supported; then "\n".
// Returns 0 or the code of the first failed write. Logs nothing.
int write_network_info(int fd, const proc_files* files, int32_t api_level);

#endif
