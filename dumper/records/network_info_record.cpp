/*
 * Writes the socket tables either straight from the process's /proc directory or from text that
 * worker jobs read beforehand. For the second way, start_network_info sets up and submits one job
 * per table, write_network_info_kept waits for them and prints, and release_network_info waits
 * again and frees the text. Both ways take names, titles and limits from kNetworkTables, which
 * keeps their output alike. The jobs point into the network_kept they fill, so it must stay in
 * place until it is released.
 */
#include "dumper/records/network_info_record.h"

#include <stddef.h>
#include <stdlib.h>

#include "common/output.h"
#include "dumper/records/file_lines_record.h"
#include "dumper/process/proc_files.h"

namespace {

// From this level apps may no longer read the socket tables.
constexpr int32_t NETWORK_TABLES_LAST_API = 28;

struct network_table {
  const char* name;  // in the process's /proc directory
  const char* title;
  size_t limit;
};

// The connection tables get the larger limit: a server may hold many.
constexpr network_table kNetworkTables[NETWORK_TABLE_COUNT] = {
    {"net/tcp", " TCP over IPv4 (From: /proc/PID/net/tcp)\n", 1024},
    {"net/tcp6", " TCP over IPv6 (From: /proc/PID/net/tcp6)\n", 1024},
    {"net/udp", " UDP over IPv4 (From: /proc/PID/net/udp)\n", 1024},
    {"net/udp6", " UDP over IPv6 (From: /proc/PID/net/udp6)\n", 1024},
    {"net/icmp", " ICMP in IPv4 (From: /proc/PID/net/icmp)\n", 256},
    {"net/icmp6", " ICMP in IPv6 (From: /proc/PID/net/icmp6)\n", 256},
    {"net/unix", " UNIX domain (From: /proc/PID/net/unix)\n", 256},
};

void read_network_table(void* arg, char*) {
  network_table_read* read = static_cast<network_table_read*>(arg);
  network_kept* kept = read->kept;
  // Each job fills only the slot of its own index, so the jobs need no lock among themselves.
  keep_file_text(proc_open(kept->files, kNetworkTables[read->index].name), NETWORK_TABLE_KEPT_MAX,
                 &kept->tables[read->index]);
}

void wait_network_tables(network_kept* kept) {
  for (network_table_read& read : kept->reads) {
    // A job that was never submitted, as above the last supported level, is still idle and has
    // nothing to wait for.
    if (read.job.state != WORKER_JOB_IDLE) worker_job_wait(&read.job);
  }
}

}  // namespace

void start_network_info(const proc_files* files, int32_t api_level, network_kept* kept) {
  kept->files = files;
  kept->api_level = api_level;
  for (uint32_t i = 0; i < NETWORK_TABLE_COUNT; ++i) {
    // Every slot is emptied even when no job will run, so that release_network_info finds no stale
    // pointer to free.
    kept->tables[i] = file_text_kept{};
    network_table_read& read = kept->reads[i];
    read.kept = kept;
    read.index = i;
    read.job = worker_job{read_network_table, &read, WORKER_JOB_IDLE};
  }
  kept->started = 1;
  if (api_level > NETWORK_TABLES_LAST_API) return;
  for (network_table_read& read : kept->reads) worker_job_submit(&read.job);
}

int write_network_info_kept(int fd, network_kept* kept) {
  // No job was submitted at these levels; write_network_info opens no table either and writes its
  // one sentence.
  if (kept->api_level > NETWORK_TABLES_LAST_API) {
    return write_network_info(fd, kept->files, kept->api_level);
  }
  for (network_table_read& read : kept->reads) worker_job_wait(&read.job);
  int result = write_string(fd, "network info:\n");
  for (size_t i = 0; i < NETWORK_TABLE_COUNT && result == 0; ++i) {
    const network_table& table = kNetworkTables[i];
    const file_text_kept& text = kept->tables[i];
    if (!text.opened) continue;  // a missing table is left out, title and all
    // Text that was cut short is not used in part: the table is opened afresh and written from its
    // beginning.
    if (text.whole) {
      result = write_file_lines_text(fd, text.data, text.length, table.title, table.limit);
    } else {
      result = write_file_lines_fd(fd, proc_open(kept->files, table.name), table.title, table.limit);
    }
  }
  if (result != 0) return result;
  return write_string(fd, "\n");
}

void release_network_info(network_kept* kept) {
  if (!kept->started) return;
  // A running job may still be storing into its table, so the wait has to come before the free.
  wait_network_tables(kept);
  for (file_text_kept& table : kept->tables) {
    free(table.data);
    table = file_text_kept{};
  }
  // Makes a second release return at once.
  kept->started = 0;
}

int write_network_info(int fd, const proc_files* files, int32_t api_level) {
  int result = write_string(fd, "network info:\n");
  if (result != 0) return result;
  if (api_level > NETWORK_TABLES_LAST_API) {
    result = write_string(fd, "Not supported on Android Q (API level 29) and later.\n");
  } else {
    for (const network_table& table : kNetworkTables) {
      result = write_file_lines_fd(fd, proc_open(files, table.name), table.title, table.limit);
      if (result != 0) break;
    }
  }
  if (result != 0) return result;
  return write_string(fd, "\n");
}
