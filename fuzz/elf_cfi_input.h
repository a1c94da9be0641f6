// The input layout of the ELF and call-frame fuzz target, shared with the
// program that writes its seeds: the widths and register numbers are the
// build's (i386: 4-byte words, eax..eip; x86_64: 8-byte words, rax..rip).
#ifndef ZV_FUZZ_ELF_CFI_INPUT_H
#define ZV_FUZZ_ELF_CFI_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include "dumper/memory/target_address.h"

// DWARF numbers of the registers a frame starts from; an input sets every
// register from 0 up to the pc.
#if TARGET_ADDR_BITS == 64
const uint32_t kInputSp = 7;   // rsp
const uint32_t kInputFp = 6;   // rbp
const uint32_t kInputPc = 16;  // rip, the return-address column
#else
const uint32_t kInputSp = 4;  // esp
const uint32_t kInputFp = 5;  // ebp
const uint32_t kInputPc = 8;  // eip, the return-address column
#endif
const uint32_t kInputRegs = kInputPc + 1;

// mode, pc, the registers, the stack window's address, its length (2 bytes).
const size_t kInputPcAt = 1;
const size_t kInputRegsAt = kInputPcAt + TARGET_ADDR_SIZE;
const size_t kInputWindowAt = kInputRegsAt + kInputRegs * TARGET_ADDR_SIZE;
const size_t kInputWindowSizeAt = kInputWindowAt + TARGET_ADDR_SIZE;
const size_t kHeaderSize = kInputWindowSizeAt + 2;  // 47 in i386, 155 in x86_64

#endif
