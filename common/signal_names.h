// Linux symbolic names of the signals and si_code values the tombstone
// shows; unknown values give "?".
#ifndef ZV_COMMON_SIGNAL_NAMES_H
#define ZV_COMMON_SIGNAL_NAMES_H

#include <signal.h>

const char* signal_name(int signo);
// Name of si_code in the context of si_signo.
const char* signal_code_name(const siginfo_t* info);
// True when si_addr is worth showing: a fault of SIGILL, SIGTRAP, SIGBUS,
// SIGFPE or SIGSEGV that no process sent.
bool signal_has_fault_address(const siginfo_t* info);

#endif
