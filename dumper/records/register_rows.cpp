/*
 * Defines which registers the report shows for the build's address width and how they split into
 * rows, with compile-time checks that the tables agree.
 */
#include "dumper/records/register_rows.h"

#include "dumper/memory/regs_x86.h"

#if TARGET_ADDR_BITS == 64

namespace {

// x86_64 DWARF numbering (the psABI's): rax rdx rcx rbx rsi rdi rbp rsp,
// r8-r15, then rip, the return-address column.
enum : uint8_t {
  kRax = 0, kRdx, kRcx, kRbx, kRsi, kRdi, kRbp, kRsp,
  kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15,
  kRip,
};

// kRip is the highest number, 16, so this one check covers the rest.
static_assert(kRip < REGS_X86_COUNT, "every register has a slot in the set");

}  // namespace

// Rows are consecutive slices of this table: after lengths 4, 2, 4 and 4, the last row starts at
// index 14, rip.
const report_register report_registers[REPORT_REGISTER_COUNT] = {
    {"rax", kRax}, {"rbx", kRbx}, {"rcx", kRcx}, {"rdx", kRdx},
    {"rsi", kRsi}, {"rdi", kRdi},
    {"r8", kR8},   {"r9", kR9},   {"r10", kR10}, {"r11", kR11},
    {"r12", kR12}, {"r13", kR13}, {"r14", kR14}, {"r15", kR15},
    {"rip", kRip}, {"rbp", kRbp}, {"rsp", kRsp},
};
// constexpr lets rows_fit read the lengths during compilation; the header's extern declaration
// keeps the linkage external.
constexpr uint8_t report_row_lengths[REPORT_ROW_COUNT] = {4, 2, 4, 4, 3};

#else

const report_register report_registers[REPORT_REGISTER_COUNT] = {
    {"eax", X86_REG_EAX}, {"ebx", X86_REG_EBX}, {"ecx", X86_REG_ECX}, {"edx", X86_REG_EDX},
    {"edi", X86_REG_EDI}, {"esi", X86_REG_ESI},
    {"ebp", X86_REG_EBP}, {"esp", X86_REG_ESP}, {"eip", X86_REG_EIP},
};
constexpr uint8_t report_row_lengths[REPORT_ROW_COUNT] = {4, 2, 3};

#endif

namespace {

constexpr bool rows_fit() {
  int sum = 0;
  for (uint8_t length : report_row_lengths) {
    // An initializer one entry short leaves a trailing zero, which is refused here.
    if (length == 0 || length > REGISTER_ROW_MAX) return false;
    sum += length;
  }
  return sum == REPORT_REGISTER_COUNT;
}

static_assert(rows_fit(), "the rows take every register once, at most REGISTER_ROW_MAX each");

}  // namespace
