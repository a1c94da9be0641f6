// The platform unwinder libraries that the self-crash report prefers to the
// runtime's own unwinder: "libcorkscrew.so" on API levels 16 to 20 and
// "libunwind.so" on 21 to 23. Loaded once by name, before the self-crash
// guard is installed, and read-only afterwards (the signal handler reads the
// handles and slots below).
//
// The declarations are our own, from the calls the self-crash report makes;
// the libraries' inner layouts (map list, cursor) are opaque to us.
#ifndef ZV_DUMPER_PLATFORM_UNWINDER_H
#define ZV_DUMPER_PLATFORM_UNWINDER_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// libcorkscrew's frame record: word 0 is the absolute pc.
struct corkscrew_frame {
  uintptr_t absolute_pc;
  uintptr_t stack_top;
  size_t stack_size;
};

// libcorkscrew's symbol record.
struct corkscrew_symbol {
  uintptr_t relative_pc;           // pc relative to its mapping
  uintptr_t relative_symbol_addr;  // symbol start relative to its mapping, 0 when unknown
  char* map_name;                  // file of the mapping, may be null or empty
  char* symbol_name;               // may be null or empty
  char* demangled_name;
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(corkscrew_frame) == 12, "libcorkscrew i386 frame record");
static_assert(sizeof(corkscrew_symbol) == 20, "libcorkscrew i386 symbol record");
#endif

// Returns the number of frames stored (at most max_depth), 0 or less: none.
typedef ssize_t (*corkscrew_unwind_backtrace_signal_arch_fn)(siginfo_t* info, void* context,
                                                             const void* map_list,
                                                             corkscrew_frame* frames,
                                                             size_t ignore_depth,
                                                             size_t max_depth);
// Returns the process's map list, null on failure.
typedef void* (*corkscrew_acquire_my_map_info_list_fn)();
typedef void (*corkscrew_release_my_map_info_list_fn)(void* map_list);
// Fills one symbol record per frame.
typedef void (*corkscrew_get_backtrace_symbols_fn)(const corkscrew_frame* frames, size_t count,
                                                   corkscrew_symbol* symbols);
typedef void (*corkscrew_free_backtrace_symbols_fn)(corkscrew_symbol* symbols, size_t count);

// The five slots in lookup order; release and free may stay null.
struct corkscrew_functions {
  corkscrew_unwind_backtrace_signal_arch_fn unwind_backtrace_signal_arch;
  corkscrew_acquire_my_map_info_list_fn acquire_my_map_info_list;
  corkscrew_release_my_map_info_list_fn release_my_map_info_list;
  corkscrew_get_backtrace_symbols_fn get_backtrace_symbols;
  corkscrew_free_backtrace_symbols_fn free_backtrace_symbols;
};

// The blocks the self-crash report allocates for libunwind, zero-filled,
// each as large as the largest of the libraries it may meet, so that none
// reads or writes past them. Hard-coded, since the dumper is built without
// libunwind's headers; a test checks them against Debian's i386 ones.
//
// Cursor: 508 bytes, what the platform's i386 libunwind takes; Debian's
// unw_cursor_t is the same 127 words (UNW_TDEP_CURSOR_LEN).
#define LIBUNWIND_CURSOR_SIZE 508
// Context: Android's i386 ucontext is 228 bytes, and those are what the
// report copies from the signal's context (its registers, fpstate pointer
// and signal mask come first). Debian's unw_context_t
// is glibc's i386 ucontext_t, 364 bytes (a 128-byte sigset_t, the saved FPU
// state and the shadow stack words follow the registers); the rest of the
// block stays zero.
#define LIBUNWIND_CONTEXT_COPY_SIZE 228
#define LIBUNWIND_GLIBC_CONTEXT_SIZE 364
#define LIBUNWIND_CONTEXT_SIZE                                \
  (LIBUNWIND_GLIBC_CONTEXT_SIZE > LIBUNWIND_CONTEXT_COPY_SIZE \
       ? LIBUNWIND_GLIBC_CONTEXT_SIZE                         \
       : LIBUNWIND_CONTEXT_COPY_SIZE)
// libunwind's i386 register number of eip.
#define LIBUNWIND_X86_EIP 8

// Negative: failure.
typedef int (*libunwind_init_local_fn)(void* cursor, void* context);
// Negative: failure.
typedef int (*libunwind_get_reg_fn)(void* cursor, int reg, uint32_t* value);
// Greater than 0 while there is a caller frame.
typedef int (*libunwind_step_fn)(void* cursor);

struct libunwind_functions {
  libunwind_init_local_fn init_local;  // _Ux86_init_local
  libunwind_get_reg_fn get_reg;        // _Ux86_get_reg
  libunwind_step_fn step;              // _Ux86_step
};

// Set only while the library and all of its required functions were found;
// the slots are null whenever their handle is.
extern void* corkscrew_handle;
extern corkscrew_functions corkscrew_fns;
extern void* libunwind_handle;
extern libunwind_functions libunwind_fns;

enum platform_unwinder_kind {
  PLATFORM_UNWINDER_NONE = 0,
  PLATFORM_UNWINDER_CORKSCREW = 1,
  PLATFORM_UNWINDER_LIBUNWIND = 2,
};

// Loads the library that fits api_level (16-20: "libcorkscrew.so", needs
// unwind_backtrace_signal_arch, acquire_my_map_info_list and
// get_backtrace_symbols; 21-23: "libunwind.so", needs all three functions)
// and fills its handle and slots. An incomplete library is closed again.
// Returns the platform_unwinder_kind now loaded. A missing or incomplete
// library is not an error and is not logged: the report then uses the
// runtime's unwinder. The 64-bit builds load nothing and always return
// PLATFORM_UNWINDER_NONE. Call once, before install_self_crash_guard().
int load_platform_unwinder(int api_level);

#endif
