#include "dumper/process/target_process.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "common/error.h"
#include "common/log.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "common/text_file.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/process_memory.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/memory/target_address.h"
#include "dumper/process/exec_watch.h"
#include "dumper/process/proc_files.h"
#include "dumper/process/seize_guard.h"
#include "dumper/process/thread_stop.h"

namespace {

const char kUnknown[] = "unknown";

#if TARGET_ADDR_BITS == 64
// Another thread's registers are the kernel's NT_PRSTATUS set, whose length
// and layout the architecture descriptor gives: x86_64's user_regs_struct
// (27 words, 216 bytes), arm64's user_pt_regs (regs[31], sp, pc, pstate:
// 272 bytes). A set of any other length is not that layout.
#if defined(__x86_64__)
static_assert(sizeof(user_regs_struct) == 216, "x86_64 user register set");
#elif defined(__aarch64__)
static_assert(sizeof(user_regs_struct) == 272, "arm64 user register set");
#endif
// Room beyond the expected set, so that a longer one shows in the length.
constexpr size_t PRSTATUS_BUFFER_WORDS = 40;
static_assert(PRSTATUS_BUFFER_WORDS > ARCH_MAX_CONTEXT_WORDS, "room to see a longer set");
#endif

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

// A seize that failed with `code`. Any other thread then has nothing to
// show; the crashed thread, unless it is gone, still has its registers
// (the request's) and its memory, which is read without a stop.
void note_seize_failed(const target_process* process, target_thread* t, int code) {
  if (t->tid == process->crashed_tid && code != ESRCH) {
    ZV_LOGE("THREAD: ptrace SEIZE of the crashed thread failed, errno=%d", code);
    return;
  }
  t->state = THREAD_STATE_ATTACH_FAILED;
}

// Gives back a thread that a seize took without it being one of ours.
void release_now(int32_t tid) {
  thread_stop_interrupt(tid);
  int32_t resume_signal = 0;
  thread_stop_kind kind =
      thread_stop_wait(tid, thread_stop_now_ms() + THREAD_STOP_WAIT_MS, &resume_signal);
  if (kind == THREAD_STOP_NONE || kind == THREAD_STOP_GONE) return;
  ptrace(PTRACE_DETACH, tid, nullptr,
         reinterpret_cast<void*>(static_cast<uintptr_t>(resume_signal)));
}

// An exec that began before the last seize may still be under way: the
// seizes of the threads it killed fail at once. A seize of the leader
// waits for the lock the exec holds, so once it returns no exec is in
// flight. The leader is normally ours already (EPERM); a seize that
// succeeds took the new program's leader, which is given back at once.
// Returns true when the seize took a thread that was not ours: the leader
// we seized has been replaced by the exec thread.
bool wait_for_exec_in_flight(const target_process* process) {
  if (seize_guard_seize(process->pid) != 0) return false;
  release_now(process->pid);
  return true;
}

// The process runs another program: nothing of it describes the crash,
// and nothing of it may stay held while the report is written.
void note_program_change(target_process* process) {
  process->program_changed = 1;
  ZV_LOGE("PROCESS: program changed during the dump");
  int64_t deadline = thread_stop_now_ms() + THREAD_STOP_WAIT_MS;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->hold != THREAD_HOLD_NONE) {
      // The old program's threads are gone (their wait fails at once);
      // a seize that came after the exec holds a thread of the new one,
      // maybe under the leader's id without having been interrupted.
      thread_stop_interrupt(t->tid);
      int32_t resume_signal = 0;
      thread_stop_kind kind = thread_stop_wait(t->tid, deadline, &resume_signal);
      if (kind == THREAD_STOP_NONE) {
        t->state = THREAD_STATE_WAIT_FAILED;
        continue;  // still seized: the detach at the end tries again
      }
      if (kind != THREAD_STOP_GONE) {
        ptrace(PTRACE_DETACH, t->tid, nullptr,
               reinterpret_cast<void*>(static_cast<uintptr_t>(resume_signal)));
      }
    }
    t->hold = THREAD_HOLD_NONE;
    t->state = THREAD_STATE_WAIT_FAILED;
  }
  mem_reader* nothing = buffer_reader_create(nullptr, 0);
  if (nothing != nullptr) process->memory = nothing;
}

// What load_target_process built, given back when it fails: the driver
// exits then, but a caller that goes on (a test, a tool) keeps nothing of
// a process it never got, the exec watch's descriptor above all.
void discard_process(target_process* process) {
  if (process->exec_watch >= 0) close(process->exec_watch);
  target_thread* t = process->threads.first;
  while (t != nullptr) {
    target_thread* next = t->next;
    free(t);
    t = next;
  }
  mem_reader_release(process->memory);
  free(process);
}

char* copy_or_unknown(const char* text) {
  char* copy = strdup(text);
  return copy != nullptr ? copy : const_cast<char*>(kUnknown);
}

}  // namespace

int load_target_process(int32_t pid, int32_t crashed_tid, const target_regs* crashed_regs,
                        const void* siginfo, const char* proc_root, target_process** out) {
  target_process* process = static_cast<target_process*>(calloc(1, sizeof(target_process)));
  if (process == nullptr) return ZV_ERR_NO_MEMORY;
  process->pid = pid;
  process->exec_watch = -1;
  tailq_init(&process->threads);
  if (proc_files_init(&process->proc, proc_root, pid) != 0) {
    discard_process(process);
    return ZV_ERR_NO_ROOM;
  }
  process->memory = process_memory_create(process->pid);
  if (process->memory == nullptr) {
    discard_process(process);
    return ZV_ERR_NO_MEMORY;
  }
  process->crashed_tid = crashed_tid;
  if (crashed_regs != nullptr) process->crashed_regs = *crashed_regs;
  process->siginfo = siginfo;

  // Before the listing, so that an exec after it is seen.
  process->exec_watch = exec_watch_open(&process->proc, crashed_tid);
  int code = proc_list_tasks(&process->proc, add_task, process);
  if (code == EMFILE && process->exec_watch >= 0) {
    // A descriptor limit that leaves room for one reader: the thread list
    // matters more than noticing an exec.
    close(process->exec_watch);
    process->exec_watch = -1;
    code = proc_list_tasks(&process->proc, add_task, process);
  }
  if (code != 0) {
    ZV_LOGE("PROCESS: load threads failed, errno=%d", code);
    discard_process(process);
    return code;
  }

  if (find_thread(process, process->crashed_tid) == nullptr) {
    ZV_LOGE("PROCESS: crashed thread NOT found");
    discard_process(process);
    return ZV_ERR_NOT_FOUND;
  }
  proc_files_select(&process->proc, process->crashed_tid);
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
  // Without the guard (no signal could be installed) an exec can still
  // block a seize; the run alarm then ends it.
  seize_guard_begin(process);
  bool blocked = false;
  bool lost_track = false;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (blocked) {
      // The exec lock is held by an exec that does not end: every seize
      // would wait the same way.
      note_seize_failed(process, t, ZV_ERR_RANGE);
      continue;
    }
    int code = seize_guard_seize(t->tid);
    if (code == ZV_ERR_RANGE) {
      ZV_LOGE("THREAD: ptrace SEIZE blocked, errno=%d", code);
      blocked = true;
    }
    if (code != 0) {
      note_seize_failed(process, t, code);
      continue;
    }
    // A seize that waited for an exec to end took the exec thread, which
    // now has the leader's id and runs the new program.
    if (thread_stop_interrupt(t->tid) == ESRCH) lost_track = true;
    t->hold = THREAD_HOLD_SEIZED;
  }
  bool leader_replaced = !blocked && wait_for_exec_in_flight(process);
  seize_guard_end();
  // The old address space may still answer for a moment after the exec:
  // when the crashed thread is gone, or the leader is not the one we
  // seized, the watch is given time to settle.
  target_thread* crashed = find_thread(process, process->crashed_tid);
  bool expect_change = leader_replaced || lost_track || crashed == nullptr ||
                       crashed->state != THREAD_STATE_ATTACHED ||
                       (crashed->hold == THREAD_HOLD_SEIZED && thread_stop_gone(crashed->tid));
  bool replaced = exec_watch_replaced(&process->proc, process->exec_watch,
                                      expect_change ? EXEC_WATCH_SETTLE_MS : 0);
  process->exec_watch = -1;
  if (replaced) {
    note_program_change(process);
    return;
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
    ZV_LOGE("THREAD: wait for stop failed, errno=%d", ZV_ERR_RANGE);
    if (t->tid != process->crashed_tid) t->state = THREAD_STATE_ATTACH_FAILED;
  }
}

void read_thread_details(target_process* process) {
  if (process->program_changed) {
    process->cmdline = const_cast<char*>(kUnknown);
    for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
      t->name = const_cast<char*>(kUnknown);
      if (t->tid == process->crashed_tid) t->regs = process->crashed_regs;
    }
    return;
  }
  char line[256];
  // Whole names, newlines and all: the report escapes them, and a name cut
  // at its first newline would hide the rest.
  if (read_text_fd(proc_open(&process->proc, "cmdline"), line, sizeof(line)) != 0) {
    strcpy(line, kUnknown);
  }
  process->cmdline = copy_or_unknown(line);

  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    char name[64];
    memset(name, 0, sizeof(name));
    if (read_text_fd(proc_open_thread(&process->proc, t->tid, "comm"), name, sizeof(name)) != 0) {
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
#if TARGET_ADDR_BITS == 32
    struct user_regs_struct user_regs;
    errno = 0;
    if (ptrace(PTRACE_GETREGS, t->tid, nullptr, &user_regs) != 0) {
      ZV_LOGE("THREAD: ptrace GETREGS failed, errno=%d", errno);
      t->state = THREAD_STATE_NO_REGS;
      continue;
    }
    static_assert(sizeof(user_regs) == X86_USER_REGS_SIZE, "i386 user register set");
    regs_from_user_regs(&user_regs, &t->regs);
#else
    const arch_desc* arch = arch_desc_own();
    target_addr words[PRSTATUS_BUFFER_WORDS];
    struct iovec set = {words, sizeof(words)};
    errno = 0;
    // One log line for registers that cannot be read, as in the i386
    // build: a set of another length is ZV_ERR_BAD_DATA in its code.
    if (ptrace(PTRACE_GETREGSET, t->tid, reinterpret_cast<void*>(NT_PRSTATUS), &set) != 0) {
      ZV_LOGE("THREAD: ptrace GETREGS failed, errno=%d", errno);
      t->state = THREAD_STATE_NO_REGS;
      continue;
    }
    if (set.iov_len != arch->prstatus_size) {
      ZV_LOGE("THREAD: ptrace GETREGS failed, errno=%d", ZV_ERR_BAD_DATA);
      t->state = THREAD_STATE_NO_REGS;
      continue;
    }
    arch_regs_from_words(&arch->prstatus, words, &t->regs);
#endif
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
