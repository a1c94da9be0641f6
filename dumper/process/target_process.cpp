#include "dumper/process/target_process.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <atomic>

#include "common/error.h"
#include "common/log.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "common/text_file.h"
#include "dumper/process/thread_stop.h"
#include "dumper/process/proc_files.h"
#include "dumper/memory/process_memory.h"

namespace {

const char kUnknown[] = "unknown";

// Word of the kernel's i386 user_regs_struct for each DWARF slot 0..8
// (ebx ecx edx esi edi ebp eax ds es fs gs orig_eax eip cs eflags esp ss).
const int kUserRegsWord[9] = {6, 1, 2, 0, 15, 5, 3, 4, 12};

// The process whose threads attach_threads holds, for the handlers of the
// signals that end the dumper early.
target_process* volatile g_held_process = nullptr;

// A stop that was seen: the signal is stored before the hold, so that a
// handler that sees the hold also sees the signal.
void note_stop(target_thread* t, thread_stop_kind kind, int32_t resume_signal) {
  if (kind == THREAD_STOP_GONE) {
    t->hold = THREAD_HOLD_NONE;
    t->state = THREAD_STATE_WAIT_FAILED;
    return;
  }
  t->resume_signal = resume_signal;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t->hold = THREAD_HOLD_STOPPED;
}

// Appends one thread record per numeric entry of the task directory.
int add_task(const char* name, void* context) {
  target_process* process = static_cast<target_process*>(context);
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  int tid;
  if (parse_int(name, &tid) != 0) return 0;
  target_thread* thread = static_cast<target_thread*>(calloc(1, sizeof(target_thread)));
  if (thread == nullptr) return ZV_ERR_NO_MEMORY;
  thread->pid = process->pid;
  thread->tid = tid;
  tailq_append(&process->threads, thread);
  process->thread_count++;
  return 0;
}

char* copy_or_unknown(const char* text) {
  char* copy = strdup(text);
  return copy != nullptr ? copy : const_cast<char*>(kUnknown);
}

}  // namespace

int load_target_process(int32_t pid, int32_t crashed_tid, const regs_x86* crashed_regs,
                        const void* siginfo, target_process** out) {
  target_process* process = static_cast<target_process*>(calloc(1, sizeof(target_process)));
  if (process == nullptr) return ZV_ERR_NO_MEMORY;
  process->pid = pid;
  process->memory = process_memory_create(process->pid);
  if (process->memory == nullptr) return ZV_ERR_NO_MEMORY;
  process->crashed_tid = crashed_tid;
  if (crashed_regs != nullptr) process->crashed_regs = *crashed_regs;
  process->siginfo = siginfo;
  tailq_init(&process->threads);

  int code = proc_list_tasks(process->pid, add_task, process);
  if (code != 0) {
    ZV_LOGE("PROCESS: load threads failed, errno=%d", code);
    return code;
  }

  if (find_thread(process, process->crashed_tid) == nullptr) {
    ZV_LOGE("PROCESS: crashed thread NOT found");
    return ZV_ERR_NOT_FOUND;
  }
  *out = process;
  return 0;
}

target_thread* find_thread(const target_process* process, int32_t tid) {
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->tid == tid) return t;
  }
  return nullptr;
}

void attach_threads(target_process* process) {
  g_held_process = process;
  // Every thread is interrupted before any stop is awaited, so that they
  // all stop at once and a thread that cannot stop delays only itself.
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (thread_stop_seize(t->tid) != 0) {
      t->state = THREAD_STATE_ATTACH_FAILED;
      continue;
    }
    t->hold = THREAD_HOLD_SEIZED;
  }
  int64_t all_deadline = thread_stop_now_ms() + THREAD_STOP_WAIT_ALL_MS;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->hold != THREAD_HOLD_SEIZED) continue;
    int64_t deadline = thread_stop_now_ms() + THREAD_STOP_WAIT_MS;
    if (deadline > all_deadline) deadline = all_deadline;
    int32_t resume_signal = 0;
    thread_stop_kind kind = thread_stop_wait(t->tid, deadline, &resume_signal);
    if (kind != THREAD_STOP_NONE) {
      note_stop(t, kind, resume_signal);
      continue;
    }
    // Still seized: it stops when it wakes, and is taken then by the
    // detach, or released by the kernel when we exit.
    t->state = THREAD_STATE_ATTACH_FAILED;
    ZV_LOGE("THREAD: wait for stop failed, errno=%d", ZV_ERR_RANGE);
  }
}

void read_thread_details(target_process* process) {
  char line[256];
  // Whole names, newlines and all: the report escapes them, and a name cut
  // at its first newline would hide the rest.
  if (read_text_fd(proc_open(process->pid, "cmdline"), line, sizeof(line)) != 0) {
    strcpy(line, kUnknown);
  }
  process->cmdline = copy_or_unknown(line);

  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    char name[64];
    memset(name, 0, sizeof(name));
    if (read_text_fd(proc_open_thread(t->tid, "comm"), name, sizeof(name)) != 0) {
      strcpy(name, kUnknown);
    }
    t->name = copy_or_unknown(name);

    if (t->tid == process->crashed_tid) {
      // The crashed thread now waits in the app's crash handler; its state
      // at the fault is the context the handler captured.
      t->regs = process->crashed_regs;
      continue;
    }
    // ptrace requests on a thread that is running under us would race with
    // its stop; it keeps state 3 and shows what /proc tells of it.
    if (t->hold == THREAD_HOLD_SEIZED) continue;
    struct user_regs_struct user_regs;
    errno = 0;
    if (ptrace(PTRACE_GETREGS, t->tid, nullptr, &user_regs) != 0) {
      ZV_LOGE("THREAD: ptrace GETREGS failed, errno=%d", errno);
      t->state = THREAD_STATE_NO_REGS;
      continue;
    }
    uint32_t words[17];
    static_assert(sizeof(user_regs) == sizeof(words), "i386 user register set");
    memcpy(words, &user_regs, sizeof(words));
    for (int slot = 0; slot < 9; slot++) t->regs.r[slot] = words[kUserRegsWord[slot]];
  }
}

void detach_threads(target_process* process) {
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->hold == THREAD_HOLD_SEIZED) {
      int32_t resume_signal = 0;
      thread_stop_kind kind = thread_stop_wait(t->tid, 0, &resume_signal);
      if (kind != THREAD_STOP_NONE) note_stop(t, kind, resume_signal);
    }
    if (t->hold != THREAD_HOLD_STOPPED) continue;
    // A group stop is not resumed by the detach: the kernel puts the thread
    // back into it, as the app had it.
    ptrace(PTRACE_DETACH, t->tid, nullptr,
           reinterpret_cast<void*>(static_cast<uintptr_t>(t->resume_signal)));
    t->hold = THREAD_HOLD_NONE;
  }
}

void release_held_threads() {
  target_process* process = g_held_process;
  if (process != nullptr) detach_threads(process);
}
