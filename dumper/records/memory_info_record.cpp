#include "dumper/records/memory_info_record.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/line_reader.h"
#include "common/output.h"
#include "dumper/maps/map_list.h"
#include "dumper/records/file_lines_record.h"
#include "dumper/process/proc_files.h"

const char* const mem_category_names[MEM_CATEGORY_COUNT] = {
    "Native Heap",  "Dalvik Heap",  "Dalvik Other", "Stack",     "Cursor",
    "Ashmem",       "Gfx dev",      "Other dev",    ".so mmap",  ".jar mmap",
    ".apk mmap",    ".ttf mmap",    ".dex mmap",    ".oat mmap", ".art mmap",
    "Other mmap",   "Unknown",      ".Heap",        ".LOS",      ".Zygote",
    ".NonMoving",   ".LinearAlloc", ".GC",          ".JITCache", ".CompilerMetadata",
    ".IndirectRef", ".Boot vdex",   ".App dex",     ".App vdex", ".App art",
    ".Boot art",
};

namespace {

// A header's bounds are addresses of the crashed process: 64-bit in the
// 64-bit builds, where a mapping may lie above 4 GiB.
#if TARGET_ADDR_BITS == 64
#define SMAPS_ADDRESS_SCN SCNx64
#else
#define SMAPS_ADDRESS_SCN SCNx32
#endif
#define SMAPS_HEADER "%" SMAPS_ADDRESS_SCN "-%" SMAPS_ADDRESS_SCN " %*s %*x %*x:%*x %*d"
constexpr const char SMAPS_HEADER_FORMAT[] = SMAPS_HEADER;
constexpr const char DELETED_SUFFIX[] = " (deleted)";

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool ends_with(const char* text, size_t length, const char* suffix) {
  size_t suffix_length = strlen(suffix);
  return length >= suffix_length &&
         memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

bool is_boot_image(const char* name) {
  return strstr(name, "@boot") != nullptr || strstr(name, "/boot") != nullptr;
}

// The Java runtime names its spaces "dalvik-<space>" under /dev/ashmem.
struct ashmem_rule {
  const char* prefix;
  int main_category;
  int sub_category;
};

// First match wins; "dalvik-" alone catches the runtime's other spaces.
constexpr ashmem_rule kAshmemRules[] = {
    {"/dev/ashmem/dalvik-LinearAlloc", MEM_CATEGORY_DALVIK_OTHER, MEM_CATEGORY_DALVIK_LINEAR_ALLOC},
    {"/dev/ashmem/dalvik-alloc space", MEM_CATEGORY_DALVIK_HEAP, MEM_CATEGORY_DALVIK_NORMAL},
    {"/dev/ashmem/dalvik-main space", MEM_CATEGORY_DALVIK_HEAP, MEM_CATEGORY_DALVIK_NORMAL},
    {"/dev/ashmem/dalvik-large object space", MEM_CATEGORY_DALVIK_HEAP, MEM_CATEGORY_DALVIK_LARGE},
    {"/dev/ashmem/dalvik-free list large object space", MEM_CATEGORY_DALVIK_HEAP,
     MEM_CATEGORY_DALVIK_LARGE},
    {"/dev/ashmem/dalvik-non moving space", MEM_CATEGORY_DALVIK_HEAP,
     MEM_CATEGORY_DALVIK_NON_MOVING},
    {"/dev/ashmem/dalvik-zygote space", MEM_CATEGORY_DALVIK_HEAP, MEM_CATEGORY_DALVIK_ZYGOTE},
    {"/dev/ashmem/dalvik-indirect ref", MEM_CATEGORY_DALVIK_OTHER,
     MEM_CATEGORY_DALVIK_INDIRECT_REF},
    {"/dev/ashmem/dalvik-jit-code-cache", MEM_CATEGORY_DALVIK_OTHER, MEM_CATEGORY_DALVIK_JIT_CACHE},
    {"/dev/ashmem/dalvik-data-code-cache", MEM_CATEGORY_DALVIK_OTHER,
     MEM_CATEGORY_DALVIK_JIT_CACHE},
    {"/dev/ashmem/dalvik-CompilerMetadata", MEM_CATEGORY_DALVIK_OTHER,
     MEM_CATEGORY_DALVIK_COMPILER_METADATA},
    {"/dev/ashmem/dalvik-", MEM_CATEGORY_DALVIK_OTHER, MEM_CATEGORY_DALVIK_GC},
    {"/dev/ashmem/CursorWindow", MEM_CATEGORY_CURSOR, MEM_CATEGORY_UNKNOWN},
    {"/dev/ashmem/libc malloc", MEM_CATEGORY_NATIVE_HEAP, MEM_CATEGORY_UNKNOWN},
    {"/dev/ashmem", MEM_CATEGORY_ASHMEM, MEM_CATEGORY_UNKNOWN},
};

// Files mapped for code or data: their clean pages can be dropped and read
// again, hence "swappable".
mapping_class classify_file(const char* name, size_t length, bool* matched) {
  *matched = true;
  if (ends_with(name, length, ".jar")) return {MEM_CATEGORY_JAR, MEM_CATEGORY_UNKNOWN, 1};
  if (ends_with(name, length, ".apk")) return {MEM_CATEGORY_APK, MEM_CATEGORY_UNKNOWN, 1};
  if (ends_with(name, length, ".ttf")) return {MEM_CATEGORY_TTF, MEM_CATEGORY_UNKNOWN, 1};
  // ".dex" anywhere also catches the Dalvik cache's "...@classes.dex@..."
  // names and extracted dex files.
  if (strstr(name, ".dex") != nullptr || (length >= 6 && ends_with(name, length, ".odex"))) {
    return {MEM_CATEGORY_DEX, MEM_CATEGORY_DEX_APP_DEX, 1};
  }
  if (length >= 6 && ends_with(name, length, ".vdex")) {
    return {MEM_CATEGORY_DEX,
            is_boot_image(name) ? MEM_CATEGORY_DEX_BOOT_VDEX : MEM_CATEGORY_DEX_APP_VDEX, 1};
  }
  if (ends_with(name, length, ".oat")) return {MEM_CATEGORY_OAT, MEM_CATEGORY_UNKNOWN, 1};
  if (ends_with(name, length, ".art")) {
    return {MEM_CATEGORY_ART, is_boot_image(name) ? MEM_CATEGORY_ART_BOOT : MEM_CATEGORY_ART_APP,
            1};
  }
  *matched = false;
  return {MEM_CATEGORY_UNKNOWN, MEM_CATEGORY_UNKNOWN, 0};
}

mapping_class classify_device(const char* name) {
  if (starts_with(name, "/dev/kgsl-3d0")) return {MEM_CATEGORY_GFX_DEV, MEM_CATEGORY_UNKNOWN, 0};
  if (!starts_with(name, "/dev/ashmem")) return {MEM_CATEGORY_OTHER_DEV, MEM_CATEGORY_UNKNOWN, 0};
  for (const ashmem_rule& rule : kAshmemRules) {
    if (starts_with(name, rule.prefix)) return {rule.main_category, rule.sub_category, 0};
  }
  return {MEM_CATEGORY_ASHMEM, MEM_CATEGORY_UNKNOWN, 0};  // not reached: "/dev/ashmem" matches
}

// Pss that could be given back by dropping clean file pages: the private
// clean part and the process's share of the shared clean part.
uint32_t swappable_pss_of(const mem_stats& mapping) {
  uint32_t shared = mapping.shared_clean + mapping.shared_dirty;
  uint32_t share = 0;
  if (shared != 0) share = (mapping.pss - mapping.private_dirty - mapping.private_clean) / shared;
  // Single precision throughout: the volatile stores round each step to
  // float even where the x87 would keep more bits.
  volatile float private_clean = static_cast<float>(mapping.private_clean);
  volatile float shared_clean = static_cast<float>(mapping.shared_clean);
  volatile float share_value = static_cast<float>(share);
  volatile float shared_part = shared_clean * share_value;
  volatile float value = private_clean + shared_part;
  // Converting a float beyond the 32-bit range is undefined; saturate.
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

void add_stats(mem_stats* sum, const mem_stats& mapping) {
  sum->pss += mapping.pss;
  sum->swappable_pss += mapping.swappable_pss;
  sum->private_dirty += mapping.private_dirty;
  sum->shared_dirty += mapping.shared_dirty;
  sum->private_clean += mapping.private_clean;
  sum->shared_clean += mapping.shared_clean;
  sum->swapped_out += mapping.swapped_out;
  sum->swapped_out_pss += mapping.swapped_out_pss;
}

// An smaps file has some twenty counter lines per mapping, and an app
// thousands of mappings: the C library's scanner is called only for lines
// that can match its format, a check that gives the same answers.
// *fast is set when the kernel's own layout matched (map_header_scan_fast),
// so that the header's fields need no second scan.
bool is_header_line(const char* line, map_header_fields* fields, bool* fast) {
  *fast = false;
  // %x skips white space, then takes a sign or the first hex digit.
  unsigned char first = static_cast<unsigned char>(line[0]);
  if (!isxdigit(first) && !isspace(first) && first != '+' && first != '-') return false;
  if (map_header_scan_fast(line, fields)) {
    *fast = true;
    return true;
  }
  if (isxdigit(first)) {
    // The first number ends at its last hex digit; unless a "-" follows
    // (or it is the "0" of an "0x" prefix) the scanner stops there too.
    const char* p = line;
    while (isxdigit(static_cast<unsigned char>(*p))) ++p;
    bool prefix = p == line + 1 && line[0] == '0' && (*p == 'x' || *p == 'X');
    if (*p != '-' && !prefix) return false;
  }
  target_addr start;
  target_addr end;
  return sscanf(line, SMAPS_HEADER_FORMAT, &start, &end) == 2;
}

// Block size for reading smaps: some twenty lines per mapping, so a large
// map is megabytes of text.
constexpr size_t kSmapsBlock = 65536;

// The value of a counter line whose name matched: the kernel's "   1234 kB"
// is read here directly; anything else (a sign, a long number) goes to
// sscanf with the name's format, as if the name alone had been checked.
bool scan_counter_value(const char* line, size_t name_length, const char* format,
                        size_t* value) {
  const char* p = line + name_length;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  size_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9' && digits < 10) {
    v = v * 10 + static_cast<size_t>(*p - '0');
    ++p;
    ++digits;
  }
  if (digits > 0 && digits < 10) {
    *value = v;
    return true;
  }
  return sscanf(line, format, value) == 1;
}

// Sets the counter a "Name: N kB" line carries; other lines are ignored.
// Some ten lines of a mapping start with a 'P' or an 'S': the second
// letter leaves one or two names to compare.
struct counter_name {
  char second;       // the name's second letter
  const char* name;  // with its ':'
  size_t length;     // of name, the ':' included
  const char* format;
  uint32_t mem_stats::*field;
};

constexpr counter_name kCounters[] = {
    {'s', "Pss:", 4, "Pss: %zu kB", &mem_stats::pss},
    {'r', "Private_Clean:", 14, "Private_Clean: %zu kB", &mem_stats::private_clean},
    {'r', "Private_Dirty:", 14, "Private_Dirty: %zu kB", &mem_stats::private_dirty},
    {'h', "Shared_Clean:", 13, "Shared_Clean: %zu kB", &mem_stats::shared_clean},
    {'h', "Shared_Dirty:", 13, "Shared_Dirty: %zu kB", &mem_stats::shared_dirty},
    {'w', "Swap:", 5, "Swap: %zu kB", &mem_stats::swapped_out},
    {'w', "SwapPss:", 8, "SwapPss: %zu kB", &mem_stats::swapped_out_pss},
};

// strncmp(line, name, length) == 0 for a name without a NUL: the first
// difference, the line's end included, stops it.
bool starts_with_name(const char* line, const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (line[i] != name[i]) return false;
  }
  return true;
}

void parse_counter(const char* line, mem_stats* mapping, int* has_swap_pss) {
  if (line[0] != 'P' && line[0] != 'S') return;
  for (const counter_name& counter : kCounters) {
    if (counter.second != line[1] || counter.name[0] != line[0]) continue;
    if (!starts_with_name(line, counter.name, counter.length)) continue;
    size_t value;
    if (!scan_counter_value(line, counter.length, counter.format, &value)) return;
    mapping->*counter.field = static_cast<uint32_t>(value);
    if (counter.field == &mem_stats::swapped_out_pss) *has_swap_pss = 1;
    return;
  }
}

// The longest piece of an smaps line handed out at once, as fgets into a
// buffer of this size cuts it; the rest of a longer line comes as the next.
constexpr size_t kSmapsLine = 1024;

// The mapping's name in its header line, cut of " (deleted)" in place.
const char* mapping_name(char* line, int name_position) {
  size_t line_length = strlen(line);
  // A header without the inode field leaves the position unset.
  size_t position = name_position >= 0 && static_cast<size_t>(name_position) <= line_length
                        ? static_cast<size_t>(name_position)
                        : line_length;
  char* name = line + position;
  while (isspace(static_cast<unsigned char>(*name))) ++name;
  size_t length = strlen(name);
  size_t suffix_length = sizeof(DELETED_SUFFIX) - 1;
  if (length > suffix_length && ends_with(name, length, DELETED_SUFFIX)) {
    name[length - suffix_length] = '\0';
  }
  return name;
}

void sum_totals(mem_usage* usage) {
  for (int category = 0; category < MEM_CATEGORY_MAIN_COUNT; ++category) {
    add_stats(&usage->total, usage->categories[category]);
  }
  // Swapped-out memory is still the process's: the total Pss counts it.
  usage->total.pss += usage->total.swapped_out_pss;
}

int write_stats_row(int fd, const char* name, const mem_stats& stats, int has_swap_pss) {
  uint32_t swap = has_swap_pss ? stats.swapped_out_pss : stats.swapped_out;
  return write_format(
      fd, "%13s %8zu %8zu %8zu %8zu %8zu %8zu %8zu\n", name, static_cast<size_t>(stats.pss),
      static_cast<size_t>(stats.swappable_pss), static_cast<size_t>(stats.shared_dirty),
      static_cast<size_t>(stats.private_dirty), static_cast<size_t>(stats.shared_clean),
      static_cast<size_t>(stats.private_clean), static_cast<size_t>(swap));
}

bool row_is_empty(const mem_stats& stats, int has_swap_pss) {
  uint32_t swap = has_swap_pss ? stats.swapped_out_pss : stats.swapped_out;
  return stats.pss == 0 && stats.swappable_pss == 0 && stats.shared_dirty == 0 &&
         stats.private_dirty == 0 && stats.shared_clean == 0 && stats.private_clean == 0 &&
         swap == 0;
}

uint32_t private_of(const mem_stats& stats) { return stats.private_dirty + stats.private_clean; }

}  // namespace

mapping_class classify_mapping(const char* name, target_addr start, int previous_category,
                               target_addr previous_end) {
  size_t length = strlen(name);
  if (starts_with(name, "[heap]") || starts_with(name, "[anon:libc_malloc]")) {
    return {MEM_CATEGORY_NATIVE_HEAP, MEM_CATEGORY_UNKNOWN, 0};
  }
  if (starts_with(name, "[stack")) return {MEM_CATEGORY_STACK, MEM_CATEGORY_UNKNOWN, 0};
  if (length >= 4 && ends_with(name, length, ".so"))
    return {MEM_CATEGORY_SO, MEM_CATEGORY_UNKNOWN, 1};
  if (length >= 5) {
    bool matched;
    mapping_class file_class = classify_file(name, length, &matched);
    if (matched) return file_class;
  }
  if (starts_with(name, "/dev/")) return classify_device(name);
  if (starts_with(name, "[anon:")) return {MEM_CATEGORY_UNKNOWN, MEM_CATEGORY_UNKNOWN, 0};
  if (length != 0) return {MEM_CATEGORY_OTHER_MMAP, MEM_CATEGORY_UNKNOWN, 0};
  // A library's zero-filled data (.bss) follows its file mapping unnamed.
  if (start == previous_end && previous_category == MEM_CATEGORY_SO) {
    return {MEM_CATEGORY_SO, MEM_CATEGORY_UNKNOWN, 0};
  }
  return {MEM_CATEGORY_UNKNOWN, MEM_CATEGORY_UNKNOWN, 0};
}

int read_smaps(const char* path, mem_usage* usage) {
  int file;
  do {
    errno = 0;
    file = open(path, O_RDONLY | O_CLOEXEC);
  } while (file < 0 && errno == EINTR);
  return read_smaps_fd(file, usage);
}

int read_smaps_fd(int file, mem_usage* usage) {
  memset(usage, 0, sizeof(*usage));
  if (file < 0) return zv_errno_or_syscall();
  // Parsed in place in the block where the lines lie whole in it.
  static char block[kSmapsBlock];
  static char copy[kSmapsLine];
  line_reader pieces;
  line_reader_init(&pieces, file, block, sizeof(block));

  // Pieces come without their newline; a header cut by the piece size
  // keeps its text. A header piece that starts with a NUL byte ends the
  // parse (an empty line is a header that does not scan).
  size_t length;
  char* line = line_reader_next_in_place(&pieces, copy, sizeof(copy), &length);
  map_header_fields fields;
  bool fields_known = false;
  int previous_category = MEM_CATEGORY_UNKNOWN;
  target_addr previous_end = 0;
  while (line != nullptr && !(length != 0 && line[0] == '\0')) {
    target_addr start = 0;
    target_addr end = 0;
    int name_position = -1;
    bool skipped = false;
    if (fields_known || map_header_scan_fast(line, &fields)) {
      start = fields.start;
      end = fields.end;
      name_position = fields.name_position;
    } else {
      skipped = sscanf(line, SMAPS_HEADER "%n", &start, &end, &name_position) < 2;
    }
    mapping_class mapping_kind = {MEM_CATEGORY_UNKNOWN, MEM_CATEGORY_UNKNOWN, 0};
    if (!skipped) {
      mapping_kind = classify_mapping(mapping_name(line, name_position), start, previous_category,
                                      previous_end);
    }

    // The counters run up to the next header, which the next round reads.
    mem_stats mapping = {};
    fields_known = false;
    bool have_header = false;
    while ((line = line_reader_next_in_place(&pieces, copy, sizeof(copy), &length)) != nullptr) {
      bool fast;
      if (line[0] != 'P' && line[0] != 'S' && is_header_line(line, &fields, &fast)) {
        fields_known = fast;
        have_header = true;
        break;
      }
      parse_counter(line, &mapping, &usage->has_swap_pss);
    }
    if (!have_header) line = nullptr;

    if (!skipped) {
      if (mapping_kind.swappable && mapping.pss != 0) {
        mapping.swappable_pss = swappable_pss_of(mapping);
      }
      add_stats(&usage->categories[mapping_kind.main_category], mapping);
      int main = mapping_kind.main_category;
      if (main == MEM_CATEGORY_DALVIK_HEAP || main == MEM_CATEGORY_DALVIK_OTHER ||
          main == MEM_CATEGORY_DEX || main == MEM_CATEGORY_ART) {
        add_stats(&usage->categories[mapping_kind.sub_category], mapping);
      }
    }
    previous_category = skipped ? MEM_CATEGORY_UNKNOWN : mapping_kind.main_category;
    previous_end = skipped ? 0 : end;
  }
  close(file);
  sum_totals(usage);
  return 0;
}

int write_smaps_tables(int fd, const mem_usage* usage) {
  const int swap_pss = usage->has_swap_pss;
  const mem_stats* categories = usage->categories;
  const char* swap_title = swap_pss ? "SwapPss" : "Swap";
  const char* rule = "------";
  int result = write_string(fd, " Process Details (From: /proc/PID/smaps)\n");
  if (result == 0) {
    result = write_format(fd, "%13s %8s %8s %8s %8s %8s %8s %8s\n", "", "Pss", "Pss", "Shared",
                          "Private", "Shared", "Private", swap_title);
  }
  if (result == 0) {
    result = write_format(fd, "%13s %8s %8s %8s %8s %8s %8s %8s\n", "", "Total", "Clean", "Dirty",
                          "Dirty", "Clean", "Clean", "Dirty");
  }
  if (result == 0) {
    result = write_format(fd, "%13s %8s %8s %8s %8s %8s %8s %8s\n", "", rule, rule, rule, rule,
                          rule, rule, rule);
  }
  // The heaps and "Unknown" are always shown, so their absence is visible.
  for (int category = 0; result == 0 && category < MEM_CATEGORY_MAIN_COUNT; ++category) {
    bool always = category == MEM_CATEGORY_NATIVE_HEAP || category == MEM_CATEGORY_DALVIK_HEAP ||
                  category == MEM_CATEGORY_UNKNOWN;
    if (!always && row_is_empty(categories[category], swap_pss)) continue;
    result = write_stats_row(fd, mem_category_names[category], categories[category], swap_pss);
  }
  if (result == 0) result = write_stats_row(fd, "TOTAL", usage->total, swap_pss);

  if (result == 0)
    result = write_string(fd, "-\n Process Dalvik Details (From: /proc/PID/smaps)\n");
  for (int category = MEM_CATEGORY_MAIN_COUNT; result == 0 && category < MEM_CATEGORY_COUNT;
       ++category) {
    if (row_is_empty(categories[category], swap_pss)) continue;
    result = write_stats_row(fd, mem_category_names[category], categories[category], swap_pss);
  }

  if (result == 0) result = write_string(fd, "-\n Process Summary (From: /proc/PID/smaps)\n");
  if (result == 0) result = write_format(fd, "%21s %8s\n", "", "Pss(KB)");
  if (result == 0) result = write_format(fd, "%21s %8s\n", "", rule);
  if (result != 0) return result;

  uint32_t java_heap =
      categories[MEM_CATEGORY_DALVIK_HEAP].private_dirty + private_of(categories[MEM_CATEGORY_ART]);
  static const int kCodeCategories[] = {MEM_CATEGORY_SO,  MEM_CATEGORY_JAR, MEM_CATEGORY_APK,
                                        MEM_CATEGORY_TTF, MEM_CATEGORY_DEX, MEM_CATEGORY_OAT};
  static const int kOtherCategories[] = {
      MEM_CATEGORY_DALVIK_OTHER, MEM_CATEGORY_CURSOR,     MEM_CATEGORY_ASHMEM, MEM_CATEGORY_GFX_DEV,
      MEM_CATEGORY_OTHER_DEV,    MEM_CATEGORY_OTHER_MMAP, MEM_CATEGORY_UNKNOWN};
  uint32_t code = 0;
  for (int category : kCodeCategories) code += private_of(categories[category]);
  uint32_t private_other = 0;
  for (int category : kOtherCategories) private_other += private_of(categories[category]);
  const mem_stats& total = usage->total;
  struct summary_row {
    const char* label;
    uint32_t value;
  };
  const summary_row summary[] = {
      {"Java Heap:", java_heap},
      {"Native Heap:", categories[MEM_CATEGORY_NATIVE_HEAP].private_dirty},
      {"Code:", code},
      {"Stack:", categories[MEM_CATEGORY_STACK].private_dirty},
      {"Private Other:", private_other},
      // What is neither private nor swapped: the process's share of pages
      // other processes map too.
      {"System:", total.pss - total.private_dirty - total.private_clean},
  };
  for (const summary_row& row : summary) {
    result = write_format(fd, "%21s %8zu\n", row.label, static_cast<size_t>(row.value));
    if (result != 0) return result;
  }
  result = write_format(fd, "%21s %8zu %21s %8zu\n", "TOTAL:", static_cast<size_t>(total.pss),
                        swap_pss ? "TOTAL SWAP PSS:" : "TOTAL SWAP:",
                        static_cast<size_t>(swap_pss ? total.swapped_out_pss : total.swapped_out));
  if (result != 0) return result;
  return write_string(fd, "-\n\n");
}

namespace {

// The section after smaps was read into usage.
int write_memory_info_from(int fd, const proc_files* files, const mem_usage* usage) {
  int result = write_string(fd, "memory info:\n");
  if (result == 0) {
    result = write_file_lines_fd(fd, proc_open_system(files, "meminfo"),
                                 " System Summary (From: /proc/meminfo)\n", 0);
  }
  if (result == 0) {
    result = write_file_lines_fd(fd, proc_open(files, "status"),
                                 " Process Status (From: /proc/PID/status)\n", 0);
  }
  if (result == 0) {
    result = write_file_lines_fd(fd, proc_open(files, "limits"),
                                 " Process Limits (From: /proc/PID/limits)\n", 0);
  }
  if (result == 0) result = write_smaps_tables(fd, usage);
  return result;
}

void sum_smaps(void* arg, char*) {
  memory_info_kept* kept = static_cast<memory_info_kept*>(arg);
  kept->smaps_result = read_smaps_fd(proc_open(kept->files, "smaps"), &kept->usage);
}

}  // namespace

int write_memory_info(int fd, const proc_files* files) {
  mem_usage usage;
  // Without smaps there is nothing to classify, and the copies alone would
  // describe the system rather than the crash: no section at all.
  if (read_smaps_fd(proc_open(files, "smaps"), &usage) != 0) return 0;
  return write_memory_info_from(fd, files, &usage);
}

void start_memory_info(const proc_files* files, memory_info_kept* kept) {
  kept->files = files;
  kept->smaps_result = 0;
  kept->job = worker_job{sum_smaps, kept, WORKER_JOB_IDLE};
  kept->started = 1;
  worker_job_submit(&kept->job);
}

int write_memory_info_kept(int fd, memory_info_kept* kept) {
  worker_job_wait(&kept->job);
  if (kept->smaps_result != 0) return 0;
  return write_memory_info_from(fd, kept->files, &kept->usage);
}

void release_memory_info(memory_info_kept* kept) {
  if (!kept->started) return;
  worker_job_wait(&kept->job);
  kept->started = 0;
}
