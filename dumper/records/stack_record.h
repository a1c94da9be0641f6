// The "stack:" section of one thread: the raw stack from 64 bytes below the
// innermost sp up through the frames, each word annotated with the mapping
// and function it points into.
#ifndef ZV_DUMPER_RECORDS_STACK_RECORD_H
#define ZV_DUMPER_RECORDS_STACK_RECORD_H

#include <stdint.h>

struct frame_list;
struct target_thread;

#define STACK_WORDS_MAX 16
// Slots of the stack section's annotation memory: a thread's stack holds
// the same return addresses and pointers again and again, and each
// annotation costs a map search and a symbol lookup.
#define STACK_ANNOTATION_SLOTS 256

// Reads count words (at most 16) at *cursor from frames->memory and writes one
// line per whole word that came back: a "    #%02d  " label (frame_number
// >= 0, first word only) or nine spaces, address and value as %08x, then
// "  NAME", "!SONAME" and " (FN[+OFF])" as far as the value's mapping, ELF
// and symbol are known. Advances *cursor by 4 per word written; a short read
// drops the rest silently. Returns 0 or the code of the failed write.
int write_stack_words(int fd, const frame_list* frames, uint32_t* cursor, uint32_t count,
                      int frame_number);

// Writes "stack:\n", 16 unlabelled words below frame 0's sp, each frame's
// words up to the next frame's sp (1 to 16 of them) labelled with its index,
// the line "         ........  ........\n" wherever the words do not join,
// and "\n". Nothing (and 0) when the thread's state is not 0 or it has no
// frame_list. Returns 0 or the code of the first failed write.
int write_stack(int fd, const target_thread* thread);

#endif
