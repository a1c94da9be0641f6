/* The old platform C library keeps the abort message behind two pointers:
 * the exported __abort_message_ptr holds the address of the library's
 * pointer to the record (uint32 size, then the message). */
#include <stddef.h>

void* fake_abort_message_slot = NULL;
void** __abort_message_ptr = &fake_abort_message_slot;

/* The slot to fill, so that the test needs no dlsym. */
void** fake_abort_libc_slot(void) { return &fake_abort_message_slot; }
