#include "dumper/process/proc_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/safe_format.h"

namespace {

struct proc_choice {
  int32_t pid;  // 0: nothing chosen
  int32_t tid;  // 0: the leader's own directory
};

proc_choice g_choice = {0, 0};

// True when the "State:" line of /proc/PID/status says Z (zombie).
bool leader_is_zombie(int32_t pid) {
  char path[PROC_PATH_MAX];
  safe_snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // "State:" is the third line, well inside the first few hundred bytes.
  char text[512];
  ssize_t n;
  do {
    n = read(fd, text, sizeof(text) - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* state = strstr(text, "\nState:");
  if (state == nullptr) return false;
  state += 7;
  while (*state == ' ' || *state == '\t') ++state;
  return *state == 'Z';
}

// True when /proc/PID/maps yields no byte at all (no memory seen through
// the leader); a file that cannot be opened counts as not empty.
bool leader_maps_empty(int32_t pid) {
  char path[PROC_PATH_MAX];
  safe_snprintf(path, sizeof(path), "/proc/%d/maps", static_cast<int>(pid));
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char byte;
  ssize_t n;
  do {
    n = read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == 0;
}

}  // namespace

void proc_files_select(int32_t pid, int32_t live_tid) {
  g_choice.pid = pid;
  g_choice.tid = 0;
  if (live_tid <= 0 || live_tid == pid) return;
  if (leader_is_zombie(pid) || leader_maps_empty(pid)) g_choice.tid = live_tid;
}

int proc_path(int32_t pid, const char* name, char* buf, size_t size) {
  int n;
  if (pid == g_choice.pid && g_choice.tid != 0) {
    n = safe_snprintf(buf, static_cast<unsigned>(size), "/proc/%d/task/%d/%s", static_cast<int>(pid),
                      static_cast<int>(g_choice.tid), name);
  } else {
    n = safe_snprintf(buf, static_cast<unsigned>(size), "/proc/%d/%s", static_cast<int>(pid), name);
  }
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : ZV_ERR_NO_ROOM;
}

bool proc_files_through_thread(int32_t pid) { return pid == g_choice.pid && g_choice.tid != 0; }
