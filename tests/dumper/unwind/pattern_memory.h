// The "crashed process" of the unwinder tests: a fake memory
// (fake_memory.h) with a known pattern, read through the same mem_reader
// interface the evaluator and the interpreter use on a stopped process.
//
// Layout: one readable page at kChildMem followed by an unmapped page.
// Every aligned word at kChildMem + off holds child_word(off), except the
// word at kChildMem + 0x808, which holds 0xAABBCCDD.
#ifndef ZV_TESTS_DWARF_PATTERN_MEMORY_H
#define ZV_TESTS_DWARF_PATTERN_MEMORY_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_memory.h"
#include "platform/log_capture.h"

const uint32_t kChildMem = 0x0A000000u;
const uint32_t kChildPage = 4096;
const uint32_t kChildHole = kChildMem + kChildPage;  // first unreadable address

inline uint32_t child_word(uint32_t off) { return 0x50000000u + off; }

struct pattern_memory {
  fake_memory memory;

  // Fills the page (the suites' set-up).
  void start() {
    memory.clear();
    for (uint32_t off = 0; off < kChildPage; off += 4) memory.set_u32(kChildMem + off, child_word(off));
    memory.set_u32(kChildMem + 0x808, 0xAABBCCDDu);
  }
  void stop() { memory.clear(); }
  const mem_reader* reader() { return memory.reader(); }
};

// The one memory of a test program.
inline pattern_memory g_mem;

// Collects the dumper's log lines while alive.
struct log_lines {
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void hook(int, const char*, const char* text) { lines().push_back(text); }
  log_lines() {
    lines().clear();
    platform_log_set_quiet(1);
    platform_log_set_hook(hook);
  }
  ~log_lines() {
    platform_log_set_hook(nullptr);
    platform_log_set_quiet(0);
  }
};

#endif
