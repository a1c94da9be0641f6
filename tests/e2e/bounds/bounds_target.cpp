// A crashing app for the bounds tests, with the example crash handler:
//   zv_bounds_target map FILE --dumper PATH --tombstone PATH --status PATH [--maps]
//     maps FILE whole, read and execute, and calls its ELF entry point with
//     a null pointer (a leaf that writes through it): the crash pc lies in
//     the hostile file. With --map-head only the file's first MiB is
//     mapped (a library at the head of a file far larger than the space).
//   zv_bounds_target null ...
//     a null write on the main thread.
//   zv_bounds_target zombie ...
//     the main thread calls pthread_exit; another thread crashes once the
//     leader shows as a zombie.
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "examples/crash_handler.h"

namespace {

volatile int* volatile g_null = nullptr;

extern "C" __attribute__((noinline)) void zombie_crash(void) {
  *g_null = 1;
  __asm__ volatile("" ::: "memory");
}

bool leader_is_zombie() {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", getpid());
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[256];
  bool zombie = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "State:", 6) == 0) {
      zombie = strchr(line, 'Z') != nullptr;
      break;
    }
  }
  fclose(f);
  return zombie;
}

void* zombie_thread(void*) {
  prctl(PR_SET_NAME, "Survivor", 0, 0, 0);
  for (int i = 0; i < 2000 && !leader_is_zombie(); ++i) usleep(5000);
  zombie_crash();
  return nullptr;
}

void* parked(void*) {
  prctl(PR_SET_NAME, "Parked", 0, 0, 0);
  for (;;) pause();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  crash_handler_config config;
  crash_handler_defaults(&config);
  const char* file = nullptr;
  bool map_head = false;
  int first = 2;
  if (strcmp(argv[1], "map") == 0) {
    if (argc < 3) return 2;
    file = argv[2];
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (!strcmp(argv[i], "--dumper")) config.dumper_path = v, ++i;
    else if (!strcmp(argv[i], "--tombstone")) config.tombstone_path = v, ++i;
    else if (!strcmp(argv[i], "--status")) config.status_path = v, ++i;
    else if (!strcmp(argv[i], "--maps")) config.dump_memory_map = 1;
    else if (!strcmp(argv[i], "--no-create")) config.no_create = 1;
    else if (!strcmp(argv[i], "--md5")) config.build_id_md5 = 1;
    else if (!strcmp(argv[i], "--files")) config.dump_open_files = 1;
    else if (!strcmp(argv[i], "--other-threads")) config.dump_other_threads = 1;
    else if (!strcmp(argv[i], "--map-head")) map_head = true;
    else return 2;
  }
  if (crash_handler_install(&config) != 0) return 1;
  pthread_t t;
  pthread_create(&t, nullptr, parked, nullptr);

  if (file != nullptr) {
    int fd = open(file, O_RDONLY | O_CLOEXEC | (map_head ? O_LARGEFILE : 0));
    if (fd < 0) return 3;
    off_t end = map_head ? (1 << 20) : lseek(fd, 0, SEEK_END);
    void* base = mmap(nullptr, static_cast<size_t>(end), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) return 3;
    uint32_t entry = 0;
    memcpy(&entry, static_cast<char*>(base) + 24, sizeof(entry));
    auto fn = reinterpret_cast<void (*)(volatile int*)>(static_cast<char*>(base) + entry);
    fn(nullptr);
    return 0;
  }
  if (strcmp(argv[1], "null") == 0) zombie_crash();
  if (strcmp(argv[1], "zombie") == 0) {
    pthread_create(&t, nullptr, zombie_thread, nullptr);
    pthread_exit(nullptr);
  }
  return 2;
}
