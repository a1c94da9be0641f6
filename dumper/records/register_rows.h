// The registers the report shows, by build: the rows of the registers
// record and, in the same order, the registers memory near looks around.
// Only the crashed process's architecture decides them, so they are a
// property of the binary like the address width; the architecture
// descriptor of the memory floor is to carry them, and these tables then
// give way to it.
#ifndef ZV_DUMPER_RECORDS_REGISTER_ROWS_H
#define ZV_DUMPER_RECORDS_REGISTER_ROWS_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

// Registers on one line of the registers record.
#define REGISTER_ROW_MAX 4
// A name is padded to this many characters before its value ("r8  ").
#define REGISTER_NAME_WIDTH 3

#if TARGET_ADDR_BITS == 64
// x86_64: rax rbx rcx rdx / rsi rdi / r8-r11 / r12-r15 / rip rbp rsp.
#define REPORT_ROW_COUNT 5
#define REPORT_REGISTER_COUNT 17
#else
// i386: eax ebx ecx edx / edi esi / ebp esp eip.
#define REPORT_ROW_COUNT 3
#define REPORT_REGISTER_COUNT 9
#endif

struct report_register {
  const char* name;
  uint8_t slot;  // DWARF register number: the slot in the register set
};

// The registers in the report's order: row after row, and memory near's.
extern const report_register report_registers[REPORT_REGISTER_COUNT];
// How many of them each row of the registers record takes, in order.
extern const uint8_t report_row_lengths[REPORT_ROW_COUNT];

#endif
