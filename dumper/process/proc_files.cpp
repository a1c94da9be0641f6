#include "dumper/process/proc_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/error.h"
#include "common/safe_format.h"

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
// 64-bit builds: getdents64, since raw numbers differ per architecture
// (141, i386's getdents, is setpriority on x86_64; arm64 has no getdents
// at all). Bionic has no wrapper for it on every level.
constexpr long SYSCALL_GETDENTS = __NR_getdents64;
#if defined(__x86_64__)
static_assert(__NR_getdents64 == 217, "x86_64 system call number");
#elif defined(__aarch64__)
static_assert(__NR_getdents64 == 61, "arm64 system call number");
#endif

// Kernel record layout of getdents64: d_ino, d_off (64 bits each),
// d_reclen (16 bits), d_type (8 bits), then the NUL-terminated name.
constexpr size_t DIRENT_RECLEN_OFFSET = 16;
constexpr size_t DIRENT_NAME_OFFSET = 19;
#else
// i386 getdents; bionic has no wrapper for it on every level.
constexpr long SYSCALL_GETDENTS = 141;

// Kernel record layout of getdents: d_ino, d_off (32 bits each), d_reclen
// (16 bits), then the NUL-terminated name.
constexpr size_t DIRENT_RECLEN_OFFSET = 8;
constexpr size_t DIRENT_NAME_OFFSET = 10;
#endif
// One getdents batch; a directory of any size is listed in batches.
constexpr size_t PROC_LIST_BATCH = 512;

// "State:" is the third line of status, well inside its first bytes.
constexpr size_t STATUS_HEAD_SIZE = 512;

bool fits(int n, size_t size) { return n >= 0 && static_cast<size_t>(n) < size; }

// A root of "" is what a failed init leaves: no path is built below it, so
// nothing is read from the real root of the file system by mistake.
int built_path(int n, const char* root, size_t size) {
  return root[0] != '\0' && fits(n, size) ? 0 : ZV_ERR_NO_ROOM;
}

// "<root>/ID/<name>": the leader's directory whatever was chosen, or a
// thread's own when id is a thread id.
int id_path(const proc_files* files, int32_t id, const char* name, char* buf, size_t size) {
  int n = safe_snprintf(buf, static_cast<unsigned>(size), "%s/%d/%s", files->root,
                        static_cast<int>(id), name);
  return built_path(n, files->root, size);
}

int open_path(const char* path, int flags) {
  int fd;
  do {
    errno = 0;
    fd = open(path, flags | O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path that did not fit opens nothing; errno 0 then reads as
// ZV_ERR_SYSCALL to callers that map it.
int open_built(int built, const char* path, int flags) {
  if (built != 0) {
    errno = 0;
    return -1;
  }
  return open_path(path, flags);
}

ssize_t read_retrying(int fd, void* buf, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// True when the "State:" line of PID/status says Z (zombie).
bool leader_is_zombie(const proc_files* files) {
  char path[PROC_PATH_MAX];
  int fd = open_built(id_path(files, files->pid, "status", path, sizeof(path)), path, 0);
  if (fd < 0) return false;
  char text[STATUS_HEAD_SIZE];
  ssize_t n = read_retrying(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* state = strstr(text, "\nState:");
  if (state == nullptr) return false;
  state += 7;
  while (*state == ' ' || *state == '\t') ++state;
  return *state == 'Z';
}

// True when PID/maps yields no byte at all (no memory seen through the
// leader); a file that cannot be opened counts as not empty.
bool leader_maps_empty(const proc_files* files) {
  char path[PROC_PATH_MAX];
  int fd = open_built(id_path(files, files->pid, "maps", path, sizeof(path)), path, 0);
  if (fd < 0) return false;
  char byte;
  ssize_t n = read_retrying(fd, &byte, 1);
  close(fd);
  return n == 0;
}

int list_directory(int directory, proc_list_fn fn, void* context) {
  alignas(8) char records[PROC_LIST_BATCH];
  char name[PROC_LIST_BATCH];
  for (;;) {
    long got = syscall(SYSCALL_GETDENTS, directory, records, sizeof(records));
    if (got <= 0) return 0;
    size_t batch = static_cast<size_t>(got);
    size_t offset = 0;
    while (offset + DIRENT_NAME_OFFSET < batch) {
      uint16_t record_length;
      memcpy(&record_length, records + offset + DIRENT_RECLEN_OFFSET, sizeof(record_length));
      // A record that does not fit the batch would send the walk astray.
      if (record_length <= DIRENT_NAME_OFFSET || record_length > batch - offset) break;
      size_t name_room = record_length - DIRENT_NAME_OFFSET;
      size_t name_length = strnlen(records + offset + DIRENT_NAME_OFFSET, name_room);
      // The kernel terminates every name inside its record; one that is not
      // is handed on terminated all the same.
      memcpy(name, records + offset + DIRENT_NAME_OFFSET, name_length);
      name[name_length] = '\0';
      offset += record_length;
      int rc = fn(name, context);
      if (rc != 0) return rc;
    }
  }
}

int list_path(int built, const char* path, proc_list_fn fn, void* context) {
  int directory = open_built(built, path, O_DIRECTORY);
  if (directory < 0) return zv_errno_or_syscall();
  int rc = list_directory(directory, fn, context);
  close(directory);
  return rc;
}

}  // namespace

int proc_files_init(proc_files* files, const char* root, int32_t pid) {
  files->pid = pid;
  files->tid = 0;
  if (root == nullptr || root[0] == '\0') root = "/proc";
  size_t length = strlen(root);
  if (length >= sizeof(files->root)) {
    files->root[0] = '\0';
    return ZV_ERR_NO_ROOM;
  }
  memcpy(files->root, root, length + 1);
  return 0;
}

void proc_files_select(proc_files* files, int32_t live_tid) {
  files->tid = 0;
  if (live_tid <= 0 || live_tid == files->pid) return;
  if (leader_is_zombie(files) || leader_maps_empty(files)) files->tid = live_tid;
}

int proc_path(const proc_files* files, const char* name, char* buf, size_t size) {
  int n;
  if (files->tid != 0) {
    n = safe_snprintf(buf, static_cast<unsigned>(size), "%s/%d/task/%d/%s", files->root,
                      static_cast<int>(files->pid), static_cast<int>(files->tid), name);
  } else {
    n = safe_snprintf(buf, static_cast<unsigned>(size), "%s/%d/%s", files->root,
                      static_cast<int>(files->pid), name);
  }
  return built_path(n, files->root, size);
}

bool proc_files_through_thread(const proc_files* files) { return files->tid != 0; }

int proc_open(const proc_files* files, const char* name) {
  char path[PROC_PATH_MAX];
  return open_built(proc_path(files, name, path, sizeof(path)), path, 0);
}

int proc_open_thread(const proc_files* files, int32_t tid, const char* name) {
  char path[PROC_PATH_MAX];
  return open_built(id_path(files, tid, name, path, sizeof(path)), path, 0);
}

int proc_open_system(const proc_files* files, const char* name) {
  char path[PROC_PATH_MAX];
  int n = safe_snprintf(path, sizeof(path), "%s/%s", files->root, name);
  return open_built(built_path(n, files->root, sizeof(path)), path, 0);
}

ssize_t proc_readlink(const proc_files* files, const char* name, char* buf, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = '\0';
  char path[PROC_PATH_MAX];
  if (proc_path(files, name, path, sizeof(path)) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // readlink does not terminate, and cuts a longer target to the room given.
  ssize_t length = readlink(path, buf, size - 1);
  if (length < 1) {
    if (length == 0) errno = ENOENT;
    buf[0] = '\0';
    return -1;
  }
  buf[length] = '\0';
  return length;
}

int proc_list(const proc_files* files, const char* name, proc_list_fn fn, void* context) {
  char path[PROC_PATH_MAX];
  int built = proc_path(files, name, path, sizeof(path));
  return list_path(built, path, fn, context);
}

int proc_list_tasks(const proc_files* files, proc_list_fn fn, void* context) {
  char path[PROC_PATH_MAX];
  int built = id_path(files, files->pid, "task", path, sizeof(path));
  return list_path(built, path, fn, context);
}
