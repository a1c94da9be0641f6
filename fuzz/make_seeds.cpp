// Writes the fuzz target's seed inputs (layout in elf_cfi_fuzz.cpp):
//   make_seeds DIR                 the hand-made call-frame tables
//   make_seeds DIR FILE PC [PC...] FILE as an ELF image, one seed per pc
// Seeds are named after their content's position in the list, so a second
// run overwrites the first.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "elf_cfi_input.h"
#include "tests/dumper/cfi/cfi_bytes.h"

namespace {

// A stack where the build's processes keep theirs, near the top of user
// space.
#if TARGET_ADDR_BITS == 64
const target_addr kSp = 0x00007FFCBFFF0000ull;
#else
const target_addr kSp = 0xBFFF0000u;
#endif
const uint32_t kWord = TARGET_ADDR_SIZE;
// The stack window: from 64 bytes below sp, 128 words.
const target_addr kStackBase = kSp - 64;
const uint32_t kStackWords = 128;

// A stack whose words return into the function around pc again (so a walk
// through its call-frame rows goes on for several frames), with a frame
// pointer chain every fourth word.
std::vector<uint8_t> stack_for(target_addr pc) {
  std::vector<uint8_t> out(kStackWords * kWord);
  for (uint32_t k = 0; k < kStackWords; ++k) {
    target_addr word = k % 4 == 1 ? kStackBase + kWord * (k + 4) : pc + 2 + (k % 3);
    memcpy(out.data() + kWord * k, &word, kWord);
  }
  return out;
}

bool write_seed(const std::string& path, uint8_t mode, target_addr pc, const uint8_t* data,
                size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  uint8_t header[kHeaderSize];
  header[0] = mode;
  memcpy(header + kInputPcAt, &pc, kWord);
  // Registers of a plausible frame: small numbers, the stack, a frame
  // pointer above it, and the pc looked up, as in a real frame.
  for (uint32_t r = 0; r < kInputRegs; ++r) {
    target_addr value = r + 1;
    if (r == kInputSp) value = kSp;
    if (r == kInputFp) value = kSp + 0x100;
    if (r == kInputPc) value = pc;
    memcpy(header + kInputRegsAt + kWord * r, &value, kWord);
  }
  memcpy(header + kInputWindowAt, &kStackBase, kWord);
  std::vector<uint8_t> stack = stack_for(pc);
  header[kInputWindowSizeAt] = static_cast<uint8_t>(stack.size());
  header[kInputWindowSizeAt + 1] = static_cast<uint8_t>(stack.size() >> 8);
  bool ok = fwrite(header, 1, sizeof(header), f) == sizeof(header) &&
            fwrite(stack.data(), 1, stack.size(), f) == stack.size() &&
            (size == 0 || fwrite(data, 1, size, f) == size);
  return fclose(f) == 0 && ok;
}

enum : uint8_t {
  ADV1 = 0x02, ADV4 = 0x04, OFFSET_EXT = 0x05, UNDEFINED = 0x07, REGISTER = 0x09,
  REMEMBER = 0x0A, RESTORE_STATE = 0x0B, DEF_CFA = 0x0C, DEF_CFA_REG = 0x0D,
  DEF_CFA_OFFSET = 0x0E, DEF_CFA_EXPR = 0x0F, EXPRESSION = 0x10, VAL_EXPRESSION = 0x16,
  SET_LOC = 0x01, ARGS_SIZE = 0x2E,
};
uint8_t advance(int d) { return static_cast<uint8_t>(0x40 | d); }
uint8_t offset(int r) { return static_cast<uint8_t>(0x80 | r); }

struct Table {
  const char* name;
  std::vector<uint8_t> cie;  // initial instructions
  std::vector<uint8_t> fde;  // the FDE's instructions
};

// One CIE and one FDE for [0x1000, 0x2000), as .debug_frame (kind 0) or
// .eh_frame (kind 1, pc-relative sdata4 addresses) placed at reader offset
// `base`.
std::vector<uint8_t> section(const Table& t, uint32_t kind, uint32_t base = 0) {
  bool eh = kind == 1;
  cfi_bytes b;
  size_t cie = b.begin_entry();
  b.u32(eh ? 0 : 0xFFFFFFFFu).u8(1).str(eh ? "zR" : "").uleb(1).sleb(-static_cast<int>(kWord));
  b.u8(static_cast<uint8_t>(kInputPc));
  if (eh) b.uleb(1).u8(0x1B);
  b.raw(t.cie.data(), t.cie.size());
  b.end_entry(cie);
  size_t fde = b.begin_entry();
  size_t pointer = b.pos();
  b.u32(static_cast<uint32_t>(eh ? pointer - cie : cie));
  uint32_t field = static_cast<uint32_t>(b.pos());
  b.u32(eh ? 0x1000 - base - field : 0x1000).u32(0x1000);
  if (eh) b.uleb(0);
  b.raw(t.fde.data(), t.fde.size());
  b.end_entry(fde);
  b.u32(0);  // terminator
  return b.data();
}

// A search table at offset 0 over the .eh_frame form of t that follows it.
std::vector<uint8_t> search_table(const Table& t) {
  const uint32_t hdr_size = 4 + 4 + 4 + 8;  // one row
  std::vector<uint8_t> eh = section(t, 1, hdr_size);
  cfi_bytes b;
  // version; eh_frame_ptr pcrel sdata4; fde_count udata4; table datarel sdata4
  b.u8(1).u8(0x1B).u8(0x03).u8(0x3B);
  b.u32(hdr_size - 4).u32(1);
  // The FDE sits after the CIE: its offset is the CIE's length field + 4.
  uint32_t cie_len;
  memcpy(&cie_len, eh.data(), 4);
  b.u32(0x1000).u32(hdr_size + 4 + cie_len);
  std::vector<uint8_t> out = b.data();
  out.insert(out.end(), eh.begin(), eh.end());
  return out;
}

// The programs over the build's registers: sp, the frame pointer and the
// return-address column (i386 esp, ebp, eip; x86_64 rsp, rbp, rip).
std::vector<Table> tables() {
  const uint8_t sp = static_cast<uint8_t>(kInputSp), fp = static_cast<uint8_t>(kInputFp),
                ra = static_cast<uint8_t>(kInputPc), word = static_cast<uint8_t>(kWord);
  const uint8_t breg_sp = static_cast<uint8_t>(0x70 + sp), breg_fp = static_cast<uint8_t>(0x70 + fp);
  const std::vector<uint8_t> usual = {DEF_CFA, sp, word, offset(ra), 1};
  return {
      {"usual", usual,
       {advance(1), DEF_CFA_OFFSET, static_cast<uint8_t>(2 * word), offset(fp), 2, advance(1),
        DEF_CFA_REG, fp}},
      {"remember", usual,
       {REMEMBER, REMEMBER, advance(2), DEF_CFA_OFFSET, 16, RESTORE_STATE, advance(1),
        RESTORE_STATE, RESTORE_STATE}},
      // def_cfa_expression: breg(sp) +8; the return address by expression
      // breg(sp) 0 deref.
      {"expression", {DEF_CFA_EXPR, 2, breg_sp, 8, EXPRESSION, ra, 3, breg_sp, 0, 0x06},
       {advance(1), VAL_EXPRESSION, fp, 4, breg_fp, 0x7C, 0x31, 0x22}},
      {"registers", usual,
       {OFFSET_EXT, 0xFE, 0xFF, 0x03, 1, REGISTER, 3, 0x7F, UNDEFINED, 0x90, 0x01, SET_LOC,
        0x10, 0x10, 0, 0, ADV1, 4, ADV4, 0, 0, 1, 0, ARGS_SIZE, 16}},
      {"ra_undefined", {DEF_CFA, sp, word, UNDEFINED, ra}, {}},
  };
}

bool write_tables(const std::string& dir) {
  int n = 0;
  for (const Table& t : tables()) {
    for (uint32_t kind = 0; kind < 3; ++kind) {
      std::vector<uint8_t> bytes = kind == 2 ? search_table(t) : section(t, kind);
      std::string path = dir + "/cfi_" + std::to_string(n++) + "_" + t.name;
      if (!write_seed(path, static_cast<uint8_t>(kind + 1), 0x1002, bytes.data(), bytes.size()))
        return false;
    }
  }
  return true;
}

bool write_images(const std::string& dir, const char* file, char** pcs, int count) {
  FILE* f = fopen(file, "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(f);
  std::string base = file;
  base = base.substr(base.find_last_of('/') + 1);
  for (int i = 0; i < count; ++i) {
    target_addr pc = static_cast<target_addr>(strtoull(pcs[i], nullptr, 0));
    std::string path = dir + "/elf_" + base + "_" + std::to_string(i);
    if (!write_seed(path, 0, pc, bytes.data(), bytes.size())) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return write_tables(argv[1]) ? 0 : 1;
  if (argc >= 4) return write_images(argv[1], argv[2], argv + 3, argc - 3) ? 0 : 1;
  fprintf(stderr, "usage: %s DIR [FILE PC...]\n", argv[0]);
  return 2;
}
