// The "crashed process" of the unwinder tests: a forked child, attached
// with ptrace and stopped, whose memory holds a known pattern at a fixed
// address. The pattern is written before the fork, so the child has it at
// the same addresses; the evaluator and the interpreter then read it with
// the real remote_read path, as they read a crashed process.
//
// Layout: one readable page at kChildMem followed by an unmapped page.
// Every aligned word at kChildMem + off holds child_word(off), except the
// word at kChildMem + 0x808, which holds 0xAABBCCDD.
#ifndef ZV_TESTS_DWARF_STOPPED_CHILD_H
#define ZV_TESTS_DWARF_STOPPED_CHILD_H

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dumper/process/remote_read.h"
#include "platform/log_capture.h"

// Below the PIE, the heap and the mmap area of an i386 process, and outside
// the sanitizers' shadow.
const uint32_t kChildMem = 0x0A000000u;
const uint32_t kChildPage = 4096;
const uint32_t kChildHole = kChildMem + kChildPage;  // first unreadable address

inline uint32_t child_word(uint32_t off) { return 0x50000000u + off; }

struct stopped_child {
  pid_t pid = -1;

  // Maps and fills the page, forks, attaches. Fatal failures end the test.
  void start() {
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(kChildMem));
    void* m = mmap(want, 2 * kChildPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(m, want) << strerror(errno);
    ASSERT_EQ(munmap(static_cast<uint8_t*>(m) + kChildPage, kChildPage), 0);
    uint32_t* words = static_cast<uint32_t*>(m);
    for (uint32_t off = 0; off < kChildPage; off += 4) words[off / 4] = child_word(off);
    words[0x808 / 4] = 0xAABBCCDDu;
    pid = fork();
    if (pid == 0) {
      // A test that dies must not leave its child paused forever.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ptrace(PTRACE_ATTACH, pid, nullptr, nullptr), 0) << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    remote_read_set_method(REMOTE_READ_METHOD_NONE);
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, __WALL);
      pid = -1;
    }
    munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(kChildMem)), kChildPage);
  }
};

// The one child of a test program (started by its suites' set-up).
inline stopped_child g_child;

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
