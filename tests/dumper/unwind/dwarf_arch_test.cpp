// The unwinder at the build's address width and by the architecture
// descriptor: expressions whose values, dereferences and shifts are of the
// address width, and one step per architecture of the build whose saved
// registers are address-sized words and whose caller's pc and CFA land in
// the descriptor's slots. The i386 build runs these as well as the i386
// tables of dwarf_op_test and dwarf_cfa_test; the 64-bit builds run them
// for x86_64 and arm64.
#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "dumper/unwind/dwarf_op.h"
#include "cfi_program.h"
#include "pattern_memory.h"
#include "tests/dumper/cfi/cfi_bytes.h"

namespace {

constexpr bool kWide = TARGET_ADDR_SIZE == 8;
const target_addr kSp = kChildMem + 0x100;
// A word above 2^32 where the build has room for one: a saved register cut
// to 32 bits shows.
const target_addr kSavedPc = static_cast<target_addr>(0x0000123456789ABCull);
const target_addr kSavedFp = static_cast<target_addr>(0x00007FFF00001230ull);

class DwarfArch : public ::testing::Test {
 protected:
  void SetUp() override { g_mem.start(); }
  void TearDown() override { g_mem.stop(); }
};

// The build's architectures.
std::vector<const arch_desc*> build_archs() {
  std::vector<const arch_desc*> out;
  for (uint16_t machine : {3, 62, 183}) {
    if (const arch_desc* arch = arch_desc_for_machine(machine)) out.push_back(arch);
  }
  return out;
}

// The frame pointer's DWARF number: callee-saved on all three.
uint8_t fp_reg(const arch_desc* arch) {
  switch (arch->e_machine) {
    case 3: return 5;    // ebp
    case 62: return 6;   // rbp
    default: return 29;  // x29
  }
}

struct Outcome {
  int rc;
  target_addr value;
};

Outcome eval(const std::vector<uint8_t>& expr, const arch_desc* arch = arch_desc_own()) {
  cfi_bytes b;
  b.at(0x10, 0x96).raw(expr.data(), expr.size());
  mem_reader* reader = b.reader();
  cfi_index* index = cfi_index_create(reader, 0, 0, 0, static_cast<uint32_t>(b.pos()),
                                      CFI_KIND_EH_FRAME);
  target_regs regs;
  for (uint32_t i = 0; i < TARGET_REGS_COUNT; ++i) regs.r[i] = 0x100u * (i + 1);
  Outcome out = {0, 0};
  out.rc = dwarf_eval_expression(index, g_mem.reader(), &regs, 0x10,
                                 0x10 + static_cast<uint32_t>(expr.size()), nullptr, &out.value,
                                 arch);
  cfi_index_release(index);
  cfi_bytes_free(reader);
  return out;
}

std::vector<uint8_t> u64_bytes(uint8_t op, uint64_t v) {
  std::vector<uint8_t> out = {op};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DwarfArch, ExpressionsComputeInTheAddressWidth) {
  // The word at kChildMem + 0x808 is 0xAABBCCDD; the one after it the
  // pattern's 0x5000080C.
  const uint64_t low = 0xAABBCCDDu;
  const uint64_t pair = 0x5000080CAABBCCDDull;
  const target_addr all_ones = TARGET_ADDR_MAX;
  std::vector<uint8_t> at808 = {0x0C, 0x08, 0x08, 0x00, 0x0A};  // const4u kChildMem + 0x808
  struct Case {
    const char* what;
    std::vector<uint8_t> expr;
    int rc;
    target_addr value;
  } cases[] = {
      {"const8u keeps what fits", u64_bytes(0x0E, 0x1122334455667788ull), 0,
       static_cast<target_addr>(0x1122334455667788ull)},
      {"0 - 1 is all ones", {0x30, 0x31, 0x1C}, 0, all_ones},
      {"shl by 63 wraps its count at the width", {0x31, 0x08, 63, 0x24}, 0,
       static_cast<target_addr>(kWide ? 0x8000000000000000ull : 0x80000000u)},
      {"shra keeps the sign", {0x09, 0xF0, 0x32, 0x26}, 0, all_ones - 3},
      {"signed division", {0x09, 0xF8, 0x32, 0x1B}, 0, all_ones - 3},
      {"lt is signed", {0x09, 0xFF, 0x30, 0x2D}, 0, 1},
      {"abs of -5", {0x09, 0xFB, 0x19}, 0, 5},
      {"deref reads an address-sized word", cat(at808, {0x06}), 0,
       static_cast<target_addr>(kWide ? pair : low)},
      {"deref_size 4", cat(at808, {0x94, 4}), 0, static_cast<target_addr>(low)},
      {"deref_size 5", cat(at808, {0x94, 5}), kWide ? 0 : ZV_ERR_BAD_DATA,
       static_cast<target_addr>(kWide ? 0x0CAABBCCDDull : 0)},
      {"deref_size 8", cat(at808, {0x94, 8}), kWide ? 0 : ZV_ERR_BAD_DATA,
       static_cast<target_addr>(kWide ? pair : 0)},
      {"deref_size 9", cat(at808, {0x94, 9}), ZV_ERR_BAD_DATA, 0},
      {"deref of the last word before the hole", {0x0C, 0x00, 0x10, 0x00, 0x0A, 0x08,
                                                  static_cast<uint8_t>(TARGET_ADDR_SIZE), 0x1C,
                                                  0x06},
       0, static_cast<target_addr>(kWide ? 0x50000FFC50000FF8ull : 0x50000FFCu)},
      {"deref across the hole", {0x0C, 0x00, 0x10, 0x00, 0x0A, 0x31, 0x1C, 0x06}, ZV_ERR_MISSING,
       0},
  };
  for (const Case& c : cases) {
    Outcome got = eval(c.expr);
    EXPECT_EQ(got.rc, c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(got.value, c.value) << c.what;
    }
  }
}

TEST_F(DwarfArch, ExpressionsNameOnlyTheRegistersRulesReach) {
  for (const arch_desc* arch : build_archs()) {
    SCOPED_TRACE(arch->abi);
    const uint32_t last = arch->register_count - 1;
    // DW_OP_bregx last 0: register slot `last` holds 0x100 * (last + 1).
    Outcome got = eval({0x92, static_cast<uint8_t>(last), 0}, arch);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.value, 0x100u * (last + 1));
    EXPECT_EQ(eval({0x92, static_cast<uint8_t>(last + 1), 0}, arch).rc, ZV_ERR_BAD_DATA);
    // The pc is a register expressions may name.
    EXPECT_EQ(eval({0x92, arch->pc_reg, 0}, arch).value, 0x100u * (arch->pc_reg + 1));
  }
}

target_regs start_regs(const arch_desc* arch) {
  target_regs regs;
  for (uint32_t i = 0; i < TARGET_REGS_COUNT; ++i) regs.r[i] = 0x1000u * (i + 1);
  regs.r[arch->sp_reg] = kSp;
  regs.r[arch->pc_reg] = kPcBegin + 0x10;
  return regs;
}

// def_cfa sp + 2 words; the return address at CFA - 1 word, the frame
// pointer at CFA - 2 words (DW_CFA_offset with data alignment -size).
std::vector<uint8_t> usual_cie(const arch_desc* arch) {
  return {0x0C, arch->sp_reg, static_cast<uint8_t>(2 * TARGET_ADDR_SIZE),
          static_cast<uint8_t>(0x80 | arch->ra_reg), 1, 0x05, fp_reg(arch), 2};
}

TEST_F(DwarfArch, AStepReadsAddressSizedWordsIntoTheDescriptorsSlots) {
  for (const arch_desc* arch : build_archs()) {
    SCOPED_TRACE(arch->abi);
    g_mem.memory.set_word(kSp + TARGET_ADDR_SIZE, kSavedPc);
    g_mem.memory.set_word(kSp, kSavedFp);
    Cfi cfi(arch_program(arch->ra_reg, usual_cie(arch), {}, {}), CFI_KIND_EH_FRAME);
    target_regs regs = start_regs(arch);
    const target_regs before = regs;
    bool finished = true;
    ASSERT_EQ(cfi_step(cfi.index, g_mem.reader(), &regs, kPcBegin + 0x10, &finished, arch), 0);
    EXPECT_FALSE(finished);
    EXPECT_EQ(regs.r[arch->pc_reg], kSavedPc);
    EXPECT_EQ(regs.r[arch->sp_reg], kSp + 2 * TARGET_ADDR_SIZE);
    EXPECT_EQ(regs.r[fp_reg(arch)], kSavedFp);
    for (uint32_t i = 0; i < TARGET_REGS_COUNT; ++i) {
      if (i == arch->pc_reg || i == arch->sp_reg || i == fp_reg(arch) || i == arch->ra_reg) {
        continue;
      }
#if TARGET_ADDR_BITS == 64
      // The sign state is the row's own: no negate_ra_state, not signed.
      if (arch->pointer_auth && i == ARM64_REG_RA_SIGN_STATE) {
        EXPECT_EQ(regs.r[i], 0u);
        continue;
      }
#endif
      EXPECT_EQ(regs.r[i], before.r[i]) << i;
    }
  }
}

TEST_F(DwarfArch, RulesBeyondTheArchitecturesRegistersAreNotApplied) {
  for (const arch_desc* arch : build_archs()) {
    SCOPED_TRACE(arch->abi);
    g_mem.memory.set_word(kSp + TARGET_ADDR_SIZE, kSavedPc);
    const uint8_t beyond = arch->register_count;
    // The first register past the architecture's saved far outside memory:
    // applying it would fail the step.
    std::vector<uint8_t> fde = {0x05, beyond, 0x7F};
    if (beyond < 64) fde = {static_cast<uint8_t>(0x80 | beyond), 0x7F};
    Cfi cfi(arch_program(arch->ra_reg, usual_cie(arch), {}, fde), CFI_KIND_EH_FRAME);
    target_regs regs = start_regs(arch);
    bool finished = true;
    EXPECT_EQ(cfi_step(cfi.index, g_mem.reader(), &regs, kPcBegin + 0x10, &finished, arch), 0);
    EXPECT_EQ(regs.r[arch->pc_reg], kSavedPc);

    // As a CFA register it is out of range.
    Cfi by_beyond(arch_program(arch->ra_reg, {DEF_CFA, beyond, 8}, {}, {}), CFI_KIND_EH_FRAME);
    regs = start_regs(arch);
    EXPECT_EQ(cfi_step(by_beyond.index, g_mem.reader(), &regs, kPcBegin + 0x10, &finished, arch),
              ZV_ERR_RANGE);
  }
}

TEST_F(DwarfArch, NegateRaStateIsAnInstructionOnlyWithPointerAuthentication) {
  EXPECT_EQ(dwarf_cfa_name(0x2D), nullptr);
  for (const arch_desc* arch : build_archs()) {
    SCOPED_TRACE(arch->abi);
    g_mem.memory.set_word(kSp + TARGET_ADDR_SIZE, kSavedPc);
    Cfi cfi(arch_program(arch->ra_reg, usual_cie(arch), {}, {0x2D, 0x41, 0x2D}),
            CFI_KIND_EH_FRAME);
    fde_record* fde = nullptr;
    ASSERT_EQ(cfi_search_fde(cfi.index, kPcBegin + 0x10, &fde), 0);
    cfa_row row;
    EXPECT_EQ(cfa_program_run(cfi.index, fde, kPcBegin + 0x10, &row, arch),
              arch->pointer_auth ? 0 : ZV_ERR_BAD_DATA);
    rule_row_release(&row);
    fde_record_release(fde);
    target_regs regs = start_regs(arch);
    bool finished = true;
    EXPECT_EQ(cfi_step(cfi.index, g_mem.reader(), &regs, kPcBegin + 0x10, &finished, arch),
              arch->pointer_auth ? 0 : ZV_ERR_NOT_FOUND);
    if (arch->pointer_auth) {
      EXPECT_EQ(regs.r[arch->pc_reg], kSavedPc);
    }
  }
  // No x86 descriptor has pointer authentication; arm64's has.
  for (const arch_desc* arch : build_archs()) {
    EXPECT_EQ(arch->pointer_auth, arch->e_machine == 183) << arch->abi;
  }
}

}  // namespace
