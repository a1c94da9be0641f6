/*
 * Turns the numbers in a siginfo_t into their Linux constant names and tells whether its address
 * describes a fault. A code is looked up in the table of its signal first, for SIGTRAP then as a
 * ptrace event, and last among the codes that signals share. The names are string literals, so
 * callers free nothing.
 */
#include "common/signal_names.h"

#include <stddef.h>

namespace {

// Indexed by si_code - 1; the order is the kernel's (uapi asm-generic/siginfo.h).
const char* const kIllCodes[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                 "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
const char* const kTrapCodes[] = {"TRAP_BRKPT", "TRAP_TRACE", "TRAP_BRANCH", "TRAP_HWBKPT"};
const char* const kBusCodes[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR", "BUS_MCEERR_AR",
                                 "BUS_MCEERR_AO"};
const char* const kFpeCodes[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                 "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
const char* const kSegvCodes[] = {"SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR"};

// N comes from the array itself, so a name added at the end of a table widens the accepted range.
// Code 2 with kSegvCodes gives names[1], SEGV_ACCERR; 0, negative codes and those past the end
// give null, which sends the caller on to the next lookup.
template <size_t N>
const char* code_in(const char* const (&names)[N], int code) {
  return code >= 1 && code <= static_cast<int>(N) ? names[code - 1] : nullptr;
}

// A ptrace event stop reports SIGTRAP | (event << 8) as its si_code.
const char* ptrace_event_name(int code) {
  // Code 0x305 has SIGTRAP (5) in its low byte and event 3 above it, so it is the clone event. A
  // bare 5 has event 0 and gives null.
  if ((code & 0xff) != SIGTRAP) return nullptr;
  switch ((code >> 8) & 0xff) {
    case 1: return "PTRACE_EVENT_FORK";
    case 2: return "PTRACE_EVENT_VFORK";
    case 3: return "PTRACE_EVENT_CLONE";
    case 4: return "PTRACE_EVENT_EXEC";
    case 5: return "PTRACE_EVENT_VFORK_DONE";
    case 6: return "PTRACE_EVENT_EXIT";
    case 7: return "PTRACE_EVENT_SECCOMP";
    case 128: return "PTRACE_EVENT_STOP";
    default: return nullptr;
  }
}

const char* generic_code_name(int code) {
  switch (code) {
    case 0: return "SI_USER";
    case 128: return "SI_KERNEL";
    case -1: return "SI_QUEUE";
    case -2: return "SI_TIMER";
    case -3: return "SI_MESGQ";
    case -4: return "SI_ASYNCIO";
    case -5: return "SI_SIGIO";
    case -6: return "SI_TKILL";
    case -7: return "SI_DETHREAD";
    default: return "?";
  }
}

}  // namespace

// These numbers hold for Linux on x86 and ARM; some architectures number signals differently, such
// as MIPS with SIGBUS at 10.
const char* signal_name(int signo) {
  switch (signo) {
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 11: return "SIGSEGV";
    case 16: return "SIGSTKFLT";
    case 31: return "SIGSYS";
    default: return "?";
  }
}

const char* signal_code_name(const siginfo_t* info) {
  if (info == nullptr) return "?";
  int code = info->si_code;
  const char* name = nullptr;
  switch (info->si_signo) {
    case SIGILL: name = code_in(kIllCodes, code); break;
    case SIGTRAP:
      name = code_in(kTrapCodes, code);
      if (name == nullptr) name = ptrace_event_name(code);
      break;
    case SIGBUS: name = code_in(kBusCodes, code); break;
    case SIGFPE: name = code_in(kFpeCodes, code); break;
    case SIGSEGV: name = code_in(kSegvCodes, code); break;
    case SIGSYS: name = code == 1 ? "SYS_SECCOMP" : nullptr; break;
    // SIGABRT ends up here: with code -6 it is named SI_TKILL by the shared codes.
    default: break;
  }
  return name != nullptr ? name : generic_code_name(code);
}

// The code is tested before the signal, because a SIGSEGV sent with kill would otherwise pass the
// switch. A SIGSEGV with code 128 (SI_KERNEL) does count as a fault.
bool signal_has_fault_address(const siginfo_t* info) {
  if (info == nullptr) return false;
  // Sent by kill, sigqueue or tgkill: si_addr holds the sender, not a fault.
  if (info->si_code == 0 || info->si_code == -1 || info->si_code == -6) return false;
  switch (info->si_signo) {
    case SIGILL:
    case SIGTRAP:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV: return true;
    default: return false;
  }
}
