// NUL-terminated strings of an ELF image, read in short pieces up to their
// terminator, so that a string never has to fit a guessed length.
#ifndef ZV_DUMPER_ELF_ELF_STRING_H
#define ZV_DUMPER_ELF_ELF_STRING_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

struct mem_reader;

// Copies the string at reader `offset`, terminator included, into buffer.
// 0 on success; ZV_ERR_NO_ROOM when no NUL came within the smaller of
// buffer_size and limit bytes (the buffer then holds no terminator);
// ZV_ERR_MISSING when a read failed. Never reads past limit; bytes of the
// buffer after the terminator are not defined.
int elf_read_string(const mem_reader* reader, target_addr offset, char* buffer, uint32_t buffer_size,
                    target_addr limit);

#endif
