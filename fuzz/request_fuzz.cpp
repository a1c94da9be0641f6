// libFuzzer target: the dump request as the crash handler's pipe delivers
// it, read from a memory file through the same reader the dumper uses on
// its standard input, and, when it reads, its header written (every string
// escaped and cut within its line) to /dev/null.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dumper/dump_request.h"
#include "dumper/tombstone_header.h"

namespace {

int g_null = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_null < 0) {
    g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Stat the su paths once, not per input.
    device_rooted_reset_for_test("/nonexistent-fuzz-root");
  }
  int fd = memfd_create("request", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  lseek(fd, 0, SEEK_SET);

  dump_request request;
  memset(&request, 0, sizeof(request));
  int rc = read_dump_request(fd, &request);
  close(fd);
  if (rc == 0) {
    // Every required string is there and NUL-terminated.
    for (int i = REQ_TOMBSTONE_PATH; i <= REQ_APP_VERSION; i++) {
      if (request.strings[i] == nullptr) abort();
      if (request.strings[i][request.record.string_len[i]] != '\0') abort();
    }
    if (write_tombstone_header(g_null, &request) != 0) abort();
  }
  for (char* s : request.strings) free(s);
  return 0;
}
