// Running out of memory stays apart from "not found" through the FDE
// search, the CFA program, cfi_step and elf_image_step. This binary links
// with malloc and calloc wrapped (CMakeLists.txt), so a test can make the
// unwinder's allocations fail for one call without touching anyone else's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cfi_program.h"
#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/unwind/cfa_row_cache.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "dumper/unwind/image_step.h"

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_calloc(size_t count, size_t size);

namespace {

bool g_fail_malloc = false;
bool g_fail_calloc = false;

// Fails one kind of allocation while it lives.
struct failing {
  explicit failing(bool* flag) : flag_(flag) { *flag_ = true; }
  ~failing() { *flag_ = false; }

 private:
  bool* flag_;
};

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  return g_fail_malloc ? nullptr : __real_malloc(size);
}

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  return g_fail_calloc ? nullptr : __real_calloc(count, size);
}

namespace {

int step_at(cfi_index* index, uint32_t pc) {
  regs_x86 regs = frame_regs();
  bool finished;
  return cfi_step(index, g_mem.reader(), &regs, pc, &finished);
}

int program_at(cfi_index* index, uint32_t pc) {
  fde_record* fde;
  if (cfi_search_fde(index, pc, &fde) != 0) return -1;
  cfa_row row;
  int rc;
  {
    failing no_malloc(&g_fail_malloc);
    failing no_calloc(&g_fail_calloc);
    rc = cfa_program_run(index, fde, pc, &row);
  }
  rule_row_release(&row);
  fde_record_release(fde);
  return rc;
}

// The records of the search: the CIE's before it is cached, the FDE's
// every time. Only a pc no FDE covers is "not found".
TEST(UnwindAllocFailure, SearchTellsNoMemoryFromNotFound) {
  Program p;
  p.cie = {DEF_CFA, 4, 4};  // the return address is the frame's eip
  Cfi cfi(p);
  fde_record* fde = nullptr;
  {
    failing no_calloc(&g_fail_calloc);
    EXPECT_EQ(cfi_search_fde(cfi.index, kPcBegin, &fde), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(fde, nullptr);
    // The CIE is parsed before the range is known: without it nothing can
    // be said about any pc.
    EXPECT_EQ(cfi_search_fde(cfi.index, kPcBegin - 1, &fde), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(step_at(cfi.index, kPcBegin), ZV_ERR_NO_MEMORY);
  }
  ASSERT_EQ(step_at(cfi.index, kPcBegin), 0);  // caches the CIE, and keeps the row
  {
    // A row kept from an earlier step needs no memory to step again.
    failing no_calloc(&g_fail_calloc);
    EXPECT_EQ(step_at(cfi.index, kPcBegin), 0);
  }
  cfa_row_cache_clear();
  {
    failing no_calloc(&g_fail_calloc);
    EXPECT_EQ(cfi_search_fde(cfi.index, kPcBegin, &fde), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(fde, nullptr);
    EXPECT_EQ(cfi_search_fde(cfi.index, kPcBegin - 1, &fde), ZV_ERR_NOT_FOUND);
    EXPECT_EQ(step_at(cfi.index, kPcBegin), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(step_at(cfi.index, kPcBegin - 1), ZV_ERR_NOT_FOUND);
  }
  ASSERT_EQ(cfi_search_fde(cfi.index, kPcBegin, &fde), 0);
  fde_record_release(fde);
}

// The program's allocations: a register table for many high registers
// (calloc), a saved row beyond the inline remember slots (malloc, which the
// FDE search does not use, so cfi_step shows the program's own failure).
TEST(UnwindAllocFailure, ProgramReportsNoMemory) {
  Program many_high;
  many_high.cie = {DEF_CFA, 4, 4};
  for (uint8_t r = 20; r < 20 + RULE_ROW_SPARSE_INLINE + 1; ++r) {
    many_high.fde.insert(many_high.fde.end(), {UNDEFINED, r});
  }
  Cfi high(many_high);
  EXPECT_EQ(program_at(high.index, kPcBegin), ZV_ERR_NO_MEMORY);
  EXPECT_EQ(step_at(high.index, kPcBegin), 0);

  Program deep;
  deep.cie = {DEF_CFA, 4, 4};
  deep.fde.assign(CFA_REMEMBER_INLINE + 1, REMEMBER);
  Cfi cfi(deep);
  EXPECT_EQ(program_at(cfi.index, kPcBegin), ZV_ERR_NO_MEMORY);
  {
    failing no_malloc(&g_fail_malloc);
    EXPECT_EQ(step_at(cfi.index, kPcBegin), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(step_at(cfi.index, kPcBegin - 1), ZV_ERR_NOT_FOUND);
  }
  EXPECT_EQ(step_at(cfi.index, kPcBegin), 0);
}

TEST(UnwindAllocFailure, ImageStepSaysNoMemoryWhenNoTableCouldStep) {
  Program p;
  p.cie = {DEF_CFA, 4, 4};
  Cfi eh_frame(p, CFI_KIND_EH_FRAME);
  elf_image image{};
  image.eh_frame_cfi = eh_frame.index;
  regs_x86 regs = frame_regs();
  bool finished;
  {
    failing no_calloc(&g_fail_calloc);
    EXPECT_EQ(elf_image_step(&image, g_mem.reader(), kPcBegin, &regs, &finished), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(regs.r[X86_REG_ESP], frame_regs().r[X86_REG_ESP]);
  }
  EXPECT_EQ(elf_image_step(&image, g_mem.reader(), kPcBegin - 1, &regs, &finished), ZV_ERR_MISSING);
  EXPECT_EQ(elf_image_step(&image, g_mem.reader(), kPcBegin, &regs, &finished), 0);
}

}  // namespace
