// Threads of a real process: listing, attaching, names, registers, and the
// failures that end the run.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/dump_request.h"
#include "dumper/process/target_process.h"
#include "emulation_probe.h"
#include "tests/support/request_process.h"
#include "platform/log_capture.h"

namespace {

std::vector<std::string> g_log;
void capture(int, const char*, const char* text) { g_log.push_back(text); }

int g_ready_fd = -1;

void* named_thread(void* name) {
  prctl(PR_SET_NAME, name, 0, 0, 0);
  char c = 't';
  (void)!write(g_ready_fd, &c, 1);
  for (;;) pause();
  return nullptr;
}

// A child with two extra threads, one named Render; returns once all three
// are running.
pid_t start_child() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_ready_fd = fds[1];
    pthread_t t;
    pthread_create(&t, nullptr, named_thread, const_cast<char*>("Render"));
    pthread_create(&t, nullptr, named_thread, const_cast<char*>("Worker"));
    for (;;) pause();
  }
  close(fds[1]);
  char c;
  for (int i = 0; i < 2; i++) (void)!read(fds[0], &c, 1);
  close(fds[0]);
  return pid;
}

void stop_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void fill_request(dump_request* request, pid_t pid, pid_t tid) {
  memset(request, 0, sizeof(*request));
  request->record.pid = pid;
  request->record.crashed_tid = tid;
#if TARGET_ADDR_BITS == 32
  // gregs start 20 bytes into the context: edi esi ebp esp ebx edx ecx eax
  // are indexes 4..11, eip 14.
  uint32_t* gregs = reinterpret_cast<uint32_t*>(request->record.ucontext + 20);
  for (int i = 0; i < 19; i++) gregs[i] = 0x1000u + static_cast<uint32_t>(i);
#else
  memcpy(request->record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  request->record.e_machine = DUMP_REQUEST_OWN_MACHINE;
  request->record.record_size = DUMP_REQUEST_RECORD_SIZE;
  for (int i = 0; i < DUMP_REQUEST_X86_64_GREGS_COUNT; i++) {
    uint64_t value = 0x1000u + static_cast<uint64_t>(i);
    memcpy(request->record.mcontext + 8 * i, &value, 8);
  }
#endif
}

// The DWARF slots a request fills, each with the gregs index fill_request
// put into it, and the stack pointer's and pc's slots.
struct filled_slot {
  int slot;
  unsigned gregs_index;
};
#if TARGET_ADDR_BITS == 32
const filled_slot kFilled[] = {
    {X86_REG_EAX, 11}, {X86_REG_ECX, 10}, {X86_REG_EDX, 9}, {X86_REG_EBX, 8}, {X86_REG_ESP, 7},
    {X86_REG_EBP, 6},  {X86_REG_ESI, 5},  {X86_REG_EDI, 4}, {X86_REG_EIP, 14},
};
const int kSpSlot = X86_REG_ESP;
const int kPcSlot = X86_REG_EIP;
#else
// rax rdx rcx rbx rsi rdi rbp rsp r8-r15 rip, as glibc's REG_* index gregs.
const filled_slot kFilled[] = {
    {0, 13}, {1, 12}, {2, 14}, {3, 11}, {4, 9},  {5, 8},  {6, 10}, {7, 15}, {8, 0},
    {9, 1},  {10, 2}, {11, 3}, {12, 4}, {13, 5}, {14, 6}, {15, 7}, {16, 16},
};
const int kSpSlot = 7;
const int kPcSlot = 16;
#endif
const int kFilledCount = static_cast<int>(sizeof(kFilled) / sizeof(kFilled[0]));

std::string own_program_name() {
  FILE* f = fopen("/proc/self/cmdline", "r");
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  (void)n;
  return buf;
}

}  // namespace

TEST(TargetProcess, AttachesNamesAndReadsRegisters) {
  SKIP_UNLESS_PROBE(probe_no_ptrace);
  pid_t child = start_child();
  ASSERT_GT(child, 0);
  dump_request request;
  fill_request(&request, child, child);

  target_process* process = nullptr;
  ASSERT_EQ(load_target_from_request(&request, &process), 0);
  EXPECT_EQ(process->thread_count, 3u);
  attach_threads(process);
  read_thread_details(process);
  EXPECT_EQ(process->cmdline, own_program_name());

  std::vector<std::string> names;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    names.push_back(t->name);
    EXPECT_EQ(t->state, THREAD_STATE_ATTACHED) << t->name;
    EXPECT_EQ(t->pid, child);
    if (t->tid == child) {
      // The crashed thread's registers come from the request, slot by slot.
      for (const filled_slot& f : kFilled) {
        EXPECT_EQ(t->regs.r[f.slot], 0x1000u + f.gregs_index) << "slot " << f.slot;
      }
    } else {
      // A thread parked in pause(): its stack pointer lies in its stack and
      // its pc in code; both are far from zero.
      EXPECT_GT(t->regs.r[kSpSlot], 0x10000u);
      EXPECT_GT(t->regs.r[kPcSlot], 0x10000u);
    }
    for (int slot = kFilledCount; slot < TARGET_REGS_COUNT; slot++) EXPECT_EQ(t->regs.r[slot], 0u);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Render"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Worker"), names.end());
  EXPECT_EQ(process->threads.first->tid, child);  // task order: main thread first

  detach_threads(process);
  // Detached: the child runs again and can be signalled and reaped normally.
  stop_child(child);
}

TEST(TargetProcess, FailuresToLoad) {
  platform_log_set_hook(capture);
  platform_log_set_quiet(1);
  pid_t child = start_child();
  ASSERT_GT(child, 0);
  dump_request request;
  fill_request(&request, child, 0x7ffffff0);
  target_process* process = nullptr;
  g_log.clear();
  EXPECT_EQ(load_target_from_request(&request, &process), ZV_ERR_NOT_FOUND);
  EXPECT_EQ(g_log, std::vector<std::string>{"PROCESS: crashed thread NOT found"});
  stop_child(child);

  // A process that is gone has no task directory.
  fill_request(&request, child, child);
  g_log.clear();
  EXPECT_EQ(load_target_from_request(&request, &process), ENOENT);
  EXPECT_EQ(g_log, std::vector<std::string>{"PROCESS: load threads failed, errno=2"});
  platform_log_set_hook(nullptr);
  platform_log_set_quiet(0);
}

TEST(TargetProcess, ThreadThatCannotBeAttachedLosesItsRegisters) {
  SKIP_UNLESS_PROBE(probe_no_ptrace);
  platform_log_set_hook(capture);
  platform_log_set_quiet(1);
  pid_t child = start_child();
  ASSERT_GT(child, 0);
  dump_request request;
  fill_request(&request, child, child);
  target_process* process = nullptr;
  ASSERT_EQ(load_target_from_request(&request, &process), 0);
  // Another tracer holds the two other threads, so that our attach fails
  // the way it does for a thread that is already gone or traced.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t tracer = fork();
  if (tracer == 0) {
    for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
      if (t->tid == child) continue;
      if (ptrace(PTRACE_ATTACH, t->tid, nullptr, nullptr) == 0) waitpid(t->tid, nullptr, __WALL);
    }
    char c = 'r';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  close(ready[1]);
  attach_threads(process);
  g_log.clear();
  read_thread_details(process);
  int no_regs = 0;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->tid == child) {
      EXPECT_EQ(t->state, THREAD_STATE_ATTACHED);
    } else {
      // The attach failed (state 3); GETREGS then fails as well and its
      // state 2 overrides the 3.
      EXPECT_EQ(t->state, THREAD_STATE_NO_REGS);
      no_regs++;
    }
  }
  EXPECT_EQ(no_regs, 2);
  EXPECT_EQ(g_log.size(), 2u);
  for (const auto& line : g_log) EXPECT_EQ(line.rfind("THREAD: ptrace GETREGS failed, errno=", 0), 0u);
  detach_threads(process);
  kill(tracer, SIGKILL);
  waitpid(tracer, nullptr, 0);
  stop_child(child);
  platform_log_set_hook(nullptr);
  platform_log_set_quiet(0);
}
