#include "dumper/records/network_info_record.h"

#include <stddef.h>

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
constexpr network_table kNetworkTables[] = {
    {"net/tcp", " TCP over IPv4 (From: /proc/PID/net/tcp)\n", 1024},
    {"net/tcp6", " TCP over IPv6 (From: /proc/PID/net/tcp6)\n", 1024},
    {"net/udp", " UDP over IPv4 (From: /proc/PID/net/udp)\n", 1024},
    {"net/udp6", " UDP over IPv6 (From: /proc/PID/net/udp6)\n", 1024},
    {"net/icmp", " ICMP in IPv4 (From: /proc/PID/net/icmp)\n", 256},
    {"net/icmp6", " ICMP in IPv6 (From: /proc/PID/net/icmp6)\n", 256},
    {"net/unix", " UNIX domain (From: /proc/PID/net/unix)\n", 256},
};

}  // namespace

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
