#include "dumper/self_crash.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include "common/error.h"
#include "common/output.h"
#include "common/output_buffer.h"
#include "common/safe_format.h"
#include "dumper/memory/target_address.h"
#include "dumper/platform_unwinder.h"
#include "dumper/process/target_process.h"
#include "dumper/records/log_tool_run.h"

// Everything below that runs inside the handler sticks to the signal-safe
// formatter and raw writes: no stdio, no locks, no allocation except on the
// libunwind road, whose cursor the platform library wants on the heap.

guarded_signal guarded_signals[SELF_CRASH_SIGNAL_COUNT] = {
    {SIGABRT, {}}, {SIGBUS, {}},  {SIGFPE, {}}, {SIGILL, {}},
    {SIGSEGV, {}}, {SIGTRAP, {}}, {SIGSYS, {}}, {SIGSTKFLT, {}},
};

#if defined(__i386__)
static_assert(__NR_rt_tgsigqueueinfo == 335, "i386 system call number");
#elif defined(__x86_64__)
static_assert(__NR_rt_tgsigqueueinfo == 297, "x86_64 system call number");
#elif defined(__aarch64__)
static_assert(__NR_rt_tgsigqueueinfo == 240, "arm64 system call number");
#endif

namespace {

// The two facts of the run the handler needs, set before it is installed.
int g_tombstone_fd = -1;
int32_t g_api_level = 0;

// Set on the first entry; any later entry is a crash inside the report
// (or a second thread's crash while the first is being reported).
volatile uint8_t g_handler_entered = 0;

// The thread that installed the guard: the main thread, which holds the
// crashed process (only it may release the threads, ptrace being per
// thread) and writes the report.
volatile pid_t g_main_tid = 0;
// The main thread has released the process and stopped writing.
volatile sig_atomic_t g_main_parked = 0;
// Chosen at install time (SIGRTMIN is the C library's to define).
int g_handoff_signal = 0;

// How long a worker's report waits for the main thread to stop: it is
// either running (the signal interrupts it at once) or inside a handler of
// its own with every signal blocked (its own crash, the alarm), and then
// never comes.
constexpr int kHandoffWaitSteps = 1000;
constexpr long kHandoffStepNs = 1000000;

pid_t current_tid() { return static_cast<pid_t>(syscall(__NR_gettid)); }

// On the main thread, sent by a worker that crashed: release the crashed
// process and the log tool as the main thread's own report would, then stay
// here (every signal blocked) so that nothing more is written while the
// worker reports; the worker's fatal signal ends the process.
void handoff_handler(int) {
  release_held_threads();
  log_tool_kill_running();
  g_main_parked = 1;
  for (;;) pause();
}

// On a worker: has the main thread do what only it may do, and waits until
// it has, or until it plainly cannot.
void hand_off_to_main_thread() {
  pid_t main_tid = g_main_tid;
  if (main_tid <= 0 || g_handoff_signal <= 0) return;
  if (syscall(__NR_tgkill, getpid(), main_tid, g_handoff_signal) != 0) return;
  for (int step = 0; step < kHandoffWaitSteps && !g_main_parked; ++step) {
    struct timespec pause_for = {0, kHandoffStepNs};
    nanosleep(&pause_for, nullptr);
  }
}

void* (*g_stack_allocator)(size_t, size_t) = calloc;

// Appends one formatted line at buffer + *used. A line that does not fit is
// cut so that the buffer ends in a newline; the used count then stops at
// size - 1, which leaves the terminating NUL in place.
__attribute__((format(printf, 4, 5))) void append_line(char* buffer, size_t size, size_t* used,
                                                        const char* format, ...) {
  if (size < 2 || *used >= size) return;
  size_t room = size - *used;
  va_list args;
  va_start(args, format);
  int length = safe_vsnprintf(buffer + *used, static_cast<unsigned>(room), format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) >= room) {
    buffer[size - 2] = '\n';
    buffer[size - 1] = '\0';
    *used = size - 1;
  } else {
    *used += static_cast<size_t>(length);
  }
}

size_t room_left(size_t size, size_t used) { return used < size ? size - used : 0; }

// The report's pc and base width: the build's address width.
#if TARGET_ADDR_BITS == 32
#define SELF_CRASH_PC "%08x"
#define SELF_CRASH_BASE "%8x"
typedef unsigned self_crash_word;
#else
#define SELF_CRASH_PC "%016llx"
#define SELF_CRASH_BASE "%8llx"
typedef unsigned long long self_crash_word;
#endif

// The line of one pc named through dladdr (libunwind and runtime roads).
void append_dladdr_line(char* buffer, size_t size, size_t* used, size_t index, uintptr_t pc) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 ||
      pc < reinterpret_cast<uintptr_t>(info.dli_fbase)) {
    append_line(buffer, size, used, "    #%02zu pc " SELF_CRASH_PC "  <unknown>\n", index,
                static_cast<self_crash_word>(pc));
    return;
  }
  uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  self_crash_word relative = static_cast<self_crash_word>(pc - base);
  uintptr_t symbol = reinterpret_cast<uintptr_t>(info.dli_saddr);
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    append_line(buffer, size, used, "    #%02zu pc " SELF_CRASH_PC "  <anonymous:" SELF_CRASH_BASE ">\n",
                index, relative, static_cast<self_crash_word>(base));
  } else if (info.dli_sname == nullptr || info.dli_sname[0] == '\0') {
    append_line(buffer, size, used, "    #%02zu pc " SELF_CRASH_PC "  %s\n", index, relative,
                info.dli_fname);
  } else if (symbol - 1 >= pc) {
    // No symbol address (0 wraps to the top), or one above the pc: the
    // distance would be meaningless.
    append_line(buffer, size, used, "    #%02zu pc " SELF_CRASH_PC "  %s (%s)\n", index, relative,
                info.dli_fname, info.dli_sname);
  } else {
    append_line(buffer, size, used, "    #%02zu pc " SELF_CRASH_PC "  %s (%s+%u)\n", index,
                relative, info.dli_fname, info.dli_sname, static_cast<unsigned>(pc - symbol));
  }
}

// The platform libraries' roads serve the i386 dumper only: their 64-bit
// entry points and block sizes cannot be checked here, so the 64-bit
// builds take the compiler runtime's unwinder alone.
#if TARGET_ADDR_BITS == 32
void corkscrew_road(siginfo_t* info, void* context, char* buffer, size_t size, size_t* used) {
  void* maps = corkscrew_fns.acquire_my_map_info_list();
  if (maps == nullptr) return;

  corkscrew_frame frames[SELF_CRASH_MAX_FRAMES];
  corkscrew_symbol symbols[SELF_CRASH_MAX_FRAMES];
  memset(frames, 0, sizeof(frames));
  memset(symbols, 0, sizeof(symbols));
  ssize_t count = corkscrew_fns.unwind_backtrace_signal_arch(info, context, maps, frames, 0,
                                                             SELF_CRASH_MAX_FRAMES);
  // A library that reports more than it was allowed to store is not trusted
  // beyond the arrays.
  if (count > SELF_CRASH_MAX_FRAMES) count = SELF_CRASH_MAX_FRAMES;
  if (count > 0) {
    corkscrew_fns.get_backtrace_symbols(frames, static_cast<size_t>(count), symbols);
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
      const corkscrew_symbol& s = symbols[i];
      unsigned relative = static_cast<unsigned>(s.relative_pc);
      if (s.map_name == nullptr || s.map_name[0] == '\0') {
        append_line(buffer, size, used, "    #%02zu pc %08x  <unknown>\n", i,
                    static_cast<unsigned>(frames[i].absolute_pc));
      } else if (s.symbol_name == nullptr || s.symbol_name[0] == '\0') {
        append_line(buffer, size, used, "    #%02zu pc %08x  %s\n", i, relative, s.map_name);
      } else if (s.relative_symbol_addr != 0) {
        // Word 1 is where the symbol starts; what the other roads print after
        // "+" is the pc's distance from it, so this road does the same.
        uintptr_t offset = s.relative_symbol_addr <= s.relative_pc
                               ? s.relative_pc - s.relative_symbol_addr
                               : s.relative_symbol_addr;
        append_line(buffer, size, used, "    #%02zu pc %08x  %s (%s+%u)\n", i, relative,
                    s.map_name, s.symbol_name, static_cast<unsigned>(offset));
      } else {
        append_line(buffer, size, used, "    #%02zu pc %08x  %s (%s)\n", i, relative, s.map_name,
                    s.symbol_name);
      }
      if (room_left(size, *used) < SELF_CRASH_MIN_ROOM) break;
    }
  }
  if (corkscrew_fns.release_my_map_info_list != nullptr) corkscrew_fns.release_my_map_info_list(maps);
  if (count > 0 && corkscrew_fns.free_backtrace_symbols != nullptr) {
    corkscrew_fns.free_backtrace_symbols(symbols, static_cast<size_t>(count));
  }
}

void libunwind_road(void* context, char* buffer, size_t size, size_t* used) {
  void* cursor = calloc(1, LIBUNWIND_CURSOR_SIZE);
  void* copy = calloc(1, LIBUNWIND_CONTEXT_SIZE);
  if (cursor != nullptr && copy != nullptr) {
    // The library takes the platform's 228-byte i386 context, which is the
    // head of the kernel's one; a larger context type keeps its zero tail.
    memcpy(copy, context, LIBUNWIND_CONTEXT_COPY_SIZE);
    if (libunwind_fns.init_local(cursor, copy) >= 0) {
      size_t lines = 0;
      for (;;) {
        uint32_t eip = 0;
        if (libunwind_fns.get_reg(cursor, LIBUNWIND_X86_EIP, &eip) < 0) break;
        append_dladdr_line(buffer, size, used, lines, eip);
        if (room_left(size, *used) < SELF_CRASH_MIN_ROOM) break;
        if (++lines >= SELF_CRASH_MAX_FRAMES) break;
        if (libunwind_fns.step(cursor) <= 0) break;
      }
    }
  }
  free(cursor);
  free(copy);
}

#endif

// The faulting pc of the signal's context.
uintptr_t context_eip(const void* context) {
  if (context == nullptr) return 0;
#if TARGET_ADDR_BITS == 32
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#elif defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#else
#error "no faulting pc for this architecture"
#endif
}

}  // namespace

int self_trace_frame(self_trace_state* state, uintptr_t pc) {
  if (state->buffer_size < 2 || state->used >= state->buffer_size) return ZV_ERR_NO_ROOM;
  append_dladdr_line(state->buffer, state->buffer_size, &state->used, state->frame_count, pc);
  if (room_left(state->buffer_size, state->used) < SELF_CRASH_MIN_ROOM) return ZV_ERR_NO_ROOM;
  if (++state->frame_count >= SELF_CRASH_MAX_FRAMES) return ZV_ERR_RANGE;
  return 0;
}

_Unwind_Reason_Code self_trace_callback(struct _Unwind_Context* unwind_context, void* arg) {
  self_trace_state* state = static_cast<self_trace_state*>(arg);
  uintptr_t pc = _Unwind_GetIP(unwind_context);
  uintptr_t cfa = _Unwind_GetCFA(unwind_context);
  if (!state->found) {
    // The frames before the faulting one are the handler's and the signal
    // trampoline's. The window allows for a pc reported one instruction
    // byte off; a crash_pc below 4 has no window.
    if (state->crash_pc < 4 || pc - (state->crash_pc - 4) > 8) return _URC_NO_REASON;
    state->found = 1;
  }
  if (state->frame_count > 0 && pc == state->prev_pc && cfa == state->prev_cfa) {
    return _URC_END_OF_STACK;
  }
  if (self_trace_frame(state, pc) != 0) return _URC_END_OF_STACK;
  state->prev_pc = pc;
  state->prev_cfa = cfa;
  return _URC_NO_REASON;
}

void self_crash_handler(int signal_number, siginfo_t* info, void* context) {
  char buffer[SELF_CRASH_BUFFER_SIZE];
  memset(buffer, 0, sizeof(buffer));
  if (__atomic_exchange_n(&g_handler_entered, 1, __ATOMIC_SEQ_CST) != 0) _exit(200);

  // From here on a fault inside the report meets the previous actions.
  bool restore_failed = false;
  for (guarded_signal& entry : guarded_signals) {
    if (sigaction(entry.signal_number, &entry.previous, nullptr) != 0) restore_failed = true;
  }
  // The crashed process goes first: a signal that a held thread stopped
  // for would be lost if the dumper died still holding it. A worker's crash
  // has the main thread release it, and stop writing, before the report.
  if (g_main_tid != 0 && current_tid() != g_main_tid) {
    hand_off_to_main_thread();
  } else {
    release_held_threads();
    log_tool_kill_running();
  }
  if (restore_failed) _exit(10);

  int code = info != nullptr ? info->si_code : 0;
  int fd = g_tombstone_fd;
  // What the report had collected goes out before the note, so the note
  // follows the last line written; from here on writes go straight out.
  output_buffer_flush_raw();
  output_buffer_detach();
  if (fd >= 0) {
    if (write_format_safe(fd, "\n\nzvcrash error debug:\ndumper has crashed (signal: %d, code: %d)\n",
                          signal_number, code) == 0) {
      size_t used = 0;
#if TARGET_ADDR_BITS == 32
      int32_t api_level = g_api_level;
      if (api_level >= 16 && api_level <= 20 && corkscrew_handle != nullptr) {
        corkscrew_road(info, context, buffer, sizeof(buffer), &used);
      } else if (api_level >= 21 && api_level <= 23 && libunwind_handle != nullptr &&
                 context != nullptr) {
        libunwind_road(context, buffer, sizeof(buffer), &used);
      }
#endif
      if (used == 0) {
        self_trace_state state;
        memset(&state, 0, sizeof(state));
        state.context = context;
        state.buffer = buffer;
        state.buffer_size = sizeof(buffer);
        state.crash_pc = context_eip(context);
        _Unwind_Backtrace(self_trace_callback, &state);
        if (state.used == 0) self_trace_frame(&state, state.crash_pc);
        used = state.used;
      }
      if (used > 0) write_fully(fd, buffer, used);
    }
    write_string(fd, "\n\n");
  }

  // A hardware fault repeats at the faulting instruction once we return; a
  // signal that was sent would be lost, so it is queued again, to this very
  // thread, and is delivered under the restored action.
  if (info != nullptr && (signal_number == SIGABRT || code <= 0)) {
    syscall(__NR_rt_tgsigqueueinfo, getpid(), current_tid(), signal_number, info);
  }
}

void self_crash_set_stack_allocator(void* (*allocator)(size_t, size_t)) {
  g_stack_allocator = allocator != nullptr ? allocator : calloc;
}

int install_self_crash_guard(int tombstone_fd, int32_t api_level) {
  g_tombstone_fd = tombstone_fd;
  g_api_level = api_level;
  void* stack = g_stack_allocator(1, SELF_CRASH_STACK_SIZE);
  if (stack == nullptr) return ZV_ERR_NO_MEMORY;
  stack_t alternate;
  memset(&alternate, 0, sizeof(alternate));
  alternate.ss_sp = stack;
  alternate.ss_size = SELF_CRASH_STACK_SIZE;
  alternate.ss_flags = 0;
  if (sigaltstack(&alternate, nullptr) != 0) {
    int error = zv_errno_or_syscall();
    free(stack);
    return error;
  }

  // A worker's crash is reported from its own thread, but the main thread
  // must take the hand-off whatever mask it inherited.
  g_main_tid = current_tid();
  g_main_parked = 0;
  g_handoff_signal = SELF_CRASH_HANDOFF_SIGNAL;
  struct sigaction handoff;
  memset(&handoff, 0, sizeof(handoff));
  handoff.sa_handler = handoff_handler;
  sigfillset(&handoff.sa_mask);
  handoff.sa_flags = SA_ONSTACK | SA_RESTART;
  if (sigaction(g_handoff_signal, &handoff, nullptr) == 0) {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, g_handoff_signal);
    sigprocmask(SIG_UNBLOCK, &taken, nullptr);
  } else {
    g_handoff_signal = 0;
  }

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = self_crash_handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  for (guarded_signal& entry : guarded_signals) {
    if (sigaction(entry.signal_number, &action, &entry.previous) != 0) return zv_errno_or_syscall();
  }
  return 0;
}
