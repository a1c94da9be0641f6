/* The old platform C library keeps the abort message behind two pointers:
 * the exported __abort_message_ptr holds the address of the library's
 * pointer to the record (a size_t size, then the message). */
#include <stddef.h>

void* fake_abort_message_slot = NULL;
void** __abort_message_ptr = &fake_abort_message_slot;

/* The slot to fill, so that the test needs no dlsym. */
void** fake_abort_libc_slot(void) { return &fake_abort_message_slot; }

/* Where the symbol's value points. The test asks here instead of naming the
 * variable: a reference from a position-independent x86_64 executable would
 * give it a copy of its own (a copy relocation), which the library's symbol
 * value does not point to. */
void*** fake_abort_libc_pointer(void) { return &__abort_message_ptr; }
