/*
 * Compares two ways of finding a function symbol and two ways of finding an FDE, first for equal
 * answers and then for speed. Each library is read into memory once and opened through a reader
 * that counts the reads passing through it, so the timings hold no file access. The midpoints of
 * its function symbols are the addresses looked up: all of them on the fast paths, an even sample
 * on the linear ones.
 */
#include "bench_micro.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "crash_run.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_symbol_index.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/cfi/cfi_index.h"

namespace {

// A reader that counts the reads it passes on to another.
struct counting_state {
  mem_reader* inner;
  uint64_t reads;
};

// Passes the arguments and the result through unchanged, so the image behaves as it would on the
// inner reader. It counts calls, not bytes.
uint32_t counting_read(void* state, target_addr offset, void* dst, uint32_t len) {
  counting_state* s = static_cast<counting_state*>(state);
  s->reads++;
  return mem_reader_read(s->inner, offset, dst, len);
}

// The state is a member of bench_image and not a heap block, so there is nothing to free; only the
// pointer is dropped.
void counting_destroy(mem_reader* reader) { reader->state = nullptr; }

// The initialisers are positional and must keep the order of the fields in mem_reader_ops.
const mem_reader_ops counting_ops = {counting_destroy, counting_read};

// A library as the dumper would see it, read into our memory once.
struct bench_image {
  std::string path;
  mem_reader* buffer = nullptr;
  counting_state counter = {nullptr, 0};
  // open_image points the reader's state at the counter of this same object, so an opened
  // bench_image must not be copied or moved.
  mem_reader reader = {nullptr, &counting_ops};
  elf_image* image = nullptr;
  std::vector<target_addr> pcs;  // the middle of every function symbol
  uint32_t function_count = 0;
};

// Returns false when any step fails and also when no function symbol was found, so callers can
// rely on pcs not being empty.
bool open_image(const std::string& path, bench_image* b) {
  b->path = path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  uint8_t* data = static_cast<uint8_t*>(malloc(size));
  // One read has to deliver the whole file; a short read counts as a failure.
  bool ok = data != nullptr && read(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  // The reader is created only from a completely filled buffer. Freeing data is fine even after a
  // failed malloc, as free accepts null.
  if (!ok || (b->buffer = buffer_reader_create(data, size)) == nullptr) {
    free(data);
    return false;
  }
  b->counter.inner = b->buffer;
  b->reader.state = &b->counter;
  if (elf_image_open(&b->reader, &b->image, nullptr) != 0) return false;
  // Function midpoints from the last (largest, usually .symtab) table.
  elf_symbol_table* last = nullptr;
  for (elf_symbol_table* t = b->image->symbol_tables.first; t != nullptr; t = t->next) last = t;
  elf_symbol_index* index = nullptr;
  if (last == nullptr || elf_symbol_index_build(&b->reader, last, &index) != 0) return false;
  b->function_count = index->count;
  for (uint32_t i = 0; i < index->count; i++) {
    const elf_symbol_span& s = index->spans[i];
    // Adding half the distance avoids the overflow that adding both ends could cause near the top
    // of the address range. With value 0x1000 and last 0x101f the result is 0x100f.
    b->pcs.push_back(s.value + (s.last - s.value) / 2);
  }
  // Only plain addresses were copied out, so the index is no longer needed.
  elf_symbol_index_release(index);
  return !b->pcs.empty();
}

// Every pc once per pass, passes until about `budget_ms` went by; ns per call.
template <typename F>
double ns_per_call(const std::vector<target_addr>& pcs, double budget_ms, F call) {
  // pcs must not be empty, or the division at the end has no calls to divide by. The clock is
  // checked after whole passes, so at least one pass runs even with a budget of 0, and a long list
  // can overrun the budget. 50 ms for 1,000,000 calls gives 50 ns.
  double start = now_ms();
  size_t calls = 0;
  do {
    for (target_addr pc : pcs) call(pc);
    calls += pcs.size();
  } while (now_ms() - start < budget_ms);
  return (now_ms() - start) * 1e6 / static_cast<double>(calls);
}

// The path of a library mapped into this process whose name holds `part`.
std::string mapped_library(const char* part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    // The search starts at the first slash, so addresses and permissions cannot match. "/libc.so"
    // also finds "/lib/libc.so.6"; the first match wins, and an empty result is skipped by
    // bench_micro_main.
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      return line.substr(slash);
    }
  }
  return "";
}

void run_image(const std::string& path, double budget_ms) {
  bench_image b;
  if (!open_image(path, &b)) {
    printf("%s: cannot be opened as an image with function symbols\n", path.c_str());
    return;
  }
  const elf_image* image = b.image;
  // The linear lookups cost up to a millisecond each: they, and the
  // comparisons with them, take an even sample of at most 2000 pcs.
  std::vector<target_addr> sample;
  // Division rounded up, which keeps the sample within 2000: 5000 pcs give a stride of 3 and 1667
  // samples, while up to 2000 pcs give a stride of 1.
  size_t stride = (b.pcs.size() + 1999) / 2000;
  for (size_t i = 0; i < b.pcs.size(); i += stride) sample.push_back(b.pcs[i]);

  // Function lookup: both paths must agree.
  size_t differ = 0;
  for (target_addr pc : sample) {
    char *a = nullptr, *l = nullptr;
    target_addr ao = 0, lo = 0;
    int ra = elf_image_find_function(image, pc, &a, &ao);
    int rl = elf_image_find_function_linear(image, pc, &l, &lo);
    // strcmp is reached only when both names are present, because the test before it has already
    // caught one null against one name.
    if (ra != rl || ao != lo || (a == nullptr) != (l == nullptr) ||
        (a != nullptr && strcmp(a, l) != 0)) {
      differ++;
    }
    free(a);
    free(l);
  }
  auto lookup = [&](target_addr pc) {
    char* name = nullptr;
    target_addr offset;
    elf_image_find_function(image, pc, &name, &offset);
    // The name belongs to the caller. Freeing it is part of the measured time, equally in both
    // lambdas.
    free(name);
  };
  auto lookup_linear = [&](target_addr pc) {
    char* name = nullptr;
    target_addr offset;
    elf_image_find_function_linear(image, pc, &name, &offset);
    free(name);
  };
  double indexed_ns = ns_per_call(b.pcs, budget_ms, lookup);
  double linear_ns = ns_per_call(sample, budget_ms, lookup_linear);

  // FDE lookup: the search table against a walk of .eh_frame.
  cfi_index* table = image->eh_frame_cfi;
  cfi_index* walk = nullptr;
  // Without an .eh_frame section walk stays null and the FDE half is skipped below.
  if (image->eh_frame_offset != 0 && image->eh_frame_size != 0) {
    walk = cfi_index_create(&b.reader, image->eh_frame_bias, 0, image->eh_frame_offset,
                            image->eh_frame_size, CFI_KIND_EH_FRAME);
  }
  printf("%s\n", path.c_str());
  printf("  %u function symbols (table used for the pcs), %zu lookups compared: %zu differ\n",
         b.function_count, sample.size(), differ);
  printf("  %-44s %10.1f ns/call\n", "elf_image_find_function (index)", indexed_ns);
  printf("  %-44s %10.1f ns/call  (x%.1f)\n", "elf_image_find_function_linear", linear_ns,
         linear_ns / indexed_ns);
  // From here on walk is ours to release on either way out, while table belongs to the image.
  if (table == nullptr || table->kind != CFI_KIND_EH_FRAME_HDR || walk == nullptr) {
    printf("  no .eh_frame_hdr search table\n");
    if (walk != nullptr) cfi_index_release(walk);
    return;
  }
  size_t found = 0, fde_differ = 0;
  // The FDE at pc, or null.
  auto find = [](cfi_index* index, target_addr pc) {
    fde_record* fde;
    cfi_search_fde(index, pc, &fde);
    return fde;
  };
  for (target_addr pc : sample) {
    fde_record* x = find(table, pc);
    fde_record* y = find(walk, pc);
    found += x != nullptr;
    // The two indexes return separate records, so their start address and instructions are
    // compared, not the pointers.
    if ((x == nullptr) != (y == nullptr) ||
        (x != nullptr && (x->pc_begin != y->pc_begin || x->instructions_start != y->instructions_start))) {
      fde_differ++;
    }
    if (x != nullptr) fde_record_release(x);
    if (y != nullptr) fde_record_release(y);
  }
  // Reads per lookup once the CIEs are cached, as they are after a frame or two.
  b.counter.reads = 0;
  for (target_addr pc : b.pcs) {
    fde_record* x = find(table, pc);
    if (x != nullptr) fde_record_release(x);
  }
  // Worked out before the timing loops, whose lookups go through the same counter.
  double reads = static_cast<double>(b.counter.reads) / static_cast<double>(b.pcs.size());
  auto fde = [&](target_addr pc) {
    fde_record* x = find(table, pc);
    if (x != nullptr) fde_record_release(x);
  };
  auto fde_linear = [&](target_addr pc) {
    fde_record* x = find(walk, pc);
    if (x != nullptr) fde_record_release(x);
  };
  double fde_ns = ns_per_call(b.pcs, budget_ms, fde);
  double fde_linear_ns = ns_per_call(sample, budget_ms, fde_linear);
  printf("  %u FDEs in the search table, %zu of %zu pcs covered, %zu differ from the walk\n",
         table->fde_count, found, sample.size(), fde_differ);
  // A binary search over n entries takes about log2 n steps, so that figure is printed beside the
  // reads: 1024 FDEs give 10.
  printf("  %-44s %10.1f ns/call  %.1f reads/call (log2 n = %.1f)\n",
         "cfi_search_fde, .eh_frame_hdr search table", fde_ns, reads,
         log2(static_cast<double>(table->fde_count)));
  printf("  %-44s %10.1f ns/call  (x%.1f)\n", "cfi_search_fde, linear .eh_frame", fde_linear_ns,
         fde_linear_ns / fde_ns);
  cfi_index_release(walk);
}

}  // namespace

int bench_micro_main(double budget_ms) {
  printf("symbol and FDE lookups over images read into memory; pcs: the middle of every\n"
         "function symbol; times per call, each measured for about %.0f ms\n\n", budget_ms);
  // The C and C++ libraries are the ones mapped into this very process, so their sizes depend on
  // the host.
  std::vector<std::string> paths = {bin_dir() + "/libzv_bench_chain.so",
                                    bin_dir() + "/zv_bench_park", mapped_library("/libc.so"),
                                    mapped_library("/libstdc++.so"),
                                    bin_dir() + "/libzv_bench_many.so"};
  for (const std::string& path : paths) {
    if (!path.empty()) run_image(path, budget_ms);
  }
  return 0;
}
