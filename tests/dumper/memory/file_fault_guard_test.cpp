// Faults inside guarded copies end the copy; every other SIGBUS still
// reaches whoever handled it before. Each case runs in a child, since the
// handler is process-wide.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dumper/memory/file_fault_guard.h"
#include "test_files.h"

namespace {

// A file of two pages mapped, then cut to nothing: both pages now fault.
volatile uint8_t* shrunken_mapping() {
  int fd = temp_fd();
  if (fd < 0) return nullptr;
  if (ftruncate(fd, 8192) != 0) return nullptr;
  void* p = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) return nullptr;
  return static_cast<volatile uint8_t*>(p);
}

int run_child(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

volatile sig_atomic_t g_previous_ran = 0;
void previous_handler(int) { g_previous_ran = 1; }

}  // namespace

TEST(FileFaultGuard, FaultInsideACopyReadsNothingAndSignalsStayUsable) {
  int status = run_child([] {
    volatile uint8_t* map = shrunken_mapping();
    if (map == nullptr || file_fault_guard_install() != 0) _exit(2);
    uint8_t out[16];
    for (int i = 0; i < 3; i++) {
      if (file_fault_guard_copy(out, const_cast<uint8_t*>(map) + 4096, sizeof(out)) != 0) _exit(3);
    }
    uint8_t src[4] = {1, 2, 3, 4};
    if (file_fault_guard_copy(out, src, 4) != 4 || memcmp(out, src, 4) != 0) _exit(4);
    // The mask from before the fault is back: a blocked SIGALRM would hang
    // the dumper past its alarm.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGALRM) || sigismember(&mask, SIGBUS)) _exit(5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FileFaultGuard, OtherFaultsGoToTheDefaultAction) {
  int status = run_child([] {
    signal(SIGBUS, SIG_DFL);  // a sanitizer's own handler would report instead
    volatile uint8_t* map = shrunken_mapping();
    if (map == nullptr || file_fault_guard_install() != 0) _exit(2);
    (void)map[0];  // outside any guarded copy
    _exit(3);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;

  status = run_child([] {
    signal(SIGBUS, SIG_DFL);
    if (file_fault_guard_install() != 0) _exit(2);
    raise(SIGBUS);
    _exit(3);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
}

TEST(FileFaultGuard, OtherFaultsGoToThePreviousHandler) {
  int status = run_child([] {
    signal(SIGBUS, previous_handler);
    if (file_fault_guard_install() != 0) _exit(2);
    raise(SIGBUS);
    _exit(g_previous_ran ? 0 : 3);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
