/*
 * Runs tables of signal numbers and signal/code pairs through the name lookups and the
 * fault-address check. Each pair is packed into a zeroed siginfo_t, which signal_code_name and
 * signal_has_fault_address then both read. Unknown numbers and codes must come back as the text
 * "?", not as null.
 */
#include "common/signal_names.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// Zeroed first, so a lookup sees no leftover stack bytes beside the two fields set here.
siginfo_t info_of(int signo, int code) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  info.si_signo = signo;
  info.si_code = code;
  return info;
}

TEST(SignalNames, SignalNumbers) {
  struct Case {
    int signo;
    const char* name;
  } const cases[] = {
      {4, "SIGILL"},  {5, "SIGTRAP"},    {6, "SIGABRT"}, {7, "SIGBUS"}, {8, "SIGFPE"},
      {11, "SIGSEGV"}, {16, "SIGSTKFLT"}, {31, "SIGSYS"}, {9, "?"},      {0, "?"},
      {-1, "?"},      {15, "?"},         {64, "?"},
  };
  // The number is streamed because several rows expect "?", and the strings alone would not tell
  // which one failed.
  for (const Case& c : cases) EXPECT_STREQ(c.name, signal_name(c.signo)) << c.signo;
}

TEST(SignalNames, CodesAndFaultAddresses) {
  struct Case {
    int signo;
    int code;
    // A ptrace stop carries its event above SIGTRAP's 5: 0x0705 is 7 << 8 | 5. Event 9 (0x0905)
    // and low byte 6 (0x0106) both give "?".
    const char* name;
    // Depends on signal and code together: 128 is true for SIGSEGV but false for SIGABRT. The
    // code's sign does not settle it, as SIGFPE with -7 expects true.
    bool fault_address;
  } const cases[] = {
      {SIGSEGV, 1, "SEGV_MAPERR", true},
      {SIGSEGV, 2, "SEGV_ACCERR", true},
      {SIGSEGV, 4, "SEGV_PKUERR", true},
      {SIGSEGV, 5, "?", true},
      {SIGSEGV, 0, "SI_USER", false},
      {SIGSEGV, 128, "SI_KERNEL", true},
      {SIGABRT, -6, "SI_TKILL", false},
      {SIGABRT, 0, "SI_USER", false},
      {SIGABRT, 128, "SI_KERNEL", false},
      {SIGABRT, 1, "?", false},
      {SIGILL, 1, "ILL_ILLOPC", true},
      {SIGILL, 8, "ILL_BADSTK", true},
      {SIGILL, 9, "?", true},
      {SIGTRAP, 1, "TRAP_BRKPT", true},
      {SIGTRAP, 4, "TRAP_HWBKPT", true},
      {SIGTRAP, 0x0105, "PTRACE_EVENT_FORK", true},
      {SIGTRAP, 0x0705, "PTRACE_EVENT_SECCOMP", true},
      {SIGTRAP, 0x8005, "PTRACE_EVENT_STOP", true},
      {SIGTRAP, 0x0905, "?", true},
      {SIGTRAP, 0x0106, "?", true},
      {SIGTRAP, -1, "SI_QUEUE", false},
      {SIGBUS, 1, "BUS_ADRALN", true},
      {SIGBUS, 5, "BUS_MCEERR_AO", true},
      {SIGBUS, 6, "?", true},
      {SIGFPE, 1, "FPE_INTDIV", true},
      {SIGFPE, 8, "FPE_FLTSUB", true},
      {SIGFPE, -7, "SI_DETHREAD", true},
      {SIGSYS, 1, "SYS_SECCOMP", false},
      {SIGSYS, 2, "?", false},
      {SIGSTKFLT, 1, "?", false},
      {SIGKILL, -2, "SI_TIMER", false},
      {SIGUSR1, -3, "SI_MESGQ", false},
      {SIGUSR1, -4, "SI_ASYNCIO", false},
      {SIGUSR1, -5, "SI_SIGIO", false},
      {SIGUSR1, -8, "?", false},
      {SIGUSR1, 1, "?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signo << "/" << c.code);
    siginfo_t info = info_of(c.signo, c.code);
    EXPECT_STREQ(c.name, signal_code_name(&info));
    EXPECT_EQ(c.fault_address, signal_has_fault_address(&info));
  }
  EXPECT_STREQ("?", signal_code_name(nullptr));
  EXPECT_FALSE(signal_has_fault_address(nullptr));
}

}  // namespace
