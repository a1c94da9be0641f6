// The record writer's order and its stopping rules, with hand-built
// processes; and every section writer, and the header, handing back the
// first failed write.
#include "dumper/records/record_sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "dumper/dump_request.h"
#include "dumper/process/target_process.h"
#include "dumper/records/abort_message.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/build_id_record.h"
#include "dumper/records/file_lines_record.h"
#include "dumper/records/logcat_record.h"
#include "dumper/records/memory_info_record.h"
#include "dumper/records/memory_map_record.h"
#include "dumper/records/memory_near_record.h"
#include "dumper/records/network_info_record.h"
#include "dumper/records/open_files_record.h"
#include "dumper/records/other_threads_record.h"
#include "dumper/records/registers_record.h"
#include "dumper/records/signal_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_identity.h"
#include "dumper/tombstone_header.h"
#include "record_fixtures.h"
#include "fake_memory.h"
#include "stopped_child.h"
#include "tests/support/proc_fixture.h"

namespace {

// Above any pid_max: no /proc entry; and its memory holds nothing.
const int32_t kGonePid = 0x7ffffff0;
// Lives at file scope because every fake_process keeps its reader as process.memory; nothing here
// maps a page in it.
fake_memory g_gone_memory;

// Holds pointers into itself: process.siginfo, process.cmdline and thread.name point at members,
// and the thread list links the member thread. A copy would still point into the first object, so
// tests build it in place and hand out its address.
struct fake_process {
  target_process process{};
  target_thread thread{};
  siginfo_t info;
  char name[16] = "Render";
  char cmdline[32] = "com.zorvat.example";

  // The values set here are the source of kIdentityAndSignal: pid 0x7ffffff0 prints as 2147483632,
  // the tid is one more, and si_addr 0x1c becomes the fault address. Change one and the golden
  // text must follow.
  explicit fake_process(target_thread_state state) {
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGSEGV;
    info.si_code = 1;
    info.si_addr = reinterpret_cast<void*>(0x1c);
    process.pid = kGonePid;
    // Equal to thread.tid below, which makes that thread the crashed one; a test that breaks the
    // match gets no thread sections.
    process.crashed_tid = kGonePid + 1;
    process.cmdline = cmdline;
    process.siginfo = &info;
    process.maps = maps_from_lines({});
    process.memory = g_gone_memory.reader();
    // The list head must be set up before the append further down.
    tailq_init(&process.threads);
    thread.state = state;
    thread.pid = kGonePid;
    thread.tid = kGonePid + 1;
    thread.name = name;
    // Slot 0 holds 0 and slot 16 holds 0x1000, so each slot's value is distinct and a row that
    // reads the wrong slot shows up in the text.
    for (int i = 0; i < TARGET_REGS_COUNT; i++) thread.regs.r[i] = 0x100u * i;
    tailq_append(&process.threads, &thread);
    // The count is kept by hand next to the list; a test that appends a thread has to raise it
    // too.
    process.thread_count = 1;
  }
};

// Leaves every option but the API level and the other-threads switch at zero, and returns the code
// of write_records so that capture_writer can pass it on.
int records(int fd, target_process* p, int32_t other_threads = 0) {
  record_options options = {};
  options.dump_other_threads = other_threads;
  options.api_level = 29;
  return write_records(fd, p, &options);
}

// The signal text comes twice: first behind a prefix, with a trailing space and a blank line after
// it, then bare. Comparisons are exact, so the trailing space counts.
const char kIdentityAndSignal[] =
    "pid: 2147483632, tid: 2147483633, name: Render  >>> com.zorvat.example <<<\n"
    "zvcrash_info: signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x1c \n\n"
    "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x1c\n";

// The register rows of the build's machine for the request's registers
// (slot n holds 0x11 * (n + 1)) and the thread's (0x100 * n), slots by
// DWARF number.
#if defined(__aarch64__)
const char kRequestRows[] =
    "    x0   0000000000000011  x1   0000000000000022  x2   0000000000000033  x3   0000000000000044\n"
    "    x4   0000000000000055  x5   0000000000000066  x6   0000000000000077  x7   0000000000000088\n"
    "    x8   0000000000000099  x9   00000000000000aa  x10  00000000000000bb  x11  00000000000000cc\n"
    "    x12  00000000000000dd  x13  00000000000000ee  x14  00000000000000ff  x15  0000000000000110\n"
    "    x16  0000000000000121  x17  0000000000000132  x18  0000000000000143  x19  0000000000000154\n"
    "    x20  0000000000000165  x21  0000000000000176  x22  0000000000000187  x23  0000000000000198\n"
    "    x24  00000000000001a9  x25  00000000000001ba  x26  00000000000001cb  x27  00000000000001dc\n"
    "    x28  00000000000001ed  x29  00000000000001fe  x30  000000000000020f\n"
    "    sp   0000000000000220  pc   0000000000000231  pstate 0000000000000242\n\n";
// x0 is all zeros because slot 0 holds 0x100 * 0. The last row takes slots 31, 32 and 33: 0x1f00,
// 0x2000 and 0x2100.
const char kThreadRows[] =
    "    x0   0000000000000000  x1   0000000000000100  x2   0000000000000200  x3   0000000000000300\n"
    "    x4   0000000000000400  x5   0000000000000500  x6   0000000000000600  x7   0000000000000700\n"
    "    x8   0000000000000800  x9   0000000000000900  x10  0000000000000a00  x11  0000000000000b00\n"
    "    x12  0000000000000c00  x13  0000000000000d00  x14  0000000000000e00  x15  0000000000000f00\n"
    "    x16  0000000000001000  x17  0000000000001100  x18  0000000000001200  x19  0000000000001300\n"
    "    x20  0000000000001400  x21  0000000000001500  x22  0000000000001600  x23  0000000000001700\n"
    "    x24  0000000000001800  x25  0000000000001900  x26  0000000000001a00  x27  0000000000001b00\n"
    "    x28  0000000000001c00  x29  0000000000001d00  x30  0000000000001e00\n"
    "    sp   0000000000001f00  pc   0000000000002000  pstate 0000000000002100\n\n";
#elif TARGET_ADDR_BITS == 64
// Rows are not in slot order: DWARF numbers rdx 1, rcx 2 and rbx 3, so rbx shows 0x11 * 4 = 0x44
// right after rax, and rip in slot 16 shows 0x11 * 17 = 0x121.
const char kRequestRows[] =
    "    rax 0000000000000011  rbx 0000000000000044  rcx 0000000000000033  rdx 0000000000000022\n"
    "    rsi 0000000000000055  rdi 0000000000000066\n"
    "    r8  0000000000000099  r9  00000000000000aa  r10 00000000000000bb  r11 00000000000000cc\n"
    "    r12 00000000000000dd  r13 00000000000000ee  r14 00000000000000ff  r15 0000000000000110\n"
    "    rip 0000000000000121  rbp 0000000000000077  rsp 0000000000000088\n\n";
// Same slots as above with the thread's values: rbp is slot 6 and rsp slot 7, hence 0x600 and
// 0x700 on the last row after rip.
const char kThreadRows[] =
    "    rax 0000000000000000  rbx 0000000000000300  rcx 0000000000000200  rdx 0000000000000100\n"
    "    rsi 0000000000000400  rdi 0000000000000500\n"
    "    r8  0000000000000800  r9  0000000000000900  r10 0000000000000a00  r11 0000000000000b00\n"
    "    r12 0000000000000c00  r13 0000000000000d00  r14 0000000000000e00  r15 0000000000000f00\n"
    "    rip 0000000000001000  rbp 0000000000000600  rsp 0000000000000700\n\n";
#else
// The i386 numbering differs from x86_64: ecx is slot 1 and edx slot 2, so ecx shows 0x22 and edx
// 0x33, and esp is slot 4, ebp slot 5. Values take 8 digits.
const char kRequestRows[] =
    "    eax 00000011  ebx 00000044  ecx 00000022  edx 00000033\n"
    "    edi 00000088  esi 00000077\n"
    "    ebp 00000066  esp 00000055  eip 00000099\n\n";
// eip is slot 8 and so shows 0x800; esp in slot 4 shows 0x400.
const char kThreadRows[] =
    "    eax 00000000  ebx 00000300  ecx 00000100  edx 00000200\n"
    "    edi 00000700  esi 00000600\n"
    "    ebp 00000500  esp 00000400  eip 00000800\n\n";
#endif

// A thread that could not be attached is not an error of the writer: it returns 0, and the exact
// comparison proves that no register row follows, whether or not other threads are asked for.
TEST(RecordSequence, UnattachedThreadGetsIdentityAndSignalLinesOnly) {
  fake_process f(THREAD_STATE_ATTACH_FAILED);
  for (int32_t other : {0, 1}) {
    // Starts at -1 so that a 0 afterwards can only have come from the writer's run.
    int rc = -1;
    EXPECT_EQ(capture_writer([&](int fd) { return records(fd, &f.process, other); }, &rc),
              kIdentityAndSignal);
    EXPECT_EQ(rc, 0);
  }
}

// After a program change only the request speaks: the crash handler's
// registers (not the thread's, which are gone), whatever the thread's state
// and whatever the request asks for besides.
TEST(RecordSequence, ProgramChangeKeepsTheRequestsRegistersAndNothingOfTheProcess) {
  // An attached thread would otherwise get its own register rows and unwound sections, so getting
  // the same text for both states shows that program_changed outranks the thread's state.
  for (target_thread_state state : {THREAD_STATE_WAIT_FAILED, THREAD_STATE_ATTACHED}) {
    fake_process f(state);
    f.process.program_changed = 1;
    // Slot i holds 0x11 * (i + 1), which for these few slots never equals a value 0x100 * n of the
    // thread, so rows taken from the wrong register set cannot match.
    for (int i = 0; i < TARGET_REGS_COUNT; i++) f.process.crashed_regs.r[i] = 0x11u * (i + 1);
    record_options options = {};
    // These sections are switched on so that their absence from the text is due to the program
    // change and not to a missing request.
    options.dump_memory_map = 1;
    options.dump_open_files = 1;
    options.dump_other_threads = 1;
    options.api_level = 29;
    int rc = -1;
    std::string text =
        capture_writer([&](int fd) { return write_records(fd, &f.process, &options); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, std::string(kIdentityAndSignal) + PROGRAM_CHANGED_LINE + kRequestRows);
  }
}

// The unwinding runs for real here, over empty memory and an empty map list, so its text is not
// pinned; only the part up to the register rows is compared exactly.
TEST(RecordSequence, AttachedThreadAddsRegistersBeforeTheUnwoundSections) {
  fake_process f(THREAD_STATE_ATTACHED);
  int rc = -1;
  std::string text = capture_writer([&](int fd) { return records(fd, &f.process); }, &rc);
  EXPECT_EQ(rc, 0);
  std::string head = std::string(kIdentityAndSignal) + kThreadRows;
  EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
  // Whatever the walker made of it, the unwound sections come in order.
  size_t bt = text.find("backtrace:\n"), ids = text.find("build id:\n"),
         stack = text.find("stack:\n"), near = text.find("memory near ");
  // Without a backtrace the head comparison alone decides. With one, a section that is not found
  // has position npos, the largest size_t: a missing build id or stack section then fails the next
  // comparison, while a report without memory near still passes.
  if (bt != std::string::npos) {
    EXPECT_LT(bt, ids);
    EXPECT_LT(ids, stack);
    EXPECT_LT(stack, near);
  }
}

// Thread id 1 belongs to no thread in the list. Other threads are not asked for, so the whole
// report is empty, and that still counts as success.
TEST(RecordSequence, NoCrashedThreadWritesNothingBeforeTheOtherThreads) {
  fake_process f(THREAD_STATE_ATTACHED);
  f.process.crashed_tid = 1;
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return records(fd, &f.process); }, &rc), "");
  EXPECT_EQ(rc, 0);
}

// Counts the threads offered to the other-threads writer's walker.
int g_walked = 0;
// Stands in for the walker and reports a failure if it is ever called; the count is what the test
// reads, and it must stay 0.
int count_walk(target_thread*, map_list*, mem_reader*) {
  ++g_walked;
  return ZV_ERR_MISSING;
}

// Every section writer, the sequence of them and the header stop at their
// first write and return its code, for each way a descriptor can fail.
TEST(SectionWriters, AFailedWriteReturnsItsCode) {
  fake_process f(THREAD_STATE_ATTACHED);
  map_list* maps = maps_from_lines({"10000000-10001000 r-xp 00000000 08:01 1 /zv/missing/lib.so"});
  // One frame built by hand inside the mapping gives the frame-based writers something to print
  // without a walk.
  frame_list* frames = frames_of(g_gone_memory.reader(), maps, {{map_at(maps, 0x10000000), 1, 0x2000, "f", 0}});
  f.thread.frames = frames;
  f.process.maps = maps;
  f.thread.regs.r[0] = 0x10000000;  // eax (rax): a block of memory near
  // A second thread for the other-threads writer, whose first rule fails
  // before any thread is walked.
  fake_process two(THREAD_STATE_ATTACHED);
  // The copy gets its own tid, so it is not the crashed thread. It lives on this stack and stays
  // linked in the list until the test ends.
  target_thread other = two.thread;
  other.tid++;
  tailq_append(&two.process.threads, &other);
  two.process.thread_count = 2;
  dump_request request;
  memset(&request, 0, sizeof(request));
  char text[] = "x";
  for (int i = 0; i < 10; i++) request.strings[i] = text;
  request.record.api_level = 29;
  // The test's own process has live /proc files, which kGonePid has not; the memory info, open
  // files and network writers get these.
  const proc_files own = live_proc(getpid());

  // The lambdas capture by reference, so everything they use must stay alive until the loops below
  // are done. A writer that tried no write at all would return 0 and fail the comparison.
  const struct {
    const char* what;
    std::function<int(int)> write;
  } writers[] = {
      {"header", [&](int fd) { return write_tombstone_header(fd, &request); }},
      {"records", [&](int fd) { return records(fd, &f.process); }},
      {"identity", [&](int fd) { return write_thread_identity(fd, &f.thread, &f.process); }},
      {"signal", [&](int fd) { return write_signal_lines(fd, &f.process); }},
      {"registers", [&](int fd) { return write_registers(fd, &f.thread); }},
      {"backtrace", [&](int fd) { return write_thread_backtrace(fd, &f.thread); }},
      {"build ids", [&](int fd) { return write_thread_build_ids(fd, &f.process, &f.thread, 1); }},
      {"stack", [&](int fd) { return write_thread_stack(fd, &f.thread); }},
      {"memory near", [&](int fd) { return write_thread_memory_near(fd, &f.thread, f.process.memory); }},
      {"other threads",
       [&](int fd) { return write_other_threads_using(fd, &two.process, 0, nullptr, count_walk); }},
      {"memory map", [&](int fd) { return write_memory_map(fd, &f.process); }},
      {"logcat", [&](int fd) { return write_logcat(fd, kGonePid, 29, 1, 1, 1); }},
      {"file lines", [&](int fd) { return write_file_lines(fd, "/proc/self/status", "T\n", 0); }},
      {"memory info", [&](int fd) { return write_memory_info(fd, &own); }},
      {"open files", [&](int fd) { return write_open_files(fd, &own); }},
      {"network", [&](int fd) { return write_network_info(fd, &own, 29); }},
  };
  // Opening /dev/full succeeds, but each write to it fails with ENOSPC.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // With the read end closed, a write to the other end fails with EPIPE.
  close(pipe_fds[0]);
  const struct {
    const char* what;
    int fd;
    // Descriptor -1 is expected to give the program's own ZV_ERR_INVALID, the other two the errno
    // of the failed write.
    int code;
  } descriptors[] = {
      {"-1", -1, ZV_ERR_INVALID},
      {"/dev/full", full, ENOSPC},
      {"a pipe without reader", pipe_fds[1], EPIPE},
  };
  // By default SIGPIPE would end the test process at the first write to the pipe; ignored, it lets
  // the write return EPIPE. The old handler is put back after the loops.
  void (*saved)(int) = signal(SIGPIPE, SIG_IGN);
  // Both open descriptors fail on each write and take in no data, so all writers can share them in
  // turn.
  for (const auto& writer : writers) {
    for (const auto& d : descriptors) {
      EXPECT_EQ(writer.write(d.fd), d.code) << writer.what << " to " << d.what;
    }
  }
  signal(SIGPIPE, saved);
  // Checked after all three descriptors: the other-threads writer gave up before it called the
  // walker.
  EXPECT_EQ(g_walked, 0);
  close(pipe_fds[1]);
  close(full);
}

}  // namespace
