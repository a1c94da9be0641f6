// Hand-built call-frame sections for the interpreter tests: one CIE and one
// FDE, in .debug_frame or .eh_frame form, served by a buffer reader whose
// step reads memory from the pattern memory. The i386 tables write their
// programs in i386 registers; the others name the architecture's return
// column and CIE prologue (arch_program).
#ifndef ZV_TESTS_DWARF_CFI_PROGRAM_H
#define ZV_TESTS_DWARF_CFI_PROGRAM_H

#include <stdint.h>

#include <vector>

#include "dumper/cfi/cfi_index.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/memory/target_address.h"
#include "pattern_memory.h"
#include "tests/dumper/cfi/cfi_bytes.h"

inline const uint32_t kPcBegin = 0x1000;
inline const uint32_t kPcRange = 0x100000;
inline const uint32_t kEsp = kChildMem + 0x100;
inline const uint32_t kEbp = kChildMem + 0x200;

// CFA instructions used below.
enum : uint8_t {
  NOP = 0x00, SET_LOC = 0x01, ADV1 = 0x02, ADV2 = 0x03, ADV4 = 0x04, OFFSET_EXT = 0x05,
  RESTORE_EXT = 0x06, UNDEFINED = 0x07, SAME_VALUE = 0x08, REGISTER = 0x09, REMEMBER = 0x0A,
  RESTORE_STATE = 0x0B, DEF_CFA = 0x0C, DEF_CFA_REG = 0x0D, DEF_CFA_OFFSET = 0x0E,
  DEF_CFA_EXPR = 0x0F, EXPRESSION = 0x10, OFFSET_EXT_SF = 0x11, DEF_CFA_SF = 0x12,
  DEF_CFA_OFFSET_SF = 0x13, VAL_OFFSET = 0x14, VAL_OFFSET_SF = 0x15, VAL_EXPRESSION = 0x16,
  ARGS_SIZE = 0x2E, NEG_OFFSET_EXT = 0x2F,
};
inline uint8_t ADVANCE(int d) { return static_cast<uint8_t>(0x40 | d); }
inline uint8_t OFFSET(int r) { return static_cast<uint8_t>(0x80 | r); }
inline uint8_t RESTORE(int r) { return static_cast<uint8_t>(0xC0 | r); }

// def_cfa esp+4; eip at CFA-4.
inline const std::vector<uint8_t> kUsualCie = {DEF_CFA, 4, 4, OFFSET(8), 1};

struct Program {
  std::vector<uint8_t> cie = kUsualCie;
  std::vector<uint8_t> fde;
  uint64_t code_align = 1;
  int64_t data_align = -4;
  uint8_t ra = 8;
  uint32_t pc_begin = kPcBegin;
};

// A program in another architecture's terms, in .eh_frame form: its
// return-address column, a data alignment of one address-sized word, and
// the CIE's prologue (the rules every FDE starts from) before `cie`.
inline Program arch_program(uint8_t ra, const std::vector<uint8_t>& prologue,
                            const std::vector<uint8_t>& cie, const std::vector<uint8_t>& fde) {
  Program p;
  p.cie = prologue;
  p.cie.insert(p.cie.end(), cie.begin(), cie.end());
  p.fde = fde;
  p.data_align = -static_cast<int64_t>(TARGET_ADDR_SIZE);
  p.ra = ra;
  return p;
}

// One section holding one CIE and one FDE for [pc_begin, pc_begin + kPcRange).
struct Cfi {
  explicit Cfi(const Program& p, uint32_t kind = CFI_KIND_DEBUG_FRAME) {
    bool eh = kind == CFI_KIND_EH_FRAME;
    size_t cie = b.begin_entry();
    b.u32(eh ? 0 : 0xFFFFFFFFu).u8(1).str(eh ? "zR" : "").uleb(p.code_align).sleb(p.data_align);
    b.u8(p.ra);
    if (eh) b.uleb(1).u8(0x1B);  // pc-relative sdata4 addresses
    b.raw(p.cie.data(), p.cie.size());
    b.end_entry(cie);
    size_t fde = b.begin_entry();
    size_t pointer = b.pos();
    b.u32(static_cast<uint32_t>(eh ? pointer - cie : cie));
    uint32_t field = static_cast<uint32_t>(b.pos());
    b.u32(eh ? p.pc_begin - field : p.pc_begin).u32(kPcRange);
    if (eh) b.uleb(0);
    b.raw(p.fde.data(), p.fde.size());
    b.end_entry(fde);
    reader = b.reader();
    index = cfi_index_create(reader, 0, 0, 0, static_cast<uint32_t>(b.pos()), kind);
  }
  ~Cfi() {
    cfi_index_release(index);
    cfi_bytes_free(reader);
  }
  cfi_bytes b;
  mem_reader* reader;
  cfi_index* index;
};

#if TARGET_ADDR_BITS == 32
// The registers the i386 tables start from.
inline regs_x86 frame_regs() {
  regs_x86 r;
  for (uint32_t i = 0; i < REGS_X86_COUNT; ++i) r.r[i] = 0x1000u * (i + 1);
  r.r[X86_REG_ESP] = kEsp;
  r.r[X86_REG_EBP] = kEbp;
  r.r[X86_REG_EIP] = kPcBegin;
  return r;
}
#endif

#endif
