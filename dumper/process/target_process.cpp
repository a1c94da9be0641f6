#include "dumper/process/target_process.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include "common/error.h"
#include "common/log.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "dumper/dump_request.h"
#include "dumper/process/process_memory.h"

namespace {

const char kUnknown[] = "unknown";

// gregs index in the request's ucontext for each DWARF slot 0..8.
const int kGregsIndex[9] = {11, 10, 9, 8, 7, 6, 5, 4, 14};
// Word of the kernel's i386 user_regs_struct for each DWARF slot 0..8
// (ebx ecx edx esi edi ebp eax ds es fs gs orig_eax eip cs eflags esp ss).
const int kUserRegsWord[9] = {6, 1, 2, 0, 15, 5, 3, 4, 12};

char* copy_or_unknown(const char* text) {
  char* copy = strdup(text);
  return copy != nullptr ? copy : const_cast<char*>(kUnknown);
}

}  // namespace

int load_target_process(const dump_request* request, target_process** out) {
  target_process* process = static_cast<target_process*>(calloc(1, sizeof(target_process)));
  if (process == nullptr) return ZV_ERR_NO_MEMORY;
  process->pid = request->record.pid;
  process->memory = process_memory_create(process->pid);
  if (process->memory == nullptr) return ZV_ERR_NO_MEMORY;
  process->crashed_tid = request->record.crashed_tid;
  process->ucontext = request->record.ucontext;
  process->siginfo = request->record.siginfo;
  tailq_init(&process->threads);

  char path[128];
  safe_snprintf(path, sizeof(path), "/proc/%d/task", process->pid);
  errno = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    int code = zv_errno_or_syscall();
    ZV_LOGE("PROCESS: load threads failed, errno=%d", code);
    return code;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    int tid;
    if (parse_int(entry->d_name, &tid) != 0) continue;
    target_thread* thread = static_cast<target_thread*>(calloc(1, sizeof(target_thread)));
    if (thread == nullptr) {
      closedir(dir);
      ZV_LOGE("PROCESS: load threads failed, errno=%d", ZV_ERR_NO_MEMORY);
      return ZV_ERR_NO_MEMORY;
    }
    thread->pid = process->pid;
    thread->tid = tid;
    tailq_append(&process->threads, thread);
    process->thread_count++;
  }
  closedir(dir);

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
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (ptrace(PTRACE_ATTACH, t->tid, nullptr, nullptr) != 0) {
      t->state = THREAD_STATE_ATTACH_FAILED;
      continue;
    }
    // __WALL: the threads are clones, which a plain waitpid would not see.
    pid_t r;
    do {
      r = waitpid(t->tid, nullptr, __WALL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      ptrace(PTRACE_DETACH, t->tid, nullptr, nullptr);
      t->state = THREAD_STATE_WAIT_FAILED;
    }
  }
}

void read_thread_details(target_process* process) {
  char line[256];
  char path[128];
  safe_snprintf(path, sizeof(path), "/proc/%d/cmdline", process->pid);
  if (read_line_file(path, line, sizeof(line)) != 0) strcpy(line, kUnknown);
  process->cmdline = copy_or_unknown(line);

  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    char name[64];
    memset(name, 0, sizeof(name));
    safe_snprintf(path, sizeof(path), "/proc/%d/comm", t->tid);
    if (read_line_file(path, name, sizeof(name)) != 0) strcpy(name, kUnknown);
    t->name = copy_or_unknown(name);

    if (t->tid == process->crashed_tid) {
      // The crashed thread now waits in the app's crash handler; its state
      // at the fault is the context the handler captured.
      const uint8_t* gregs =
          static_cast<const uint8_t*>(process->ucontext) + DUMP_REQUEST_GREGS_OFFSET;
      for (int slot = 0; slot < 9; slot++) {
        memcpy(&t->regs.r[slot], gregs + 4 * kGregsIndex[slot], 4);
      }
      continue;
    }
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
    ptrace(PTRACE_DETACH, t->tid, nullptr, nullptr);
  }
}
