// The "memory info:" section: /proc/meminfo, the process's status and
// limits, and its /proc/PID/smaps counters summed per kind of mapping
// (native heap, Java heap spaces, stacks, code files, devices, ...).
#ifndef ZV_DUMPER_RECORDS_MEMORY_INFO_RECORD_H
#define ZV_DUMPER_RECORDS_MEMORY_INFO_RECORD_H

#include <stdint.h>

#include "common/worker_pool.h"
#include "dumper/memory/target_address.h"

struct proc_files;

// Category numbers, indexes of mem_category_names. 0 to 16 are the main
// categories; 17 to 30 split the Java runtime's memory a second time.
// MEM_CATEGORY_UNKNOWN also marks "no sub-category".
enum mem_category_number : int {
  MEM_CATEGORY_NATIVE_HEAP = 0,
  MEM_CATEGORY_DALVIK_HEAP = 1,
  MEM_CATEGORY_DALVIK_OTHER = 2,
  MEM_CATEGORY_STACK = 3,
  MEM_CATEGORY_CURSOR = 4,
  MEM_CATEGORY_ASHMEM = 5,
  MEM_CATEGORY_GFX_DEV = 6,
  MEM_CATEGORY_OTHER_DEV = 7,
  MEM_CATEGORY_SO = 8,
  MEM_CATEGORY_JAR = 9,
  MEM_CATEGORY_APK = 10,
  MEM_CATEGORY_TTF = 11,
  MEM_CATEGORY_DEX = 12,
  MEM_CATEGORY_OAT = 13,
  MEM_CATEGORY_ART = 14,
  MEM_CATEGORY_OTHER_MMAP = 15,
  MEM_CATEGORY_UNKNOWN = 16,
  MEM_CATEGORY_DALVIK_NORMAL = 17,
  MEM_CATEGORY_DALVIK_LARGE = 18,
  MEM_CATEGORY_DALVIK_ZYGOTE = 19,
  MEM_CATEGORY_DALVIK_NON_MOVING = 20,
  MEM_CATEGORY_DALVIK_LINEAR_ALLOC = 21,
  MEM_CATEGORY_DALVIK_GC = 22,
  MEM_CATEGORY_DALVIK_JIT_CACHE = 23,
  MEM_CATEGORY_DALVIK_COMPILER_METADATA = 24,
  MEM_CATEGORY_DALVIK_INDIRECT_REF = 25,
  MEM_CATEGORY_DEX_BOOT_VDEX = 26,
  MEM_CATEGORY_DEX_APP_DEX = 27,
  MEM_CATEGORY_DEX_APP_VDEX = 28,
  MEM_CATEGORY_ART_APP = 29,
  MEM_CATEGORY_ART_BOOT = 30,
  MEM_CATEGORY_COUNT = 31,
  MEM_CATEGORY_MAIN_COUNT = 17,
};

extern const char* const mem_category_names[MEM_CATEGORY_COUNT];

// The sums of one category, in kB.
struct mem_stats {
  uint32_t pss;
  uint32_t swappable_pss;
  uint32_t private_dirty;
  uint32_t shared_dirty;
  uint32_t private_clean;
  uint32_t shared_clean;
  uint32_t swapped_out;
  uint32_t swapped_out_pss;
};

// What classify_mapping decides for one mapping.
struct mapping_class {
  int main_category;
  int sub_category;  // MEM_CATEGORY_UNKNOWN when none
  int swappable;     // non-zero for file-backed code and data
};

// The whole of one smaps file.
struct mem_usage {
  mem_stats categories[MEM_CATEGORY_COUNT];
  mem_stats total;   // main categories only; pss includes swapped_out_pss
  int has_swap_pss;  // a "SwapPss" line was seen
};

// Classifies a mapping by its name (" (deleted)" already cut), its start
// and the category and end of the mapping before it (an unnamed mapping
// right after a library's counts as that library's).
mapping_class classify_mapping(const char* name, target_addr start, int previous_category,
                               target_addr previous_end);

// Reads a smaps file into *usage (cleared first) and computes the totals.
// Returns 0, or the errno of fopen / ZV_ERR_SYSCALL when it cannot be
// opened (*usage is then all zero). Lines it cannot parse are ignored.
int read_smaps(const char* path, mem_usage* usage);

// The same for a descriptor open for reading, which it closes; file -1 (a
// failed open, errno still set) gives errno / ZV_ERR_SYSCALL.
int read_smaps_fd(int file, mem_usage* usage);

// Writes the three tables, from " Process Details (From: /proc/PID/smaps)"
// to the closing "-\n\n". Returns 0 or the first failed write's code.
int write_smaps_tables(int fd, const mem_usage* usage);

// The section: nothing and 0 when /proc/PID/smaps cannot be opened; else
// "memory info:\n", copies of /proc/meminfo, /proc/PID/status and
// /proc/PID/limits (each left out when unreadable) and the tables. Returns
// 0 or the first failed write's code. Logs nothing.
int write_memory_info(int fd, const proc_files* files);

// /proc/PID/smaps summed ahead on a worker (its cost is the kernel's, some
// 90 ms for 20,000 mappings): the sums are all that is kept of it.
struct memory_info_kept {
  const proc_files* files;
  int smaps_result;  // of read_smaps_fd
  mem_usage usage;
  worker_job job;
  int started;
};

// Hands the reading of smaps to the worker pool.
void start_memory_info(const proc_files* files, memory_info_kept* kept);

// The section with the sums read ahead: the same bytes as
// write_memory_info. Waits for them.
int write_memory_info_kept(int fd, memory_info_kept* kept);

// Waits for the reading (nothing is allocated).
void release_memory_info(memory_info_kept* kept);

#endif
