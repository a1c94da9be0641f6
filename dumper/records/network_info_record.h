// The "network info:" section: the kernel's socket tables of the crashed
// process's network namespace.
#ifndef ZV_DUMPER_RECORDS_NETWORK_INFO_RECORD_H
#define ZV_DUMPER_RECORDS_NETWORK_INFO_RECORD_H

#include <stdint.h>

#include "common/worker_pool.h"
#include "dumper/records/file_lines_record.h"

struct proc_files;

// Writes "network info:\n", then below API level 29 the tables tcp, tcp6,
// udp, udp6 (1024 records each), icmp, icmp6 and unix (256 each) of
// /proc/PID/net (read through files) through write_file_lines (a missing table is left out with
// its title); from 29 on a sentence that they are not supported; then "\n".
// Returns 0 or the code of the first failed write. Logs nothing.
int write_network_info(int fd, const proc_files* files, int32_t api_level);

// The tables of the section.
#define NETWORK_TABLE_COUNT 7
// Most of one table's text kept ahead of the section: 1024 records of a
// busy connection table are about 150 KB. A longer table is read again when
// the section is written, as write_network_info reads it.
#define NETWORK_TABLE_KEPT_MAX 262144

struct network_kept;

// One table's read, a job of its own.
struct network_table_read {
  network_kept* kept;
  uint32_t index;
  worker_job job;
};

// The tables read ahead on the workers, each table on its own so that
// they are read side by side (their cost is the kernel's: it walks its
// whole socket hash table for tcp and tcp6 whatever the process holds,
// the read that finds the end included).
struct network_kept {
  const proc_files* files;
  int32_t api_level;
  file_text_kept tables[NETWORK_TABLE_COUNT];
  network_table_read reads[NETWORK_TABLE_COUNT];
  int started;
};

// Hands the reading of the tables to the worker pool (nothing from API
// level 29 on).
void start_network_info(const proc_files* files, int32_t api_level, network_kept* kept);

// The section, from the tables read ahead where they were read whole:
// the same bytes as write_network_info. Waits for what is not read yet.
int write_network_info_kept(int fd, network_kept* kept);

// Waits for the reading and frees what it kept.
void release_network_info(network_kept* kept);

#endif
