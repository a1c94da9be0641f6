// The self-crash handler in real processes: children that install the guard
// and then fault, abort or enter the handler twice, and the line formatter
// against nm's view of where our functions lie.
#include "dumper/self_crash.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/output.h"
#include "common/output_buffer.h"
#include "common/worker_pool.h"
#include "dumper/memory/target_address.h"
#include "emulation_probe.h"
#include "test_support.h"
#include "test_files.h"

// Read at run time, so the compiler cannot see the null and turn the store
// into a trap instruction.
volatile int* volatile g_null_target = nullptr;
volatile int g_depth_sink = 0;

extern "C" __attribute__((ZV_TEST_NOIPA)) int test_exported_marker(int value) { return value * 5 + 2; }
static __attribute__((ZV_TEST_NOIPA)) int test_hidden_marker(int value) { return value * 7 + 3; }

extern "C" __attribute__((ZV_TEST_NOIPA, no_sanitize("address", "undefined"))) void crash_null_deref() {
  *g_null_target = 1;
}

extern "C" __attribute__((ZV_TEST_NOIPA, no_sanitize("address", "undefined"))) int crash_deep(int depth) {
  if (depth == 0) {
    *g_null_target = 1;
    return 0;
  }
  int result = crash_deep(depth - 1);
  // A store after the call keeps the recursion from becoming a loop.
  g_depth_sink = depth;
  return result + 1;
}

namespace {

const char kNotePrefix[] = "\n\nzvcrash error debug:\ndumper has crashed (signal: ";

// The tombstone the child opened, -1 for none.
int tombstone_fd = -1;

void crash_deep_200() { crash_deep(200); }
void call_abort() { abort(); }
// Sent by the process to itself: lost unless the handler queues it again.
void raise_sigbus() { raise(SIGBUS); }

// The child side of every crash case: the request's API level, the
// tombstone (for an empty path none: the descriptor keeps its initial
// value), the guard (installed `installs` times), then the crash. Sanitizer runtimes install their own handlers;
// on a device the dumper finds the default actions.
int guarded_child(const std::string& path, int installs, void (*crash)()) {
  if (!path.empty()) tombstone_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  for (const guarded_signal& entry : guarded_signals) signal(entry.signal_number, SIG_DFL);
  for (int i = 0; i < installs; ++i) {
    if (install_self_crash_guard(tombstone_fd, 24) != 0) return 100;
  }
  crash();
  return 101;
}

struct report {
  int signal_number = -1;
  int code = 0;
  std::vector<std::string> lines;  // the backtrace
  bool complete = false;           // the note, lines and closing "\n\n" are there
};

report parse_report(const std::string& text) {
  report r;
  if (text.compare(0, sizeof(kNotePrefix) - 1, kNotePrefix) != 0) return r;
  size_t note_end = text.find('\n', sizeof(kNotePrefix) - 1);
  if (note_end == std::string::npos ||
      sscanf(text.c_str() + sizeof(kNotePrefix) - 1, "%d, code: %d)", &r.signal_number, &r.code) != 2) {
    return r;
  }
  if (text.size() < note_end + 3 || text.compare(text.size() - 2, 2, "\n\n") != 0) return r;
  r.lines = lines_of(text.substr(note_end + 1, text.size() - 2 - note_end - 1));
  r.complete = true;
  return r;
}

TEST(SelfCrashHandler, NullDereferenceReportsRuntimeBacktraceAndDiesOfSegv) {
  temp_file tombstone;
  int status = run_in_child([&] { return guarded_child(tombstone.path(), 1, crash_null_deref); });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));

  report r = parse_report(tombstone.contents());
  ASSERT_TRUE(r.complete) << tombstone.contents();
  EXPECT_EQ(SIGSEGV, r.signal_number);
  EXPECT_EQ(SEGV_MAPERR, r.code);
  ASSERT_GE(r.lines.size(), 2u);

  // The first line is the faulting function; nm says where it lies.
  offset_line first;
  ASSERT_TRUE(parse_offset_line(r.lines[0], &first)) << r.lines[0];
  EXPECT_EQ(0u, first.index);
  EXPECT_EQ("crash_null_deref", first.symbol);
  // The loader names the program by its argv[0].
  char* named = realpath(first.file.c_str(), nullptr);
  EXPECT_EQ(self_exe_path(), named != nullptr ? named : "");
  free(named);
  uint32_t value = 0, size = 0;
  ASSERT_TRUE(nm_symbol(self_exe_path(), "crash_null_deref", &value, &size));
  EXPECT_EQ(value + first.offset, first.pc);
  EXPECT_LT(first.offset, size);
  for (size_t i = 0; i < r.lines.size(); ++i) {
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "    #%02zu pc ", i);
    EXPECT_EQ(0u, r.lines[i].rfind(prefix, 0)) << r.lines[i];
  }
}

// What the report had collected in the output buffer reaches the file
// before the note, which follows it directly.
TEST(SelfCrashHandler, PendingOutputIsWrittenBeforeTheNote) {
  temp_file tombstone;
  int status = run_in_child([&] {
    return guarded_child(tombstone.path(), 1, [] {
      output_buffer_attach(tombstone_fd);
      write_string(tombstone_fd, "written section\n");
      output_buffer_flush(tombstone_fd);
      write_string(tombstone_fd, "pending part of a section\n");
      crash_null_deref();
    });
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  const std::string head = "written section\npending part of a section\n";
  std::string text = tombstone.contents();
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  report r = parse_report(text.substr(head.size()));
  EXPECT_TRUE(r.complete) << text;
  EXPECT_EQ(SIGSEGV, r.signal_number);
}

extern "C" __attribute__((ZV_TEST_NOIPA)) void crash_in_job(void*, char*) {
  crash_null_deref();
  g_depth_sink = 1;  // no tail call: this frame stays on the worker's stack
}

// A job that faults on a worker: the worker reports from its own stack
// (its frames, not the main thread's), after the main thread has stopped
// writing: the main thread writes without pause until the hand-off stops it,
// and none of its lines follows the note.
TEST(SelfCrashHandler, AWorkersCrashIsReportedFromItsStackAfterTheMainThreadStops) {
  temp_file tombstone;
  int status = run_in_child([&] {
    return guarded_child(tombstone.path(), 1, [] {
      output_buffer_attach(tombstone_fd);
      sigset_t faults;
      sigemptyset(&faults);
      for (const guarded_signal& entry : guarded_signals) sigaddset(&faults, entry.signal_number);
      if (worker_pool_start(1, &faults, SELF_CRASH_STACK_SIZE) != 1) _exit(102);
      static worker_job job = {crash_in_job, nullptr, WORKER_JOB_IDLE};
      worker_job_submit(&job);
      for (;;) {
        write_string(tombstone_fd, "main\n");
        output_buffer_flush(tombstone_fd);
      }
    });
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  std::string text = tombstone.contents();
  size_t note = text.find(kNotePrefix);
  ASSERT_NE(note, std::string::npos) << text.substr(0, 200);
  report r = parse_report(text.substr(note));
  ASSERT_TRUE(r.complete) << text.substr(note);
  EXPECT_EQ(SIGSEGV, r.signal_number);
  ASSERT_GE(r.lines.size(), 2u);
  offset_line first, second;
  ASSERT_TRUE(parse_offset_line(r.lines[0], &first)) << r.lines[0];
  EXPECT_EQ("crash_null_deref", first.symbol);
  ASSERT_TRUE(parse_offset_line(r.lines[1], &second)) << r.lines[1];
  EXPECT_EQ("crash_in_job", second.symbol);
  for (const std::string& line : r.lines) EXPECT_NE(line, "main");
  // Whole lines only before the note: the main thread stopped between two.
  EXPECT_EQ(text.substr(0, note).find_first_not_of("main\n"), std::string::npos);
}

TEST(SelfCrashHandler, SentSignalsAreRequeuedAndKillTheProcess) {
  struct {
    void (*crash)();
    int signal_number;
  } cases[] = {{call_abort, SIGABRT}, {raise_sigbus, SIGBUS}};
  for (const auto& c : cases) {
    temp_file tombstone;
    int status = run_in_child([&] { return guarded_child(tombstone.path(), 1, c.crash); });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(c.signal_number, WTERMSIG(status));
    report r = parse_report(tombstone.contents());
    ASSERT_TRUE(r.complete) << tombstone.contents();
    EXPECT_EQ(c.signal_number, r.signal_number);
    EXPECT_LT(r.code, 0);  // sent by the process to itself
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(0u, r.lines[0].rfind("    #00 pc ", 0)) << r.lines[0];
  }
}

TEST(SelfCrashHandler, NoTombstoneWritesNothing) {
  SKIP_UNLESS_PROBE(probe_emulator_reports_signals);
  // Before the tombstone is open the handler has no descriptor to write to:
  // not the standard ones either, which here all lead to one file.
  struct {
    void (*crash)();
    int signal_number;
  } cases[] = {{crash_null_deref, SIGSEGV}, {call_abort, SIGABRT}};
  for (const auto& c : cases) {
    temp_file output;
    int status = run_in_child([&] {
      int fd = open(output.path().c_str(), O_RDWR);
      if (fd < 0) return 102;
      for (int standard = 0; standard < 3; ++standard) dup2(fd, standard);
      return guarded_child(std::string(), 1, c.crash);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(c.signal_number, WTERMSIG(status));
    EXPECT_EQ("", output.contents());
  }
}

TEST(SelfCrashHandler, SecondEntryExitsWith200) {
  // Installed twice, the saved previous action is the handler itself: the
  // repeated fault enters it again.
  temp_file tombstone;
  int status = run_in_child([&] { return guarded_child(tombstone.path(), 2, crash_null_deref); });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(200, WEXITSTATUS(status));
  std::string text = tombstone.contents();
  report r = parse_report(text);
  EXPECT_TRUE(r.complete) << text;
  EXPECT_EQ(std::string::npos, text.find("zvcrash error debug", text.find("zvcrash error debug") + 1));
}

TEST(SelfCrashHandler, DeepStackStaysWithinTheBuffer) {
  temp_file tombstone;
  int status = run_in_child([&] { return guarded_child(tombstone.path(), 1, crash_deep_200); });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  std::string text = tombstone.contents();
  report r = parse_report(text);
  ASSERT_TRUE(r.complete) << text;
  size_t note_end = text.find('\n', sizeof(kNotePrefix) - 1);
  size_t body = text.size() - 2 - (note_end + 1);
  EXPECT_LE(body, static_cast<size_t>(SELF_CRASH_BUFFER_SIZE - 1));
  // Lines of this length fill the buffer well before the frame limit; the
  // last one may be cut.
  ASSERT_GT(r.lines.size(), 10u);
  EXPECT_LT(r.lines.size(), static_cast<size_t>(SELF_CRASH_MAX_FRAMES));
  for (size_t i = 0; i + 1 < r.lines.size(); ++i) {
    offset_line line;
    ASSERT_TRUE(parse_offset_line(r.lines[i], &line)) << r.lines[i];
    EXPECT_EQ(i, line.index);
    EXPECT_EQ("crash_deep", line.symbol);
  }
}

int custom_handler_calls = 0;
void custom_handler(int) { ++custom_handler_calls; }

TEST(SelfCrashGuard, InstallsTheEightSignalsAndSavesThePreviousActions) {
  int status = run_in_child([] {
    static const int kOrder[SELF_CRASH_SIGNAL_COUNT] = {SIGABRT, SIGBUS,  SIGFPE, SIGILL,
                                                        SIGSEGV, SIGTRAP, SIGSYS, SIGSTKFLT};
    signal(SIGSEGV, custom_handler);
    if (install_self_crash_guard(-1, 24) != 0) return 1;
    for (int i = 0; i < SELF_CRASH_SIGNAL_COUNT; ++i) {
      if (guarded_signals[i].signal_number != kOrder[i]) return 10 + i;
      struct sigaction now;
      if (sigaction(kOrder[i], nullptr, &now) != 0) return 20 + i;
      if (now.sa_sigaction != self_crash_handler) return 30 + i;
      int flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
      if ((now.sa_flags & flags) != flags) return 40 + i;
      if (!sigismember(&now.sa_mask, SIGINT) || !sigismember(&now.sa_mask, SIGUSR2) ||
          !sigismember(&now.sa_mask, SIGRTMIN)) {
        return 50 + i;
      }
    }
    if (guarded_signals[4].previous.sa_handler != custom_handler) return 2;
    stack_t stack;
    if (sigaltstack(nullptr, &stack) != 0) return 3;
    if ((stack.ss_flags & SS_DISABLE) || stack.ss_size != SELF_CRASH_STACK_SIZE) return 4;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

void* failing_allocator(size_t, size_t) { return nullptr; }

TEST(SelfCrashGuard, WithoutAnAlternateStackNothingIsInstalled) {
  int status = run_in_child([] {
    signal(SIGSEGV, custom_handler);
    stack_t before, after;
    if (sigaltstack(nullptr, &before) != 0) return 1;
    self_crash_set_stack_allocator(failing_allocator);
    if (install_self_crash_guard(-1, 24) != ZV_ERR_NO_MEMORY) return 2;
    for (const guarded_signal& entry : guarded_signals) {
      struct sigaction now;
      sigaction(entry.signal_number, nullptr, &now);
      if (now.sa_sigaction == self_crash_handler) return 3;
    }
    struct sigaction segv;
    sigaction(SIGSEGV, nullptr, &segv);
    if (segv.sa_handler != custom_handler) return 4;
    if (sigaltstack(nullptr, &after) != 0) return 5;
    if (after.ss_sp != before.ss_sp || after.ss_flags != before.ss_flags) return 6;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

struct trace_buffer {
  char text[SELF_CRASH_BUFFER_SIZE] = {};
  self_trace_state state = {};
  trace_buffer() {
    state.buffer = text;
    state.buffer_size = sizeof(text);
  }
};

// pcs are printed in the build's address width.
const int kPcDigits = TARGET_ADDR_HEX_DIGITS;
// "    #00 pc 00000010  <unknown>\n" and its 64-bit form.
const size_t kUnknownLineSize = 23 + TARGET_ADDR_HEX_DIGITS;

std::string unknown_line(unsigned index, uintptr_t pc) {
  char line[64];
  snprintf(line, sizeof(line), "    #%02u pc %0*llx  <unknown>\n", index, kPcDigits,
           static_cast<unsigned long long>(pc));
  return line;
}

uintptr_t relative_in_self(const char* symbol) {
  uint32_t value = 0, size = 0;
  EXPECT_TRUE(nm_symbol(self_exe_path(), symbol, &value, &size)) << symbol;
  return value;
}

TEST(SelfTraceFrame, ChoosesTheFormByWhatDladdrKnows) {
  // The loader names the program by its argv[0].
  Dl_info self;
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&test_exported_marker), &self));
  const std::string exe = self.dli_fname;
  uintptr_t exported = reinterpret_cast<uintptr_t>(&test_exported_marker);
  uintptr_t hidden = reinterpret_cast<uintptr_t>(&test_hidden_marker);
  char expect_offset[512], expect_zero[512], expect_file[512];
  snprintf(expect_offset, sizeof(expect_offset), "    #03 pc %0*x  %s (test_exported_marker+3)\n",
           kPcDigits, static_cast<unsigned>(relative_in_self("test_exported_marker") + 3), exe.c_str());
  // A pc on the symbol's first byte still counts as "after" it.
  snprintf(expect_zero, sizeof(expect_zero), "    #00 pc %0*x  %s (test_exported_marker+0)\n",
           kPcDigits, static_cast<unsigned>(relative_in_self("test_exported_marker")), exe.c_str());
  snprintf(expect_file, sizeof(expect_file), "    #12 pc %0*x  %s\n",
           kPcDigits, static_cast<unsigned>(relative_in_self("_ZL18test_hidden_marker" "i") + 1), exe.c_str());
  struct {
    size_t index;
    uintptr_t pc;
    std::string expected;
    int result;
  } cases[] = {
      {0, 0x10, unknown_line(0, 0x10), 0},
      // Past the frame limit the line is still written, and the limit said.
      {127, 0xfffffff0u, unknown_line(127, 0xfffffff0u), ZV_ERR_RANGE},
      {3, exported + 3, expect_offset, 0},
      {0, exported, expect_zero, 0},
      {12, hidden + 1, expect_file, 0},
  };
  for (const auto& c : cases) {
    trace_buffer t;
    t.state.frame_count = c.index;
    EXPECT_EQ(c.result, self_trace_frame(&t.state, c.pc));
    EXPECT_EQ(c.expected, std::string(t.text)) << "pc " << std::hex << c.pc;
    EXPECT_EQ(c.expected.size(), t.state.used);
    EXPECT_EQ(c.index + 1, t.state.frame_count);
  }
}

TEST(SelfTraceFrame, StopsAtSixtyFourLines) {
  trace_buffer t;
  for (int i = 0; i < SELF_CRASH_MAX_FRAMES - 1; ++i) ASSERT_EQ(0, self_trace_frame(&t.state, 0x10));
  EXPECT_EQ(ZV_ERR_RANGE, self_trace_frame(&t.state, 0x10));
  EXPECT_EQ(64u, t.state.frame_count);
  EXPECT_EQ(64u * kUnknownLineSize, t.state.used);
  EXPECT_EQ(unknown_line(63, 0x10), std::string(t.text + 63 * kUnknownLineSize));
}

TEST(SelfTraceFrame, NearlyFullBufferStopsAndCutsLines) {
  // A line that fits but leaves fewer than 20 bytes: kept, not counted.
  trace_buffer t;
  memset(t.text, 'x', sizeof(t.text) - 1);
  t.state.used = sizeof(t.text) - kUnknownLineSize - 10;
  t.text[t.state.used] = '\0';
  EXPECT_EQ(ZV_ERR_NO_ROOM, self_trace_frame(&t.state, 0x10));
  EXPECT_EQ(sizeof(t.text) - 10, t.state.used);
  EXPECT_EQ(0u, t.state.frame_count);

  // A line that does not fit: cut to end the buffer with a newline.
  trace_buffer cut;
  cut.state.used = sizeof(cut.text) - 12;
  EXPECT_EQ(ZV_ERR_NO_ROOM, self_trace_frame(&cut.state, 0x10));
  EXPECT_EQ(sizeof(cut.text) - 1, cut.state.used);
  EXPECT_EQ('\n', cut.text[sizeof(cut.text) - 2]);
  EXPECT_EQ('\0', cut.text[sizeof(cut.text) - 1]);
  EXPECT_EQ(std::string("    #00 pc\n"), std::string(cut.text + sizeof(cut.text) - 12));
}

}  // namespace
