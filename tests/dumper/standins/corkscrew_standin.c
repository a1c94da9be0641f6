/* A stand-in "libcorkscrew.so" for the self-crash tests: exports the names
 * the dumper looks up and answers with fixed, recognisable frames. Each call
 * is noted on standard error so the tests can see which ones were made.
 * STANDIN_NO_FREE / STANDIN_NO_SYMBOLS build the incomplete variants.
 * Environment: STANDIN_FRAMES (frames reported, default 4), STANDIN_NO_MAPS
 * (acquire fails). */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef struct {
  uintptr_t absolute_pc;
  uintptr_t stack_top;
  size_t stack_size;
} frame_record;

typedef struct {
  uintptr_t relative_pc;
  uintptr_t relative_symbol_addr;
  char* map_name;
  char* symbol_name;
  char* demangled_name;
} symbol_record;

static size_t g_frames = 4;
static int g_no_maps = 0;
static int g_map_list;

__attribute__((constructor)) static void configure(void) {
  const char* frames = getenv("STANDIN_FRAMES");
  if (frames != NULL) g_frames = (size_t)strtoul(frames, NULL, 10);
  g_no_maps = getenv("STANDIN_NO_MAPS") != NULL;
}

static void note(const char* text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

void* acquire_my_map_info_list(void) {
  note("corkscrew: acquire\n");
  return g_no_maps ? NULL : &g_map_list;
}

void release_my_map_info_list(void* list) {
  note(list == &g_map_list ? "corkscrew: release\n" : "corkscrew: release of a foreign list\n");
}

ssize_t unwind_backtrace_signal_arch(siginfo_t* info, void* context, const void* list,
                                     frame_record* frames, size_t ignore_depth,
                                     size_t max_depth) {
  note("corkscrew: unwind\n");
  if (info == NULL || context == NULL || list != &g_map_list || ignore_depth != 0 ||
      max_depth != 64) {
    note("corkscrew: unexpected unwind arguments\n");
    return -1;
  }
  size_t count = g_frames < max_depth ? g_frames : max_depth;
  for (size_t i = 0; i < count; ++i) {
    frames[i].absolute_pc = 0xa0000000u + i * 0x10;
    frames[i].stack_top = 0;
    frames[i].stack_size = 0;
  }
  return (ssize_t)count;
}

#ifndef STANDIN_NO_SYMBOLS
/* Frames cycle through four shapes: symbol with start, symbol without start,
 * file without symbol, no file. */
void get_backtrace_symbols(const frame_record* frames, size_t count, symbol_record* symbols) {
  note("corkscrew: symbols\n");
  for (size_t i = 0; i < count; ++i) {
    symbol_record* s = &symbols[i];
    s->relative_pc = 0x1000 + (frames[i].absolute_pc & 0xfff0);
    s->relative_symbol_addr = 0;
    s->map_name = (char*)"/standin/libapp.so";
    s->symbol_name = NULL;
    s->demangled_name = NULL;
    switch (i % 4) {
      case 0:
        s->relative_symbol_addr = s->relative_pc - 0x34;
        s->symbol_name = (char*)"standin_function";
        break;
      case 1:
        s->symbol_name = (char*)"standin_entry";
        break;
      case 2:
        s->symbol_name = (char*)"";
        break;
      case 3:
        s->map_name = (char*)"";
        break;
    }
  }
}
#endif

#ifndef STANDIN_NO_FREE
void free_backtrace_symbols(symbol_record* symbols, size_t count) {
  (void)symbols;
  char line[64];
  snprintf(line, sizeof(line), "corkscrew: free %zu\n", count);
  note(line);
}
#endif
