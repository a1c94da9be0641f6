// Maps at the build's address width: the test process's own
// /proc/self/maps, every line against the kernel's text as the C library
// reads it; in the 64-bit builds also 16-digit fields (a 4 GiB offset, a
// 6 GiB reservation, "[vsyscall]" at the top of the space) and the images
// of the host's own libraries located in their files, their pcs checked
// against nm.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/process_memory.h"
#include "emulation_probe.h"
#include "proc_fixture.h"

namespace {

// One line as the kernel wrote it, read with the C library's own number
// conversions.
struct KernelLine {
  unsigned long long start, end, offset, inode;
  unsigned long major, minor;
  std::string perms, name;
};

bool split_line(const std::string& line, KernelLine* out) {
  std::istringstream in(line);
  std::string range, dev;
  if (!(in >> range >> out->perms >> std::hex >> out->offset >> dev >> std::dec >> out->inode)) {
    return false;
  }
  size_t dash = range.find('-'), colon = dev.find(':');
  if (dash == std::string::npos || colon == std::string::npos) return false;
  out->start = strtoull(range.c_str(), nullptr, 16);
  out->end = strtoull(range.c_str() + dash + 1, nullptr, 16);
  out->major = strtoul(dev.c_str(), nullptr, 16);
  out->minor = strtoul(dev.c_str() + colon + 1, nullptr, 16);
  std::getline(in, out->name);
  out->name.erase(0, out->name.find_first_not_of(' '));
  return true;
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_entry_is_line(const map_entry* e, const KernelLine& k) {
  EXPECT_EQ(e->start, k.start);
  EXPECT_EQ(e->end, k.end);
  EXPECT_EQ(e->offset, k.offset);
  EXPECT_EQ(e->device, map_device(k.major, k.minor));
  EXPECT_EQ(e->inode, k.inode);
  EXPECT_EQ((e->flags & MAP_FLAG_READ) != 0, k.perms[0] == 'r');
  EXPECT_EQ((e->flags & MAP_FLAG_WRITE) != 0, k.perms[1] == 'w');
  EXPECT_EQ((e->flags & MAP_FLAG_EXEC) != 0, k.perms[2] == 'x');
  EXPECT_STREQ(e->name != nullptr ? e->name : "", k.name.c_str());
}

// The kernel's text of our maps and the list the dumper's loader makes of
// it, from one state of the address space: the text is read again after
// the load until both reads agree, as they do unless something mapped or
// unmapped in between.
std::string own_maps(map_list** list) {
  for (;;) {
    std::string before = read_all("/proc/self/maps");
    const proc_files files = live_proc(getpid());
    EXPECT_EQ(map_list_load(&files, list), 0);
    if (read_all("/proc/self/maps") == before) return before;
    map_list_release(*list);
  }
}

TEST(MapsWidth, OwnMapsAsTheKernelWroteThem) {
  map_list* list = nullptr;
  std::string text = own_maps(&list);
  std::istringstream lines(text);
  std::string line;
  const map_entry* e = list->first;
  size_t count = 0;
  bool above_32_bits = false;
  for (; std::getline(lines, line); e = e->next, ++count) {
    SCOPED_TRACE(line);
    KernelLine k;
    ASSERT_TRUE(split_line(line, &k));
    ASSERT_NE(e, nullptr);
    expect_entry_is_line(e, k);
    above_32_bits |= k.end > 0xFFFFFFFFull;
  }
  EXPECT_EQ(e, nullptr);
  EXPECT_GT(count, 10u);
  // A 64-bit process's stack and libraries lie far above 4 GiB.
  EXPECT_EQ(above_32_bits, TARGET_ADDR_BITS == 64);
  // The kernel writes its lines in address order: the binary search.
  EXPECT_NE(list->sorted, nullptr);
  int local = 0;
  const map_entry* stack = map_list_find(list, reinterpret_cast<uintptr_t>(&local));
  ASSERT_NE(stack, nullptr);
  EXPECT_STREQ(stack->name, "[stack]");
  map_list_release(list);
}

#if TARGET_ADDR_BITS == 64

// An x86_64 process's lines, as the kernel pads them.
const char kWideMaps[] =
    "55d0c8a00000-55d0c8a28000 r--p 00000000 08:01 1835014                    /usr/bin/python3\n"
    "7e0000000000-7e0180000000 ---p 00000000 00:00 0 \n"
    "7f0000000000-7f0000001000 r--p 100000000 fd:03 77                        /data/big.apk\n"
    "7ffd4a1e2000-7ffd4a203000 rw-p 00000000 00:00 0                          [stack]\n"
    "7ffd4a3fc000-7ffd4a3fe000 r-xp 00000000 00:00 0                          [vdso]\n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";

TEST(MapsWidth, SixteenDigitFieldsAndTheVsyscallPage) {
  FILE* stream = fmemopen(const_cast<char*>(kWideMaps), sizeof(kWideMaps) - 1, "r");
  ASSERT_NE(stream, nullptr);
  map_list* list = map_list_create();
  ASSERT_EQ(map_list_read_stream(list, stream), 0);
  fclose(stream);
  std::istringstream lines(kWideMaps);
  std::string line;
  const map_entry* e = list->first;
  for (; std::getline(lines, line); e = e->next) {
    SCOPED_TRACE(line);
    KernelLine k;
    ASSERT_TRUE(split_line(line, &k));
    ASSERT_NE(e, nullptr);
    expect_entry_is_line(e, k);
  }
  EXPECT_EQ(e, nullptr);

  ASSERT_NE(list->sorted, nullptr);
  const target_addr vsyscall = 0xffffffffff600000;
  const map_entry* top = map_list_find(list, vsyscall);
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(top->name, "[vsyscall]");
  EXPECT_EQ(top->flags, MAP_FLAG_EXEC);
  EXPECT_EQ(map_list_find(list, vsyscall + 0xfff), top);
  EXPECT_EQ(map_list_find(list, vsyscall + 0x1000), nullptr);
  EXPECT_EQ(map_list_find(list, TARGET_ADDR_MAX), nullptr);
  // No lookup may wrap at 4 GiB: the low halves of these are unmapped.
  EXPECT_EQ(map_list_find(list, 0xc8a00000), nullptr);
  const map_entry* reserve = map_list_find(list, 0x7e0100000000);
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(reserve->end - reserve->start, 6ull << 30);

  // A pc in a mapping at a 4 GiB file offset, of an image that starts at
  // the file's first byte: its address in the image is past 2^32.
  map_entry* big = map_list_find(list, 0x7f0000000010);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(map_entry_rel_pc(big, 0x7f0000000010), 0x10u);
  big->offset_in_image = big->offset;
  EXPECT_EQ(map_entry_rel_pc(big, 0x7f0000000010), 0x100000010u);
  map_list_release(list);
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The value nm gives a dynamic symbol of a library; 0 when it has none.
target_addr nm_value(const std::string& path, const std::string& symbol) {
  std::istringstream text(command_output("nm -D --defined-only " + path));
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    std::string value, type, name;
    if (fields >> value >> type >> name && (name == symbol || name.rfind(symbol + "@", 0) == 0)) {
      return strtoull(value.c_str(), nullptr, 16);
    }
  }
  return 0;
}

// Whether the file holds "\x7f" "ELF" at `offset`.
bool elf_magic_at(const char* path, target_addr offset) {
  char magic[4] = {0};
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  bool elf = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
             fread(magic, 1, sizeof(magic), f) == sizeof(magic) &&
             memcmp(magic, "\x7f" "ELF", 4) == 0;
  fclose(f);
  return elf;
}

// Every mapping of every ELF file in our own maps (the test program, the
// C library, the loader, the C++ runtime) finds its image at the file's
// first byte, as the loader mapped it; a mapping whose own first bytes
// look like an ELF header is taken for an image stored there, as in an app
// package (the loader's read-only data begins with the e_ident it expects
// of the libraries it loads). A pc of the C library is where nm puts its
// function.
TEST(MapsWidth, TheHostsOwnLibrariesFromTheirFiles) {
  SKIP_UNLESS_PROBE(probe_no_process_vm_readv);
  map_list* list = nullptr;
  own_maps(&list);
  mem_reader* memory = process_memory_create(getpid());
  ASSERT_NE(memory, nullptr);
  std::map<std::string, map_elf*> first_image;
  size_t mappings = 0;
  for (map_entry* e = list->first; e != nullptr; e = e->next) {
    if (e->name == nullptr || e->name[0] != '/' || !elf_magic_at(e->name, 0)) continue;
    SCOPED_TRACE(e->name);
    map_elf* elf = map_entry_open_image(e, memory);
    if (e->offset != 0 && elf_magic_at(e->name, e->offset)) {
      EXPECT_EQ(e->image_start_offset, e->offset);
      EXPECT_EQ(e->offset_in_image, 0u);
      continue;
    }
    mappings++;
    EXPECT_EQ(e->image_start_offset, 0u);
    EXPECT_EQ(e->offset_in_image, e->offset);
    auto seen = first_image.find(e->name);
    if (seen == first_image.end()) {
      first_image[e->name] = elf;
    } else if (elf != nullptr) {
      // One image for all the mappings of a library.
      EXPECT_EQ(elf, seen->second);
      EXPECT_EQ(e->elf_shared, 1);
    }
  }
  EXPECT_GE(first_image.size(), 3u);
  EXPECT_GE(mappings, 2 * first_image.size());

  Dl_info info;
  void* getpid_address = dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(getpid_address, nullptr);
  ASSERT_NE(dladdr(getpid_address, &info), 0);
  const target_addr pc = reinterpret_cast<uintptr_t>(getpid_address);
  map_entry* code = map_list_find(list, pc);
  ASSERT_NE(code, nullptr);
  char* mapped = realpath(code->name, nullptr);
  char* loaded = realpath(info.dli_fname, nullptr);
  ASSERT_NE(mapped, nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(mapped, loaded);
  free(mapped);
  free(loaded);
  // Without an image the pc is its file offset, which the host's libraries
  // load at their own address: the symbol's value either way.
  target_addr want = nm_value(code->name, "getpid");
  ASSERT_NE(want, 0u);
  EXPECT_EQ(map_entry_rel_pc(code, pc), want);
  if (code->elf == nullptr) {
    map_list_release(list);
    mem_reader_release(memory);
    GTEST_SKIP() << "the ELF readers of this build do not open " << code->name
                 << " (Elf64): located, not opened";
  }
  char* name = nullptr;
  target_addr offset = 1;
  ASSERT_EQ(map_elf_function_name(code->elf, map_entry_rel_pc(code, pc), &name, &offset), 0);
  EXPECT_EQ(nm_value(code->name, name), want) << name;
  EXPECT_EQ(offset, 0u);
  free(name);
  map_list_release(list);
  mem_reader_release(memory);
}

#endif

}  // namespace
