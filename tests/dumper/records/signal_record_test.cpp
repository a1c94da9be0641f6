// The identity line and the two signal lines, from hand-built siginfos; the
// SIGILL word is read from a stopped child.
#include "dumper/records/signal_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "common/error.h"
#include "dumper/process/target_process.h"
#include "dumper/records/thread_identity.h"
#include "fake_memory.h"
#include "record_fixtures.h"
#include "stopped_child.h"
#include "test_files.h"

namespace {

// Code bytes the crashed process holds (a fake memory, at these bytes'
// addresses): ud2 followed by nops, and a word whose upper half is zero.
const uint8_t g_ud2[4] = {0x0f, 0x0b, 0x90, 0x90};
// The zero upper half leaves fewer than eight significant digits, which shows how the zero padding
// and the 0x prefix share the field width.
const uint8_t g_small[4] = {0x0f, 0x0b, 0x00, 0x00};

// One row of the table test. The sign of code decides which fields count: addr for a positive
// code, the sender fields for zero and below. A row leaves the other group at zero.
struct signal_case {
  const char* why;
  int signo;
  int code;
  uint32_t addr;   // si_addr, for codes > 0
  int sender_pid;  // si_pid / si_uid, for codes <= 0
  int sender_uid;
  // Wins over sender_pid: the loop then stores child_ as si_pid, and the expected text names no
  // sender.
  bool self_sent;     // si_pid is the crashed process itself
  const char* codes;  // expected "%d (%s), code %d (%s%s)"
  const char* fault;  // expected fault text
};

class SignalLines : public ::testing::Test {
 protected:
  // Maps a page and unmaps it at once, to get an address with nothing behind it. The fake memory
  // gets bytes only for the two code words, so it has none for unmapped_.
  static void SetUpTestSuite() {
    unmapped_ = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(unmapped_, 4096);
    memory_ = new fake_memory;
    memory_->set_bytes(addr_of(g_ud2), g_ud2, 4);
    memory_->set_bytes(addr_of(g_small), g_small, 4);
  }
  static void TearDownTestSuite() {
    delete memory_;
    memory_ = nullptr;
  }

  // Runs write_signal_lines on a process that has just a pid, a memory and a siginfo, and returns
  // the text it wrote; the writer's result goes to rc.
  std::string lines(const siginfo_t& info, int* rc) {
    target_process process{};
    process.pid = child_;
    process.memory = memory_->reader();
    process.siginfo = &info;
    return capture_writer([&](int fd) { return write_signal_lines(fd, &process); }, rc);
  }

  // The crashed process's pid: only compared with the sender's.
  static const pid_t child_ = 4242;
  // Shared by the tests of the suite: made once in SetUpTestSuite and deleted in
  // TearDownTestSuite, so no single test may delete it.
  static fake_memory* memory_;
  static void* unmapped_;
};
fake_memory* SignalLines::memory_ = nullptr;
void* SignalLines::unmapped_ = nullptr;

TEST_F(SignalLines, SummaryAndSignalLineForEachKindOfSignal) {
  SKIP_UNLESS_I386_TEXT();
  const uint32_t ud2 = addr_of(g_ud2);
  const uint32_t small = addr_of(g_small);
  const uint32_t hole = addr_of(unmapped_);
  // Addresses read as the device's "%p" writes them, whatever this build's
  // C library does with "%p": "0x" and bare hex, "0x0" for null.
  char ud2_text[64], small_text[64], hole_text[64];
  // The bytes 0f 0b 90 90 read as a little-endian word are 0x90900b0f, so the expected text has
  // them in reverse order.
  snprintf(ud2_text, sizeof(ud2_text), "%#x (*pc=0x90900b0f)", ud2);
  // The word is 0x00000b0f. The expected 0x000b0f is what printf's '#' flag gives with a
  // zero-padded width of 8: the prefix takes two of the eight characters and leaves six digits.
  snprintf(small_text, sizeof(small_text), "%#x (*pc=0x000b0f)", small);
  // An unreadable word is expected as zero. The '#' flag adds no prefix to zero, so here the eight
  // characters are plain digits.
  snprintf(hole_text, sizeof(hole_text), "%#x (*pc=00000000)", hole);
  // Written out because "%#x" turns zero into a plain 0, without the prefix the lines show.
  const char null_text[] = "0x0";

  // Rows with a positive code expect an address, the others eight dashes. A sender is expected
  // only if its pid is neither zero nor the crashed process's own. The SIGILL rows add the word at
  // the address.
  const signal_case cases[] = {
      {"segv fault", SIGSEGV, 1, 0xdeadbeef, 0, 0, false, "11 (SIGSEGV), code 1 (SEGV_MAPERR)",
       "0xdeadbeef"},
      {"short address", SIGSEGV, 2, 0xdead, 0, 0, false, "11 (SIGSEGV), code 2 (SEGV_ACCERR)",
       "0xdead"},
      {"bus, one digit", SIGBUS, 2, 0x8, 0, 0, false, "7 (SIGBUS), code 2 (BUS_ADRERR)", "0x8"},
      {"ill at null", SIGILL, 2, 0, 0, 0, false, "4 (SIGILL), code 2 (ILL_ILLOPN)",
       "0x0 (*pc=00000000)"},
      {"null write", SIGSEGV, 1, 0, 0, 0, false, "11 (SIGSEGV), code 1 (SEGV_MAPERR)", null_text},
      {"kernel segv", SIGSEGV, 128, 0, 0, 0, false, "11 (SIGSEGV), code 128 (SI_KERNEL)",
       null_text},
      {"fpe", SIGFPE, 1, 0x8048123, 0, 0, false, "8 (SIGFPE), code 1 (FPE_INTDIV)", "0x8048123"},
      {"ill", SIGILL, 2, ud2, 0, 0, false, "4 (SIGILL), code 2 (ILL_ILLOPN)", ud2_text},
      {"ill # pads", SIGILL, 2, small, 0, 0, false, "4 (SIGILL), code 2 (ILL_ILLOPN)", small_text},
      {"ill unreadable", SIGILL, 2, hole, 0, 0, false, "4 (SIGILL), code 2 (ILL_ILLOPN)",
       hole_text},
      {"abort to self", SIGABRT, -6, 0, 0, 0, true, "6 (SIGABRT), code -6 (SI_TKILL)", "--------"},
      {"kill by other", SIGSEGV, 0, 0, 4321, 10007, false,
       "11 (SIGSEGV), code 0 (SI_USER from pid 4321, uid 10007)", "--------"},
      {"tgkill by other", SIGABRT, -6, 0, 99, 0, false,
       "6 (SIGABRT), code -6 (SI_TKILL from pid 99, uid 0)", "--------"},
      {"sigqueue by other", SIGBUS, -1, 0, 77, 2000, false,
       "7 (SIGBUS), code -1 (SI_QUEUE from pid 77, uid 2000)", "--------"},
      {"kill to self", SIGFPE, 0, 0, 0, 0, true, "8 (SIGFPE), code 0 (SI_USER)", "--------"},
      {"kill, pid 0", SIGSEGV, 0, 0, 0, 5, false, "11 (SIGSEGV), code 0 (SI_USER)", "--------"},
      {"unknown signal", 9, 0, 0, 0, 0, true, "9 (?), code 0 (SI_USER)", "--------"},
  };
  for (const signal_case& c : cases) {
    siginfo_t info;
    // Clears the whole union, so that fields a row does not set read as zero.
    memset(&info, 0, sizeof(info));
    info.si_signo = c.signo;
    info.si_code = c.code;
    if (c.code > 0) {
      // si_addr shares its slot with si_pid: a fault must not look sent.
      info.si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(c.addr));
    } else {
      info.si_pid = c.self_sent ? child_ : c.sender_pid;
      info.si_uid = static_cast<uid_t>(c.sender_uid);
    }
    // The same body is expected twice: first behind the zvcrash_info prefix, with a trailing blank
    // and an empty line after it, then alone on its line.
    std::string body = std::string("signal ") + c.codes + ", fault addr " + c.fault;
    int rc = -1;
    EXPECT_EQ(lines(info, &rc), "zvcrash_info: " + body + " \n\n" + body + "\n") << c.why;
    EXPECT_EQ(rc, 0) << c.why;
  }
}

// Calls the two formatters directly to see what they leave in the caller's buffer, then writes the
// lines for a process without siginfo.
TEST_F(SignalLines, FaultAndSenderTextsAreClearedAndCut) {
  SKIP_UNLESS_I386_TEXT();
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  info.si_signo = SIGSEGV;
  info.si_code = 0;
  // The largest pid takes ten digits. The uid below has its 32 bits set and is expected as -1, so
  // the text shows it as a signed number.
  info.si_pid = 2147483647;
  info.si_uid = 4294967295u;
  target_process process{};
  process.pid = child_;
  process.memory = memory_->reader();
  process.siginfo = &info;
  char text[SIGNAL_TEXT_SIZE];
  // With the buffer full of x, a missing terminator or leftover bytes would break the string
  // comparison.
  memset(text, 'x', sizeof(text));
  format_sender_text(&process, text, sizeof(text));
  EXPECT_STREQ(text, " from pid 2147483647, uid -1");
  char tiny[8];
  // Eight bytes hold seven characters and the terminator, so the text stops after " from p".
  format_sender_text(&process, tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, " from p");
  memset(text, 'x', sizeof(text));
  // Code 0 marks a sent signal, so dashes are expected although si_pid is set.
  format_fault_text(&process, text, sizeof(text));
  EXPECT_STREQ(text, "--------");

  // No siginfo at all reads as signal 0, code 0.
  process.siginfo = nullptr;
  int rc = -1;
  std::string out = capture_writer([&](int fd) { return write_signal_lines(fd, &process); }, &rc);
  EXPECT_EQ(out,
            "zvcrash_info: signal 0 (?), code 0 (SI_USER), fault addr -------- \n\n"
            "signal 0 (?), code 0 (SI_USER), fault addr --------\n");
}

TEST(ThreadIdentity, LineWithNamesOrUnknown) {
  target_process process{};
  process.pid = 1234;
  char cmdline[] = "com.zorvat.example";
  process.cmdline = cmdline;
  target_thread thread{};
  thread.pid = 1234;
  thread.tid = 1240;
  char name[] = "Render";
  thread.name = name;
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_identity(fd, &thread, &process); }, &rc),
            "pid: 1234, tid: 1240, name: Render  >>> com.zorvat.example <<<\n");
  EXPECT_EQ(rc, 0);
  // A null name and a null command line are each replaced by the word unknown, so the line keeps
  // its shape.
  thread.name = nullptr;
  process.cmdline = nullptr;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_identity(fd, &thread, &process); }, &rc),
            "pid: 1234, tid: 1240, name: unknown  >>> unknown <<<\n");
  EXPECT_EQ(ZV_ERR_INVALID, write_thread_identity(-1, &thread, &process));
}

}  // namespace
