/* A stand-in "libunwind.so" for the self-crash tests: exports the three
 * names the dumper looks up. Frame 0 is the eip of the context it was given;
 * the frames after it cycle through a pc inside standin_unwind_marker, its
 * first byte, and an address outside every object. STANDIN_NO_STEP builds
 * the incomplete variant. Environment: STANDIN_FRAMES (frames, default 4),
 * STANDIN_UNKNOWN_ONLY (every frame outside every object), STANDIN_INIT_FAIL,
 * STANDIN_STEP_FAULT (the first step writes through a null pointer). */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CURSOR_SIZE 508
/* The context it takes is glibc's i386 ucontext_t, as Debian's build does;
 * only the head of it comes from the signal. */
#define CONTEXT_SIZE 364
#define CONTEXT_COPIED 228
/* Offset of gregs[14] (eip) in the i386 ucontext. */
#define CONTEXT_EIP_OFFSET (20 + 14 * 4)

static uint32_t g_frames = 4;
static int g_unknown_only = 0;
static int g_init_fail = 0;
static int g_step_fault = 0;
/* Unused in the STANDIN_NO_STEP variant, which has no step to fault in. */
__attribute__((unused)) static volatile int* volatile g_null_target = NULL;

__attribute__((constructor)) static void configure(void) {
  const char* frames = getenv("STANDIN_FRAMES");
  if (frames != NULL) g_frames = (uint32_t)strtoul(frames, NULL, 10);
  g_unknown_only = getenv("STANDIN_UNKNOWN_ONLY") != NULL;
  g_init_fail = getenv("STANDIN_INIT_FAIL") != NULL;
  g_step_fault = getenv("STANDIN_STEP_FAULT") != NULL;
}

static void note(const char* text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

__attribute__((noinline)) int standin_unwind_marker(int value) { return value * 3 + 1; }

int _Ux86_init_local(void* cursor, void* context) {
  note("libunwind: init\n");
  if (g_init_fail) return -1;
  const unsigned char* bytes = (const unsigned char*)cursor;
  for (size_t i = 0; i < CURSOR_SIZE; ++i) {
    if (bytes[i] != 0) {
      note("libunwind: cursor not zeroed\n");
      return -1;
    }
  }
  const unsigned char* tail = (const unsigned char*)context;
  for (size_t i = CONTEXT_COPIED; i < CONTEXT_SIZE; ++i) {
    if (tail[i] != 0) {
      note("libunwind: context tail not zeroed\n");
      return -1;
    }
  }
  uint32_t* words = (uint32_t*)cursor;
  words[0] = 0;
  memcpy(&words[1], (const unsigned char*)context + CONTEXT_EIP_OFFSET, 4);
  return 0;
}

int _Ux86_get_reg(void* cursor, int reg, uint32_t* value) {
  if (reg != 8) return -1;
  uint32_t* words = (uint32_t*)cursor;
  uint32_t index = words[0];
  uintptr_t marker = (uintptr_t)&standin_unwind_marker;
  if (g_unknown_only) {
    *value = 0x10;
  } else if (index == 0) {
    *value = words[1];
  } else {
    switch ((index - 1) % 3) {
      case 0: *value = (uint32_t)(marker + 3); break;
      case 1: *value = (uint32_t)marker; break;
      default: *value = 0x10; break;
    }
  }
  return 0;
}

#ifndef STANDIN_NO_STEP
/* A real fault, not a sanitizer's report of one. */
__attribute__((noinline, no_sanitize("address", "undefined"))) static void fault(void) {
  *g_null_target = 1;
}

int _Ux86_step(void* cursor) {
  if (g_step_fault) {
    note("libunwind: step faults\n");
    fault();
  }
  uint32_t* words = (uint32_t*)cursor;
  ++words[0];
  return words[0] < g_frames ? 1 : 0;
}
#endif
