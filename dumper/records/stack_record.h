// The "stack:" section of one thread: the raw stack from 16 words below the
// innermost sp up through the frames, each word annotated with the mapping
// and function it points into, as gathered (thread_snapshot.h).
#ifndef ZV_DUMPER_RECORDS_STACK_RECORD_H
#define ZV_DUMPER_RECORDS_STACK_RECORD_H

#include <stdint.h>

struct stack_data;

// Writes the lines of [first, first + count) of the stack, one per line: a
// "    #%02d  " label (a frame number) or nine spaces, address and value as
// address_text.h writes them (%08x in the i386 build), then the
// annotation, the line cut at STACK_LINE_SIZE with its newline; a gap line
// as "         ........  ........" (16 dots a column in the 64-bit builds).
// Returns 0 or the code of the failed write.
int write_stack_lines(int fd, const stack_data* stack, uint32_t first, uint32_t count);

// Writes "stack:\n", every line of the stack and "\n". Returns 0 or the
// code of the first failed write.
int write_stack(int fd, const stack_data* stack);

#endif
