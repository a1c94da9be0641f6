// The ELF behind mappings of a real child process: a dlopen'ed library, the
// same library stored inside a larger file (mapped from the image's start,
// and as a read-only first segment followed by the code), the layouts whose
// predecessor does not qualify, a deleted file and anonymous code read from
// memory (also with another file at "NAME (deleted)"), a file that is not
// the one mapped, and the vdso. Offsets come from readelf, symbol values
// from nm.
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/image_file_reader.h"
#include "dumper/maps/map_elf.h"

#include <stddef.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/loaded_image_reader.h"
#include "dumper/memory/caching_reader.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/process_memory.h"
#include "emulation_probe.h"
#include "run_command.h"
#include "test_files.h"
#include "tests/support/proc_fixture.h"

namespace {

const uint32_t kPage = 4096;
const uint32_t kSlotPages = 16;

struct Segment {
  target_addr offset = 0, vaddr = 0, filesz = 0;
};

// The executable PT_LOAD as readelf prints it.
Segment exec_segment(const char* path) {
  Segment s;
  std::string text = run_shell(std::string("readelf -lW ") + path);
  size_t pos = 0;
  while ((pos = text.find("LOAD", pos)) != std::string::npos) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol - pos);
    unsigned long long offset, vaddr, paddr, filesz, memsz;
    char flags[8] = {0};
    if (sscanf(line.c_str(), "LOAD 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx %7[RWE ]", &offset, &vaddr, &paddr,
               &filesz, &memsz, flags) == 6 &&
        strchr(flags, 'E') != nullptr) {
      s.offset = offset;
      s.vaddr = vaddr;
      s.filesz = filesz;
      break;
    }
    pos = eol;
  }
  return s;
}

// Defined functions of a sized symbol table, as nm prints them.
std::map<std::string, target_addr> nm_functions(const char* path) {
  std::map<std::string, target_addr> out;
  std::string text = run_shell(std::string("nm -S --defined-only ") + path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    unsigned long long value, size;
    char type;
    char name[256];
    if (sscanf(text.substr(pos, eol - pos).c_str(), "%llx %llx %c %255s", &value, &size, &type,
               name) == 4 &&
        (type == 't' || type == 'T') && size > 0) {
      out[name] = value;
    }
    pos = eol + 1;
  }
  return out;
}

uint32_t round_up(uint32_t v) { return (v + kPage - 1) / kPage * kPage; }
target_addr addr_of(const void* p) { return static_cast<target_addr>(reinterpret_cast<uintptr_t>(p)); }

// Slots of the child's layouts, each kSlotPages apart inside one reserved
// PROT_NONE region, so every layout is framed by unrelated lines.
enum Slot {
  SLOT_IMAGE_AT_WINDOW,   // the bundle mapped r-x from the image's first byte
  SLOT_PREDECESSOR,       // r-- first page of the image, then the code
  SLOT_PRED_WRITABLE,     // the same with a writable first mapping
  SLOT_PRED_TOO_LONG,     // the first mapping covers the whole image
  SLOT_PRED_OTHER_NAME,   // the first mapping comes from another file
  SLOT_DELETED,           // a copy of the library, mapped, unlinked, and
                          // another file at its name + " (deleted)"
  SLOT_ANONYMOUS,         // the library's bytes in anonymous memory
  SLOT_COUNT,
};

struct ChildReport {
  target_addr first_fn;  // dlsym of zvmaps_first in the dlopen'ed library
  target_addr slot_base[SLOT_COUNT];
  char impostor[256];  // the file at the deleted copy's name + " (deleted)"
};

pid_t g_child = -1;
mem_reader* g_child_mem = nullptr;  // the child's process memory

// The test process's own memory, for hand-made entries.
mem_reader* self_memory() {
  static mem_reader* self = process_memory_create(getpid());
  return self;
}
ChildReport g_report;
Segment g_exec;
uint32_t g_lib_size = 0;
std::map<std::string, target_addr> g_functions;
map_list* g_maps = nullptr;

void* map_at(target_addr address, uint32_t length, int prot, int fd, uint32_t offset) {
  void* p = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length, prot,
                 MAP_PRIVATE | MAP_FIXED, fd, offset);
  if (p == MAP_FAILED) _exit(10);
  return p;
}

[[noreturn]] void child_main(int report_fd, const std::vector<uint8_t>& lib_bytes) {
  void* handle = dlopen(ZV_MAPS_LIB, RTLD_NOW);
  if (handle == nullptr) _exit(11);
  ChildReport report;
  report.first_fn = addr_of(dlsym(handle, "zvmaps_first"));
  void* region = mmap(nullptr, SLOT_COUNT * kSlotPages * kPage, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) _exit(12);
  for (int i = 0; i < SLOT_COUNT; ++i) {
    report.slot_base[i] = addr_of(region) + (i * kSlotPages + 1) * kPage;
  }
  int bundle = open(ZV_MAPS_BUNDLE, O_RDONLY);
  int lib = open(ZV_MAPS_LIB, O_RDONLY);
  if (bundle < 0 || lib < 0) _exit(13);
  const uint32_t x = ZV_MAPS_BUNDLE_OFFSET;
  const uint32_t image_len = round_up(g_lib_size);
  const uint32_t code_len = round_up(static_cast<uint32_t>(g_exec.filesz));
  const int rx = PROT_READ | PROT_EXEC;

  map_at(report.slot_base[SLOT_IMAGE_AT_WINDOW], image_len, rx, bundle, x);
  const Slot pairs[] = {SLOT_PREDECESSOR, SLOT_PRED_WRITABLE, SLOT_PRED_TOO_LONG,
                        SLOT_PRED_OTHER_NAME};
  for (Slot s : pairs) {
    target_addr base = report.slot_base[s];
    uint32_t first_len = s == SLOT_PRED_TOO_LONG ? image_len : static_cast<uint32_t>(g_exec.offset);
    int first_prot = s == SLOT_PRED_WRITABLE ? PROT_READ | PROT_WRITE : PROT_READ;
    int first_fd = s == SLOT_PRED_OTHER_NAME ? lib : bundle;
    uint32_t first_offset = s == SLOT_PRED_OTHER_NAME ? 0 : x;
    map_at(base, first_len, first_prot, first_fd, first_offset);
    map_at(base + first_len, code_len, rx, bundle, x + static_cast<uint32_t>(g_exec.offset));
    // Place the code mapping's base where the test expects it.
    report.slot_base[s] = base + first_len;
  }

  std::string copy_path;
  int copy = make_temp_file("zvmaps_deleted_", &copy_path, ".so");
  if (copy < 0 || write(copy, lib_bytes.data(), lib_bytes.size()) !=
                      static_cast<ssize_t>(lib_bytes.size())) {
    _exit(14);
  }
  map_at(report.slot_base[SLOT_DELETED], image_len, rx, copy, 0);
  close(copy);
  unlink(copy_path.c_str());
  // The kernel names the mapping "PATH (deleted)"; a file of that name,
  // with the same bytes even, is still not the mapped one.
  snprintf(report.impostor, sizeof(report.impostor), "%s (deleted)", copy_path.c_str());
  int impostor = open(report.impostor, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (impostor < 0 || write(impostor, lib_bytes.data(), lib_bytes.size()) !=
                          static_cast<ssize_t>(lib_bytes.size())) {
    _exit(18);
  }
  close(impostor);

  void* anon_at = reinterpret_cast<void*>(static_cast<uintptr_t>(report.slot_base[SLOT_ANONYMOUS]));
  void* anon = mmap(anon_at, image_len, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (anon == MAP_FAILED) _exit(15);
  memcpy(anon, lib_bytes.data(), lib_bytes.size());
  if (mprotect(anon, image_len, rx) != 0) _exit(16);

  if (write(report_fd, &report, sizeof(report)) != sizeof(report)) _exit(17);
  for (;;) pause();
}

class MapElfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (probe_no_process_vm_readv() != nullptr) return;  // each test skips
    g_exec = exec_segment(ZV_MAPS_LIB);
    ASSERT_NE(g_exec.offset, 0u) << "the fixture's code must not start its file";
    ASSERT_EQ(g_exec.offset % kPage, 0u);
    g_functions = nm_functions(ZV_MAPS_LIB);
    ASSERT_TRUE(g_functions.count("zvmaps_first"));
    ASSERT_TRUE(g_functions.count("hidden_step"));
    std::vector<uint8_t> lib_bytes;
    FILE* f = fopen(ZV_MAPS_LIB, "rb");
    ASSERT_NE(f, nullptr);
    int c;
    while ((c = fgetc(f)) != EOF) lib_bytes.push_back(static_cast<uint8_t>(c));
    fclose(f);
    g_lib_size = static_cast<uint32_t>(lib_bytes.size());
    ASSERT_LE(round_up(g_lib_size) + kPage, (kSlotPages - 1) * kPage);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_child = fork();
    if (g_child == 0) {
      close(fds[0]);
      child_main(fds[1], lib_bytes);
    }
    ASSERT_GT(g_child, 0);
    close(fds[1]);
    ASSERT_EQ(read(fds[0], &g_report, sizeof(g_report)), static_cast<ssize_t>(sizeof(g_report)));
    close(fds[0]);
    const proc_files files = live_proc(g_child);
    ASSERT_EQ(map_list_load(&files, &g_maps), 0);
    g_child_mem = process_memory_create(g_child);
    ASSERT_NE(g_child_mem, nullptr);
  }
  void SetUp() override { SKIP_UNLESS_PROBE(probe_no_process_vm_readv); }
  static void TearDownTestSuite() {
    if (g_child > 0) {
      kill(g_child, SIGKILL);
      waitpid(g_child, nullptr, 0);
    }
    if (g_report.impostor[0] != '\0') unlink(g_report.impostor);
    map_list_release(g_maps);
  }

  // The pc of function `name` when the code segment is mapped at code_base.
  static target_addr pc_of(const std::string& name, target_addr code_base) {
    return code_base + g_functions.at(name) - g_exec.vaddr;
  }

  // Every function of the library resolves to its nm value and name.
  static void expect_functions_resolve(map_entry* entry, target_addr code_base) {
    for (const auto& fn : g_functions) {
      SCOPED_TRACE(fn.first);
      target_addr rel_pc = map_entry_rel_pc(entry, pc_of(fn.first, code_base) + 1);
      EXPECT_EQ(rel_pc, fn.second + 1);
      char* name = nullptr;
      target_addr offset = 0;
      ASSERT_EQ(map_elf_function_name(entry->elf, rel_pc, &name, &offset), 0);
      EXPECT_STREQ(name, fn.first.c_str());
      EXPECT_EQ(offset, 1u);
      free(name);
    }
  }
};

TEST_F(MapElfTest, DlopenedLibraryFromItsFile) {
  map_entry* code = map_list_find(g_maps, g_report.first_fn);
  ASSERT_NE(code, nullptr);
  char real[PATH_MAX];
  ASSERT_NE(realpath(ZV_MAPS_LIB, real), nullptr);
  EXPECT_STREQ(code->name, real);
  EXPECT_EQ(code->offset, g_exec.offset);
  map_elf* elf = map_entry_open_image(code, g_child_mem);
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(elf->reader->ops, &image_file_reader_ops);
  EXPECT_EQ(code->image_start_offset, 0u);
  EXPECT_EQ(code->offset_in_image, g_exec.offset);
  EXPECT_EQ(elf->load_bias, g_exec.vaddr > g_exec.offset ? g_exec.vaddr - g_exec.offset : 0);
  EXPECT_EQ(map_entry_rel_pc(code, g_report.first_fn), g_functions["zvmaps_first"]);
  expect_functions_resolve(code, code->start);
  EXPECT_EQ(map_entry_open_image(code, g_child_mem), elf);

  // The first, read-only segment opens from the file's start too.
  ASSERT_NE(code->prev, nullptr);
  EXPECT_STREQ(code->prev->name, real);
  EXPECT_EQ(code->prev->offset, 0u);
  ASSERT_NE(map_entry_open_image(code->prev, g_child_mem), nullptr);
  EXPECT_EQ(code->prev->offset_in_image, 0u);
  EXPECT_EQ(code->prev->image_start_offset, 0u);
}

// Every mapping of the library takes the one image opened from its file:
// one open, one symbol index, one call-frame index; the offsets stay each
// mapping's own, and only the first owns it.
TEST_F(MapElfTest, TheMappingsOfALibraryShareOneImage) {
  map_entry* code = map_list_find(g_maps, g_report.first_fn);
  ASSERT_NE(code, nullptr);
  map_entry* first = code;
  while (first->prev != nullptr && first->prev->name != nullptr &&
         strcmp(first->prev->name, code->name) == 0) {
    first = first->prev;
  }
  map_elf* image = nullptr;
  int mappings = 0;
  int owners = 0;
  for (map_entry* e = first; e != nullptr && e->name != nullptr && strcmp(e->name, code->name) == 0;
       e = e->next) {
    map_elf* elf = map_entry_open_image(e, g_child_mem);
    ASSERT_NE(elf, nullptr) << std::hex << e->start;
    if (image == nullptr) image = elf;
    EXPECT_EQ(elf, image) << std::hex << e->start;
    EXPECT_EQ(e->image_start_offset, 0u);
    EXPECT_EQ(e->offset_in_image, e->offset);
    owners += e->elf_shared ? 0 : 1;
    ++mappings;
  }
  EXPECT_GE(mappings, 2);
  EXPECT_EQ(owners, 1);
  // rel_pc is still the mapping's own: the code mapping resolves as before.
  expect_functions_resolve(code, code->start);
}

TEST_F(MapElfTest, ImageStartingAtTheWindowInsideALargerFile) {
  target_addr base = g_report.slot_base[SLOT_IMAGE_AT_WINDOW];
  map_entry* entry = map_list_find(g_maps, base);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->offset, static_cast<uint32_t>(ZV_MAPS_BUNDLE_OFFSET));
  map_elf* elf = map_entry_open_image(entry, g_child_mem);
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(elf->reader->ops, &image_file_reader_ops);
  EXPECT_EQ(entry->image_start_offset, static_cast<uint32_t>(ZV_MAPS_BUNDLE_OFFSET));
  EXPECT_EQ(entry->offset_in_image, 0u);
  // The window was widened to the section headers: symbols resolve.
  expect_functions_resolve(entry, base + g_exec.offset);
}

TEST_F(MapElfTest, CodeAfterAReadOnlyFirstSegmentInsideALargerFile) {
  target_addr base = g_report.slot_base[SLOT_PREDECESSOR];
  map_entry* entry = map_list_find(g_maps, base);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->offset, ZV_MAPS_BUNDLE_OFFSET + g_exec.offset);
  map_elf* elf = map_entry_open_image(entry, g_child_mem);
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(elf->reader->ops, &image_file_reader_ops);
  EXPECT_EQ(entry->image_start_offset, static_cast<uint32_t>(ZV_MAPS_BUNDLE_OFFSET));
  EXPECT_EQ(entry->offset_in_image, g_exec.offset);
  expect_functions_resolve(entry, base);
}

TEST_F(MapElfTest, PredecessorThatDoesNotQualifyLeavesOnlyMemory) {
  // Writable, covering the whole image, or from another file: the file is
  // abandoned and the code mapping's start holds no ELF header.
  for (Slot s : {SLOT_PRED_WRITABLE, SLOT_PRED_TOO_LONG, SLOT_PRED_OTHER_NAME}) {
    SCOPED_TRACE(s);
    map_entry* entry = map_list_find(g_maps, g_report.slot_base[s]);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->start, g_report.slot_base[s]);
    ASSERT_NE(entry->prev, nullptr);
    EXPECT_EQ(map_entry_open_image(entry, g_child_mem), nullptr);
    EXPECT_EQ(entry->elf_tried, 1);
    EXPECT_EQ(entry->image_start_offset, 0u);
    EXPECT_EQ(entry->offset_in_image, 0u);
    EXPECT_EQ(map_entry_open_image(entry, g_child_mem), nullptr);
    // Without an ELF nothing is added to the distance into the mapping.
    EXPECT_EQ(map_entry_rel_pc(entry, entry->start + 0x10), 0x10u);
  }
}

TEST_F(MapElfTest, DeletedFileAndAnonymousCodeAreReadFromMemory) {
  for (Slot s : {SLOT_DELETED, SLOT_ANONYMOUS}) {
    SCOPED_TRACE(s);
    target_addr base = g_report.slot_base[s];
    map_entry* entry = map_list_find(g_maps, base);
    ASSERT_NE(entry, nullptr);
    if (s == SLOT_DELETED) {
      ASSERT_NE(entry->name, nullptr);
      EXPECT_STREQ(entry->name, g_report.impostor);
    } else {
      EXPECT_EQ(entry->name, nullptr);
    }
    map_elf* elf = map_entry_open_image(entry, g_child_mem);
    ASSERT_NE(elf, nullptr);
    // A deleted file's image is read through its mappings as loaded; the
    // anonymous copy has nothing to go by but its start. Either reads the
    // process through a page cache over a remote window.
    if (s == SLOT_DELETED) {
      EXPECT_EQ(elf->reader->ops, &loaded_image_reader_ops);
    } else {
      ASSERT_NE(caching_reader_inner(elf->reader), nullptr);
      EXPECT_EQ(caching_reader_inner(elf->reader)->ops, &remote_reader_ops);
    }
    EXPECT_EQ(entry->image_start_offset, 0u);
    EXPECT_EQ(entry->offset_in_image, 0u);
    expect_functions_resolve(entry, base + g_exec.offset);
  }
}

TEST_F(MapElfTest, VdsoIsReadFromMemory) {
  map_entry* vdso = nullptr;
  for (map_entry* e = g_maps->first; e != nullptr; e = e->next) {
    if (e->name != nullptr && strcmp(e->name, "[vdso]") == 0) vdso = e;
  }
  ASSERT_NE(vdso, nullptr);
  map_elf* elf = map_entry_open_image(vdso, g_child_mem);
  ASSERT_NE(elf, nullptr);
  ASSERT_NE(caching_reader_inner(elf->reader), nullptr);
  EXPECT_EQ(caching_reader_inner(elf->reader)->ops, &remote_reader_ops);
  // The kernel names its vdso after the ABI it serves.
  EXPECT_STREQ(elf_image_soname(elf->image), TARGET_ADDR_BITS == 64 ? "linux-vdso.so.1" : "linux-gate.so.1");
}

map_entry hand_entry(target_addr start, target_addr end, target_addr offset, uint16_t flags, char* name) {
  map_entry e;
  memset(&e, 0, sizeof(e));
  e.start = start;
  e.end = end;
  e.offset = offset;
  e.flags = flags;
  e.name = name;
  // The mapped file is the one at the name now, as in a fresh dump.
  struct stat st;
  if (name != nullptr && stat(name, &st) == 0) {
    e.device = map_device(major(st.st_dev), minor(st.st_dev));
    e.inode = st.st_ino;
  }
  return e;
}

TEST(MapElfNoImage, DevicesEmptyRangesAndUnreadableAnonymousCode) {
  // The test's own memory at address 0x1000 is unmapped, so nothing that
  // reaches the memory fallback could find an image there.
  char dev[] = "/dev/zero";
  char lib[] = ZV_MAPS_LIB;
  map_entry cases[] = {
      hand_entry(0x1000, 0x2000, 0, MAP_FLAG_READ | MAP_FLAG_DEVICE, dev),
      hand_entry(0x2000, 0x2000, 0, MAP_FLAG_READ, lib),
      hand_entry(0x3000, 0x2000, 0, MAP_FLAG_READ, lib),
      hand_entry(0x1000, 0x2000, 0, MAP_FLAG_EXEC, nullptr),
      hand_entry(0x1000, 0x2000, 0, MAP_FLAG_READ, nullptr),
  };
  for (map_entry& e : cases) {
    EXPECT_EQ(map_entry_open_image(&e, self_memory()), nullptr);
    EXPECT_EQ(e.elf_tried, 1);
  }
  // The library file itself opens, wherever its mapping claims to be,
  // but only as the file the mapping's device and inode name.
  map_entry ok = hand_entry(0x1000, 0x2000, 0, MAP_FLAG_READ, lib);
  EXPECT_NE(map_entry_open_image(&ok, self_memory()), nullptr);
  map_elf_release(ok.elf);
  struct stat st;
  ASSERT_EQ(stat(lib, &st), 0);
  const uint32_t major_number = major(st.st_dev), minor_number = minor(st.st_dev);
  const uint32_t devices[] = {map_device(major_number, minor_number),
                              map_device(major_number + 1, minor_number),
                              map_device(major_number, minor_number + 1)};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    map_entry other = hand_entry(0x1000, 0x2000, 0, MAP_FLAG_READ, lib);
    other.device = devices[i];
    if (i == 0) other.inode++;
    EXPECT_EQ(map_entry_open_image(&other, self_memory()), nullptr);
  }
}

TEST(MapElfNoImage, AFailedAttemptIsNeverRepeated) {
  std::string path;
  int fd = make_temp_file("zvmaps_retry_", &path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not an image", 12), 12);
  close(fd);
  map_entry first = hand_entry(0x1000, 0x2000, 0, MAP_FLAG_READ | MAP_FLAG_EXEC, &path[0]);
  EXPECT_EQ(map_entry_open_image(&first, self_memory()), nullptr);

  // Now the file holds an image; the entry that failed does not look again.
  std::string copy = std::string("cp ") + ZV_MAPS_LIB + " " + path;
  ASSERT_EQ(system(copy.c_str()), 0);
  EXPECT_EQ(map_entry_open_image(&first, self_memory()), nullptr);
  map_entry second = hand_entry(0x1000, 0x2000, 0, MAP_FLAG_READ | MAP_FLAG_EXEC, &path[0]);
  EXPECT_NE(map_entry_open_image(&second, self_memory()), nullptr);
  map_elf_release(second.elf);
  unlink(path.c_str());
}

// A copy of the fixture library, changed by `damage`, in a temporary file.
std::string damaged_copy(const std::function<void(std::vector<uint8_t>&)>& damage) {
  std::vector<uint8_t> bytes;
  FILE* in = fopen(ZV_MAPS_LIB, "rb");
  if (in == nullptr) return "";
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(in);
  damage(bytes);
  std::string path;
  int fd = make_temp_file("zvmaps_damaged_", &path);
  if (fd < 0) return "";
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok ? path : "";
}

// A field of the build's ELF class, at its offset and of its own width.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  memcpy(&b[at], &v, sizeof(v));
}
template <typename T>
T get(const std::vector<uint8_t>& b, size_t at) {
  T v;
  memcpy(&v, &b[at], sizeof(v));
  return v;
}
typedef elf_class::Ehdr Ehdr;
typedef elf_class::Phdr Phdr;
// The last page and the last bytes of the address space.
const target_addr kLastPage = ~target_addr{0xFFF};
const target_addr kAll = ~target_addr{0};

// Files that lie or change: each ends with no image or a smaller one, never
// with a read outside the file (the sanitizer build checks that) or a crash.
TEST(MapElfNoImage, LyingAndShrinkingFiles) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint32_t offset;  // the mapping's file offset
    bool opens;
  } cases[] = {
      {"shorter than the mapping's offset", [](std::vector<uint8_t>& b) { b.resize(4096); },
       0x10000, false},
      {"cut after the ELF header", [](std::vector<uint8_t>& b) { b.resize(sizeof(Ehdr)); }, 0, false},
      // e_phoff past the end, then e_phnum far beyond the file.
      {"program headers past the end",
       [](std::vector<uint8_t>& b) { put(b, offsetof(Ehdr, e_phoff), decltype(Ehdr::e_phoff){kAll - 0xFF}); },
       0, false},
      {"65535 program headers",
       [](std::vector<uint8_t>& b) { put(b, offsetof(Ehdr, e_phnum), uint16_t{0xFFFF}); }, 0, false},
      // Every program header claims the whole address space from the end of
      // the file; section headers, and so symbols, are untouched.
      {"segments past the end",
       [](std::vector<uint8_t>& b) {
         const size_t phoff = get<decltype(Ehdr::e_phoff)>(b, offsetof(Ehdr, e_phoff));
         const uint16_t phnum = get<uint16_t>(b, offsetof(Ehdr, e_phnum));
         for (uint32_t i = 0; i < phnum; ++i) {
           const size_t at = phoff + sizeof(Phdr) * i;
           put(b, at + offsetof(Phdr, p_offset), decltype(Phdr::p_offset){kLastPage});
           put(b, at + offsetof(Phdr, p_filesz), decltype(Phdr::p_filesz){kAll});
           put(b, at + offsetof(Phdr, p_memsz), decltype(Phdr::p_memsz){kAll});
         }
       },
       0, true},
      // Section headers at the end of the address space, 65535 of them.
      {"section headers past the end",
       [](std::vector<uint8_t>& b) {
         put(b, offsetof(Ehdr, e_shoff), decltype(Ehdr::e_shoff){kAll - 0xF});
         put(b, offsetof(Ehdr, e_shnum), uint16_t{0xFFFF});
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = damaged_copy(c.damage);
    ASSERT_FALSE(path.empty());
    // Address 0x1000 of this process is unmapped: the memory fallback
    // finds nothing there either.
    map_entry e = hand_entry(0x1000, 0x3000, c.offset, MAP_FLAG_READ | MAP_FLAG_EXEC,
                             const_cast<char*>(path.c_str()));
    map_elf* elf = map_entry_open_image(&e, self_memory());
    EXPECT_EQ(elf != nullptr, c.opens);
    if (elf != nullptr) {
      char* name = nullptr;
      target_addr offset = 0;
      for (uint32_t pc = 0; pc < 0x3000; pc += 0x40) {
        if (map_elf_function_name(elf, pc, &name, &offset) == 0) free(name);
      }
      map_elf_release(elf);
    }
    unlink(path.c_str());
  }
}

// The library shrinks to nothing after its image was opened from the file,
// as a reinstalled app's could during the dump: later questions should find
// nothing: the file reader copies from a mapping of the file, and a read of
// a page past the new end raises SIGBUS, which must end the read, not us.
TEST(MapElfNoImage, FileThatShrinksAfterOpening) {
  std::string path = damaged_copy([](std::vector<uint8_t>&) {});
  ASSERT_FALSE(path.empty());
  map_entry e = hand_entry(0x1000, 0x3000, 0, MAP_FLAG_READ | MAP_FLAG_EXEC,
                           const_cast<char*>(path.c_str()));
  map_elf* elf = map_entry_open_image(&e, self_memory());
  ASSERT_NE(elf, nullptr);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  char* name = nullptr;
  target_addr offset = 0;
  for (uint32_t pc = 0; pc < 0x3000; pc += 0x10) {
    EXPECT_EQ(map_elf_function_name(elf, pc, &name, &offset), ZV_ERR_NOT_FOUND) << pc;
    free(name);
  }
  map_elf_release(elf);
  unlink(path.c_str());
}

}  // namespace
