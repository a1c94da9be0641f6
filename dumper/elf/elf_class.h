// The ELF class of the build: the image types and constants the ELF readers
// use. A dumper reads the libraries of processes of its own ABI only, so
// there is one class per build (Elf32 in the i386 build, Elf64 in the
// 64-bit builds) and `elf_class` names it; the readers are written once
// against its members.
#ifndef ZV_DUMPER_ELF_ELF_CLASS_H
#define ZV_DUMPER_ELF_ELF_CLASS_H

#include <elf.h>
#include <stdint.h>

#include "dumper/memory/target_address.h"

struct elf32_class {
  typedef Elf32_Ehdr Ehdr;
  typedef Elf32_Phdr Phdr;
  typedef Elf32_Shdr Shdr;
  typedef Elf32_Sym Sym;
  typedef Elf32_Dyn Dyn;
  typedef Elf32_Nhdr Nhdr;
  static constexpr uint8_t kIdentClass = ELFCLASS32;
  // DT_GNU_HASH bloom filter words are of the class's word size.
  static constexpr uint32_t kBloomWordSize = 4;
  static bool machine_accepted(uint16_t machine) { return machine == EM_386; }
};

struct elf64_class {
  typedef Elf64_Ehdr Ehdr;
  typedef Elf64_Phdr Phdr;
  typedef Elf64_Shdr Shdr;
  typedef Elf64_Sym Sym;
  typedef Elf64_Dyn Dyn;
  typedef Elf64_Nhdr Nhdr;
  static constexpr uint8_t kIdentClass = ELFCLASS64;
  static constexpr uint32_t kBloomWordSize = 8;
  // The machines the 64-bit dumpers serve; the arm64 one also unwinds
  // arm64 snapshots on an x86_64 host.
  static bool machine_accepted(uint16_t machine) {
    return machine == EM_X86_64 || machine == EM_AARCH64;
  }
};

#if TARGET_ADDR_BITS == 64
typedef elf64_class elf_class;
#else
typedef elf32_class elf_class;
#endif

// Every address and offset field of the class fits the target address.
static_assert(sizeof(elf_class::Phdr::p_vaddr) == sizeof(target_addr),
              "the ELF class and the target address type are of one width");

// The symbol type of st_info: the same bits in both classes.
inline uint8_t elf_symbol_type(uint8_t st_info) { return st_info & 0xF; }

#endif
